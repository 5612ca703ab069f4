#pragma once

#include <gloox/connectiontls.h>

#include <functional>
#include <string>

class VGnuTlsClient;

// TLS over a transport connection for the WebSocket connection (wss). Its TLS object is a
// VGnuTlsClient: gloox's GnuTLS client would ignore setCACerts, load the system's whole CA
// bundle again for every connection and never free it (megabytes per reconnection). The
// server's certificate goes through the check before anything above learns of the connection;
// a refused one ends it with ConnTlsFailed. Failures reach the data handler as handleDisconnect,
// from inside the transport's calls.
class VTlsConnection : public gloox::ConnectionTLS
{
public:
    using CertificateCheck = std::function<bool(const gloox::CertInfo &)>;

    // transport: owned from now on. serverName: the name the certificate must be issued for.
    // check: decides on the certificate; without one only a certificate without any fault
    // (CertOk) passes.
    VTlsConnection(gloox::ConnectionDataHandler *handler, gloox::ConnectionBase *transport,
                   const gloox::LogSink &log, const std::string &serverName, CertificateCheck check);
    ~VTlsConnection() override;
    VTlsConnection(const VTlsConnection &) = delete;
    VTlsConnection &operator=(const VTlsConnection &) = delete;

    gloox::ConnectionBase *transport() const { return m_connection; }

    gloox::ConnectionBase *newInstance() const override;
    void handleReceivedData(const gloox::ConnectionBase *connection, const std::string &data) override;
    void handleDecryptedData(const gloox::TLSBase *tls, const std::string &data) override;
    void handleHandshakeResult(const gloox::TLSBase *tls, bool success, gloox::CertInfo &certinfo) override;

protected:
    gloox::TLSBase *getTLSBase(gloox::TLSHandler *handler, const std::string server) override;

private:
    bool accepted(const gloox::CertInfo &info) const;
    void fail(gloox::ConnectionError reason);

    const std::string serverName;
    const CertificateCheck check;
    // Owned by ConnectionTLS (m_tls).
    VGnuTlsClient *tls = nullptr;
};
