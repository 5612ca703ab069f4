// The chat client against a real Prosody on loopback, over wss with a test CA, with a second
// participant in the device's room: a plain gloox client of the test's own. The process has a
// network of its own, where one IPv4 and one IPv6 address never answer.
#include "closed_port.h"
#include "environment_override.h"
#include "gloox_log_lines.h"
#include "on_scope_exit.h"
#include "process_threads.h"
#include "prosody_server.h"
#include "room_guest.h"
#include "stdout_capture.h"
#include "test_ca.h"
#include "v_cloud_client.h"
#include "v_remove_extension.h"
#include "v_stanza_id_extension.h"
#include "v_tcp_connection.h"
#include "v_web_socket_connection.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryFile>
#include <QtTest>

#include <gloox/client.h>
#include <gloox/connectionlistener.h>
#include <gloox/connectiontcpclient.h>
#include <gloox/logsink.h>
#include <gloox/message.h>
#include <gloox/mucroom.h>
#include <gloox/mucroomhandler.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>

namespace {

constexpr int WAIT_MS = 20000;
// A failed attempt pauses 5 s before the next; two attempts and a loaded machine fit in here.
constexpr int RECONNECT_WAIT_MS = 40000;
const QString DEVICE_PASSWORD = QStringLiteral("dev-s3cr3t-pässwörd");
const QString HOST = QStringLiteral("localhost");
const QString REMOVE_BODY = QStringLiteral("<remove />");
// The client's own lines, each with what may follow: anything else on standard output is a leak.
const QRegularExpression OWN_LINE(QStringLiteral(
    "^(connected to XMPP server|disconnected from XMPP server: \\d+|XMPP message .*|Skipping XML message|ID: .*"
    "|Not adding ID of remove message|No messages to remove|recv: \\d+)$"));

QString statusDocument(const QString &attributes)
{
    return QStringLiteral("<?xml version=\"1.0\"?><hardware %1/>\n").arg(attributes);
}

// The device's signals, received on the test's thread (Qt queues them from the worker).
class DeviceEvents : public QObject
{
public:
    explicit DeviceEvents(VCloudClient &device)
    {
        connect(&device, &VCloudClient::connected, this, [this] { ++connectedCount; });
        connect(&device, &VCloudClient::disconnected, this, [this] { ++disconnectedCount; });
        connect(&device, &VCloudClient::textReceived, this, [this](const QString &text) { texts << text; });
    }

