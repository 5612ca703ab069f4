// Per-frame cost of the segmenter's path on the capture thread: VSoundProcessor::putSound with the
// real detector while a phrase runs, against one bare onnxruntime run of the same model on the same
// frame, measured in one run, interleaved. Also counts heap allocations per frame (global operator
// new is replaced below). Prints figures, asserts nothing.
//
// Instructions instead of time: run it under callgrind, which it notices, from a scratch directory:
//   valgrind --tool=callgrind --separate-threads=yes --callgrind-out-file=callgrind.out.%p bench_frame_path
// Each side is dumped apart by the capture thread (dumps .1 bare, .2 ours) and read back; with
// --separate-threads=yes they count the capture thread only, not onnxruntime's own pool threads.

#include "synthetic_speech.h"
#include "v_abstract_recognizer.h"
#include "v_sound_processor.h"
#include "v_vad.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <valgrind/callgrind.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <limits>
#include <new>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

// Per thread: onnxruntime's pool threads allocate on their own schedule; the capture thread's own
// count is the one that tells the frame path's cost.
thread_local long allocations = 0;

void *allocate(std::size_t size)
{
    ++allocations;
    if (void *memory = std::malloc(size == 0 ? 1 : size))
        return memory;
    throw std::bad_alloc();
}

void *allocateAligned(std::size_t size, std::align_val_t alignment)
{
    ++allocations;
    const std::size_t align = std::max(std::size_t(alignment), sizeof(void *));
    void *memory = nullptr;
    if (posix_memalign(&memory, align, size == 0 ? 1 : size) == 0)
        return memory;
    throw std::bad_alloc();
}

} // namespace

