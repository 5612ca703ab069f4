// The real program under a real X server, with a configuration and scene of the test's own in
// the checkout directory it was built for.
#include "private_devices.h"
#include "avatar_peer.h"
#include "closed_port.h"
#include "fake_cloud.h"
#include "fake_http_server.h"
#include "fake_recognizer_service.h"
#include "fake_signalling_service.h"
#include "fake_translation_service.h"
#include "openssl_exit_cleanup.h"
#include "private_network.h"
#include "program_checkout.h"
#include "program_run.h"
#include "pulse_server.h"
#include "synthetic_speech.h"
#include "qr_decode.h"
#include "serial_line.h"
#include "set_up_failure.h"
#include "test_ca.h"
#include "test_files.h"
#include "xvfb_server.h"

#include <synthesis.pb.h>

#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrlQuery>
#include <QtTest>

#include <cstdio>
#include <functional>
#include <memory>

#include <signal.h>
#include <sys/stat.h>

namespace {

const QString CHECKOUT = QStringLiteral(PELMORA_TEST_CHECKOUT_DIR);
const QString SCENE_COLOUR = QStringLiteral("#3366cc");
#define MODEL_PATH "/usr/local/share/pelmora/models/silero_vad.onnx"


// A scene that reports its first frame and the context it was given, then does onReady; it
// quits or exits when the test writes "quit" or "exit N" into command.txt beside it.
QString testScene(const QString &onReady)
{
    return QStringLiteral(R"(
import QtQuick 2.15
import QtQuick.Window 2.15
Rectangle {
    id: root
    color: "%1"
    property bool announced: false
    Connections {
        target: root.Window.window
        function onFrameSwapped() {
            if (root.announced)
                return;
            root.announced = true;
            console.log("scene ready: deviceId=" + deviceId + " hideTextTime=" + hideTextTime
                        + " qrCodePath=" + qrCodePath + " controller=" + (pelmora !== null)
                        + " size=" + root.width + "x" + root.height);
            %2
        }
    }
    Timer {
        interval: 50; repeat: true; running: true
        onTriggered: {
            var request = new XMLHttpRequest();
            request.open("GET", Qt.resolvedUrl("command.txt"), false);
            request.send();
            var command = request.responseText.trim();
            if (command === "quit")
                Qt.quit();
            else if (command.indexOf("exit ") === 0)
                Qt.exit(parseInt(command.substring(5)));
        }
    }
}
)").arg(SCENE_COLOUR, onReady);
}

// The development scene, loaded as it is, with a reporter beside it: whenever what the scene's
// own objects show changes, one "scene state: {json}" line. Commands: "quit", "type <text>"
// (into the scene's text field, as a user would), "maxTexts <n>" (the scene's bound on its list).
const char *const REPORTING_SCENE = R"(
import QtQuick 2.15
import QtQuick.Window 2.15
import "find.js" as Find
Item {
    id: root
    property string lastState: ""
    property string lastCommand: ""
    Loader { id: loader; anchors.fill: parent; source: "RealScene.qml" }
    Timer {
        interval: 50; repeat: true; running: loader.status === Loader.Ready
        onTriggered: {
            var list = Find.find(loader.item, "textList");
            var texts = [];
            for (var i = 0; list && i < list.model.count; ++i) {
                var entry = list.model.get(i);
                texts.push({ "kind": entry.kind, "text": entry.text, "translation": entry.translation });
            }
            var partial = Find.find(loader.item, "partialText");
            var state = JSON.stringify({ "partial": partial ? partial.text : null,
                                         "fontSize": partial ? partial.font.pixelSize : 0, "texts": texts,
                                         "maxTexts": loader.item.maxTexts });
            if (state !== root.lastState) {
                root.lastState = state;
                console.log("scene state: " + state);
            }
            var request = new XMLHttpRequest();
            request.open("GET", Qt.resolvedUrl("command.txt"), false);
            request.send();
            var command = request.responseText.trim();
            if (command === "quit") {
                Qt.quit();
            } else if (command.indexOf("type ") === 0 && command !== root.lastCommand) {
                var input = Find.find(loader.item, "keyboardInput");
                input.text = command.substring(5);
                input.accepted();
            } else if (command.indexOf("maxTexts ") === 0) {
                loader.item.maxTexts = parseInt(command.substring(9));
            }
            root.lastCommand = command;
        }
    }
}
)";

// The sign-language service as the program meets it: sign-in at the token service, then the
// avatar's streaming peer through the signalling service, on the suite's private network.
const QByteArray SIGN_IN_PATH = "/translator/login";
const QString SIGN_REQUEST_LINE = QStringLiteral("New text to show: ");
const QString NO_NETWORK_LINE = QStringLiteral("Will not translate text into signs without internet connection.");
// Inside the private network, where nobody answers there: the peers meet directly.
const QString SILENT_ICE_SERVER = QStringLiteral("stun:192.0.2.11:3479");
// Sign-in, a session, DTLS and a decoder on two loaded cores, with the program's scene beside.
constexpr int SIGNING_WAIT_MS = 60000;
const QString SESSIONS_GIVEN_UP_LINE = QStringLiteral("Sessions ended 5 times in a row without showing the text");
// An interface whose name the program's network probe takes for Ethernet.
const QString ETHERNET = QStringLiteral("pel-eth0");
const QByteArray SESSION_ESTABLISHED(1, char(0xFF));
// How long a session waits for its streamer, and the line that says it has waited so long.
constexpr int STREAMER_WAIT_MS = 60000;
const QString NO_STREAMER_LINE = QStringLiteral("No streamer 60000 ms after the session began. Ending the session.");
// The longest wait before a failed urgent text is asked for again.
constexpr int LONGEST_RETRY_WAIT_MS = 60000;
// How long the token service refuses in the test of the waits: what one minute of polls did.
constexpr int REFUSAL_MS = 60000;

QString privateNetworkError;

QByteArray tokensBody()
{
    return QJsonDocument(QJsonObject{{QStringLiteral("access_token"), QStringLiteral("access-new")},
                                     {QStringLiteral("refresh_token"), QStringLiteral("refresh-new")},
                                     {QStringLiteral("access_token_expires"), 3600},
                                     {QStringLiteral("refresh_token_expires"), 86400}})
        .toJson();
}

// A type-1 message of the avatar: its text in UTF-16LE after the type byte.
QByteArray avatarResponse(const QString &text)
{
    QByteArray bytes(1, char(1));
    for (const QChar unit : text) {
        bytes.append(char(unit.unicode() & 0xFF));
        bytes.append(char(unit.unicode() >> 8));
    }
    return bytes;
}

// The show-text descriptor in a type-50 data-channel message, as JSON; empty when malformed.
QJsonObject descriptorOf(const QByteArray &frame)
{
    if (frame.size() < 3 || uchar(frame.at(0)) != 50)
        return {};
    const int codeUnits = uchar(frame.at(1)) | uchar(frame.at(2)) << 8;
    if (frame.size() != 3 + 2 * codeUnits)
        return {};
    QString text;
    for (int index = 0; index < codeUnits; ++index)
        text.append(QChar(ushort(uchar(frame.at(3 + 2 * index)) | uchar(frame.at(4 + 2 * index)) << 8)));
    return QJsonDocument::fromJson(text.toUtf8()).object();
}

