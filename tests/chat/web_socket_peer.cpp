/*
 * A scripted test server for the WebSocket opening handshake on loopback. Each accepted connection
 * replaces the previous client, resets every per-client flag and buffer, and starts server-side
 * TLS when a certificate is set. readClient collects bytes until the blank line that ends the
 * request head. It then writes the answer, with "%ACCEPT%" replaced by the accept value computed
 * from the request's key, followed by afterAnswer, unless the peer is silent. Anything after the
 * head is kept in afterHead for the tests to inspect.
 */
#include "web_socket_peer.h"

#include <QCryptographicHash>
#include <QHostAddress>
#include <QSslSocket>

namespace {

const QByteArray HEAD_END = "\r\n\r\n";
const QByteArray ACCEPT_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Splits on '\n' only, so trimmed() also drops the '\r' of CRLF lines. Header names compare
// case-insensitively and the first match wins. For example "sec-websocket-key:  abc\r" gives
// "abc". Returns empty when no line matches.
QByteArray headerValue(const QByteArray &head, const QByteArray &name)
{
    for (const QByteArray &line : head.split('\n')) {
        const int colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == name.toLower())
            return line.mid(colon + 1).trimmed();
    }
    return QByteArray();
}

} // namespace

const QByteArray WebSocketPeer::GOOD_ANSWER = "HTTP/1.1 101 Switching Protocols\r\n"
                                              "Upgrade: websocket\r\n"
                                              "Connection: Upgrade\r\n"
                                              "Sec-WebSocket-Accept: %ACCEPT%\r\n"
                                              "Sec-WebSocket-Protocol: xmpp\r\n"
                                              "\r\n";

WebSocketPeer::WebSocketPeer(QObject *parent)
    : QTcpServer(parent)
{
}

bool WebSocketPeer::listenOnLoopback()
{
    // Port 0 lets the system choose a free port, which serverPort() then reports.
    return listen(QHostAddress::LocalHost, 0);
}

void WebSocketPeer::setTls(const QByteArray &certificatePem, const QByteArray &keyPem)
{
    certificate = QSslCertificate(certificatePem, QSsl::Pem);
    // The key must be an EC key in PEM form.
    key = QSslKey(keyPem, QSsl::Ec, QSsl::Pem);
}

void WebSocketPeer::incomingConnection(qintptr descriptor)
{
    // deleteLater rather than delete, since the old socket may still be inside one of its own
    // signals; QPointer turns null once it is gone.
    if (client) {
        client->abort();
        client->deleteLater();
    }
    accepted = true;
    encrypted = requestDone = closedByClient = false;
    pending.clear();
    requestHead.clear();
    afterHead.clear();

    client = new QSslSocket(this);
    client->setSocketDescriptor(descriptor);
    connect(client, &QSslSocket::readyRead, this, &WebSocketPeer::readClient);
    connect(client, &QSslSocket::disconnected, this, [this] { closedByClient = true; });
    connect(client, &QSslSocket::encrypted, this, [this] { encrypted = true; });
    // The refused handshakes are what some tests are about.
    connect(client, qOverload<const QList<QSslError> &>(&QSslSocket::sslErrors), this, [] {});
    if (certificate.isNull())
        return;
    client->setLocalCertificate(certificate);
    client->setPrivateKey(key);
    // The server asks the client for no certificate.
    client->setPeerVerifyMode(QSslSocket::VerifyNone);
    client->startServerEncryption();
}

void WebSocketPeer::readClient()
{
    const QByteArray bytes = client->readAll();
    if (requestDone) {
        afterHead += bytes;
        return;
    }
    pending += bytes;
    // A chunk may hold the end of the head and more; with "...\r\n\r\nXY", requestHead keeps the
    // blank line and afterHead starts as "XY".
    const int end = pending.indexOf(HEAD_END);
    if (end < 0)
        return;
    requestHead = pending.left(end + HEAD_END.size());
    afterHead = pending.mid(end + HEAD_END.size());
    pending.clear();
    requestDone = true;
    if (!quiet)
        client->write(answerFor(requestHead) + afterAnswer);
}

QByteArray WebSocketPeer::answerFor(const QByteArray &head) const
{
    const QByteArray key = headerValue(head, "Sec-WebSocket-Key");
    const QByteArray accept = QCryptographicHash::hash(key + ACCEPT_GUID, QCryptographicHash::Sha1).toBase64();
    // Works on a copy, because replace changes the array in place and answerText must keep its
    // placeholder for the next client; every "%ACCEPT%" is replaced.
    QByteArray answer = answerText;
    return answer.replace("%ACCEPT%", accept);
}

void WebSocketPeer::write(const QByteArray &bytes)
{
    // Does nothing before the first client arrives or after its socket is deleted.
    if (client)
        client->write(bytes);
}

void WebSocketPeer::closeClient()
{
    if (client)
        client->disconnectFromHost();
}
