#pragma once

// What the recognizer's suites share: the provider's cloud on loopback with the fake service, the
// log, the texts as the controller receives them, and a capture thread as a recorder drives it.

#include "v_yandex_recognizer.h"

#include "fake_cloud.h"
#include "fake_recognizer_service.h"
#include "grpc_polling.h"
#include "log_capture.h"

#include <QElapsedTimer>
#include <QSet>
#include <QThread>
#include <QtEndian>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace stt = speechkit::stt::v3;
using Event = FakeRecognizerService::Event;
using End = FakeRecognitionScript::End;

namespace {

constexpr int WAIT_MS = 20000;
const QString API_KEY = QStringLiteral("AQVN-test-key-0123456789");
const QString FINISHED_LINE = QStringLiteral(" - speech recognition finished.");
const QString RESPONSE_LINE = QStringLiteral("Response from Yandex: ");
const QString WAITING = QStringLiteral("Waiting for previous grpc thread to finish");
const QString PREVIOUS_FINISHED = QStringLiteral("Previous grpc thread finished");
// A call without an answer: the phrase also goes over a new connection (the figure varies).
const QString NO_ANSWER = QStringLiteral("Grpc call got no answer within ");
const QString BESIDE_ANSWERED =
    QStringLiteral("Grpc call over the new connection answered first, leaving the stalled one");
const QString BLOCKED_WRITE_CANCELLED = QStringLiteral("Grpc call could not write for 5000 ms, cancelling it");
const QString CONNECTION_GIVEN_UP =
    QStringLiteral("No connection to the speech service 20000 ms after the phrase began, giving it up");
// The same, counted from when the phrase's turn came (it waited behind others, or went again).
const QString CONNECTION_GIVEN_UP_AT_TURN =
    QStringLiteral("No connection to the speech service 20000 ms after the phrase's turn came, giving it up");
const QString CONNECTION_LEFT = QStringLiteral("Grpc connection stalled, opening a new one");
const QString SENT_AGAIN = QStringLiteral("Grpc call failed without an answer, sending the phrase again");
// What one call of the capture thread may take when it waits on nothing: a frame, with room for
// a loaded machine.
constexpr qint64 CAPTURE_FRAME_BOUND_MS = 1000;

// Samples that differ in both bytes, negative ones included.
inline std::vector<int16_t> samples(int count, int first)
{
    std::vector<int16_t> block(size_t(count), 0);
    for (int i = 0; i < count; ++i)
        block[size_t(i)] = int16_t((first + i * 257) % 65536 - 32768);
    return block;
}

inline QByteArray littleEndian(const std::vector<int16_t> &block)
{
    QByteArray bytes(int(block.size() * 2), Qt::Uninitialized);
    for (size_t i = 0; i < block.size(); ++i)
        qToLittleEndian<qint16>(block[i], bytes.data() + 2 * i);
    return bytes;
}

inline QByteArray partial(const QStringList &texts) { return FakeRecognizerService::response(Event::Partial, texts); }
inline QByteArray final(const QStringList &texts) { return FakeRecognizerService::response(Event::Final, texts); }
inline QByteArray refinement(const QStringList &texts) { return FakeRecognizerService::response(Event::Refinement, texts); }

} // namespace

struct Phrase
{
    QString text;
    bool isFinal;
    bool operator==(const Phrase &other) const { return text == other.text && isFinal == other.isFinal; }
};
Q_DECLARE_METATYPE(Phrase)
Q_DECLARE_METATYPE(ConnectProxy::Drop)

inline char *toString(const Phrase &phrase)
{
    return QTest::toString(QStringLiteral("%1 \"%2\"").arg(phrase.isFinal ? "final" : "partial", phrase.text));
}

// Receives the recognizer's texts on the main thread, as the controller does.
class PhraseCollector : public QObject
{
    Q_OBJECT

public:
    explicit PhraseCollector(VAbstractRecognizer &recognizer)
    {
        connect(&recognizer, &VAbstractRecognizer::phraseRecognized, this, &PhraseCollector::collect);
    }

    QList<Phrase> phrases;
    bool deliveredElsewhere = false;

public Q_SLOTS:
    void collect(const QString &text, bool isFinal)
    {
        phrases.append({text, isFinal});
        deliveredElsewhere = deliveredElsewhere || QThread::currentThread() != thread();
    }
};