    int connectedCount = 0;
    int disconnectedCount = 0;
    QStringList texts;
};

// Prosody logs the opening tag of every stanza it receives, not its payload. The device's only
// IQ of type set to the domain after login is the clear-history request, which carries an id as
// every IQ must (RFC 6120; Prosody answers one without it with bad-request).
int clearHistoryRequests(const QString &prosodyLog, const QString &domain)
{
    const QRegularExpression received(QStringLiteral("Received\\[c2s\\]: (<iq [^>]*>)"));
    int count = 0;
    for (const QString &line : prosodyLog.split(QLatin1Char('\n'))) {
        const QRegularExpressionMatch match = received.match(line);
        if (!match.hasMatch())
            continue;
        const QString tag = match.captured(1);
        if (tag.contains("type='set'") && tag.contains("to='" + domain + "'") && tag.contains(" id="))
            ++count;
    }
    return count;
}

const QString WORKER_NAME = QStringLiteral("pel-chat");

// Where nothing ever answers: frames for it go to a link address that no interface has, so a
// SYN or a DNS query meets neither a reply nor an error (TEST-NET-2, RFC 5737).
const QString SILENT_ADDRESS = QStringLiteral("198.51.100.2");
const QString SILENT_NETWORK_NEAR = QStringLiteral("198.51.100.1/24");
// Likewise for IPv6 (the documentation prefix, RFC 3849).
const QString SILENT_ADDRESS_6 = QStringLiteral("2001:db8::2");
const QString SILENT_NETWORK_6_NEAR = QStringLiteral("2001:db8::1/64");
const QString SILENT_LINK_ADDRESS = QStringLiteral("02:00:00:00:00:02");
constexpr int SILENT_PORT = 443;
constexpr int DNS_PORT = 53;
const QString SILENT_ACCOUNT = QStringLiteral("mirelo.silent");
// A name that /etc/hosts lacks, so that its lookup asks the name server.
const QString UNLISTED_HOST = QStringLiteral("chat.pelmora.test");
// A name that the test's own hosts file gives two addresses: the silent IPv6 one, which the
// resolver puts first (RFC 6724 precedence), and the server's.
const QString TWO_ADDRESS_HOST = QStringLiteral("dual.pelmora.test");
const QString LOOPBACK_ADDRESS = QStringLiteral("127.0.0.1");
// The device's bound for the handshake with each address, and a short one for the transport alone.
constexpr int ADDRESS_BOUND_MS = 10000;
constexpr std::chrono::milliseconds SHORT_ADDRESS_BOUND{1000};
// A connection attempt ends after 10 s; stop() must not wait for more than that.
constexpr qint64 STOP_BOUND_MS = 15000;
// /proc/net/tcp and /proc/net/udp states.
const QString TCP_SYN_SENT = QStringLiteral("02");
const QString UDP_CONNECTED = QStringLiteral("01");

// Set by main: why the process has no network and mounts of its own, empty when it has them.
QString isolationError;

// A network and mounts of the process's own: the silent address leads nowhere beyond this
// machine, and a name-server setting bound over /etc/resolv.conf changes nothing outside.
// Only while this is the only thread: every later thread is born inside. Needs root.
QString isolate()
{
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
        return QStringLiteral("unshare: %1 (needs root)").arg(QString::fromLocal8Bit(std::strerror(errno)));
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return QStringLiteral("mount --make-rprivate /: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
    return QString();
}

// Loopback up, and a veth pair whose near end holds permanent neighbour entries for the silent
// addresses: no ARP or neighbour question goes out (that would end a connect with EHOSTUNREACH
// after 3 s), the frames reach the far end, which drops them as addressed to another host.
bool makeSilentNetwork(QString *error)
{
    const QString ip = QStandardPaths::findExecutable(
        QStringLiteral("ip"), {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin"), QStringLiteral("/usr/bin"),
                               QStringLiteral("/bin")});
    if (ip.isEmpty()) {
        *error = QStringLiteral("ip(8) is not installed");
        return false;
    }
    const QList<QStringList> commands{
        {"link", "set", "lo", "up"},
        {"link", "add", "pel-near", "type", "veth", "peer", "name", "pel-far"},
        {"addr", "add", SILENT_NETWORK_NEAR, "dev", "pel-near"},
        {"link", "set", "pel-near", "up"},
        {"link", "set", "pel-far", "up"},
        {"neigh", "add", SILENT_ADDRESS, "lladdr", SILENT_LINK_ADDRESS, "dev", "pel-near", "nud", "permanent"},
        // No duplicate address detection: the address is usable at once, also as a source.
        {"-6", "addr", "add", SILENT_NETWORK_6_NEAR, "dev", "pel-near", "nodad"},
        {"-6", "neigh", "add", SILENT_ADDRESS_6, "lladdr", SILENT_LINK_ADDRESS, "dev", "pel-near", "nud", "permanent"},
    };
    for (const QStringList &arguments : commands) {
        QProcess process;
        process.start(ip, arguments);
        if (!process.waitForFinished(WAIT_MS) || process.exitStatus() != QProcess::NormalExit
            || process.exitCode() != 0) {
            *error = QStringLiteral("ip %1: %2")
                         .arg(arguments.join(QLatin1Char(' ')), QString::fromLocal8Bit(process.readAllStandardError()));
            return false;
        }
    }
    return true;
}

// An address as /proc/net/tcp, tcp6 and udp print it: the kernel's bytes read as host integers of
// 32 bits each (one for IPv4, four for IPv6), in hex. Empty when it is no address.
QString procNetAddress(const QString &address)
{
    const QByteArray text = address.toLatin1();
    unsigned char raw[sizeof(in6_addr)] = {};
    const bool ipv6 = address.contains(QLatin1Char(':'));
    if (::inet_pton(ipv6 ? AF_INET6 : AF_INET, text.constData(), raw) != 1)
        return QString();
    QString printed;
    for (std::size_t offset = 0; offset < (ipv6 ? sizeof(in6_addr) : sizeof(in_addr)); offset += sizeof(quint32)) {
        quint32 word = 0;
        std::memcpy(&word, raw + offset, sizeof word);
        printed += QStringLiteral("%1").arg(word, 8, 16, QLatin1Char('0'));
    }
    return printed;
}

// Sockets of this process's network bound for address:port in the given state (the table: tcp
// or udp, with "6" for an IPv6 address).
int socketsTo(const QString &table, const QString &address, int port, const QString &state)
{
    const QString host = procNetAddress(address);
    if (host.isEmpty())
        return -1;
    const QString remote = QStringLiteral("%1:%2").arg(host).arg(port, 4, 16, QLatin1Char('0')).toUpper();
    QFile file(QStringLiteral("/proc/net/") + table);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    int count = 0;
    for (const QString &line : QString::fromLatin1(file.readAll()).split(QLatin1Char('\n'))) {
        const QStringList fields = line.simplified().split(QLatin1Char(' '));
        if (fields.size() > 3 && fields[2] == remote && fields[3] == state)
            ++count;
    }
    return count;
}

const char RESOLV_CONF[] = "/etc/resolv.conf";
const char HOSTS_FILE[] = "/etc/hosts";

// Binds a file of the test's own over a system file (a name-server setting, host names) while it
// lives; this process's mounts only.
class FileOverride
{
public:
    FileOverride(const char *path, const QByteArray &contents) : path(path)
    {
        if (!file.open() || file.write(contents) != contents.size() || !file.flush()) {
            error = file.errorString();
            return;
        }
        if (::mount(QFile::encodeName(file.fileName()).constData(), path, nullptr, MS_BIND, nullptr) != 0) {
            error = QString::fromLocal8Bit(std::strerror(errno));
            return;
        }
        mounted = true;
    }
    ~FileOverride()
    {
        if (mounted)
            ::umount2(path, MNT_DETACH);
    }
    FileOverride(const FileOverride &) = delete;
    FileOverride &operator=(const FileOverride &) = delete;

    bool isActive() const { return mounted; }
    QString errorString() const { return error; }

private:
    const char *const path;
    QTemporaryFile file;
    bool mounted = false;
    QString error;
};

// The machine's host names, and the two-address host.
QByteArray hostsWithTwoAddressHost()
{
    QFile machine(QString::fromLatin1(HOSTS_FILE));
    QByteArray contents = machine.open(QIODevice::ReadOnly) ? machine.readAll() : QByteArray();
    if (!contents.isEmpty() && !contents.endsWith('\n'))
        contents += '\n';
    const QByteArray name = TWO_ADDRESS_HOST.toLatin1();
    return contents + LOOPBACK_ADDRESS.toLatin1() + ' ' + name + '\n' + SILENT_ADDRESS_6.toLatin1() + ' ' + name + '\n';
}

// The layer above a TCP connection, which gloox's client would be.
class ConnectionEvents : public gloox::ConnectionDataHandler
{
public:
    void handleReceivedData(const gloox::ConnectionBase *, const std::string &) override {}
    void handleConnect(const gloox::ConnectionBase *) override { ++connects; }
    void handleDisconnect(const gloox::ConnectionBase *, gloox::ConnectionError reason) override
    {
        disconnects.push_back(reason);
    }

    int connects = 0;
    std::vector<gloox::ConnectionError> disconnects;
};

QStringList linesStartingWith(const QStringList &lines, const QString &prefix)
{
    QStringList result;
    for (const QString &line : lines) {
        if (line.startsWith(prefix))
            result << line.mid(prefix.size());
    }
    return result;
}

// The worker prints a message's line before its handler reads the comments setting, and
// "recv: " once the receive call that ran the handler has returned: only then is the message
// handled, with the setting it was read under.
bool handledAfter(const QStringList &lines, const QString &messageLine)
{
    const int at = lines.indexOf(messageLine);
    if (at < 0)
        return false;
    for (int i = at + 1; i < lines.size(); ++i) {
        if (lines[i].startsWith(QLatin1String("recv: ")))
            return true;
    }
    return false;
}

} // namespace

class TstCloudClient : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void textsReachTheRoom();
    void guestTextsFollowTheCommentsSetting();
    void removalNamesTheNewestId();
    void guestRemovalBodyIsReportedNotRecorded();
    void clearHistorySendsTheRequest();
    void presenceDocument_data();
    void presenceDocument();
    void speechSendsDoNotDisturb();
    void commandsBeforeConnectionAreDropped();
    void startWhileRunningChangesNothing();
    void startStopStart();
    void reconnectsAfterServerRestart();
    void wrongPassword();
    void untrustedCertificateRefused();
    void silentServerIsDropped();
    void stopDuringSilentAttempt();
    void silentAttemptEndsAndTheNextFollows();
    void silentNameLookupEnds();
    void secondAddressAfterASilentFirst();
    void addressesTriedInTurn_data();
    void addressesTriedInTurn();
    void cleanupTestCase();

private:
    QString newAccount();
    QString roomOf(const QString &account) const { return account + "@" + prosody->mucDomain(); }
    void startDevice(VCloudClient &device, const QString &account);
    // The device connected and in its room, with the guest beside it.
    bool bringUp(VCloudClient &device, DeviceEvents &events, const QString &account,
                 std::unique_ptr<RoomGuest> &guest);
    QString nextGuestResource() { return QStringLiteral("g%1").arg(++guestCount); }

