// The WebSocket transport: framing, handshake and RFC 7395 translation on their own, the
// connection against scripted peers on 127.0.0.1 (plain and TLS), and gloox clients through it
// against a real Prosody over ws and wss.
#include "v_gnu_tls_client.h"
#include "v_tls_trust_store.h"
#include "v_web_socket_connection.h"
#include "v_web_socket_frame.h"
#include "v_web_socket_handshake.h"
#include "v_web_socket_reader.h"
#include "v_xmpp_framing.h"

#include "certificate_set.h"
#include "gloox_log_lines.h"
#include "closed_port.h"
#include "environment_override.h"
#include "prosody_server.h"
#include "recording_proxy.h"
#include "test_ca.h"
#include "web_socket_peer.h"

#include <gloox/base64.h>
#include <gloox/client.h>
#include <gloox/connectionlistener.h>
#include <gloox/connectiontcpclient.h>
#include <gloox/loghandler.h>
#include <gloox/logsink.h>
#include <gloox/message.h>
#include <gloox/messagehandler.h>
#include <gloox/tlshandler.h>

#include <QDeadlineTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QXmlStreamReader>
#include <QtTest>

#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <vector>

#include <unistd.h>

// These types appear as QTest data columns, so they must be registered with the meta-type system
// for QFETCH to carry them.
Q_DECLARE_METATYPE(std::string)
Q_DECLARE_METATYPE(VWebSocketFrame::Status)
Q_DECLARE_METATYPE(VWebSocketHandshake::Result)

namespace {

// WAIT_MS is the upper bound of every pump loop. It leaves room for TLS handshakes and a full
// login, so a stuck test fails by returning false instead of hanging.
constexpr int WAIT_MS = 20000;
// One select() of the transport between two rounds of Qt's events: 5 ms, in microseconds.
constexpr int RECV_SLICE_US = 5000;
// SERVER_NAME is the name the transport is told the server has. It appears in the Host header, and
// the certificate rows change it to test the name check.
const std::string SERVER_NAME = "localhost";
// Sockets always go to loopback by address, so the name used for HTTP and TLS is independent of
// where the bytes go.
const std::string TCP_HOST = "127.0.0.1";
const QString USER = QStringLiteral("alice");
// The password contains a blank, so the login carries a space through SASL.
const QString PASSWORD = QStringLiteral("wonder land");

// The mask key of RFC 6455's masked "Hello" example. With it, encodeMasked must produce the exact
// bytes the RFC shows.
const VWebSocketFrame::MaskKey RFC_MASK = {0x37, 0xfa, 0x21, 0x3d};
// RFC 6455 1.3
const std::string RFC_KEY = "dGhlIHNhbXBsZSBub25jZQ==";
// The accept value RFC 6455 gives for RFC_KEY. The handshake tests build server answers with it.
const std::string RFC_ACCEPT = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
// The exact <open/> that the framing makes of gloox's stream header to localhost. framesOnTheWire
// counts frames equal to it.
const QByteArray OPEN_TO_LOCALHOST = "<open xmlns='urn:ietf:params:xml:ns:xmpp-framing' to='localhost' "
                                     "version='1.0' xml:lang='en'/>";
// The framing's closing element, which replaces </stream:stream> on the wire.
const QByteArray CLOSE_ELEMENT = "<close xmlns='urn:ietf:params:xml:ns:xmpp-framing'/>";

// Builds raw bytes from integers so that header bytes above 0x7f can be written. char(value) keeps
// the low 8 bits.
QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (const int value : values)
        out.append(char(value));
    return out;
}

QByteArray qbytes(const std::string &text)
{
    return QByteArray::fromStdString(text);
}

// Server frames are unmasked. fin false makes a fragment that a continuation frame must follow.
QByteArray serverFrame(std::uint8_t opcode, const QByteArray &payload, bool fin = true)
{
    return qbytes(VWebSocketFrame::encodeUnmasked(opcode, payload.toStdString(), fin));
}

// The close code goes first, big-endian, then the reason. For example, 1000 gives the payload
// bytes 0x03 0xE8.
QByteArray closeFrame(std::uint16_t code, const QByteArray &reason = QByteArray())
{
    return serverFrame(VWebSocketFrame::Close, bytes({code >> 8, code & 0xFF}) + reason);
}

// Reads the code back from the first two payload bytes. The result is 0 when the payload is
// shorter than that, and 0 matches no code the tests expect.
std::uint16_t closeCodeOf(const VWebSocketFrame &frame)
{
    return frame.payload.size() >= 2
        ? std::uint16_t(std::uint8_t(frame.payload[0]) << 8 | std::uint8_t(frame.payload[1]))
        : 0;
}

// The frames in data; complete is false when bytes are left over or a frame is not valid.
std::vector<VWebSocketFrame> framesIn(const QByteArray &data, bool *complete = nullptr)
{
    std::vector<VWebSocketFrame> frames;
    std::string rest = data.toStdString();
    for (;;) {
        VWebSocketFrame frame;
        std::size_t consumed = 0;
        // Decodes one frame at a time with a 4 MiB payload limit, above any frame the tests send.
        // It stops at the first frame that is incomplete or invalid.
        if (VWebSocketFrame::decode(rest, 4 * 1024 * 1024, frame, consumed) != VWebSocketFrame::Status::Complete)
            break;
        frames.push_back(frame);
        // Dropping the consumed bytes makes the next decode start at the next frame header.
        rest.erase(0, consumed);
    }
    // complete is true only when every byte formed whole, valid frames.
    if (complete)
        *complete = rest.empty();
    return frames;
}

// Turns a message into a comparable string. For example, a close frame with code 1000 and reason
// "bye" gives "close:1000:bye", and an error gives only its code, as "error:1002".
QString describe(const VWebSocketReader::Message &message)
{
    const QString payload = QString::fromStdString(message.payload);
    switch (message.kind) {
    case VWebSocketReader::Message::Text:
        return QStringLiteral("text:") + payload;
    case VWebSocketReader::Message::Ping:
        return QStringLiteral("ping:") + payload;
    case VWebSocketReader::Message::Pong:
        return QStringLiteral("pong:") + payload;
    case VWebSocketReader::Message::Close:
        return QStringLiteral("close:%1:%2").arg(message.closeCode).arg(payload);
    case VWebSocketReader::Message::Error:
        return QStringLiteral("error:%1").arg(message.closeCode);
    case VWebSocketReader::Message::None:
        break;
    }
    return QString();
}

// What a reader makes of the reads, up to and with its first error.
QStringList readerOutput(const QList<QByteArray> &reads, std::size_t limit = VWebSocketReader::DEFAULT_MAX_MESSAGE)
{
    // Feeds the reads one by one and drains every complete message after each. It stops at the
    // first Error, since nothing after it is compared.
    VWebSocketReader reader(limit);
    QStringList seen;
    for (const QByteArray &read : reads) {
        reader.feed(read.toStdString());
        // next() returns kind None once no complete message is buffered, which ends the inner loop
        // until the next feed.
        for (VWebSocketReader::Message message = reader.next(); message.kind != VWebSocketReader::Message::None;
             message = reader.next()) {
            seen << describe(message);
            if (message.kind == VWebSocketReader::Message::Error)
                return seen;
        }
    }
    return seen;
}

// An answer head of exactly length bytes, its closing blank line included, that is good but for
// its length.
QByteArray headOfLength(int length)
{
    // The answer is valid in every header; only X-Pad, filled with 'p', sets the length. For
    // headOfLength(16384), the pad is 16384 minus the start and the four closing bytes, so the
    // whole head, blank line included, is exactly 16384 bytes.
    const QByteArray start = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Accept: " + qbytes(RFC_ACCEPT) + "\r\nSec-WebSocket-Protocol: xmpp\r\nX-Pad: ";
    const QByteArray end = "\r\n\r\n";
    return start + QByteArray(length - start.size() - end.size(), 'p') + end;
}

// Exactly one element, and no XML declaration.
bool isOneElement(const std::string &text)
{
    // Namespace processing is off, so a prefix without a declaration is not an error; only the
    // element structure is checked.
    QXmlStreamReader reader(qbytes(text));
    reader.setNamespaceProcessing(false);
    int depth = 0;
    int roots = 0;
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartDocument:
            // documentVersion is non-empty only when a declaration gave a version. Framed payloads
            // must carry none, so such a declaration fails the check.
            if (!reader.documentVersion().isEmpty())
                return false;
            break;
        case QXmlStreamReader::StartElement:
            // Counts the elements that start at depth 0. Two sibling elements give roots == 2 and
            // fail.
            roots += depth == 0 ? 1 : 0;
            ++depth;
            break;
        case QXmlStreamReader::EndElement:
            --depth;
            break;
        default:
            break;
        }
    }
    // A parse error, a second root or unclosed elements (text cut off) make it false.
    return !reader.hasError() && roots == 1 && depth == 0;
}

// Returns the resident set size in bytes. The second field of /proc/self/statm counts pages, so it
// is multiplied by the page size. It returns 0 when the file cannot be read.
long residentBytes()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toLong() * sysconf(_SC_PAGESIZE) : 0;
}

