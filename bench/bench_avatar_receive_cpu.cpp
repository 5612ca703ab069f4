// CPU of the device's receive path for the avatar's video during one call, beside GStreamer doing
// the same job with the same stream in the same run.
//
// The stream: 640x480 VP8 at 30 frames/s and 1.5 Mbit/s, SMPTE bars scrolling sideways, so that
// every frame changes and the encoder spends its whole rate.
//
// The device: WebRTC's reception and VP8 decoding, the renderer's conversion to ARGB32 and its
// hand-over to the main thread, and a Qt Quick VideoOutput whose source is the renderer, as in the
// scene, in a QQuickView on an Xvfb server of the benchmark's own, so that the texture upload and
// the drawing count too. The view holds the scene's avatar panel alone (bench_avatar_panel.qml:
// the same VideoOutput, PreserveAspectFit, the panel's size at 1280x720), not the whole scene.
//
// The floor: bench_avatar_gst_floor, a process of its own fed an unencrypted copy of the same RTP
// packets over UDP: rtpjitterbuffer, rtpvp8depay, vp8dec, videoconvert to BGRA and glimagesink
// into a window of the panel's size on the same server. It leaves out what WebRTC adds around the
// media: DTLS-SRTP, ICE and RTCP.
//
// The avatar is a GStreamer webrtcbin peer in this process, on a private network of its own, so
// the benchmark needs root. Its threads are told apart from the device's by name
// (/proc/self/task/*/comm). Under Xvfb, OpenGL is Mesa's software rasterizer, whose "llvmpipe-N"
// threads do what a GPU does on the board; they are shown apart on both sides. Both sides run at
// once, measured over the same rounds; figures are medians over the rounds.
//
//   bench_avatar_receive_cpu [seconds]     (default 20)

#include "v_signs_voip_facade.h"
#include "v_video_renderer.h"

#include "avatar_peer.h"
#include "libsrtp_hold.h"
#include "private_network.h"
#include "xvfb_server.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QObject>
#include <QProcess>
#include <QQmlContext>
#include <QQmlError>
#include <QQuickView>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>

#include <api/make_ref_counted.h>
#include <rtc_base/logging.h>
#include <rtc_base/ssl_adapter.h>
#include <rtc_base/thread.h>
#include <rtc_base/time_utils.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <vector>

namespace {

constexpr int WAIT_MS = 20000;
// Past ICE, DTLS, the first key frame and the encoder's rate control settling.
constexpr int SETTLE_MS = 2000;
constexpr int DEFAULT_SECONDS = 20;
constexpr int ROUNDS = 5;
constexpr int WIDTH = 640;
constexpr int HEIGHT = 480;
constexpr int FRAMES_PER_SECOND = 30;
constexpr int BIT_RATE = 1500000;
// The scene's avatar panel at 1280x720: a square of min(0.22 x width, 300) pixels.
constexpr int PANEL_SIZE = 282;
// Where the floor listens, on the private network's loopback.
constexpr int FLOOR_PORT = 5004;
const QString PATTERN = QStringLiteral("smpte");
constexpr int SCROLL_PIXELS_PER_FRAME = 2;
// No server listens here; every real call has one.
const QString SILENT_ICE_SERVER = QStringLiteral("stun:192.0.2.11:3479");

constexpr double DEVICE_GOAL_PERCENT = 10;
constexpr double RATIO_GOAL = 2;
constexpr double BIT_RATE_GOAL = 1000000;

// ---- thread CPU, from /proc

struct ThreadTime
{
    QString name;
    qint64 ns = 0;
};
using Threads = std::map<int, ThreadTime>;

QByteArray readProcFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Every thread of a process with its CPU time so far (schedstat: nanoseconds on a CPU).
Threads threadTimes(qint64 pid)
{
    Threads threads;
    const QString taskDir = QStringLiteral("/proc/%1/task").arg(pid);
    const QStringList tids = QDir(taskDir).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &tid : tids) {
        const QString dir = taskDir + QLatin1Char('/') + tid;
        bool ok = false;
        const qint64 ns = readProcFile(dir + QStringLiteral("/schedstat")).split(' ').value(0).toLongLong(&ok);
        if (!ok)
            continue;
        threads[tid.toInt()] = ThreadTime{QString::fromUtf8(readProcFile(dir + QStringLiteral("/comm"))).trimmed(), ns};
    }
    return threads;
}

