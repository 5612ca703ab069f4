#pragma once

#include "v_abstract_recognizer.h"
#include "v_call_watchdog.h"

#include <yandex/cloud/ai/stt/v3/stt_service.grpc.pb.h>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/sync_stream.h>

#include <QString>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// Streams each recognition session to SpeechKit v3 (speechkit.stt.v3.Recognizer/RecognizeStreaming)
// as one bidirectional gRPC call and turns the answers into phraseRecognized, emitted on the
// session's own reading thread.
class VYandexRecognizer : public VAbstractRecognizer
{
public:
    static const QString LOG_TAG;
    static const std::string HOST;
    static const std::chrono::seconds MAX_RECOGNITIONI_DURATION;
    // How long a new session waits for the previous one's answers before it cancels that call:
    // a service that holds a stream open must not hold the capture thread (and, through the
    // recorder, the main thread) with it.
    static const std::chrono::milliseconds PREVIOUS_SESSION_GRACE;
    // How long one operation of the capture thread on the service (opening the stream, writing a
    // block) may last before the session is cancelled and fails like a failed stream: the grace
    // and one 100-ms frame. A connection that does not answer must not hold the capture thread.
    static const std::chrono::milliseconds BLOCKED_CALL_BOUND;

    VYandexRecognizer(const QString &apiKey, const QString &languageCode, QObject *parent);
    ~VYandexRecognizer() override;

    VYandexRecognizer(const VYandexRecognizer &) = delete;
    VYandexRecognizer &operator=(const VYandexRecognizer &) = delete;

    int getRequiredSampleRate() const override;
    // Capture thread: these three, one call at a time.
    bool startSpeechRecognition() override;
    void putSound(const std::vector<int16_t> &samples) override;
    void finishSpeechRecognition() override;

private:
    using Stream = grpc::ClientReaderWriter<speechkit::stt::v3::StreamingRequest,
                                            speechkit::stt::v3::StreamingResponse>;

    void readingThread();
    // Capture thread: one write to the current stream, given up after BLOCKED_CALL_BOUND.
    void write(const speechkit::stt::v3::StreamingRequest &request,
               const grpc::WriteOptions &options = grpc::WriteOptions());
    // Capture thread: notes an established connection that stopped taking data, which the next
    // session leaves behind for a new channel.
    void noteStalledConnection();
    void joinReadingThread();
    // Capture thread: lets the previous reading thread end, cancelling its call after the grace.
    void endPreviousSession();
    speechkit::stt::v3::StreamingRequest sessionOptions() const;

    // Replaced, with the stub, by a session after a stalled connection. Capture thread only.
    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<speechkit::stt::v3::Recognizer::Stub> stub;
    std::shared_ptr<grpc::ClientContext> clientContext;
    std::unique_ptr<Stream> recognitionStream;
    const std::string authorizationValue;
    std::shared_ptr<std::thread> readingThreadHandle;
    // Ready once the latest reading thread has written its closing line.
    std::future<void> readingThreadFinished;
    // A second last-message write on one stream aborts the process; set once the EOU of the
    // current stream has been written. Capture thread only.
    bool endOfUtteranceWritten = false;
    // The audio request of every putSound, reused. Capture thread only.
    speechkit::stt::v3::StreamingRequest audioRequest;
    // The current session's connection stopped taking data. Capture thread only.
    bool connectionStalled = false;
    // Watches the current session's call while the capture thread opens it and writes to it.
    VCallWatchdog captureWatchdog;
};