// Alternates one short receive of the transport with Qt's events, so that peers on this thread
// answer, until done or timeoutMs.
bool pumpUntil(const std::function<void()> &receive, const std::function<bool()> &done, int timeoutMs = WAIT_MS)
{
    // done is checked before each slice, so a condition already true returns at once without
    // receiving anything.
    const QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        // The transport waits at most one short slice, then Qt runs its events for up to 5 ms.
        // Scripted peers living on this same thread get their turn to read and write.
        receive();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// What the transport tells the layer above (there the gloox client), which like gloox's
// ClientBase cleans the connection up when it ends.
class TransportEvents : public gloox::ConnectionDataHandler
{
public:
    void handleReceivedData(const gloox::ConnectionBase *, const std::string &data) override
    {
        // Each call is kept as its own entry, so the tests see exactly which pieces of XML reached
        // the layer above and in what order.
        received.push_back(data);
    }
    void handleConnect(const gloox::ConnectionBase *) override { ++connects; }
    void handleDisconnect(const gloox::ConnectionBase *connection, gloox::ConnectionError reason) override
    {
        // Records the reason, then snapshots the TCP connection's state at the moment of the
        // report. The tests expect StateDisconnected, which means TCP was already closed when the
        // end was reported.
        disconnects.push_back(reason);
        // Without a TCP pointer, StateConnected is recorded, which fails any test that expects the
        // socket to be closed.
        tcpStateAtEnd = tcp ? tcp->state() : gloox::StateConnected;
        // The handler only gets a const pointer, but cleanup is not const, hence the cast.
        const_cast<gloox::ConnectionBase *>(connection)->cleanup();
    }

    // The TCP connection handed to the transport, kept only to read its state in handleDisconnect.
    const gloox::ConnectionBase *tcp = nullptr;
    int connects = 0;
    std::vector<std::string> received;
    std::vector<gloox::ConnectionError> disconnects;
    gloox::ConnectionState tcpStateAtEnd = gloox::StateConnected;
};

// What a TLS client tells its connection.
class TlsEvents : public gloox::TLSHandler
{
public:
    // Collects the bytes the TLS client wants sent, such as its ClientHello.
    void handleEncryptedData(const gloox::TLSBase *, const std::string &data) override { encrypted += data; }
    void handleDecryptedData(const gloox::TLSBase *, const std::string &) override {}
    // Counts handshake results and keeps the last status and certificate information reported.
    void handleHandshakeResult(const gloox::TLSBase *, bool success, gloox::CertInfo &info) override
    {
        ++results;
        succeeded = success;
        certificate = info;
    }

    std::string encrypted;
    int results = 0;
    // succeeded starts true, so !events.succeeded passes only after a failure was actually
    // reported.
    bool succeeded = true;
    gloox::CertInfo certificate{};
};

// A transport to 127.0.0.1:port with the events above as its upper layer.
class TransportUnderTest
{
public:
    TransportUnderTest(quint16 port, bool tls, const std::string &serverName = SERVER_NAME)
    {
        // The handler is registered before anything is built, so the log holds the connection's
        // lines from the start.
        logSink.registerLogHandler(gloox::LogLevelDebug, gloox::LogAreaAll, &logLines);
        auto *const tcp = new gloox::ConnectionTCPClient(logSink, TCP_HOST, port);
        events.tcp = tcp;
        connection = std::make_unique<VWebSocketConnection>(&events, tcp, logSink, serverName);
        connection->setPath("/ws/");
        // tls chooses between ws and wss on the same path /ws/.
        connection->setTls(tls);
    }

    // connect's own return value is not checked here. connectionRefused calls connect directly to
    // see it.
    bool connectAndWaitFor(const std::function<bool()> &done, int timeoutMs = WAIT_MS)
    {
        connection->connect();
        return pumpUntil([this] { connection->recv(RECV_SLICE_US); }, done, timeoutMs);
    }
    bool waitFor(const std::function<bool()> &done, int timeoutMs = WAIT_MS)
    {
        return pumpUntil([this] { connection->recv(RECV_SLICE_US); }, done, timeoutMs);
    }
    // An attempt has ended once any disconnect has been reported.
    bool ended() const { return !events.disconnects.empty(); }
    QString log() const { return logLines.text(); }

    TransportEvents events;
    GlooxLogLines logLines;
    gloox::LogSink logSink;
    // Declared last, connection is destroyed first, while the events, log lines and sink it
    // reports to still exist.
    std::unique_ptr<VWebSocketConnection> connection;
};

// A gloox client logging in through the transport, as the chat client does.
class XmppSession : public gloox::ConnectionListener, public gloox::MessageHandler
{
public:
    XmppSession()
        : client(gloox::JID((USER + QStringLiteral("@localhost/transport")).toStdString()), PASSWORD.toStdString())
    {
        // gloox's own TLS and compression are off. Encryption belongs to the transport over wss,
        // and the stream inside it runs as plain XMPP.
        client.setTls(gloox::TLSDisabled);
        client.setCompression(false);
        client.registerConnectionListener(this);
        client.registerMessageHandler(this);
        client.logInstance().registerLogHandler(gloox::LogLevelDebug, gloox::LogAreaAll, &logLines);
    }
    // The listener is removed in the body, before the members, client included, are destroyed.
    ~XmppSession() override { client.removeConnectionListener(this); }

    // Builds a new transport and TCP connection on the client's own log and hands it to the
    // client, which uses it from its next connect.
    VWebSocketConnection *useTransport(quint16 port, bool tls)
    {
        auto *const transport = new VWebSocketConnection(
            &client, new gloox::ConnectionTCPClient(client.logInstance(), TCP_HOST, port), client.logInstance(),
            SERVER_NAME);
        transport->setPath("/ws/");
        transport->setTls(tls);
        // Keeps what the check saw, for the login test, and accepts only a certificate whose
        // status is CertOk.
        transport->setCertificateCheck([this](const gloox::CertInfo &info) {
            certificate = info;
            return info.status == gloox::CertOk;
        });
        client.setConnectionImpl(transport);
        return transport;
    }

    bool waitFor(const std::function<bool()> &done, int timeoutMs = WAIT_MS)
    {
        return pumpUntil([this] { client.recv(RECV_SLICE_US); }, done, timeoutMs);
    }
    bool login()
    {
        const int before = connects;
        const std::size_t failures = disconnects.size();
        client.connect(false);
        // connect(false) returns at once, and the test then pumps until either a new connect or a
        // new disconnect. Only a new connect counts as success.
        return waitFor([&] { return connects > before || disconnects.size() > failures; }) && connects > before;
    }
    bool sendToSelfAndReceive(const QString &text)
    {
        // A chat message to the client's own full JID comes back to this resource, where
        // handleMessage records its body.
        client.send(gloox::Message(gloox::Message::Chat, client.jid(), text.toStdString()));
        return waitFor([&] { return bodies.contains(text); });
    }
    bool logout()
    {
        const std::size_t before = disconnects.size();
        client.disconnect();
        // The disconnect is expected to be reported within the call itself: exactly one more
        // entry, with ConnUserDisconnected.
        return disconnects.size() == before + 1 && disconnects.back() == gloox::ConnUserDisconnected;
    }

    void onConnect() override { ++connects; }
    void onDisconnect(gloox::ConnectionError error) override { disconnects.push_back(error); }
    // Never asked over WebSocket: the transport checks the certificate.
    bool onTLSConnect(const gloox::CertInfo &) override { return false; }
    void handleMessage(const gloox::Message &message, gloox::MessageSession *) override
    {
        bodies << QString::fromStdString(message.body());
    }

    GlooxLogLines logLines;
    // Declared after logLines, the client is destroyed first, so its log handler is never left
    // pointing at a destroyed object.
    gloox::Client client;
    int connects = 0;
    std::vector<gloox::ConnectionError> disconnects;
    QStringList bodies;
    gloox::CertInfo certificate{};
};

} // namespace

class TstWebSocketConnection : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    // framing, handshake and translation on their own
    void frameEncoding_data();
    void frameEncoding();
    void frameDecodeStatus_data();
    void frameDecodeStatus();
    void readerMessages_data();
    void readerMessages();
    void readerSameMessagesHoweverSplit_data();
    void readerSameMessagesHoweverSplit();
    void handshakeRequest();
    void handshakeAnswers_data();
    void handshakeAnswers();
    void xmppToServer_data();
    void xmppToServer();
    void xmppToClient_data();
    void xmppToClient();
    void xmppToClientLinear();

    // the connection against scripted peers
    void upgradeAnswers_data();
    void upgradeAnswers();
    void badServerFrames_data();
    void badServerFrames();
    void serverMessagesAndClose();
    void tcpCloseReported();
    void upgradeTimeout();
    void connectionRefused();
    void certificates_data();
    void certificates();
    void tlsHandshakeFailure();
    void tlsFailureReportsSetCertificateInfo();

    // gloox's client through the transport against Prosody
    void login_data();
    void login();
    void framesOnTheWire();
    void reconnectCycles();
    void memoryOverRefusedReconnects();
    void serverShutdownReportedOnce();

private:
    std::unique_ptr<ProsodyServer> prosody;
    std::unique_ptr<EnvironmentOverride> trustProsody;
    CertificateSet certificateSet;
    std::unique_ptr<TestCa> otherCa;
};

void TstWebSocketConnection::initTestCase()
{
    // gloox writes to a socket the server may have closed.
    std::signal(SIGPIPE, SIG_IGN);
    // Certificates for the scripted TLS peers. otherCa is a CA that nothing trusts, but it issues
    // a valid certificate for localhost, used by the unknown-CA row.
    QVERIFY2(certificateSet.create(), qPrintable(certificateSet.errorString()));
    otherCa = std::make_unique<TestCa>(QStringList{QStringLiteral("localhost")});
    QVERIFY2(otherCa->create(), qPrintable(otherCa->errorString()));

    // One server serves every login test. The user is registered once, here.
    prosody = std::make_unique<ProsodyServer>(QStringLiteral("localhost"));
    QVERIFY2(prosody->isRunning(), qPrintable(prosody->errorString()));
    QVERIFY2(prosody->registerUser(USER, PASSWORD), qPrintable(prosody->log()));
    // SSL_CERT_FILE points at the server's CA for the whole run. certificates() overrides it with
    // the test set's CA, and memoryOverRefusedReconnects with the system bundle, each within its
    // own scope.
    trustProsody = std::make_unique<EnvironmentOverride>("SSL_CERT_FILE", QFile::encodeName(prosody->caFilePath()));
}

void TstWebSocketConnection::frameEncoding_data()
{
    QTest::addColumn<int>("opcode");
    QTest::addColumn<bool>("fin");
    QTest::addColumn<bool>("masked");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QByteArray>("wire");

    // The sizes straddle the length encodings. Up to 125 fits in the first length byte, 126 to
    // 65535 take the 16-bit form (marker 0x7e), and 65536 and up take the 64-bit form (marker
    // 0x7f).
    const QByteArray hello = "Hello";
    const QByteArray maskedHello = bytes({0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58});
    const QByteArray b125(125, 'a');
    const QByteArray b126(126, 'b');
    const QByteArray b256(256, 'c');
    const QByteArray b65535(65535, 'd');
    const QByteArray b65536(65536, 'e');
    // RFC 6455 5.7
    QTest::newRow("unmasked Hello") << 1 << true << false << hello << bytes({0x81, 0x05}) + hello;
    // 0x81 is FIN plus the text opcode. 0x85 sets the mask bit on length 5, and the key and masked
    // payload follow.
    QTest::newRow("masked Hello") << 1 << true << true << hello << bytes({0x81, 0x85}) + maskedHello;
    // A first fragment has no FIN (0x01); the continuation that ends the message is 0x80, FIN with
    // opcode 0.
    QTest::newRow("first fragment Hel") << 1 << false << false << QByteArray("Hel") << bytes({0x01, 0x03}) + "Hel";
    QTest::newRow("last fragment lo") << 0 << true << false << QByteArray("lo") << bytes({0x80, 0x02}) + "lo";
    QTest::newRow("unmasked ping Hello") << 9 << true << false << hello << bytes({0x89, 0x05}) + hello;
    QTest::newRow("masked pong Hello") << 10 << true << true << hello << bytes({0x8a, 0x85}) + maskedHello;
    // 256 is written as 0x01 0x00 in the 16-bit length.
    QTest::newRow("256 bytes binary, 16-bit length") << 2 << true << false << b256 << bytes({0x82, 0x7e, 0x01, 0x00}) + b256;
    // 65536 no longer fits 16 bits, so eight length bytes follow, ending 0x01 0x00 0x00.
    QTest::newRow("64 KiB binary, 64-bit length")
        << 2 << true << false << b65536 << bytes({0x82, 0x7f, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00}) + b65536;
    // the length boundaries
    QTest::newRow("125 bytes in the first length") << 1 << true << false << b125 << bytes({0x81, 0x7d}) + b125;
    // 126 is the first length that needs the 16-bit form, written 0x00 0x7e.
    QTest::newRow("126 bytes in 16 bits") << 1 << true << false << b126 << bytes({0x81, 0x7e, 0x00, 0x7e}) + b126;
    QTest::newRow("65535 bytes in 16 bits") << 1 << true << false << b65535 << bytes({0x81, 0x7e, 0xff, 0xff}) + b65535;
    QTest::newRow("empty close") << 8 << true << false << QByteArray() << bytes({0x88, 0x00});
    // A masked frame carries its four key bytes even when there is no payload.
    QTest::newRow("masked empty ping") << 9 << true << true << QByteArray() << bytes({0x89, 0x80, 0x37, 0xfa, 0x21, 0x3d});
}