    void startSilentDevice(VCloudClient &device, const QString &host);

    QString silentNetworkError;
    std::unique_ptr<ProsodyServer> prosody;
    std::unique_ptr<EnvironmentOverride> trustTestCa;
    int accountCount = 0;
    int guestCount = 0;
};

void TstCloudClient::initTestCase()
{
    silentNetworkError = isolationError;
    if (silentNetworkError.isEmpty())
        makeSilentNetwork(&silentNetworkError);
    prosody = std::make_unique<ProsodyServer>(HOST, QStringList{TWO_ADDRESS_HOST});
    QVERIFY2(prosody->isRunning(), qPrintable(prosody->errorString()));
    QVERIFY(prosody->registerUser(RoomGuest::user(), RoomGuest::password()));
    trustTestCa = std::make_unique<EnvironmentOverride>("SSL_CERT_FILE", prosody->caFilePath().toLocal8Bit());
}

void TstCloudClient::cleanupTestCase()
{
    trustTestCa.reset();
    prosody.reset();
}

QString TstCloudClient::newAccount()
{
    const QString account = QStringLiteral("mirelo.%1").arg(++accountCount);
    if (!prosody->registerUser(account, DEVICE_PASSWORD))
        qFatal("cannot register %s", qPrintable(account));
    return account;
}

void TstCloudClient::startDevice(VCloudClient &device, const QString &account)
{
    // The configured xmppPort: unused by a WebSocket connection, so any value.
    device.start(account, DEVICE_PASSWORD, prosody->domain(), HOST, prosody->httpsPort(), 5222);
}

bool TstCloudClient::bringUp(VCloudClient &device, DeviceEvents &events, const QString &account,
                             std::unique_ptr<RoomGuest> &guest)
{
    const int connectedBefore = events.connectedCount;
    startDevice(device, account);
    if (!QTest::qWaitFor([&] { return events.connectedCount > connectedBefore; }, WAIT_MS))
        return false;
    // The device creates its room; the guest joins once the room is open.
    guest = std::make_unique<RoomGuest>(*prosody, roomOf(account), nextGuestResource());
    return QTest::qWaitFor([&] { return guest->isJoined() && !guest->presencesOf(account).isEmpty(); }, WAIT_MS);
}

void TstCloudClient::textsReachTheRoom()
{
    StdoutCapture output;
    VCloudClient device(nullptr);
    DeviceEvents events(device);
    const QString account = newAccount();
    std::unique_ptr<RoomGuest> guest;
    QVERIFY(bringUp(device, events, account, guest));

    const QStringList texts = {QStringLiteral("Hello, room"), QStringLiteral("+typed by a person"),
                               QStringLiteral("Привет, <мир> & \"все\""), QStringLiteral("a'b")};
    for (const QString &text : texts)
        device.sendMessage(text);
    device.sendMessage(QString());
    device.sendMessage(QStringLiteral("last"));
    QTRY_COMPARE_WITH_TIMEOUT(guest->bodiesFrom(account), texts + QStringList{"last"}, WAIT_MS);

    // Its own texts come back from the room: recorded, never reported.
    QTRY_COMPARE_WITH_TIMEOUT(linesStartingWith(output.lines(), "XMPP message ").size(), texts.size() + 1, WAIT_MS);
    guest->say(QStringLiteral("sentinel"));
    QTRY_COMPARE_WITH_TIMEOUT(events.texts, QStringList{"sentinel"}, WAIT_MS);
    QTRY_COMPARE_WITH_TIMEOUT(guest->messages().size(), texts.size() + 2, WAIT_MS);

    QStringList guestIds;
    for (const RoomGuest::RoomMessage &message : guest->messages())
        guestIds << message.stanzaId;
    QVERIFY(!guestIds.contains(QString()));
    QTRY_COMPARE_WITH_TIMEOUT(linesStartingWith(output.lines(), "ID: "), guestIds, WAIT_MS);

    QCOMPARE(events.connectedCount, 1);
    QCOMPARE(events.disconnectedCount, 0);
    const QStringList lines = output.lines();
    QCOMPARE(lines.count("connected to XMPP server"), 1);
    QVERIFY(lines.contains(QStringLiteral("XMPP message Привет, <мир> & \"все\"")));
    for (const QString &line : lines) {
        QVERIFY2(OWN_LINE.match(line).hasMatch(), qPrintable(line));
        QVERIFY(!line.contains("s3cr3t"));
    }
}

void TstCloudClient::guestTextsFollowTheCommentsSetting()
{
    StdoutCapture output;
    VCloudClient device(nullptr);
    DeviceEvents events(device);
    const QString account = newAccount();
    std::unique_ptr<RoomGuest> guest;
    QVERIFY(bringUp(device, events, account, guest));

    guest->say(QStringLiteral("first, comments on"));
    QTRY_COMPARE_WITH_TIMEOUT(events.texts, QStringList{"first, comments on"}, WAIT_MS);

    device.setHardwareStatus(false, false, true, true, false, QStringLiteral("Anna"));
    guest->say(QStringLiteral("second, comments off"));
    // Comments go back on only once the message has been handled with them off.
    QTRY_VERIFY_WITH_TIMEOUT(handledAfter(output.lines(), "XMPP message second, comments off"), WAIT_MS);

    device.setHardwareStatus(false, false, true, true, true, QStringLiteral("Anna"));
    guest->say(QStringLiteral("третий, снова"));
    QTRY_VERIFY2_WITH_TIMEOUT(events.texts == (QStringList{"first, comments on", "третий, снова"}),
                              qPrintable(events.texts.join(QStringLiteral(" | "))), WAIT_MS);

    // Ids of every room message are recorded, whoever sent it and whatever the setting.
    QTRY_COMPARE_WITH_TIMEOUT(guest->messages().size(), 3, WAIT_MS);
    QStringList guestIds;
    for (const RoomGuest::RoomMessage &message : guest->messages())
        guestIds << message.stanzaId;
    QCOMPARE(guestIds.size(), 3);
    QTRY_COMPARE_WITH_TIMEOUT(linesStartingWith(output.lines(), "ID: "), guestIds, WAIT_MS);
}

