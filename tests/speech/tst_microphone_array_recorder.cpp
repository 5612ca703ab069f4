/*
 * Exercises VMicrophoneArrayRecorder two ways: through a private PulseAudio server, and with
 * ScriptedCapture blocks. The tests check the library call sequence, how raw blocks are cut into
 * fixed frames for listeners, when a direction estimate is taken, and how start, stop and
 * destruction manage threads and library objects. Each fed value encodes its block and position
 * through blockSample, so expectedSamples can rebuild a frame's contents from Segment lists and
 * compare it sample by sample. initTestCase starts the server and a second pipe source that never
 * delivers sound. init empties the library's call log and requires that no library object outlived
 * the previous test. Most tests start the recorder, queue bytes and wait until the block is taken,
 * then stop and inspect frames, call logs, thread names and the tagged stdout lines that
 * StdoutCapture collects.
 */
#include "environment_override.h"
#include "frame_collector.h"
#include "on_scope_exit.h"
#include "process_memory.h"
#include "process_threads.h"
#include "pulse_server.h"
#include "stdout_capture.h"
#include "synthetic_speech.h"
#include "v_microphone_array_recorder.h"

#include <respeaker_standin/direction_of_arrival.h>
#include <respeaker_standin/observations.h>
#include <respeaker_standin/scripted_capture.h>

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

// Samples (int16 values) per published frame; at the 16000 Hz used throughout this is 100 ms, and
// a 4800-byte mono block gives 2400 values, one frame plus 800 kept.
constexpr uint32_t FRAME_SIZE = 1600;
constexpr int AGC_TARGET_LEVEL_DBFS = -3;
// Timeout in milliseconds for every wait on the daemon, the audio thread or a stop.
constexpr int WAIT_MS = 30000;
// Name of the pipe source that initTestCase loads and nothing writes to.
const QByteArray QUIET_SOURCE = "pelmora_test_quiet_array";
// Source name given to startStreams whenever a ScriptedCapture in scope supplies the blocks
// instead of the daemon.
const QByteArray SCRIPTED_SOURCE = "scripted";
using respeaker::standin::ScriptedCapture;

// A run of one block's values inside a published frame; value i of block b is b * 8192 + i, so
// that every sample tells where it came from (no block holds more than 8192 values).
struct Segment {
    // Index of the block in the row's list; first is the value index inside that block, and count
    // is how many consecutive values follow.
    int block;
    int first;
    int count;
};
using Frame = QList<Segment>;

// A direction estimate of the library: degrees, and whether it is announced as new.
struct Estimate {
    int degrees;
    bool announced;
};
using Estimates = QList<Estimate>;

// Value i of block b, as described at Segment; for example, value 5 of block 1 is 8197.
int16_t blockSample(int block, int index)
{
    return int16_t(block * 8192 + index);
}

// Bytes of block b; an odd count ends in half a sample.
std::string blockBytes(int block, int byteCount)
{
    // Starts zeroed, and each full sample is copied in native byte order, so 5 bytes hold values 0
    // and 1 of the block plus one trailing byte.
    std::string bytes(size_t(byteCount), '\0');
    for (int i = 0; i < byteCount / 2; ++i) {
        const int16_t sample = blockSample(block, i);
        std::memcpy(&bytes[size_t(2 * i)], &sample, sizeof(sample));
    }
    // The odd trailing byte gets a nonzero marker; the odd-count rows check that it never appears
    // in a frame.
    if (byteCount % 2 != 0)
        bytes.back() = char(0x7f);
    return bytes;
}

// Concatenates the values each segment names, in order: {{0, 1600, 800}, {1, 0, 800}} gives values
// 1600..2399 of block 0, then values 0..799 of block 1.
std::vector<int16_t> expectedSamples(const Frame &frame)
{
    std::vector<int16_t> samples;
    for (const Segment &segment : frame) {
        for (int i = 0; i < segment.count; ++i)
            samples.push_back(blockSample(segment.block, segment.first + i));
    }
    return samples;
}

QString logLine(const QString &text)
{
    return QString::fromLatin1(VMicrophoneArrayRecorder::LOG_TAG) + text;
}

QString outputLine(size_t channels, int rate)
{
    return logLine(QStringLiteral("ReSpeaker V2 Core output: num channels: %1, rate: %2").arg(channels).arg(rate));
}

// Keeps only the captured lines that carry the recorder's log tag, so other output cannot affect
// the comparisons.
QStringList recorderLines(StdoutCapture &out)
{
    return out.lines().filter(QString::fromLatin1(VMicrophoneArrayRecorder::LOG_TAG));
}