// The capture thread as a recorder drives the recognizer: phrases of a 400-ms pre-roll and
// 100-ms frames, a frame every 100 ms, on a thread of its own. Notes its longest call.
class PacedCapture
{
public:
    explicit PacedCapture(VAbstractRecognizer &recognizer) : recognizer(recognizer) {}
    ~PacedCapture() { join(); }
    PacedCapture(const PacedCapture &) = delete;
    PacedCapture &operator=(const PacedCapture &) = delete;

    // Starts one phrase of `frames` frames after the pre-roll; the previous one must have ended.
    void speak(int frames) { speak(QList<int>{frames}); }
    // Phrases one right after the other, as the segmenter cuts speech without a pause, or with
    // `pause` of silence between them. Phrase p's sound is firstSampleOf(p)'s (distinct from the
    // other phrases' but for the first phrase's, which is as speak(frames) sends).
    void speak(const QList<int> &phrases, std::chrono::milliseconds pause = std::chrono::milliseconds(0))
    {
        join();
        done = false;
        {
            const std::lock_guard<std::mutex> lock(mutex);
            ends.clear();
        }
        thread = std::thread([this, phrases, pause] {
            auto next = std::chrono::steady_clock::now();
            for (int phrase = 0; phrase < phrases.size(); ++phrase) {
                const int first = firstSampleOf(phrase);
                timed([&] { recognizer.startSpeechRecognition(); });
                timed([&] { recognizer.putSound(samples(6400, first + 1)); });
                for (int frame = 0; frame < phrases[phrase]; ++frame) {
                    next += std::chrono::milliseconds(100);
                    std::this_thread::sleep_until(next);
                    timed([&] { recognizer.putSound(samples(1600, first + frame)); });
                }
                timed([&] { recognizer.finishSpeechRecognition(); });
                {
                    const std::lock_guard<std::mutex> lock(mutex);
                    ends.push_back(std::chrono::steady_clock::now());
                }
                next += pause;
                std::this_thread::sleep_until(next);
            }
            done = true;
        });
    }
    static int firstSampleOf(int phrase) { return phrase * 10007; }
    // The phrase's last call has returned.
    bool spoken() const { return done; }
    // When each phrase spoken so far ended.
    std::vector<std::chrono::steady_clock::time_point> phraseEnds() const
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return ends;
    }
    qint64 longestCallMs() const { return longest; }

private:
    void timed(const std::function<void()> &call)
    {
        QElapsedTimer timer;
        timer.start();
        call();
        longest = std::max<qint64>(longest, timer.elapsed());
    }
    void join()
    {
        if (thread.joinable())
            thread.join();
    }

    VAbstractRecognizer &recognizer;
    std::thread thread;
    std::atomic<bool> done{true};
    std::atomic<qint64> longest{0};
    mutable std::mutex mutex; // guards `ends`
    std::vector<std::chrono::steady_clock::time_point> ends;
};

// The fixture of the recognizer's suites: each suite's initTestCase() calls startCloud() and its
// init() resetCloud().
class RecognizerSuite : public QObject
{
protected:
    FakeRecognizerService service; // before the cloud, which shuts the server down first
    FakeCloud cloud;
    // Installed once QtTest has installed its own handler, which it passes messages on to.
    std::unique_ptr<LogCapture> capture;

    // Waits until the reading threads have written n closing lines, then takes the texts they
    // emitted before (already queued to the collectors).
    bool waitForSessionsEnded(int n)
    {
        const bool ended = QTest::qWaitFor([&] { return capture->countContaining(FINISHED_LINE) >= n; }, WAIT_MS);
        QCoreApplication::sendPostedEvents();
        return ended && capture->countContaining(FINISHED_LINE) == n;
    }

    static void speak(VAbstractRecognizer &recognizer, const QList<std::vector<int16_t>> &blocks)
    {
        QVERIFY(recognizer.startSpeechRecognition());
        for (const std::vector<int16_t> &block : blocks)
            recognizer.putSound(block);
        recognizer.finishSpeechRecognition();
    }

    static QStringList languagesOf(const QByteArray &sessionOptions)
    {
        stt::StreamingRequest request;
        if (!request.ParseFromArray(sessionOptions.constData(), sessionOptions.size()))
            return {QStringLiteral("<unparsable>")};
        QStringList languages;
        for (const std::string &code :
             request.session_options().recognition_model().language_restriction().language_code())
            languages << QString::fromStdString(code);
        return languages;
    }

    // Phrases given up for want of a connection, however their wait was counted.
    int connectionsGivenUp() const
    {
        return capture->count(CONNECTION_GIVEN_UP) + capture->count(CONNECTION_GIVEN_UP_AT_TURN);
    }