void TstCloudClient::removalNamesTheNewestId()
{
    StdoutCapture output;
    VCloudClient device(nullptr);
    DeviceEvents events(device);
    const QString account = newAccount();
    std::unique_ptr<RoomGuest> guest;
    QVERIFY(bringUp(device, events, account, guest));

    device.sendMessage(QStringLiteral("from the device"));
    QTRY_COMPARE_WITH_TIMEOUT(guest->messages().size(), 1, WAIT_MS);
    guest->say(QStringLiteral("from the guest"));
    QTRY_COMPARE_WITH_TIMEOUT(linesStartingWith(output.lines(), "ID: ").size(), 2, WAIT_MS);
    QTRY_COMPARE_WITH_TIMEOUT(guest->messages().size(), 2, WAIT_MS);
    const QList<RoomGuest::RoomMessage> seen = guest->messages();
    QCOMPARE(seen.size(), 2);

    // Newest first, whoever wrote it; each removal is itself a room message without a recorded id.
    device.deleteLastMessage();
    QTRY_COMPARE_WITH_TIMEOUT(guest->bodiesFrom(account).count(REMOVE_BODY), 1, WAIT_MS);
    QTRY_COMPARE_WITH_TIMEOUT(output.lines().count("Not adding ID of remove message"), 1, WAIT_MS);
    device.deleteLastMessage();
    QTRY_COMPARE_WITH_TIMEOUT(guest->bodiesFrom(account).count(REMOVE_BODY), 2, WAIT_MS);
    QTRY_COMPARE_WITH_TIMEOUT(output.lines().count("Not adding ID of remove message"), 2, WAIT_MS);

    // Nothing left: no command at all.
    device.deleteLastMessage();
    device.sendMessage(QStringLiteral("sentinel"));
    QTRY_VERIFY_WITH_TIMEOUT(guest->bodiesFrom(account).contains("sentinel"), WAIT_MS);

    QList<RoomGuest::RoomMessage> removals;
    for (const RoomGuest::RoomMessage &message : guest->messagesFrom(account)) {
        if (!message.removeId.isEmpty())
            removals << message;
    }
    QCOMPARE(removals.size(), 2);
    QCOMPARE(removals[0].removeId, seen[1].stanzaId);
    QCOMPARE(removals[0].body, REMOVE_BODY);
    QCOMPARE(removals[1].removeId, seen[0].stanzaId);
    QCOMPARE(guest->bodiesFrom(account),
             (QStringList{"from the device", REMOVE_BODY, REMOVE_BODY, "sentinel"}));
    QCOMPARE(output.lines().count("No messages to remove"), 0);
    QVERIFY(events.texts.contains("from the guest"));
    QVERIFY(!events.texts.contains(REMOVE_BODY));
}

void TstCloudClient::guestRemovalBodyIsReportedNotRecorded()
{
    StdoutCapture output;
    VCloudClient device(nullptr);
    DeviceEvents events(device);
    const QString account = newAccount();
    std::unique_ptr<RoomGuest> guest;
    QVERIFY(bringUp(device, events, account, guest));

    device.sendMessage(QStringLiteral("only text"));
    QTRY_COMPARE_WITH_TIMEOUT(linesStartingWith(output.lines(), "ID: ").size(), 1, WAIT_MS);
    guest->say(REMOVE_BODY);
    QTRY_COMPARE_WITH_TIMEOUT(events.texts, QStringList{REMOVE_BODY}, WAIT_MS);
    QCOMPARE(output.lines().count("Not adding ID of remove message"), 1);
    QCOMPARE(linesStartingWith(output.lines(), "ID: ").size(), 1);

    // So the newest recorded id is still the device's own text.
    device.deleteLastMessage();
    QTRY_VERIFY_WITH_TIMEOUT(!guest->messagesFrom(account).isEmpty()
                                 && !guest->messagesFrom(account).last().removeId.isEmpty(),
                             WAIT_MS);
    QCOMPARE(guest->messagesFrom(account).last().removeId, guest->messagesFrom(account).first().stanzaId);
}

void TstCloudClient::clearHistorySendsTheRequest()
{
    StdoutCapture output;
    VCloudClient device(nullptr);
    DeviceEvents events(device);
    const QString account = newAccount();
    std::unique_ptr<RoomGuest> guest;
    QVERIFY(bringUp(device, events, account, guest));

    device.sendMessage(QStringLiteral("to be forgotten"));
    QTRY_COMPARE_WITH_TIMEOUT(linesStartingWith(output.lines(), "ID: ").size(), 1, WAIT_MS);
    const int logBefore = prosody->log().size();
    device.clearHistory();
    QTRY_COMPARE_WITH_TIMEOUT(clearHistoryRequests(prosody->log().mid(logBefore), prosody->domain()), 1, WAIT_MS);

    // The recorded ids are gone: a removal finds nothing to queue.
    device.deleteLastMessage();
    device.sendMessage(QStringLiteral("sentinel"));
    QTRY_VERIFY_WITH_TIMEOUT(guest->bodiesFrom(account).contains("sentinel"), WAIT_MS);
    QCOMPARE(guest->bodiesFrom(account), (QStringList{"to be forgotten", "sentinel"}));
    // Cleared while nothing was recorded: the request goes out all the same.
    const int logBeforeSecond = prosody->log().size();
    QTRY_COMPARE_WITH_TIMEOUT(linesStartingWith(output.lines(), "ID: ").size(), 2, WAIT_MS);
    device.clearHistory();
    device.clearHistory();
    QTRY_COMPARE_WITH_TIMEOUT(clearHistoryRequests(prosody->log().mid(logBeforeSecond), prosody->domain()), 2, WAIT_MS);
    QCOMPARE(events.disconnectedCount, 0);
}

