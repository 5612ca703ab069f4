#pragma once

#include "scripted_bidi_reactor.h"
#include "scripted_service.h"
#include "test_ca.h"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server.h>

#include <QByteArray>
#include <QList>
#include <QMultiMap>
#include <QString>

#include <memory>

// What the fake does in one call: once the first request (the streamer request) has come, it
// writes `responses` (serialized SignsSynthesisResponse messages) in order; it ends the call with
// `status` at the moment `end` names.
using FakeSignallingScript = ScriptedBidiScript;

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
// /api.SynthesisService/synthesizeSigns get UNIMPLEMENTED after their record. Calls beyond the
// queue of scripts get the default script (no response, end after the client's close).
// Thread-safe.
class FakeSignallingService final : public grpc::CallbackGenericService,
                                    public ScriptedService<FakeSignallingScript, FakeSignallingCall>
{
public:
    static const QByteArray METHOD;

    // The service's responses, serialised as it writes them.
    static QByteArray streamerReady(const QString &server, const QString &user, const QString &password);
    static QByteArray offer(const QString &sdp);
    static QByteArray candidate(const QString &line, const QString &sdpMid, int index);
    // A client's request as a line ("streamer <text> caching=… look=… speed=… crop=…",
    // "answer <SDP>", "candidate <line> mid=… index=…", "ping"; "<unparsable>", "<none>").
    static QString describe(const QByteArray &request);

    FakeSignallingService() = default;
    ~FakeSignallingService() override;
    FakeSignallingService(const FakeSignallingService &) = delete;
    FakeSignallingService &operator=(const FakeSignallingService &) = delete;

    bool start(const TestCa &ca);
    quint16 port() const { return serverPort; }

    grpc::ServerGenericBidiReactor *CreateReactor(grpc::GenericCallbackServerContext *context) override;

private:
    class Reactor;

    std::unique_ptr<grpc::Server> server;
    quint16 serverPort = 0;
};
