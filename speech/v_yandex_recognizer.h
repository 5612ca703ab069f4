#pragma once

#include "v_abstract_recognizer.h"

#include <yandex/cloud/ai/stt/v3/stt_service.grpc.pb.h>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>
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
// as a bidirectional gRPC call and turns the answers into phraseRecognized. The capture thread
// only hands a session's requests over: a sending thread of the recognizer's own makes the
// connection and looks after the session's calls, each of which has a thread that writes the
// requests as they come and one that reads the answers, so that a slow or dead link never holds
// the capture thread, and a phrase's sound waits while a connection is being made.
//
// How fast the service answers is not known: a call without an answer is not given up while its
// phrase's sound still goes out. Once it has all gone out (the service says so, or the stream's
// window has had time to drain), a call with no answer and no sign of life for longer than earlier
// calls took to be answered also sends the phrase over a new connection beside it; the first
// call to answer is the phrase's, the other is cancelled. When newer sound waits as well, an
// attempt that none of its calls answered is given up: a service stuck on one phrase costs that
// phrase only.
class VYandexRecognizer : public VAbstractRecognizer
{
public:
    static const QString LOG_TAG;
    static const std::string HOST;
    static const std::chrono::seconds MAX_RECOGNITIONI_DURATION;
    // How long a session waits for the previous one's answers before it cancels that call,
    // counted from the latest of the newer phrase's start, the previous call's sound gone out and
    // its latest answer.
    static const std::chrono::milliseconds PREVIOUS_SESSION_GRACE;
    // The least a call waits for the service's first answer before the phrase also goes over a new
    // connection beside it: twice the slowest first answer of the latest calls, within these
    // two, counted from when the phrase's sound has gone out. A call over a connection whose
    // handshake has just been answered waits the most.
    static const std::chrono::milliseconds FIRST_ANSWER_BOUND;
    static const std::chrono::milliseconds ANSWER_PATIENCE_LIMIT;
    // How long one write may wait for the stream's window while nothing comes from the service.
    // On an uplink at half the sound's rate a write waits about a second; one that waits longer
    // went into a connection gone silent: the call is cancelled and its connection left behind,
    // and the rest of the phrase goes on over a new one.
    static const std::chrono::milliseconds WRITE_BOUND;
    // How long a phrase may wait, from its start, for a connection (gRPC's own connection attempt
    // lasts as long); past that, with no answer from the link at all, the phrase fails. A phrase
    // whose turn came while the link was up gets as long from then.
    static const std::chrono::milliseconds CONNECTION_BOUND;
    // The sound that may wait to be sent, in samples: the longest phrase with its pre-roll.
    static const size_t MAX_WAITING_SAMPLES;
    // When a call ends in the middle of a phrase and the service never said what it had received,
    // the rest begins this much sound before the first request not written: a stream window's
    // worth may have been on its way.
    static const size_t RESENT_BYTES;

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
    using Clock = std::chrono::steady_clock;
    using Request = speechkit::stt::v3::StreamingRequest;
    using Stream = grpc::ClientReaderWriter<Request, speechkit::stt::v3::StreamingResponse>;
    using Stub = speechkit::stt::v3::Recognizer::Stub;
    struct Call;

    // One phrase as the capture thread hands it over. Under `mutex`, but for `requests`' elements,
    // which stay in place once added.
    struct Session
    {
        std::deque<Request> requests; // the session options, the sound, the end of the utterance
        bool ended = false;           // the end of the utterance is the last request
        bool closed = false;          // too much sound waited, or it is over: it takes nothing more
        size_t firstUnsent = 0;       // requests before it have been taken by a call
        Clock::time_point startedAt;
        Clock::time_point connectionDeadline;
        // The text of calls that ended while the phrase went on; the next call's text follows it.
        QString textSoFar;
        // The current attempt's call whose answers are shown: the first to answer.
        const Call *speaker = nullptr;
    };

    // One call carrying a session, or the rest of it, with its writing and reading threads.
    // Under `mutex` from `opened` on.
    struct Call
    {
        std::shared_ptr<grpc::Channel> channel;
        std::shared_ptr<Stub> stub;
        std::shared_ptr<grpc::ClientContext> clientContext;
        std::unique_ptr<Stream> recognitionStream; // the writing thread's, then the reading thread's
        std::thread writingThread;
        std::thread readingThreadHandle; // started by the writing thread
        size_t from = 1;                 // after the session options, its first request
        bool primary = true;             // else beside another call, over a new connection
        bool connected = true;           // else the writing thread waits for the connection first
        bool freshConnection = false;    // its handshake was answered just before the call
        Clock::time_point connectUntil;
        std::atomic<bool> abandoned{false}; // ends the writing thread's wait for the connection

