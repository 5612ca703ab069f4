/*
 * Runs XMPP over WebSocket on a gloox transport, wrapped in VTlsConnection for wss. connect() only
 * starts the transport. Its handleConnect sends the upgrade request, and handleReceivedData feeds
 * the answer to VWebSocketHandshake until it is accepted. After that, every byte goes to
 * VWebSocketReader, and dispatch turns its messages into handler calls, pongs or a close answer.
 * Ends are first only marked (endPending, endReason); reportEnd reports them when the outermost
 * connect() or recv() returns, so the transport is never torn down inside its own callback. The
 * attempt counter lets callbacks notice that their attempt has ended or been replaced.
 */
#include "v_web_socket_connection.h"

#include "v_tls_connection.h"
#include "v_web_socket_frame.h"
#include "v_web_socket_handshake.h"
#include "v_xmpp_framing.h"

#include <gloox/logsink.h>

#include <sys/random.h>

#include <utility>

namespace {

// RFC 6455 7.4.1
constexpr std::uint16_t CLOSE_NORMAL = 1000;
constexpr std::uint16_t CLOSE_PROTOCOL_ERROR = 1002;
constexpr std::uint16_t CLOSE_NO_STATUS = 1005;
constexpr int WS_PORT = 80;
constexpr int WSS_PORT = 443;
constexpr gloox::LogArea LOG_AREA = gloox::LogAreaUser;

VWebSocketFrame::MaskKey randomMask()
{
    VWebSocketFrame::MaskKey key{};
    std::size_t filled = 0;
    // Loops until all four bytes are filled, since getrandom can return fewer bytes than asked
    // for.
    while (filled < key.size()) {
        const ssize_t got = getrandom(key.data() + filled, key.size() - filled, 0);
        if (got > 0)
            filled += std::size_t(got);
    }
    return key;
}

std::string closePayload(std::uint16_t code)
{
    // The status code in network byte order: 1000 becomes the bytes 0x03, 0xE8.
    return std::string{char(code >> 8), char(code & 0xFF)};
}

} // namespace

VWebSocketConnection::VWebSocketConnection(gloox::ConnectionDataHandler *handler,
                                           gloox::ConnectionBase *connection,
                                           const gloox::LogSink &logInstance, const std::string &server)
    : ConnectionBase(handler), log(logInstance), serverName(server), transport(connection)
{
    if (transport) {
        transport->registerConnectionDataHandler(this);
        setServer(server, transport->port());
    }
}

VWebSocketConnection::~VWebSocketConnection() = default;

void VWebSocketConnection::setPath(const std::string &newPath)
{
    path = newPath.empty() ? std::string("/") : newPath;
}

void VWebSocketConnection::setTls(bool on)
{
    tls = on;
}

void VWebSocketConnection::setCertificateCheck(CertificateCheck check)
{
    certificateCheck = std::move(check);
}

void VWebSocketConnection::setUpgradeTimeout(std::chrono::milliseconds timeout)
{
    upgradeTimeout = timeout;
}

gloox::ConnectionError VWebSocketConnection::connect()
{
    if (!transport)
        return gloox::ConnNotConnected;
    if (m_state != gloox::StateDisconnected)
        return gloox::ConnNoError;
    // The TLS layer is inserted once and then stays; a later setTls(false) does not remove it.
    if (tls && !tlsLayer)
        wrapInTls();

    // A new attempt number makes callbacks that still carry the previous one drop out through
    // live().
    ++attempt;
    handshake = std::make_unique<VWebSocketHandshake>(hostHeader(), path, VWebSocketHandshake::randomKey());
    reader.reset();
    endPending = false;
    attemptStart = std::chrono::steady_clock::now();
    m_state = gloox::StateConnecting;
    log.dbg(LOG_AREA, std::string(tls ? "wss://" : "ws://") + hostHeader() + path);

    // While callDepth is above zero, handleDisconnect only marks the end, and finishCall reports
    // it after the transport's call has returned.
    ++callDepth;
    const gloox::ConnectionError result = transport->connect();
    --callDepth;
    // A transport that failed without saying so still ends the attempt.
    if (result != gloox::ConnNoError && !endPending && m_state != gloox::StateDisconnected)
        markEnded(result);
    return finishCall(result);
}

gloox::ConnectionError VWebSocketConnection::recv(int timeout)
{
    if (!transport || m_state == gloox::StateDisconnected)
        return gloox::ConnNotConnected;
    ++callDepth;
    const gloox::ConnectionError result = transport->recv(timeout);
    --callDepth;
    if (result != gloox::ConnNoError && !endPending && m_state != gloox::StateDisconnected)
        markEnded(result);
    checkUpgradeTimeout();
    return finishCall(result);
}

gloox::ConnectionError VWebSocketConnection::finishCall(gloox::ConnectionError result)
{
    // Only the outermost call reports, and only once, because reportEnd clears endPending.
    if (callDepth == 0 && endPending)
        return reportEnd();
    return result;
}