// Where the fed sound starts in what was received, once all of it (from its first sound on) is
// there; -1 before. Everything before the first sound is silence.
ptrdiff_t alignedStart(const std::vector<int16_t> &received, const std::vector<int16_t> &fed)
{
    // Leading silence is skipped in both, so matching begins at the first nonzero sample; the
    // recorder may deliver any amount of silence before it.
    const auto isSound = [](int16_t sample) { return sample != 0; };
    const auto fedStart = std::find_if(fed.begin(), fed.end(), isSound);
    const auto receivedStart = std::find_if(received.begin(), received.end(), isSound);
    if (receivedStart == received.end())
        return -1;
    // Fewer samples remain after the first sound than the fed sound holds, so its tail has not
    // arrived yet; the caller compares the contents itself.
    if (received.end() - receivedStart < fed.end() - fedStart)
        return -1;
    return receivedStart - received.begin();
}

} // namespace

Q_DECLARE_METATYPE(Frame)
Q_DECLARE_METATYPE(Estimates)

class TstMicrophoneArrayRecorder : public QObject
{
    Q_OBJECT

private:
    // Private daemon for the whole run, created in initTestCase and torn down in cleanupTestCase.
    std::unique_ptr<PulseServer> pulse;
    // Holds the FIFO behind the quiet source and must stay valid while that module is loaded.
    QTemporaryDir quietDir;

    // Name of the daemon's source that pulse->feed writes into, as bytes for startStreams.
    QByteArray pulseSource() const { return pulse->sourceName().toUtf8(); }

    // A second pipe source that nobody writes into: PulseAudio delivers nothing from it.
    bool loadQuietSource()
    {
        QProcess pactl;
        pactl.start(QStringLiteral("pactl"),
                    {QStringLiteral("load-module"), QStringLiteral("module-pipe-source"),
                     QStringLiteral("source_name=") + QString::fromLatin1(QUIET_SOURCE),
                     QStringLiteral("file=") + quietDir.filePath(QStringLiteral("quiet.fifo")),
                     QStringLiteral("format=s16le"), QStringLiteral("rate=16000"), QStringLiteral("channels=1")});
        // True only if pactl ends within WAIT_MS, exits normally and returns code 0; a hang or an
        // error makes initTestCase fail.
        return pactl.waitForFinished(WAIT_MS) && pactl.exitStatus() == QProcess::NormalExit && pactl.exitCode() == 0;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Needed so QFETCH can carry these types in data columns.
        qRegisterMetaType<Frame>();
        qRegisterMetaType<Estimates>();
        pulse = std::make_unique<PulseServer>();
        QVERIFY2(pulse->isRunning(), qPrintable(pulse->log()));
        QVERIFY(quietDir.isValid());
        // On failure, the daemon's log is printed to show why.
        QVERIFY2(loadQuietSource(), qPrintable(pulse->log()));
    }

    void cleanupTestCase()
    {
        pulse.reset();
    }

    void init()
    {
        // Discards calls logged by earlier tests so this test's log starts empty; a nonzero live
        // count means an earlier recorder left library objects behind.
        respeaker::standin::takeCalls();
        QCOMPARE(respeaker::standin::liveObjectCount(), 0);
    }

    void chainIsBuiltAndStoppedInOrder_data()
    {
        QTest::addColumn<int>("agcTargetLevelDbfs");
        // The AGC target is only forwarded, so two values show that it reaches the library as
        // given.
        QTest::newRow("AGC target -3 dBFS") << -3;
        QTest::newRow("AGC target -20 dBFS") << -20;
    }

