#pragma once

#include "test_ca.h"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server.h>
#include <grpcpp/support/status.h>

#include <QByteArray>
#include <QList>
#include <QMultiMap>
#include <QString>

#include <deque>
#include <memory>
#include <mutex>

// What the fake does in one call: once the first request (the streamer request) has come, it
// writes `responses` in order; it ends the call with `status` at the moment `end` names.
struct FakeSignallingScript
{
    enum class End {
        AfterClientClose, // once the client has closed its sending side
        AfterResponses,   // right after the last response, whatever the client still sends
        AtOnce,           // before reading or writing anything: a refused call
        Never,            // only when the client cancels (or the server shuts down)
    };
    QList<QByteArray> responses; // serialized SignsSynthesisResponse messages (any bytes go)
    End end = End::AfterClientClose;
    grpc::Status status = grpc::Status::OK;
};

// What the fake saw of one call.
struct FakeSignallingCall
{
    QByteArray method; // the path the client called
    QMultiMap<QByteArray, QByteArray> metadata;
    QList<QByteArray> requests; // every request's bytes as received, in order
    int responsesWritten = 0;
    bool cancelled = false; // by the client or the server's shutdown
    bool ended = false;     // over on the server's side; nothing of it changes any more
};

// The sign-language service's signalling endpoint on 127.0.0.1 (TLS with a test CA's server
// certificate, any port). It serves every method path through the generic API so that it
// records the path the client chose; calls to a path other than
// /api.SynthesisService/synthesizeSigns get UNIMPLEMENTED after their record. Thread-safe.
class FakeSignallingService final : public grpc::CallbackGenericService
{
public:
    static const QByteArray METHOD;

    // The service's responses, serialised as it writes them.
    static QByteArray streamerReady(const QString &server, const QString &user, const QString &password);
    static QByteArray offer(const QString &sdp);
    static QByteArray candidate(const QString &line, const QString &sdpMid, int index);

    FakeSignallingService() = default;
    ~FakeSignallingService() override;
    FakeSignallingService(const FakeSignallingService &) = delete;
    FakeSignallingService &operator=(const FakeSignallingService &) = delete;

    bool start(const TestCa &ca);
    quint16 port() const { return serverPort; }

    // The script of the next call that has none yet; calls beyond the queue get the default
    // script (no response, end after the client's close).
    void enqueue(const FakeSignallingScript &script);
    // Forgets the calls seen and the queued scripts; for init().
    void reset();

    int callCount() const;
    // A copy of what call `index` (0 = first since construction or reset) has seen so far.
    FakeSignallingCall call(int index) const;

    grpc::ServerGenericBidiReactor *CreateReactor(grpc::GenericCallbackServerContext *context) override;

private:
    class Reactor;

    using Record = std::shared_ptr<FakeSignallingCall>;

    // The one lock of the fake and its reactors: gRPC never runs a reaction inline in a
    // Start*/Finish call, so those may be made with it held.
    mutable std::mutex mutex;
    std::deque<FakeSignallingScript> scripts;
    // Shared with the reactors, so that a call that outlives reset() writes to its own record.
    std::deque<Record> seen;

    std::unique_ptr<grpc::Server> server;
    quint16 serverPort = 0;
};
