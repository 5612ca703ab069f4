#pragma once

#include "v_web_socket_reader.h"

#include <gloox/connectionbase.h>
#include <gloox/connectiondatahandler.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class VTlsConnection;
class VWebSocketHandshake;

namespace gloox {
class LogSink;
struct CertInfo;
} // namespace gloox

// XMPP over WebSocket (RFC 7395) as a gloox transport, for gloox::Client::setConnectionImpl:
// the HTTP Upgrade with the subprotocol "xmpp", RFC 6455 framing, and the translation between
// gloox's classic stream and <open/>/<close/>. Over a TCP connection (ws) or TLS on it (wss).
// StateConnecting until the server's 101 is checked, then StateConnected and handleConnect. An
// end from the server or the network (close frame, TCP close, protocol breach, refused
// certificate) reaches handleDisconnect from inside connect() or recv(), after the transport's
// own call has returned. One thread at a time; gloox's recv time-outs are in microseconds.
class VWebSocketConnection : public gloox::ConnectionBase, public gloox::ConnectionDataHandler
{
public:
    using CertificateCheck = std::function<bool(const gloox::CertInfo &)>;

    // A server that accepts the TCP connection but does not complete the upgrade within this
    // time ends the attempt (ConnIoError).
    static constexpr std::chrono::milliseconds DEFAULT_UPGRADE_TIMEOUT{30000};

    // handler: the gloox::Client. connection: the TCP connection to the server's WebSocket
    // endpoint, owned from now on. server: the name for the Host header and the certificate.
    VWebSocketConnection(gloox::ConnectionDataHandler *handler, gloox::ConnectionBase *connection,
                         const gloox::LogSink &logInstance, const std::string &server);
    ~VWebSocketConnection() override;
    VWebSocketConnection(const VWebSocketConnection &) = delete;
    VWebSocketConnection &operator=(const VWebSocketConnection &) = delete;

    // The endpoint's path, "/ws/" say. Default "/".
    void setPath(const std::string &path);
    // wss: TLS below the framing. Takes effect at the first connect().
    void setTls(bool tls);
    // Decides on the server's certificate after the TLS handshake (wss); false closes the
    // connection (ConnTlsFailed). Without one, only a certificate without any fault passes.
    // The chain is checked against VTlsTrustStore's CA file.
    void setCertificateCheck(CertificateCheck check);
    void setUpgradeTimeout(std::chrono::milliseconds timeout);

    // gloox::ConnectionBase
    gloox::ConnectionError connect() override;
    gloox::ConnectionError recv(int timeout = -1) override;
    bool send(const std::string &data) override;
    gloox::ConnectionError receive() override;
    void disconnect() override;
    void cleanup() override;
    void getStatistics(long int &totalIn, long int &totalOut) override;
    gloox::ConnectionBase *newInstance() const override;

    // gloox::ConnectionDataHandler: what the transport reports.
    void handleReceivedData(const gloox::ConnectionBase *connection, const std::string &data) override;
    void handleConnect(const gloox::ConnectionBase *connection) override;
    void handleDisconnect(const gloox::ConnectionBase *connection, gloox::ConnectionError reason) override;

private:
    void wrapInTls();
    gloox::ConnectionBase *tcp() const;
    std::string hostHeader() const;
    bool acceptCertificate(const gloox::CertInfo &info) const;

    bool upgrade(const std::string &data, std::string &frames);
    void dispatch(unsigned current);
    bool live(unsigned current) const;
    bool sendFrame(std::uint8_t opcode, const std::string &payload);
    void sendClose(std::uint16_t code);

    void fail(gloox::ConnectionError reason, std::uint16_t closeCode, const std::string &why);
    void markEnded(gloox::ConnectionError reason);
    gloox::ConnectionError reportEnd();
    gloox::ConnectionError finishCall(gloox::ConnectionError result);
    void checkUpgradeTimeout();

    const gloox::LogSink &log;
    const std::string serverName;
    std::string path = "/";
    bool tls = false;
    CertificateCheck certificateCheck;
    std::chrono::milliseconds upgradeTimeout = DEFAULT_UPGRADE_TIMEOUT;

    // The TCP connection, or once wss has started, the TLS connection that owns it.
    std::unique_ptr<gloox::ConnectionBase> transport;
    VTlsConnection *tlsLayer = nullptr; // transport itself when set

    // Counts connection attempts, so that a callback which ended one is noticed.
    unsigned attempt = 0;
    std::unique_ptr<VWebSocketHandshake> handshake;
    std::chrono::steady_clock::time_point attemptStart;
    VWebSocketReader reader;
    // Nesting of connect()/recv(): an end is reported when the outermost returns.
    int callDepth = 0;
    bool endPending = false;
    gloox::ConnectionError endReason = gloox::ConnNoError;
};
