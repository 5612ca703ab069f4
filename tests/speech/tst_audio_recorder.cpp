#include "captured_stream.h"
#include "environment_override.h"
#include "frame_collector.h"
#include "on_scope_exit.h"
#include "process_memory.h"
#include "process_threads.h"
#include "pulse_outage.h"
#include "pulse_server.h"
#include "synthetic_speech.h"
#include "v_audio_recorder.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <pthread.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr uint32_t FRAME_SIZE = 1600;
constexpr int WAIT_MS = 30000;

// A run of one delivery's samples inside a published frame; delivery i carries the samples
// i * 5000 + 0, 1, 2, ... (no delivery is longer) so that every sample tells where it came from.
struct Segment {
    int delivery;
    int first;
    int count;
};
using Frame = QList<Segment>;

int16_t deliverySample(int delivery, int index)
{
    return int16_t(delivery * 5000 + index);
}

// Bytes of delivery i; an odd count ends in half a sample.
QByteArray deliveryBytes(int delivery, int byteCount)
{
    QByteArray bytes(byteCount, '\0');
    for (int i = 0; i < byteCount / 2; ++i) {
        const int16_t sample = deliverySample(delivery, i);
        std::memcpy(bytes.data() + 2 * i, &sample, sizeof(sample));
    }
    if (byteCount % 2 != 0)
        bytes[byteCount - 1] = char(0x7f);
    return bytes;
}

std::vector<int16_t> expectedSamples(const Frame &frame)
{
    std::vector<int16_t> samples;
    for (const Segment &segment : frame) {
        for (int i = 0; i < segment.count; ++i)
            samples.push_back(deliverySample(segment.delivery, segment.first + i));
    }
    return samples;
}

// A Unix socket that takes connections into its backlog and never answers them.
class HangingUpServer
{
public:
    HangingUpServer() = default;
    ~HangingUpServer() { close(); }
    HangingUpServer(const HangingUpServer &) = delete;
    HangingUpServer &operator=(const HangingUpServer &) = delete;

    bool listen(const QByteArray &path)
    {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (fd < 0 || size_t(path.size()) >= sizeof(address.sun_path))
            return false;
        std::copy(path.begin(), path.end(), address.sun_path);
        return ::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0 &&
               ::listen(fd, 4) == 0;
    }

    void close()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }

private:
    int fd = -1;
};

// The recorder's own lines among what the stream took, their tag left off.
QStringList recorderLines(const CapturedStream &stream)
{
    const QString tag = QString::fromLatin1(VAudioRecorder::LOG_TAG);
    QStringList lines;
    for (const QString &line : stream.lines()) {
        if (line.startsWith(tag))
            lines << line.mid(tag.size());
    }
    return lines;
}

// Every line is a failure to connect, none is something else.
bool onlyConnectionFailures(const QStringList &lines)
{
    return std::all_of(lines.cbegin(), lines.cend(),
                       [](const QString &line) { return line.startsWith(QStringLiteral("Connection failure: ")); });
}

bool recorderWrote(const CapturedStream &stream, const QString &prefix)
{
    return QTest::qWaitFor(
        [&] {
            const QStringList lines = recorderLines(stream);
            return std::any_of(lines.cbegin(), lines.cend(),
                               [&](const QString &line) { return line.startsWith(prefix); });
        },
        WAIT_MS);
}

// Where the fed sound starts in what was received, once all of it (from its first sound on) is
// there; -1 before. Everything before the first sound is silence, fed or played by the idle writer.
ptrdiff_t alignedStart(const std::vector<int16_t> &received, const std::vector<int16_t> &fed)
{
    const auto isSound = [](int16_t sample) { return sample != 0; };
    const auto fedStart = std::find_if(fed.begin(), fed.end(), isSound);
    const auto receivedStart = std::find_if(received.begin(), received.end(), isSound);
    if (receivedStart == received.end())
        return -1;
    const auto needed = fed.end() - fedStart;
    if (received.end() - receivedStart < needed)
        return -1;
    return receivedStart - received.begin();
}

} // namespace

Q_DECLARE_METATYPE(Frame)

