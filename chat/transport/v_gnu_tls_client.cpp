/*
 * Adapts a GnuTLS client session to gloox's TLS interface, moving ciphertext through memory
 * instead of a socket. decrypt appends the server's bytes to a buffer that the pull callback hands
 * to GnuTLS, drives the handshake, then reads records and passes the plaintext to the handler.
 * Everything GnuTLS writes, from the handshake or from encrypt, leaves through the push callback
 * as handleEncryptedData. init must come before handshake. A cleanup made while a handler callback
 * is under way only marks the session, and the outermost call frees it once the depth counter is
 * back at zero.
 */
#include "v_gnu_tls_client.h"

#include <gnutls/x509.h>

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <memory>

namespace {

constexpr size_t RECORD_BUFFER = 16 * 1024;
// Non-fatal GnuTLS results (warning alerts, interruptions) retried at most this often per call.
constexpr int MAX_RETRIES = 16;

bool isIpAddress(const std::string &name)
{
    // Sized for an IPv6 address, which also holds an IPv4 one. The parsed bytes are discarded:
    // only whether either parse succeeds matters.
    unsigned char address[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, name.c_str(), address) == 1
        || inet_pton(AF_INET6, name.c_str(), address) == 1;
}

std::string nameOf(const char *name)
{
    return name ? std::string(name) : std::string();
}

std::string takeDatum(gnutls_datum_t &datum)
{
    // Copies the bytes and then frees the GnuTLS allocation, so the datum must have been allocated
    // by GnuTLS and is dangling afterwards.
    const std::string text(reinterpret_cast<const char *>(datum.data), datum.size);
    gnutls_free(datum.data);
    return text;
}

int certStatus(unsigned int status)
{
    // A status of 0 means fully verified. Any other status sets CertInvalid plus the matching
    // detail flags: expired with an unknown signer gives
    // CertInvalid|CertSignerUnknown|CertExpired. A bit with no gloox counterpart, such as a
    // signature failure, leaves CertInvalid alone.
    if (status == 0)
        return gloox::CertOk;
    int result = gloox::CertInvalid;
    if (status & GNUTLS_CERT_SIGNER_NOT_FOUND)
        result |= gloox::CertSignerUnknown;
    if (status & GNUTLS_CERT_REVOKED)
        result |= gloox::CertRevoked;
    if (status & GNUTLS_CERT_EXPIRED)
        result |= gloox::CertExpired;
    if (status & GNUTLS_CERT_NOT_ACTIVATED)
        result |= gloox::CertNotActive;
    if (status & GNUTLS_CERT_UNEXPECTED_OWNER)
        result |= gloox::CertWrongPeer;
    if (status & GNUTLS_CERT_SIGNER_NOT_CA)
        result |= gloox::CertSignerNotCa;
    return result;
}

// What a handshake reports that has no certificate to show: every field set, none valid.
gloox::CertInfo noCertificate()
{
    gloox::CertInfo info{};
    info.status = gloox::CertInvalid;
    info.chain = false;
    return info;
}

} // namespace

// gloox's TLSBase leaves its certificate information unset: it is reported, and copied, on
// every handshake result.
VGnuTlsClient::VGnuTlsClient(gloox::TLSHandler *handler, const std::string &server)
    : TLSBase(handler, server)
{
    m_certInfo = noCertificate();
}

VGnuTlsClient::~VGnuTlsClient()
{
    release();
}

bool VGnuTlsClient::init(const std::string &, const std::string &, const gloox::StringList &)
{
    // While a session lives, init does nothing and succeeds. A session that is only awaiting a
    // deferred release is freed and replaced.
    if (session && !releasePending)
        return true;
    if (session)
        release();
    // The trust store writes its summary into trust. On failure that same text becomes the error.
    credentials = VTlsTrustStore::credentials(trust);
    if (!credentials) {
        error = trust;
        return false;
    }
    const int initialised = gnutls_init(&session, GNUTLS_CLIENT);
    if (initialised < 0) {
        error = std::string("gnutls_init: ") + gnutls_strerror(initialised);
        // A failed gnutls_init leaves the handle unusable. Nulling it keeps every later check of
        // session consistent.
        session = nullptr;
        return false;
    }
    gnutls_set_default_priority(session);
    gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials.get());
    // Only host names are sent as the server name, since SNI does not carry IP literals.
    if (!m_server.empty() && !isIpAddress(m_server))
        gnutls_server_name_set(session, GNUTLS_NAME_DNS, m_server.data(), m_server.size());
    // The transport pointer is this object, so the static push and pull trampolines reach the
    // instance.
    gnutls_transport_set_ptr(session, this);
    gnutls_transport_set_push_function(session, push);
    gnutls_transport_set_pull_function(session, pull);
    m_valid = true;
    return true;
}

