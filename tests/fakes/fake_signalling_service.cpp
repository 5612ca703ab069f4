#include "fake_signalling_service.h"

#include "grpc_bytes.h"

#include <synthesis.pb.h>

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include <chrono>

const QByteArray FakeSignallingService::METHOD = QByteArrayLiteral("/api.SynthesisService/synthesizeSigns");

namespace {

// Calls still open at the end get this long before the server cancels them.
constexpr std::chrono::seconds SHUTDOWN_GRACE{1};
// The client's keepalive pings come every 10 s of a quiet call. gRPC's keepalive guide: a ping
// within this interval (default 5 min) of the one before, while the server has sent no data or
// headers, is a strike, and past 2 strikes the server sends GOAWAY "too_many_pings". Measured
// with 1.51 on the defaults: a call in which neither side wrote after its start was sent away so
// after 30 to 50 s, with bandwidth probing or without. A client that pings more often than this
// is still sent away, as a real server would.
constexpr int MIN_PING_INTERVAL_MS = 5000;

} // namespace

// One call, recorded into its own record.
class FakeSignallingService::Reactor final : public ScriptedBidiReactor
{
public:
    // With the service's lock held.
    Reactor(FakeSignallingService &service, const FakeSignallingScript &script, Record record)
        : ScriptedBidiReactor(service.mutex, script)
        , service(service)
        , record(std::move(record))
    {
    }

private:
    void recordRequest(const QByteArray &request) override { record->requests.append(request); }
    void recordWritten(int count) override { record->responsesWritten = count; }
    void recordCancel() override { record->cancelled = true; }

    void recordEnd(bool) override
    {
        record->ended = true;
        service.detach(this);
    }

    FakeSignallingService &service;
    const Record record;
};

FakeSignallingService::~FakeSignallingService()
{
    if (!server)
        return;
    server->Shutdown(std::chrono::system_clock::now() + SHUTDOWN_GRACE);
    server->Wait();
}

bool FakeSignallingService::start(const TestCa &ca)
{
    grpc::SslServerCredentialsOptions tls;
    tls.pem_key_cert_pairs.push_back(
        {ca.serverKeyPem().toStdString(), ca.serverCertificatePem().toStdString()});
    int selectedPort = 0;
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(tls), &selectedPort);
    builder.RegisterCallbackGenericService(this);
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, MIN_PING_INTERVAL_MS);
    server = builder.BuildAndStart();
    serverPort = quint16(selectedPort);
    return server && selectedPort != 0;
}

grpc::ServerGenericBidiReactor *
FakeSignallingService::CreateReactor(grpc::GenericCallbackServerContext *context)
{
    const std::lock_guard<std::mutex> lock(mutex);
    const Record record = newRecord();
    record->method = QByteArray::fromStdString(context->method());
    record->metadata = clientMetadataOf(*context);

    // Another path is refused, and takes no script.
    const FakeSignallingScript script =
        record->method == METHOD
            ? takeScript()
            : FakeSignallingScript{{}, FakeSignallingScript::End::AtOnce, grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "")};
    // gRPC owns it until its OnDone.
    auto *reactor = new Reactor(*this, script, record);
    reactor->start();
    attach(reactor);
    return reactor;
}

namespace {

QByteArray bytesOf(const api::SignsSynthesisResponse &response)
{
    return QByteArray::fromStdString(response.SerializeAsString());
}

} // namespace

QByteArray FakeSignallingService::streamerReady(const QString &server, const QString &user, const QString &password)
{
    api::SignsSynthesisResponse response;
    api::StreamerReady *ready = response.mutable_streamerready();
    ready->set_iceserver(server.toStdString());
    ready->set_iceuser(user.toStdString());
    ready->set_icepassword(password.toStdString());
    return bytesOf(response);
}

QByteArray FakeSignallingService::offer(const QString &sdp)
{
    api::SignsSynthesisResponse response;
    response.mutable_offer()->set_sdp(sdp.toStdString());
    return bytesOf(response);
}

QByteArray FakeSignallingService::candidate(const QString &line, const QString &sdpMid, int index)
{
    api::SignsSynthesisResponse response;
    api::IceCandidate *ice = response.mutable_icecandidate();
    ice->set_candidate(line.toStdString());
    ice->set_sdpmid(sdpMid.toStdString());
    ice->set_sdpmlineindex(index);
    return bytesOf(response);
}

QString FakeSignallingService::describe(const QByteArray &bytes)
{
    api::SignsSynthesisRequest request;
    if (!request.ParseFromArray(bytes.constData(), bytes.size()))
        return QStringLiteral("<unparsable>");
    switch (request.Data_case()) {
    case api::SignsSynthesisRequest::kStreamer: {
        const api::StreamerRequest &streamer = request.streamer();
        return QStringLiteral("streamer %1 caching=%2 look=%3 speed=%4 crop=%5")
            .arg(QString::fromStdString(streamer.text()))
            .arg(streamer.allowcaching() ? QLatin1String("true") : QLatin1String("false"))
            .arg(QString::fromStdString(streamer.lookid()))
            .arg(double(streamer.speed()))
            .arg(double(streamer.cropratio()));
    }
    case api::SignsSynthesisRequest::kAnswer:
        return QStringLiteral("answer ") + QString::fromStdString(request.answer().sdp());
    case api::SignsSynthesisRequest::kIceCandidate:
        return QStringLiteral("candidate %1 mid=%2 index=%3")
            .arg(QString::fromStdString(request.icecandidate().candidate()),
                 QString::fromStdString(request.icecandidate().sdpmid()))
            .arg(request.icecandidate().sdpmlineindex());
    case api::SignsSynthesisRequest::kPing:
        return QStringLiteral("ping");
    case api::SignsSynthesisRequest::DATA_NOT_SET:
        break;
    }
    return QStringLiteral("<none>");
}