// Runs ip(8) in the suite's private network.
bool ip(const QStringList &arguments)
{
    QProcess process;
    process.start(QStringLiteral("ip"), arguments);
    return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// A running interface named like Ethernet, with an address (TEST-NET-2), or none.
bool setEthernet(bool present)
{
    if (!present)
        return ip({QStringLiteral("link"), QStringLiteral("del"), ETHERNET});
    const QString other = QStringLiteral("pel-eth1");
    return ip({QStringLiteral("link"), QStringLiteral("add"), ETHERNET, QStringLiteral("type"), QStringLiteral("veth"),
               QStringLiteral("peer"), QStringLiteral("name"), other})
           && ip({QStringLiteral("addr"), QStringLiteral("add"), QStringLiteral("198.51.100.10/24"), QStringLiteral("dev"), ETHERNET})
           && ip({QStringLiteral("link"), QStringLiteral("set"), other, QStringLiteral("up")})
           && ip({QStringLiteral("link"), QStringLiteral("set"), ETHERNET, QStringLiteral("up")});
}

// The avatar's side of a session: its streamer, offer and first candidates for the service to
// say; then what the program sends the service (answer, candidates) handed on to the peer, and
// once the peer's data channel is open, the message that its streaming session is established.
class AvatarSession
{
public:
    explicit AvatarSession(AvatarPeer &peer) : peer(peer) {}

    // False with the reason in why.
    bool start(QString *why)
    {
        QString offerSdp;
        QList<QByteArray> candidates;
        const QObject context;
        QObject::connect(&peer, &AvatarPeer::offerReady, &context, [&offerSdp](const QString &sdp) { offerSdp = sdp; });
        QObject::connect(&peer, &AvatarPeer::iceCandidateReady, &context,
                         [&candidates](int index, const QString &mid, const QString &line) {
                             candidates << FakeSignallingService::candidate(line, mid, index);
                         });
        if (!peer.start()) {
            *why = QStringLiteral("peer: ") + peer.errorString();
            return false;
        }
        if (!QTest::qWaitFor([&] { return !offerSdp.isEmpty() && !candidates.isEmpty(); }, SIGNING_WAIT_MS)) {
            *why = QStringLiteral("no offer or candidate from the peer");
            return false;
        }
        responses = QList<QByteArray>{FakeSignallingService::streamerReady(SILENT_ICE_SERVER, QStringLiteral("user"),
                                                                           QStringLiteral("password")),
                                      FakeSignallingService::offer(offerSdp)}
                    + candidates;
        return true;
    }

    // What the service says in the session, once the streamer request has come.
    QList<QByteArray> responses;

    void pump(const FakeSignallingCall &call)
    {
        for (; relayed < call.requests.size(); ++relayed) {
            api::SignsSynthesisRequest request;
            const QByteArray &bytes = call.requests.at(relayed);
            if (!request.ParseFromArray(bytes.constData(), bytes.size()))
                continue;
            if (request.has_answer())
                answered = peer.setAnswer(QString::fromStdString(request.answer().sdp()));
            else if (request.has_icecandidate())
                peer.addIceCandidate(request.icecandidate().sdpmlineindex(),
                                     QString::fromStdString(request.icecandidate().candidate()));
        }
        if (answered && !established && peer.isDataChannelOpen())
            established = peer.sendBinary(SESSION_ESTABLISHED);
    }

private:
    AvatarPeer &peer;
    int relayed = 0;
    bool answered = false;
    bool established = false;
};

// The sign-language service around the program: its token service, its signalling service and
// the avatar's streaming peer, whose show-text descriptors are collected as they come.
struct SigningServices
{
    SigningServices() { tokenService.setResponse(SIGN_IN_PATH, 200, tokensBody()); }
    ~SigningServices()
    {
        if (ethernetUp)
            setEthernet(false);
    }
    SigningServices(const SigningServices &) = delete;
    SigningServices &operator=(const SigningServices &) = delete;

    // The interface that the program's network probe takes for Ethernet, up or gone.
    bool setEthernetUp(bool up)
    {
        ethernetUp = up;
        return setEthernet(up);
    }

    // False with the reason in why.
    bool start(QString *why)
    {
        if (!ca.create()) {
            *why = ca.errorString();
            return false;
        }
        if (!signalling.start(ca) || !tokenService.listen()) {
            *why = QStringLiteral("a service did not start");
            return false;
        }
        QObject::connect(&peer, &AvatarPeer::messageReceived, &receiving,
                         [this](const QByteArray &bytes, bool) { descriptors << descriptorOf(bytes); });
        return avatar.start(why);
    }

    // Relays the program's answer and candidates of signalling call `index` to the peer, and
    // tells the program that the streaming session is established once the peer's channel is open.
    void pump(int index)
    {
        if (signalling.callCount() > index)
            avatar.pump(signalling.call(index));
    }

    ProgramCheckout::Signs configuration() const
    {
        return {QStringLiteral("localhost:%1").arg(signalling.port()),
                QStringLiteral("http://127.0.0.1:%1").arg(tokenService.port()), ca.caCertificatePem()};
    }

    TestCa ca{{QStringLiteral("localhost")}};
    FakeSignallingService signalling;
    FakeHttpServer tokenService;
    AvatarPeer peer{AvatarPeer::Options{}};
    QList<QJsonObject> descriptors;
    // Goes first, and with it whatever the peer still queued for it.
    const QObject receiving;
    AvatarSession avatar{peer};
    bool ethernetUp = false;
};

// Which file is at a path, and which version of it: QSettings writes its file anew and renames
// it into place.
QString fileVersion(const QString &path)
{
    struct stat status {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return QString();
    return QStringLiteral("%1:%2.%3").arg(status.st_ino).arg(status.st_mtim.tv_sec).arg(status.st_mtim.tv_nsec);
}

enum class Obstacle { NoNetwork, SignInRefused, SessionFailed, SessionsEndAfterStreamer };

// The last "scene state" line of a run, parsed.
QJsonObject lastSceneState(const ProgramRun &run)
{
    const QStringList states = run.stderrLines().filter(QStringLiteral("scene state: "));
    if (states.isEmpty())
        return {};
    const QString line = states.last();
    return QJsonDocument::fromJson(line.mid(line.indexOf(QLatin1Char('{'))).toUtf8()).object();
}

} // namespace

Q_DECLARE_METATYPE(Obstacle)

class TstMain : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<XvfbServer> xserver;
    std::unique_ptr<ProgramCheckout> checkout;
    ClosedPort refusingPort;

    QString homePath(const QString &name) const { return checkout->homePath(name); }

    // The configuration of the test: device number, guest password and text-log directory
    // in the test's own home.
    // The phone bridge's port is a bound port that refuses connections unless a test names its own.
    void writeConfiguration(const QString &textLogs, const QString &model = QStringLiteral(MODEL_PATH),
                            const QString &microphone = QStringLiteral("mic"), quint16 bridgePort = 0,
                            const QString &arrayMicrophone = QString(),
                            const ProgramCheckout::Signs &signs = ProgramCheckout::Signs())
    {
        checkout->writeConfiguration({textLogs, model, microphone, arrayMicrophone,
                                      bridgePort ? bridgePort : refusingPort.port()},
                                     signs);
    }

    // The real scene, watched by the reporting scene.
    void writeReportingScene()
    {
        QVERIFY(checkout->writeReportedScene(QStringLiteral(PELMORA_SOURCE_DIR "/qml"), REPORTING_SCENE));
    }

    void writeScene(const QString &onReady)
    {
        checkout->writeScene(testScene(onReady).toUtf8());
    }

    void sendCommand(const QByteArray &command)
    {
        writeTestFile(checkout->checkoutPath(QStringLiteral("qml/command.txt")), command);
    }

    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = checkout->environment(xserver->display());
        env.insert(QStringLiteral("QML_XHR_ALLOW_FILE_READ"), QStringLiteral("1"));
        // No sound server: the program must run on without one.
        env.insert(QStringLiteral("PULSE_SERVER"), QStringLiteral("unix:") + homePath("runtime/no-pulse"));
        return env;
    }

    std::unique_ptr<ProgramRun> start()
    {
        return std::make_unique<ProgramRun>(QStringLiteral(PELMORA_TEST_PROGRAM), QStringList(), environment());
    }

    QImage grabScreen()
    {
        const QString path = homePath("tmp/screen.png");
        QProcess import;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), xserver->display());
        import.setProcessEnvironment(env);
        import.start(QStringLiteral("/usr/bin/import"), {QStringLiteral("-window"), QStringLiteral("root"), path});
        if (!import.waitForFinished(30000) || import.exitCode() != 0)
            return QImage();
        return QImage(path);
    }

    // The first screen that differs from `shown`, grabbed again until timeoutMs: a scene state
    // line tells what the scene's objects hold, the frame that draws it may come later.
    QImage grabScreenOtherThan(const QImage &shown, int timeoutMs = 30000)
    {
        const QDeadlineTimer deadline(timeoutMs);
        QImage screen = grabScreen();
        while ((screen.isNull() || screen == shown) && !deadline.hasExpired()) {
            QTest::qWait(50);
            screen = grabScreen();
        }
        return screen;
    }

    // What the run's text log holds, when the run wrote exactly one.
    QString onlyTextLog() const
    {
        const QStringList logs = QDir(homePath("logs")).entryList(QDir::Files);
        QFile log(homePath("logs/") + logs.value(0));
        if (logs.size() != 1 || !log.open(QIODevice::ReadOnly))
            return QStringLiteral("<%1 text logs>").arg(logs.size());
        return QString::fromUtf8(log.readAll());
    }

    // The program with signing switched on and the services of `services` configured, once its
    // scene runs; null when it does not.
    std::unique_ptr<ProgramRun> startSigningProgram(const SigningServices &services)
    {
        writeConfiguration(homePath("logs"), QStringLiteral(MODEL_PATH), QStringLiteral("mic"), 0, QString(),
                           services.configuration());
        writeReportingScene();
        checkout->writeSettings("[General]\nsigns_language_enabled=true\n");
        QProcessEnvironment env = environment();
        // Straight to the services, whatever proxy an earlier test's cloud left named.
        env.insert(QStringLiteral("no_grpc_proxy"), QStringLiteral("localhost,127.0.0.1"));
        env.insert(QStringLiteral("no_proxy"), QStringLiteral("localhost,127.0.0.1"));
        auto run = std::make_unique<ProgramRun>(QStringLiteral(PELMORA_TEST_PROGRAM), QStringList(), env);
        if (!waitFor(*run, [&run] { return run->countLines(QStringLiteral("scene state: ")) > 0; }))
            return nullptr;
        return run;
    }

    // On time-out the whole transcript goes to the log: a failure message holds only its start.
    static bool waitFor(ProgramRun &run, const std::function<bool()> &condition, int timeoutMs = SIGNING_WAIT_MS)
    {
        if (QTest::qWaitFor(condition, timeoutMs))
            return true;
        run.countLines(QString());
        qWarning().noquote() << run.transcript();
        return false;
    }

    // Until the avatar has had `count` descriptors, the session of signalling call `call` relayed.
    static bool waitForDescriptors(ProgramRun &run, SigningServices &services, int call, int count)
    {
        return waitFor(run, [&] {
            services.pump(call);
            return services.descriptors.size() >= count;
        });
    }

    // In place of the urgent file there, as writers of drop files do; with a line break.
    bool dropUrgent(const QString &text)
    {
        writeTestFile(homePath("staging"), text.toUtf8() + '\n');
        return ::rename(QFile::encodeName(homePath("staging")).constData(),
                        QFile::encodeName(homePath("sos.txt")).constData()) == 0;
    }

    // Announcements of the urgent text so far, as the text log of the run holds them.
    int announcements(const QString &text) const { return onlyTextLog().count(text + QLatin1String("\n\n")); }

    // At least `polls` more announcements of the urgent text from now on.
    bool waitForAnnouncements(ProgramRun &run, const QString &text, int polls)
    {
        const int target = announcements(text) + polls;
        return waitFor(run, [&] { return announcements(text) >= target; });
    }

    void quitAndExpectCleanExit(ProgramRun &run)
    {
        sendCommand(QByteArrayLiteral("quit"));
        QVERIFY2(run.waitForFinished(30000), qPrintable(run.transcript()));
        QVERIFY2(run.finishedNormally() && run.exitCode() == 0, qPrintable(run.transcript()));
        QVERIFY(!run.stderrLines().contains(QStringLiteral("App exited by watchdog")));
    }