    // The chain through the real daemon; the calls and their values as the library sees them.
    void chainIsBuiltAndStoppedInOrder()
    {
        QFETCH(int, agcTargetLevelDbfs);
        StdoutCapture out;
        FrameCollector frames(FRAME_SIZE);
        VMicrophoneArrayRecorder recorder(FRAME_SIZE, agcTargetLevelDbfs);
        recorder.addRecordedSoundListener(frames.listener());
        QVERIFY(recorder.startStreams(16000, 1, pulseSource()));
        // The first frame shows the chain is running before its threads are counted.
        QVERIFY(QTest::qWaitFor([&] { return frames.frameCount() > 0; }, WAIT_MS));
        QVERIFY(threadsNamed(QStringLiteral("pel-array")) > 0);
        QVERIFY(threadsNamed(QStringLiteral("pel-collector")) > 0);
        // Four library objects live while running, and none after stop.
        QCOMPARE(respeaker::standin::liveObjectCount(), 4);
        recorder.stopStreams();
        QCOMPARE(respeaker::standin::liveObjectCount(), 0);

        const std::string source = pulse->sourceName().toStdString();
        const std::vector<std::string> expected{
            "PulseCollectorNode::Create_48Kto16K(" + source + ", 8, false)",
            "VepAecBeamformingNode::Create(0, true, 6, false)",
            "BaseNode::Uplink(VepAecBeamformingNode <- PulseCollectorNode)",
            "Snowboy1bDoaKwsNode::Create(/usr/share/respeaker/snowboy/resources/common.res, "
            "/usr/share/respeaker/snowboy/resources/snowboy.umdl, 0.5)",
            "Snowboy1bDoaKwsNode::DisableAutoStateTransfer()",
            "Snowboy1bDoaKwsNode::SetAgcTargetLevelDbfs(" + std::to_string(agcTargetLevelDbfs) + ")",
            "Snowboy1bDoaKwsNode::SetDirectionTracking(true)",
            "BaseNode::Uplink(Snowboy1bDoaKwsNode <- VepAecBeamformingNode)",
            "ReSpeaker::Create(10000)",
            "ReSpeaker::RegisterChainByHead(PulseCollectorNode)",
            "ReSpeaker::RegisterDirectionManagerNode(Snowboy1bDoaKwsNode)",
            "ReSpeaker::RegisterHotwordDetectionNode(Snowboy1bDoaKwsNode)",
            "ReSpeaker::RegisterOutputNode(Snowboy1bDoaKwsNode)",
            // The stop flag is false when the chain starts.
            "ReSpeaker::Start(false)",
            "ReSpeaker::GetNumOutputChannels()",
            "ReSpeaker::GetNumOutputRate()",
            "ReSpeaker::Stop()",
        };
        // Exact order: nodes are created and linked head to tail, registered, started, output is
        // queried, then everything stops; takeCalls also empties the log.
        QCOMPARE(respeaker::standin::takeCalls(), expected);
        // Exactly one tagged line, reporting the channels and rate the library returned.
        QCOMPARE(recorderLines(out), QStringList{outputLine(1, 16000)});
    }

    void blocksAreCutIntoFrames_data()
    {
        QTest::addColumn<int>("channels");
        QTest::addColumn<int>("rate");
        // Byte counts, block by block.
        QTest::addColumn<QList<int>>("blocks");
        // Frames published so far, after each block.
        QTest::addColumn<QList<int>>("framesAfter");
        QTest::addColumn<QList<Frame>>("frames");
        // What is kept for the next frame.
        QTest::addColumn<Frame>("pending");

        // 4800 bytes are 2400 values: one frame of values 0..1599, with values 1600..2399 kept.
        QTest::newRow("first 4800-byte block: one frame, 800 pending")
            << 1 << 16000 << QList<int>{4800} << QList<int>{1} << QList<Frame>{{{0, 0, 1600}}} << Frame{{0, 1600, 800}};
        // The 800 kept values plus 2400 new ones make 3200, exactly two more frames.
        QTest::newRow("second 4800-byte block: two frames, none pending")
            << 1 << 16000 << QList<int>{4800, 4800} << QList<int>{1, 3}
            << QList<Frame>{{{0, 0, 1600}}, {{0, 1600, 800}, {1, 0, 800}}, {{1, 800, 1600}}} << Frame{};
        // 3198 bytes are 1599 values, one short of a frame.
        QTest::newRow("less than a frame")
            << 1 << 16000 << QList<int>{3198} << QList<int>{0} << QList<Frame>{} << Frame{{0, 0, 1599}};
        QTest::newRow("exactly one frame")
            << 1 << 16000 << QList<int>{3200} << QList<int>{1} << QList<Frame>{{{0, 0, 1600}}} << Frame{};
        // 3201 bytes are 1600 full values plus one byte that is dropped.
        QTest::newRow("odd byte count loses the last byte")
            << 1 << 16000 << QList<int>{3201} << QList<int>{1} << QList<Frame>{{{0, 0, 1600}}} << Frame{};
        // Blocks add 500, 500 and 700 values; the frame completes at value 599 of block 2, leaving
        // 100 kept.
        QTest::newRow("frame completed across three blocks")
            << 1 << 16000 << QList<int>{1000, 1000, 1400} << QList<int>{0, 0, 1}
            << QList<Frame>{{{0, 0, 500}, {1, 0, 500}, {2, 0, 600}}} << Frame{{2, 600, 100}};
        // channels: only the first block length / (2 x channels) values are taken
        QTest::newRow("two channels: 12800 bytes add their first 3200 values")
            << 2 << 16000 << QList<int>{12800} << QList<int>{2} << QList<Frame>{{{0, 0, 1600}}, {{0, 1600, 1600}}}
            << Frame{};
        // 12803 / (2 x 2) truncates to 3200 values, the same as for 12800 bytes.
        QTest::newRow("two channels: odd byte count")
            << 2 << 16000 << QList<int>{12803} << QList<int>{2} << QList<Frame>{{{0, 0, 1600}}, {{0, 1600, 1600}}}
            << Frame{};
        // 6000 / (2 x 3) = 1000 values, under a frame.
        QTest::newRow("three channels: 6000 bytes add 1000 values")
            << 3 << 16000 << QList<int>{6000} << QList<int>{0} << QList<Frame>{} << Frame{{0, 0, 1000}};
        // the rate is only reported
        QTest::newRow("48 kHz reported, frames alike")
            << 1 << 48000 << QList<int>{4800} << QList<int>{1} << QList<Frame>{{{0, 0, 1600}}} << Frame{{0, 1600, 800}};
    }