void TstWebSocketConnection::frameEncoding()
{
    QFETCH(int, opcode);
    QFETCH(bool, fin);
    QFETCH(bool, masked);
    QFETCH(QByteArray, payload);
    QFETCH(QByteArray, wire);

    // The fixed RFC key makes the masked output predictable, so it can be compared byte for byte.
    const std::string encoded = masked
        ? VWebSocketFrame::encodeMasked(std::uint8_t(opcode), payload.toStdString(), RFC_MASK, fin)
        : VWebSocketFrame::encodeUnmasked(std::uint8_t(opcode), payload.toStdString(), fin);
    QCOMPARE(qbytes(encoded), wire);

    VWebSocketFrame frame;
    std::size_t consumed = 0;
    // The trailing "next" checks that decode stops at the end of the frame. consumed must equal
    // the frame's length exactly, leaving the following bytes untouched.
    QCOMPARE(VWebSocketFrame::decode(wire.toStdString() + "next", 1 << 20, frame, consumed),
             VWebSocketFrame::Status::Complete);
    QCOMPARE(consumed, std::size_t(wire.size()));
    QCOMPARE(int(frame.opcode), opcode);
    QCOMPARE(frame.fin, fin);
    QCOMPARE(frame.masked, masked);
    // Frames built by the encoder never set the reserved bits.
    QCOMPARE(int(frame.reserved), 0);
    QCOMPARE(qbytes(frame.payload), payload);
}

void TstWebSocketConnection::frameDecodeStatus_data()
{
    QTest::addColumn<QByteArray>("wire");
    QTest::addColumn<int>("maxPayload");
    QTest::addColumn<VWebSocketFrame::Status>("status");

    const auto incomplete = VWebSocketFrame::Status::Incomplete;
    const auto invalid = VWebSocketFrame::Status::Invalid;
    // Every incomplete row asks for more bytes rather than failing, however early the data stops:
    // in the first byte, the extended length, the mask key or the payload.
    QTest::newRow("nothing") << QByteArray() << 100 << incomplete;
    QTest::newRow("one byte") << bytes({0x81}) << 100 << incomplete;
    QTest::newRow("payload short by one") << bytes({0x81, 0x05}) + "Hell" << 100 << incomplete;
    QTest::newRow("16-bit length half there") << bytes({0x81, 0x7e, 0x01}) << 1000 << incomplete;
    QTest::newRow("64-bit length half there") << bytes({0x81, 0x7f, 0, 0, 0, 0}) << 1000 << incomplete;
    QTest::newRow("mask key half there") << bytes({0x81, 0x85, 0x37, 0xfa}) << 100 << incomplete;
    // The limit is inclusive: a payload of exactly maxPayload bytes decodes.
    QTest::newRow("exactly the limit") << bytes({0x81, 0x05}) + "Hello" << 5 << VWebSocketFrame::Status::Complete;
    // refused from the header alone: nothing of the payload needs to be there
    QTest::newRow("one beyond the limit") << bytes({0x81, 0x06}) << 5 << invalid;
    QTest::newRow("16-bit length beyond the limit") << bytes({0x81, 0x7e, 0x01, 0x00}) << 255 << invalid;
    // A 64-bit length of 4 GiB is refused from the header alone, before any payload could be
    // buffered.
    QTest::newRow("64-bit length of 4 GiB") << bytes({0x81, 0x7f, 0, 0, 0, 0x01, 0, 0, 0, 0}) << (1 << 20) << invalid;
    // A 64-bit length with its most significant bit set is refused as invalid.
    QTest::newRow("64-bit length, top bit set") << bytes({0x81, 0x7f, 0x80, 0, 0, 0, 0, 0, 0, 0x01}) << 100 << invalid;
}

void TstWebSocketConnection::frameDecodeStatus()
{
    QFETCH(QByteArray, wire);
    QFETCH(int, maxPayload);
    QFETCH(VWebSocketFrame::Status, status);

    VWebSocketFrame frame;
    std::size_t consumed = 0;
    QCOMPARE(VWebSocketFrame::decode(wire.toStdString(), std::size_t(maxPayload), frame, consumed), status);
}

void TstWebSocketConnection::readerMessages_data()
{
    QTest::addColumn<QList<QByteArray>>("reads");  // what arrives, read by read
    QTest::addColumn<int>("limit");                // the message limit, 0 for the default (1 MiB)
    QTest::addColumn<QStringList>("messages");     // what the reader makes of it, in order

    // These building blocks combine into the rows below. hel and lo are the two halves of "Hello"
    // as a text fragment and its continuation.
    const QByteArray hello = serverFrame(VWebSocketFrame::Text, "Hello");
    const QByteArray hel = serverFrame(VWebSocketFrame::Text, "Hel", false);
    const QByteArray lo = serverFrame(VWebSocketFrame::Continuation, "lo");
    const QByteArray ping = serverFrame(VWebSocketFrame::Ping, "Hello");
    // Splits hello followed by ping into single-byte reads, so every header field arrives in
    // pieces.
    QList<QByteArray> byByte;
    for (const char c : hello + ping)
        byByte << QByteArray(1, c);

    QTest::newRow("one text frame") << QList<QByteArray>{hello} << 0 << QStringList{"text:Hello"};
    QTest::newRow("fragmented Hel+lo") << QList<QByteArray>{hel + lo} << 0 << QStringList{"text:Hello"};
    QTest::newRow("fragments in two reads") << QList<QByteArray>{hel, lo} << 0 << QStringList{"text:Hello"};
    // The ping is delivered first, because the text is complete only with its last fragment.
    QTest::newRow("ping between fragments")
        << QList<QByteArray>{hel + ping + lo} << 0 << QStringList{"ping:Hello", "text:Hello"};
    QTest::newRow("byte by byte") << byByte << 0 << QStringList{"text:Hello", "ping:Hello"};
    // An empty continuation without FIN adds nothing, and the message still ends with lo.
    QTest::newRow("three fragments, empty middle")
        << QList<QByteArray>{hel + serverFrame(VWebSocketFrame::Continuation, "", false) + lo} << 0
        << QStringList{"text:Hello"};
    QTest::newRow("two messages in one read") << QList<QByteArray>{hello + hello} << 0
                                              << QStringList{"text:Hello", "text:Hello"};
    QTest::newRow("pong") << QList<QByteArray>{serverFrame(VWebSocketFrame::Pong, "")} << 0 << QStringList{"pong:"};
    QTest::newRow("close with code and reason") << QList<QByteArray>{closeFrame(1000, "bye")} << 0
                                                << QStringList{"close:1000:bye"};
    // A close frame without a payload is reported as code 1005. That code means no status was
    // received and is never sent on the wire.
    QTest::newRow("close without code") << QList<QByteArray>{serverFrame(VWebSocketFrame::Close, "")} << 0
                                        << QStringList{"close:1005:"};
    // Codes from 4000 to 4999 are for private use and are accepted.
    QTest::newRow("close with a private code") << QList<QByteArray>{closeFrame(4000)} << 0 << QStringList{"close:4000:"};
    QTest::newRow("text in UTF-8") << QList<QByteArray>{serverFrame(VWebSocketFrame::Text, "über ✓")} << 0
                                   << QStringList{QStringLiteral("text:über ✓")};
    // UTF-8 is checked over the whole message, not per fragment. A lead byte alone at the end of
    // the first fragment is fine once its continuation byte arrives.
    QTest::newRow("UTF-8 character split over fragments")
        << QList<QByteArray>{serverFrame(VWebSocketFrame::Text, "\xc3", false)
                             + serverFrame(VWebSocketFrame::Continuation, "\xbc")}
        << 0 << QStringList{QStringLiteral("text:ü")};
    QTest::newRow("64 KiB in one frame")
        << QList<QByteArray>{serverFrame(VWebSocketFrame::Text, QByteArray(65536, 'x'))} << 0
        << QStringList{"text:" + QString(65536, QLatin1Char('x'))};
    // With a limit of 16, two fragments of 8 bytes reach the limit exactly and are accepted.
    QTest::newRow("exactly the limit in fragments")
        << QList<QByteArray>{serverFrame(VWebSocketFrame::Text, "12345678", false)
                             + serverFrame(VWebSocketFrame::Continuation, "abcdefgh")}
        << 16 << QStringList{"text:12345678abcdefgh"};
    // control frames between fragments are no part of the message, however full it is
    QTest::newRow("ping larger than the room left in the message")
        << QList<QByteArray>{serverFrame(VWebSocketFrame::Text, "123456789012", false) + ping
                             + serverFrame(VWebSocketFrame::Continuation, "abcd")}
        << 16 << QStringList{"ping:Hello", "text:123456789012abcd"};
    // The fragment alone fills the 16-byte limit, yet the ping and the close are still read. The
    // unfinished text is never delivered.
    QTest::newRow("ping and close after a fragment that fills the limit")
        << QList<QByteArray>{serverFrame(VWebSocketFrame::Text, "1234567890123456", false) + ping
                             + closeFrame(1001, "bye")}
        << 16 << QStringList{"ping:Hello", "close:1001:bye"};
    // Ten bytes short of the 1 MiB default. The 10-byte continuation fills it exactly, while the
    // 125-byte ping in between does not count against the message.
    const QByteArray nearlyMiB(1024 * 1024 - 10, 'x');
    QTest::newRow("ping of 125 bytes between fragments of a 1-MiB message")
        << QList<QByteArray>{serverFrame(VWebSocketFrame::Text, nearlyMiB, false),
                             serverFrame(VWebSocketFrame::Ping, QByteArray(125, 'p'))
                                 + serverFrame(VWebSocketFrame::Continuation, "0123456789")}
        << 0 << QStringList{"ping:" + QString(125, QLatin1Char('p')), "text:" + QString::fromLatin1(nearlyMiB) + "0123456789"};

    // breaches: answered with a close code, and nothing after them counts
    QTest::newRow("reserved bit") << QList<QByteArray>{bytes({0xc1, 0x02}) + "ab" + hello} << 0
                                  << QStringList{"error:1002"};
    // A server must not mask its frames, so a masked one is a protocol error (1002).
    QTest::newRow("masked server frame")
        << QList<QByteArray>{qbytes(VWebSocketFrame::encodeMasked(VWebSocketFrame::Text, "Hello", RFC_MASK))} << 0
        << QStringList{"error:1002"};
    // The XMPP subprotocol carries only text, so a binary message is refused with 1003.
    QTest::newRow("binary message") << QList<QByteArray>{serverFrame(VWebSocketFrame::Binary, "ab")} << 0
                                    << QStringList{"error:1003"};
    // Opcodes 3 to 7 are reserved for data and 0xB to 0xF for control; both are protocol errors.
    QTest::newRow("reserved data opcode 3") << QList<QByteArray>{serverFrame(3, "ab")} << 0 << QStringList{"error:1002"};
    QTest::newRow("reserved control opcode 0xB") << QList<QByteArray>{serverFrame(0xB, "")} << 0
                                                 << QStringList{"error:1002"};
    // A continuation needs an unfinished message before it.
    QTest::newRow("continuation without a start") << QList<QByteArray>{lo} << 0 << QStringList{"error:1002"};
    // A new text frame while a fragmented message is still open is a protocol error.
    QTest::newRow("new message inside a fragmented one") << QList<QByteArray>{hel + hello} << 0
                                                         << QStringList{"error:1002"};
    // Control frames must not be fragmented.
    QTest::newRow("fragmented ping") << QList<QByteArray>{serverFrame(VWebSocketFrame::Ping, "a", false)} << 0
                                     << QStringList{"error:1002"};
    // Control payloads are limited to 125 bytes, so 126 is refused.
    QTest::newRow("ping of 126 bytes") << QList<QByteArray>{serverFrame(VWebSocketFrame::Ping, QByteArray(126, 'p'))}
                                       << 0 << QStringList{"error:1002"};
    // The 16-bit length 126 in the pong's header is refused at once, before its payload arrives.
    QTest::newRow("pong of 126 bytes between fragments, its header alone")
        << QList<QByteArray>{hel + bytes({0x8a, 0x7e, 0x00, 0x7e})} << 0 << QStringList{"error:1002"};
    // One byte cannot hold a close code.
    QTest::newRow("close of one byte") << QList<QByteArray>{serverFrame(VWebSocketFrame::Close, "x")} << 0
                                       << QStringList{"error:1002"};
    // 1006 is reserved for reporting locally and must not appear in a close frame.
    QTest::newRow("close code 1006 on the wire") << QList<QByteArray>{closeFrame(1006)} << 0 << QStringList{"error:1002"};
    // Codes below 1000 are not valid close codes.
    QTest::newRow("close code 999") << QList<QByteArray>{closeFrame(999)} << 0 << QStringList{"error:1002"};
    // Invalid UTF-8 in a text message is refused with 1007.
    QTest::newRow("text not UTF-8") << QList<QByteArray>{serverFrame(VWebSocketFrame::Text, "a\xc3(")} << 0
                                    << QStringList{"error:1007"};
    // An overlong encoding is invalid UTF-8 even though each byte looks well formed.
    QTest::newRow("overlong UTF-8") << QList<QByteArray>{serverFrame(VWebSocketFrame::Text, "\xc0\xaf")} << 0
                                    << QStringList{"error:1007"};
    // The encoded surrogate range is not valid UTF-8.
    QTest::newRow("UTF-8 surrogate") << QList<QByteArray>{serverFrame(VWebSocketFrame::Text, "\xed\xa0\x80")} << 0
                                     << QStringList{"error:1007"};
    // A character cut off at the end of the message fails only when the message ends.
    QTest::newRow("UTF-8 cut off at the end") << QList<QByteArray>{serverFrame(VWebSocketFrame::Text, "ab\xe2\x9c")}
                                              << 0 << QStringList{"error:1007"};
    // 17 bytes in one frame exceed the 16-byte limit, refused with 1009.
    QTest::newRow("frame beyond the limit") << QList<QByteArray>{serverFrame(VWebSocketFrame::Text, QByteArray(17, 'x'))}
                                            << 16 << QStringList{"error:1009"};
    // 9 plus 8 is 17 bytes, so the message breaks the limit over its fragments.
    QTest::newRow("fragments beyond the limit")
        << QList<QByteArray>{serverFrame(VWebSocketFrame::Text, "123456789", false)
                             + serverFrame(VWebSocketFrame::Continuation, "abcdefgh")}
        << 16 << QStringList{"error:1009"};
    // The 2 GiB length is above the default limit and is refused from its header with 1009.
    QTest::newRow("header announcing 2 GiB") << QList<QByteArray>{bytes({0x81, 0x7f, 0, 0, 0, 0, 0x80, 0, 0, 0})} << 0
                                             << QStringList{"error:1009"};
}