void TstCloudClient::presenceDocument_data()
{
    QTest::addColumn<bool>("ethernet");
    QTest::addColumn<bool>("ble");
    QTest::addColumn<bool>("recording");
    QTest::addColumn<bool>("usingArray");
    QTest::addColumn<bool>("commentsEnabled");
    QTest::addColumn<QString>("userName");
    QTest::addColumn<QString>("document");

    QTest::newRow("all off, on wifi")
        << false << false << false << false << false << QString()
        << statusDocument(
               R"(wifi="true" ble="false" recording="false" usingArray="false" commentsEnabled="false" userName="")");
    QTest::newRow("all on, on ethernet")
        << true << true << true << true << true << QStringLiteral("Anna")
        << statusDocument(
               R"(wifi="false" ble="true" recording="true" usingArray="true" commentsEnabled="true" userName="Anna")");
    QTest::newRow("only ble") << false << true << false << false << false << QStringLiteral("x")
                              << statusDocument(R"(wifi="true" ble="true" recording="false" usingArray="false" )"
                                                  R"(commentsEnabled="false" userName="x")");
    QTest::newRow("only recording") << false << false << true << false << false << QStringLiteral("x")
                                    << statusDocument(R"(wifi="true" ble="false" recording="true" )"
                                                        R"(usingArray="false" commentsEnabled="false" userName="x")");
    QTest::newRow("only array") << false << false << false << true << false << QStringLiteral("x")
                                << statusDocument(R"(wifi="true" ble="false" recording="false" usingArray="true" )"
                                                    R"(commentsEnabled="false" userName="x")");
    QTest::newRow("only comments") << false << false << false << false << true << QStringLiteral("x")
                                   << statusDocument(R"(wifi="true" ble="false" recording="false" )"
                                                       R"(usingArray="false" commentsEnabled="true" userName="x")");
    QTest::newRow("user name with XML special characters")
        << true << false << true << false << true << QStringLiteral("<Анна & \"Ян\"> 'x'")
        << statusDocument(R"(wifi="false" ble="false" recording="true" usingArray="false" commentsEnabled="true" )"
                            R"(userName="&lt;Анна &amp; &quot;Ян&quot;&gt; 'x'")");
}

void TstCloudClient::presenceDocument()
{
    QFETCH(bool, ethernet);
    QFETCH(bool, ble);
    QFETCH(bool, recording);
    QFETCH(bool, usingArray);
    QFETCH(bool, commentsEnabled);
    QFETCH(QString, userName);
    QFETCH(QString, document);

    VCloudClient device(nullptr);
    DeviceEvents events(device);
    // Set before start: kept, and sent at the first pass once connected.
    device.setHardwareStatus(ethernet, ble, recording, usingArray, commentsEnabled, userName);
    const QString account = newAccount();
    std::unique_ptr<RoomGuest> guest;
    QVERIFY(bringUp(device, events, account, guest));
    QTRY_VERIFY_WITH_TIMEOUT(guest->lastPresenceIs(account, gloox::Presence::Available, document), WAIT_MS);
}

void TstCloudClient::speechSendsDoNotDisturb()
{
    VCloudClient device(nullptr);
    DeviceEvents events(device);
    const QString account = newAccount();
    std::unique_ptr<RoomGuest> guest;
    QVERIFY(bringUp(device, events, account, guest));

    const QString first = statusDocument(
        R"(wifi="true" ble="true" recording="true" usingArray="true" commentsEnabled="true" userName="Ян")");
    device.setHardwareStatus(false, true, true, true, true, QStringLiteral("Ян"));
    QTRY_VERIFY_WITH_TIMEOUT(guest->lastPresenceIs(account, gloox::Presence::Available, first), WAIT_MS);

    // The flag alone: the same document with the other type.
    device.setIsListeningSpeech(true);
    QTRY_VERIFY_WITH_TIMEOUT(guest->lastPresenceIs(account, gloox::Presence::DND, first), WAIT_MS);

    const QString second = statusDocument(
        R"(wifi="false" ble="true" recording="true" usingArray="true" commentsEnabled="true" userName="Ян")");
    device.setHardwareStatus(true, true, true, true, true, QStringLiteral("Ян"));
    QTRY_VERIFY_WITH_TIMEOUT(guest->lastPresenceIs(account, gloox::Presence::DND, second), WAIT_MS);

    device.setIsListeningSpeech(false);
    QTRY_VERIFY_WITH_TIMEOUT(guest->lastPresenceIs(account, gloox::Presence::Available, second), WAIT_MS);
}

void TstCloudClient::commandsBeforeConnectionAreDropped()
{
    StdoutCapture output;
    VCloudClient device(nullptr);
    DeviceEvents events(device);
    device.sendMessage(QStringLiteral("before start"));
    device.clearHistory();
    device.deleteLastMessage();

    const QString account = newAccount();
    const int logBefore = prosody->log().size();
    std::unique_ptr<RoomGuest> guest;
    QVERIFY(bringUp(device, events, account, guest));
    device.sendMessage(QStringLiteral("after connecting"));
    QTRY_VERIFY_WITH_TIMEOUT(guest->bodiesFrom(account).contains("after connecting"), WAIT_MS);
    QCOMPARE(guest->bodiesFrom(account), QStringList{"after connecting"});
    QCOMPARE(clearHistoryRequests(prosody->log().mid(logBefore), prosody->domain()), 0);
    QCOMPARE(output.lines().count("No messages to remove"), 0);

    // Commands given while stopped reach no one, not even once the device is back in its room;
    // the recorded id of "after connecting" would let a removal go out.
    device.stop();
    QTRY_VERIFY_WITH_TIMEOUT(guest->lastPresenceIs(account, gloox::Presence::Unavailable, QString()), WAIT_MS);
    const int logAfterStop = prosody->log().size();
    device.sendMessage(QStringLiteral("after stop"));
    device.clearHistory();
    device.deleteLastMessage();
    startDevice(device, account);
    QTRY_COMPARE_WITH_TIMEOUT(events.connectedCount, 2, WAIT_MS);
    QTRY_VERIFY_WITH_TIMEOUT(guest->presencesOf(account).last().type == gloox::Presence::Available, WAIT_MS);
    // Sent after whatever a stale queue would have carried, on the same stream.
    device.sendMessage(QStringLiteral("after restart"));
    QTRY_VERIFY_WITH_TIMEOUT(guest->bodiesFrom(account).contains("after restart"), WAIT_MS);
    QCOMPARE(guest->bodiesFrom(account), (QStringList{"after connecting", "after restart"}));
    QCOMPARE(clearHistoryRequests(prosody->log().mid(logAfterStop), prosody->domain()), 0);
    QCOMPARE(output.lines().count("No messages to remove"), 0);
}

