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