bool VGnuTlsClient::handshake()
{
    if (!session || !m_handler || releasePending)
        return false;
    if (m_secure)
        return true;
    int result = GNUTLS_E_AGAIN;
    // Only non-fatal results other than GNUTLS_E_AGAIN are retried. GNUTLS_E_AGAIN means more
    // bytes from the server are needed, and a later decrypt will supply them.
    for (int attempt = 0; attempt < MAX_RETRIES; ++attempt) {
        result = gnutls_handshake(session);
        if (result >= 0 || result == GNUTLS_E_AGAIN || gnutls_error_is_fatal(result))
            break;
    }
    // True here means the handshake is still in progress, not finished. The handler is not called
    // yet.
    if (result == GNUTLS_E_AGAIN)
        return true;

    // Counted so that a cleanup() from inside handleHandshakeResult only defers the release.
    // releaseWhenIdle then frees the session once no caller is still using it.
    ++callbackDepth;
    if (result < 0) {
        error = std::string("TLS handshake: ") + gnutls_strerror(result);
        m_certInfo = noCertificate();
        m_handler->handleHandshakeResult(this, false, m_certInfo);
    } else {
        m_secure = true;
        // A failed certificate check does not fail the handshake here. The handler gets success
        // together with the CertInfo status and decides what to do.
        fillCertInfo();
        m_handler->handleHandshakeResult(this, true, m_certInfo);
    }
    --callbackDepth;
    releaseWhenIdle();
    return result >= 0;
}

int VGnuTlsClient::decrypt(const std::string &data)
{
    if (!session || releasePending)
        return 0;
    // Buffered first so that pull sees the new bytes. The whole input is reported as taken even
    // when it is only buffered.
    received.append(data);
    // Held across both steps. The nested handshake raises the depth further, so its
    // releaseWhenIdle cannot free the session while decrypt still needs it.
    ++callbackDepth;
    if (!m_secure)
        handshake();
    // Checked again because a handler callback during the handshake may have called cleanup.
    if (m_secure && !releasePending)
        readRecords();
    --callbackDepth;
    releaseWhenIdle();
    return int(data.size());
}

void VGnuTlsClient::readRecords()
{
    char buffer[RECORD_BUFFER];
    int retries = 0;
    while (!releasePending) {
        // Remembered so that the code can tell whether this receive consumed any buffered bytes.
        const size_t waiting = received.size();
        const ssize_t got = gnutls_record_recv(session, buffer, sizeof buffer);
        if (got > 0) {
            m_handler->handleDecryptedData(this, std::string(buffer, size_t(got)));
            continue;
        }
        // Also after a post-handshake message (a TLS 1.3 session ticket) with records behind it.
        if (got == GNUTLS_E_AGAIN || got == GNUTLS_E_INTERRUPTED) {
            // Progress means buffered bytes were consumed or decrypted data is pending, so the
            // loop goes on. Without progress the call waits for the next decrypt.
            const bool progress = received.size() < waiting || gnutls_record_check_pending(session) > 0;
            if (!progress)
                return;
            continue;
        }
        // A receive of 0 is the server's close_notify.
        if (got == 0) {
            error = "the server ended TLS";
            ended = closeNotify = true;
            return;
        }
        // The retry count covers the whole call and is never reset after a successful record. A
        // fatal error ends the session for reading.
        if (!gnutls_error_is_fatal(int(got)) && ++retries < MAX_RETRIES)
            continue;
        error = std::string("TLS record: ") + gnutls_strerror(int(got));
        ended = true;
        return;
    }
}

bool VGnuTlsClient::encrypt(const std::string &data)
{
    if (!session || !m_secure || ended || releasePending)
        return false;
    size_t sent = 0;
    int retries = 0;
    // gnutls_record_send may take only part of the data, so the loop continues until everything is
    // sent. The sixteenth GNUTLS_E_AGAIN or GNUTLS_E_INTERRUPTED result gives up, possibly after
    // part of the data has already gone to the handler.
    while (sent < data.size()) {
        const ssize_t result = gnutls_record_send(session, data.data() + sent, data.size() - sent);
        if (result > 0) {
            sent += size_t(result);
            continue;
        }
        if ((result == GNUTLS_E_AGAIN || result == GNUTLS_E_INTERRUPTED) && ++retries < MAX_RETRIES)
            continue;
        error = std::string("TLS send: ") + gnutls_strerror(int(result));
        return false;
    }
    return true;
}

void VGnuTlsClient::cleanup()
{
    // Called from inside a handler callback, cleanup only marks the release. The outermost decrypt
    // or handshake performs it.
    if (callbackDepth > 0) {
        releasePending = true;
        return;
    }
    release();
}

void VGnuTlsClient::setCACerts(const gloox::StringList &cacerts)
{
    // Only stored. init builds its credentials from the trust store and does not read these.
    m_cacerts = cacerts;
}

void VGnuTlsClient::setClientCert(const std::string &clientKey, const std::string &clientCerts)
{
    m_clientKey = clientKey;
    m_clientCerts = clientCerts;
}

void VGnuTlsClient::releaseWhenIdle()
{
    if (callbackDepth == 0 && releasePending)
        release();
}