void TstCloudClient::startWhileRunningChangesNothing()
{
    VCloudClient device(nullptr);
    DeviceEvents events(device);
    const QString account = newAccount();
    std::unique_ptr<RoomGuest> guest;
    QVERIFY(bringUp(device, events, account, guest));

    device.start(QStringLiteral("mirelo.other"), QStringLiteral("wrong"), QStringLiteral("elsewhere.test"),
                 QStringLiteral("127.0.0.2"), 1, 2);
    device.sendMessage(QStringLiteral("still here"));
    QTRY_VERIFY_WITH_TIMEOUT(guest->bodiesFrom(account).contains("still here"), WAIT_MS);
    QCOMPARE(events.connectedCount, 1);
    QCOMPARE(events.disconnectedCount, 0);
}

void TstCloudClient::startStopStart()
{
    StdoutCapture output;
    VCloudClient device(nullptr);
    DeviceEvents events(device);
    const QString account = newAccount();
    std::unique_ptr<RoomGuest> guest;
    QVERIFY(bringUp(device, events, account, guest));
    device.sendMessage(QStringLiteral("first run"));
    QTRY_VERIFY_WITH_TIMEOUT(guest->bodiesFrom(account).contains("first run"), WAIT_MS);

    QVERIFY(threadsNamed(WORKER_NAME) > 0);
    device.stop();
    QCOMPARE(threadsNamedAfterJoin(WORKER_NAME, 0), 0);
    QTRY_VERIFY_WITH_TIMEOUT(guest->lastPresenceIs(account, gloox::Presence::Unavailable, QString()), WAIT_MS);
    device.stop();

    startDevice(device, account);
    QTRY_COMPARE_WITH_TIMEOUT(events.connectedCount, 2, WAIT_MS);
    QTRY_VERIFY_WITH_TIMEOUT(guest->presencesOf(account).last().type == gloox::Presence::Available, WAIT_MS);
    device.sendMessage(QStringLiteral("second run"));
    QTRY_VERIFY_WITH_TIMEOUT(guest->bodiesFrom(account).contains("second run"), WAIT_MS);
    QCOMPARE(guest->bodiesFrom(account), (QStringList{"first run", "second run"}));
    QTRY_COMPARE_WITH_TIMEOUT(linesStartingWith(output.lines(), "ID: ").size(), 2, WAIT_MS);

    // Stanza ids outlive a stop: the first run's id is removed after the second's.
    device.deleteLastMessage();
    QTRY_VERIFY_WITH_TIMEOUT(guest->bodiesFrom(account).contains(REMOVE_BODY), WAIT_MS);
    device.deleteLastMessage();
    QTRY_COMPARE_WITH_TIMEOUT(guest->bodiesFrom(account).count(REMOVE_BODY), 2, WAIT_MS);
    const QList<RoomGuest::RoomMessage> seen = guest->messagesFrom(account);
    QCOMPARE(seen[2].removeId, seen[1].stanzaId);
    QCOMPARE(seen[3].removeId, seen[0].stanzaId);
    QCOMPARE(output.lines().count("connected to XMPP server"), 2);
}

void TstCloudClient::reconnectsAfterServerRestart()
{
    StdoutCapture output;
    VCloudClient device(nullptr);
    DeviceEvents events(device);
    const QString account = newAccount();
    std::unique_ptr<RoomGuest> guest;
    QVERIFY(bringUp(device, events, account, guest));
    device.setHardwareStatus(false, false, true, true, true, QStringLiteral("Anna"));
    device.sendMessage(QStringLiteral("before the restart"));
    QTRY_VERIFY_WITH_TIMEOUT(guest->bodiesFrom(account).contains("before the restart"), WAIT_MS);
    guest.reset();

    prosody->stop();
    QTRY_VERIFY_WITH_TIMEOUT(events.disconnectedCount >= 1, WAIT_MS);
    // While the server is away the attempts fail, each reported.
    QTRY_VERIFY_WITH_TIMEOUT(events.disconnectedCount >= 2, RECONNECT_WAIT_MS);
    QCOMPARE(events.connectedCount, 1);
    QVERIFY(prosody->start());

    QTRY_COMPARE_WITH_TIMEOUT(events.connectedCount, 2, RECONNECT_WAIT_MS);
    // Back in its room: a guest sees it and its texts again.
    guest = std::make_unique<RoomGuest>(*prosody, roomOf(account), nextGuestResource());
    QTRY_VERIFY_WITH_TIMEOUT(guest->isJoined() && !guest->presencesOf(account).isEmpty(), WAIT_MS);
    QVERIFY(guest->presencesOf(account).last().type != gloox::Presence::Unavailable);
    device.sendMessage(QStringLiteral("after the restart"));
    QTRY_VERIFY_WITH_TIMEOUT(guest->bodiesFrom(account).contains("after the restart"), WAIT_MS);
    guest->say(QStringLiteral("welcome back"));
    QTRY_VERIFY_WITH_TIMEOUT(events.texts.contains("welcome back"), WAIT_MS);
    QVERIFY(linesStartingWith(output.lines(), "disconnected from XMPP server: ").size() >= 2);
}

void TstCloudClient::wrongPassword()
{
    StdoutCapture output;
    VCloudClient device(nullptr);
    DeviceEvents events(device);
    const QString account = newAccount();
    const QString wrongPassword = QStringLiteral("wrong-s3cr3t");
    device.start(account, wrongPassword, prosody->domain(), HOST, prosody->httpsPort(), 5222);
    QTRY_VERIFY_WITH_TIMEOUT(events.disconnectedCount >= 1, WAIT_MS);
    device.stop();
    QCOMPARE(events.connectedCount, 0);
    const QStringList lines = output.lines();
    QCOMPARE(linesStartingWith(lines, "disconnected from XMPP server: ").first(),
             QString::number(gloox::ConnAuthenticationFailed));
    for (const QString &line : lines) {
        QVERIFY2(OWN_LINE.match(line).hasMatch(), qPrintable(line));
        QVERIFY(!line.contains("s3cr3t"));
    }
}

void TstCloudClient::untrustedCertificateRefused()
{
    TestCa otherCa({HOST});
    QVERIFY2(otherCa.create(), qPrintable(otherCa.errorString()));
    const EnvironmentOverride trustOtherCa("SSL_CERT_FILE", otherCa.caCertificatePath().toLocal8Bit());

    StdoutCapture output;
    VCloudClient device(nullptr);
    DeviceEvents events(device);
    startDevice(device, newAccount());
    QTRY_VERIFY_WITH_TIMEOUT(events.disconnectedCount >= 1, WAIT_MS);
    device.stop();
    QCOMPARE(events.connectedCount, 0);
    QCOMPARE(linesStartingWith(output.lines(), "disconnected from XMPP server: ").first(),
             QString::number(gloox::ConnTlsFailed));
}