void TstWebSocketConnection::readerMessages()
{
    QFETCH(QList<QByteArray>, reads);
    QFETCH(int, limit);
    QFETCH(QStringList, messages);

    // A limit of 0 in the table stands for DEFAULT_MAX_MESSAGE.
    VWebSocketReader reader(limit ? std::size_t(limit) : VWebSocketReader::DEFAULT_MAX_MESSAGE);
    QStringList seen;
    bool failed = false;
    for (const QByteArray &read : reads) {
        reader.feed(read.toStdString());
        // failed is part of the loop condition, so once an error is seen, nothing more is read
        // even from the same read.
        for (VWebSocketReader::Message message = reader.next();
             !failed && message.kind != VWebSocketReader::Message::None; message = reader.next()) {
            seen << describe(message);
            failed = message.kind == VWebSocketReader::Message::Error;
        }
        if (failed)
            break;
    }
    QCOMPARE(seen, messages);
    if (!failed)
        return;
    // An error stays, whatever comes after it.
    reader.feed(serverFrame(VWebSocketFrame::Text, "Hello").toStdString());
    // After an error, a valid frame fed later changes nothing: next() gives the same error again.
    QCOMPARE(describe(reader.next()), messages.constLast());
}

void TstWebSocketConnection::readerSameMessagesHoweverSplit_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<int>("limit");

    const QByteArray ping = serverFrame(VWebSocketFrame::Ping, "keep");
    QByteArray manySmall;
    // 2000 empty pongs of two bytes each make 4000 bytes of small frames before the final text.
    for (int i = 0; i < 2000; ++i)
        manySmall += serverFrame(VWebSocketFrame::Pong, "");
    // Two control frames sit between three fragments, then a second message and a close. This
    // checks that buffering state carries correctly across all of these.
    QTest::newRow("fragments, control frames between them, a close")
        << serverFrame(VWebSocketFrame::Text, "<a>1234", false) + ping
               + serverFrame(VWebSocketFrame::Continuation, "5678", false) + serverFrame(VWebSocketFrame::Pong, "")
               + serverFrame(VWebSocketFrame::Continuation, "</a>") + serverFrame(VWebSocketFrame::Text, "<b/>")
               + closeFrame(1000, "bye")
        << 0;
    // The fragment of 12 bytes leaves room for 4, yet the ping and a close with a 10-byte reason
    // still come through.
    QTest::newRow("control frames between fragments at the limit")
        << serverFrame(VWebSocketFrame::Text, "123456789012", false) + ping + closeFrame(1000, "0123456789")
        << 16;
    // 8 plus 9 bytes exceed 16, so 1009 follows the ping, and the later text is never delivered.
    QTest::newRow("a message beyond the limit")
        << serverFrame(VWebSocketFrame::Text, "12345678", false) + ping
               + serverFrame(VWebSocketFrame::Continuation, "123456789") + serverFrame(VWebSocketFrame::Text, "x")
        << 16;
    QTest::newRow("many small frames") << manySmall + serverFrame(VWebSocketFrame::Text, "end") << 0;
    // ok is delivered, the invalid UTF-8 gives 1007, and the ping after it is never read.
    QTest::newRow("a breach after messages")
        << serverFrame(VWebSocketFrame::Text, "ok") + serverFrame(VWebSocketFrame::Text, "a\xc3(") + ping << 0;
}

// Where the network cuts the stream makes no difference to what the reader makes of it.
void TstWebSocketConnection::readerSameMessagesHoweverSplit()
{
    QFETCH(QByteArray, stream);
    QFETCH(int, limit);

    const std::size_t maxMessage = limit ? std::size_t(limit) : VWebSocketReader::DEFAULT_MAX_MESSAGE;
    // The output of the stream read in one piece is the reference. It must be non-empty for the
    // comparison to mean anything.
    const QStringList whole = readerOutput({stream}, maxMessage);
    QVERIFY(!whole.isEmpty());
    // A fixed seed gives the same splits on every run, so any failure can be reproduced.
    QRandomGenerator random(20240611);
    for (int round = 0; round < 200; ++round) {
        QList<QByteArray> reads;
        int at = 0;
        while (at < stream.size()) {
            // bounded excludes its upper end. Odd rounds cut pieces of 1 to 3 bytes, even rounds 1
            // to 63, covering both cuts inside headers and reads spanning several frames.
            const int length = int(random.bounded(1, round % 2 ? 4 : 64));
            reads << stream.mid(at, length);
            at += length;
        }
        QCOMPARE(readerOutput(reads, maxMessage), whole);
    }
}

void TstWebSocketConnection::handshakeRequest()
{
    // The key and accept value from RFC 6455's own example.
    QCOMPARE(VWebSocketHandshake::acceptFor(RFC_KEY), RFC_ACCEPT);

    // The Host value is written as given, port included, and the path goes into the request line.
    const VWebSocketHandshake handshake("localhost:5280", "/ws/", RFC_KEY);
    QCOMPARE(qbytes(handshake.request()), QByteArray("GET /ws/ HTTP/1.1\r\n"
                                                     "Host: localhost:5280\r\n"
                                                     "Upgrade: websocket\r\n"
                                                     "Connection: Upgrade\r\n"
                                                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                                     "Sec-WebSocket-Version: 13\r\n"
                                                     "Sec-WebSocket-Protocol: xmpp\r\n"
                                                     "\r\n"));

    const std::string first = VWebSocketHandshake::randomKey();
    const std::string second = VWebSocketHandshake::randomKey();
    // A key is 16 random bytes in base64. Two calls must give different keys.
    QCOMPARE(gloox::Base64::decode64(first).size(), std::size_t(16));
    QVERIFY(first != second);
}

