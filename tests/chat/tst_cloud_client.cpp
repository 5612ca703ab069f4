// The chat client against a real Prosody on loopback, over wss with a test CA, with a second
// participant in the device's room: a plain gloox client of the test's own. The process has a
// network of its own, where one address never answers.
#include "environment_override.h"
#include "on_scope_exit.h"
#include "process_threads.h"
#include "prosody_server.h"
#include "room_guest.h"
#include "stdout_capture.h"
#include "test_ca.h"
#include "v_cloud_client.h"
#include "v_remove_extension.h"
#include "v_stanza_id_extension.h"
#include "v_web_socket_connection.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <QtTest>

#include <gloox/client.h>
#include <gloox/connectionlistener.h>
#include <gloox/connectiontcpclient.h>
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
constexpr int SILENT_PORT = 443;
constexpr int DNS_PORT = 53;
const QString SILENT_ACCOUNT = QStringLiteral("mirelo.silent");
// A name that /etc/hosts lacks, so that its lookup asks the name server.
const QString UNLISTED_HOST = QStringLiteral("chat.pelmora.test");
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

// Loopback up, and a veth pair whose near end holds a permanent neighbour entry for the silent
// address: no ARP question goes out (that would end a connect with EHOSTUNREACH after 3 s), the
// frames reach the far end, which drops them as addressed to another host.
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
        {"neigh", "add", SILENT_ADDRESS, "lladdr", "02:00:00:00:00:02", "dev", "pel-near", "nud", "permanent"},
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

// Sockets of this process's network bound for address:port in the given state. The tables
// print an IPv4 address as the kernel holds it (network order read as a host integer) and the
// port, both in hex.
int socketsTo(const QString &table, const QString &address, int port, const QString &state)
{
    in_addr raw{};
    if (::inet_pton(AF_INET, address.toLatin1().constData(), &raw) != 1)
        return -1;
    const QString remote = QStringLiteral("%1:%2")
                               .arg(quint32(raw.s_addr), 8, 16, QLatin1Char('0'))
                               .arg(port, 4, 16, QLatin1Char('0'))
                               .toUpper();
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

// Binds a name-server setting over /etc/resolv.conf while it lives; this process's mounts only.
class ResolverOverride
{
public:
    explicit ResolverOverride(const QByteArray &contents)
    {
        if (!file.open() || file.write(contents) != contents.size() || !file.flush()) {
            error = file.errorString();
            return;
        }
        if (::mount(QFile::encodeName(file.fileName()).constData(), RESOLV_CONF, nullptr, MS_BIND, nullptr) != 0) {
            error = QString::fromLocal8Bit(std::strerror(errno));
            return;
        }
        mounted = true;
    }
    ~ResolverOverride()
    {
        if (mounted)
            ::umount2(RESOLV_CONF, MNT_DETACH);
    }
    ResolverOverride(const ResolverOverride &) = delete;
    ResolverOverride &operator=(const ResolverOverride &) = delete;

    bool isActive() const { return mounted; }
    QString errorString() const { return error; }

private:
    static constexpr const char *RESOLV_CONF = "/etc/resolv.conf";
    QTemporaryFile file;
    bool mounted = false;
    QString error;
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
    prosody = std::make_unique<ProsodyServer>();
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
    QTRY_VERIFY_WITH_TIMEOUT(output.lines().contains("XMPP message second, comments off"), WAIT_MS);

    device.setHardwareStatus(false, false, true, true, true, QStringLiteral("Anna"));
    guest->say(QStringLiteral("третий, снова"));
    QTRY_COMPARE_WITH_TIMEOUT(events.texts, (QStringList{"first, comments on", "третий, снова"}), WAIT_MS);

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
    QCOMPARE(threadsNamed(WORKER_NAME), 0);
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
    QCOMPARE(threadsNamed(WORKER_NAME), 0);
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
    const ResolverOverride silentResolver("nameserver " + SILENT_ADDRESS.toLatin1() + "\noptions timeout:30 attempts:5\n");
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
