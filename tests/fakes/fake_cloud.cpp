#include "fake_cloud.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include <QtGlobal>

#include <chrono>

const QStringList FakeCloud::HOST_NAMES{QStringLiteral("stt.api.cloud.yandex.net"),
                                        QStringLiteral("translate.api.cloud.yandex.net")};

namespace {

// Calls still open at the end get this long before the server cancels them.
constexpr std::chrono::seconds SHUTDOWN_GRACE{1};
// The clients ping every 10 s while nothing comes on an open call. A server with gRPC's defaults
// allows that while it sends, and sends a client away at the third ping that comes within
// 5 minutes of the one before while it sends nothing: here, while a test holds a call.
constexpr int MIN_PING_INTERVAL_MS = 1000;

} // namespace

FakeCloud::FakeCloud()
    : testCa(HOST_NAMES)
    , connectProxy(HOST_NAMES, 0)
{
}

FakeCloud::~FakeCloud()
{
    connectProxy.stop();
    if (server) {
        server->Shutdown(std::chrono::system_clock::now() + SHUTDOWN_GRACE);
        server->Wait();
    }
}

bool FakeCloud::start(const std::vector<grpc::Service *> &services)
{
    if (!testCa.create()) {
        error = testCa.errorString();
        return false;
    }
    qputenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", testCa.caCertificatePath().toLocal8Bit());

    grpc::SslServerCredentialsOptions tls;
    tls.pem_key_cert_pairs.push_back({testCa.serverKeyPem().toStdString(),
                                      testCa.serverCertificatePem().toStdString()});
    int selectedPort = 0;
    grpc::ServerBuilder builder;
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, MIN_PING_INTERVAL_MS);
    // Unless it is to grow, the stream window stays at HTTP/2's 64 kB, as a service across a real
    // uplink grants it (on loopback the bandwidth-delay estimate grows it past what phrases send):
    // a link that stops forwarding holds a phrase's writes after about 2 s of sound.
    if (!windowGrows)
        builder.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);
    builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(tls), &selectedPort);
    for (grpc::Service *service : services)
        builder.RegisterService(service);
    server = builder.BuildAndStart();
    if (!server || selectedPort == 0) {
        error = QStringLiteral("the gRPC server did not start");
        return false;
    }
    port = quint16(selectedPort);

    connectProxy.setTargetPort(port);
    if (!connectProxy.start()) {
        error = QStringLiteral("the CONNECT proxy did not start");
        return false;
    }
    qputenv("grpc_proxy", connectProxy.url());
    qunsetenv("no_grpc_proxy");
    qunsetenv("no_proxy");
    return true;
}