    // Feeds a row's blocks one at a time and checks the frame count after each, then feeds one
    // more block that completes a frame, which exposes what was kept.
    void blocksAreCutIntoFrames()
    {
        QFETCH(int, channels);
        QFETCH(int, rate);
        QFETCH(QList<int>, blocks);
        QFETCH(QList<int>, framesAfter);
        QFETCH(QList<Frame>, frames);
        QFETCH(Frame, pending);

        // Sets the channels and rate the library reports; the recorder takes block length / (2 x
        // channels) values from each block.
        ScriptedCapture script(size_t(channels), rate);
        StdoutCapture out;
        FrameCollector collector(FRAME_SIZE);
        VMicrophoneArrayRecorder recorder(FRAME_SIZE, AGC_TARGET_LEVEL_DBFS);
        recorder.addRecordedSoundListener(collector.listener());
        QVERIFY(recorder.startStreams(16000, 1, SCRIPTED_SOURCE));
        for (int i = 0; i < blocks.size(); ++i) {
            script.queueBlock(blockBytes(i, blocks[i]));
            // Taken and waiting for the next: this block's frames are all published.
            QVERIFY(script.waitUntilTaken(WAIT_MS));
            QCOMPARE(collector.frameCount(), size_t(framesAfter[i]));
        }
        // What is pending shows at the head of the frame that one more block completes.
        int pendingCount = 0;
        for (const Segment &segment : pending)
            pendingCount += segment.count;
        // With 800 kept, 800 more values complete the frame; at one channel that is a 1600-byte
        // block, so the frame is block 0 values 1600..2399 followed by block 1 values 0..799.
        const int completing = int(FRAME_SIZE) - pendingCount;
        const int last = blocks.size();
        // Multiplied by channels because only a 1 / channels share of each block's values is
        // taken.
        script.queueBlock(blockBytes(last, completing * channels * 2));
        QVERIFY(script.waitUntilTaken(WAIT_MS));
        frames.append(pending + Frame{{last, 0, completing}});
        recorder.stopStreams();

        const std::vector<std::vector<int16_t>> received = collector.takenFrames();
        // Every frame, the completing one included, must match in count and content.
        QCOMPARE(received.size(), size_t(frames.size()));
        for (int i = 0; i < frames.size(); ++i)
            QVERIFY2(received[size_t(i)] == expectedSamples(frames[i]), qPrintable(QStringLiteral("frame %1").arg(i)));
        QCOMPARE(recorderLines(out), QStringList{outputLine(size_t(channels), rate)});
    }

    // Published to no one and not kept: a recorder that held them would grow by the 32 MiB fed;
    // the audio thread goes on taking blocks.
    void framesWithoutListenerAreDropped()
    {
#ifdef __SANITIZE_ADDRESS__
        // The sanitizer run measures this test on its own, without the quarantine.
        if (!qgetenv("ASAN_OPTIONS").contains("quarantine_size_mb=0"))
            QSKIP("ASan's quarantine keeps freed memory resident; measured with ASAN_OPTIONS=quarantine_size_mb=0");
#endif
        // Uses the default channels and rate.
        ScriptedCapture script;
        VMicrophoneArrayRecorder recorder(FRAME_SIZE, AGC_TARGET_LEVEL_DBFS);
        QVERIFY(recorder.startStreams(16000, 1, SCRIPTED_SOURCE));
        // 32000 bytes are 16000 values: ten full frames per block, with none kept.
        const std::string block = blockBytes(0, 10 * FRAME_SIZE * 2);
        // Its buffers reach their working size first.
        script.queueBlock(block);
        QVERIFY(script.waitUntilTaken(WAIT_MS));
        // Resident size in kB, measured after the warm-up block.
        const qint64 before = residentKilobytes();
        QVERIFY(before > 0);
        // A few blocks at a time: the queue itself stays small.
        for (int i = 0; i < 128; ++i) {
            for (int j = 0; j < 8; ++j)
                script.queueBlock(block);
            QVERIFY(script.waitUntilTaken(WAIT_MS));
        }
        const qint64 grown = residentKilobytes() - before;
        QVERIFY(threadsNamed(QStringLiteral("pel-array")) > 0);
        recorder.stopStreams();
        // Growth must stay under 8 MiB (8 * 1024 kB), well below what was fed.
        QVERIFY2(grown < 8 * 1024, qPrintable(QStringLiteral("grew by %1 kB").arg(grown)));
    }

