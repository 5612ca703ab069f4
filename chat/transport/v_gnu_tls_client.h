#pragma once

#include "v_tls_trust_store.h"

#include <gloox/tlsbase.h>

#include <gnutls/gnutls.h>

#include <string>

// gloox's TLS client interface on GnuTLS, for TLS below the WebSocket framing. Unlike gloox's
// own GnuTLS client it checks the server against the CA file of VTlsTrustStore (shared, loaded
// once, never leaked per connection), sends the server name (SNI), checks the name and the
// purpose of the certificate, and survives being cleaned up from inside its own callbacks.
// One thread at a time (the connection's).
class VGnuTlsClient : public gloox::TLSBase
{
public:
    // server: the name the certificate must be issued for.
    VGnuTlsClient(gloox::TLSHandler *handler, const std::string &server);
    ~VGnuTlsClient() override;
    VGnuTlsClient(const VGnuTlsClient &) = delete;
    VGnuTlsClient &operator=(const VGnuTlsClient &) = delete;

    // Client certificates and gloox's CA list are not used: the trust store names the CAs.
    bool init(const std::string &clientKey, const std::string &clientCerts,
              const gloox::StringList &cacerts) override;
    bool encrypt(const std::string &data) override;
    int decrypt(const std::string &data) override;
    void cleanup() override;
    bool handshake() override;
    void setCACerts(const gloox::StringList &cacerts) override;
    void setClientCert(const std::string &clientKey, const std::string &clientCerts) override;

    // The server ended TLS (close_notify) or sent what cannot be decrypted: nothing more comes.
    bool hasEnded() const { return ended; }
    bool endedByServer() const { return ended && closeNotify; }
    // Why the last handshake or record failed; what the trust store loaded.
    const std::string &errorString() const { return error; }
    const std::string &trustSummary() const { return trust; }

private:
    void readRecords();
    void fillCertInfo();
    void releaseWhenIdle();
    void release();
    ssize_t pushData(const void *data, size_t length);
    ssize_t pullData(void *data, size_t length);
    static ssize_t push(gnutls_transport_ptr_t self, const void *data, size_t length);
    static ssize_t pull(gnutls_transport_ptr_t self, void *data, size_t length);

    VTlsTrustStore::Credentials credentials;
    gnutls_session_t session = nullptr;
    std::string received; // encrypted bytes GnuTLS has not taken yet
    std::string error;
    std::string trust;
    // Calls into the handler under way: the session must outlive them.
    int callbackDepth = 0;
    bool releasePending = false;
    bool ended = false;
    bool closeNotify = false;
};