class TstAudioRecorder : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<PulseServer> pulse;

    // Starts a recorder on the test source and waits until sound flows into it.
    bool startCapture(VAudioRecorder &recorder, const FrameCollector &frames)
    {
        return recorder.startStreams(16000, 1, pulse->sourceName().toUtf8()) &&
               QTest::qWaitFor([&] { return frames.frameCount() > 0; }, WAIT_MS);
    }

private Q_SLOTS:
    void initTestCase()
    {
        qRegisterMetaType<Frame>();
        pulse = std::make_unique<PulseServer>();
        QVERIFY2(pulse->isRunning(), qPrintable(pulse->log()));
    }

    void cleanupTestCase()
    {
        pulse.reset();
    }

    // The read step, delivery by delivery, without a server.
    void fragmentsMakeFrames_data()
    {
        QTest::addColumn<int>("channels");
        // Byte counts; a negative count is a hole of that many bytes.
        QTest::addColumn<QList<int>>("deliveries");
        // Frames published so far, after each delivery.
        QTest::addColumn<QList<int>>("framesAfter");
        QTest::addColumn<QList<Frame>>("frames");
        // What is kept for the next frame.
        QTest::addColumn<Frame>("pending");

        QTest::newRow("three deliveries, one frame")
            << 1 << QList<int>{1000, 1000, 1200} << QList<int>{0, 0, 1}
            << QList<Frame>{{{0, 0, 500}, {1, 0, 500}, {2, 0, 600}}} << Frame{};
        QTest::newRow("one delivery, two frames")
            << 1 << QList<int>{8000} << QList<int>{2}
            << QList<Frame>{{{0, 0, 1600}}, {{0, 1600, 1600}}} << Frame{{0, 3200, 800}};
        QTest::newRow("odd byte count loses the last byte")
            << 1 << QList<int>{3201} << QList<int>{1} << QList<Frame>{{{0, 0, 1600}}} << Frame{};
        QTest::newRow("less than a frame")
            << 1 << QList<int>{3198} << QList<int>{0} << QList<Frame>{} << Frame{{0, 0, 1599}};
        QTest::newRow("exactly one frame")
            << 1 << QList<int>{3200} << QList<int>{1} << QList<Frame>{{{0, 0, 1600}}} << Frame{};
        QTest::newRow("frame completed across three deliveries")
            << 1 << QList<int>{2000, 2000, 2000} << QList<int>{0, 1, 1}
            << QList<Frame>{{{0, 0, 1000}, {1, 0, 600}}} << Frame{{1, 600, 400}, {2, 0, 1000}};
        // holes
        QTest::newRow("hole adds nothing")
            << 1 << QList<int>{1000, -2000, 2200} << QList<int>{0, 0, 1}
            << QList<Frame>{{{0, 0, 500}, {2, 0, 1100}}} << Frame{};
        QTest::newRow("hole alone")
            << 1 << QList<int>{-3200} << QList<int>{0} << QList<Frame>{} << Frame{};
        QTest::newRow("empty delivery")
            << 1 << QList<int>{0} << QList<int>{0} << QList<Frame>{} << Frame{};
        // channels
        QTest::newRow("two channels, interleaved frame of 3200")
            << 2 << QList<int>{8000} << QList<int>{1} << QList<Frame>{{{0, 0, 3200}}} << Frame{{0, 3200, 800}};
        QTest::newRow("two channels, 1600 samples are no frame")
            << 2 << QList<int>{3200} << QList<int>{0} << QList<Frame>{} << Frame{{0, 0, 1600}};
    }

    void fragmentsMakeFrames()
    {
        QFETCH(int, channels);
        QFETCH(QList<int>, deliveries);
        QFETCH(QList<int>, framesAfter);
        QFETCH(QList<Frame>, frames);
        QFETCH(Frame, pending);

        const size_t frameLength = size_t(channels) * FRAME_SIZE;
        FrameCollector collector(frameLength);
        VAudioRecorder recorder(FRAME_SIZE, "tst_audio_recorder");
        recorder.addRecordedSoundListener(collector.listener());
        for (int i = 0; i < deliveries.size(); ++i) {
            const int bytes = deliveries[i];
            const QByteArray data = deliveryBytes(i, std::abs(bytes));
            recorder.takeFragment(bytes < 0 ? nullptr : data.constData(), size_t(std::abs(bytes)), unsigned(channels));
            // Frame tasks run on threads of their own: wait for those this delivery completed.
            const size_t expected = size_t(framesAfter[i]);
            QVERIFY(QTest::qWaitFor([&] { return collector.frameCount() >= expected; }, WAIT_MS));
            QCOMPARE(collector.frameCount(), expected);
        }
        // What is pending shows at the head of the frame that one more delivery completes.
        int pendingCount = 0;
        for (const Segment &segment : pending)
            pendingCount += segment.count;
        const int completing = int(frameLength) - pendingCount;
        const int last = deliveries.size();
        const QByteArray completion = deliveryBytes(last, completing * 2);
        recorder.takeFragment(completion.constData(), size_t(completion.size()), unsigned(channels));
        frames.append(pending + Frame{{last, 0, completing}});
        // Returns once the last frame task has finished.
        recorder.stopStreams();

        const std::vector<std::vector<int16_t>> received = collector.takenFrames();
        QCOMPARE(received.size(), size_t(frames.size()));
        for (int i = 0; i < frames.size(); ++i)
            QVERIFY2(received[size_t(i)] == expectedSamples(frames[i]), qPrintable(QStringLiteral("frame %1").arg(i)));
    }

    // Published to no one and not kept: a recorder that held them would grow by the 64 MiB fed.
    void framesWithoutListenerAreDropped()
    {
#ifdef __SANITIZE_ADDRESS__
        // The sanitizer run measures this test on its own, without the quarantine.
        if (!qgetenv("ASAN_OPTIONS").contains("quarantine_size_mb=0"))
            QSKIP("ASan's quarantine keeps freed memory resident; measured with ASAN_OPTIONS=quarantine_size_mb=0");
#endif
        VAudioRecorder recorder(FRAME_SIZE, "tst_audio_recorder");
        const QByteArray data = deliveryBytes(0, 20 * FRAME_SIZE * 2);
        // Its buffers reach their working size first.
        recorder.takeFragment(data.constData(), size_t(data.size()), 1);
        const qint64 before = residentKilobytes();
        QVERIFY(before > 0);
        for (int i = 0; i < 1000; ++i)
            recorder.takeFragment(data.constData(), size_t(data.size()), 1);
        const qint64 grown = residentKilobytes() - before;
        recorder.stopStreams();
        QVERIFY2(grown < 16 * 1024, qPrintable(QStringLiteral("grew by %1 kB").arg(grown)));
    }

    void listenersSeeEachFrameInRegistrationOrder()
    {
        struct Call {
            int listener;
            const int16_t *frame;
            int16_t firstSample;
        };
        std::mutex mutex;
        std::vector<Call> calls;
        VAudioRecorder recorder(FRAME_SIZE, "tst_audio_recorder");
        for (int listener : {1, 2}) {
            recorder.addRecordedSoundListener([&, listener](const int16_t *frame) {
                const std::lock_guard<std::mutex> lock(mutex);
                calls.push_back({listener, frame, frame[0]});
            });
        }
        const QByteArray data = deliveryBytes(0, 2 * FRAME_SIZE * 2);
        recorder.takeFragment(data.constData(), size_t(data.size()), 1);
        recorder.stopStreams();

        const std::lock_guard<std::mutex> lock(mutex);
        QCOMPARE(calls.size(), size_t(4));
        const int16_t firstSamples[] = {deliverySample(0, 0), deliverySample(0, FRAME_SIZE)};
        for (size_t frame = 0; frame < 2; ++frame) {
            const Call &first = calls[2 * frame];
            const Call &second = calls[2 * frame + 1];
            QCOMPARE(first.listener, 1);
            QCOMPARE(second.listener, 2);
            QCOMPARE(second.frame, first.frame);
            QCOMPARE(first.firstSample, firstSamples[frame]);
            QCOMPARE(second.firstSample, firstSamples[frame]);
        }
    }

    void throwingListenerLosesOnlyThatFrame()
    {
        std::atomic<int> throwingCalls{0};
        FrameCollector later(FRAME_SIZE);
        VAudioRecorder recorder(FRAME_SIZE, "tst_audio_recorder");
        recorder.addRecordedSoundListener([&](const int16_t *) {
            if (throwingCalls++ == 0)
                throw std::runtime_error("model failed");
        });
        recorder.addRecordedSoundListener(later.listener());
        const QByteArray data = deliveryBytes(0, 3 * FRAME_SIZE * 2);
        recorder.takeFragment(data.constData(), size_t(data.size()), 1);
        recorder.stopStreams();

        QCOMPARE(throwingCalls.load(), 3);
        const std::vector<std::vector<int16_t>> frames = later.takenFrames();
        QCOMPARE(frames.size(), size_t(2));
        QCOMPARE(frames[0][0], deliverySample(0, FRAME_SIZE));
        QCOMPARE(frames[1][0], deliverySample(0, 2 * FRAME_SIZE));
    }

    // The specified shape of the task: a thread of its own for every frame, named "pel-frame",
    // never the thread that took the fragment.
    void eachFrameOnANewNamedThread()
    {
        struct Call {
            pid_t thread;
            std::string name;
        };
        std::mutex mutex;
        std::vector<Call> calls;
        VAudioRecorder recorder(FRAME_SIZE, "tst_audio_recorder");
        recorder.addRecordedSoundListener([&](const int16_t *) {
            const std::string name = currentThreadName().toStdString();
            const std::lock_guard<std::mutex> lock(mutex);
            calls.push_back({pid_t(syscall(SYS_gettid)), name});
        });
        const QByteArray data = deliveryBytes(0, 4 * FRAME_SIZE * 2);
        recorder.takeFragment(data.constData(), size_t(data.size()), 1);
        recorder.stopStreams();

        const std::lock_guard<std::mutex> lock(mutex);
        QCOMPARE(calls.size(), size_t(4));
        std::vector<pid_t> threads;
        for (const Call &call : calls) {
            QCOMPARE(QString::fromStdString(call.name), QStringLiteral("pel-frame"));
            QVERIFY(call.thread != pid_t(syscall(SYS_gettid)));
            threads.push_back(call.thread);
        }
        std::sort(threads.begin(), threads.end());
        QVERIFY(std::adjacent_find(threads.begin(), threads.end()) == threads.end());
    }

    // The next frame is taken while the previous one is still being published: the running
    // listener's samples stay as they were, and both frames arrive whole and in order.
    void runningFrameKeepsItsSamplesWhileTheNextIsTaken()
    {
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false;
        bool released = false;
        std::vector<int16_t> atEntry;
        std::vector<int16_t> atRelease;
        FrameCollector collector(FRAME_SIZE);
        const auto release = [&] {
            {
                const std::lock_guard<std::mutex> lock(mutex);
                released = true;
            }
            changed.notify_all();
        };
        VAudioRecorder recorder(FRAME_SIZE, "tst_audio_recorder");
        recorder.addRecordedSoundListener([&](const int16_t *frame) {
            std::unique_lock<std::mutex> lock(mutex);
            if (entered)
                return;
            entered = true;
            atEntry.assign(frame, frame + FRAME_SIZE);
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
            atRelease.assign(frame, frame + FRAME_SIZE);
        });
        recorder.addRecordedSoundListener(collector.listener());
        std::future<void> second;
        // Declared last: a failing check releases the listener before anything waits for it.
        const OnScopeExit releaseOnExit(release);

        const QByteArray first = deliveryBytes(0, FRAME_SIZE * 2);
        recorder.takeFragment(first.constData(), size_t(first.size()), 1);
        {
            std::unique_lock<std::mutex> lock(mutex);
            QVERIFY(changed.wait_for(lock, std::chrono::milliseconds(WAIT_MS), [&] { return entered; }));
        }
        const QByteArray next = deliveryBytes(1, FRAME_SIZE * 2);
        second = std::async(std::launch::async,
                            [&] { recorder.takeFragment(next.constData(), size_t(next.size()), 1); });
        // It copies the frame, then waits for the running task: it cannot return before the release.
        QVERIFY(second.wait_for(std::chrono::milliseconds(300)) == std::future_status::timeout);
        release();
        QVERIFY(second.wait_for(std::chrono::milliseconds(WAIT_MS)) == std::future_status::ready);
        recorder.stopStreams();

        const std::vector<int16_t> expectedFirst = expectedSamples({{0, 0, int(FRAME_SIZE)}});
        QVERIFY(atEntry == expectedFirst);
        QVERIFY(atRelease == expectedFirst);
        const std::vector<std::vector<int16_t>> frames = collector.takenFrames();
        QCOMPARE(frames.size(), size_t(2));
        QVERIFY(frames[0] == expectedFirst);
        QVERIFY(frames[1] == expectedSamples({{1, 0, int(FRAME_SIZE)}}));
    }

    void invalidSampleFormatStartsNothing_data()
    {
        QTest::addColumn<unsigned>("rate");
        QTest::addColumn<unsigned>("channels");
        QTest::newRow("no channels") << 16000u << 0u;
        QTest::newRow("rate 0") << 0u << 1u;
        QTest::newRow("more channels than libpulse takes") << 16000u << 33u;
        QTest::newRow("more channels than 8 bits hold") << 16000u << 257u;
    }

    void invalidSampleFormatStartsNothing()
    {
        QFETCH(unsigned, rate);
        QFETCH(unsigned, channels);
        const CapturedStream out(STDOUT_FILENO);
        VAudioRecorder recorder(FRAME_SIZE, "tst_audio_recorder");
        QVERIFY(!recorder.startStreams(rate, channels, pulse->sourceName().toUtf8()));
        QCOMPARE(threadsNamed(QStringLiteral("pel-pulse")), 0);
        recorder.stopStreams();
        QCOMPARE(recorderLines(out), QStringList{QStringLiteral("Will use microphone: ") + pulse->sourceName()});
    }

    void stopIsHarmless_data()
    {
        QTest::addColumn<bool>("start");
        QTest::addColumn<unsigned>("channels");
        QTest::newRow("never started") << false << 1u;
        QTest::newRow("after a failed start") << true << 0u;
        QTest::newRow("after a start") << true << 1u;
    }

    void stopIsHarmless()
    {
        QFETCH(bool, start);
        QFETCH(unsigned, channels);
        VAudioRecorder recorder(FRAME_SIZE, "tst_audio_recorder");
        if (start)
            recorder.startStreams(16000, channels, pulse->sourceName().toUtf8());
        recorder.stopStreams();
        QCOMPARE(threadsNamedAfterJoin(QStringLiteral("pel-pulse"), 0), 0);
        recorder.stopStreams();
        QCOMPARE(threadsNamedAfterJoin(QStringLiteral("pel-pulse"), 0), 0);
    }

    void fedSpeechArrivesBitExact()
    {
        const std::vector<int16_t> speech = synthesizeSpeech(QStringLiteral("Добрый день, как у вас дела?"));
        QVERIFY(!speech.empty());
        std::vector<int16_t> fed = silence(300);
        fed.insert(fed.end(), speech.begin(), speech.end());
        const std::vector<int16_t> after = silence(300);
        fed.insert(fed.end(), after.begin(), after.end());

        const CapturedStream out(STDOUT_FILENO);
        FrameCollector frames(FRAME_SIZE);
        VAudioRecorder recorder(FRAME_SIZE, "tst_audio_recorder");
        recorder.addRecordedSoundListener(frames.listener());
        QVERIFY(startCapture(recorder, frames));
        pulse->feed(fed);
        QVERIFY(pulse->waitUntilWritten(WAIT_MS + int(fed.size()) / 16));
        QTRY_VERIFY_WITH_TIMEOUT(alignedStart(frames.samples(), fed) >= 0, WAIT_MS);
        recorder.stopStreams();

        const std::vector<int16_t> received = frames.samples();
        const ptrdiff_t start = alignedStart(received, fed);
        const auto fedStart = std::find_if(fed.begin(), fed.end(), [](int16_t sample) { return sample != 0; });
        QVERIFY(std::equal(fedStart, fed.end(), received.begin() + start));
        QCOMPARE(received.size() % FRAME_SIZE, size_t(0));

        const QString name = pulse->sourceName();
        QCOMPARE(recorderLines(out), QStringList({QStringLiteral("Will use microphone: ") + name,
                                                  QStringLiteral("Connected to microphone: ") + name}));
    }

    // The failed stream is reported and tried again, never silently deaf.
    void unknownSourceGivesNoFrames()
    {
        const CapturedStream out(STDOUT_FILENO);
        const CapturedStream err(STDERR_FILENO);
        FrameCollector control(FRAME_SIZE);
        FrameCollector lost(FRAME_SIZE);
        VAudioRecorder known(FRAME_SIZE, "tst_audio_recorder");
        VAudioRecorder unknown(FRAME_SIZE, "tst_audio_recorder");
        known.addRecordedSoundListener(control.listener());
        unknown.addRecordedSoundListener(lost.listener());

        QVERIFY(unknown.startStreams(16000, 1, "no_such_source"));
        QVERIFY(recorderWrote(out, QStringLiteral("Connected to microphone: no_such_source")));
        QVERIFY(recorderWrote(err, QStringLiteral("Connection failure: No such entity")));
        QVERIFY(startCapture(known, control));
        // What reaches the real source meanwhile would have reached a working stream too.
        const size_t seen = control.frameCount();
        pulse->feed(silence(500));
        QVERIFY(pulse->waitUntilWritten(WAIT_MS));
        QTRY_VERIFY_WITH_TIMEOUT(control.frameCount() >= seen + 5, WAIT_MS);
        unknown.stopStreams();
        known.stopStreams();
        QCOMPARE(lost.frameCount(), size_t(0));
    }

    void connectionFailure_data()
    {
        QTest::addColumn<bool>("listening");
        // libpulse finds out at once, inside the connect call, before the main-loop thread runs.
        QTest::newRow("no daemon at the address") << false;
        // Found out on the main-loop thread.
        QTest::newRow("server hangs up") << true;
    }

    // Reported and tried again until the stop; nothing is published for a capture that never began.
    void connectionFailure()
    {
        QFETCH(bool, listening);
        const QTemporaryDir dir;
        const QByteArray socketPath = QFile::encodeName(dir.filePath(QStringLiteral("server.socket")));
        const EnvironmentOverride server("PULSE_SERVER", "unix:" + socketPath);
        HangingUpServer hangingUp;
        if (listening)
            QVERIFY(hangingUp.listen(socketPath));
        const CapturedStream err(STDERR_FILENO);
        FrameCollector frames(FRAME_SIZE);
        VAudioRecorder recorder(FRAME_SIZE, "tst_audio_recorder");
        recorder.addRecordedSoundListener(frames.listener());

        QVERIFY(recorder.startStreams(16000, 1, pulse->sourceName().toUtf8()));
        // The connection waits in the backlog; closing the socket resets it.
        hangingUp.close();
        QVERIFY(recorderWrote(err, QStringLiteral("Connection failure: ")));
        recorder.stopStreams();
        QCOMPARE(threadsNamedAfterJoin(QStringLiteral("pel-pulse"), 0), 0);
        QCOMPARE(frames.frameCount(), size_t(0));
        const QStringList lines = recorderLines(err);
        QVERIFY2(onlyConnectionFailures(lines), qPrintable(lines.join(QLatin1Char('\n'))));
    }

    void captureComesBack_data()
    {
        QTest::addColumn<PulseOutage::Kind>("outage");
        // Else it begins while capture runs.
        QTest::addColumn<bool>("beforeTheStart");
        // The first failure's text, libpulse's.
        QTest::addColumn<QString>("failure");
        QTest::newRow("daemon killed and started again")
            << PulseOutage::Kind::DaemonKilled << false << QStringLiteral("Connection terminated");
        QTest::newRow("source unloaded and loaded again")
            << PulseOutage::Kind::SourceUnloaded << false << QStringLiteral("Entity killed");
        // As in a race at boot.
        QTest::newRow("daemon up only after the start")
            << PulseOutage::Kind::DaemonKilled << true << QStringLiteral("Connection refused");
    }

    // The source goes away and comes back, or comes up only after the start: capture comes back
    // by itself with one line, and what is fed then arrives bit-exact in whole frames. Meanwhile
    // a capture that was running goes on with silent frames at the frames' pace.
    void captureComesBack()
    {
        QFETCH(PulseOutage::Kind, outage);
        QFETCH(bool, beforeTheStart);
        QFETCH(QString, failure);
        const CapturedStream out(STDOUT_FILENO);
        const CapturedStream err(STDERR_FILENO);
        FrameCollector frames(FRAME_SIZE);
        VAudioRecorder recorder(FRAME_SIZE, "tst_audio_recorder");
        recorder.addRecordedSoundListener(frames.listener());
        PulseOutage away(*pulse, outage);

        if (beforeTheStart) {
            QVERIFY(away.begin());
            QVERIFY(recorder.startStreams(16000, 1, pulse->sourceName().toUtf8()));
        } else {
            QVERIFY(startCapture(recorder, frames));
            QVERIFY(away.begin());
            const size_t lostAt = frames.frameCount();
            QTRY_VERIFY_WITH_TIMEOUT(frames.frameCount() >= lostAt + 5, WAIT_MS);
        }
        QVERIFY(recorderWrote(err, QStringLiteral("Connection failure: ")));
        QVERIFY2(away.end(), qPrintable(pulse->log()));
        QVERIFY(recorderWrote(out, QStringLiteral("Capture resumed from microphone: ")));

        const size_t resumedAt = frames.frameCount();
        // Nothing was fed yet: the writer's silence, and the recorder's while the source was away.
        const std::vector<int16_t> beforeResume = frames.samples();
        QVERIFY(std::all_of(beforeResume.begin(), beforeResume.begin() + std::ptrdiff_t(resumedAt * FRAME_SIZE),
                            [](int16_t sample) { return sample == 0; }));
        std::vector<int16_t> fed = silence(300);
        const std::vector<int16_t> speech = synthesizeSpeech(QStringLiteral("Добрый день, как у вас дела?"));
        QVERIFY(!speech.empty());
        fed.insert(fed.end(), speech.begin(), speech.end());
        const std::vector<int16_t> after = silence(300);
        fed.insert(fed.end(), after.begin(), after.end());
        pulse->feed(fed);
        QVERIFY(pulse->waitUntilWritten(WAIT_MS + int(fed.size()) / 16));
        const auto receivedSinceResume = [&] {
            const std::vector<int16_t> all = frames.samples();
            return std::vector<int16_t>(all.begin() + std::ptrdiff_t(resumedAt * FRAME_SIZE), all.end());
        };
        QTRY_VERIFY_WITH_TIMEOUT(alignedStart(receivedSinceResume(), fed) >= 0, WAIT_MS);
        recorder.stopStreams();

        const std::vector<int16_t> received = receivedSinceResume();
        const ptrdiff_t start = alignedStart(received, fed);
        const auto fedStart = std::find_if(fed.begin(), fed.end(), [](int16_t sample) { return sample != 0; });
        QVERIFY(std::equal(fedStart, fed.end(), received.begin() + start));
        QCOMPARE(frames.samples().size() % FRAME_SIZE, size_t(0));

        const QString name = pulse->sourceName();
        QCOMPARE(recorderLines(out), QStringList({QStringLiteral("Will use microphone: ") + name,
                                                  QStringLiteral("Connected to microphone: ") + name,
                                                  QStringLiteral("Capture resumed from microphone: ") + name}));
        const QStringList failures = recorderLines(err);
        QCOMPARE(failures.first(), QStringLiteral("Connection failure: ") + failure);
        QVERIFY2(onlyConnectionFailures(failures), qPrintable(failures.join(QLatin1Char('\n'))));
    }

    // A microphone switch stops the recorder while it waits to connect again: the stop does not
    // wait for the next attempt, however long the pause has grown.
    void stopDuringTheBackOffReturnsPromptly()
    {
        const CapturedStream err(STDERR_FILENO);
        VAudioRecorder recorder(FRAME_SIZE, "tst_audio_recorder");
        PulseOutage away(*pulse, PulseOutage::Kind::DaemonKilled);
        QVERIFY(away.begin());
        QVERIFY(recorder.startStreams(16000, 1, pulse->sourceName().toUtf8()));
        // The pauses double: after the third failure the longest one has begun.
        QTRY_VERIFY_WITH_TIMEOUT(recorderLines(err).size() >= 3, WAIT_MS);
        QElapsedTimer stopping;
        stopping.start();
        recorder.stopStreams();
        const qint64 stopMs = stopping.elapsed();
        constexpr qint64 longestPauseMs = qint64(VAudioRecorder::MAX_RECONNECT_DELAY_USEC / 1000);
        QVERIFY2(stopMs < longestPauseMs / 2, qPrintable(QStringLiteral("stop took %1 ms").arg(stopMs)));
        QCOMPARE(threadsNamedAfterJoin(QStringLiteral("pel-pulse"), 0), 0);
    }

    void stopWaitsForTheRunningFrameTask_data()
    {
        QTest::addColumn<bool>("capturing");
        // The main loop may be waiting for the task inside the read callback, or long done.
        QTest::newRow("capturing from the daemon") << true;
        QTest::newRow("last frame handed over") << false;
    }

    void stopWaitsForTheRunningFrameTask()
    {
        QFETCH(bool, capturing);
        std::mutex mutex;
        std::condition_variable changed;
        bool released = false;
        int entered = 0;
        int finished = 0;
        std::atomic<bool> stopReturned{false};
        std::atomic<int> callsAfterStop{0};
        const auto release = [&] {
            {
                const std::lock_guard<std::mutex> lock(mutex);
                released = true;
            }
            changed.notify_all();
        };

        VAudioRecorder recorder(FRAME_SIZE, "tst_audio_recorder");
        recorder.addRecordedSoundListener([&](const int16_t *) {
            if (stopReturned)
                ++callsAfterStop;
            std::unique_lock<std::mutex> lock(mutex);
            ++entered;
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
            ++finished;
        });
        std::future<void> stop;
        // Declared last: a failing check releases the listener before anything waits for it.
        const OnScopeExit releaseOnExit(release);

        if (capturing) {
            QVERIFY(recorder.startStreams(16000, 1, pulse->sourceName().toUtf8()));
        } else {
            const QByteArray frame = deliveryBytes(0, FRAME_SIZE * 2);
            recorder.takeFragment(frame.constData(), size_t(frame.size()), 1);
        }
        {
            std::unique_lock<std::mutex> lock(mutex);
            QVERIFY(changed.wait_for(lock, std::chrono::milliseconds(WAIT_MS), [&] { return entered > 0; }));
        }
        stop = std::async(std::launch::async, [&] {
            recorder.stopStreams();
            stopReturned = true;
        });
        // A correct stop never returns while the listener blocks; a wrong one is caught here
        // as long as it returns within this time.
        QVERIFY(stop.wait_for(std::chrono::milliseconds(300)) == std::future_status::timeout);
        release();
        QVERIFY(stop.wait_for(std::chrono::milliseconds(WAIT_MS)) == std::future_status::ready);
        {
            const std::lock_guard<std::mutex> lock(mutex);
            QCOMPARE(finished, entered);
        }
        QCOMPARE(threadsNamedAfterJoin(QStringLiteral("pel-pulse"), 0), 0);
        if (!capturing)
            return;
        // Sound that a running recorder would have received.
        pulse->feed(silence(500));
        QVERIFY(pulse->waitUntilWritten(WAIT_MS));
        QCOMPARE(callsAfterStop.load(), 0);
    }
};

QTEST_GUILESS_MAIN(TstAudioRecorder)
#include "tst_audio_recorder.moc"
