#pragma once

#include <yandex/cloud/ai/stt/v3/stt_service.grpc.pb.h>

#include <grpcpp/support/status.h>

#include <QByteArray>
#include <QList>
#include <QMultiMap>
#include <QStringList>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <set>

// What the fake does in one call: once the first request (the session options) has come, it
// writes `responses` in order, then ends the call with `status` at the moment `end` names.
struct FakeRecognitionScript
{
    enum class End {
        AfterClientClose, // once the client has closed its sending side: the service as it is
        AfterResponses,   // right after the last response, whatever the client still sends
        WhenReleased,     // only when the test calls release(): a stalled, silent service
    };
    QList<QByteArray> responses; // serialized StreamingResponse messages (any bytes go)
    End end = End::AfterClientClose;
    grpc::Status status = grpc::Status::OK;
};

// What the fake saw of one call.
struct FakeRecognitionCall
{
    QMultiMap<QByteArray, QByteArray> metadata; // the client's metadata
    QByteArray authority;                       // :authority
    std::chrono::system_clock::time_point deadline;
    QList<QByteArray> requests; // every request's bytes as received, in order
    bool clientClosed = false;  // the client closed its sending side; known once `ended`
    bool cancelled = false;     // cancelled by the client, a deadline or the server's shutdown
    bool ended = false;         // over on the server's side; nothing of it changes any more
};

// speechkit.stt.v3.Recognizer/RecognizeStreaming on the raw callback API, so that requests are
// recorded byte for byte. Thread-safe; register it with FakeCloud::start().
class FakeRecognizerService final
    : public speechkit::stt::v3::Recognizer::WithRawCallbackMethod_RecognizeStreaming<
          speechkit::stt::v3::Recognizer::Service>
{
public:
    enum class Event { Partial, Final, Refinement };

    FakeRecognizerService() = default;

    // The script of the next call that has none yet; calls beyond the queue get the default
    // script (no response, end after the client's close).
    void enqueue(const FakeRecognitionScript &script);
    // Ends every call, current or future, whose script waits for release.
    void release();
    // Forgets the calls seen, the queued scripts and an earlier release; for init().
    void reset();

    int callCount() const;
    // A copy of what call `index` (0 = first since construction or reset) has seen so far.
    FakeRecognitionCall call(int index) const;

    // A StreamingResponse of the event with one alternative per text (none for an empty list).
    static QByteArray response(Event event, const QStringList &alternatives);

    grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> *
    RecognizeStreaming(grpc::CallbackServerContext *context) override;

private:
    class Reactor;

    using Record = std::shared_ptr<FakeRecognitionCall>;

    // The one lock of the fake and its reactors: gRPC never runs a reaction inline in a
    // Start*/Finish call, so those may be made with it held.
    mutable std::mutex mutex;
    std::deque<FakeRecognitionScript> scripts;
    // Shared with the reactors, so that a call that outlives reset() writes to its own record.
    std::deque<Record> seen;
    std::set<Reactor *> live;
    bool released = false;
};
