// Latency of the PulseAudio capture path: from a marked sample written into the source's FIFO to
// the listener call with the frame that holds it, through a real daemon.
//
//   bench_capture_latency [trials]     (default 100)
//
// Each trial plays 0–99 ms of silence and then one marked sample, so that marks fall at every
// place in a frame. Most of the latency is the frame itself: a mark is published only when its
// 100-ms frame is complete. "beyond frame assembly" subtracts the time the rest of the frame takes
// to be played after the mark (the rig writes 10-ms chunks, each feed starting a chunk, so the
// rest of the mark's own chunk goes in with it).

#include "pulse_server.h"
#include "v_audio_recorder.h"

#include <QCoreApplication>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t FRAME_SIZE = 1600;
constexpr int SAMPLES_PER_MS = PulseServer::SAMPLE_RATE / 1000;
constexpr int WAIT_MS = 10000;

struct Arrival {
    Clock::time_point time;
    int indexInFrame = -1;
};

// Filled on the capture thread, read by the bench thread once a trial's mark has arrived.
class MarkWatcher
{
public:
    explicit MarkWatcher(int trials) : arrivals(size_t(trials)) {}

    RecordedSoundListener listener()
    {
        return [this](const int16_t *frame) {
            const Clock::time_point now = Clock::now();
            {
                const std::lock_guard<std::mutex> lock(mutex);
                ++frames;
                for (uint32_t i = 0; i < FRAME_SIZE; ++i) {
                    const int trial = frame[i] - 1;
                    if (trial >= 0 && size_t(trial) < arrivals.size())
                        arrivals[size_t(trial)] = {now, int(i)};
                }
            }
            arrived.notify_all();
        };
    }

    bool waitForFrames(int count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return arrived.wait_for(lock, std::chrono::milliseconds(WAIT_MS), [&] { return frames >= count; });
    }

    bool waitForMark(int trial, Arrival &arrival)
    {
        std::unique_lock<std::mutex> lock(mutex);
        const bool came = arrived.wait_for(lock, std::chrono::milliseconds(WAIT_MS),
                                           [&] { return arrivals[size_t(trial)].indexInFrame >= 0; });
        arrival = arrivals[size_t(trial)];
        return came;
    }

private:
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<Arrival> arrivals;
    int frames = 0;
};

double milliseconds(Clock::duration duration)
{
    return std::chrono::duration<double, std::milli>(duration).count();
}

void printFigures(const char *what, std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const auto at = [&](double share) { return values[size_t(share * double(values.size() - 1))]; };
    std::printf("%-22s median %6.1f ms   p90 %6.1f ms   max %6.1f ms   min %6.1f ms\n", what, at(0.5), at(0.9),
                values.back(), values.front());
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const int trials = argc > 1 ? std::max(1, std::min(std::atoi(argv[1]), 30000)) : 100;

    PulseServer pulse;
    if (!pulse.isRunning()) {
        std::fprintf(stderr, "PulseAudio did not start:\n%s\n", qPrintable(pulse.log()));
        return 1;
    }
    MarkWatcher watcher(trials);
    VAudioRecorder recorder(FRAME_SIZE, "bench_capture_latency");
    recorder.addRecordedSoundListener(watcher.listener());
    if (!recorder.startStreams(PulseServer::SAMPLE_RATE, 1, pulse.sourceName().toUtf8()) || !watcher.waitForFrames(3)) {
        std::fprintf(stderr, "no sound from the recorder\n");
        return 1;
    }

    std::minstd_rand random(20240601);
    std::uniform_int_distribution<int> offsetMs(0, 99);
    std::vector<double> total;
    std::vector<double> beyondFrame;
    for (int trial = 0; trial < trials; ++trial) {
        const int offset = offsetMs(random) * SAMPLES_PER_MS;
        std::vector<int16_t> block(size_t(offset), 0);
        block.push_back(int16_t(trial + 1));
        pulse.feed(block);
        Arrival arrival;
        if (!pulse.waitUntilWritten(WAIT_MS) || !watcher.waitForMark(trial, arrival)) {
            std::fprintf(stderr, "mark %d did not arrive\n", trial);
            return 1;
        }
        const double latency = milliseconds(arrival.time - pulse.writtenAt());
        const int afterMark = int(FRAME_SIZE) - 1 - arrival.indexInFrame;
        const int restOfChunk = PulseServer::CHUNK_SAMPLES - 1 - offset % PulseServer::CHUNK_SAMPLES;
        const double restOfFrame = double(std::max(0, afterMark - restOfChunk)) / SAMPLES_PER_MS;
        total.push_back(latency);
        beyondFrame.push_back(latency - restOfFrame);
    }
    recorder.stopStreams();

    std::printf("capture latency, %d marks, 1600-sample frames at 16 kHz through PulseAudio\n", trials);
    printFigures("written to listener", total);
    printFigures("beyond frame assembly", beyondFrame);
    std::printf("goal: written to listener under 120 ms (max)\n");
    return 0;
}