    void listenersSeeEachFrameInRegistrationOrder()
    {
        // Records which listener ran, the frame pointer it received and its first value, read
        // during the call.
        struct Call {
            int listener;
            const int16_t *frame;
            int16_t firstSample;
        };
        std::mutex mutex;
        std::vector<Call> calls;
        ScriptedCapture script;
        VMicrophoneArrayRecorder recorder(FRAME_SIZE, AGC_TARGET_LEVEL_DBFS);
        for (int listener : {1, 2}) {
            recorder.addRecordedSoundListener([&, listener](const int16_t *frame) {
                // Listeners run on the audio thread; the mutex guards calls against the main
                // thread's read.
                const std::lock_guard<std::mutex> lock(mutex);
                calls.push_back({listener, frame, frame[0]});
            });
        }
        QVERIFY(recorder.startStreams(16000, 1, SCRIPTED_SOURCE));
        // 6400 bytes are 3200 values: exactly two frames.
        script.queueBlock(blockBytes(0, 2 * FRAME_SIZE * 2));
        QVERIFY(script.waitUntilTaken(WAIT_MS));
        recorder.stopStreams();

        const std::lock_guard<std::mutex> lock(mutex);
        QCOMPARE(calls.size(), size_t(4));
        for (size_t frame = 0; frame < 2; ++frame) {
            const Call &first = calls[2 * frame];
            const Call &second = calls[2 * frame + 1];
            QCOMPARE(first.listener, 1);
            QCOMPARE(second.listener, 2);
            // Both listeners receive the same buffer for a given frame.
            QCOMPARE(second.frame, first.frame);
            // Frame 1 starts at block 0 value 1600.
            QCOMPARE(first.firstSample, blockSample(0, int(frame * FRAME_SIZE)));
            QCOMPARE(second.firstSample, first.firstSample);
        }
    }

    void throwingListenerLosesOnlyThatFrame()
    {
        std::atomic<int> throwingCalls{0};
        FrameCollector later(FRAME_SIZE);
        ScriptedCapture script;
        VMicrophoneArrayRecorder recorder(FRAME_SIZE, AGC_TARGET_LEVEL_DBFS);
        // Throws on its first call only; later calls return normally.
        recorder.addRecordedSoundListener([&](const int16_t *) {
            if (throwingCalls++ == 0)
                throw std::runtime_error("model failed");
        });
        recorder.addRecordedSoundListener(later.listener());
        QVERIFY(recorder.startStreams(16000, 1, SCRIPTED_SOURCE));
        // Three frames in one block; the throw happens in the first.
        script.queueBlock(blockBytes(0, 3 * FRAME_SIZE * 2));
        QVERIFY(script.waitUntilTaken(WAIT_MS));
        // The audio thread is still there for the next block.
        script.queueBlock(blockBytes(1, FRAME_SIZE * 2));
        QVERIFY(script.waitUntilTaken(WAIT_MS));
        QVERIFY(threadsNamed(QStringLiteral("pel-array")) > 0);
        recorder.stopStreams();

        // Three frames of block 0 plus one of block 1: the thrower keeps being called for every
        // frame after the failed one.
        QCOMPARE(throwingCalls.load(), 4);
        const std::vector<std::vector<int16_t>> frames = later.takenFrames();
        // The listener registered after the thrower misses only frame 0 of block 0.
        QCOMPARE(frames.size(), size_t(3));
        QCOMPARE(frames[0][0], blockSample(0, FRAME_SIZE));
        QCOMPARE(frames[1][0], blockSample(0, 2 * FRAME_SIZE));
        QCOMPARE(frames[2][0], blockSample(1, 0));
    }

    void directionIsTakenOnlyWhenAnnounced_data()
    {
        // Direction estimates set between blocks.
        QTest::addColumn<Estimates>("estimates");
        // soundSourceDirection after the block that follows each estimate.
        QTest::addColumn<QList<int>>("directions");

        const int none = VAbstractAudioRecorder::NO_DIRECTION;
        QTest::newRow("never announced") << Estimates{} << QList<int>{};
        QTest::newRow("unannounced estimate") << Estimates{{45, false}} << QList<int>{none};
        QTest::newRow("announced estimate") << Estimates{{90, true}} << QList<int>{90};
        // Once 90 is taken, the unannounced 120 and 150 leave it unchanged.
        QTest::newRow("unannounced change keeps the last taken")
            << Estimates{{90, true}, {120, false}, {150, false}} << QList<int>{90, 90, 90};
        QTest::newRow("unannounced value taken with the next announcement")
            << Estimates{{45, false}, {270, true}} << QList<int>{none, 270};
        // Values pass through as given: 360 is not wrapped to 0, and in the next row -30 stays
        // negative.
        QTest::newRow("0 and 360") << Estimates{{0, true}, {360, true}} << QList<int>{0, 360};
        QTest::newRow("negative") << Estimates{{-30, true}} << QList<int>{-30};
    }

