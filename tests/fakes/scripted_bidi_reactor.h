#pragma once

#include "scripted_call.h"

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/server_callback.h>
#include <grpcpp/support/status.h>

#include <QByteArray>
#include <QList>

#include <grpcpp/alarm.h>

#include <chrono>
#include <mutex>

// What a scripted bidi-streaming fake does in one call: once the first request has come (or the
// client's close), it writes `responses` in order, then ends the call with `status` at the
// moment `end` names. Its first response waits until `firstResponseDelay` after the call came
// (a loaded service, a cold model), or with `answerAfterClientClose` until the client has closed
// its side (a service that answers a phrase at its end). A `live` call answers by the fake's own rule as the requests
// come, after `responses`.
struct ScriptedBidiScript
{
    enum class End {
        AfterClientClose, // once the client has closed its sending side: the service as it is
        AfterResponses,   // right after the last response, whatever the client still sends
        WhenReleased,     // only when the test calls release(): a stalled, silent service
        AtOnce,           // before reading or writing anything: a refused call
        Never,            // only when the client cancels (or the server shuts down)
    };
    QList<QByteArray> responses; // serialized response messages (any bytes go)
    End end = End::AfterClientClose;
    grpc::Status status = grpc::Status::OK;
    std::chrono::milliseconds firstResponseDelay{0};
    bool answerAfterClientClose = false;
    bool live = false;
    // A live call's answers say what the fake has received and what their texts stand for (a
    // speech service's audio cursors).
    bool liveCursors = true;
};

// One bidi-streaming call of a scripted fake on the raw callback API, played by its script; a
// cancelled call ends CANCELLED once no write is in flight. Its reactions take the service's lock
// (gRPC may run them concurrently) and tell the fake what happened through the record* hooks,
// with the lock held. gRPC owns it until OnDone, which deletes it.
class ScriptedBidiReactor : public grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>,
                            public ScriptedCall
{
public:
    ScriptedBidiReactor(std::mutex &serviceMutex, const ScriptedBidiScript &script);
    ScriptedBidiReactor(const ScriptedBidiReactor &) = delete;
    ScriptedBidiReactor &operator=(const ScriptedBidiReactor &) = delete;

    // Once, with the lock held, before gRPC has the reactor: an AtOnce call ends here, any
    // other one starts reading.
    void start();
    void release() override;

    void OnReadDone(bool ok) override;
    void OnWriteDone(bool ok) override;
    void OnCancel() override;
    void OnDone() override;

protected:
    ~ScriptedBidiReactor() override = default;

    virtual void recordRequest(const QByteArray &request) = 0;
    // The client has closed its sending side (with the lock held); a live fake answers here too.
    virtual void recordClientClose() {}
    // With the lock held, from the hooks: one more response to write, after those before it.
    void respond(const QByteArray &response);
    bool isLive() const { return script.live; }
    bool hasLiveCursors() const { return script.liveCursors; }
    // `count` responses have been written so far.
    virtual void recordWritten(int count) { static_cast<void>(count); }
    virtual void recordCancel() = 0;
    // Last: the call is over on the server's side. `clientClosed`: the client had closed its
    // sending side (rather than cancelled).
    virtual void recordEnd(bool clientClosed) = 0;

private:
    bool allWritten() const;
    bool endIsDue() const;
    void writeNext();
    void finishWhenDue();

    std::mutex &serviceMutex;
    const ScriptedBidiScript script;
    QList<QByteArray> responses;
    // Holds the first response back; the call ends only once it has gone off or been cancelled.
    grpc::Alarm firstResponseAlarm;
    bool delayOver = true;
    bool alarmSet = false;

    grpc::ByteBuffer incoming;
    grpc::ByteBuffer outgoing;
    int written = 0;
    bool respondedTo = false;
    bool writing = false;
    bool writesFailed = false;
    bool readsEnded = false;
    bool cancelled = false;
    bool released = false;
    bool finished = false;
};