// The 10-s pings keep a healthy connection past the 20-s limit; a server that stops answering
// them is dropped and reached again once it answers.
void TstCloudClient::silentServerIsDropped()
{
    StdoutCapture output;
    VCloudClient device(nullptr);
    DeviceEvents events(device);
    const QString account = newAccount();
    startDevice(device, account);
    QTRY_COMPARE_WITH_TIMEOUT(events.connectedCount, 1, WAIT_MS);

    QElapsedTimer healthy;
    healthy.start();
    while (healthy.elapsed() < 25000 && events.disconnectedCount == 0)
        QTest::qWait(200);
    QCOMPARE(events.disconnectedCount, 0);

    const qint64 pid = prosody->pid();
    QVERIFY(pid > 0);
    QCOMPARE(::kill(pid_t(pid), SIGSTOP), 0);
    bool resumed = false;
    const OnScopeExit resume([&] {
        if (!resumed)
            ::kill(pid_t(pid), SIGCONT);
    });
    QTRY_COMPARE_WITH_TIMEOUT(events.disconnectedCount, 1, 40000);
    QCOMPARE(linesStartingWith(output.lines(), "disconnected from XMPP server: ").first(),
             QString::number(gloox::ConnUserDisconnected));
    QCOMPARE(::kill(pid_t(pid), SIGCONT), 0);
    resumed = true;
    QTRY_COMPARE_WITH_TIMEOUT(events.connectedCount, 2, RECONNECT_WAIT_MS);
}

void TstCloudClient::startSilentDevice(VCloudClient &device, const QString &host)
{
    device.start(SILENT_ACCOUNT, DEVICE_PASSWORD, prosody->domain(), host, SILENT_PORT, 5222);
}

// The chat switched off while an attempt waits for a host that never answers: stop() does not
// wait for the kernel to give up (about two minutes), and the attempt ends as a failed one.
void TstCloudClient::stopDuringSilentAttempt()
{
    QVERIFY2(silentNetworkError.isEmpty(), qPrintable(silentNetworkError));
    StdoutCapture output;
    VCloudClient device(nullptr);
    DeviceEvents events(device);
    startSilentDevice(device, SILENT_ADDRESS);
    QTRY_COMPARE_WITH_TIMEOUT(socketsTo("tcp", SILENT_ADDRESS, SILENT_PORT, TCP_SYN_SENT), 1, WAIT_MS);

    QElapsedTimer stopping;
    stopping.start();
    device.stop();
    const qint64 stopMs = stopping.elapsed();
    qInfo("stop() during the attempt took %lld ms", stopMs);
    QVERIFY2(stopMs < STOP_BOUND_MS, qPrintable(QString::number(stopMs)));
    QCOMPARE(threadsNamedAfterJoin(WORKER_NAME, 0), 0);
    QCOMPARE(socketsTo("tcp", SILENT_ADDRESS, SILENT_PORT, TCP_SYN_SENT), 0);
    QCOMPARE(linesStartingWith(output.lines(), "disconnected from XMPP server: "),
             QStringList{QString::number(gloox::ConnUserDisconnected)});
    QTRY_COMPARE_WITH_TIMEOUT(events.disconnectedCount, 1, WAIT_MS);
    QCOMPARE(events.connectedCount, 0);
}

// An attempt on a host that never answers ends after its bound like a refused one: reported,
// the pause, then the next attempt.
void TstCloudClient::silentAttemptEndsAndTheNextFollows()
{
    QVERIFY2(silentNetworkError.isEmpty(), qPrintable(silentNetworkError));
    StdoutCapture output;
    VCloudClient device(nullptr);
    DeviceEvents events(device);
    startSilentDevice(device, SILENT_ADDRESS);
    QTRY_COMPARE_WITH_TIMEOUT(socketsTo("tcp", SILENT_ADDRESS, SILENT_PORT, TCP_SYN_SENT), 1, WAIT_MS);
    QElapsedTimer attempt;
    attempt.start();
    QTRY_COMPARE_WITH_TIMEOUT(events.disconnectedCount, 1, WAIT_MS);
    qInfo("the silent attempt ended after %lld ms", attempt.elapsed());
    QCOMPARE(linesStartingWith(output.lines(), "disconnected from XMPP server: "),
             QStringList{QString::number(gloox::ConnConnectionRefused)});

    // The first attempt's socket was closed before the report: one waiting now is the next's.
    QTRY_COMPARE_WITH_TIMEOUT(socketsTo("tcp", SILENT_ADDRESS, SILENT_PORT, TCP_SYN_SENT), 1, WAIT_MS);
    QCOMPARE(events.disconnectedCount, 1);
    QElapsedTimer stopping;
    stopping.start();
    device.stop();
    const qint64 stopMs = stopping.elapsed();
    qInfo("stop() during the next attempt took %lld ms", stopMs);
    QVERIFY2(stopMs < STOP_BOUND_MS, qPrintable(QString::number(stopMs)));
    QCOMPARE(linesStartingWith(output.lines(), "disconnected from XMPP server: "),
             (QStringList{QString::number(gloox::ConnConnectionRefused), QString::number(gloox::ConnUserDisconnected)}));
    QCOMPARE(events.connectedCount, 0);
    for (const QString &line : output.lines())
        QVERIFY2(OWN_LINE.match(line).hasMatch(), qPrintable(line));
}

