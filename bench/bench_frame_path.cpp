// CPU and heap allocations per 100-ms frame of the capture path as the program runs it, beside a
// bare run of the same model, in one run. The real controller (VPelmora) records the benchmark's
// own PulseAudio daemon, fed with continuous speech; its single-microphone recorder publishes every
// frame on a task thread of its own, the controller copies it, the segmenter asks the detector and
// streams the phrase to the unchanged cloud recognizer, which writes it over TLS gRPC through a
// CONNECT proxy to the fake service. The fake cloud runs in a child process (this executable with
// --cloud), so that every gRPC thread of this process is the client's.
//
// The detector's threshold is 0, so every frame is speech and a phrase runs for its longest
// length (45 s); rounds that hold a phrase's end or start are left out.
//
// CPU of the path: every thread it runs on — "pel-pulse" (the main loop), the "pel-frame" task
// threads (accounted when each ends), "pel-asr-reader", the threads that gRPC made and the pool
// threads of the detector's onnxruntime session. Floor: the same model with the same session
// options run on the same sound, once every 100 ms on one thread of its own (its pool included),
// at the same time. For reference, in windows of their own: the same model on a new thread per
// frame, and an empty thread per frame, both started as the recorder starts its tasks; the process
// CPU that no thread reading holds (threads' exits) goes to the path in its rounds and to the
// reference in its windows (less the path's own). Allocations are counted per thread by a replaced malloc (C code, libpulse
// included, not only operator new), then charged by backtrace to ours, onnxruntime's, gRPC's,
// protobuf's, ... during a last window of their own.
//
// Usage: bench_frame_path [rounds of 3 s, default 12] [block ms]. With a block length the sound
// goes through a second pipe source written that many ms at a time (the test daemon's own feed
// writes 10 ms at a time, and PulseAudio delivers what the pipe source reads). Prints figures,
// asserts nothing.

#include "fake_cloud.h"
#include "fake_recognizer_service.h"
#include "pulse_server.h"
#include "stdout_capture.h"
#include "synthetic_speech.h"
#include "thread_probe.h"
#include "v_frame_task.h"
#include "v_module_settings.h"
#include "v_pelmora.h"
#include "v_sound_processor.h"

#include <onnxruntime_cxx_api.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QMetaObject>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <csignal>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace {

using Samples = std::vector<int16_t>;
using Clock = std::chrono::steady_clock;

const char *const MODEL = PELMORA_VAD_MODEL;
constexpr int RATE = 16000;
constexpr size_t FRAME = 1600;
constexpr std::chrono::milliseconds FRAME_DURATION{100};
constexpr std::chrono::seconds ROUND{3};
constexpr std::chrono::seconds WARM_UP{3};
constexpr std::chrono::seconds ATTRIBUTION{6};
constexpr double GOAL = 3.0;