void *operator new(std::size_t size) { return allocate(size); }
void *operator new[](std::size_t size) { return allocate(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept
{
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void *operator new[](std::size_t size, const std::nothrow_t &tag) noexcept { return operator new(size, tag); }
void *operator new(std::size_t size, std::align_val_t alignment) { return allocateAligned(size, alignment); }
void *operator new[](std::size_t size, std::align_val_t alignment) { return allocateAligned(size, alignment); }
void operator delete(void *memory) noexcept { std::free(memory); }
void operator delete[](void *memory) noexcept { std::free(memory); }
void operator delete(void *memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void *memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void *memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void *memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void *memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void *memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }

namespace {

using Samples = std::vector<int16_t>;

const char *const MODEL = PELMORA_VAD_MODEL;
constexpr int RATE = 16000;
constexpr size_t FRAME = 1600;

// The model run as bare as it gets: buffers and tensors made once, one Run per frame.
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

    void setFrame(const std::vector<float> &frame) { std::copy(frame.begin(), frame.end(), input.begin()); }

    float run()
    {
        static const char *const inputNames[] = {"input", "h", "c", "sr"};
        static const char *const outputNames[] = {"output", "hn", "cn"};
        session.Run(Ort::RunOptions{nullptr}, inputNames, inputs.data(), 4, outputNames, outputs.data(), 3);
        return score;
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

// Takes every frame and does nothing with it beyond the base class's counting.
class NullRecognizer : public VAbstractRecognizer
{
public:
    NullRecognizer()
        : VAbstractRecognizer(QStringLiteral("ru-RU"), nullptr)
    {
    }
    int getRequiredSampleRate() const override { return RATE; }
    bool startSpeechRecognition() override
    {
        sessions.fetch_add(1, std::memory_order_relaxed);
        return VAbstractRecognizer::startSpeechRecognition();
    }
    void finishSpeechRecognition() override {}

    std::atomic<long> sessions{0};
};

Samples speechFrame()
{
    const Samples sound = synthesizeSpeech(QStringLiteral("Сегодня хорошая погода"));
    if (sound.size() >= 2 * FRAME)
        return Samples(sound.begin() + FRAME, sound.begin() + 2 * FRAME);
    // Without espeak-ng: a 200-Hz tone costs the model the same.
    Samples tone(FRAME);
    for (size_t i = 0; i < FRAME; ++i)
        tone[i] = int16_t(8000 * std::sin(2 * M_PI * 200 * double(i) / RATE));
    return tone;
}

double cpuNanoseconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e9 + double(now.tv_nsec);
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct Rig
{
    Rig()
        : vad([] {
            // Keep the name lines out of the figures.
            std::ostringstream sink;
            std::streambuf *const previous = std::cout.rdbuf(sink.rdbuf());
            // Threshold 0: every frame is speech, so the phrase keeps running.
            auto detector = std::make_shared<VVAD>(RATE, MODEL, 0.0f);
            std::cout.rdbuf(previous);
            return detector;
        }())
        , processor(&recognizer, vad, QString(), 400, 45, nullptr)
        , chunk(speechFrame())
    {
        std::vector<float> scaled(FRAME);
        std::transform(chunk.begin(), chunk.end(), scaled.begin(), [](int16_t s) { return float(s) / 32767.0f; });
        bare.setFrame(scaled);
    }

    NullRecognizer recognizer;
    std::shared_ptr<VVAD> vad;
    VSoundProcessor processor;
    BareModel bare;
    const Samples chunk;
};

__attribute__((noinline)) void runBare(Rig &rig, int frames)
{
    for (int i = 0; i < frames; ++i)
        rig.bare.run();
}

__attribute__((noinline)) void runOurs(Rig &rig, int frames)
{
    for (int i = 0; i < frames; ++i)
        rig.processor.putSound(rig.chunk, true);
}

// Wall and thread CPU time per frame, ns.
struct Figures
{
    double wall;
    double cpu;
};

template <typename Run>
Figures timeBlock(Run run, int frames)
{
    const double cpuStart = cpuNanoseconds();
    const auto wallStart = std::chrono::steady_clock::now();
    run(frames);
    const auto wallEnd = std::chrono::steady_clock::now();
    const double cpuEnd = cpuNanoseconds();
    return {std::chrono::duration<double, std::nano>(wallEnd - wallStart).count() / frames,
            (cpuEnd - cpuStart) / frames};
}

void measureTime(Rig &rig)
{
    constexpr int ROUNDS = 31;
    constexpr int FRAMES = 300;
    std::vector<double> bareWall, oursWall, bareCpu, oursCpu, ratios;
    for (int round = 0; round < ROUNDS; ++round) {
        // Alternate the order so that neither side always runs on a warmer cache.
        Figures bare{}, ours{};
        if (round % 2 == 0) {
            bare = timeBlock([&](int n) { runBare(rig, n); }, FRAMES);
            ours = timeBlock([&](int n) { runOurs(rig, n); }, FRAMES);
        } else {
            ours = timeBlock([&](int n) { runOurs(rig, n); }, FRAMES);
            bare = timeBlock([&](int n) { runBare(rig, n); }, FRAMES);
        }
        bareWall.push_back(bare.wall);
        oursWall.push_back(ours.wall);
        bareCpu.push_back(bare.cpu);
        oursCpu.push_back(ours.cpu);
        ratios.push_back(ours.cpu / bare.cpu);
    }
    const double overhead = (median(ratios) - 1) * 100;
    std::printf("time per frame, median of %d rounds of %d frames:\n", ROUNDS, FRAMES);
    std::printf("  bare onnxruntime run  wall %8.0f ns  cpu %8.0f ns\n", median(bareWall), median(bareCpu));
    std::printf("  putSound, phrase on   wall %8.0f ns  cpu %8.0f ns\n", median(oursWall), median(oursCpu));
    std::printf("  our own code adds %.1f %% to the model's cost (goal: under 10 %%) — %s\n", overhead,
                overhead < 10 ? "met" : "NOT met");
}

struct Counts
{
    long least = std::numeric_limits<long>::max();
    long most = 0;
    long total = 0;
    int frames = 0;

    void add(long count)
    {
        least = std::min(least, count);
        most = std::max(most, count);
        total += count;
        ++frames;
    }
    double mean() const { return double(total) / frames; }
};

// Allocations per frame on the capture thread, frames that open a session left out.
void measureAllocations(Rig &rig)
{
    constexpr int FRAMES = 2000;
    Counts bare;
    for (int i = 0; i < FRAMES; ++i) {
        const long before = allocations;
        rig.bare.run();
        bare.add(allocations - before);
    }
    Counts ours;
    for (int i = 0; i < FRAMES; ++i) {
        const long sessions = rig.recognizer.sessions.load(std::memory_order_relaxed);
        const long before = allocations;
        rig.processor.putSound(rig.chunk, true);
        const long made = allocations - before;
        if (rig.recognizer.sessions.load(std::memory_order_relaxed) == sessions)
            ours.add(made);
    }
    std::printf("heap allocations per frame on the capture thread (operator new), session openings left out:\n");
    std::printf("  bare onnxruntime run  %.2f (%ld to %ld) over %d frames\n", bare.mean(), bare.least, bare.most,
                bare.frames);
    std::printf("  putSound, phrase on   %.2f (%ld to %ld) over %d frames\n", ours.mean(), ours.least, ours.most,
                ours.frames);
    // The model's own allocations are the same for every run; what is left is ours.
    const bool exact = bare.least == bare.most && ours.least == ours.most;
    const double own = ours.mean() - bare.mean();
    std::printf("  of our own code: %.2f%s (goal: 0) — %s\n", own, exact ? "" : " (the model's count varies)",
                std::abs(own) < 0.005 ? "met" : "NOT met");
}

// The Ir of one callgrind dump, 0 when it cannot be read. With --separate-threads=yes a dump asked
// for by a thread holds that thread only (callgrind.out.<pid>.<dump>-<thread>); "totals:" is the cost
// of the dump's own time range (the first dump's "summary:" also counts what ran before the zeroing).
long long dumpedInstructions(int dump)
{
    const QString name = QStringLiteral("callgrind.out.%1.%2").arg(getpid()).arg(dump);
    long long instructions = 0;
    for (const QString &part : QDir::current().entryList({name, name + QStringLiteral("-*")}, QDir::Files)) {
        QFile file(part);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        while (!file.atEnd()) {
            const QByteArray line = file.readLine().trimmed();
            if (line.startsWith("totals:"))
                instructions += line.mid(int(sizeof("totals:")) - 1).trimmed().split(' ').first().toLongLong();
        }
    }
    return instructions;
}

void measureInstructions(Rig &rig)
{
    constexpr int FRAMES = 200;
    CALLGRIND_ZERO_STATS;
    runBare(rig, FRAMES);
    CALLGRIND_DUMP_STATS_AT("bare onnxruntime run");
    runOurs(rig, FRAMES);
    CALLGRIND_DUMP_STATS_AT("putSound");
    const long long bare = dumpedInstructions(1);
    const long long ours = dumpedInstructions(2);
    std::printf("instructions per frame under callgrind, %d frames:\n", FRAMES);
    if (bare == 0 || ours == 0) {
        std::printf("  dumps callgrind.out.%d.1 and .2 not found: run in the working directory with "
                    "--separate-threads=yes --callgrind-out-file=callgrind.out.%%p\n",
                    int(getpid()));
        return;
    }
    const double overhead = (double(ours) / double(bare) - 1) * 100;
    std::printf("  bare onnxruntime run  %lld\n", bare / FRAMES);
    std::printf("  putSound, phrase on   %lld\n", ours / FRAMES);
    std::printf("  our own code adds %.2f %% (goal: under 10 %%) — %s\n", overhead, overhead < 10 ? "met" : "NOT met");
}

void measure(Rig &rig)
{
    // Warm up both sides; the pre-roll fills and the first session opens here.
    runBare(rig, 100);
    runOurs(rig, 100);
    if (RUNNING_ON_VALGRIND) {
        measureInstructions(rig);
        return;
    }
    measureTime(rig);
    measureAllocations(rig);
}

} // namespace

int main(int argc, char *argv[])
{
    const QCoreApplication application(argc, argv);
    Rig rig;
    // On a thread of its own, as the capture thread is.
    std::thread capture([&rig] { measure(rig); });
    capture.join();
    return 0;
}
