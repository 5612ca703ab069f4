// CPU per 100-ms frame of the whole process that listens, beside its floor, in one run. Three
// processes are measured one after the other, each alone and by its own CPU clock (every thread,
// those that ended during the window included):
//  - the floor: the voice-activity model alone, one intra-op thread and no pool (really one
//    thread), run once every 100 ms (this executable with --floor);
//  - the capture path: the real controller without a scene (this executable with --path), its
//    single-microphone recorder on the benchmark's own PulseAudio source, the detector, the
//    segmenter and the unchanged cloud recognizer, which streams over TLS gRPC through a CONNECT
//    proxy to the fake service in this process;
//  - the program as built, with its scene under an Xvfb of the benchmark's own, on the same source.
// The path and the program are measured while they listen to silence and while a phrase streams
// (continuous speech, one recognition session through the window); the phone bridge on loopback
// answers their settings poll as a phone would. Prints figures, asserts nothing.
//
// Usage: bench_frame_path [seconds per window, default 10]

#include "fake_cloud.h"
#include "fake_http_server.h"
#include "fake_recognizer_service.h"
#include "process_cpu.h"
#include "program_checkout.h"
#include "pulse_server.h"
#include "synthetic_speech.h"
#include "test_files.h"
#include "v_module_settings.h"
#include "v_pelmora.h"
#include "xvfb_server.h"

#include <onnxruntime_cxx_api.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QProcess>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

const char *const MODEL = PELMORA_VAD_MODEL;
const QString CHECKOUT = QStringLiteral(PELMORA_BENCH_CHECKOUT_DIR);
constexpr int RATE = 16000;
constexpr size_t FRAME = 1600;
constexpr std::chrono::milliseconds FRAME_DURATION{100};
// Before a window: the session opened, the scene drawn, the first frames through.
constexpr int WARM_UP_MS = 3000;
constexpr int TIMEOUT_MS = 30000;
constexpr double GOAL = 3.0;
// A phone that is connected and asks for nothing.
const QByteArray BRIDGE_SETTINGS = R"({"bluetoothConnected": true, "userTexts": []})";

// Serves this process's events (the fakes, the bridge) for ms.
void serveFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

bool serveUntil(const std::function<bool()> &condition, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        serveFor(50);
    }
    return true;
}

// Speech without the pauses between sentences, long enough for a phrase that outlasts a window.
std::vector<int16_t> continuousSpeech(std::chrono::seconds length)
{
    std::vector<int16_t> sentence =
        synthesizeSpeech(QStringLiteral("Сегодня хорошая погода и мы идём гулять в парк у реки"));
    // The voice's own lead-in and tail are silence: a phrase ends after 400 ms of it.
    const auto loud = [](int16_t sample) { return std::abs(int(sample)) > 500; };
    const auto first = std::find_if(sentence.begin(), sentence.end(), loud);
    const auto last = std::find_if(sentence.rbegin(), sentence.rend(), loud).base();
    if (first >= last)
        return {};
    const std::vector<int16_t> trimmed(first, last);
    std::vector<int16_t> sound;
    const size_t wanted = size_t(length.count()) * RATE;
    while (sound.size() < wanted)
        sound.insert(sound.end(), trimmed.begin(), trimmed.end());
    return sound;
}

// ---------------------------------------------------------------------------------------------
// The floor, in a process of its own: until its standard input closes.

int runFloor()
{
    Ort::Env environment(ORT_LOGGING_LEVEL_WARNING, "floor");
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(1);
    options.SetInterOpNumThreads(1);
    options.AddConfigEntry("session.intra_op.allow_spinning", "0");
    options.AddConfigEntry("session.inter_op.allow_spinning", "0");
    Ort::Session session(environment, MODEL, options);

    std::vector<float> input(FRAME);
    for (size_t i = 0; i < FRAME; ++i)
        input[i] = 0.25f * float(std::sin(2 * M_PI * 200 * double(i) / RATE));
    std::array<float, 128> h{}, c{};
    int64_t rate = RATE;
    float score = 0;
    const int64_t inputShape[] = {1, int64_t(FRAME)};
    const int64_t stateShape[] = {2, 1, 64};
    const int64_t rateShape[] = {1};
    const int64_t scoreShape[] = {1, 1};
    const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeCPU);
    const std::array<Ort::Value, 4> inputs{
        Ort::Value::CreateTensor<float>(memory, input.data(), input.size(), inputShape, 2),
        Ort::Value::CreateTensor<float>(memory, h.data(), h.size(), stateShape, 3),
        Ort::Value::CreateTensor<float>(memory, c.data(), c.size(), stateShape, 3),
        Ort::Value::CreateTensor<int64_t>(memory, &rate, 1, rateShape, 1)};
    std::array<Ort::Value, 3> outputs{Ort::Value::CreateTensor<float>(memory, &score, 1, scoreShape, 2),
                                      Ort::Value::CreateTensor<float>(memory, h.data(), h.size(), stateShape, 3),
                                      Ort::Value::CreateTensor<float>(memory, c.data(), c.size(), stateShape, 3)};
    const char *const inputNames[] = {"input", "h", "c", "sr"};
    const char *const outputNames[] = {"output", "hn", "cn"};

    auto next = Clock::now();
    pollfd parent{STDIN_FILENO, POLLIN, 0};
    while (true) {
        session.Run(Ort::RunOptions{nullptr}, inputNames, inputs.data(), inputs.size(), outputNames, outputs.data(),
                    outputs.size());
        next += FRAME_DURATION;
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
        // Any news from the parent is its end.
        if (::poll(&parent, 1, int(std::max<int64_t>(0, wait.count()))) != 0)
            return 0;
    }
}

