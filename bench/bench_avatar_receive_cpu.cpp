// CPU of the device's receive path for the avatar's video during one call: WebRTC's reception and
// VP8 decoding, the renderer's conversion to ARGB32 and its presentation on the main thread to a
// surface that accepts every frame and draws nothing. The avatar is a GStreamer webrtcbin peer in
// this process, on a private network of its own, so it needs root.
//
// The peer's encoding runs in this process too, so the whole process's CPU overstates the
// device's. The peer cannot stream without a device to answer it, so there is no baseline of the
// peer alone to subtract: the threads are told apart by name instead (/proc/self/task/*/comm).
//
//   bench_avatar_receive_cpu [seconds]     (default 20)

#include "v_signs_voip_facade.h"
#include "v_video_renderer.h"

#include "avatar_peer.h"
#include "libsrtp_hold.h"
#include "private_network.h"

#include <QAbstractVideoSurface>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QObject>
#include <QSize>
#include <QTimer>
#include <QVideoSurfaceFormat>

#include <api/make_ref_counted.h>
#include <rtc_base/logging.h>
#include <rtc_base/ssl_adapter.h>
#include <rtc_base/thread.h>
#include <rtc_base/time_utils.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr int WAIT_MS = 20000;
// Past ICE, DTLS and the first key frame before the measurement starts.
constexpr int SETTLE_MS = 1000;
constexpr int DEFAULT_SECONDS = 20;
// Moving, unlike the single colours, so that the decoder has real work.
const QString PATTERN = QStringLiteral("ball");
// No server listens here; every real call has one.
const QString SILENT_ICE_SERVER = QStringLiteral("stun:192.0.2.11:3479");

class CountingSurface : public QAbstractVideoSurface
{
public:
    QList<QVideoFrame::PixelFormat> supportedPixelFormats(QAbstractVideoBuffer::HandleType type) const override
    {
        if (type != QAbstractVideoBuffer::NoHandle)
            return {};
        return {QVideoFrame::Format_ARGB32};
    }

    bool present(const QVideoFrame &frame) override
    {
        ++presented;
        lastSize = frame.size();
        return true;
    }

    long presented = 0;
    QSize lastSize;
};

struct ThreadTime
{
    QString name;
    long ticks = 0;
};

// Clock ticks of user and system time in a stat line of /proc; -1 when unreadable.
long statTicks(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray line = file.readAll();
    // The name before these fields may hold spaces and parentheses.
    const int nameEnd = line.lastIndexOf(')');
    if (nameEnd < 0)
        return -1;
    const QList<QByteArray> fields = line.mid(nameEnd + 2).split(' ');
    // Fields 14 and 15 of the line, counted from field 3 (the state) here.
    constexpr int UTIME = 11;
    constexpr int STIME = 12;
    if (fields.size() <= STIME)
        return -1;
    return fields[UTIME].toLong() + fields[STIME].toLong();
}

std::map<int, ThreadTime> threadTimes()
{
    std::map<int, ThreadTime> times;
    const QString taskDir = QStringLiteral("/proc/self/task");
    const QStringList tids = QDir(taskDir).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &tid : tids) {
        const long ticks = statTicks(taskDir + QLatin1Char('/') + tid + QStringLiteral("/stat"));
        if (ticks < 0)
            continue;
        QFile comm(taskDir + QLatin1Char('/') + tid + QStringLiteral("/comm"));
        const QString name = comm.open(QIODevice::ReadOnly) ? QString::fromUtf8(comm.readAll()).trimmed()
                                                            : QStringLiteral("?");
        times[tid.toInt()] = ThreadTime{name, ticks};
    }
    return times;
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

struct Group
{
    QString name;
    int threads = 0;
    long ticks = 0;
    bool peer = false;
};

// Threads that began during the measurement count from zero; those that ended in it are lost here
// (the whole process's figure keeps them).
std::vector<Group> groupByName(const std::map<int, ThreadTime> &before, const std::map<int, ThreadTime> &after)
{
    std::map<QString, Group> groups;
    const int mainTid = int(getpid());
    for (const auto &[tid, end] : after) {
        const auto start = before.find(tid);
        const long used = end.ticks - (start == before.end() ? 0 : start->second.ticks);
        const QString name = tid == mainTid ? QStringLiteral("(main: Qt)") : end.name;
        Group &group = groups[name];
        group.name = name;
        group.peer = tid != mainTid && isPeerThread(name);
        ++group.threads;
        group.ticks += used;
    }
    std::vector<Group> sorted;
    for (const auto &entry : groups)
        sorted.push_back(entry.second);
    std::sort(sorted.begin(), sorted.end(), [](const Group &a, const Group &b) { return a.ticks > b.ticks; });
    return sorted;
}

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

