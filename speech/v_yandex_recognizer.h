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
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Streams each recognition session to SpeechKit v3 (speechkit.stt.v3.Recognizer/RecognizeStreaming)
// as one bidirectional gRPC call and turns the answers into phraseRecognized, emitted on the
// call's own reading thread. The capture thread only hands a session's requests over: a sending
// thread of the recognizer's own makes the connection, opens the call and writes them in order,
// so that a slow or dead link never holds the capture thread, and a phrase's sound waits while a
// connection is being made.
class VYandexRecognizer : public VAbstractRecognizer
{
public:
    static const QString LOG_TAG;
    static const std::string HOST;
    static const std::chrono::seconds MAX_RECOGNITIONI_DURATION;
    // How long a session waits for the previous one's answers before it cancels that call.
    static const std::chrono::milliseconds PREVIOUS_SESSION_GRACE;
    // How long a call may wait for the service's first answer. The service answers a session's
    // first requests at once, so even over a link with a 1.5-s round trip an answer comes within
    // it; none means a connection that went silent without closing: the call is cancelled, the
    // connection left behind and the phrase sent again over a new one.
    static const std::chrono::milliseconds FIRST_ANSWER_BOUND;
    // How long one write may wait for the stream's window. On an uplink at half the sound's rate
    // a write waits about a second; one that waits longer went into a connection gone silent in
    // the middle of a phrase: the call is cancelled (its text so far shown as final) and the
    // connection left behind, so that the next phrase does not wait for the keepalive pings.
    static const std::chrono::milliseconds WRITE_BOUND;
    // How long a phrase may wait, from its start, for a connection (gRPC's own connection attempt
    // lasts as long); past that, with no answer from the link at all, the phrase fails.
    static const std::chrono::milliseconds CONNECTION_BOUND;
    // The sound that may wait to be sent, in samples: the longest phrase with its pre-roll.
    static const size_t MAX_WAITING_SAMPLES;

    VYandexRecognizer(const QString &apiKey, const QString &languageCode, QObject *parent);
    // Cancels an open call; returns once the recognizer's threads have ended.
    ~VYandexRecognizer() override;

    VYandexRecognizer(const VYandexRecognizer &) = delete;
    VYandexRecognizer &operator=(const VYandexRecognizer &) = delete;

    int getRequiredSampleRate() const override;
    // Capture thread: these three, one call at a time. None waits for the network.
    bool startSpeechRecognition() override;
    void putSound(const std::vector<int16_t> &samples) override;
    void finishSpeechRecognition() override;

private:
    using Request = speechkit::stt::v3::StreamingRequest;
    using Stream = grpc::ClientReaderWriter<Request, speechkit::stt::v3::StreamingResponse>;

    // One phrase as the capture thread hands it over. Under `mutex`, but for `requests`' elements,
    // which stay in place once added.
    struct Session
    {
        std::deque<Request> requests; // the session options, the sound, the end of the utterance
        bool ended = false;           // the end of the utterance is the last request
        bool dropped = false;         // too much sound waited: the session is not sent
        size_t firstUnsent = 0;       // requests before it have gone out at least once
        std::chrono::steady_clock::time_point connectionDeadline;
    };

    // One attempt to send a session: its call and the thread that reads the call's answers.
    struct Call
    {
        std::shared_ptr<grpc::ClientContext> clientContext;
        std::unique_ptr<Stream> recognitionStream;
        std::thread readingThreadHandle;
        // Set before the reading thread starts: a call without any answer that fails on its
        // connection gives its session back to be sent again, once.
        bool mayBeSentAgain = false;
        std::atomic<int> responses{0};
        // Cancelled by this recognizer: no answer in time, or the next session's grace is over.
        std::atomic<bool> cancelledHere{false};
        // Written by the reading thread before `finished`.
        std::atomic<bool> sendAgain{false};
        bool finished = false;      // the reading thread is done with the call; under `mutex`
        int responsesAtEnd = -1;    // when the end of the utterance went out; sending thread
    };

    // Sending thread.
    void sendSessions();
    std::shared_ptr<Session> waitForSession();
    void sendSession(Session &session, bool firstAttempt);
    void sendRequests(Session &session, bool firstAttempt);
    const Request *nextRequest(Session &session, size_t index);
    void openCall(bool connected, bool mayBeSentAgain);
    bool write(const Request &request);
    // After the end of the utterance: the call's answers until it ends, and once a newer session
    // waits, the grace. True when the session is to be sent again.
    bool settleCall();
    bool newerSessionWaits();
    bool waitForCallEnd(std::chrono::steady_clock::time_point deadline);
    void joinReadingThread();
    void popSession(const std::shared_ptr<Session> &session);
    // Capture thread, `mutex` held.
    void endSession(Session &session);
    void dropSessionsPastTheLimit();
    // Reading thread of `call`.
    void readingThread(Call &call);
    void endCall(Call &call, const grpc::Status &status);

    Request sessionOptions() const;

    // Replaced, with the stub, after a connection was taken for silent. Sending thread only.
    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<speechkit::stt::v3::Recognizer::Stub> stub;
    const std::string authorizationValue;
    // The latest call; replaced only once its reading thread has been joined. Sending thread.
    std::shared_ptr<Call> call;
    // The connection did not answer: the next call goes over a new one. Sending thread.
    bool connectionStalled = false;
    // A session has been sent before; the wait lines of the next were written. Sending thread.
    bool hadSession = false;
    bool waitLinesWritten = false;
    // The latest session the capture thread started. Capture thread.
    std::shared_ptr<Session> latestSession;
    VCallWatchdog callWatchdog;

    std::atomic<bool> stopping{false};
    std::mutex mutex; // guards the sessions, the calls' `finished`, and the members below
    std::condition_variable changed;
    // Not yet over, oldest first: the front one is the sending thread's.
    std::deque<std::shared_ptr<Session>> sessions;
    size_t waitingSamples = 0;
    std::shared_ptr<grpc::ClientContext> openContext; // the latest call's, for the destructor
    std::thread sender; // last: it uses the members above
};