private Q_SLOTS:
    void initTestCase()
    {
        // In the suite's network, on its abstract socket only: the programs reach it there.
        xserver = std::make_unique<XvfbServer>();
        QVERIFY2(!xserver->display().isEmpty(), "Xvfb did not start");
    }

    void init()
    {
        checkout = std::make_unique<ProgramCheckout>(CHECKOUT);
        QVERIFY(checkout->prepare());
        writeConfiguration(homePath("logs"));
        writeScene(QString());
    }

    void missingConfiguration()
    {
        if (QFileInfo::exists(QStringLiteral("/usr/local/share/pelmora/pelmora.xml")))
            QSKIP("an installed configuration exists on this machine");
        QVERIFY(QFile::remove(checkout->checkoutPath(QStringLiteral("configs/pelmora.xml"))));
        auto run = start();
        QVERIFY2(run->waitForFinished(30000), qPrintable(run->transcript()));
        QCOMPARE(run->exitCode(), 1);
        QVERIFY2(run->stderrLines().contains(QStringLiteral("Failed to load configuration file.")), qPrintable(run->transcript()));
        // No controller, no view: the scene never ran.
        QVERIFY(!run->transcript().contains(QStringLiteral("scene ready")));
        QVERIFY(!QFileInfo::exists(homePath("tmp/code.png")));
    }

    void missingVoiceActivityModel()
    {
        writeConfiguration(homePath("logs"), homePath("no-model.onnx"));
        auto run = start();
        QVERIFY2(run->waitForFinished(30000), qPrintable(run->transcript()));
        QVERIFY(run->finishedNormally());
        QCOMPARE(run->exitCode(), 2);
        const QString expected = QStringLiteral("Cannot load the voice-activity model \"%1\": ").arg(homePath("no-model.onnx"));
        const QStringList lines = run->stderrLines().filter(expected);
        QVERIFY2(lines.size() == 1 && lines.first().size() > expected.size(), qPrintable(run->transcript()));
        QVERIFY(!run->transcript().contains(QStringLiteral("scene ready")));
    }

    void contextAndRecognitionResultsSignals()
    {
        auto run = start();
        QVERIFY2(run->waitForLine(QStringLiteral("scene ready"), 30000), qPrintable(run->transcript()));
        const QString codePath = homePath("tmp/code.png");
        const QString expected = QStringLiteral("scene ready: deviceId=42 hideTextTime=180000 qrCodePath=%1 controller=true").arg(codePath);
        QVERIFY2(run->transcript().contains(expected), qPrintable(run->transcript()));

        ::kill(pid_t(run->pid()), SIGUSR2);
        QVERIFY2(run->waitForLine(QStringLiteral("LED interface is enabled: 0"), 10000), qPrintable(run->transcript()));
        ::kill(pid_t(run->pid()), SIGUSR1);
        QVERIFY2(run->waitForLine(QStringLiteral("LED interface is enabled: 1"), 10000), qPrintable(run->transcript()));
        quitAndExpectCleanExit(*run);
        QCOMPARE(run->stdoutLines().filter(QStringLiteral("LED interface")), (QStringList{QStringLiteral("LED interface is enabled: 0"),
                                                  QStringLiteral("LED interface is enabled: 1")}));

        // The guest code carries the same device number; the settings file is the owner's only.
        const QUrlQuery query(QUrl(decodeQrImage(codePath)).query());
        QCOMPARE(query.queryItemValue(QStringLiteral("id")), QStringLiteral("42"));
        QCOMPARE(query.queryItemValue(QStringLiteral("password"), QUrl::FullyDecoded), QStringLiteral("guest&42"));
        QCOMPARE(fileMode(codePath), mode_t(0600));
        QCOMPARE(fileMode(homePath("config/Halvaro/pelmora.conf")), mode_t(0600));
    }

    void unreadableDeviceIdIsZeroEverywhere()
    {
        QVERIFY(QFile::remove(homePath("device_id")));
        auto run = start();
        QVERIFY2(run->waitForLine(QStringLiteral("scene ready: deviceId=0 "), 30000), qPrintable(run->transcript()));
        const QUrlQuery query(QUrl(decodeQrImage(homePath("tmp/code.png"))).query());
        QCOMPARE(query.queryItemValue(QStringLiteral("id")), QStringLiteral("0"));
        quitAndExpectCleanExit(*run);
    }

    void sceneEndsTheProgram_data()
    {
        QTest::addColumn<QString>("onReady");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("quit") << "Qt.quit();" << 0;
        QTest::newRow("exit 3") << "Qt.exit(3);" << 3;
        QTest::newRow("exit 0") << "Qt.exit(0);" << 0;
    }

    void sceneEndsTheProgram()
    {
        QFETCH(QString, onReady);
        QFETCH(int, exitCode);
        writeScene(onReady);
        auto run = start();
        QVERIFY2(run->waitForFinished(30000), qPrintable(run->transcript()));
        QVERIFY(run->finishedNormally());
        QVERIFY2(run->transcript().contains(QStringLiteral("scene ready")), qPrintable(run->transcript()));
        QCOMPARE(run->exitCode(), exitCode);
        QVERIFY(!run->stderrLines().contains(QStringLiteral("App exited by watchdog")));
    }

    void sceneFillsTheScreen()
    {
        auto run = start();
        QVERIFY2(run->waitForLine(QStringLiteral("scene ready"), 30000), qPrintable(run->transcript()));
        QVERIFY2(run->transcript().contains(QStringLiteral("size=1280x720")), qPrintable(run->transcript()));
        const QImage screen = grabScreen();
        QCOMPARE(screen.size(), QSize(1280, 720));
        const QColor colour(SCENE_COLOUR);
        for (int y = 0; y < screen.height(); y += 16) {
            for (int x = 0; x < screen.width(); x += 16)
                QCOMPARE(QColor(screen.pixel(x, y)), colour);
        }
        QCOMPARE(QColor(screen.pixel(1279, 719)), colour);
        quitAndExpectCleanExit(*run);
    }

    // The development scene of the checkout: dark background, the device number and the guest
    // code, drawn over the whole screen.
    void developmentScene()
    {
        QVERIFY(copySceneFiles(QStringLiteral(PELMORA_SOURCE_DIR "/qml"), checkout->checkoutPath(QStringLiteral("qml"))));
        auto run = start();
        const QColor background(QStringLiteral("#0b0d10"));
        QImage screen;
        QDeadlineTimer deadline(30000);
        do {
            QTest::qWait(200);
            screen = grabScreen();
        } while (!deadline.hasExpired() && (screen.isNull() || QColor(screen.pixel(0, 0)) != background));
        QCOMPARE(QColor(screen.pixel(0, 0)), background);
        QCOMPARE(QColor(screen.pixel(1279, 719)), background);
        screen.save(QStringLiteral("development-scene.png"));

        // White module frame and text in the middle; the code itself decodes to the link.
        int white = 0;
        for (int y = 0; y < screen.height(); y += 4) {
            for (int x = 0; x < screen.width(); x += 4)
                white += QColor(screen.pixel(x, y)) == QColor(Qt::white);
        }
        QVERIFY(white > 1000);
        const QString link = decodeQrImage(QStringLiteral("development-scene.png"));
        QVERIFY2(link.contains(QStringLiteral("/chat?id=42&password=guest%2642")), qPrintable(link));
    }

    // Speech into the sound server: its partial text, then the sentence and its translation on
    // the screen and in the text log; then a typed text.
    void speechReachesTheScreen()
    {
        FakeRecognizerService recognition;
        FakeTranslationService translation;
        FakeCloud cloud;
        QVERIFY2(cloud.start({&recognition, &translation}), qPrintable(cloud.errorString()));
        PulseServer pulse;
        QVERIFY2(pulse.isRunning(), qPrintable(pulse.log()));

        FakeRecognitionScript script;
        script.responses = {FakeRecognizerService::response(FakeRecognizerService::Event::Partial, {QStringLiteral("сегодня хорошая")})};
        // The partial text stays until the test has seen it; the stream's end then makes it final.
        script.end = FakeRecognitionScript::End::WhenReleased;
        recognition.enqueue(script);
        translation.enqueue({{QStringLiteral("Good today.")}});

        FakeHttpServer bridge;
        QVERIFY(bridge.listen());
        writeReportingScene();
        writeConfiguration(homePath("logs"), QStringLiteral(MODEL_PATH), pulse.sourceName(), bridge.port());
        // Translation on, to English, as on a new device; the single microphone records the source.
        checkout->writeSettings("[General]\nusing_microphone_array=false\n");
        QProcessEnvironment env = environment();
        env.insert(QStringLiteral("PULSE_SERVER"), pulse.serverAddress());
        ProgramRun run(QStringLiteral(PELMORA_TEST_PROGRAM), QStringList(), env);
        QVERIFY2(run.waitForLine(QStringLiteral("Connected to microphone: ") + pulse.sourceName(), 30000), qPrintable(run.transcript()));
        QVERIFY2(run.waitForLine(QStringLiteral("scene state: "), 30000), qPrintable(run.transcript()));
        const QImage before = grabScreen();

        std::vector<int16_t> fed = silence(500);
        const std::vector<int16_t> speech = synthesizeSpeech(QStringLiteral("Сегодня хорошая погода"));
        fed.insert(fed.end(), speech.begin(), speech.end());
        pulse.feed(fed);

        QVERIFY2(run.waitForLine(QStringLiteral("\"partial\":\"сегодня хорошая\""), 30000), qPrintable(run.transcript()));
        const QImage withPartial = grabScreenOtherThan(before);
        QVERIFY(!withPartial.isNull() && withPartial != before);

        // The phrase has ended on the device's side.
        QVERIFY2(run.waitForLine(QStringLiteral("Finished writing"), 30000), qPrintable(run.transcript()));
        QCOMPARE(recognition.callCount(), 1);
        recognition.release();
        QVERIFY2(run.waitForLine(QStringLiteral("\"translation\":\"Good today.\""), 30000), qPrintable(run.transcript()));
        const QJsonObject state = lastSceneState(run);
        QCOMPARE(state.value(QStringLiteral("partial")).toString(), QString());
        const QJsonArray texts = state.value(QStringLiteral("texts")).toArray();
        QCOMPARE(texts.size(), 1);
        QCOMPARE(texts.at(0).toObject().value(QStringLiteral("text")).toString(), QStringLiteral("Сегодня хорошая."));
        QCOMPARE(texts.at(0).toObject().value(QStringLiteral("kind")).toString(), QStringLiteral("phrase"));
        const QImage withSentence = grabScreenOtherThan(withPartial);
        QVERIFY(!withSentence.isNull() && withSentence != withPartial);

        const FakeTranslationCall call = translation.call(0);
        QCOMPARE(call.texts, QStringList{QStringLiteral("Сегодня хорошая.")});
        QCOMPARE(call.sourceLanguageCode, QStringLiteral("ru"));
        QCOMPARE(call.targetLanguageCode, QStringLiteral("en"));

        sendCommand(QByteArrayLiteral("type Добрый день"));
        QVERIFY2(run.waitForLine(QStringLiteral("\"kind\":\"user\",\"text\":\"Добрый день\""), 30000), qPrintable(run.transcript()));
        // The picture of the scene that the README shows.
        grabScreen().save(QStringLiteral("scene.png"));
        quitAndExpectCleanExit(run);

        QCOMPARE(onlyTextLog(), QStringLiteral("Сегодня хорошая.\n+Добрый день\n"));
        // The phone got every published text too.
        QVERIFY(bridge.waitForRequests("/text", 2));
        QStringList published;
        for (const HttpRequest &request : bridge.requestsTo("/text"))
            published << QJsonDocument::fromJson(request.body).object().value(QStringLiteral("chat")).toObject()
                             .value(QStringLiteral("phrase")).toString();
        QCOMPARE(published, (QStringList{"Сегодня хорошая.", "+Добрый день"}));
    }

    // The scene's list keeps only the newest texts beyond its bound, the text log every one; a
    // translation that comes after older texts have left and newer ones have come still lands
    // on its phrase.
    void sceneKeepsTheNewestTexts()
    {
        FakeRecognizerService recognition;
        FakeTranslationService translation;
        FakeCloud cloud;
        QVERIFY2(cloud.start({&recognition, &translation}), qPrintable(cloud.errorString()));
        PulseServer pulse;
        QVERIFY2(pulse.isRunning(), qPrintable(pulse.log()));
        FakeRecognitionScript script;
        script.responses = {FakeRecognizerService::response(FakeRecognizerService::Event::Partial, {QStringLiteral("сегодня хорошая")})};
        script.end = FakeRecognitionScript::End::WhenReleased;
        recognition.enqueue(script);
        // Held until the test has typed two more texts.
        translation.enqueue({{QStringLiteral("Good today.")}, grpc::Status::OK, true});

        writeReportingScene();
        writeConfiguration(homePath("logs"), QStringLiteral(MODEL_PATH), pulse.sourceName());
        checkout->writeSettings("[General]\nusing_microphone_array=false\n");
        QProcessEnvironment env = environment();
        env.insert(QStringLiteral("PULSE_SERVER"), pulse.serverAddress());
        ProgramRun run(QStringLiteral(PELMORA_TEST_PROGRAM), QStringList(), env);
        QVERIFY2(run.waitForLine(QStringLiteral("Connected to microphone: ") + pulse.sourceName(), 30000), qPrintable(run.transcript()));
        QVERIFY2(run.waitForLine(QStringLiteral("scene state: "), 30000), qPrintable(run.transcript()));
        sendCommand(QByteArrayLiteral("maxTexts 3"));
        QVERIFY2(run.waitForLine(QStringLiteral("\"maxTexts\":3"), 30000), qPrintable(run.transcript()));

        const auto type = [&](const QString &text) {
            sendCommand("type " + text.toUtf8());
            return run.waitForLine(QStringLiteral("\"kind\":\"user\",\"text\":\"%1\"").arg(text), 30000);
        };
        for (const QString &text : {QStringLiteral("один"), QStringLiteral("два"), QStringLiteral("три")})
            QVERIFY2(type(text), qPrintable(run.transcript()));

        std::vector<int16_t> fed = silence(500);
        const std::vector<int16_t> speech = synthesizeSpeech(QStringLiteral("Сегодня хорошая погода"));
        fed.insert(fed.end(), speech.begin(), speech.end());
        pulse.feed(fed);
        QVERIFY2(run.waitForLine(QStringLiteral("Finished writing"), 30000), qPrintable(run.transcript()));
        recognition.release();
        QVERIFY2(run.waitForLine(QStringLiteral("\"kind\":\"phrase\",\"text\":\"Сегодня хорошая.\""), 30000), qPrintable(run.transcript()));
        QTRY_COMPARE_WITH_TIMEOUT(translation.callCount(), 1, 30000);
        QVERIFY2(type(QStringLiteral("четыре")), qPrintable(run.transcript()));
        QVERIFY2(type(QStringLiteral("пять")), qPrintable(run.transcript()));

        translation.release();
        QVERIFY2(run.waitForLine(QStringLiteral("\"translation\":\"Good today.\""), 30000), qPrintable(run.transcript()));
        const auto entries = [&run] {
            QStringList entries;
            for (const QJsonValue &entry : lastSceneState(run).value(QStringLiteral("texts")).toArray()) {
                const QJsonObject object = entry.toObject();
                entries << object.value(QStringLiteral("kind")).toString() + QLatin1Char(':') +
                               object.value(QStringLiteral("text")).toString() + QLatin1Char('/') +
                               object.value(QStringLiteral("translation")).toString();
            }
            return entries;
        };
        QCOMPARE(entries(), (QStringList{"phrase:Сегодня хорошая./Good today.", "user:четыре/", "user:пять/"}));

        QVERIFY2(type(QStringLiteral("шесть")), qPrintable(run.transcript()));
        QCOMPARE(entries(), (QStringList{"user:четыре/", "user:пять/", "user:шесть/"}));
        quitAndExpectCleanExit(run);
        QCOMPARE(onlyTextLog(), QStringLiteral("+один\n+два\n+три\nСегодня хорошая.\n+четыре\n+пять\n+шесть\n"));
    }

    // A speech service that answers a phrase and then holds its stream open: the next phrase
    // still reaches the service, the held phrase's text is shown and logged once, a microphone
    // switch asked by the phone meanwhile is carried out, the phone bridge is polled throughout
    // and the program ends normally.
    void stalledSpeechServiceKeepsTheDeviceServing()
    {
        FakeRecognizerService recognition;
        FakeCloud cloud;
        QVERIFY2(cloud.start({&recognition}), qPrintable(cloud.errorString()));
        PulseServer pulse;
        QVERIFY2(pulse.isRunning(), qPrintable(pulse.log()));
        using Event = FakeRecognizerService::Event;
        // Held for longer than the test runs; its text so far has to come out all the same.
        recognition.enqueue({{FakeRecognizerService::response(Event::Partial, {QStringLiteral("сегодня")}),
                              FakeRecognizerService::response(Event::Final, {QStringLiteral("сегодня хорошая погода")})},
                             FakeRecognitionScript::End::WhenReleased});
        recognition.enqueue({{FakeRecognizerService::response(Event::Partial, {QStringLiteral("завтра")}),
                              FakeRecognizerService::response(Event::Refinement, {QStringLiteral("Завтра дождь")})}});

        FakeHttpServer bridge;
        QVERIFY(bridge.listen());
        QElapsedTimer clock;
        clock.start();
        QList<qint64> polls;
        connect(&bridge, &FakeHttpServer::requestReceived, this, [&](const HttpRequest &request) {
            if (request.path == "/settings")
                polls.append(clock.elapsed());
        });
        writeReportingScene();
        // The array's recorder first; both microphones record the test source.
        writeConfiguration(homePath("logs"), QStringLiteral(MODEL_PATH), pulse.sourceName(), bridge.port(), pulse.sourceName());
        checkout->writeSettings("[General]\ntranslation_enabled=false\n");
        QProcessEnvironment env = environment();
        env.insert(QStringLiteral("PULSE_SERVER"), pulse.serverAddress());
        ProgramRun run(QStringLiteral(PELMORA_TEST_PROGRAM), QStringList(), env);
        QVERIFY2(run.waitForLine(QStringLiteral("scene state: "), 30000), qPrintable(run.transcript()));
        QTRY_VERIFY_WITH_TIMEOUT(pulse.hasRecordStream(), 20000);

        const std::vector<int16_t> speech = synthesizeSpeech(QStringLiteral("Сегодня хорошая погода"));
        std::vector<int16_t> fed = silence(500);
        fed.insert(fed.end(), speech.begin(), speech.end());
        const std::vector<int16_t> pause = silence(3000);
        fed.insert(fed.end(), pause.begin(), pause.end());
        fed.insert(fed.end(), speech.begin(), speech.end());
        const std::vector<int16_t> trailing = silence(1500);
        fed.insert(fed.end(), trailing.begin(), trailing.end());
        pulse.feed(fed);

        // The second phrase has begun while the first one's stream is held.
        QVERIFY2(run.waitForLine(QStringLiteral("Waiting for previous grpc thread to finish"), 60000), qPrintable(run.transcript()));
        const qint64 stallSeen = clock.elapsed();
        bridge.enqueueResponse("/settings", 200, "{\"usingMicrophoneArray\": false}");
        QVERIFY2(run.waitForLine(QStringLiteral("New using microphone array status: 0"), 15000), qPrintable(run.transcript()));
        QVERIFY2(run.waitForLine(QStringLiteral("Previous grpc thread finished"), 15000), qPrintable(run.transcript()));
        QTRY_COMPARE_WITH_TIMEOUT(recognition.callCount(), 2, 15000);
        QVERIFY(recognition.call(0).cancelled);

        QVERIFY2(run.waitForLine(QStringLiteral("\"text\":\"Завтра дождь.\""), 30000), qPrintable(run.transcript()));
        QJsonArray texts = lastSceneState(run).value(QStringLiteral("texts")).toArray();
        QCOMPARE(texts.size(), 2);
        QCOMPARE(texts.at(0).toObject().value(QStringLiteral("text")).toString(), QStringLiteral("Сегодня хорошая погода."));
        QCOMPARE(texts.at(1).toObject().value(QStringLiteral("text")).toString(), QStringLiteral("Завтра дождь."));

        // Polled once a second all along: no pause near the 30 s that a blocked main thread made.
        const qint64 end = clock.elapsed();
        QList<qint64> during;
        for (const qint64 at : polls) {
            if (at >= stallSeen - 2000)
                during.append(at);
        }
        QVERIFY(during.size() >= 2);
        for (int i = 1; i < during.size(); ++i)
            QVERIFY2(during.at(i) - during.at(i - 1) < 8000, qPrintable(QString::number(during.at(i) - during.at(i - 1))));
        QVERIFY(end - during.last() < 8000);

        quitAndExpectCleanExit(run);
        QCOMPARE(onlyTextLog(), QStringLiteral("Сегодня хорошая погода.\nЗавтра дождь.\n"));
    }

    // The buttons on the serial line and the phone drive the running program.
    void devicesDriveTheProgram()
    {
        FakeHttpServer bridge;
        QVERIFY(bridge.listen());
        SerialLine serial;
        QVERIFY2(serial.isConnected(), qPrintable(serial.log()));
        PulseServer pulse;
        QVERIFY2(pulse.isRunning(), qPrintable(pulse.log()));
        writeReportingScene();
        writeConfiguration(homePath("logs"), QStringLiteral(MODEL_PATH), pulse.sourceName(), bridge.port(), pulse.sourceName());
        QProcessEnvironment env = environment();
        env.insert(QStringLiteral("PULSE_SERVER"), pulse.serverAddress());
        ProgramRun run(QStringLiteral(PELMORA_TEST_PROGRAM), QStringList(), env);
        QVERIFY2(run.waitForLine(QStringLiteral("Serial port opened"), 30000), qPrintable(run.transcript()));
        QVERIFY2(run.waitForLine(QStringLiteral("scene state: "), 30000), qPrintable(run.transcript()));
        const double fontSize = lastSceneState(run).value(QStringLiteral("fontSize")).toDouble();
        QVERIFY(fontSize > 0);

        // The font-size button: the scene's text grows to twice its size.
        QVERIFY(serial.write("SB3S\r"));
        QVERIFY2(run.waitForLine(QStringLiteral("New font scale: 2"), 30000), qPrintable(run.transcript()));
        QVERIFY2(run.waitForLine(QStringLiteral("\"fontSize\":%1").arg(fontSize * 2), 30000), qPrintable(run.transcript()));
        QVERIFY(bridge.waitForRequests("/fonts", 2));
        QCOMPARE(QString::fromUtf8(bridge.requestsTo("/fonts").last().body), QStringLiteral("newScale=2"));

        // The phone asks for the single microphone: the array's recorder gives way to it.
        QVERIFY(bridge.waitForRequests("/microphone", 1));
        QCOMPARE(QString::fromUtf8(bridge.requestsTo("/microphone").first().body), QStringLiteral("usingMicrophoneArray=1"));
        bridge.enqueueResponse("/settings", 200, "{\"usingMicrophoneArray\": false}");
        QVERIFY2(run.waitForLine(QStringLiteral("New using microphone array status: 0"), 30000), qPrintable(run.transcript()));
        QVERIFY2(run.waitForLine(QStringLiteral("Connected to microphone: ") + pulse.sourceName(), 30000), qPrintable(run.transcript()));
        QVERIFY(bridge.waitForRequests("/microphone", 2));
        QCOMPARE(QString::fromUtf8(bridge.requestsTo("/microphone").last().body), QStringLiteral("usingMicrophoneArray=0"));

        // The phone disconnects: the pairing message is shown and published to the phone.
        bridge.enqueueResponse("/settings", 200, "{\"bluetoothConnected\": true}");
        bridge.enqueueResponse("/settings", 200, "{\"bluetoothConnected\": false}");
        QVERIFY2(run.waitForLine(QStringLiteral("\"text\":\"Системное сообщение: Для подключения телефона"), 30000),
                 qPrintable(run.transcript()));
        QVERIFY(bridge.waitForRequests("/text", 1));
        QVERIFY(QString::fromUtf8(bridge.requestsTo("/text").first().body).contains(QStringLiteral("«Пелмора №42»")));
        quitAndExpectCleanExit(run);
    }

    void urgentTextSignedOnce_data()
    {
        // What keeps the first requests from the avatar, and is then out of the way.
        QTest::addColumn<Obstacle>("obstacle");
        QTest::newRow("no network, then Ethernet") << Obstacle::NoNetwork;
        QTest::newRow("sign-in refused, then accepted") << Obstacle::SignInRefused;
        QTest::newRow("signalling session ends with an error, then a session works") << Obstacle::SessionFailed;
        // Each session ends right after its streamer: they start again after growing pauses
        // until the text is given up, and the urgent text's own back-off asks for it again
        // once the service works.
        QTest::newRow("sessions end after their streamer, then a session works") << Obstacle::SessionsEndAfterStreamer;
    }

    // The urgent text is announced at every poll; the real scene asks for its signing until a
    // request for that version of the file has reached the avatar (its show-text descriptor
    // sent), then no more while the file stays. A changed file is signed once more; the same
    // text once the file was gone is asked for again, once while its session is under way.
    void urgentTextSignedOnce()
    {
        QFETCH(Obstacle, obstacle);
        if (!privateNetworkError.isEmpty())
            SET_UP_FAILED(qPrintable(QStringLiteral("no private network: ") + privateNetworkError));
        SigningServices services;
        if (obstacle == Obstacle::SignInRefused)
            services.tokenService.setResponse(SIGN_IN_PATH, 401, tokensBody());
        QString why;
        QVERIFY2(services.start(&why), qPrintable(why));
        int avatarCall = 0;
        if (obstacle == Obstacle::SessionFailed) {
            services.signalling.enqueue({{}, FakeSignallingScript::End::AtOnce, grpc::Status(grpc::StatusCode::UNAVAILABLE, "busy")});
            avatarCall = 1;
        }
        const FakeSignallingScript avatarSession{services.avatar.responses, FakeSignallingScript::End::Never};
        if (obstacle == Obstacle::SessionsEndAfterStreamer)
            services.signalling.setDefaultScript({{services.avatar.responses.first()}, FakeSignallingScript::End::AfterResponses});
        else
            services.signalling.enqueue(avatarSession);

        if (obstacle != Obstacle::NoNetwork)
            QVERIFY(services.setEthernetUp(true));
        auto run = startSigningProgram(services);
        QVERIFY(run);
        const auto requests = [&run] { return run->countLines(SIGN_REQUEST_LINE); };

        const QString first = QStringLiteral("Пожар! Выходите");
        QVERIFY(dropUrgent(first));
        // Asked for again at later polls while nothing reaches the avatar.
        switch (obstacle) {
        case Obstacle::NoNetwork:
            QVERIFY(waitFor(*run, [&run] { return run->countLines(NO_NETWORK_LINE) >= 2; }));
            QCOMPARE(requests(), 0);
            QVERIFY(services.setEthernetUp(true));
            break;
        case Obstacle::SignInRefused:
            QVERIFY(waitFor(*run, [&services] { return services.tokenService.countTo(SIGN_IN_PATH) >= 2; }));
            services.tokenService.setResponse(SIGN_IN_PATH, 200, tokensBody());
            break;
        case Obstacle::SessionFailed:
            break;
        case Obstacle::SessionsEndAfterStreamer:
            QVERIFY(waitFor(*run, [&run] { return run->countLines(SESSIONS_GIVEN_UP_LINE) >= 1; }));
            // Not one session every few milliseconds.
            QVERIFY2(services.signalling.callCount() <= 10, qPrintable(QString::number(services.signalling.callCount())));
            // The next session, which the urgent text's back-off asks for a second later or more.
            avatarCall = services.signalling.callCount();
            services.signalling.setDefaultScript({});
            services.signalling.enqueue(avatarSession);
            break;
        }
        QVERIFY(waitForDescriptors(*run, services, avatarCall, 1));
        QCOMPARE(services.descriptors.first().value(QStringLiteral("text")).toString(), first + QLatin1Char('\n'));
        QCOMPARE(services.descriptors.first().value(QStringLiteral("isWrittenText")).toBool(), false);
        QCOMPARE(services.signalling.callCount(), avatarCall + 1);
        if (obstacle == Obstacle::SessionsEndAfterStreamer)
            QCOMPARE(run->countLines(SESSIONS_GIVEN_UP_LINE), 1);
        const int signedAt = requests();
        // The session goes on while the avatar signs; the file stays unchanged.
        QVERIFY(services.peer.sendBinary(avatarResponse(QStringLiteral("StartOfAnimation"))));
        QVERIFY(waitForAnnouncements(*run, first, 3));
        QCOMPARE(services.descriptors.size(), 1);
        QCOMPARE(requests(), signedAt);

        // A changed file, once, over the same data channel when the animation ends.
        const QString second = QStringLiteral("Пожар потушен");
        QVERIFY(dropUrgent(second));
        QVERIFY(waitFor(*run, [&] { return requests() == signedAt + 1; }));
        QVERIFY(services.peer.sendBinary(avatarResponse(QStringLiteral("EndOfAnimation"))));
        QVERIFY(waitFor(*run, [&] { return services.descriptors.size() == 2; }));
        QCOMPARE(services.descriptors.at(1).value(QStringLiteral("text")).toString(), second + QLatin1Char('\n'));
        // Its animation ends with nothing waiting: the session is stopped, and that asks for nothing.
        QVERIFY(services.peer.sendBinary(avatarResponse(QStringLiteral("StartOfAnimation"))));
        QVERIFY(services.peer.sendBinary(avatarResponse(QStringLiteral("EndOfAnimation"))));
        QVERIFY(waitFor(*run, [&] { return services.signalling.call(avatarCall).ended; }));
        QVERIFY(waitForAnnouncements(*run, second, 3));
        QCOMPARE(services.descriptors.size(), 2);
        QCOMPARE(requests(), signedAt + 1);

        // The same text once the file was gone is new: asked for once, and not again while it
        // waits in a session whose streamer has not come (the service's default script). A
        // message file is taken at the poll that first finds the urgent file gone, and is signed
        // like any text shown once: it opens that session.
        QVERIFY(QFile::remove(homePath("sos.txt")));
        writeTestFile(homePath("message1.txt"), "метка");
        QVERIFY(waitFor(*run, [this] { return !QFile::exists(homePath("message1.txt")); }));
        QVERIFY(dropUrgent(second));
        QVERIFY(waitFor(*run, [&] { return requests() == signedAt + 3; }));
        QVERIFY(waitForAnnouncements(*run, second, 3));
        QCOMPARE(requests(), signedAt + 3);
        QCOMPARE(services.signalling.callCount(), avatarCall + 2);
        quitAndExpectCleanExit(*run);
    }

    // The token service refuses every sign-in for a minute while the urgent file stays: the
    // device tries again after a growing wait, not at every poll, each refusal in the log, and
    // writes nothing to its settings, whose tokens do not change. Once the service accepts, the
    // text is signed once, within the wait then current.
    void refusedSignInBacksOff()
    {
        if (!privateNetworkError.isEmpty())
            SET_UP_FAILED(qPrintable(QStringLiteral("no private network: ") + privateNetworkError));
        SigningServices services;
        services.tokenService.setResponse(SIGN_IN_PATH, 401, QByteArray());
        QString why;
        QVERIFY2(services.start(&why), qPrintable(why));
        services.signalling.enqueue({services.avatar.responses, FakeSignallingScript::End::Never});
        QVERIFY(services.setEthernetUp(true));
        auto run = startSigningProgram(services);
        QVERIFY(run);

        const QString text = QStringLiteral("Пожар! Выходите");
        QVERIFY(dropUrgent(text));
        const auto signIns = [&services] { return services.tokenService.countTo(SIGN_IN_PATH); };
        QVERIFY(waitFor(*run, [&] { return signIns() == 1; }));
        const QString settingsPath = homePath("config/Halvaro/pelmora.conf");
        QString settings = fileVersion(settingsPath);
        QVERIFY(!settings.isEmpty());
        int settingsWrites = 0;
        QElapsedTimer refusing;
        refusing.start();
        QVERIFY(waitFor(
            *run,
            [&] {
                const QString now = fileVersion(settingsPath);
                settingsWrites += now != settings;
                settings = now;
                return refusing.elapsed() >= REFUSAL_MS;
            },
            REFUSAL_MS + SIGNING_WAIT_MS));
        const int refused = signIns();
        qInfo("%d sign-ins in %d ms of refusals", refused, REFUSAL_MS);
        // Waits of 1, 2, 4, 8, 16 and 32 s after the refusals: six or seven tries in a minute,
        // the poll's second on top of each wait; at every poll it was sixty.
        QVERIFY2(refused >= 4 && refused <= 8, qPrintable(QString::number(refused)));
        QCOMPARE(settingsWrites, 0);
        QCOMPARE(run->countLines(QStringLiteral("Wrong username/password: ")), refused);
        QCOMPARE(run->countLines(SIGN_REQUEST_LINE), refused);
        QCOMPARE(run->countLines(QStringLiteral("The urgent text was not signed; asking for it again in ")), refused);
        QCOMPARE(services.signalling.callCount(), 0);

        services.tokenService.setResponse(SIGN_IN_PATH, 200, tokensBody());
        // The next try comes within the longest wait and its poll.
        QVERIFY(waitFor(*run, [&] { return signIns() > refused; }, LONGEST_RETRY_WAIT_MS + SIGNING_WAIT_MS));
        QVERIFY(waitForDescriptors(*run, services, 0, 1));
        QCOMPARE(services.descriptors.first().value(QStringLiteral("text")).toString(), text + QLatin1Char('\n'));
        QVERIFY(waitForAnnouncements(*run, text, 3));
        QCOMPARE(services.descriptors.size(), 1);
        QCOMPARE(signIns(), refused + 1);
        QCOMPARE(run->countLines(SIGN_REQUEST_LINE), refused + 1);
        QCOMPARE(services.signalling.callCount(), 1);
        quitAndExpectCleanExit(*run);
        // The tokens that came are kept.
        QFile kept(settingsPath);
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QVERIFY(kept.readAll().contains("signs_access_token=access-new"));
    }

    // A signalling service that never sends the streamer: the session ends after its bound as a
    // failed one, and the urgent text is signed once a later session gets its streamer.
    void streamerThatNeverComes()
    {
        if (!privateNetworkError.isEmpty())
            SET_UP_FAILED(qPrintable(QStringLiteral("no private network: ") + privateNetworkError));
        SigningServices services;
        QString why;
        QVERIFY2(services.start(&why), qPrintable(why));
        services.signalling.enqueue({{}, FakeSignallingScript::End::Never});
        services.signalling.enqueue({services.avatar.responses, FakeSignallingScript::End::Never});
        QVERIFY(services.setEthernetUp(true));
        auto run = startSigningProgram(services);
        QVERIFY(run);

        const QString text = QStringLiteral("Пожар! Выходите");
        QVERIFY(dropUrgent(text));
        QVERIFY(waitFor(*run, [&] { return !services.signalling.call(0).requests.isEmpty(); }));
        QElapsedTimer waiting;
        waiting.start();
        QVERIFY(waitFor(*run, [&] { return run->countLines(NO_STREAMER_LINE) > 0; }, STREAMER_WAIT_MS + SIGNING_WAIT_MS));
        // A bound, not a guess at the service: not much before the minute.
        QVERIFY2(waiting.elapsed() > STREAMER_WAIT_MS * 9 / 10, qPrintable(QString::number(waiting.elapsed())));
        QVERIFY(waitFor(*run, [&] { return services.signalling.call(0).ended; }));
        QVERIFY(services.signalling.call(0).cancelled);

        QVERIFY(waitForDescriptors(*run, services, 1, 1));
        QCOMPARE(services.descriptors.first().value(QStringLiteral("text")).toString(), text + QLatin1Char('\n'));
        QVERIFY(waitForAnnouncements(*run, text, 3));
        QCOMPARE(services.descriptors.size(), 1);
        QCOMPARE(run->countLines(SIGN_REQUEST_LINE), 2);
        QCOMPARE(run->countLines(NO_STREAMER_LINE), 1);
        QCOMPARE(services.signalling.callCount(), 2);
        quitAndExpectCleanExit(*run);
    }

    // The urgent text waits while the avatar signs, and typed texts of more than a descriptor
    // takes come after it: the urgent text leaves the waiting text unsigned, is not counted as
    // shown and is asked for again, and a later descriptor carries all of it.
    void urgentTextCutFromTheWaitingText()
    {
        if (!privateNetworkError.isEmpty())
            SET_UP_FAILED(qPrintable(QStringLiteral("no private network: ") + privateNetworkError));
        SigningServices services;
        QString why;
        QVERIFY2(services.start(&why), qPrintable(why));
        services.signalling.enqueue({services.avatar.responses, FakeSignallingScript::End::Never});
        QVERIFY(services.setEthernetUp(true));
        auto run = startSigningProgram(services);
        QVERIFY(run);
        const auto type = [&](const QString &typed) {
            sendCommand("type " + typed.toUtf8());
            return waitFor(*run, [&] { return run->countLines(SIGN_REQUEST_LINE + QStringLiteral(" \"") + typed.left(20)) == 1; });
        };

        // A session that signs a typed text.
        QVERIFY(type(QStringLiteral("начало")));
        QVERIFY(waitForDescriptors(*run, services, 0, 1));
        QVERIFY(services.peer.sendBinary(avatarResponse(QStringLiteral("StartOfAnimation"))));

        const QString urgent = QStringLiteral("Пожар! Выходите");
        const QString urgentRequest = SIGN_REQUEST_LINE + QStringLiteral(" \"") + urgent;
        QVERIFY(dropUrgent(urgent));
        QVERIFY(waitFor(*run, [&] { return run->countLines(urgentRequest) == 1; }));
        const QString longer = QStringLiteral("длинный ").repeated(375).trimmed();
        const QString shorter = QStringLiteral("короткий ").repeated(166).trimmed();
        QVERIFY(urgent.size() + longer.size() + shorter.size() > 4096);
        QVERIFY(type(longer));
        QVERIFY(type(shorter));
        QVERIFY(waitFor(*run, [&] { return run->countLines(QStringLiteral("Waiting text too long")) == 1; }));
        // Asked for again at a later poll, and waits behind what is left.
        QVERIFY(waitFor(*run, [&] { return run->countLines(urgentRequest) == 2; }));
        QVERIFY(services.peer.sendBinary(avatarResponse(QStringLiteral("EndOfAnimation"))));
        QVERIFY(waitFor(*run, [&] { return services.descriptors.size() == 2; }));
        QCOMPARE(services.descriptors.at(1).value(QStringLiteral("text")).toString(),
                 shorter + QLatin1Char(' ') + urgent + QLatin1Char('\n'));
        // Signed now: not asked for again.
        QVERIFY(services.peer.sendBinary(avatarResponse(QStringLiteral("StartOfAnimation"))));
        QVERIFY(waitForAnnouncements(*run, urgent, 3));
        QCOMPARE(run->countLines(urgentRequest), 2);
        QCOMPARE(services.descriptors.size(), 2);
        QCOMPARE(services.signalling.callCount(), 1);
        quitAndExpectCleanExit(*run);
    }

    void textLogOfTheRun()
    {
        // Files for every second of the next minute, as an earlier run would leave them: the
        // run's own log must be one of them and keep what it held.
        const QDateTime now = QDateTime::currentDateTime();
        QSet<QString> earlier;
        for (int second = 0; second < 60; ++second) {
            const QString name = now.addSecs(second).toString(QStringLiteral("yyyy-MM-ddThh:mm:ss")) + QStringLiteral(".txt");
            writeTestFile(homePath("logs/") + name, "earlier run\n");
            earlier.insert(name);
        }
        auto run = start();
        QVERIFY2(run->waitForLine(QStringLiteral("scene ready"), 30000), qPrintable(run->transcript()));
        quitAndExpectCleanExit(*run);
        const QStringList names = QDir(homePath("logs")).entryList(QDir::Files);
        QCOMPARE(QSet<QString>(names.begin(), names.end()), earlier);
        for (const QString &name : names) {
            QFile file(homePath("logs/") + name);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), QByteArray("earlier run\n"));
        }
    }

    void textLogCreatedAtStart()
    {
        const QDateTime before = QDateTime::currentDateTime().addMSecs(-1000);
        auto run = start();
        QVERIFY2(run->waitForLine(QStringLiteral("scene ready"), 30000), qPrintable(run->transcript()));
        const QDateTime after = QDateTime::currentDateTime();
        const QStringList names = QDir(homePath("logs")).entryList(QDir::Files);
        QCOMPARE(names.size(), 1);
        const QDateTime named = QDateTime::fromString(names.first().chopped(4), QStringLiteral("yyyy-MM-ddThh:mm:ss"));
        QVERIFY2(named >= before && named <= after, qPrintable(names.first()));
        quitAndExpectCleanExit(*run);
    }

    void missingTextLogDirectory()
    {
        writeConfiguration(homePath("no-such-dir"));
        auto run = start();
        QVERIFY2(run->waitForLine(QStringLiteral("scene ready"), 30000), qPrintable(run->transcript()));
        quitAndExpectCleanExit(*run);
        QVERIFY(!QFileInfo::exists(homePath("no-such-dir")));
    }
};

int main(int argc, char *argv[])
{
    if (!opensslCleanupAtExitSkipped())
        std::fprintf(stderr, "OpenSSL's clean-up at exit is still on\n");
    enterPrivateDevicesOrExit();
    // While this is the only thread: every later one, and every program started, is born inside.
    // The avatar peer meets the program there; without it (no root) the signing test fails in
    // the full run, and is skipped elsewhere.
    if (!enterPrivateNetwork(&privateNetworkError))
        std::fprintf(stderr, "No private network: %s\n", qPrintable(privateNetworkError));
    QCoreApplication app(argc, argv);
    TstMain test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_main.moc"