    static QList<Phrase> answeredPhrase() { return {{"снова ", false}, {"Снова. ", true}}; }

    // What a live service finally says of a phrase of `frames` frames after the pre-roll.
    static Phrase liveFinal(int frames)
    {
        return {FakeRecognizerService::liveText(6400 + qint64(frames) * 1600) + QLatin1Char(' '), true};
    }

    static QList<Phrase> finalsOf(const QList<Phrase> &phrases)
    {
        QList<Phrase> finals;
        std::copy_if(phrases.cbegin(), phrases.cend(), std::back_inserter(finals),
                     [](const Phrase &phrase) { return phrase.isFinal; });
        return finals;
    }

    // The calls since `first` that the service answered to the end: the client closed them.
    QList<FakeRecognitionCall> closedCalls(int first) const
    {
        // A call is over on the service's side a moment after the client has its last answer;
        // whether the client closed it is known only then.
        const bool allOver = QTest::qWaitFor(
            [&] {
                for (int index = first; index < service.callCount(); ++index) {
                    if (!service.call(index).ended)
                        return false;
                }
                return true;
            },
            WAIT_MS);
        if (!allOver)
            qInfo("Not every call is over on the service's side after %d ms", WAIT_MS);
        QList<FakeRecognitionCall> closed;
        for (int index = first; index < service.callCount(); ++index) {
            const FakeRecognitionCall call = service.call(index);
            if (call.clientClosed)
                closed << call;
        }
        return closed;
    }

    // The sound the service received in the calls since `first`, each chunk once: what reached it,
    // whatever was written twice or lost on the way.
    QSet<QByteArray> chunksReceived(int first) const
    {
        QSet<QByteArray> chunks;
        for (int index = first; index < service.callCount(); ++index) {
            for (const QByteArray &bytes : service.call(index).requests) {
                stt::StreamingRequest request;
                if (request.ParseFromArray(bytes.constData(), bytes.size()) && request.has_chunk())
                    chunks.insert(QByteArray::fromStdString(request.chunk().data()));
            }
        }
        return chunks;
    }

    // What a paced phrase of `frames` frames sends: its pre-roll and each frame, as chunks; of the
    // `phrase`th phrase of a PacedCapture::speak().
    static QSet<QByteArray> chunksOf(int frames, int phrase = 0)
    {
        const int first = PacedCapture::firstSampleOf(phrase);
        QSet<QByteArray> chunks{littleEndian(samples(6400, first + 1))};
        for (int frame = 0; frame < frames; ++frame)
            chunks.insert(littleEndian(samples(1600, first + frame)));
        return chunks;
    }

    static FakeRecognitionScript liveScript()
    {
        FakeRecognitionScript script;
        script.live = true;
        return script;
    }

    // A session that the fake answers partial, refinement: its texts arrive.
    void checkPhraseWorks(VYandexRecognizer &recognizer, int endedBefore)
    {
        service.enqueue({{partial({"снова"}), refinement({"Снова."})}});
        PhraseCollector collector(recognizer);
        speak(recognizer, {samples(1600, 3)});
        QVERIFY(waitForSessionsEnded(endedBefore + 1));
        QCOMPARE(collector.phrases, answeredPhrase());
    }

    // Speaks until a phrase is answered: one may still fail while a connection is made again.
    bool phraseWorksAgain(VYandexRecognizer &recognizer)
    {
        service.enqueue({{partial({"снова"}), refinement({"Снова."})}});
        PhraseCollector collector(recognizer);
        int ended = capture->countContaining(FINISHED_LINE);
        const bool answered = QTest::qWaitFor([&] {
            speak(recognizer, {samples(1600, 3)});
            return waitForSessionsEnded(++ended) && !collector.phrases.isEmpty();
        }, WAIT_MS);
        return answered && collector.phrases == answeredPhrase();
    }

    void startCloud()
    {
        QVERIFY(pollGrpcConnectionsOnlyForTheirCalls());
        capture = std::make_unique<LogCapture>();
        QVERIFY2(cloud.start({&service}), qPrintable(cloud.errorString()));
    }

    void resetCloud()
    {
        service.reset();
        cloud.proxy().setDelay(std::chrono::milliseconds(0));
        cloud.proxy().setUplinkRate(0);
        // Also the tunnels an earlier test silenced, which stay open.
        cloud.proxy().dropOpenTunnels(ConnectProxy::Drop::Close);
        cloud.proxy().setTargetPort(cloud.serverPort());
        QVERIFY(cloud.proxy().start());
        capture->clear();
    }
};