// ---------------------------------------------------------------------------------------------
// The capture path, in a process of its own: until its standard input closes.

int runPath(int argc, char *argv[])
{
    if (argc < 5)
        return 2;
    QCoreApplication application(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Halvaro"));
    QCoreApplication::setApplicationName(QStringLiteral("pelmora"));
    const QString source = QString::fromLocal8Bit(argv[2]);
    const QString home = QString::fromLocal8Bit(argv[3]);
    const unsigned bridgePort = unsigned(std::atoi(argv[4]));
    VModuleSettings().setUsingMicrophoneArray(false);
    const VPelmora controller(home + QStringLiteral("/sound_"), home, QStringLiteral("test-key"), 0, 0,
                              std::chrono::milliseconds(0), bridgePort, 42, QString(), source, QString(), QString(),
                              0, 0, QString(), QString::fromUtf8(MODEL), 0.5f, QString(), QString(), QString(), 0);
    QSocketNotifier parent(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&parent, &QSocketNotifier::activated, &application, &QCoreApplication::quit);
    return application.exec();
}

// ---------------------------------------------------------------------------------------------
// Measuring.

// One process under measurement: started alone, its output in a file, ended by closing its input.
class Subject
{
public:
    Subject(const QString &name, const QString &logPath) : name(name)
    {
        process.setStandardOutputFile(logPath);
        process.setStandardErrorFile(logPath, QIODevice::Append);
    }

    bool start(const QString &program, const QStringList &arguments, const QProcessEnvironment &environment)
    {
        process.setProcessEnvironment(environment);
        process.start(program, arguments);
        if (!process.waitForStarted(TIMEOUT_MS))
            return false;
        cpu = std::make_unique<ProcessCpuClock>(process.processId());
        return cpu->isValid();
    }

    ~Subject()
    {
        if (process.state() == QProcess::NotRunning)
            return;
        process.closeWriteChannel();
        if (!process.waitForFinished(20000))
            process.kill();
        process.waitForFinished(5000);
    }

    bool running() const { return process.state() == QProcess::Running; }

    // CPU per 100-ms frame over ms of wall time, this process's events served meanwhile.
    double cpuPerFrameUs(int ms) const
    {
        const qint64 before = cpu->nanoseconds();
        const auto start = Clock::now();
        serveFor(ms);
        const double frames = std::chrono::duration<double>(Clock::now() - start) / FRAME_DURATION;
        return double(cpu->nanoseconds() - before) / 1000 / frames;
    }

    int threadCount() const
    {
        const QDir tasks(QStringLiteral("/proc/%1/task").arg(process.processId()));
        return int(tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
    }

    const QString name;

private:
    QProcess process;
    // The whole process: every thread, those that ended included.
    std::unique_ptr<ProcessCpuClock> cpu;
};

struct Figures
{
    double silence = 0;
    double phrase = 0;
    int sessionsInWindow = 0;
    int threads = 0;
};

// The benchmark's surroundings: the sound server, the cloud, the phone bridge and an X server.
class Bench
{
public:
    explicit Bench(int windowMs) : windowMs(windowMs) {}
    bool start();
    double measureFloor();
    bool measurePath(Figures &figures);
    bool measureProgram(Figures &figures);

private:
    bool listenThenStream(Subject &subject, Figures &figures);
    QString log(const QString &name) const { return work.filePath(name + QStringLiteral(".log")); }

    const int windowMs;
    // Services first: the cloud must go before them.
    FakeRecognizerService recognition;
    FakeCloud cloud;
    PulseServer pulse;
    XvfbServer xserver;
    FakeHttpServer bridge;
    QTemporaryDir work;
    std::vector<int16_t> speech;
};

bool Bench::start()
{
    if (!cloud.start({&recognition})) {
        std::printf("fake cloud: %s\n", qPrintable(cloud.errorString()));
        return false;
    }
    if (!pulse.isRunning() || xserver.display().isEmpty() || !bridge.listen()) {
        std::printf("the sound server, Xvfb or the phone bridge did not start\n%s\n", qPrintable(pulse.log()));
        return false;
    }
    bridge.setResponse("/settings", 200, BRIDGE_SETTINGS);
    // The window and a margin on each side, well under the longest phrase (45 s).
    speech = continuousSpeech(std::chrono::seconds(windowMs / 1000 + 2 * WARM_UP_MS / 1000 + 4));
    if (speech.empty()) {
        std::printf("espeak-ng or sox failed\n");
        return false;
    }
    return true;
}

double Bench::measureFloor()
{
    Subject floor(QStringLiteral("floor"), log(QStringLiteral("floor")));
    if (!floor.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--floor")},
                     QProcessEnvironment::systemEnvironment()))
        return -1;
    serveFor(WARM_UP_MS);
    const double perFrame = floor.cpuPerFrameUs(windowMs);
    std::printf("  floor: the bare model, one intra-op thread, no pool  %8.1f us  (%d threads in its process)\n",
                perFrame, floor.threadCount());
    return floor.running() ? perFrame : -1;
}

// Silence first (the source plays it when nothing is fed), then one phrase through the window.
bool Bench::listenThenStream(Subject &subject, Figures &figures)
{
    if (!serveUntil([this] { return pulse.hasRecordStream(); }, TIMEOUT_MS)) {
        std::printf("%s: no record stream within %d s\n", qPrintable(subject.name), TIMEOUT_MS / 1000);
        return false;
    }
    serveFor(WARM_UP_MS);
    figures.silence = subject.cpuPerFrameUs(windowMs);

    recognition.reset();
    pulse.feed(speech);
    if (!serveUntil([this] { return recognition.callCount() > 0; }, TIMEOUT_MS)) {
        std::printf("%s: no recognition session within %d s of speech\n", qPrintable(subject.name),
                    TIMEOUT_MS / 1000);
        return false;
    }
    serveFor(WARM_UP_MS);
    const int sessions = recognition.callCount();
    figures.phrase = subject.cpuPerFrameUs(windowMs);
    figures.sessionsInWindow = recognition.callCount() - sessions;
    figures.threads = subject.threadCount();
    // The rest of the speech plays out and its phrase ends before the next subject.
    pulse.waitUntilWritten(TIMEOUT_MS);
    serveFor(1000);
    return subject.running();
}

bool Bench::measurePath(Figures &figures)
{
    const QString home = work.filePath(QStringLiteral("path"));
    QDir().mkpath(home);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home);
    Subject path(QStringLiteral("capture path"), log(QStringLiteral("path")));
    return path.start(QCoreApplication::applicationFilePath(),
                      {QStringLiteral("--path"), pulse.sourceName(), home, QString::number(bridge.port())},
                      environment) &&
           listenThenStream(path, figures);
}

