// CPU of the device's process receiving the avatar's video during one call, beside GStreamer doing
// the same job with the same stream in the same run. Each side is a process of its own whose whole
// CPU is read by its own clock: every thread, those that ended during a round included.
//
// The stream: 640x480 VP8 at 30 frames/s and 1.5 Mbit/s, SMPTE bars scrolling sideways, so that
// every frame changes and the encoder spends its whole rate.
//
// The device (this executable with --device): WebRTC's reception and VP8 decoding through the
// VoIP facade, the renderer's conversion to ARGB32 and its hand-over to the main thread, and a Qt
// Quick VideoOutput whose source is the renderer, as in the scene, in a QQuickView on an Xvfb
// server of the benchmark's own, so that the texture upload and the drawing count too. The view
// holds the scene's avatar panel alone (bench_avatar_panel.qml: the same VideoOutput,
// PreserveAspectFit, the panel's size at 1280x720), not the whole scene. Under Xvfb, OpenGL is
// Mesa's software rasterizer, whose "llvmpipe-N" threads do what a GPU does on the board; they
// count, and their share is shown after the figures.
//
// The floor: bench_avatar_gst_floor, fed an unencrypted copy of the same RTP packets over UDP:
// rtpjitterbuffer, rtpvp8depay, vp8dec, videoconvert to BGRA and glimagesink into a window of the
// panel's size on the same server. It leaves out what WebRTC adds around the media: DTLS-SRTP, ICE
// and RTCP.
//
// The avatar is a GStreamer webrtcbin peer in this process, which counts for neither side. The
// offer, the answer and the candidates cross to the device over its standard input and output, one
// line each. Both peers meet on a private network of the benchmark's own, so it needs root. Both
// sides run at once, measured over the same rounds; figures are medians over the rounds.
//
//   bench_avatar_receive_cpu [seconds]     (default 20)

#include "v_signs_voip_facade.h"
#include "v_video_renderer.h"

#include "avatar_peer.h"
#include "private_network.h"
#include "process_cpu.h"
#include "unique_fd.h"
#include "xvfb_server.h"

#include <QCoreApplication>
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
#include <QSocketNotifier>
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
#include <memory>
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
// A line between the processes; an offer is a few kB.
constexpr int MAX_LINE_BYTES = 1 << 16;
const QString DEVICE_ARGUMENT = QStringLiteral("--device");

constexpr double DEVICE_GOAL_PERCENT = 10;
constexpr double RATIO_GOAL = 2;
constexpr double BIT_RATE_GOAL = 1000000;

// ---- the line channel between the benchmark and the device
//
// "offer <sdp>" and "candidate <m-line index> <mid> <line>" go to the device; "ready",
// "answer <sdp>", "candidate <m-line index> <line>" and "frames <decoded> <drawn>" (the answer to
// "?") come back. Texts travel in base64, so that the SDP's line breaks stay inside one line; no
// side writes them anywhere else.

QByteArray field(const QString &text)
{
    return text.toUtf8().toBase64();
}

QString text(const QByteArray &field)
{
    return QString::fromUtf8(QByteArray::fromBase64(field));
}

// Sleeps in the event loop, serving the processes' lines meanwhile.
void runEventLoop(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

bool waitFor(const std::function<bool()> &condition, int pollMs = 1)
{
    const QDeadlineTimer deadline(WAIT_MS);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        runEventLoop(pollMs);
    }
    return true;
}

// ---- the device's process

// The facade writes its log lines to standard output: the channel keeps the original descriptor,
// and standard output goes to standard error, before anything is written.
UniqueFd takeStandardOutput()
{
    UniqueFd channel(::dup(STDOUT_FILENO));
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    return channel;
}

// The benchmark's end of the channel, on the device's main thread.
class ParentChannel
{
public:
    // Answers a line with a line, or with nothing.
    using LineHandler = std::function<QByteArray(const QList<QByteArray> &words)>;

    ParentChannel(UniqueFd output, LineHandler handler)
        : handler(std::move(handler))
        , output(std::move(output))
        , input(STDIN_FILENO, QSocketNotifier::Read)
    {
        QObject::connect(&input, &QSocketNotifier::activated, [this] { read(); });
    }