void TstWebSocketConnection::handshakeAnswers_data()
{
    QTest::addColumn<QList<QByteArray>>("reads");
    QTest::addColumn<VWebSocketHandshake::Result>("result");
    QTest::addColumn<QByteArray>("remainder");

    const QByteArray accept = qbytes(RFC_ACCEPT);
    // A complete, valid 101 answer for RFC_KEY; most rows below change one part of it.
    const QByteArray good = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Accept: " + accept + "\r\nSec-WebSocket-Protocol: xmpp\r\n\r\n";
    const auto accepted = VWebSocketHandshake::Result::Accepted;
    const auto rejected = VWebSocketHandshake::Result::Rejected;
    const auto incomplete = VWebSocketHandshake::Result::Incomplete;
    QList<QByteArray> byByte;
    for (const char c : good)
        byByte << QByteArray(1, c);
    const QByteArray frame = serverFrame(VWebSocketFrame::Text, "<open/>");

    QTest::newRow("good") << QList<QByteArray>{good} << accepted << QByteArray();
    QTest::newRow("good, byte by byte") << byByte << accepted << QByteArray();
    // Bytes after the blank line are already WebSocket frames. They come back unchanged through
    // remainder().
    QTest::newRow("good, a frame behind it") << QList<QByteArray>{good + frame} << accepted << frame;
    // Header names compare without case, the upgrade token too, and Connection may list other
    // tokens beside upgrade.
    QTest::newRow("names and values in other cases, more connection tokens")
        << QList<QByteArray>{"HTTP/1.1 101 Whatever\r\nupgrade: WebSocket\r\nCONNECTION: keep-alive, upgrade\r\n"
                             "sec-websocket-accept: " + accept + "\r\nsec-websocket-protocol: xmpp\r\nServer: x\r\n\r\n"}
        << accepted << QByteArray();
    // Without the last "\r\n", the head is unfinished and more input is awaited.
    QTest::newRow("head not finished") << QList<QByteArray>{good.left(good.size() - 2)} << incomplete << QByteArray();

    QTest::newRow("200") << QList<QByteArray>{QByteArray(good).replace("101 Switching Protocols", "200 OK")} << rejected
                         << QByteArray();
    // The status must be exactly 101, so "1010" is not taken as 101.
    QTest::newRow("1010") << QList<QByteArray>{QByteArray(good).replace("101 Switching", "1010 Switching")} << rejected
                          << QByteArray();
    QTest::newRow("not HTTP") << QList<QByteArray>{"SSH-2.0-OpenSSH\r\n\r\n"} << rejected << QByteArray();
    // The accept value is correct for another key, so it does not prove the server read this one.
    QTest::newRow("wrong accept")
        << QList<QByteArray>{QByteArray(good).replace(accept, qbytes(VWebSocketHandshake::acceptFor("other")))}
        << rejected << QByteArray();
    QTest::newRow("no accept") << QList<QByteArray>{QByteArray(good).replace("Sec-WebSocket-Accept", "X-Accept")}
                               << rejected << QByteArray();
    QTest::newRow("no subprotocol") << QList<QByteArray>{QByteArray(good).replace("Sec-WebSocket-Protocol: xmpp\r\n", "")}
                                    << rejected << QByteArray();
    QTest::newRow("other subprotocol") << QList<QByteArray>{QByteArray(good).replace("Protocol: xmpp", "Protocol: mqtt")}
                                       << rejected << QByteArray();
    QTest::newRow("no upgrade") << QList<QByteArray>{QByteArray(good).replace("Upgrade: websocket\r\n", "")} << rejected
                                << QByteArray();
    QTest::newRow("no connection upgrade")
        << QList<QByteArray>{QByteArray(good).replace("Connection: Upgrade", "Connection: close")} << rejected
        << QByteArray();
    // An extension the client did not ask for must be refused.
    QTest::newRow("extension not asked for")
        << QList<QByteArray>{QByteArray(good).replace("\r\n\r\n", "\r\nSec-WebSocket-Extensions: permessage-deflate\r\n\r\n")}
        << rejected << QByteArray();
    // 20000 bytes without a blank line run past the limit.
    QTest::newRow("endless head") << QList<QByteArray>{"HTTP/1.1 101 OK\r\n", QByteArray(20000, 'h')} << rejected
                                  << QByteArray();

    // one limit, however the head is cut: 16384 bytes, its closing blank line included
    const QByteArray longest = headOfLength(16384);
    // One byte over the limit, valid otherwise.
    const QByteArray tooLong = headOfLength(16385);
    // A head whose blank line only ends past the limit.
    const QByteArray endOfOther = headOfLength(16388);
    QTest::newRow("head of 16384 bytes") << QList<QByteArray>{longest} << accepted << QByteArray();
    // The 16384-byte head is accepted however it is cut, here with its last byte in a second read.
    QTest::newRow("head of 16384 bytes, its last byte alone")
        << QList<QByteArray>{longest.left(16383), longest.right(1)} << accepted << QByteArray();
    QTest::newRow("head of 16385 bytes") << QList<QByteArray>{tooLong} << rejected << QByteArray();
    QTest::newRow("head of 16385 bytes, its last byte alone")
        << QList<QByteArray>{tooLong.left(16384), tooLong.right(1)} << rejected << QByteArray();
    QTest::newRow("head of 16388 bytes") << QList<QByteArray>{endOfOther} << rejected << QByteArray();
    // The first 16384 bytes hold no end. Adding the four bytes of the blank line would make 16388,
    // so it is refused.
    QTest::newRow("head of 16388 bytes, its blank line alone")
        << QList<QByteArray>{endOfOther.left(16384), endOfOther.right(4)} << rejected << QByteArray();
    // 16383 bytes without an end may still finish within the limit, so the result is incomplete.
    QTest::newRow("16383 bytes without the end yet") << QList<QByteArray>{longest.left(16383)} << incomplete
                                                     << QByteArray();
    // 16384 bytes without an end can only finish past the limit, so the head is refused without
    // waiting for more.
    QTest::newRow("16384 bytes without the end") << QList<QByteArray>{tooLong.left(16384)} << rejected
                                                 << QByteArray();
}

void TstWebSocketConnection::handshakeAnswers()
{
    QFETCH(QList<QByteArray>, reads);
    QFETCH(VWebSocketHandshake::Result, result);
    QFETCH(QByteArray, remainder);

    VWebSocketHandshake handshake("localhost", "/ws/", RFC_KEY);
    // Only the result of the last feed is compared with the expected one.
    VWebSocketHandshake::Result last = VWebSocketHandshake::Result::Incomplete;
    for (const QByteArray &read : reads)
        last = handshake.feed(read.toStdString());
    QCOMPARE(last, result);
    QCOMPARE(qbytes(handshake.remainder()), remainder);
    // An error text is set exactly when the answer was rejected.
    QCOMPARE(handshake.error().empty(), result != VWebSocketHandshake::Result::Rejected);
}

void TstWebSocketConnection::xmppToServer_data()
{
    QTest::addColumn<std::string>("fromGloox");
    QTest::addColumn<bool>("ping");
    QTest::addColumn<QByteArray>("frameText");

    // The output carries only to, version and xml:lang, in that order, each with its own quotes.
    // The declaration, the stream prefix and both xmlns attributes are dropped, and the double
    // blank is tolerated.
    QTest::newRow("gloox's stream header")
        << std::string("<?xml version='1.0' ?><stream:stream to='localhost' xmlns='jabber:client' "
                       "xmlns:stream='http://etherx.jabber.org/streams'  xml:lang='en' version='1.0'>")
        << false << OPEN_TO_LOCALHOST;
    QTest::newRow("header without declaration, double quotes")
        << std::string("<stream:stream xmlns=\"jabber:client\" to=\"example.org\" version=\"1.0\" xml:lang=\"de\">")
        << false
        << QByteArray("<open xmlns='urn:ietf:params:xml:ns:xmpp-framing' to=\"example.org\" version=\"1.0\" xml:lang=\"de\"/>");
    // The end of gloox's stream becomes the framing's <close/>.
    QTest::newRow("stream end") << std::string("</stream:stream>") << false << CLOSE_ELEMENT;
    // A single blank is gloox's whitespace ping. It is sent as a WebSocket ping frame with no
    // text, because framesOnTheWire notes that the server closes on a text frame of blanks.
    QTest::newRow("whitespace ping") << std::string(" ") << true << QByteArray();
    // Stanzas pass through unchanged, one per frame.
    QTest::newRow("stanza unchanged") << std::string("<presence><show>dnd</show></presence>") << false
                                      << QByteArray("<presence><show>dnd</show></presence>");
}

void TstWebSocketConnection::xmppToServer()
{
    QFETCH(std::string, fromGloox);
    QFETCH(bool, ping);
    QFETCH(QByteArray, frameText);

    const VXmppFraming::Outgoing out = VXmppFraming::toServer(fromGloox);
    QCOMPARE(out.kind == VXmppFraming::Outgoing::PingFrame, ping);
    QCOMPARE(qbytes(out.text), frameText);
}

void TstWebSocketConnection::xmppToClient_data()
{
    QTest::addColumn<std::string>("message");
    QTest::addColumn<QByteArray>("forGloox"); // empty: refused, the stream cannot go on

    // <open/> becomes a stream header with jabber:client and the stream namespace added. The
    // framing xmlns is dropped, and the other attributes keep their order and quotes.
    QTest::newRow("Prosody's open")
        << std::string("<open xmlns='urn:ietf:params:xml:ns:xmpp-framing' xml:lang='en' version='1.0' id='a-1' "
                       "from='localhost'/>")
        << QByteArray("<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' "
                      "xml:lang='en' version='1.0' id='a-1' from='localhost'>");
    // A declaration in front and an explicit end tag are both accepted.
    QTest::newRow("open in double quotes, declaration first")
        << std::string("<?xml version='1.0'?><open from=\"x.org\" version=\"1.0\" "
                       "xmlns=\"urn:ietf:params:xml:ns:xmpp-framing\"></open>")
        << QByteArray("<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' "
                      "from=\"x.org\" version=\"1.0\">");
    // <close/> becomes the end of gloox's stream.
    QTest::newRow("close") << std::string("<close xmlns='urn:ietf:params:xml:ns:xmpp-framing'/>")
                           << QByteArray("</stream:stream>");
    // The word open inside a stanza's text does not make it an <open/>.
    QTest::newRow("stanza unchanged") << std::string("<message xmlns='jabber:client'><body>open</body></message>")
                                      << QByteArray("<message xmlns='jabber:client'><body>open</body></message>");
    // Only <open/> in the framing namespace is translated; an element of another namespace goes
    // through unchanged.
    QTest::newRow("open of another namespace unchanged") << std::string("<open xmlns='urn:other'/>")
                                                         << QByteArray("<open xmlns='urn:other'/>");
    // Blanks, a newline and a tab around the equals signs and between attributes are accepted, as
    // XML allows.
    QTest::newRow("open, blanks around the equals signs")
        << std::string("<open xmlns = 'urn:ietf:params:xml:ns:xmpp-framing'\n version =\t\"1.0\" />")
        << QByteArray("<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' "
                      "version=\"1.0\">");

    // an <open/> that is no start tag of XML
    const std::string open = "<open xmlns='urn:ietf:params:xml:ns:xmpp-framing'";
    // Each malformed start tag is refused outright instead of being passed on. Empty text means
    // the stream cannot go on.
    QTest::newRow("nameless attribute") << open + " ='a' version='1.0'/>" << QByteArray();
    QTest::newRow("nameless attribute first") << std::string("<open ='a' xmlns='urn:ietf:params:xml:ns:xmpp-framing'/>")
                                              << QByteArray();
    QTest::newRow("name without a value") << open + " version/>" << QByteArray();
    QTest::newRow("value without quotes") << open + " version=1.0/>" << QByteArray();
    QTest::newRow("value not closed") << open + " version='1.0/>" << QByteArray();
    QTest::newRow("'<' in a value") << open + " from='a<b'/>" << QByteArray();
    // XML requires a blank between attributes, so this tag is refused.
    QTest::newRow("no blank between attributes") << open + " version='1.0'id='x'/>" << QByteArray();
    QTest::newRow("tag without its end") << open + " version='1.0'" << QByteArray();
}