    void directionIsTakenOnlyWhenAnnounced()
    {
        QFETCH(Estimates, estimates);
        QFETCH(QList<int>, directions);
        ScriptedCapture script;
        VMicrophoneArrayRecorder recorder(FRAME_SIZE, AGC_TARGET_LEVEL_DBFS);
        QVERIFY(recorder.startStreams(16000, 1, SCRIPTED_SOURCE));
        QCOMPARE(recorder.getSoundSourceDirection(), VAbstractAudioRecorder::NO_DIRECTION);
        // 256 bytes are 128 values, and at most four such blocks (512 values) are fed, never a
        // whole frame; so the direction is read for each block taken, not for each frame
        // published.
        script.queueBlock(blockBytes(0, 256));
        QVERIFY(script.waitUntilTaken(WAIT_MS));
        QCOMPARE(recorder.getSoundSourceDirection(), VAbstractAudioRecorder::NO_DIRECTION);
        for (int i = 0; i < estimates.size(); ++i) {
            // Set before the block is queued, so the audio thread sees it when it takes that
            // block.
            respeaker::standin::setDirectionOfArrival(estimates[i].degrees, estimates[i].announced);
            script.queueBlock(blockBytes(0, 256));
            QVERIFY(script.waitUntilTaken(WAIT_MS));
            QCOMPARE(recorder.getSoundSourceDirection(), directions[i]);
        }
        recorder.stopStreams();
    }

    void estimateBeforeStartIsNotTaken()
    {
        // An estimate that exists before the recorder starts must not become its direction.
        respeaker::standin::setDirectionOfArrival(77);
        ScriptedCapture script;
        VMicrophoneArrayRecorder recorder(FRAME_SIZE, AGC_TARGET_LEVEL_DBFS);
        QVERIFY(recorder.startStreams(16000, 1, SCRIPTED_SOURCE));
        script.queueBlock(blockBytes(0, 256));
        QVERIFY(script.waitUntilTaken(WAIT_MS));
        QCOMPARE(recorder.getSoundSourceDirection(), VAbstractAudioRecorder::NO_DIRECTION);
        recorder.stopStreams();
    }

    void fedSpeechArrivesBitExact()
    {
        const std::vector<int16_t> speech = synthesizeSpeech(QStringLiteral("Добрый день, как у вас дела?"));
        QVERIFY(!speech.empty());
        std::vector<int16_t> fed = silence(300);
        fed.insert(fed.end(), speech.begin(), speech.end());
        const std::vector<int16_t> after = silence(300);
        fed.insert(fed.end(), after.begin(), after.end());

        StdoutCapture out;
        FrameCollector frames(FRAME_SIZE);
        VMicrophoneArrayRecorder recorder(FRAME_SIZE, AGC_TARGET_LEVEL_DBFS);
        recorder.addRecordedSoundListener(frames.listener());
        QVERIFY(recorder.startStreams(16000, 1, pulseSource()));
        // Sound flows: what is fed from now on reaches the recorder.
        QVERIFY(QTest::qWaitFor([&] { return frames.frameCount() > 0; }, WAIT_MS));
        pulse->feed(fed);
        // fed.size() / 16 is the playback time in ms at 16000 Hz (16 samples per ms), added to the
        // usual timeout.
        QVERIFY(pulse->waitUntilWritten(WAIT_MS + int(fed.size()) / 16));
        // Waits until the received frames hold the whole fed sound, from its first nonzero sample
        // on.
        QTRY_VERIFY_WITH_TIMEOUT(alignedStart(frames.samples(), fed) >= 0, WAIT_MS);
        recorder.stopStreams();

        const std::vector<int16_t> received = frames.samples();
        const ptrdiff_t start = alignedStart(received, fed);
        const auto fedStart = std::find_if(fed.begin(), fed.end(), [](int16_t sample) { return sample != 0; });
        // Every sample from the first sound on must equal the fed one at the aligned position.
        QVERIFY(std::equal(fedStart, fed.end(), received.begin() + start));
        // Only whole frames are published, so the total is a multiple of 1600.
        QCOMPARE(received.size() % FRAME_SIZE, size_t(0));
        QCOMPARE(recorderLines(out), QStringList{outputLine(1, 16000)});
    }

    void stopEndsCapture_data()
    {
        QTest::addColumn<QByteArray>("source");
        // The audio thread waits inside the block read for sound that never comes.
        QTest::newRow("source without sound") << QUIET_SOURCE;
        // The audio thread reads a block every 8 ms.
        QTest::newRow("source with sound") << QByteArray();
    }