// Resets every flag so that init can start a fresh session. The credentials are left for the next
// init to replace.
void VGnuTlsClient::release()
{
    if (session)
        gnutls_deinit(session);
    session = nullptr;
    received.clear();
    m_secure = false;
    m_valid = false;
    ended = closeNotify = false;
    releasePending = false;
}

// Chain to one of the trusted CAs, period, the server's name and the purpose "TLS server".
void VGnuTlsClient::fillCertInfo()
{
    gloox::CertInfo info{};
    // A local copy, so the c_str pointer in checks stays valid through the verification.
    const std::string host = m_server;
    gnutls_typed_vdata_st checks[2] = {};
    checks[0].type = GNUTLS_DT_DNS_HOSTNAME;
    checks[0].data = reinterpret_cast<unsigned char *>(const_cast<char *>(host.c_str()));
    checks[1].type = GNUTLS_DT_KEY_PURPOSE_OID;
    checks[1].data = reinterpret_cast<unsigned char *>(const_cast<char *>(GNUTLS_KP_TLS_WWW_SERVER));
    unsigned int status = 0;
    // A failure of the verification call itself counts as an invalid certificate.
    if (gnutls_certificate_verify_peers(session, checks, 2, &status) < 0)
        status = GNUTLS_CERT_INVALID;
    info.status = certStatus(status);
    // An empty server name cannot be matched, so it is always marked as the wrong peer.
    if (host.empty())
        info.status |= gloox::CertInvalid | gloox::CertWrongPeer;
    // The chain is judged only on the signer, revocation and signature bits. An expired
    // certificate, or one with the wrong name, that has a good chain still reports chain true.
    info.chain = (status & (GNUTLS_CERT_SIGNER_NOT_FOUND | GNUTLS_CERT_SIGNER_NOT_CA
                            | GNUTLS_CERT_REVOKED | GNUTLS_CERT_SIGNATURE_FAILURE)) == 0;

    unsigned int count = 0;
    const gnutls_datum_t *peers = gnutls_certificate_get_peers(session, &count);
    gnutls_x509_crt_t certificate = nullptr;
    // The first peer certificate is the server's own. If there is none, or it cannot be parsed
    // into an object, the result is invalid with no chain.
    if (peers && count > 0 && gnutls_x509_crt_init(&certificate) >= 0) {
        const std::unique_ptr<gnutls_x509_crt_int, void (*)(gnutls_x509_crt_t)> owner(
            certificate, gnutls_x509_crt_deinit);
        if (gnutls_x509_crt_import(certificate, &peers[0], GNUTLS_X509_FMT_DER) >= 0) {
            gnutls_datum_t datum{};
            if (gnutls_x509_crt_get_dn3(certificate, &datum, 0) >= 0)
                info.server = takeDatum(datum);
            if (gnutls_x509_crt_get_issuer_dn3(certificate, &datum, 0) >= 0)
                info.issuer = takeDatum(datum);
            info.date_from = int(gnutls_x509_crt_get_activation_time(certificate));
            info.date_to = int(gnutls_x509_crt_get_expiration_time(certificate));
        }
    } else {
        info.status |= gloox::CertInvalid;
        info.chain = false;
    }
    info.protocol = nameOf(gnutls_protocol_get_name(gnutls_protocol_get_version(session)));
    info.cipher = nameOf(gnutls_cipher_get_name(gnutls_cipher_get(session)));
    info.mac = nameOf(gnutls_mac_get_name(gnutls_mac_get(session)));
    // Always "NULL": no compression is negotiated.
    info.compression = "NULL";
    m_certInfo = info;
}

ssize_t VGnuTlsClient::pushData(const void *data, size_t length)
{
    // Every byte goes to the handler and is reported as sent, so GnuTLS never sees a partial
    // write. Without a handler the bytes are dropped but still reported as sent.
    if (m_handler)
        m_handler->handleEncryptedData(this, std::string(static_cast<const char *>(data), length));
    return ssize_t(length);
}

ssize_t VGnuTlsClient::pullData(void *data, size_t length)
{
    // An empty buffer yields EAGAIN, so GnuTLS returns GNUTLS_E_AGAIN instead of blocking.
    // Otherwise at most length bytes are taken: a request for 16384 with 100 buffered returns 100
    // and empties the buffer.
    if (received.empty()) {
        gnutls_transport_set_errno(session, EAGAIN);
        return -1;
    }
    const size_t taken = std::min(length, received.size());
    received.copy(static_cast<char *>(data), taken);
    received.erase(0, taken);
    return ssize_t(taken);
}

ssize_t VGnuTlsClient::push(gnutls_transport_ptr_t self, const void *data, size_t length)
{
    return static_cast<VGnuTlsClient *>(self)->pushData(data, length);
}

ssize_t VGnuTlsClient::pull(gnutls_transport_ptr_t self, void *data, size_t length)
{
    return static_cast<VGnuTlsClient *>(self)->pullData(data, length);
}
