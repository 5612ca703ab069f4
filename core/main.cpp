/*
 * Starts the device program: it installs handlers that forward SIGUSR1 and SIGUSR2 through a
 * non-blocking pipe, loads the XML configuration, builds the one controller and shows the
 * full-screen QML scene with the controller and some settings exposed as context properties. Each
 * signal becomes one byte, 1 or 0, which a socket notifier on the main thread reads and turns into
 * enabling or disabling recognition results. After the event loop ends, the view and the notifier
 * are torn down before the controller, whose release runs inside VShutdownWatchdog::guard together
 * with the exit code.
 */
#include "v_config_reader.h"
#include "v_pelmora.h"
#include "v_qrcode_generator.h"
#include "v_shutdown_watchdog.h"
#include "v_signs_synthesis_facade.h"

#include <QCursor>
#include <QFileInfo>
#include <QGuiApplication>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickView>
#include <QScreen>
#include <QSocketNotifier>
#include <QUrl>
#include <QtPlatformHeaders/QEglFSFunctions>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <csignal>
#include <exception>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

namespace {

const QString CHECKOUT_DIR = QStringLiteral(PELMORA_CHECKOUT_DIR);
const QString INSTALL_DIR = QStringLiteral("/usr/local/share/pelmora");

// Sole owner of the controller; the pipe lambda checks it for null, so a request that arrives
// while no controller exists is dropped.
std::shared_ptr<VPelmora> pelmora;
// Read end, write end; both non-blocking.
int signalPipe[2] = {-1, -1};

// Runs inside signal handlers, so it calls only write(), which is async-signal-safe, and it
// restores errno so the interrupted code does not see the value change.
void writeSignalByte(char byte)
{
    const int savedErrno = errno;
    // A full pipe drops the request rather than block inside the handler.
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
    errno = savedErrno;
}

} // namespace

// Byte 1 asks for recognition results to be enabled; SIGUSR2 sends byte 0 to disable them.
void handler_sigusr1(int)
{
    writeSignalByte(1);
}

void handler_sigusr2(int)
{
    writeSignalByte(0);
}

namespace {

void installSignalHandlers()
{
    // O_NONBLOCK keeps the handler's write and the drain loop's read from ever waiting; O_CLOEXEC
    // keeps both ends out of child processes.
    if (::pipe2(signalPipe, O_NONBLOCK | O_CLOEXEC) != 0)
        qWarning("pipe2 failed: %s", strerror(errno));
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    // SA_RESTART makes system calls interrupted by these signals resume instead of failing with
    // EINTR.
    action.sa_flags = SA_RESTART;
    action.sa_handler = handler_sigusr1;
    sigaction(SIGUSR1, &action, nullptr);
    action.sa_handler = handler_sigusr2;
    sigaction(SIGUSR2, &action, nullptr);
}

// Drains the signal pipe; returns the bytes read, in arrival order.
QByteArray readSignalBytes()
{
    QByteArray bytes;
    char buffer[64];
    ssize_t count;
    // An empty non-blocking pipe makes read() return -1 with EAGAIN, which ends the loop, so the
    // call never waits.
    while ((count = ::read(signalPipe[0], buffer, sizeof buffer)) > 0)
        bytes.append(buffer, int(count));
    return bytes;
}

// Applies recognition-results requests on the main thread while the controller exists;
// requests that came before are discarded.
std::unique_ptr<QSocketNotifier> watchSignalPipe()
{
    readSignalBytes();
    auto notifier = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, [] {
        // Bytes are applied in arrival order, so the last one wins: SIGUSR1 followed by SIGUSR2
        // leaves results disabled.
        for (const char byte : readSignalBytes()) {
            if (pelmora)
                pelmora->enableRecognitionResults(byte == 1);
        }
    });
    return notifier;
}

void loadKeymap()
{
    // Only the eglfs platform provides this function; on any other platform the lookup yields null
    // and the default keymap stays.
    const auto load = reinterpret_cast<QEglFSFunctions::LoadKeymapType>(
        QGuiApplication::platformFunction(QEglFSFunctions::loadKeymapTypeIdentifier()));
    if (load)
        load(QStringLiteral("/usr/local/share/pelmora/ru.qmap"));
}

// The development copy below the checkout when it exists, else the installed one.
QString chooseFile(const QString &developmentPath, const QString &installedPath)
{
    // For example, the configuration resolves to configs/pelmora.xml below the checkout if that
    // file exists, otherwise to pelmora.xml under INSTALL_DIR.
    const QString development = CHECKOUT_DIR + QLatin1Char('/') + developmentPath;
    return QFileInfo::exists(development) ? development : installedPath;
}