void TstWebSocketConnection::xmppToClient()
{
    QFETCH(std::string, message);
    QFETCH(QByteArray, forGloox);

    const VXmppFraming::Incoming in = VXmppFraming::toClient(message);
    QCOMPARE(in.valid, !forGloox.isEmpty());
    QCOMPARE(qbytes(in.text), forGloox);
}

// A server's frame of 100 KB: what gloox is given is never larger than the frame and a header.
void TstWebSocketConnection::xmppToClientLinear()
{
    const std::string open = "<open xmlns='urn:ietf:params:xml:ns:xmpp-framing'";
    std::string nameless = open;
    std::string many = open;
    // The loop stops once nameless reaches 100,000 bytes. many receives the same number of
    // attributes, each with a distinct name.
    for (int i = 0; nameless.size() < 100 * 1000; ++i) {
        nameless += " ='a'";
        many += " a" + std::to_string(i) + "='v'";
    }
    // A refused frame yields no text at all, however long it is.
    const VXmppFraming::Incoming refused = VXmppFraming::toClient(nameless + "/>");
    QVERIFY(!refused.valid);
    QVERIFY(refused.text.empty());

    const VXmppFraming::Incoming header = VXmppFraming::toClient(many + "/>");
    QVERIFY(header.valid);
    // The output must stay within 100 bytes of the input size, so rewriting the header is linear
    // and does not repeat or copy per attribute.
    QVERIFY2(header.text.size() < many.size() + 100, qPrintable(QString::number(header.text.size())));
    // The attributes keep their order in the header.
    QVERIFY(QByteArray::fromStdString(header.text).contains(" a1='v' a2='v' a3='v'"));
}

void TstWebSocketConnection::upgradeAnswers_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("upgraded");
    QTest::addColumn<int>("reason");

    // GOOD_ANSWER is the peer's valid 101 answer, with %ACCEPT% standing where the accept value
    // goes.
    const QByteArray good = WebSocketPeer::GOOD_ANSWER;
    QTest::newRow("good") << good << true << int(gloox::ConnNoError);
    // Any status but 101 ends the attempt with ConnIoError.
    QTest::newRow("200 OK") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n") << false << int(gloox::ConnIoError);
    QTest::newRow("404") << QByteArray("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n") << false
                         << int(gloox::ConnIoError);
    // RFC_ACCEPT's value is put where %ACCEPT% stood, and the test expects this answer refused.
    QTest::newRow("wrong accept") << QByteArray(good).replace("%ACCEPT%", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=") << false
                                  << int(gloox::ConnIoError);
    QTest::newRow("no subprotocol") << QByteArray(good).replace("Sec-WebSocket-Protocol: xmpp\r\n", "") << false
                                    << int(gloox::ConnIoError);
    QTest::newRow("not HTTP") << QByteArray("SSH-2.0-OpenSSH_9.2\r\n\r\n") << false << int(gloox::ConnIoError);
    // 40000 bytes without an end pass the head limit.
    QTest::newRow("endless head") << QByteArray("HTTP/1.1 101 OK\r\n") + QByteArray(40000, 'x') << false
                                  << int(gloox::ConnIoError);
}

// Nothing reaches gloox before the 101 is checked; a bad answer ends the attempt once, after the
// TCP connection has been closed.
void TstWebSocketConnection::upgradeAnswers()
{
    QFETCH(QByteArray, answer);
    QFETCH(bool, upgraded);
    QFETCH(int, reason);

    WebSocketPeer peer;
    QVERIFY(peer.listenOnLoopback());
    peer.setAnswer(answer);
    TransportUnderTest transport(peer.serverPort(), false);
    // Sending before the connection is up must fail.
    QCOMPARE(transport.connection->send("<presence/>"), false);

    // Waits for either outcome, an upgrade or an end, so that a failed row returns quickly.
    QVERIFY2(transport.connectAndWaitFor([&] { return transport.events.connects > 0 || transport.ended(); }),
             qPrintable(transport.log()));
    // The Host header names localhost with a port, although the socket goes to 127.0.0.1.
    QVERIFY(peer.request().startsWith("GET /ws/ HTTP/1.1\r\nHost: localhost:"));
    if (upgraded) {
        QCOMPARE(transport.connection->state(), gloox::StateConnected);
        QVERIFY(transport.events.disconnects.empty());
        // After the upgrade, a stanza is sent and must reach the peer.
        QVERIFY(transport.connection->send("<presence/>"));
        QVERIFY(transport.waitFor([&] { return !peer.received().isEmpty(); }));
        return;
    }
    QCOMPARE(transport.events.connects, 0);
    QCOMPARE(transport.events.disconnects.size(), std::size_t(1));
    QCOMPARE(int(transport.events.disconnects[0]), reason);
    // The TCP connection was already closed when the end was reported.
    QCOMPARE(transport.events.tcpStateAtEnd, gloox::StateDisconnected);
    QCOMPARE(transport.connection->state(), gloox::StateDisconnected);
    QVERIFY(transport.waitFor([&] { return peer.clientClosed(); }));
    // After the end, recv reports ConnNotConnected and does not report the end again.
    QCOMPARE(transport.connection->recv(0), gloox::ConnNotConnected);
    QCOMPARE(transport.events.disconnects.size(), std::size_t(1));
    // Nothing, not even a close frame, is sent after a refused upgrade.
    QVERIFY(peer.received().isEmpty());
}

void TstWebSocketConnection::badServerFrames_data()
{
    QTest::addColumn<QByteArray>("frames");
    QTest::addColumn<int>("closeCode"); // what the client answers with

    // An unfinished first fragment, so the text frame that follows arrives inside an open message.
    const QByteArray hel = serverFrame(VWebSocketFrame::Text, "<presence", false);
    QTest::newRow("reserved bit") << bytes({0xc1, 0x02}) + "<a" << 1002;
    QTest::newRow("masked") << qbytes(VWebSocketFrame::encodeMasked(VWebSocketFrame::Text, "<a/>", RFC_MASK)) << 1002;
    QTest::newRow("binary") << serverFrame(VWebSocketFrame::Binary, "<a/>") << 1003;
    QTest::newRow("reserved opcode") << serverFrame(0x3, "<a/>") << 1002;
    QTest::newRow("fragmented ping") << serverFrame(VWebSocketFrame::Ping, "", false) << 1002;
    QTest::newRow("ping of 126 bytes") << serverFrame(VWebSocketFrame::Ping, QByteArray(126, 'p')) << 1002;
    QTest::newRow("close of one byte") << serverFrame(VWebSocketFrame::Close, "x") << 1002;
    QTest::newRow("continuation without a start") << serverFrame(VWebSocketFrame::Continuation, "<a/>") << 1002;
    QTest::newRow("text inside a fragmented message") << hel + serverFrame(VWebSocketFrame::Text, "<a/>") << 1002;
    QTest::newRow("text not UTF-8") << serverFrame(VWebSocketFrame::Text, "<a>\xff</a>") << 1007;
    // The announced 2 GiB exceed the 1 MiB default, so the header alone leads to 1009.
    QTest::newRow("announces 2 GiB, sends nothing of it") << bytes({0x81, 0x7f, 0, 0, 0, 0, 0x80, 0, 0, 0}) << 1009;
    // Two fragments of about 600 KiB each exceed 1 MiB together.
    QTest::newRow("fragments beyond 1 MiB")
        << serverFrame(VWebSocketFrame::Text, "<a>" + QByteArray(600 * 1024, 'x'), false)
               + serverFrame(VWebSocketFrame::Continuation, QByteArray(600 * 1024, 'y') + "</a>")
        << 1009;
    // A malformed <open/> ends the stream with 1002, and nothing of it reaches gloox.
    QTest::newRow("open with a nameless attribute")
        << serverFrame(VWebSocketFrame::Text, "<open xmlns='urn:ietf:params:xml:ns:xmpp-framing' ='a' ='a' "
                                              "version='1.0'/>")
        << 1002;
}

// A breach of RFC 6455 by the server: the client answers with a close frame and its code, hands
// nothing of it up and reports the end once.
void TstWebSocketConnection::badServerFrames()
{
    QFETCH(QByteArray, frames);
    QFETCH(int, closeCode);

    WebSocketPeer peer;
    QVERIFY(peer.listenOnLoopback());
    // These frames follow the peer's valid 101 answer.
    peer.setAfterAnswer(frames);
    TransportUnderTest transport(peer.serverPort(), false);
    QVERIFY2(transport.connectAndWaitFor([&] { return transport.ended(); }), qPrintable(transport.log()));

    // The upgrade succeeded before the bad frames arrived, so one connect was reported.
    QCOMPARE(transport.events.connects, 1);
    QVERIFY(transport.events.received.empty());
    QCOMPARE(transport.events.disconnects, std::vector<gloox::ConnectionError>{gloox::ConnIoError});
    QCOMPARE(transport.events.tcpStateAtEnd, gloox::StateDisconnected);
    QVERIFY(transport.waitFor([&] { return peer.clientClosed(); }));
    bool complete = false;
    // complete means the client's close frame was written in full before the socket was closed.
    const std::vector<VWebSocketFrame> sent = framesIn(peer.received(), &complete);
    QVERIFY(complete);
    QCOMPARE(sent.size(), std::size_t(1));
    QCOMPARE(int(sent[0].opcode), int(VWebSocketFrame::Close));
    // Every client frame must be masked, the close frame included.
    QVERIFY(sent[0].masked);
    QCOMPARE(int(closeCodeOf(sent[0])), closeCode);
}