struct Measurement
{
    long frames = 0;
    double seconds = 0;
    long processTicks = 0;
    std::vector<Group> groups;
    QSize size;
};

// One call, measured from SETTLE_MS after its first presented frame for the given time.
bool measureCall(VSignsVoIpFacade &facade, CountingSurface &surface, int seconds, Measurement *result)
{
    AvatarPeer::Options options;
    options.pattern = PATTERN;
    options.width = 640;
    options.height = 480;
    options.framesPerSecond = 30;
    AvatarPeer peer(options);
    QObject context;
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
    if (!peer.start()) {
        std::fprintf(stderr, "The peer did not start: %s\n", qPrintable(peer.errorString()));
        return false;
    }
    if (!waitFor([&surface] { return surface.presented > 0; })) {
        std::fprintf(stderr, "No frame presented within %d ms\n", WAIT_MS);
        facade.stopCall();
        return false;
    }
    runEventLoop(SETTLE_MS);

    const long framesBefore = surface.presented;
    const long processBefore = statTicks(QStringLiteral("/proc/self/stat"));
    const std::map<int, ThreadTime> threadsBefore = threadTimes();
    QElapsedTimer wall;
    wall.start();
    runEventLoop(seconds * 1000);
    const std::map<int, ThreadTime> threadsAfter = threadTimes();
    const long processAfter = statTicks(QStringLiteral("/proc/self/stat"));
    result->seconds = double(wall.nsecsElapsed()) / 1e9;
    result->frames = surface.presented - framesBefore;
    result->size = surface.lastSize;

    facade.stopCall();
    result->processTicks = processAfter - processBefore;
    result->groups = groupByName(threadsBefore, threadsAfter);
    return true;
}

// Share of one core, in %.
double percentOfCore(long ticks, double seconds)
{
    return 100.0 * double(ticks) / double(sysconf(_SC_CLK_TCK)) / seconds;
}

void print(const Measurement &m)
{
    std::printf("avatar video: %dx%d VP8, pattern \"%s\", "
                "%.1f s of one call\n",
                m.size.width(), m.size.height(), qPrintable(PATTERN), m.seconds);
    std::printf("frames presented: %ld   frames per second: %.1f\n", m.frames, double(m.frames) / m.seconds);
    std::printf("\nCPU by thread name (%% of one core):\n");
    long device = 0;
    long peer = 0;
    for (const Group &group : m.groups) {
        std::printf("  %-6s %-20s x%-3d %6.1f %%\n", group.peer ? "peer" : "device", qPrintable(group.name),
                    group.threads, percentOfCore(group.ticks, m.seconds));
        (group.peer ? peer : device) += group.ticks;
    }
    std::printf("\nwhole process:  %6.1f %% of one core\n", percentOfCore(m.processTicks, m.seconds));
    std::printf("peer threads:   %6.1f %% of one core (GStreamer, GLib, usrsctp names)\n", percentOfCore(peer, m.seconds));
    std::printf("device threads: %6.1f %% of one core (WebRTC, Qt main thread)\n", percentOfCore(device, m.seconds));
    std::printf("goal: under 10%% of one core\n");
}

} // namespace

int main(int argc, char *argv[])
{
    QString error;
    if (!enterPrivateNetwork(&error)) {
        std::fprintf(stderr, "Cannot make the private network: %s\n", qPrintable(error));
        return EXIT_FAILURE;
    }
    rtc::InitializeSSL();
    rtc::InitRandom(int(rtc::TimeMillis()));
    rtc::ThreadManager::Instance()->WrapCurrentThread();
    rtc::LogMessage::LogToDebug(rtc::LS_ERROR);
    if (!holdLibsrtpForWebRtc()) {
        std::fprintf(stderr, "Cannot initialise libsrtp for WebRTC\n");
        return EXIT_FAILURE;
    }

    QCoreApplication application(argc, argv);
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : DEFAULT_SECONDS;
    Measurement measurement;
    bool measured = false;
    {
        CountingSurface surface;
        VVideoRenderer renderer(nullptr);
        renderer.setVideoSink(&surface);
        const rtc::scoped_refptr<VSignsVoIpFacade> facade = rtc::make_ref_counted<VSignsVoIpFacade>(&renderer);
        facade->setTurnServer(SILENT_ICE_SERVER, QString(), QString());
        measured = measureCall(*facade, surface, seconds, &measurement);
    }
    rtc::CleanupSSL();
    if (!measured)
        return EXIT_FAILURE;
    print(measurement);
    return EXIT_SUCCESS;
}