    void stopEndsCapture()
    {
        QFETCH(QByteArray, source);
        // An empty source means the daemon's fed source; a named one is the quiet pipe.
        const bool quiet = !source.isEmpty();
        std::atomic<bool> stopReturned{false};
        std::atomic<int> callsAfterStop{0};
        FrameCollector frames(FRAME_SIZE);
        StdoutCapture out;
        VMicrophoneArrayRecorder recorder(FRAME_SIZE, AGC_TARGET_LEVEL_DBFS);
        recorder.addRecordedSoundListener([&](const int16_t *) {
            if (stopReturned)
                ++callsAfterStop;
        });
        recorder.addRecordedSoundListener(frames.listener());
        QVERIFY(recorder.startStreams(16000, 1, quiet ? source : pulseSource()));
        // The quiet source yields no frames, so the tagged output line, which is logged only after
        // a successful start, shows the chain is running.
        if (quiet)
            QVERIFY(QTest::qWaitFor([&] { return !recorderLines(out).isEmpty(); }, WAIT_MS));
        else
            QVERIFY(QTest::qWaitFor([&] { return frames.frameCount() > 0; }, WAIT_MS));

        // Stopping on another thread lets a hang be caught by the timeout instead of blocking the
        // test.
        std::future<void> stop = std::async(std::launch::async, [&] {
            recorder.stopStreams();
            stopReturned = true;
        });
        QVERIFY(stop.wait_for(std::chrono::milliseconds(WAIT_MS)) == std::future_status::ready);
        // Both recorder threads must be gone once stop has returned.
        QCOMPARE(threadsNamedAfterJoin(QStringLiteral("pel-array"), 0), 0);
        QCOMPARE(threadsNamedAfterJoin(QStringLiteral("pel-collector"), 0), 0);
        if (quiet)
            QCOMPARE(frames.frameCount(), size_t(0));
        // Sound that a running recorder would have received.
        pulse->feed(silence(500));
        QVERIFY(pulse->waitUntilWritten(WAIT_MS));
        // No listener may be called after stopStreams returned.
        QCOMPARE(callsAfterStop.load(), 0);
        QCOMPARE(respeaker::standin::liveObjectCount(), 0);
    }

    void stopWaitsForTheRunningListener()
    {
        std::mutex mutex;
        std::condition_variable changed;
        bool released = false;
        // entered and finished change only under mutex and are checked by both threads.
        int entered = 0;
        int finished = 0;
        const auto release = [&] {
            {
                const std::lock_guard<std::mutex> lock(mutex);
                released = true;
            }
            changed.notify_all();
        };
        ScriptedCapture script;
        VMicrophoneArrayRecorder recorder(FRAME_SIZE, AGC_TARGET_LEVEL_DBFS);
        recorder.addRecordedSoundListener([&](const int16_t *) {
            std::unique_lock<std::mutex> lock(mutex);
            ++entered;
            changed.notify_all();
            // Holds the audio thread inside the listener until release runs.
            changed.wait(lock, [&] { return released; });
            ++finished;
        });
        // This future is destroyed after releaseOnExit; a std::async future's destructor waits for
        // stopStreams, which itself waits for the blocked listener.
        std::future<void> stop;
        // Declared last: a failing check releases the listener before anything waits for it.
        const OnScopeExit releaseOnExit(release);

        QVERIFY(recorder.startStreams(16000, 1, SCRIPTED_SOURCE));
        // Exactly one frame's bytes.
        script.queueBlock(blockBytes(0, FRAME_SIZE * 2));
        {
            std::unique_lock<std::mutex> lock(mutex);
            // Waits until the audio thread is inside the listener, so stop begins while a call is
            // running.
            QVERIFY(changed.wait_for(lock, std::chrono::milliseconds(WAIT_MS), [&] { return entered > 0; }));
        }
        stop = std::async(std::launch::async, [&] { recorder.stopStreams(); });
        // A correct stop never returns while the listener blocks; a wrong one is caught here as
        // long as it returns within this time.
        QVERIFY(stop.wait_for(std::chrono::milliseconds(300)) == std::future_status::timeout);
        release();
        // Once the listener is released, stop must finish.
        QVERIFY(stop.wait_for(std::chrono::milliseconds(WAIT_MS)) == std::future_status::ready);
        const std::lock_guard<std::mutex> lock(mutex);
        QCOMPARE(finished, entered);
        // One frame, one call, and that call ran to its end.
        QCOMPARE(entered, 1);
    }

    void failedStartLeavesNoThread_data()
    {
        QTest::addColumn<QByteArray>("source");
        QTest::addColumn<QByteArray>("server");
        // The daemon refuses the record stream: PA_ERR_NOENTITY.
        QTest::newRow("no source of that name") << QByteArray("no_such_source") << QByteArray();
        // PULSE_SERVER points to a socket path that does not exist, so connecting fails.
        QTest::newRow("no server at the address") << QByteArray() << QByteArray("unix:/nonexistent/native.socket");
    }