// GStreamer names its streaming threads after the pad ("queue0:src"); its clock, RTCP and GLib
// threads have names of their own. "SCTP ..." is the usrsctp inside GStreamer's sctp plugin: the
// device's WebRTC uses dcsctp, which has no threads.
bool isPeerThread(const QString &name)
{
    if (name.contains(QLatin1Char(':')))
        return true;
    static const QStringList prefixes = {QStringLiteral("Gst"),  QStringLiteral("gst"),
                                         QStringLiteral("pool"), QStringLiteral("gmain"),
                                         QStringLiteral("gdbus"), QStringLiteral("rtpsession"),
                                         QStringLiteral("SCTP ")};
    return std::any_of(prefixes.begin(), prefixes.end(),
                       [&name](const QString &prefix) { return name.startsWith(prefix); });
}

bool isRasterizerThread(const QString &name)
{
    return name.startsWith(QStringLiteral("llvmpipe"));
}

enum Side { DEVICE, PEER, FLOOR };

const char *sideName(Side side)
{
    static const char *const names[] = {"device", "peer", "floor"};
    return names[side];
}

// CPU of one side over a round, in ns; the rasterizer's share apart.
struct SideTime
{
    qint64 all = 0;
    qint64 rasterizer = 0;
};

// ns per side and thread name, over all rounds.
using NameTotals = std::map<std::pair<int, QString>, qint64>;

// Threads that began during the round count from zero; those that ended in it are lost.
void addThreads(const Threads &before, const Threads &after, bool ownProcess, SideTime sides[], NameTotals *names)
{
    const int mainTid = int(getpid());
    for (const auto &[tid, end] : after) {
        const auto start = before.find(tid);
        const qint64 used = end.ns - (start == before.end() ? 0 : start->second.ns);
        const Side side = !ownProcess ? FLOOR : (tid != mainTid && isPeerThread(end.name)) ? PEER : DEVICE;
        const bool rasterizer = isRasterizerThread(end.name);
        const QString name = ownProcess && tid == mainTid ? QStringLiteral("(main)")
                             : rasterizer                 ? QStringLiteral("llvmpipe-* (Mesa)")
                                                          : end.name;
        sides[side].all += used;
        if (rasterizer)
            sides[side].rasterizer += used;
        (*names)[{side, name}] += used;
    }
}

// ---- event loop helpers