// Reads the controller's values in their fixed order, the device number (read first) aside.
std::shared_ptr<VPelmora> buildController(const VConfigReader &config, unsigned deviceId)
{
    const QString soundDirectory = config.soundDirectory();
    const QString directoryWithTextLogs = config.directoryWithTextLogs();
    const QString yandexKey = config.yandexKey();
    const unsigned pressedThreshold = config.pressedThreshold();
    const unsigned unpressedThreshold = config.unpressedThreshold();
    const std::chrono::milliseconds pollingPeriod = config.pollingPeriod();
    const unsigned bluetoothServerPort = config.bluetoothServerPort();
    const QString microphoneArrayName = config.microphoneArrayName();
    const QString monoMicrophoneName = config.monoMicrophoneName();
    const QString xmppDomain = config.xmppDomain();
    const QString xmppHost = config.xmppHost();
    const unsigned boshPort = config.boshPort();
    const unsigned xmppPort = config.xmppPort();
    const QString xmppPassword = config.xmppPassword();
    const QString vadModelPath = config.vadModelPath();
    const float vadThreshold = config.vadThreshold();
    const QString signsGrpcTarget = config.signsGrpcTarget();
    const QString signsSsoServerUrl = config.signsSsoServerUrl();
    const QString signsGrpcCert = config.signsGrpcCert();
    const int agcTargetLevelDbfs = config.agcTargetLevelDbfs();
    return std::make_shared<VPelmora>(
        soundDirectory, directoryWithTextLogs, yandexKey, pressedThreshold, unpressedThreshold,
        pollingPeriod, bluetoothServerPort, deviceId, microphoneArrayName, monoMicrophoneName,
        xmppDomain, xmppHost, boshPort, xmppPort, xmppPassword, vadModelPath, vadThreshold,
        signsGrpcTarget, signsSsoServerUrl, signsGrpcCert, agcTargetLevelDbfs);
}

std::unique_ptr<QQuickView> createView(QGuiApplication &app)
{
    auto view = std::make_unique<QQuickView>();
    // quit from the scene only closes the window, which ends the event loop because the last
    // window has closed; exit(code) ends the loop with that code.
    QObject::connect(view->engine(), &QQmlEngine::quit, view.get(), &QWindow::close);
    QObject::connect(view->engine(), &QQmlEngine::exit, &app, &QCoreApplication::exit);
    // The root item follows the window size, and showFullScreen later sets that size to the
    // screen's.
    view->setResizeMode(QQuickView::SizeRootObjectToView);
    return view;
}

void setContextProperties(QQuickView &view, const VConfigReader &config, unsigned deviceId)
{
    QQmlContext *context = view.rootContext();
    // Passes a raw pointer, so the global must outlive the view; that is why the view is destroyed
    // first at exit.
    context->setContextProperty(QStringLiteral("pelmora"), pelmora.get());
    context->setContextProperty(QStringLiteral("deviceId"), config.deviceId());
    // The scene takes a 32-bit count; longer times (over 35791 minutes) mean "never hide".
    const qint64 hideTextTime = std::min<qint64>(config.hideTextTime().count(), INT32_MAX);
    context->setContextProperty(QStringLiteral("hideTextTime"), static_cast<qint32>(hideTextTime));
    const QString clientPassword = config.clientXmppPassword();
    context->setContextProperty(QStringLiteral("qrCodePath"),
                                VQRCodeGenerator::generateChatUrlCode(deviceId, clientPassword));
}

// Bare X servers without a window manager leave a full-screen window at its default size.
void showFullScreen(QQuickView &view)
{
    // screen() can be null; in that case only showFullScreen is called.
    if (const QScreen *screen = view.screen())
        view.setGeometry(screen->geometry());
    view.showFullScreen();
}

} // namespace

int main(int argc, char *argv[])
{
    // Runs before the application object exists, so a SIGUSR1 or SIGUSR2 during start-up is queued
    // in the pipe instead of taking the default action, which ends the process.
    installSignalHandlers();
    // Qt reads this attribute only while it creates the application object, so it must be set
    // before that.
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QGuiApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("pelmora"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("pelmora"));
    QCoreApplication::setApplicationVersion(QStringLiteral("1.0.0-94-g9330d3e"));
    QCoreApplication::setOrganizationName(QStringLiteral("Halvaro"));
    loadKeymap();
    // A blank override cursor hides the pointer everywhere in the application.
    const QCursor blankCursor(Qt::BlankCursor);
    QGuiApplication::setOverrideCursor(blankCursor);
    // The scene gets the call states; the one facade is the controller's.
    qmlRegisterUncreatableType<VSignsSynthesisFacade>("SignsSynthesis", 1, 0, "SignsSynthesisFacade",
                                                      QStringLiteral("Use the global one!"));

    VConfigReader config;
    // A missing or unparsable file, or a root element other than config, ends the program with
    // status 1.
    if (!config.loadConfig(chooseFile(QStringLiteral("configs/pelmora.xml"),
                                      INSTALL_DIR + QStringLiteral("/pelmora.xml")))) {
        qWarning("Failed to load configuration file.");
        return 1;
    }
    // Read once here and used both by the controller and for the QR code.
    const unsigned deviceId = config.deviceId();
    try {
        pelmora = buildController(config, deviceId);
    } catch (const std::exception &error) {
        // A component the program cannot run without (the voice-activity model) failed to load.
        qCritical("%s", error.what());
        return 2;
    }
    // Set up only after the controller exists; requests that arrived earlier are drained and
    // ignored.
    auto signalNotifier = watchSignalPipe();

    auto view = createView(app);
    setContextProperties(*view, config, deviceId);
    view->setSource(QUrl(chooseFile(QStringLiteral("qml/main.qml"),
                                    INSTALL_DIR + QStringLiteral("/qml/main.qml")),
                         QUrl::TolerantMode));
    showFullScreen(*view);
    const int exitCode = QGuiApplication::exec();

    // The view goes first because its context still points at the controller, and the notifier
    // next, so no signal byte reaches the controller while it is being destroyed.
    view.reset();
    signalNotifier.reset();
    VShutdownWatchdog::guard(
        [] {
            // Moving out empties the global before the destructor runs, so anything reading
            // pelmora during teardown sees null rather than an object that is being destroyed.
            std::shared_ptr<VPelmora> controller = std::move(pelmora);
            controller.reset();
        },
        exitCode);
    return exitCode;
}