    void send(const QByteArray &line)
    {
        const QByteArray bytes = line + '\n';
        for (int written = 0; written < bytes.size();) {
            const ssize_t count = ::write(output.get(), bytes.constData() + written, size_t(bytes.size() - written));
            if (count <= 0)
                return;
            written += int(count);
        }
    }

private:
    // The end of the input, or a line past the limit, ends the device.
    void read()
    {
        char buffer[4096];
        const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (count <= 0) {
            input.setEnabled(false);
            QCoreApplication::quit();
            return;
        }
        pending.append(buffer, int(count));
        int end;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QByteArray line = pending.left(end);
            pending.remove(0, end + 1);
            const QByteArray answer = handler(line.split(' '));
            if (!answer.isEmpty())
                send(answer);
        }
        if (pending.size() > MAX_LINE_BYTES) {
            std::fprintf(stderr, "device: a line of more than %d bytes\n", MAX_LINE_BYTES);
            QCoreApplication::quit();
        }
    }

    const LineHandler handler;
    const UniqueFd output;
    QSocketNotifier input;
    QByteArray pending;
};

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

// The facade's signals come on WebRTC's signalling thread; context, on the main thread, takes them.
void connectToParent(VSignsVoIpFacade &facade, ParentChannel &parent, QObject &context)
{
    QObject::connect(&facade, &VSignsVoIpFacade::callAnswerReady, &context,
                     [&parent](const QString &sdp) { parent.send("answer " + field(sdp)); }, Qt::QueuedConnection);
    QObject::connect(&facade, &VSignsVoIpFacade::iceCandidateReady, &context,
                     [&parent](const QString &, int index, const QString &line) {
                         parent.send("candidate " + QByteArray::number(index) + ' ' + field(line));
                     },
                     Qt::QueuedConnection);
}

QByteArray serveParent(const QList<QByteArray> &words, VSignsVoIpFacade &facade, const DeviceView &view)
{
    if (words[0] == "?")
        return "frames " + QByteArray::number(qlonglong(view.decoded)) + ' ' +
               QByteArray::number(qlonglong(view.swapped));
    if (words[0] == "offer" && words.size() == 2)
        facade.setCallOffer(text(words[1]));
    else if (words[0] == "candidate" && words.size() == 4)
        facade.addIceCandidate(text(words[2]), words[1].toInt(), text(words[3]));
    return {};
}

int runDevice(int argc, char *argv[])
{
    UniqueFd output = takeStandardOutput();
    rtc::InitializeSSL();
    rtc::InitRandom(int(rtc::TimeMillis()));
    rtc::ThreadManager::Instance()->WrapCurrentThread();
    rtc::LogMessage::LogToDebug(rtc::LS_ERROR);
    int code = EXIT_FAILURE;
    {
        QGuiApplication application(argc, argv);
        VVideoRenderer renderer(nullptr);
        DeviceView view(renderer);
        const rtc::scoped_refptr<VSignsVoIpFacade> facade = rtc::make_ref_counted<VSignsVoIpFacade>(&renderer);
        facade->setTurnServer(SILENT_ICE_SERVER, QString(), QString());
        ParentChannel parent(std::move(output), [&facade, &view](const QList<QByteArray> &words) {
            return serveParent(words, *facade, view);
        });
        QObject context;
        connectToParent(*facade, parent, context);
        if (view.show()) {
            parent.send("ready");
            code = QGuiApplication::exec();
        }
        facade->stopCall();
    }
    rtc::CleanupSSL();
    return code;
}

// ---- the benchmark's side

// A measured process: its standard input and output are a line channel to the benchmark, its
// standard error is passed through; it ends when its input does.
class MeasuredProcess
{
public:
    using LineHandler = std::function<void(const QList<QByteArray> &words)>;

    explicit MeasuredProcess(LineHandler handler = {}) : handler(std::move(handler))
    {
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        reading = QObject::connect(&process, &QProcess::readyReadStandardOutput, [this] { readLines(); });
    }

    ~MeasuredProcess()
    {
        QObject::disconnect(reading);
        process.closeWriteChannel();
        if (!process.waitForFinished(WAIT_MS))
            process.kill();
        process.waitForFinished(WAIT_MS);
    }
    MeasuredProcess(const MeasuredProcess &) = delete;
    MeasuredProcess &operator=(const MeasuredProcess &) = delete;