void VWebSocketConnection::checkUpgradeTimeout()
{
    if (m_state != gloox::StateConnecting || endPending)
        return;
    // Measured from the start of connect(), so it covers the TCP connect, any TLS handshake and
    // the upgrade together. It is checked only after each recv, so it cannot fire before the next
    // recv returns.
    if (std::chrono::steady_clock::now() - attemptStart < upgradeTimeout)
        return;
    fail(gloox::ConnIoError, 0, "no WebSocket upgrade within "
                                    + std::to_string(upgradeTimeout.count()) + " ms");
}

bool VWebSocketConnection::send(const std::string &data)
{
    if (m_state != gloox::StateConnected || endPending)
        return false;
    // VXmppFraming rewrites gloox's stream text for the server; what it classes as a PingFrame
    // goes out as an empty ping frame instead of text.
    const VXmppFraming::Outgoing out = VXmppFraming::toServer(data);
    if (out.kind == VXmppFraming::Outgoing::PingFrame)
        return sendFrame(VWebSocketFrame::Ping, std::string());
    return sendFrame(VWebSocketFrame::Text, out.text);
}

gloox::ConnectionError VWebSocketConnection::receive()
{
    // recv(-1) waits without a time-out; the loop stops at the first error, including a reported
    // end.
    while (m_state != gloox::StateDisconnected) {
        const gloox::ConnectionError result = recv(-1);
        if (result != gloox::ConnNoError)
            return result;
    }
    return gloox::ConnNotConnected;
}

// gloox has sent <close/> (its "</stream:stream>") before; no answer is waited for.
void VWebSocketConnection::disconnect()
{
    if (m_state == gloox::StateConnected && !endPending)
        sendClose(CLOSE_NORMAL);
    // Any end still pending is dropped, so a local disconnect reports nothing to the handler.
    endPending = false;
    m_state = gloox::StateDisconnected;
    if (transport)
        transport->disconnect();
}

void VWebSocketConnection::cleanup()
{
    if (transport)
        transport->cleanup();
    // Bumping the attempt shuts out callbacks from the attempt being cleaned up.
    ++attempt;
    handshake.reset();
    reader.reset();
    endPending = false;
    m_state = gloox::StateDisconnected;
}

void VWebSocketConnection::getStatistics(long int &totalIn, long int &totalOut)
{
    totalIn = 0;
    totalOut = 0;
    if (transport)
        transport->getStatistics(totalIn, totalOut);
}

gloox::ConnectionBase *VWebSocketConnection::newInstance() const
{
    gloox::ConnectionBase *const base = tcp();
    // The copy runs over a new instance of the TCP connection, not of the TLS layer; its first
    // connect() builds its own TLS layer when tls is set.
    auto *copy = new VWebSocketConnection(m_handler, base ? base->newInstance() : nullptr, log, serverName);
    copy->setPath(path);
    copy->setTls(tls);
    copy->setCertificateCheck(certificateCheck);
    copy->setUpgradeTimeout(upgradeTimeout);
    return copy;
}

void VWebSocketConnection::handleConnect(const gloox::ConnectionBase *)
{
    // The transport's connect callback counts only while this attempt still waits for its upgrade
    // and has a handshake.
    if (m_state != gloox::StateConnecting || endPending || !handshake)
        return;
    if (!transport->send(handshake->request()))
        fail(gloox::ConnIoError, 0, "cannot send the upgrade request");
}

void VWebSocketConnection::handleReceivedData(const gloox::ConnectionBase *, const std::string &data)
{
    // Captured before any handler call, because upgrade and dispatch call into gloox, which may
    // disconnect, clean up or reconnect this object.
    const unsigned current = attempt;
    if (!live(current))
        return;
    std::string frames = data;
    // Until the 101 is accepted, data belongs to the HTTP answer; any bytes after its head are
    // already WebSocket frames and are fed in the same call.
    if (m_state == gloox::StateConnecting && !upgrade(data, frames))
        return;
    // Checked again because upgrade calls the handler's handleConnect, which may end or restart
    // the attempt.
    if (!live(current))
        return;
    reader.feed(frames);
    dispatch(current);
}

void VWebSocketConnection::handleDisconnect(const gloox::ConnectionBase *, gloox::ConnectionError reason)
{
    // Our own disconnect() needs no report: gloox reports it.
    if (m_state == gloox::StateDisconnected)
        return;
    // Inside one of our calls the end is only marked; otherwise it is reported at once.
    markEnded(reason);
    if (callDepth == 0)
        reportEnd();
}

// True once the server's 101 has been checked and handleConnect has run; frames are what
// followed the answer's head.
bool VWebSocketConnection::upgrade(const std::string &data, std::string &frames)
{
    if (!handshake)
        return false;
    switch (handshake->feed(data)) {
    case VWebSocketHandshake::Result::Incomplete:
        return false;
    case VWebSocketHandshake::Result::Rejected:
        fail(gloox::ConnIoError, 0, "upgrade refused: " + handshake->error());
        return false;
    case VWebSocketHandshake::Result::Accepted:
        break;
    }
    frames = handshake->remainder();
    m_state = gloox::StateConnected;
    log.dbg(LOG_AREA, "WebSocket open");
    if (m_handler)
        m_handler->handleConnect(this);
    return true;
}