// Fragments with a ping between them, a stanza, then the server's close frame.
void TstWebSocketConnection::serverMessagesAndClose()
{
    WebSocketPeer peer;
    QVERIFY(peer.listenOnLoopback());
    // The <open/> is split over three fragments with a ping between them, followed by one stanza.
    peer.setAfterAnswer(serverFrame(VWebSocketFrame::Text, "<open xmlns='urn:ietf:params:xml:ns:xmpp-framing' ", false)
                        + serverFrame(VWebSocketFrame::Continuation, "from='localhost' id='s1' ", false)
                        + serverFrame(VWebSocketFrame::Ping, "keep")
                        + serverFrame(VWebSocketFrame::Continuation, "version='1.0' xml:lang='en'/>")
                        + serverFrame(VWebSocketFrame::Text, "<message xmlns='jabber:client'><body>hi</body></message>"));
    TransportUnderTest transport(peer.serverPort(), false);
    // Exactly two pieces reach gloox: the rebuilt stream header and the stanza.
    QVERIFY(transport.connectAndWaitFor([&] { return transport.events.received.size() == 2; }));
    QCOMPARE(qbytes(transport.events.received[0]),
             QByteArray("<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' "
                        "from='localhost' id='s1' version='1.0' xml:lang='en'>"));
    QCOMPARE(qbytes(transport.events.received[1]), QByteArray("<message xmlns='jabber:client'><body>hi</body></message>"));
    // The ping is answered with a masked pong that carries its payload.
    QVERIFY(transport.waitFor([&] { return !framesIn(peer.received()).empty(); }));
    const std::vector<VWebSocketFrame> pongs = framesIn(peer.received());
    QCOMPARE(int(pongs[0].opcode), int(VWebSocketFrame::Pong));
    QVERIFY(pongs[0].masked);
    QCOMPARE(qbytes(pongs[0].payload), QByteArray("keep"));

    // The server closes with 1001 "going away".
    peer.write(closeFrame(1001, "going away"));
    QVERIFY(transport.waitFor([&] { return transport.ended(); }));
    // A close by the server is reported as ConnStreamClosed.
    QCOMPARE(transport.events.disconnects, std::vector<gloox::ConnectionError>{gloox::ConnStreamClosed});
    QCOMPARE(transport.events.tcpStateAtEnd, gloox::StateDisconnected);
    QVERIFY(transport.waitFor([&] { return peer.clientClosed(); }));
    const std::vector<VWebSocketFrame> sent = framesIn(peer.received());
    // The client sent only two frames, the pong and its answering close.
    QCOMPARE(sent.size(), std::size_t(2));
    QCOMPARE(int(sent[1].opcode), int(VWebSocketFrame::Close));
    // The client's close echoes the server's code 1001.
    QCOMPARE(int(closeCodeOf(sent[1])), 1001);
    QCOMPARE(transport.events.disconnects.size(), std::size_t(1));
}

void TstWebSocketConnection::tcpCloseReported()
{
    WebSocketPeer peer;
    QVERIFY(peer.listenOnLoopback());
    TransportUnderTest transport(peer.serverPort(), false);
    QVERIFY(transport.connectAndWaitFor([&] { return transport.events.connects == 1; }));
    // The peer drops TCP without a close frame, which is also reported as ConnStreamClosed.
    peer.closeClient();
    QVERIFY(transport.waitFor([&] { return transport.ended(); }));
    QCOMPARE(transport.events.disconnects, std::vector<gloox::ConnectionError>{gloox::ConnStreamClosed});
    QCOMPARE(transport.connection->state(), gloox::StateDisconnected);
    // Once ended, send fails.
    QCOMPARE(transport.connection->send("<presence/>"), false);
}

void TstWebSocketConnection::upgradeTimeout()
{
    WebSocketPeer peer;
    QVERIFY(peer.listenOnLoopback());
    // A silent peer reads the request but never answers.
    peer.setSilent(true);
    TransportUnderTest transport(peer.serverPort(), false);
    // After 200 ms without a 101, the attempt ends.
    transport.connection->setUpgradeTimeout(std::chrono::milliseconds(200));
    QVERIFY(transport.connectAndWaitFor([&] { return transport.ended(); }));
    QVERIFY(peer.hasRequest());
    QCOMPARE(transport.events.connects, 0);
    QCOMPARE(transport.events.disconnects, std::vector<gloox::ConnectionError>{gloox::ConnIoError});
    // The log names the timeout in milliseconds.
    QVERIFY(transport.log().contains(QLatin1String("no WebSocket upgrade within 200 ms")));
}

void TstWebSocketConnection::connectionRefused()
{
    const ClosedPort closed;
    QVERIFY(closed.isValid());
    for (const bool tls : {false, true}) {
        TransportUnderTest transport(closed.port(), tls);
        // connect itself returns the refusal, and reports it once through handleDisconnect, for ws
        // and wss alike.
        QCOMPARE(transport.connection->connect(), gloox::ConnConnectionRefused);
        QCOMPARE(transport.events.disconnects, std::vector<gloox::ConnectionError>{gloox::ConnConnectionRefused});
        QCOMPARE(transport.connection->state(), gloox::StateDisconnected);
        QCOMPARE(transport.connection->recv(0), gloox::ConnNotConnected);
        QCOMPARE(transport.events.disconnects.size(), std::size_t(1));
    }
}

void TstWebSocketConnection::certificates_data()
{
    QTest::addColumn<QByteArray>("certificate");
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<std::string>("serverName");
    QTest::addColumn<int>("check"); // 0: none set, 1: the chat client's (status CertOk), 2: refuses all
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<int>("statusBits"); // that the check saw set

    const QByteArray good = certificateSet.pem(QStringLiteral("good.pem"));
    const QByteArray goodKey = certificateSet.pem(QStringLiteral("good.key"));
    const QByteArray expired = certificateSet.pem(QStringLiteral("expired.pem"));
    const QByteArray expiredKey = certificateSet.pem(QStringLiteral("expired.key"));
    // A certificate from the trusted test CA, for the server name, with the chat client's check:
    // accepted with status CertOk.
    QTest::newRow("trusted, for the server") << good << goodKey << SERVER_NAME << 1 << true << 0;
    QTest::newRow("unknown CA") << otherCa->serverCertificatePem() << otherCa->serverKeyPem() << SERVER_NAME << 1
                                << false << int(gloox::CertInvalid | gloox::CertSignerUnknown);
    QTest::newRow("expired") << expired << expiredKey << SERVER_NAME << 1 << false
                             << int(gloox::CertInvalid | gloox::CertExpired);
    QTest::newRow("for another host name") << good << goodKey << std::string("chat.example.org") << 1 << false
                                           << int(gloox::CertInvalid | gloox::CertWrongPeer);
    // The status is CertOk, yet a check that refuses everything still stops the connection.
    QTest::newRow("check refuses a good one") << good << goodKey << SERVER_NAME << 2 << false << 0;
    // Without a check set, a trusted certificate is accepted.
    QTest::newRow("no check, trusted") << good << goodKey << SERVER_NAME << 0 << true << 0;
    // Without a check set, an expired certificate is still refused.
    QTest::newRow("no check, expired") << expired << expiredKey << SERVER_NAME << 0 << false << 0;
}

// wss against a TLS peer of another TLS stack (Qt's OpenSSL), trusting the test's own CA.
void TstWebSocketConnection::certificates()
{
    QFETCH(QByteArray, certificate);
    QFETCH(QByteArray, key);
    QFETCH(std::string, serverName);
    QFETCH(int, check);
    QFETCH(bool, accepted);
    QFETCH(int, statusBits);

    // For this test only, trust goes to the test set's CA instead of the server's.
    const EnvironmentOverride trust("SSL_CERT_FILE", QFile::encodeName(certificateSet.caPath()));
    WebSocketPeer peer;
    QVERIFY(peer.listenOnLoopback());
    peer.setTls(certificate, key);
    TransportUnderTest transport(peer.serverPort(), true, serverName);
    int checks = 0;
    gloox::CertInfo seen{};
    if (check)
        transport.connection->setCertificateCheck([&](const gloox::CertInfo &info) {
            ++checks;
            seen = info;
            // Check 1 accepts only a CertOk status; check 2 refuses everything.
            return check == 1 && info.status == gloox::CertOk;
        });

    QVERIFY2(transport.connectAndWaitFor([&] { return transport.events.connects > 0 || transport.ended(); }),
             qPrintable(transport.log()));
    // The peer saw TLS, whatever the outcome.
    QVERIFY(peer.tlsEncrypted());
    if (check) {
        // The check is called exactly once per handshake.
        QCOMPARE(checks, 1);
        // Every expected bit is set, and the status is CertOk only in rows that expect no bits.
        QCOMPARE(seen.status & statusBits, statusBits);
        QCOMPARE(seen.status == gloox::CertOk, statusBits == 0);
        // All certificates used here are issued for CN=localhost, and the check sees the subject.
        QVERIFY(seen.server.find("CN=localhost") != std::string::npos);
    }
    if (accepted) {
        QCOMPARE(transport.events.connects, 1);
        QVERIFY(peer.request().startsWith("GET /ws/ HTTP/1.1\r\n"));
        QCOMPARE(transport.connection->state(), gloox::StateConnected);
        return;
    }
    QCOMPARE(transport.events.connects, 0);
    // A refused certificate ends the attempt with ConnTlsFailed and no connect.
    QCOMPARE(transport.events.disconnects, std::vector<gloox::ConnectionError>{gloox::ConnTlsFailed});
    QCOMPARE(transport.connection->state(), gloox::StateDisconnected);
    QVERIFY(transport.waitFor([&] { return peer.clientClosed(); }));
    // No HTTP request goes over a TLS session whose certificate was refused.
    QVERIFY(!peer.hasRequest());
}

// A wss server that speaks no TLS: the handshake fails, and the attempt ends once.
void TstWebSocketConnection::tlsHandshakeFailure()
{
    QTcpServer plain;
    QVERIFY(plain.listen(QHostAddress::LocalHost));
    // The listener answers in plain HTTP, which is no TLS record.
    QObject::connect(&plain, &QTcpServer::newConnection, &plain, [&plain] {
        QTcpSocket *const socket = plain.nextPendingConnection();
        socket->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    });
    TransportUnderTest transport(plain.serverPort(), true);
    int checks = 0;
    transport.connection->setCertificateCheck([&checks](const gloox::CertInfo &) {
        ++checks;
        return true;
    });
    QVERIFY2(transport.connectAndWaitFor([&] { return transport.ended(); }), qPrintable(transport.log()));
    QCOMPARE(transport.events.connects, 0);
    QCOMPARE(transport.events.disconnects, std::vector<gloox::ConnectionError>{gloox::ConnTlsFailed});
    // The check is never called, since no certificate was received.
    QCOMPARE(checks, 0);
    // The log records the handshake's failure with this prefix.
    QVERIFY2(transport.log().contains(QLatin1String("TLS handshake: ")), qPrintable(transport.log()));
    QCOMPARE(transport.connection->state(), gloox::StateDisconnected);
}