// A name server that never answers: the lookup is part of the attempt's bound, and the attempt
// ends as one whose host was not found.
void TstCloudClient::silentNameLookupEnds()
{
    QVERIFY2(silentNetworkError.isEmpty(), qPrintable(silentNetworkError));
    // glibc's resolver alone would wait 30 s for each of its five tries.
    const FileOverride silentResolver(RESOLV_CONF,
                                      "nameserver " + SILENT_ADDRESS.toLatin1() + "\noptions timeout:30 attempts:5\n");
    QVERIFY2(silentResolver.isActive(), qPrintable(silentResolver.errorString()));
    StdoutCapture output;
    VCloudClient device(nullptr);
    DeviceEvents events(device);
    startSilentDevice(device, UNLISTED_HOST);
    QTRY_VERIFY_WITH_TIMEOUT(socketsTo("udp", SILENT_ADDRESS, DNS_PORT, UDP_CONNECTED) > 0, WAIT_MS);
    QElapsedTimer attempt;
    attempt.start();
    QTRY_COMPARE_WITH_TIMEOUT(events.disconnectedCount, 1, WAIT_MS);
    qInfo("the attempt with a silent name server ended after %lld ms", attempt.elapsed());
    QCOMPARE(linesStartingWith(output.lines(), "disconnected from XMPP server: "),
             QStringList{QString::number(gloox::ConnDnsError)});

    QElapsedTimer stopping;
    stopping.start();
    device.stop();
    const qint64 stopMs = stopping.elapsed();
    qInfo("stop() after it took %lld ms", stopMs);
    QVERIFY2(stopMs < STOP_BOUND_MS, qPrintable(QString::number(stopMs)));
    QCOMPARE(events.connectedCount, 0);
}

// A host whose first address never answers (a broken IPv6 route) is reached at its second in
// the same attempt: no failure reported, no pause, no later attempt that tries the first again.
void TstCloudClient::secondAddressAfterASilentFirst()
{
    QVERIFY2(silentNetworkError.isEmpty(), qPrintable(silentNetworkError));
    const FileOverride hosts(HOSTS_FILE, hostsWithTwoAddressHost());
    QVERIFY2(hosts.isActive(), qPrintable(hosts.errorString()));
    StdoutCapture output;
    VCloudClient device(nullptr);
    DeviceEvents events(device);
    device.start(newAccount(), DEVICE_PASSWORD, prosody->domain(), TWO_ADDRESS_HOST, prosody->httpsPort(), 5222);
    QTRY_COMPARE_WITH_TIMEOUT(socketsTo("tcp6", SILENT_ADDRESS_6, prosody->httpsPort(), TCP_SYN_SENT), 1, WAIT_MS);

    QTRY_COMPARE_WITH_TIMEOUT(events.connectedCount, 1, ADDRESS_BOUND_MS + WAIT_MS);
    QCOMPARE(events.disconnectedCount, 0);
    QCOMPARE(linesStartingWith(output.lines(), "disconnected from XMPP server: "), QStringList());
    QCOMPARE(socketsTo("tcp6", SILENT_ADDRESS_6, prosody->httpsPort(), TCP_SYN_SENT), 0);
}

void TstCloudClient::addressesTriedInTurn_data()
{
    QTest::addColumn<bool>("secondListens");
    QTest::addColumn<bool>("stopDuringFirst");
    QTest::addColumn<int>("result");
    QTest::addColumn<QStringList>("lines");     // <port>: the second address's port
    QTest::addColumn<QStringList>("notLines");  // substrings no line may hold

    const QString silentFirst = QStringLiteral("%1: no answer from %2 within %3 ms")
                                    .arg(TWO_ADDRESS_HOST, SILENT_ADDRESS_6)
                                    .arg(SHORT_ADDRESS_BOUND.count());
    QTest::newRow("silent first, second listens")
        << true << false << int(gloox::ConnNoError)
        << QStringList{silentFirst, "connected to " + LOOPBACK_ADDRESS + ":<port>"} << QStringList{"refused"};
    QTest::newRow("silent first, second refuses")
        << false << false << int(gloox::ConnConnectionRefused)
        << QStringList{silentFirst, "connection to " + LOOPBACK_ADDRESS + ":<port> failed: Connection refused",
                       TWO_ADDRESS_HOST + ": connection refused (tried " + SILENT_ADDRESS_6 + ", " + LOOPBACK_ADDRESS
                           + ")"}
        << QStringList();
    // The chat switched off while the first address is waited for: the second is never tried.
    QTest::newRow("stopped during the first")
        << true << true << int(gloox::ConnUserDisconnected) << QStringList()
        << QStringList{LOOPBACK_ADDRESS, "no answer"};
}

// The transport's own log names every address it tried; a short bound keeps the rows quick.
void TstCloudClient::addressesTriedInTurn()
{
    QFETCH(bool, secondListens);
    QFETCH(bool, stopDuringFirst);
    QFETCH(int, result);
    QFETCH(QStringList, lines);
    QFETCH(QStringList, notLines);
    QVERIFY2(silentNetworkError.isEmpty(), qPrintable(silentNetworkError));
    const FileOverride hosts(HOSTS_FILE, hostsWithTwoAddressHost());
    QVERIFY2(hosts.isActive(), qPrintable(hosts.errorString()));
    QTcpServer listening;
    QVERIFY(listening.listen(QHostAddress(LOOPBACK_ADDRESS)));
    const ClosedPort closed;
    QVERIFY(closed.isValid());
    const int port = secondListens ? listening.serverPort() : closed.port();

    GlooxLogLines log;
    gloox::LogSink logSink;
    logSink.registerLogHandler(gloox::LogLevelDebug, gloox::LogAreaAll, &log);
    ConnectionEvents events;
    // Asked on this thread while the first address is waited for.
    const auto keepGoing = [&] {
        return !stopDuringFirst || socketsTo("tcp6", SILENT_ADDRESS_6, port, TCP_SYN_SENT) == 0;
    };
    VTcpConnection connection(&events, logSink, TWO_ADDRESS_HOST.toStdString(), port, SHORT_ADDRESS_BOUND,
                              keepGoing);
    QCOMPARE(int(connection.connect()), result);
    QCOMPARE(events.connects, result == gloox::ConnNoError ? 1 : 0);
    QCOMPARE(int(events.disconnects.size()), result == gloox::ConnNoError ? 0 : 1);
    const QString logText = log.text();
    for (const QString &line : lines)
        QVERIFY2(log.lines.contains(QString(line).replace(QStringLiteral("<port>"), QString::number(port))),
                 qPrintable(logText));
    for (const QString &part : notLines)
        QVERIFY2(!logText.contains(part), qPrintable(logText));
}

// The tests read the client's standard output: QtTest reports on standard error instead.
int main(int argc, char **argv)
{
    isolationError = isolate();
    if (!isolationError.isEmpty())
        std::fprintf(stderr, "No network of the test's own: %s\n", qPrintable(isolationError));
    QCoreApplication application(argc, argv);
    TstCloudClient test;
    QStringList arguments = application.arguments();
    if (!arguments.contains(QStringLiteral("-o")))
        arguments << QStringLiteral("-o") << QStringLiteral("/dev/stderr,txt");
    return QTest::qExec(&test, arguments);
}
#include "tst_cloud_client.moc"
