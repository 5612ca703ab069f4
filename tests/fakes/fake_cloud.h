#pragma once

#include "connect_proxy.h"
#include "test_ca.h"

#include <grpcpp/server.h>

#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

namespace grpc {
class Service;
}

// The provider's cloud on loopback, for the unchanged clients that dial the public host names:
// a TLS gRPC server on 127.0.0.1 with the given fake services, a certificate for both public
// names from a test CA, and a CONNECT proxy that tunnels those names (only) to the server.
//
// start() points this process at them: GRPC_DEFAULT_SSL_ROOTS_FILE_PATH = the test CA (gRPC reads
// it once per process: start before the first TLS channel is made) and grpc_proxy = the proxy
// (read when a channel is made); no_grpc_proxy and no_proxy are cleared. Programs started
// afterwards inherit them.
//
//     FakeRecognizerService recognizer;   // services first: they must outlive the cloud
//     FakeCloud cloud;
//     QVERIFY2(cloud.start({&recognizer}), qPrintable(cloud.errorString()));
class FakeCloud
{
public:
    static const QStringList HOST_NAMES; // stt.api.cloud.yandex.net, translate.api.cloud.yandex.net

    FakeCloud();
    ~FakeCloud();
    FakeCloud(const FakeCloud &) = delete;
    FakeCloud &operator=(const FakeCloud &) = delete;

    // The server grows each call's window as a gRPC server on its defaults does, with its
    // estimate of the link's bandwidth-delay product, rather than keeping HTTP/2's 64 kB: over a
    // slow uplink with a long queue the window, and the sound in flight, follow the queue (64 kB
    // is 2.7 s at 192 kbit/s). Before start().
    void setWindowGrowing(bool on) { windowGrows = on; }
    bool start(const std::vector<grpc::Service *> &services);
    QString errorString() const { return error; }

    // The gRPC server's own port on 127.0.0.1 (the proxy's target).
    quint16 serverPort() const { return port; }
    ConnectProxy &proxy() { return connectProxy; }
    const TestCa &ca() const { return testCa; }

private:
    TestCa testCa;
    ConnectProxy connectProxy;
    std::unique_ptr<grpc::Server> server;
    quint16 port = 0;
    bool windowGrows = false;
    QString error;
};