        bool opened = false;
        Clock::time_point openedAt;
        bool cancelledHere = false;
        bool stalled = false; // cancelled for want of a write: its connection is left behind
        bool finished = false; // the reading thread has the call's status
        grpc::Status status;
        bool refined = false;  // the phrase's final text has been shown
        QString text;          // its own current text
        int responses = 0;
        Clock::time_point firstAnswerAt;
        Clock::time_point lastAnswerAt;
        size_t next = 0;        // the first request it has not written
        size_t writtenSamples = 0;
        bool inWrite = false;
        Clock::time_point writeSince;
        Clock::time_point lastProgress; // a write that had to wait for the window went through
        // The writes that waited for the window: the link's rate, and what filled the window.
        size_t bytesBeforeWaiting = 0;
        size_t waitedBytes = 0;
        Clock::duration waitedTime = Clock::duration::zero();
        bool endWritten = false;
        Clock::time_point endWrittenAt;
        int responsesAtEnd = 0;
        // What the service's answers say it has of the call's sound (audio cursors), in ms.
        bool cursorsSeen = false;
        long long receivedMs = 0;
        long long textEndMs = 0; // of the sound its current text stands for
        Clock::time_point allReceivedAt = Clock::time_point::max();
        bool givenUp = false; // no answer on any call once its sound had gone out
    };

    enum class Next { Done, SendAgain, GoOn };
    struct Outcome
    {
        Next next = Next::Done;
        size_t from = 1;           // GoOn: where the rest of the phrase begins
        size_t carriedSamples = 0; // what the calls that carried the phrase wrote
    };

    // Sending thread.
    void sendSessions();
    std::shared_ptr<Session> waitForSession();
    void serveSession(Session &session);
    Outcome attempt(Session &session, size_t from, bool firstAttempt, bool mayBeSentAgain);
    bool connect(const Session &session, bool firstAttempt, bool *freshConnection);
    std::shared_ptr<Call> startCall(Session &session, size_t from, bool primary, bool freshConnection);
    // With `mutex` held (`lock`): until every call of the attempt has finished.
    Outcome watchCalls(Session &session, std::unique_lock<std::mutex> &lock, std::shared_ptr<Call> primary,
                       bool mayBeSentAgain);
    Outcome settle(Session &session, std::unique_lock<std::mutex> &lock, const std::shared_ptr<Call> &primary,
                   const std::shared_ptr<Call> &beside, bool mayBeSentAgain);
    void cancel(Call &call);
    void joinCall(std::unique_lock<std::mutex> &lock, Call &call);
    void noteFirstAnswer(const Call &call);
    Clock::duration answerPatience(const Call &call) const;
    // `mutex` held: when all that the call wrote has reached the service, as far as is known;
    // max while its sound still goes out.
    static Clock::time_point soundOutAt(const Call &call);
    static Clock::duration drainTime(const Call &call);
    static Clock::duration restOnTheWay(const Call &call);
    // `mutex` held: since when the call has shown no sign of life while nothing of its own holds
    // it (its sound has gone out, or a write waits for the window); max while it goes on.
    static Clock::time_point quietSince(const Call &call);
    // `mutex` held: when an attempt that no call answered is given up while newer sound waits.
    Clock::time_point givingUpDue(const Call &primary, const Call *beside) const;
    // Where the rest of a phrase begins once `call` ended in its middle. `mutex` held.
    size_t restOf(const Session &session, const Call &call) const;
    void noteCursors(Call &call, const speechkit::stt::v3::StreamingResponse &response, bool textChanged);
    void closeSession(const std::shared_ptr<Session> &session);
    // Capture thread, `mutex` held.
    void endSession(Session &session);
    void dropSessionsPastTheLimit();
    // A call's writing and reading threads.
    void writingThread(Session &session, Call &call);
    const Request *nextRequest(Session &session, Call &call, size_t index);
    bool write(Call &call, const Request &request, size_t index);
    void readingThread(Session &session, Call &call);
    bool takeAnswer(Session &session, Call &call, QString *prefix);

    Request sessionOptions() const;

    // The connection of the next call; replaced after a connection was taken for silent, or when
    // a call over a new one answered first. Sending thread only.
    std::shared_ptr<grpc::Channel> channel;
    std::shared_ptr<Stub> stub;
    const std::string authorizationValue;
    // The connection did not answer: the next call goes over a new one. Sending thread.
    bool connectionStalled = false;
    // The latest phrase gave up waiting for a connection. Sending thread.
    bool connectionFailed = false;
    // How long the latest calls took to be answered, newest last. Sending thread.
    std::deque<Clock::duration> firstAnswerTimes;
    // A session has been sent before; the wait lines of the next were written. Sending thread.
    bool hadSession = false;
    bool waitLinesWritten = false;
    // The latest session the capture thread started. Capture thread.
    std::shared_ptr<Session> latestSession;

    std::atomic<bool> stopping{false};
    std::mutex mutex; // guards the sessions, the calls from `opened` on, and the members below
    // Sound or a session came, a call ended: the writing threads and waitForSession wait here.
    std::condition_variable requestsAdded;
    // A call opened, answered, wrote or ended, a session came: the sending thread watches here.
    std::condition_variable callsChanged;
    // When the sending thread wakes next, at the latest.
    Clock::time_point watchUntil = Clock::time_point::max();
    // Not yet over, oldest first: the front one is the sending thread's.
    std::deque<std::shared_ptr<Session>> sessions;
    size_t waitingSamples = 0;
    // The current attempt's calls, for the destructor.
    std::vector<std::shared_ptr<Call>> liveCalls;
    std::thread sender; // last: it uses the members above
};