    void failedStartLeavesNoThread()
    {
        QFETCH(QByteArray, source);
        QFETCH(QByteArray, server);
        std::unique_ptr<EnvironmentOverride> serverOverride;
        // The variable is set only for the row with a server address, and only while
        // serverOverride lives.
        if (!server.isEmpty())
            serverOverride = std::make_unique<EnvironmentOverride>("PULSE_SERVER", server);
        StdoutCapture out;
        FrameCollector frames(FRAME_SIZE);
        VMicrophoneArrayRecorder recorder(FRAME_SIZE, AGC_TARGET_LEVEL_DBFS);
        recorder.addRecordedSoundListener(frames.listener());

        // Start must fail in both rows.
        QVERIFY(!recorder.startStreams(16000, 1, source.isEmpty() ? pulseSource() : source));
        QCOMPARE(threadsNamed(QStringLiteral("pel-array")), 0);
        QCOMPARE(threadsNamedAfterJoin(QStringLiteral("pel-collector"), 0), 0);
        // The library objects stay until stopStreams.
        QCOMPARE(respeaker::standin::liveObjectCount(), 4);
        recorder.stopStreams();
        QCOMPARE(respeaker::standin::liveObjectCount(), 0);
        const std::vector<std::string> calls = respeaker::standin::takeCalls();
        QVERIFY(!calls.empty());
        // Stop still reaches the library, but output channels are never queried after a failed
        // start.
        QCOMPARE(calls.back(), std::string("ReSpeaker::Stop()"));
        QVERIFY(std::find(calls.begin(), calls.end(), "ReSpeaker::GetNumOutputChannels()") == calls.end());
        // A second stop, after the objects are gone, must do nothing more.
        recorder.stopStreams();
        QCOMPARE(frames.frameCount(), size_t(0));
        // Nothing is logged because the output line follows only a successful start.
        QCOMPARE(recorderLines(out), QStringList{});
    }

    void stopIsHarmless_data()
    {
        QTest::addColumn<bool>("start");
        QTest::newRow("never started") << false;
        QTest::newRow("after a start") << true;
    }

    void stopIsHarmless()
    {
        QFETCH(bool, start);
        ScriptedCapture script;
        VMicrophoneArrayRecorder recorder(FRAME_SIZE, AGC_TARGET_LEVEL_DBFS);
        if (start)
            QVERIFY(recorder.startStreams(16000, 1, SCRIPTED_SOURCE));
        recorder.stopStreams();
        QCOMPARE(threadsNamedAfterJoin(QStringLiteral("pel-array"), 0), 0);
        recorder.stopStreams();
        QCOMPARE(respeaker::standin::liveObjectCount(), 0);
        const std::vector<std::string> calls = respeaker::standin::takeCalls();
        // Stop reaches the library once if started and never otherwise, however many times
        // stopStreams runs.
        QCOMPARE(std::count(calls.begin(), calls.end(), "ReSpeaker::Stop()"), std::ptrdiff_t(start ? 1 : 0));
    }

    void destructorStops()
    {
        ScriptedCapture script;
        {
            // The scope ends with this recorder still running.
            VMicrophoneArrayRecorder recorder(FRAME_SIZE, AGC_TARGET_LEVEL_DBFS);
            QVERIFY(recorder.startStreams(16000, 1, SCRIPTED_SOURCE));
            QCOMPARE(respeaker::standin::liveObjectCount(), 4);
        }
        // Destruction alone joined the audio thread and released the four objects.
        QCOMPARE(threadsNamedAfterJoin(QStringLiteral("pel-array"), 0), 0);
        QCOMPARE(respeaker::standin::liveObjectCount(), 0);
    }

    void secondStartIsRefused()
    {
        ScriptedCapture script;
        FrameCollector frames(FRAME_SIZE);
        VMicrophoneArrayRecorder recorder(FRAME_SIZE, AGC_TARGET_LEVEL_DBFS);
        recorder.addRecordedSoundListener(frames.listener());
        QVERIFY(recorder.startStreams(16000, 1, SCRIPTED_SOURCE));
        // A second start fails while the first chain keeps running unchanged.
        QVERIFY(!recorder.startStreams(16000, 1, SCRIPTED_SOURCE));
        QCOMPARE(respeaker::standin::liveObjectCount(), 4);
        script.queueBlock(blockBytes(0, FRAME_SIZE * 2));
        QVERIFY(script.waitUntilTaken(WAIT_MS));
        // One frame's bytes give exactly one frame, so the refused start added no second delivery.
        QCOMPARE(frames.frameCount(), size_t(1));
        recorder.stopStreams();
    }
};

// Runs the tests without a GUI application.
QTEST_GUILESS_MAIN(TstMicrophoneArrayRecorder)
#include "tst_microphone_array_recorder.moc"