// A failed handshake reports certificate information of its own making, not what the memory
// held before: here the client is built on a pattern, as a heap block may hold one.
void TstWebSocketConnection::tlsFailureReportsSetCertificateInfo()
{
    TlsEvents events;
    // The storage is filled with 0xBE before the client is built in it. Any certificate field the
    // failure path leaves unset keeps the pattern and fails the checks below.
    alignas(VGnuTlsClient) unsigned char storage[sizeof(VGnuTlsClient)];
    std::memset(storage, 0xBE, sizeof storage);
    // The storage lives on the stack, so the deleter runs only the destructor.
    const auto destroy = [](VGnuTlsClient *client) { client->~VGnuTlsClient(); };
    const std::unique_ptr<VGnuTlsClient, decltype(destroy)> client(
        new (storage) VGnuTlsClient(&events, SERVER_NAME), destroy);
    // Initialised without a client certificate, key or CA list.
    QVERIFY(client->init(std::string(), std::string(), gloox::StringList()));
    // Starting the handshake emits the ClientHello through handleEncryptedData, with no result
    // reported yet.
    QVERIFY(client->handshake());
    QVERIFY(!events.encrypted.empty()); // the ClientHello
    QCOMPARE(events.results, 0);

    // Plain HTTP arrives as if it were the server's reply, and the handshake fails on it.
    client->decrypt("HTTP/1.1 400 Bad Request\r\n\r\n");
    QCOMPARE(events.results, 1);
    QVERIFY(!events.succeeded);
    // The status is exactly CertInvalid, and every other field is zero or empty.
    QCOMPARE(events.certificate.status, int(gloox::CertInvalid));
    QCOMPARE(events.certificate.chain, false);
    QCOMPARE(events.certificate.date_from, 0);
    QCOMPARE(events.certificate.date_to, 0);
    QVERIFY(events.certificate.server.empty());
    QVERIFY(events.certificate.issuer.empty());
    QVERIFY(events.certificate.protocol.empty());
}

void TstWebSocketConnection::login_data()
{
    QTest::addColumn<bool>("tls");
    QTest::newRow("ws") << false;
    QTest::newRow("wss") << true;
}

void TstWebSocketConnection::login()
{
    QFETCH(bool, tls);

    XmppSession session;
    // The server's plain port for ws, its TLS port for wss.
    session.useTransport(tls ? prosody->httpsPort() : prosody->httpPort(), tls);
    // On failure, prints gloox's log and the last 4000 characters of the server's log.
    QVERIFY2(session.login(), qPrintable(session.logLines.text() + prosody->log().right(4000)));
    if (tls) {
        QCOMPARE(session.certificate.status, int(gloox::CertOk));
        // A negotiated protocol name shows that the certificate information came from a real
        // session.
        QVERIFY(!session.certificate.protocol.empty());
    }
    // Non-ASCII text, '&' and '<' in the body exercise escaping on the way out and back.
    QVERIFY(session.sendToSelfAndReceive(QStringLiteral("über WebSocket & <back>")));
    QVERIFY(session.logout());
    // One login, one connect; logout added no second one.
    QCOMPARE(session.connects, 1);
}

// What Prosody gets from gloox through the transport, byte for byte, seen by a relay between.
void TstWebSocketConnection::framesOnTheWire()
{
    // The proxy relays to the server's plain port and records every byte from the client.
    RecordingProxy proxy(prosody->httpPort());
    QVERIFY(proxy.listenOnLoopback());
    XmppSession session;
    session.useTransport(proxy.serverPort(), false);
    QVERIFY2(session.login(), qPrintable(session.logLines.text()));
    QVERIFY(session.sendToSelfAndReceive(QStringLiteral("first")));
    // A whitespace ping from gloox goes through the transport as a WebSocket ping frame.
    session.client.whitespacePing();
    // Prosody closes on a text frame of blanks: the message after the keep-alive proves it was not one.
    QVERIFY(session.sendToSelfAndReceive(QStringLiteral("second")));
    QVERIFY(session.logout());

    // Skips the HTTP head (its blank line is 4 bytes) and is true once the last decodable frame is
    // a close.
    const auto closed = [&] {
        const QByteArray wire = proxy.fromClient();
        const std::vector<VWebSocketFrame> frames = framesIn(wire.mid(wire.indexOf("\r\n\r\n") + 4));
        return !frames.empty() && frames.back().opcode == VWebSocketFrame::Close;
    };
    // The client has already disconnected, so receiving does nothing; only Qt's events move the
    // proxy.
    QVERIFY(pumpUntil([] {}, closed));

    const QByteArray wire = proxy.fromClient();
    const int headEnd = wire.indexOf("\r\n\r\n");
    QVERIFY(headEnd > 0);
    const QByteArray head = wire.left(headEnd);
    QVERIFY(head.startsWith("GET /ws/ HTTP/1.1\r\n"));
    QVERIFY(head.contains("\r\nSec-WebSocket-Protocol: xmpp"));
    // The Host header names the proxy's port, the port the transport actually connected to.
    QVERIFY(head.contains(QByteArray("\r\nHost: localhost:") + QByteArray::number(proxy.serverPort())));

    bool complete = false;
    const std::vector<VWebSocketFrame> frames = framesIn(wire.mid(headEnd + 4), &complete);
    QVERIFY(complete);
    // More than six frames carry the two opens, the stanzas, the ping, <close/> and the close
    // frame.
    QVERIFY(frames.size() > 6);
    QCOMPARE(qbytes(frames.front().payload), OPEN_TO_LOCALHOST);
    int opens = 0;
    int pings = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const VWebSocketFrame &frame = frames[i];
        // Every client frame is masked, whole and without reserved bits.
        QVERIFY(frame.masked);
        QVERIFY(frame.fin);
        QCOMPARE(int(frame.reserved), 0);
        if (frame.opcode == VWebSocketFrame::Ping) {
            QVERIFY(frame.payload.empty());
            ++pings;
            continue;
        }
        // The last frame is the close, with 1000 for a normal closure.
        if (i + 1 == frames.size()) {
            QCOMPARE(int(frame.opcode), int(VWebSocketFrame::Close));
            QCOMPARE(int(closeCodeOf(frame)), 1000);
            continue;
        }
        QCOMPARE(int(frame.opcode), int(VWebSocketFrame::Text));
        // Each text frame carries exactly one element and no declaration.
        QVERIFY2(isOneElement(frame.payload), frame.payload.c_str());
        opens += qbytes(frame.payload) == OPEN_TO_LOCALHOST ? 1 : 0;
    }
    // One at the start, one for the restart after SASL.
    QCOMPARE(opens, 2);
    QCOMPARE(pings, 1);
    // Right before the close frame comes the framing's <close/>.
    QCOMPARE(qbytes(frames[frames.size() - 2].payload), CLOSE_ELEMENT);
}

// As the chat client reconnects: a new transport each time, on one client. The CA file is
// parsed once, however often TLS starts.
void TstWebSocketConnection::reconnectCycles()
{
    XmppSession session;
    for (int cycle = 0; cycle < 5; ++cycle) {
        // Each cycle gets a new transport on the same client, over wss.
        session.useTransport(prosody->httpsPort(), true);
        QVERIFY2(session.login(), qPrintable(QStringLiteral("cycle %1\n").arg(cycle) + session.logLines.text()));
        // loads is read after this cycle's login. In later cycles, the count must not change by
        // logout.
        const int loads = VTlsTrustStore::loadCount();
        QVERIFY(session.sendToSelfAndReceive(QStringLiteral("cycle %1").arg(cycle)));
        QVERIFY(session.logout());
        if (cycle > 0)
            QCOMPARE(VTlsTrustStore::loadCount(), loads);
    }
    // Five cycles, five connects.
    QCOMPARE(session.connects, 5);
}

// With the system's bundle of over a hundred CAs (which does not hold the test CA): gloox's own
// TLS would parse it again, and keep it, on every attempt.
void TstWebSocketConnection::memoryOverRefusedReconnects()
{
#ifdef __SANITIZE_ADDRESS__
    // The sanitizer run measures this test on its own, without the quarantine.
    if (!qgetenv("ASAN_OPTIONS").contains("quarantine_size_mb=0"))
        QSKIP("ASan's quarantine keeps freed memory resident; measured with ASAN_OPTIONS=quarantine_size_mb=0");
#endif
    // The system bundle does not hold the server's CA, so every attempt fails TLS.
    const EnvironmentOverride systemBundle("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt");
    // Each attempt builds and destroys its own transport.
    const auto attempt = [this] {
        TransportUnderTest transport(prosody->httpsPort(), true);
        return transport.connectAndWaitFor([&] { return transport.ended(); })
            && transport.events.disconnects == std::vector<gloox::ConnectionError>{gloox::ConnTlsFailed};
    };
    // The count is read before the two warm-up attempts, which take the one-time loading of the
    // bundle out of the measurement.
    const int loadsBefore = VTlsTrustStore::loadCount();
    QVERIFY(attempt());
    QVERIFY(attempt());
    const long residentBefore = residentBytes();
    // Twenty more refused attempts, measured together.
    for (int i = 0; i < 20; ++i)
        QVERIFY(attempt());
    const long growth = residentBytes() - residentBefore;
    // gloox's TLS: about 3.7 MB an attempt here.
    QVERIFY2(growth < 16L * 1024 * 1024, qPrintable(QStringLiteral("grew by %1 bytes").arg(growth)));
    // The bundle was parsed exactly once over all 22 attempts.
    QCOMPARE(VTlsTrustStore::loadCount(), loadsBefore + 1);
}

// Prosody's shutdown: its stream error and <close/> end the stream in gloox, which reports the
// end itself; the transport adds no second report.
void TstWebSocketConnection::serverShutdownReportedOnce()
{
    XmppSession session;
    session.useTransport(prosody->httpsPort(), true);
    QVERIFY(session.login());
    // The server is stopped while the client is logged in.
    prosody->stop();
    QVERIFY(session.waitFor([&] { return !session.disconnects.empty(); }));
    // Ten more receive slices, about 50 ms, give a second report time to arrive.
    for (int i = 0; i < 10; ++i)
        session.client.recv(RECV_SLICE_US);
    QCOMPARE(session.disconnects.size(), std::size_t(1));
    // After a restart, a new transport on the same client logs in again.
    QVERIFY(prosody->start());
    session.useTransport(prosody->httpsPort(), true);
    QVERIFY2(session.login(), qPrintable(session.logLines.text()));
    QVERIFY(session.logout());
}

QTEST_GUILESS_MAIN(TstWebSocketConnection)
#include "tst_web_socket_connection.moc"