    // Until it says "ready".
    bool start(const QString &program, const QStringList &arguments)
    {
        process.start(program, arguments);
        if (!process.waitForStarted(WAIT_MS))
            return false;
        clock = std::make_unique<ProcessCpuClock>(process.processId());
        return clock->isValid() && waitFor([this] { return ready || !running(); }) && ready;
    }

    void send(const QByteArray &line) { process.write(line + '\n'); }

    // Its counts of frames ("frames ..."), asked now; empty when it does not answer in time.
    std::vector<long> frames()
    {
        const long expected = answers + 1;
        send("?");
        if (!waitFor([&] { return answers >= expected || !running(); }) || answers < expected)
            return {};
        return lastFrames;
    }

    // Its whole CPU time so far in ns, every thread counted.
    qint64 cpuNs() const { return clock ? clock->nanoseconds() : -1; }
    qint64 pid() const { return process.processId(); }
    bool running() const { return process.state() == QProcess::Running; }

private:
    void readLines()
    {
        while (process.canReadLine()) {
            const QList<QByteArray> words = process.readLine(MAX_LINE_BYTES).trimmed().split(' ');
            if (words[0] == "ready") {
                ready = true;
            } else if (words[0] == "frames") {
                lastFrames.clear();
                for (int index = 1; index < words.size(); ++index)
                    lastFrames.push_back(words[index].toLong());
                ++answers;
            } else if (handler) {
                handler(words);
            }
        }
        if (process.bytesAvailable() > MAX_LINE_BYTES) {
            std::fprintf(stderr, "a line of more than %d bytes from process %lld\n", MAX_LINE_BYTES, pid());
            process.kill();
        }
    }

    const LineHandler handler;
    QProcess process;
    QMetaObject::Connection reading;
    std::unique_ptr<ProcessCpuClock> clock;
    bool ready = false;
    long answers = 0;
    std::vector<long> lastFrames;
};

// CPU in ns of those threads of a process whose name begins so, alive at the time; from /proc.
qint64 threadsCpuNs(qint64 pid, const QString &prefix)
{
    qint64 sum = 0;
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString &tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(tid + QStringLiteral("/comm")));
        QFile schedstat(tasks.filePath(tid + QStringLiteral("/schedstat")));
        if (!comm.open(QIODevice::ReadOnly) || !comm.readAll().startsWith(prefix.toUtf8()) ||
            !schedstat.open(QIODevice::ReadOnly))
            continue;
        // Its first field: nanoseconds on a CPU.
        sum += schedstat.readAll().split(' ').value(0).toLongLong();
    }
    return sum;
}

struct Sample
{
    qint64 wallNs = 0;
    qint64 deviceNs = 0;
    qint64 floorNs = 0;
    qint64 deviceRasterizerNs = 0;
    qint64 floorRasterizerNs = 0;
    qint64 bytesSent = 0;
    std::vector<long> deviceFrames; // decoded, drawn
    std::vector<long> floorFrames;  // drawn
};

struct Round
{
    double seconds = 0;
    double device = 0; // % of one core
    double floor = 0;
    double ratio = 0; // device / floor
    double deviceRasterizer = 0;
    double floorRasterizer = 0;
    double bitRate = 0;
    double deviceDecoded = 0; // frames/s
    double deviceDrawn = 0;
    double floorDrawn = 0;
};

const QString RASTERIZER_THREADS = QStringLiteral("llvmpipe-");

bool sample(MeasuredProcess &device, MeasuredProcess &floor, const AvatarPeer &peer, const QElapsedTimer &clock,
            Sample *taken)
{
    taken->wallNs = clock.nsecsElapsed();
    taken->deviceNs = device.cpuNs();
    taken->floorNs = floor.cpuNs();
    taken->deviceRasterizerNs = threadsCpuNs(device.pid(), RASTERIZER_THREADS);
    taken->floorRasterizerNs = threadsCpuNs(floor.pid(), RASTERIZER_THREADS);
    taken->bytesSent = peer.videoBytesSent();
    taken->deviceFrames = device.frames();
    taken->floorFrames = floor.frames();
    return taken->deviceNs >= 0 && taken->floorNs >= 0 && taken->deviceFrames.size() == 2 &&
           taken->floorFrames.size() == 1;
}