bool Bench::measureProgram(Figures &figures)
{
    // The path's stream must be gone, or the program's would be taken as come.
    if (!serveUntil([this] { return !pulse.hasRecordStream(); }, TIMEOUT_MS))
        return false;
    ProgramCheckout checkout(CHECKOUT);
    if (!checkout.prepare()) {
        std::printf("cannot prepare the checkout in %s\n", qPrintable(CHECKOUT));
        return false;
    }
    checkout.writeSettings("[General]\nusing_microphone_array=false\n");
    checkout.writeConfiguration({QString(), QString::fromUtf8(MODEL), pulse.sourceName(), QString(), bridge.port()});
    if (!copySceneFiles(QStringLiteral(PELMORA_SOURCE_DIR "/qml"), checkout.checkoutPath(QStringLiteral("qml")))) {
        std::printf("cannot copy the scene\n");
        return false;
    }
    QProcessEnvironment environment = checkout.environment(xserver.display());
    environment.insert(QStringLiteral("PULSE_SERVER"), pulse.serverAddress());
    Subject program(QStringLiteral("program"), log(QStringLiteral("program")));
    return program.start(QStringLiteral(PELMORA_BENCH_PROGRAM), {}, environment) &&
           listenThenStream(program, figures);
}

void printFigures(const char *name, const Figures &figures, double floor)
{
    const double silenceRatio = figures.silence / floor;
    std::printf("  %-12s listening to silence                 %8.1f us  %6.2f x the floor  goal: <= %.0f x — %s\n",
                name, figures.silence, silenceRatio, GOAL, silenceRatio <= GOAL ? "met" : "NOT met");
    std::printf("  %-12s while a phrase streams               %8.1f us  %6.2f x the floor  (%d threads%s)\n", name,
                figures.phrase, figures.phrase / floor, figures.threads,
                figures.sessionsInWindow > 0 ? ", a phrase ended or began in the window" : "");
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc > 1 && std::string(argv[1]) == "--floor")
        return runFloor();
    if (argc > 1 && std::string(argv[1]) == "--path")
        return runPath(argc, argv);

    QCoreApplication application(argc, argv);
    const int windowMs = 1000 * (argc > 1 ? std::max(2, std::atoi(argv[1])) : 10);
    Bench bench(windowMs);
    if (!bench.start())
        return 1;
    std::printf("load average at the start: %s\n", qPrintable(loadAverage()));
    std::printf("CPU of the whole process per 100-ms frame, every thread counted, windows of %d s:\n",
                windowMs / 1000);
    const double floor = bench.measureFloor();
    if (floor <= 0) {
        std::printf("the floor did not run\n");
        return 1;
    }
    Figures path, program;
    if (!bench.measurePath(path))
        return 1;
    printFigures("capture path", path, floor);
    if (!bench.measureProgram(program))
        return 1;
    printFigures("program", program, floor);
    std::printf("load average at the end: %s\n", qPrintable(loadAverage()));
    return 0;
}