std::string loadAverage()
{
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// ---------------------------------------------------------------------------------------------
// The cloud, in a child process.

int serveCloud(int argc, char *argv[])
{
    const QCoreApplication application(argc, argv);
    FakeRecognizerService recognizer;
    FakeCloud cloud;
    if (!cloud.start({&recognizer})) {
        std::fprintf(stderr, "fake cloud: %s\n", qPrintable(cloud.errorString()));
        return 1;
    }
    std::printf("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH=%s\ngrpc_proxy=%s\n",
                qgetenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH").constData(), qgetenv("grpc_proxy").constData());
    std::fflush(stdout);
    // Until the parent closes our standard input (or ends).
    char buffer[256];
    while (::read(0, buffer, sizeof(buffer)) > 0) {
    }
    return 0;
}

class CloudProcess
{
public:
    bool start(const QString &program)
    {
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(program, {QStringLiteral("--cloud")});
        if (!process.waitForStarted(10000))
            return false;
        const QDeadlineTimer deadline(30000);
        int settings = 0;
        while (settings < 2 && !deadline.hasExpired()) {
            if (!process.canReadLine() && !process.waitForReadyRead(int(deadline.remainingTime())))
                break;
            while (process.canReadLine()) {
                const QByteArray line = process.readLine().trimmed();
                const int equals = line.indexOf('=');
                if (equals <= 0)
                    continue;
                qputenv(line.left(equals).constData(), line.mid(equals + 1));
                ++settings;
            }
        }
        qunsetenv("no_grpc_proxy");
        qunsetenv("no_proxy");
        return settings == 2;
    }

    ~CloudProcess()
    {
        if (process.state() == QProcess::NotRunning)
            return;
        process.closeWriteChannel();
        if (!process.waitForFinished(10000))
            process.kill();
        process.waitForFinished(5000);
    }

private:
    QProcess process;
};

// ---------------------------------------------------------------------------------------------
// A source of the test daemon's fed in larger blocks.

// A second pipe source in the benchmark's daemon, fed at real-time pace in blocks of blockMs: the
// daemon's own feed writes 10 ms at a time, and PulseAudio hands a record stream each block as the
// pipe source reads it, so that block size sets how often the main loop wakes.
class CoarseSource
{
public:
    static constexpr const char *NAME = "bench_coarse_source";

    CoarseSource(const QString &directory, int blockMs, const Samples &sound)
        : fifoPath(directory + QStringLiteral("/coarse.fifo"))
        , blockSamples(size_t(blockMs) * RATE / 1000)
        , sound(sound)
    {
    }

    bool start()
    {
        QProcess pactl;
        pactl.start(QStringLiteral("pactl"),
                    {QStringLiteral("load-module"), QStringLiteral("module-pipe-source"),
                     QStringLiteral("source_name=%1").arg(QLatin1String(NAME)), QStringLiteral("file=%1").arg(fifoPath),
                     QStringLiteral("format=s16le"), QStringLiteral("rate=%1").arg(RATE), QStringLiteral("channels=1")});
        if (!pactl.waitForFinished(10000) || pactl.exitCode() != 0)
            return false;
        module = QString::fromLocal8Bit(pactl.readAllStandardOutput()).trimmed();
        // The module opens the FIFO for reading itself, so this open does not block.
        fifo = ::open(QFile::encodeName(fifoPath).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fifo < 0)
            return false;
        writer = std::thread([this] { writeLoop(); });
        return true;
    }

    ~CoarseSource()
    {
        stopping = true;
        if (writer.joinable())
            writer.join();
        if (fifo >= 0)
            ::close(fifo);
        if (module.isEmpty())
            return;
        QProcess pactl;
        pactl.start(QStringLiteral("pactl"), {QStringLiteral("unload-module"), module});
        pactl.waitForFinished(10000);
    }

private:
    void writeLoop()
    {
        probe::nameThisThread("bench-feed");
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
        const auto period = std::chrono::microseconds(int64_t(blockSamples) * 1000000 / RATE);
        auto next = Clock::now();
        size_t position = 0;
        std::vector<int16_t> pending;
        while (!stopping.load()) {
            for (size_t i = 0; i < blockSamples; ++i)
                pending.push_back(sound[(position++) % sound.size()]);
            // What the full FIFO refused goes out with the next block.
            const ssize_t written = ::write(fifo, pending.data(), pending.size() * sizeof(int16_t));
            if (written > 0)
                pending.erase(pending.begin(), pending.begin() + std::ptrdiff_t(size_t(written) / sizeof(int16_t)));
            next += period;
            if (Clock::now() - next > std::chrono::seconds(1))
                next = Clock::now();
            std::this_thread::sleep_until(next);
        }
    }

    const QString fifoPath;
    const size_t blockSamples;
    const Samples &sound;
    QString module;
    int fifo = -1;
    std::atomic<bool> stopping{false};
    std::thread writer;
};

// ---------------------------------------------------------------------------------------------
// Floors.

// The model run as bare as it gets: the detector's session options (the defaults), buffers and
// tensors made once, one Run per frame.
class BareModel
{
public:
    BareModel()
        : session(environment, MODEL, Ort::SessionOptions())
    {
        const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeCPU);
        inputs = {Ort::Value::CreateTensor<float>(memory, input.data(), input.size(), inputShape, 2),
                  Ort::Value::CreateTensor<float>(memory, h.data(), h.size(), stateShape, 3),
                  Ort::Value::CreateTensor<float>(memory, c.data(), c.size(), stateShape, 3),
                  Ort::Value::CreateTensor<int64_t>(memory, &rate, 1, rateShape, 1)};
        outputs = {Ort::Value::CreateTensor<float>(memory, &score, 1, scoreShape, 2),
                   Ort::Value::CreateTensor<float>(memory, h.data(), h.size(), stateShape, 3),
                   Ort::Value::CreateTensor<float>(memory, c.data(), c.size(), stateShape, 3)};
    }

    void run(const int16_t *frame)
    {
        std::transform(frame, frame + FRAME, input.begin(), [](int16_t s) { return float(s) / 32767.0f; });
        static const char *const inputNames[] = {"input", "h", "c", "sr"};
        static const char *const outputNames[] = {"output", "hn", "cn"};
        session.Run(Ort::RunOptions{nullptr}, inputNames, inputs.data(), 4, outputNames, outputs.data(), 3);
    }

private:
    const int64_t inputShape[2] = {1, int64_t(FRAME)};
    const int64_t stateShape[3] = {2, 1, 64};
    const int64_t rateShape[1] = {1};
    const int64_t scoreShape[2] = {1, 1};
    std::vector<float> input = std::vector<float>(FRAME, 0.0f);
    std::vector<float> h = std::vector<float>(128, 0.0f);
    std::vector<float> c = std::vector<float>(128, 0.0f);
    int64_t rate = RATE;
    float score = 0;
    Ort::Env environment{ORT_LOGGING_LEVEL_WARNING, "bench"};
    Ort::Session session;
    std::array<Ort::Value, 4> inputs{nullptr, nullptr, nullptr, nullptr};
    std::array<Ort::Value, 3> outputs{nullptr, nullptr, nullptr};
};

// Runs step() once every 100 ms on a named thread of its own until stopped; made on that thread
// so that whatever it creates (a session's pool) is known as its own.
class PacedThread
{
public:
    using Step = std::function<void()>;

    PacedThread(const char *name, std::function<Step()> makeStep)
        : thread([this, name, makeStep = std::move(makeStep)] {
            probe::nameThisThread(name);
            const Step step = makeStep();
            auto next = Clock::now();
            while (!stopping.load()) {
                step();
                steps.fetch_add(1);
                next += FRAME_DURATION;
                if (Clock::now() - next > std::chrono::seconds(1))
                    next = Clock::now();
                std::this_thread::sleep_until(next);
            }
        })
    {
    }
    ~PacedThread()
    {
        stopping = true;
        thread.join();
    }
    long count() const { return steps.load(); }

private:
    std::atomic<bool> stopping{false};
    std::atomic<long> steps{0};
    std::thread thread;
};

// A new thread per step, started exactly as the recorder starts its frame tasks.
class FrameTaskSteps
{
public:
    FrameTaskSteps(const char *threadName, std::function<void()> work)
        : work(std::move(work))
        , task(threadName, [this](const int16_t *) { this->work(); })
    {
    }
    void operator()()
    {
        task.start(nullptr);
        task.join();
    }

private:
    const std::function<void()> work;
    VFrameTask task;
};

// ---------------------------------------------------------------------------------------------
// Accounting by thread.

enum class Group { PATH, BARE, BARE_NEW_THREAD, EMPTY_THREAD, ELSEWHERE };

struct ThreadInfo
{
    std::string name;
    std::string creator;
};

bool createdBy(const std::string &creator, const char *thread)
{
    const std::string suffix = std::string(" from ") + thread;
    return creator.size() >= suffix.size() && creator.compare(creator.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool madeByOnnxruntime(const std::string &creator)
{
    return creator.rfind("libonnxruntime", 0) == 0;
}

bool madeByGrpc(const std::string &creator)
{
    return creator.rfind("libgrpc", 0) == 0 || creator.rfind("libgpr", 0) == 0;
}

Group groupOf(const ThreadInfo &thread)
{
    const std::string &name = thread.name;
    if (name == "pel-pulse" || name == "pel-frame" || name == "pel-asr-reader" || madeByGrpc(thread.creator))
        return Group::PATH;
    // The detector's session is made on the main thread, when the controller is built.
    if (madeByOnnxruntime(thread.creator) && createdBy(thread.creator, "bench-main"))
        return Group::PATH;
    if (name == "bench-bare" || createdBy(thread.creator, "bench-bare"))
        return Group::BARE;
    if (name == "bench-bare-nt" || name == "bench-bare-run" || createdBy(thread.creator, "bench-bare-nt"))
        return Group::BARE_NEW_THREAD;
    if (name == "bench-spawn" || name == "bench-empty")
        return Group::EMPTY_THREAD;
    return Group::ELSEWHERE;
}

// What a thread is called in the tables: pool threads and gRPC's by who made them.
std::string labelOf(const ThreadInfo &thread)
{
    if (madeByOnnxruntime(thread.creator))
        return "onnxruntime pool (" + thread.creator.substr(thread.creator.find(" from ") + 6) + ")";
    if (madeByGrpc(thread.creator))
        return "gRPC: " + thread.name;
    return thread.name;
}

struct Usage
{
    int64_t cpuNs = 0;
    int64_t allocations = 0;
    int64_t polls = 0;
    int threads = 0; // distinct threads seen
    int ended = 0;
};

// The CPU and allocations of every thread between two snapshots.
class Ledger
{
public:
    // Takes a snapshot; returns the usage since the previous one, by label, and the process CPU
    // that no thread accounts for (threads' exits after their last reading).
    std::map<std::string, Usage> step(int64_t &unaccountedNs)
    {
        const int64_t processCpu = probe::processCpuNs();
        const std::vector<probe::ThreadState> threads = probe::snapshot();
        std::map<std::string, Usage> usage;
        int64_t accounted = 0;
        for (const probe::ThreadState &thread : threads) {
            ThreadInfo &info = infos[thread.key];
            info.name = thread.name;
            info.creator = thread.creator;
            Last &last = lastSeen[thread.key];
            Usage &entry = usage[labelOf(info)];
            const int64_t cpu = thread.cpuNs - last.cpuNs;
            entry.cpuNs += cpu;
            entry.allocations += thread.allocations - last.allocations;
            entry.polls += thread.polls - last.polls;
            entry.threads += 1;
            entry.ended += thread.ended ? 1 : 0;
            accounted += cpu;
            last = {thread.cpuNs, thread.allocations, thread.polls};
            if (thread.ended)
                lastSeen.erase(thread.key);
        }
        unaccountedNs = lastProcessCpu == 0 ? 0 : processCpu - lastProcessCpu - accounted;
        lastProcessCpu = processCpu;
        return usage;
    }

    const ThreadInfo &info(int key) { return infos[key]; }
    Group groupOfLabel(const std::string &label) const
    {
        for (const auto &entry : infos)
            if (labelOf(entry.second) == label)
                return groupOf(entry.second);
        return Group::ELSEWHERE;
    }

private:
    struct Last
    {
        int64_t cpuNs = 0;
        int64_t allocations = 0;
        int64_t polls = 0;
    };
    std::map<int, Last> lastSeen;
    std::map<int, ThreadInfo> infos;
    int64_t lastProcessCpu = 0;
};

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// ---------------------------------------------------------------------------------------------
// The run.

struct Rig
{
    VPelmora *controller = nullptr;
    PulseServer *pulse = nullptr;
    const Samples *speech = nullptr;
    std::atomic<long> phraseEvents{0};
    PacedThread *bare = nullptr;
};

struct RoundFigures
{
    double pathPerFrame;
    double barePerRun;
    int frames;
};

// The model on the same sound as the path, frame after frame.
std::function<void()> bareSteps(const Samples &speech, bool onNewThreads)
{
    auto model = std::make_shared<BareModel>();
    auto next = std::make_shared<size_t>(0);
    const size_t frames = speech.size() / FRAME;
    auto step = [&speech, frames, model, next] { model->run(speech.data() + FRAME * ((*next)++ % frames)); };
    if (!onNewThreads)
        return step;
    auto steps = std::make_shared<FrameTaskSteps>("bench-bare-run", step);
    return [steps] { (*steps)(); };
}

// CPU per step of a reference floor that starts a thread per step, in a window of its own while
// the path runs on: its exits are the process CPU that no reading holds, less the path's own.
double referencePerStep(Ledger &ledger, Group group, const char *name, std::function<PacedThread::Step()> makeStep,
                        double pathExitsPerFrame)
{
    PacedThread floor(name, std::move(makeStep));
    // Its session (if any) is made and warm before the window opens.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    int64_t unaccounted = 0;
    ledger.step(unaccounted);
    const long before = floor.count();
    std::this_thread::sleep_for(ROUND * 2);
    const std::map<std::string, Usage> usage = ledger.step(unaccounted);
    const long steps = std::max(1L, floor.count() - before);
    double cpu = 0;
    for (const auto &entry : usage)
        if (ledger.groupOfLabel(entry.first) == group)
            cpu += double(entry.second.cpuNs);
    const int frames = usage.count("pel-frame") ? usage.at("pel-frame").ended : 0;
    cpu += std::max(0.0, double(unaccounted) - pathExitsPerFrame * frames);
    return cpu / double(steps);
}

void printTable(const char *title, const std::map<std::string, Usage> &totals, const std::set<std::string> &labels,
                double frames)
{
    std::printf("%s\n", title);
    std::printf("  %-34s %10s %12s %8s %8s\n", "thread", "CPU us", "allocations", "polls", "threads");
    for (const std::string &label : labels) {
        const Usage &usage = totals.at(label);
        std::printf("  %-34s %10.1f %12.2f %8.2f %8d\n", label.c_str(), double(usage.cpuNs) / 1000 / frames,
                    double(usage.allocations) / frames, double(usage.polls) / frames, usage.threads);
    }
}

void measure(Rig &rig, int rounds)
{
    probe::nameThisThread("bench-sampler");
    std::printf("load average at the start: %s\n", loadAverage().c_str());

    QDeadlineTimer connectDeadline(30000);
    while (!rig.pulse->hasRecordStream() && !connectDeadline.hasExpired())
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const QDeadlineTimer phraseDeadline(30000);
    while (rig.phraseEvents.load() == 0 && !phraseDeadline.hasExpired())
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (rig.phraseEvents.load() == 0) {
        std::printf("no phrase started within 30 s: the recorder hears nothing (%s)\n",
                    qPrintable(rig.pulse->log().right(500)));
        return;
    }
    std::this_thread::sleep_for(WARM_UP);

    Ledger ledger;
    int64_t unaccounted = 0;
    ledger.step(unaccounted);
    std::vector<RoundFigures> kept;
    std::map<std::string, Usage> totals;
    int64_t unaccountedTotal = 0;
    int left = 0;
    for (int round = 0; round < rounds; ++round) {
        const long events = rig.phraseEvents.load();
        const long bareRuns = rig.bare->count();
        std::this_thread::sleep_for(ROUND);
        const std::map<std::string, Usage> usage = ledger.step(unaccounted);
        if (rig.phraseEvents.load() != events) {
            ++left;
            continue;
        }
        double group[5] = {};
        for (const auto &entry : usage)
            group[int(ledger.groupOfLabel(entry.first))] += double(entry.second.cpuNs);
        const auto frames = usage.count("pel-frame") ? usage.at("pel-frame").ended : 0;
        if (frames == 0) {
            ++left;
            continue;
        }
        // Exits after a thread's last reading: the frame threads' ends, the only threads that
        // end in these rounds.
        group[int(Group::PATH)] += double(unaccounted);
        unaccountedTotal += unaccounted;
        kept.push_back({group[int(Group::PATH)] / frames,
                        group[int(Group::BARE)] / double(std::max(1L, rig.bare->count() - bareRuns)), frames});
        for (const auto &entry : usage) {
            Usage &total = totals[entry.first];
            total.cpuNs += entry.second.cpuNs;
            total.allocations += entry.second.allocations;
            total.polls += entry.second.polls;
            total.threads += entry.second.threads;
        }
    }
    if (kept.empty()) {
        std::printf("no round could be kept\n");
        return;
    }

    std::vector<double> path, bare, ratios;
    int frames = 0;
    for (const RoundFigures &figures : kept) {
        path.push_back(figures.pathPerFrame);
        bare.push_back(figures.barePerRun);
        ratios.push_back(figures.pathPerFrame / figures.barePerRun);
        frames += figures.frames;
    }
    const double pathExitsPerFrame = double(unaccountedTotal) / frames;
    const Samples &speech = *rig.speech;
    const double bareNew = referencePerStep(ledger, Group::BARE_NEW_THREAD, "bench-bare-nt",
                                            [&speech] { return bareSteps(speech, true); }, pathExitsPerFrame);
    const double empty = referencePerStep(ledger, Group::EMPTY_THREAD, "bench-spawn",
                                          [] {
        auto steps = std::make_shared<FrameTaskSteps>("bench-empty", [] {});
        return [steps] { (*steps)(); };
    }, pathExitsPerFrame);
    const double ratio = median(ratios);
    std::printf("\nCPU per 100-ms frame, median of %zu rounds of %lld s (%d left out: a phrase ended or began), "
                "%d frames:\n",
                kept.size(), static_cast<long long>(ROUND.count()), left, frames);
    std::printf("  whole capture path                        %8.1f us\n", median(path) / 1000);
    std::printf("  bare model, one thread, every 100 ms      %8.1f us\n", median(bare) / 1000);
    std::printf("  ratio path / bare model                   %8.2f   goal: < %.0fx — %s\n", ratio, GOAL,
                ratio < GOAL ? "met" : "NOT met");
    std::printf("  (ratio of single rounds from %.2f to %.2f)\n", *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()));
    std::printf("  for reference, in windows of their own, threads started as the recorder starts its frame tasks:\n");
    std::printf("    the bare model on a new thread per frame  %8.1f us (%.2fx the bare model)\n", bareNew / 1000,
                bareNew / median(bare));
    std::printf("    an empty thread per frame                 %8.1f us\n", empty / 1000);

    std::set<std::string> pathLabels, otherLabels;
    for (const auto &entry : totals)
        (ledger.groupOfLabel(entry.first) == Group::PATH ? pathLabels : otherLabels).insert(entry.first);
    std::printf("\n");
    printTable("threads of the path, per frame (sums over the kept rounds / frames):", totals, pathLabels, frames);
    std::printf("  %-34s %10.1f   (process CPU that no thread reading holds: thread exits)\n", "unaccounted",
                double(unaccountedTotal) / 1000 / frames);
    printTable("other threads of this process, per frame (not counted in the path):", totals, otherLabels, frames);

    // Who allocates: a window of its own, with a backtrace per allocation; taken again (twice at
    // most) when a phrase ends or begins in it, for what a session's opening allocates.
    std::vector<probe::Site> sites;
    int windowFrames = 0;
    bool boundary = true;
    for (int attempt = 0; attempt < 3 && boundary; ++attempt) {
        probe::setAttribution(true);
        ledger.step(unaccounted);
        const long eventsBefore = rig.phraseEvents.load();
        std::this_thread::sleep_for(ATTRIBUTION);
        probe::setAttribution(false);
        const std::map<std::string, Usage> window = ledger.step(unaccounted);
        windowFrames = window.count("pel-frame") ? window.at("pel-frame").ended : 0;
        sites = probe::takeSites();
        boundary = rig.phraseEvents.load() != eventsBefore;
    }
    std::printf("\nheap allocations per frame by thread and by who allocates (%lld s with a backtrace per "
                "allocation, %d frames%s):\n",
                static_cast<long long>(ATTRIBUTION.count()), windowFrames,
                boundary ? ", a phrase ended or began in it" : "");
    std::map<std::string, std::array<int64_t, probe::ORIGIN_COUNT>> byThread;
    std::map<std::pair<std::string, std::string>, int64_t> ownSites;
    int64_t ours = 0;
    for (const probe::Site &site : sites) {
        const ThreadInfo &info = ledger.info(site.thread);
        if (groupOf(info) != Group::PATH)
            continue;
        const std::string label = labelOf(info);
        byThread[label][size_t(site.origin)] += site.count;
        if (site.origin == probe::OURS) {
            ours += site.count;
            ownSites[{label, site.where}] += site.count;
        }
    }
    std::printf("  %-30s", "thread");
    for (int origin = 0; origin < probe::ORIGIN_COUNT; ++origin)
        std::printf(" %9.9s", probe::originName(origin));
    std::printf("\n");
    const double perFrame = std::max(1, windowFrames);
    for (const auto &entry : byThread) {
        std::printf("  %-30s", entry.first.c_str());
        for (int64_t count : entry.second)
            std::printf(" %9.2f", double(count) / perFrame);
        std::printf("\n");
    }
    std::printf("  ours on the path: %.2f per frame (goal: 0) — %s\n", double(ours) / perFrame,
                ours == 0 ? "met" : "NOT met");
    for (const auto &entry : ownSites)
        std::printf("    %6.2f  %s: %s\n", double(entry.second) / perFrame, entry.first.first.c_str(),
                    entry.first.second.c_str());
    std::printf("  the most frequent sites of the others on the path (per frame):\n");
    int shown = 0;
    std::map<std::pair<std::string, std::string>, int64_t> otherSites;
    for (const probe::Site &site : sites) {
        const ThreadInfo &info = ledger.info(site.thread);
        if (groupOf(info) == Group::PATH && site.origin != probe::OURS)
            otherSites[{labelOf(info), std::string(probe::originName(site.origin)) + ": " + site.where}] += site.count;
    }
    std::vector<std::pair<int64_t, std::pair<std::string, std::string>>> sorted;
    for (const auto &entry : otherSites)
        sorted.push_back({entry.second, entry.first});
    std::sort(sorted.rbegin(), sorted.rend());
    for (const auto &entry : sorted) {
        if (++shown > 25 || double(entry.first) / perFrame < 0.05)
            break;
        std::printf("    %6.2f  %s: %s\n", double(entry.first) / perFrame, entry.second.first.c_str(),
                    entry.second.second.c_str());
    }
    std::printf("\nload average at the end: %s\n", loadAverage().c_str());
}

Samples continuousSpeech(std::chrono::seconds length)
{
    Samples sentence = synthesizeSpeech(QStringLiteral("Сегодня хорошая погода, и мы идём гулять в парк"));
    if (sentence.empty()) {
        // Without espeak-ng: a tone; the detector's threshold makes it a phrase all the same.
        sentence.resize(RATE);
        for (size_t i = 0; i < sentence.size(); ++i)
            sentence[i] = int16_t(8000 * std::sin(2 * M_PI * 200 * double(i) / RATE));
    }
    Samples sound;
    const size_t wanted = size_t(length.count()) * RATE;
    while (sound.size() < wanted)
        sound.insert(sound.end(), sentence.begin(), sentence.end());
    return sound;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc > 1 && std::string(argv[1]) == "--cloud")
        return serveCloud(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 12;
    // 0: the test daemon's own source, written 10 ms at a time.
    const int blockMs = argc > 2 ? std::max(0, std::atoi(argv[2])) : 0;
    probe::nameThisThread("bench-main");
    if (!probe::active())
        std::printf("allocation and thread accounting is off in this build (AddressSanitizer): figures are void\n");

    QCoreApplication application(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Halvaro"));
    QCoreApplication::setApplicationName(QStringLiteral("pelmora"));
    // The fake cloud before any channel: gRPC reads its root certificates once per process.
    CloudProcess cloud;
    if (!cloud.start(QCoreApplication::applicationFilePath())) {
        std::printf("the fake cloud did not start\n");
        return 1;
    }
    const QTemporaryDir home;
    qputenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")).toUtf8());

    PulseServer pulse;
    if (!pulse.isRunning()) {
        std::printf("the PulseAudio daemon did not start: %s\n", qPrintable(pulse.log()));
        return 1;
    }
    const std::chrono::seconds length = WARM_UP + ROUND * (rounds + 2) + ATTRIBUTION + std::chrono::seconds(30);
    const Samples speech = continuousSpeech(length);
    VModuleSettings().setUsingMicrophoneArray(false);
    std::unique_ptr<CoarseSource> coarse;
    if (blockMs > 0) {
        coarse = std::make_unique<CoarseSource>(home.path(), blockMs, speech);
        if (!coarse->start()) {
            std::printf("the source fed in blocks of %d ms did not start\n", blockMs);
            return 1;
        }
    }
    std::printf("sound: continuous speech written %d ms at a time into a PulseAudio pipe source\n",
                blockMs > 0 ? blockMs : 1000 * PulseServer::CHUNK_SAMPLES / PulseServer::SAMPLE_RATE);

    Rig rig;
    rig.pulse = &pulse;
    std::unique_ptr<VPelmora> controller;
    {
        // Keep the controller's start-up lines out of the figures.
        const StdoutCapture quiet;
        // Threshold 0: every frame is speech, so a phrase keeps running.
        controller = std::make_unique<VPelmora>(home.filePath(QStringLiteral("sound_")), home.path(),
                                                QStringLiteral("test-key"), 0, 0, std::chrono::milliseconds(0), 0, 7,
                                                QString(), coarse ? QLatin1String(CoarseSource::NAME) : pulse.sourceName(),
                                                QString(), QString(), 0, 0, QString(),
                                                QString::fromUtf8(MODEL), 0.0f, QString(), QString(), QString(), 0);
    }
    rig.controller = controller.get();
    auto *processor = controller->findChild<VSoundProcessor *>();
    if (!processor) {
        std::printf("the controller has no sound processor\n");
        return 1;
    }
    QObject::connect(processor, &VSoundProcessor::phraseStarted, processor, [&rig] { ++rig.phraseEvents; },
                     Qt::DirectConnection);
    QObject::connect(processor, &VSoundProcessor::phraseFinished, processor, [&rig] { ++rig.phraseEvents; },
                     Qt::DirectConnection);
    if (!coarse)
        pulse.feed(speech);

    PacedThread bare("bench-bare", [&speech] { return bareSteps(speech, false); });
    rig.bare = &bare;
    rig.speech = &speech;

    std::thread sampler([&rig, rounds, &application] {
        measure(rig, rounds);
        std::fflush(stdout);
        QMetaObject::invokeMethod(&application, &QCoreApplication::quit, Qt::QueuedConnection);
    });
    application.exec();
    sampler.join();
    controller.reset();
    return 0;
}
