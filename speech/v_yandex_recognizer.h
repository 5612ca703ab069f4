#pragma once

#include "v_abstract_recognizer.h"

#include <yandex/cloud/ai/stt/v3/stt_service.grpc.pb.h>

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
    void joinReadingThread();
    // Capture thread: lets the previous reading thread end, cancelling its call after the grace.
    void endPreviousSession();
    speechkit::stt::v3::StreamingRequest sessionOptions() const;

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
};