void VWebSocketConnection::dispatch(unsigned current)
{
    // Stops as soon as a handler call ends or replaces the attempt, leaving later frames unread in
    // the reader.
    while (live(current) && m_state == gloox::StateConnected) {
        const VWebSocketReader::Message message = reader.next();
        switch (message.kind) {
        case VWebSocketReader::Message::None:
            return;
        case VWebSocketReader::Message::Text: {
            const VXmppFraming::Incoming in = VXmppFraming::toClient(message.payload);
            // An incoming text that cannot be translated ends the connection with close code 1002.
            if (!in.valid) {
                fail(gloox::ConnIoError, CLOSE_PROTOCOL_ERROR, "malformed <open/> from the server");
                return;
            }
            if (m_handler)
                m_handler->handleReceivedData(this, in.text);
            break;
        }
        case VWebSocketReader::Message::Ping:
            sendFrame(VWebSocketFrame::Pong, message.payload);
            break;
        case VWebSocketReader::Message::Pong:
            break;
        case VWebSocketReader::Message::Close:
            // RFC 6455 5.5.1: answer with the same code, then the connection is over.
            log.dbg(LOG_AREA, "WebSocket closed by the server, code " + std::to_string(message.closeCode));
            // 1005 stands for a close frame that carried no code and may not itself be sent, so
            // the answer is an empty close frame.
            if (message.closeCode == CLOSE_NO_STATUS)
                sendFrame(VWebSocketFrame::Close, std::string());
            else
                sendClose(message.closeCode);
            // Only marked: the end reaches the handler when the outer recv returns.
            markEnded(gloox::ConnStreamClosed);
            return;
        case VWebSocketReader::Message::Error:
            fail(gloox::ConnIoError, message.closeCode, message.error);
            return;
        }
    }
}

bool VWebSocketConnection::live(unsigned current) const
{
    return current == attempt && !endPending && m_state != gloox::StateDisconnected;
}

bool VWebSocketConnection::sendFrame(std::uint8_t opcode, const std::string &payload)
{
    return transport && transport->send(VWebSocketFrame::encodeMasked(opcode, payload, randomMask()));
}

void VWebSocketConnection::sendClose(std::uint16_t code)
{
    sendFrame(VWebSocketFrame::Close, closePayload(code));
}

void VWebSocketConnection::fail(gloox::ConnectionError reason, std::uint16_t closeCode, const std::string &why)
{
    log.warn(LOG_AREA, "WebSocket: " + why);
    // A close code goes out only once the upgrade has succeeded; before that there is no WebSocket
    // to close.
    if (closeCode && m_state == gloox::StateConnected)
        sendClose(closeCode);
    markEnded(reason);
}

void VWebSocketConnection::markEnded(gloox::ConnectionError reason)
{
    // The first reason wins; a later failure in the same call does not replace it.
    if (endPending)
        return;
    endPending = true;
    endReason = reason;
}

gloox::ConnectionError VWebSocketConnection::reportEnd()
{
    // All local state is reset before the handler is called, so a handler that reconnects from
    // inside the call starts from StateDisconnected.
    const gloox::ConnectionError reason = endReason;
    endPending = false;
    m_state = gloox::StateDisconnected;
    if (transport) {
        transport->disconnect();
        transport->cleanup();
    }
    log.dbg(LOG_AREA, "WebSocket ended, reason " + std::to_string(reason));
    // May delete nothing here but may clean this object up: nothing of it is used afterwards.
    if (m_handler)
        m_handler->handleDisconnect(this, reason);
    return reason;
}

void VWebSocketConnection::wrapInTls()
{
    // The TLS layer takes over the TCP transport and reports to this object. Its check calls back
    // into this object, so a later setCertificateCheck still applies.
    auto layer = std::make_unique<VTlsConnection>(
        this, transport.release(), log, serverName,
        [this](const gloox::CertInfo &info) { return acceptCertificate(info); });
    tlsLayer = layer.get();
    transport = std::move(layer);
}

bool VWebSocketConnection::acceptCertificate(const gloox::CertInfo &info) const
{
    return certificateCheck ? certificateCheck(info) : info.status == gloox::CertOk;
}

gloox::ConnectionBase *VWebSocketConnection::tcp() const
{
    return tlsLayer ? tlsLayer->transport() : transport.get();
}

std::string VWebSocketConnection::hostHeader() const
{
    const gloox::ConnectionBase *const base = tcp();
    const int port = base ? base->port() : -1;
    const int defaultPort = tls ? WSS_PORT : WS_PORT;
    // The port goes into the Host header only when it differs from the scheme's default. For wss
    // on 443 this gives serverName alone, and on 5443 it gives serverName:5443; an unknown port (0
    // or -1) counts as the default.
    return port <= 0 || port == defaultPort ? serverName : serverName + ":" + std::to_string(port);
}