bool waitFor(const std::function<bool()> &condition)
{
    const QDeadlineTimer deadline(WAIT_MS);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// Sleeps in the event loop, as the device's main thread does between frames.
void runEventLoop(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// ---- the floor's process

class Floor
{
public:
    ~Floor()
    {
        process.closeWriteChannel();
        if (!process.waitForFinished(5000))
            process.kill();
        process.waitForFinished(5000);
    }

    bool start()
    {
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Beside the device's window, which is at the left edge.
        process.start(QStringLiteral(PELMORA_GST_FLOOR),
                      {QString::number(FLOOR_PORT), QString::number(PANEL_SIZE), QString::number(PANEL_SIZE),
                       QString::number(PANEL_SIZE + 10)});
        return process.waitForStarted(WAIT_MS) && readLine() == "ready";
    }

    qint64 pid() const { return process.processId(); }

    // Frames that reached its sink and RTP bytes received so far; false when it does not answer.
    bool counters(long *frames, qint64 *bytes)
    {
        process.write("?\n");
        const QList<QByteArray> fields = readLine().split(' ');
        if (fields.size() != 2)
            return false;
        *frames = fields[0].toLong();
        *bytes = fields[1].toLongLong();
        return true;
    }

private:
    QByteArray readLine()
    {
        if (!waitFor([this] { return process.canReadLine() || process.state() == QProcess::NotRunning; }))
            return {};
        return process.readLine().trimmed();
    }

    QProcess process;
};

// ---- the device's side

// The renderer shown as the scene shows it; counts what is decoded and what is drawn.
class DeviceView
{
public:
    explicit DeviceView(VVideoRenderer &renderer)
    {
        QObject::connect(&renderer, &VVideoRenderer::videoFrameReceived, [this] { ++decoded; });
        QObject::connect(&view, &QQuickWindow::frameSwapped, [this] { ++swapped; });
        view.rootContext()->setContextProperty(QStringLiteral("remoteVideoRenderer"), &renderer);
        view.setResizeMode(QQuickView::SizeRootObjectToView);
        view.setGeometry(0, 0, PANEL_SIZE, PANEL_SIZE);
        view.setSource(QUrl::fromLocalFile(QStringLiteral(PELMORA_AVATAR_PANEL_QML)));
    }

    bool show()
    {
        for (const QQmlError &error : view.errors())
            std::fprintf(stderr, "%s\n", qPrintable(error.toString()));
        if (view.status() != QQuickView::Ready)
            return false;
        view.show();
        return true;
    }

    // Direct connections: the decoding thread and the render thread count.
    std::atomic<long> decoded{0};
    std::atomic<long> swapped{0};

private:
    QQuickView view;
};

// ---- rounds

struct Counters
{
    Threads own;
    Threads floor;
    qint64 bytesSent = 0;
    long decoded = 0;
    long swapped = 0;
    long floorFrames = 0;
    qint64 floorBytes = 0;
    qint64 wallNs = 0;
};

struct Round
{
    double seconds = 0;
    SideTime sides[3];
    double bitRate = 0;
    double decodedPerSecond = 0;
    double drawnPerSecond = 0;
    double floorPerSecond = 0;
    double floorBitRate = 0;
};

bool readCounters(const AvatarPeer &peer, const DeviceView &view, Floor &floor, const QElapsedTimer &clock,
                  Counters *counters)
{
    counters->wallNs = clock.nsecsElapsed();
    counters->own = threadTimes(getpid());
    counters->floor = threadTimes(floor.pid());
    counters->bytesSent = peer.videoBytesSent();
    counters->decoded = view.decoded;
    counters->swapped = view.swapped;
    return floor.counters(&counters->floorFrames, &counters->floorBytes);
}

Round roundBetween(const Counters &before, const Counters &after, NameTotals *names)
{
    Round round;
    round.seconds = double(after.wallNs - before.wallNs) / 1e9;
    addThreads(before.own, after.own, true, round.sides, names);
    addThreads(before.floor, after.floor, false, round.sides, names);
    round.bitRate = 8.0 * double(after.bytesSent - before.bytesSent) / round.seconds;
    round.floorBitRate = 8.0 * double(after.floorBytes - before.floorBytes) / round.seconds;
    round.decodedPerSecond = double(after.decoded - before.decoded) / round.seconds;
    round.drawnPerSecond = double(after.swapped - before.swapped) / round.seconds;
    round.floorPerSecond = double(after.floorFrames - before.floorFrames) / round.seconds;
    return round;
}

void connectCall(VSignsVoIpFacade &facade, AvatarPeer &peer, QObject &context)
{
    QObject::connect(&peer, &AvatarPeer::offerReady, &context,
                     [&facade](const QString &sdp) { facade.setCallOffer(sdp); });
    QObject::connect(&peer, &AvatarPeer::iceCandidateReady, &context,
                     [&facade](int index, const QString &mid, const QString &line) {
                         facade.addIceCandidate(mid, index, line);
                     });
    QObject::connect(&facade, &VSignsVoIpFacade::callAnswerReady, &context,
                     [&peer](const QString &sdp) { peer.setAnswer(sdp); }, Qt::QueuedConnection);
    QObject::connect(&facade, &VSignsVoIpFacade::iceCandidateReady, &context,
                     [&peer](const QString &, int index, const QString &line) {
                         peer.addIceCandidate(index, line);
                     },
                     Qt::QueuedConnection);
}

AvatarPeer::Options streamOptions()
{
    AvatarPeer::Options options;
    options.pattern = PATTERN;
    options.horizontalSpeed = SCROLL_PIXELS_PER_FRAME;
    options.bitRate = BIT_RATE;
    options.width = WIDTH;
    options.height = HEIGHT;
    options.framesPerSecond = FRAMES_PER_SECOND;
    options.rtpCopyTo = QStringLiteral("127.0.0.1:%1").arg(FLOOR_PORT);
    return options;
}

// One call, measured in rounds from SETTLE_MS after both sides drew their first frame.
bool measureCall(VSignsVoIpFacade &facade, DeviceView &view, Floor &floor, int seconds,
                 std::vector<Round> *rounds, NameTotals *names)
{
    AvatarPeer peer(streamOptions());
    QObject context;
    connectCall(facade, peer, context);
    if (!peer.start()) {
        std::fprintf(stderr, "The peer did not start: %s\n", qPrintable(peer.errorString()));
        return false;
    }
    long floorFrames = 0;
    qint64 floorBytes = 0;
    const bool flowing = waitFor([&] {
        return view.swapped > 0 && view.decoded > 0 && floor.counters(&floorFrames, &floorBytes) && floorFrames > 0;
    });
    if (!flowing) {
        std::fprintf(stderr, "No frame drawn on both sides within %d ms\n", WAIT_MS);
        facade.stopCall();
        return false;
    }
    runEventLoop(SETTLE_MS);

    QElapsedTimer clock;
    clock.start();
    Counters before;
    bool read = readCounters(peer, view, floor, clock, &before);
    const int roundMs = std::max(1000, seconds * 1000 / ROUNDS);
    for (int index = 0; read && index < ROUNDS; ++index) {
        runEventLoop(roundMs);
        Counters after;
        read = readCounters(peer, view, floor, clock, &after);
        rounds->push_back(roundBetween(before, after, names));
        before = std::move(after);
    }
    facade.stopCall();
    if (!read)
        std::fprintf(stderr, "The floor stopped answering\n");
    return read;
}

// ---- report

// Share of one core, in %.
double percent(qint64 ns, double seconds)
{
    return 100.0 * double(ns) / 1e9 / seconds;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double medianOf(const std::vector<Round> &rounds, const std::function<double(const Round &)> &value)
{
    std::vector<double> values;
    for (const Round &round : rounds)
        values.push_back(value(round));
    return median(values);
}

const char *verdict(bool met)
{
    return met ? "met" : "NOT met";
}

void printThreads(const NameTotals &names, double seconds)
{
    std::vector<std::pair<std::pair<int, QString>, qint64>> sorted(names.begin(), names.end());
    std::sort(sorted.begin(), sorted.end(), [](const auto &a, const auto &b) { return a.second > b.second; });
    std::printf("\nCPU by thread name over all rounds (%% of one core; threads of one name summed):\n");
    for (const auto &[key, ns] : sorted) {
        if (percent(ns, seconds) >= 0.05)
            std::printf("  %-6s %-20s %6.1f %%\n", sideName(Side(key.first)), qPrintable(key.second), percent(ns, seconds));
    }
}

void printRounds(const std::vector<Round> &rounds)
{
    std::printf("round  device %% (rasterizer)  floor %% (rasterizer)  ratio  ratio w/o rast.  peer %%  "
                "kbit/s  fps: decoded drawn floor\n");
    for (size_t index = 0; index < rounds.size(); ++index) {
        const Round &r = rounds[index];
        const SideTime &device = r.sides[DEVICE];
        const SideTime &floor = r.sides[FLOOR];
        std::printf("%5zu  %8.1f (%8.1f)     %7.1f (%8.1f)    %5.2f  %15.2f  %6.1f  %6.0f  %12.1f %5.1f %5.1f\n",
                    index + 1, percent(device.all, r.seconds), percent(device.rasterizer, r.seconds),
                    percent(floor.all, r.seconds), percent(floor.rasterizer, r.seconds),
                    double(device.all) / double(floor.all),
                    double(device.all - device.rasterizer) / double(floor.all - floor.rasterizer),
                    percent(r.sides[PEER].all, r.seconds), r.bitRate / 1000, r.decodedPerSecond,
                    r.drawnPerSecond, r.floorPerSecond);
    }
}

void print(const std::vector<Round> &rounds, const NameTotals &names)
{
    double seconds = 0;
    for (const Round &round : rounds)
        seconds += round.seconds;
    std::printf("avatar video: %dx%d VP8 at %d frames/s, target %d kbit/s, pattern \"%s\" scrolling %d px a "
                "frame; %zu rounds, %.1f s of one call\n",
                WIDTH, HEIGHT, FRAMES_PER_SECOND, BIT_RATE / 1000, qPrintable(PATTERN), SCROLL_PIXELS_PER_FRAME,
                rounds.size(), seconds);
    std::printf("device: WebRTC, renderer, Qt Quick VideoOutput %dx%d (PreserveAspectFit) in a QQuickView\n", PANEL_SIZE,
                PANEL_SIZE);
    std::printf("floor:  GStreamer udpsrc ! rtpjitterbuffer ! rtpvp8depay ! vp8dec ! videoconvert (BGRA) ! "
                "glimagesink %dx%d, same RTP packets\n\n",
                PANEL_SIZE, PANEL_SIZE);
    printRounds(rounds);
    printThreads(names, seconds);

    const auto cpu = [](Side side, bool withRasterizer) {
        return [side, withRasterizer](const Round &r) {
            const SideTime &time = r.sides[side];
            return percent(withRasterizer ? time.all : time.all - time.rasterizer, r.seconds);
        };
    };
    const double device = medianOf(rounds, cpu(DEVICE, false));
    const double deviceAll = medianOf(rounds, cpu(DEVICE, true));
    const double floor = medianOf(rounds, cpu(FLOOR, false));
    const double floorAll = medianOf(rounds, cpu(FLOOR, true));
    const double ratio = medianOf(rounds, [](const Round &r) {
        return double(r.sides[DEVICE].all - r.sides[DEVICE].rasterizer)
               / double(r.sides[FLOOR].all - r.sides[FLOOR].rasterizer);
    });
    const double ratioAll = medianOf(rounds, [](const Round &r) {
        return double(r.sides[DEVICE].all) / double(r.sides[FLOOR].all);
    });
    const double bitRate = medianOf(rounds, [](const Round &r) { return r.bitRate; });

    std::printf("\nmedians over the rounds (%% of one core):\n");
    std::printf("bit rate sent:       %7.0f kbit/s (RTP, headers included)    goal: >= %.0f kbit/s - %s\n",
                bitRate / 1000, BIT_RATE_GOAL / 1000, verdict(bitRate >= BIT_RATE_GOAL));
    std::printf("peer threads:        %7.1f %%   (GStreamer's sender in this process, not counted)\n",
                medianOf(rounds, cpu(PEER, true)));
    std::printf("device threads:      %7.1f %%   without the software rasterizer    goal: < %.0f %% - %s\n", device,
                DEVICE_GOAL_PERCENT, verdict(device < DEVICE_GOAL_PERCENT));
    std::printf("                     %7.1f %%   with it (llvmpipe, a GPU's work on the board)  - %s\n", deviceAll,
                verdict(deviceAll < DEVICE_GOAL_PERCENT));
    std::printf("GStreamer floor:     %7.1f %%   without the software rasterizer; %.1f %% with it\n", floor,
                floorAll);
    std::printf("ratio device/floor:  %7.2f     without the software rasterizer    goal: <= %.0f - %s\n", ratio,
                RATIO_GOAL, verdict(ratio <= RATIO_GOAL));
    std::printf("                     %7.2f     with it                             - %s\n", ratioAll,
                verdict(ratioAll <= RATIO_GOAL));
}

} // namespace

int main(int argc, char *argv[])
{
    QString error;
    if (!enterPrivateNetwork(&error)) {
        std::fprintf(stderr, "Cannot make the private network: %s\n", qPrintable(error));
        return EXIT_FAILURE;
    }
    const XvfbServer xserver;
    if (xserver.display().isEmpty()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return EXIT_FAILURE;
    }
    qputenv("DISPLAY", xserver.display().toUtf8());
    const QTemporaryDir runtimeDir;
    QFile::setPermissions(runtimeDir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", runtimeDir.path().toUtf8());
    // glimagesink would try Wayland first; Qt draws through GLX.
    qputenv("GST_GL_WINDOW", "x11");
    qputenv("GST_GL_PLATFORM", "glx");
    rtc::InitializeSSL();
    rtc::InitRandom(int(rtc::TimeMillis()));
    rtc::ThreadManager::Instance()->WrapCurrentThread();
    rtc::LogMessage::LogToDebug(rtc::LS_ERROR);
    if (!holdLibsrtpForWebRtc()) {
        std::fprintf(stderr, "Cannot initialise libsrtp for WebRTC\n");
        return EXIT_FAILURE;
    }

    QGuiApplication application(argc, argv);
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : DEFAULT_SECONDS;
    std::vector<Round> rounds;
    NameTotals names;
    bool measured = false;
    {
        Floor floor;
        if (!floor.start()) {
            std::fprintf(stderr, "The GStreamer floor did not start\n");
            return EXIT_FAILURE;
        }
        VVideoRenderer renderer(nullptr);
        DeviceView view(renderer);
        if (!view.show())
            return EXIT_FAILURE;
        const rtc::scoped_refptr<VSignsVoIpFacade> facade = rtc::make_ref_counted<VSignsVoIpFacade>(&renderer);
        facade->setTurnServer(SILENT_ICE_SERVER, QString(), QString());
        measured = measureCall(*facade, view, floor, seconds, &rounds, &names);
    }
    rtc::CleanupSSL();
    if (!measured)
        return EXIT_FAILURE;
    print(rounds, names);
    return EXIT_SUCCESS;
}
