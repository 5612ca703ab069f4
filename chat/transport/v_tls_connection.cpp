/*
 * Wraps a transport connection in TLS, with a VGnuTlsClient built for serverName as the session
 * object, and withholds the connected state until the handshake's certificate passes a check.
 * Incoming bytes go through handleReceivedData, which feeds ConnectionTLS and then looks for a
 * session that has ended. Decrypted data goes up only once the state is StateConnected.
 * handleHandshakeResult records the certificate info and tells any TLS handler; it then either
 * fails with ConnTlsFailed or marks the connection connected and calls the data handler's
 * handleConnect. Every failure goes through fail, which sets StateDisconnected before reporting.
 */
#include "v_tls_connection.h"

#include "v_gnu_tls_client.h"

#include <gloox/logsink.h>

#include <utility>

VTlsConnection::VTlsConnection(gloox::ConnectionDataHandler *handler, gloox::ConnectionBase *transport,
                               const gloox::LogSink &log, const std::string &serverName,
                               CertificateCheck check)
    : ConnectionTLS(handler, transport, log), serverName(serverName), check(std::move(check))
{
    // ConnectionTLS leaves it unset until a handshake has ended.
    m_certInfo = gloox::CertInfo{};
    m_certInfo.status = gloox::CertInvalid;
}

VTlsConnection::~VTlsConnection() = default;

gloox::TLSBase *VTlsConnection::getTLSBase(gloox::TLSHandler *handler, const std::string)
{
    // Kept beside ConnectionTLS's own pointer so that the overrides can reach calls only
    // VGnuTlsClient has, such as hasEnded and trustSummary. The server argument is not used;
    // serverName is used instead.
    tls = new VGnuTlsClient(handler, serverName);
    return tls;
}

gloox::ConnectionBase *VTlsConnection::newInstance() const
{
    // The copy gets a fresh instance of the underlying transport, or none, plus the same name and
    // check; it never gets this one's TLS session.
    return new VTlsConnection(m_handler, m_connection ? m_connection->newInstance() : nullptr, m_log,
                              serverName, check);
}

void VTlsConnection::handleReceivedData(const gloox::ConnectionBase *connection, const std::string &data)
{
    ConnectionTLS::handleReceivedData(connection, data);
    // A session that ended while this data was processed is reported here. The state test keeps
    // out a second report when fail or a disconnect has already run.
    if (tls && tls->hasEnded() && m_state != gloox::StateDisconnected) {
        m_log.warn(gloox::LogAreaClassConnectionTLS, tls->errorString());
        fail(tls->endedByServer() ? gloox::ConnStreamClosed : gloox::ConnIoError);
    }
}

void VTlsConnection::handleDecryptedData(const gloox::TLSBase *tls, const std::string &data)
{
    // Nothing of a refused server goes up.
    if (m_state == gloox::StateConnected)
        ConnectionTLS::handleDecryptedData(tls, data);
}

void VTlsConnection::handleHandshakeResult(const gloox::TLSBase *base, bool success, gloox::CertInfo &certinfo)
{
    m_certInfo = certinfo;
    if (m_tlsHandler)
        m_tlsHandler->handleHandshakeResult(base, success, certinfo);
    if (!success) {
        m_log.warn(gloox::LogAreaClassConnectionTLS, tls ? tls->errorString() : std::string("TLS handshake failed"));
        fail(gloox::ConnTlsFailed);
        return;
    }
    if (!accepted(certinfo)) {
        m_log.warn(gloox::LogAreaClassConnectionTLS,
                   "certificate of " + serverName + " refused (status " + std::to_string(certinfo.status)
                       + ", issued to " + certinfo.server + " by " + certinfo.issuer + ")");
        fail(gloox::ConnTlsFailed);
        return;
    }
    m_log.dbg(gloox::LogAreaClassConnectionTLS, "TLS with " + serverName + ": " + certinfo.protocol + " "
                                                    + certinfo.cipher + "; " + tls->trustSummary());
    m_state = gloox::StateConnected;
    if (m_handler)
        m_handler->handleConnect(this);
}

bool VTlsConnection::accepted(const gloox::CertInfo &info) const
{
    return check ? check(info) : info.status == gloox::CertOk;
}

// The transport is torn down by whoever receives the disconnect, once its call has returned:
// this runs inside the transport's receive.
void VTlsConnection::fail(gloox::ConnectionError reason)
{
    m_state = gloox::StateDisconnected;
    if (m_handler)
        m_handler->handleDisconnect(this, reason);
}