Round roundBetween(const Sample &before, const Sample &after)
{
    Round round;
    round.seconds = double(after.wallNs - before.wallNs) / 1e9;
    const auto percent = [&round](qint64 from, qint64 to) { return 100.0 * double(to - from) / 1e9 / round.seconds; };
    const auto perSecond = [&round](long from, long to) { return double(to - from) / round.seconds; };
    round.device = percent(before.deviceNs, after.deviceNs);
    round.floor = percent(before.floorNs, after.floorNs);
    round.ratio = round.device / round.floor;
    round.deviceRasterizer = percent(before.deviceRasterizerNs, after.deviceRasterizerNs);
    round.floorRasterizer = percent(before.floorRasterizerNs, after.floorRasterizerNs);
    round.bitRate = 8.0 * double(after.bytesSent - before.bytesSent) / round.seconds;
    round.deviceDecoded = perSecond(before.deviceFrames[0], after.deviceFrames[0]);
    round.deviceDrawn = perSecond(before.deviceFrames[1], after.deviceFrames[1]);
    round.floorDrawn = perSecond(before.floorFrames[0], after.floorFrames[0]);
    return round;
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

void handleDevice(const QList<QByteArray> &words, AvatarPeer &peer)
{
    if (words[0] == "answer" && words.size() == 2 && !peer.setAnswer(text(words[1])))
        std::fprintf(stderr, "The peer refused the answer: %s\n", qPrintable(peer.errorString()));
    else if (words[0] == "candidate" && words.size() == 3)
        peer.addIceCandidate(words[1].toInt(), text(words[2]));
}

void connectCall(AvatarPeer &peer, MeasuredProcess &device, QObject &context)
{
    QObject::connect(&peer, &AvatarPeer::offerReady, &context,
                     [&device](const QString &sdp) { device.send("offer " + field(sdp)); });
    QObject::connect(&peer, &AvatarPeer::iceCandidateReady, &context,
                     [&device](int index, const QString &mid, const QString &line) {
                         device.send("candidate " + QByteArray::number(index) + ' ' + field(mid) + ' ' + field(line));
                     });
}

// One call, measured in rounds from SETTLE_MS after both sides drew their first frame.
bool measureCall(int seconds, std::vector<Round> *rounds)
{
    MeasuredProcess floor;
    // Beside the device's window, which is at the left edge.
    if (!floor.start(QStringLiteral(PELMORA_GST_FLOOR),
                     {QString::number(FLOOR_PORT), QString::number(PANEL_SIZE), QString::number(PANEL_SIZE),
                      QString::number(PANEL_SIZE + 10)})) {
        std::fprintf(stderr, "The GStreamer floor did not start\n");
        return false;
    }
    AvatarPeer peer(streamOptions());
    MeasuredProcess device([&peer](const QList<QByteArray> &words) { handleDevice(words, peer); });
    if (!device.start(QCoreApplication::applicationFilePath(), {DEVICE_ARGUMENT})) {
        std::fprintf(stderr, "The device did not start\n");
        return false;
    }
    QObject context;
    connectCall(peer, device, context);
    if (!peer.start()) {
        std::fprintf(stderr, "The peer did not start: %s\n", qPrintable(peer.errorString()));
        return false;
    }
    const bool flowing = waitFor(
        [&] {
            const std::vector<long> deviceFrames = device.frames();
            const std::vector<long> floorFrames = floor.frames();
            return deviceFrames.size() == 2 && deviceFrames[0] > 0 && deviceFrames[1] > 0 &&
                   floorFrames.size() == 1 && floorFrames[0] > 0;
        },
        50);
    if (!flowing) {
        std::fprintf(stderr, "No frame drawn on both sides within %d ms\n", WAIT_MS);
        return false;
    }
    runEventLoop(SETTLE_MS);

    QElapsedTimer clock;
    clock.start();
    Sample before;
    bool taken = sample(device, floor, peer, clock, &before);
    const int roundMs = std::max(1000, seconds * 1000 / ROUNDS);
    for (int index = 0; taken && index < ROUNDS; ++index) {
        runEventLoop(roundMs);
        Sample after;
        taken = sample(device, floor, peer, clock, &after);
        if (taken)
            rounds->push_back(roundBetween(before, after));
        before = std::move(after);
    }
    // Its sockets go silent; the device then ends with its input.
    peer.stop();
    if (!taken)
        std::fprintf(stderr, "The device or the floor stopped answering\n");
    return taken;
}

// ---- report

double median(const std::vector<Round> &rounds, double Round::*value)
{
    std::vector<double> values;
    for (const Round &round : rounds)
        values.push_back(round.*value);
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

const char *verdict(bool met)
{
    return met ? "met" : "NOT met";
}

void print(const std::vector<Round> &rounds)
{
    double seconds = 0;
    for (const Round &round : rounds)
        seconds += round.seconds;
    std::printf("avatar video: %dx%d VP8 at %d frames/s, target %d kbit/s, pattern \"%s\" scrolling %d px a "
                "frame; %zu rounds, %.1f s of one call\n",
                WIDTH, HEIGHT, FRAMES_PER_SECOND, BIT_RATE / 1000, qPrintable(PATTERN), SCROLL_PIXELS_PER_FRAME,
                rounds.size(), seconds);
    std::printf("device: a process of WebRTC, the renderer and a Qt Quick VideoOutput %dx%d (PreserveAspectFit) in "
                "a QQuickView\n",
                PANEL_SIZE, PANEL_SIZE);
    std::printf("floor:  a process of GStreamer udpsrc ! rtpjitterbuffer ! rtpvp8depay ! vp8dec ! videoconvert (BGRA) "
                "! glimagesink %dx%d, the same RTP packets\n",
                PANEL_SIZE, PANEL_SIZE);
    std::printf("CPU of each whole process by its own clock, every thread counted, %% of one core\n\n");
    std::printf("round  device %%  floor %%  ratio  kbit/s sent  frames/s drawn: device floor\n");
    for (size_t index = 0; index < rounds.size(); ++index) {
        const Round &r = rounds[index];
        std::printf("%5zu  %8.1f  %7.1f  %5.2f  %11.0f  %22.1f %5.1f\n", index + 1, r.device, r.floor,
                    r.ratio, r.bitRate / 1000, r.deviceDrawn, r.floorDrawn);
    }

    const double bitRate = median(rounds, &Round::bitRate);
    const double device = median(rounds, &Round::device);
    const double ratio = median(rounds, &Round::ratio);
    std::printf("\nmedians over the rounds:\n");
    std::printf("bit rate sent:       %7.0f kbit/s (RTP, headers included)  goal: >= %.0f kbit/s - %s\n",
                bitRate / 1000, BIT_RATE_GOAL / 1000, verdict(bitRate >= BIT_RATE_GOAL));
    std::printf("device process:      %7.1f %% of one core                   goal: < %.0f %% - %s\n", device,
                DEVICE_GOAL_PERCENT, verdict(device < DEVICE_GOAL_PERCENT));
    std::printf("GStreamer floor:     %7.1f %% of one core\n", median(rounds, &Round::floor));
    std::printf("ratio device/floor:  %7.2f                                 goal: <= %.0f - %s\n", ratio, RATIO_GOAL,
                verdict(ratio <= RATIO_GOAL));
    std::printf("frames/s:            device %.1f decoded, %.1f drawn; floor %.1f drawn\n",
                median(rounds, &Round::deviceDecoded), median(rounds, &Round::deviceDrawn),
                median(rounds, &Round::floorDrawn));
    std::printf("of which Mesa's software rasterizer (llvmpipe-* threads, a GPU's work on the board): device %.1f %%, "
                "floor %.1f %%\n",
                median(rounds, &Round::deviceRasterizer), median(rounds, &Round::floorRasterizer));
}

int runBenchmark(int argc, char *argv[])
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
    // For the device and the floor, which inherit this environment and the private network.
    qputenv("DISPLAY", xserver.display().toUtf8());
    const QTemporaryDir runtimeDir;
    QFile::setPermissions(runtimeDir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", runtimeDir.path().toUtf8());
    // glimagesink would try Wayland first; Qt draws through GLX.
    qputenv("GST_GL_WINDOW", "x11");
    qputenv("GST_GL_PLATFORM", "glx");

    QCoreApplication application(argc, argv);
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : DEFAULT_SECONDS;
    std::printf("load average at the start: %s\n", qPrintable(loadAverage()));
    std::vector<Round> rounds;
    if (!measureCall(seconds, &rounds))
        return EXIT_FAILURE;
    print(rounds);
    std::printf("load average at the end: %s\n", qPrintable(loadAverage()));
    return EXIT_SUCCESS;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc > 1 && QString::fromLocal8Bit(argv[1]) == DEVICE_ARGUMENT)
        return runDevice(argc, argv);
    return runBenchmark(argc, argv);
}
