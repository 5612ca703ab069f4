#include "v_yandex_recognizer.h"

#include "closed_port.h"
#include "fake_cloud.h"
#include "fake_recognizer_service.h"
#include "grpc_polling.h"
#include "log_capture.h"
#include "silent_port.h"

#include <grpcpp/create_channel.h>

#include <QElapsedTimer>
#include <QThread>
#include <QtEndian>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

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
const QString UNANSWERED_CALL_CANCELLED = QStringLiteral("Grpc call got no answer within 3000 ms, cancelling it");
const QString BLOCKED_WRITE_CANCELLED = QStringLiteral("Grpc call could not write for 5000 ms, cancelling it");
const QString CONNECTION_GIVEN_UP =
    QStringLiteral("No connection to the speech service 20000 ms after the phrase began, giving it up");
const QString CONNECTION_LEFT = QStringLiteral("Grpc connection stalled, opening a new one");
const QString SENT_AGAIN = QStringLiteral("Grpc call failed without an answer, sending the phrase again");
// What one call of the capture thread may take when it waits on nothing: a frame, with room for
// a loaded machine.
constexpr qint64 CAPTURE_FRAME_BOUND_MS = 1000;

// Samples that differ in both bytes, negative ones included.
std::vector<int16_t> samples(int count, int first)
{
    std::vector<int16_t> block(size_t(count), 0);
    for (int i = 0; i < count; ++i)
        block[size_t(i)] = int16_t((first + i * 257) % 65536 - 32768);
    return block;
}

QByteArray littleEndian(const std::vector<int16_t> &block)
{
    QByteArray bytes(int(block.size() * 2), Qt::Uninitialized);
    for (size_t i = 0; i < block.size(); ++i)
        qToLittleEndian<qint16>(block[i], bytes.data() + 2 * i);
    return bytes;
}

QByteArray partial(const QStringList &texts) { return FakeRecognizerService::response(Event::Partial, texts); }
QByteArray final(const QStringList &texts) { return FakeRecognizerService::response(Event::Final, texts); }
QByteArray refinement(const QStringList &texts) { return FakeRecognizerService::response(Event::Refinement, texts); }

} // namespace

struct Phrase
{
    QString text;
    bool isFinal;
    bool operator==(const Phrase &other) const { return text == other.text && isFinal == other.isFinal; }
};
Q_DECLARE_METATYPE(Phrase)
Q_DECLARE_METATYPE(ConnectProxy::Drop)

char *toString(const Phrase &phrase)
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
    void speak(int frames)
    {
        join();
        done = false;
        thread = std::thread([this, frames] {
            timed([&] { recognizer.startSpeechRecognition(); });
            timed([&] { recognizer.putSound(samples(6400, 1)); });
            auto next = std::chrono::steady_clock::now();
            for (int frame = 0; frame < frames; ++frame) {
                next += std::chrono::milliseconds(100);
                std::this_thread::sleep_until(next);
                timed([&] { recognizer.putSound(samples(1600, frame)); });
            }
            timed([&] { recognizer.finishSpeechRecognition(); });
            done = true;
        });
    }
    // The phrase's last call has returned.
    bool spoken() const { return done; }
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
};

class TstYandexRecognizer : public QObject
{
    Q_OBJECT

private:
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

    static QList<Phrase> answeredPhrase() { return {{"снова ", false}, {"Снова. ", true}}; }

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

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(pollGrpcConnectionsOnlyForTheirCalls());
        capture = std::make_unique<LogCapture>();
        QVERIFY2(cloud.start({&service}), qPrintable(cloud.errorString()));
    }

    void cleanupTestCase() { capture.reset(); }

    void init()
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

    void hasNoMetaObjectOfItsOwn()
    {
        QCOMPARE(&VYandexRecognizer::staticMetaObject, &VAbstractRecognizer::staticMetaObject);
        VYandexRecognizer recognizer(API_KEY, "ru-RU", nullptr);
        QCOMPARE(recognizer.metaObject(), &VAbstractRecognizer::staticMetaObject);
        QCOMPARE(recognizer.getRequiredSampleRate(), 16000);
        QCOMPARE(VYandexRecognizer::HOST, std::string("stt.api.cloud.yandex.net:443"));
        QCOMPARE(VYandexRecognizer::MAX_RECOGNITIONI_DURATION.count(), 310);
    }

    void constructionConnectsNowhere()
    {
        const int connectsBefore = cloud.proxy().requests().size();
        {
            VYandexRecognizer recognizer(API_KEY, "ru-RU", nullptr);
        }
        QCOMPARE(cloud.proxy().requests().size(), connectsBefore);
        QCOMPARE(service.callCount(), 0);
    }

    void sessionOptions_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("ru-RU, as on the fact sheet")
            << "ru-RU" << QByteArray::fromHex("0a1a" "0a18" "12070a0510807d1801" "1a021001" "22090801" "1205" "72752d5255");
        QTest::newRow("de-DE, as stored")
            << "de-DE" << QByteArray::fromHex("0a1a" "0a18" "12070a0510807d1801" "1a021001" "22090801" "1205" "64652d4445");
        QTest::newRow("two letters stay two")
            << "ru" << QByteArray::fromHex("0a17" "0a15" "12070a0510807d1801" "1a021001" "22060801" "1202" "7275");
    }

    void sessionOptions()
    {
        QFETCH(QString, language);
        QFETCH(QByteArray, expected);
        VYandexRecognizer recognizer(API_KEY, language, nullptr);
        speak(recognizer, {});
        QVERIFY(waitForSessionsEnded(1));
        const FakeRecognitionCall call = service.call(0);
        QCOMPARE(call.requests.value(0).toHex(' '), expected.toHex(' '));
        QCOMPARE(languagesOf(call.requests.value(0)), QStringList{language});
    }

    void audioAndEndOfUtterance()
    {
        VYandexRecognizer recognizer(API_KEY, "ru-RU", nullptr);
        const QList<std::vector<int16_t>> blocks{samples(6400, 1), samples(1600, 2), samples(1600, 3)};
        speak(recognizer, blocks);
        QVERIFY(waitForSessionsEnded(1));
        QTRY_VERIFY_WITH_TIMEOUT(service.call(0).ended, WAIT_MS);

        const FakeRecognitionCall call = service.call(0);
        QCOMPARE(call.requests.size(), 1 + blocks.size() + 1);
        for (int i = 0; i < blocks.size(); ++i) {
            stt::StreamingRequest request;
            const QByteArray &bytes = call.requests[1 + i];
            QVERIFY(request.ParseFromArray(bytes.constData(), bytes.size()));
            QCOMPARE(request.Event_case(), stt::StreamingRequest::kChunk);
            QCOMPARE(QByteArray::fromStdString(request.chunk().data()), littleEndian(blocks[i]));
        }
        QCOMPARE(call.requests.first().size(), 28);
        QCOMPARE(call.requests[1].size(), 3 + 3 + 12800); // 12 <2-byte length> 0a <2-byte length> data
        QCOMPARE(call.requests.last().toHex(' '), QByteArray("22 00"));
        QVERIFY(call.clientClosed);
        QVERIFY(!call.cancelled);
        QCOMPARE(capture->countContaining(QStringLiteral("Sound sent: 18.75 kB. Text received: 0 B.")), 1);
        QCOMPARE(capture->count(QStringLiteral("Writing EOU")), 1);
        QCOMPARE(capture->count(QStringLiteral("Finished writing")), 1);
    }

    void callMetadataAndDeadline()
    {
        VYandexRecognizer recognizer(API_KEY, "ru-RU", nullptr);
        const auto before = std::chrono::system_clock::now();
        speak(recognizer, {samples(1600, 1)});
        QVERIFY(waitForSessionsEnded(1));
        // The call opens once the connection is there, after the capture thread has moved on.
        const auto after = std::chrono::system_clock::now();

        const FakeRecognitionCall call = service.call(0);
        QCOMPARE(call.metadata.values("authorization"), QList<QByteArray>{"Api-Key " + API_KEY.toUtf8()});
        QCOMPARE(call.authority, QByteArray("stt.api.cloud.yandex.net:443"));
        // The deadline travels as a timeout: compare loosely.
        QVERIFY(call.deadline > before + std::chrono::seconds(305));
        QVERIFY(call.deadline < after + std::chrono::seconds(311));
        QCOMPARE(capture->countContaining(API_KEY), 0);
    }

    void emissions_data()
    {
        QTest::addColumn<QList<QByteArray>>("responses");
        QTest::addColumn<bool>("failsAfterResponses"); // else the fake ends after the client's close
        QTest::addColumn<QList<Phrase>>("expected");
        QTest::addColumn<int>("responseLines");

        QTest::newRow("partial, partial, final, refinement")
            << QList<QByteArray>{partial({"привет"}), partial({"привет мир"}), final({"привет мир"}),
                                 refinement({"Привет, мир!"})}
            << false
            << QList<Phrase>{{"привет ", false}, {"привет мир ", false}, {"привет мир ", false}, {"Привет, мир! ", true}}
            << 4;
        QTest::newRow("a final text is not final")
            << QList<QByteArray>{final({"да"})} << false << QList<Phrase>{{"да ", false}, {"да ", true}} << 1;
        QTest::newRow("first of several alternatives")
            << QList<QByteArray>{partial({"один", "одна"})} << false
            << QList<Phrase>{{"один ", false}, {"один ", true}} << 1;
        // refinements
        QTest::newRow("refinement without alternatives keeps the text")
            << QList<QByteArray>{partial({"one"}), refinement({})} << false
            << QList<Phrase>{{"one ", false}, {"one ", true}} << 2;
        QTest::newRow("refinement without normalized text keeps the text")
            << QList<QByteArray>{partial({"one"}), QByteArray::fromHex("3a00")} << false
            << QList<Phrase>{{"one ", false}, {"one ", true}} << 2;
        QTest::newRow("refinement before any text")
            << QList<QByteArray>{refinement({})} << false << QList<Phrase>{} << 1;
        QTest::newRow("responses after the first refinement")
            << QList<QByteArray>{partial({"a"}), refinement({"A"}), partial({"b"}), final({"b"}), refinement({"B"})}
            << false << QList<Phrase>{{"a ", false}, {"A ", true}} << 2;
        // empty texts and updates
        QTest::newRow("empty first alternative is a blank")
            << QList<QByteArray>{partial({""})} << false << QList<Phrase>{{" ", false}, {" ", true}} << 1;
        QTest::newRow("refinement to an empty text")
            << QList<QByteArray>{partial({"эм"}), refinement({""})} << false
            << QList<Phrase>{{"эм ", false}, {" ", true}} << 2;
        QTest::newRow("no alternatives before a text")
            << QList<QByteArray>{partial({}), partial({"да"})} << false
            << QList<Phrase>{{"да ", false}, {"да ", true}} << 2;
        QTest::newRow("no alternatives after a text")
            << QList<QByteArray>{partial({"да"}), partial({})} << false
            << QList<Phrase>{{"да ", false}, {"да ", false}, {"да ", true}} << 2;
        // eou_update (field 6), an event the device does not know
        QTest::newRow("other event after a text")
            << QList<QByteArray>{partial({"да"}), QByteArray::fromHex("32021005")} << false
            << QList<Phrase>{{"да ", false}, {"да ", false}, {"да ", true}} << 2;
        QTest::newRow("other event before any text")
            << QList<QByteArray>{QByteArray::fromHex("32021005")} << false << QList<Phrase>{} << 1;
        // the stream's end
        QTest::newRow("stream fails after partial texts")
            << QList<QByteArray>{partial({"раз"}), partial({"раз два"})} << true
            << QList<Phrase>{{"раз ", false}, {"раз два ", false}, {"раз два ", true}} << 2;
        QTest::newRow("stream ends without response")
            << QList<QByteArray>{} << true << QList<Phrase>{} << 0;
        QTest::newRow("no response until the client's close")
            << QList<QByteArray>{} << false << QList<Phrase>{} << 0;
    }

    void emissions()
    {
        QFETCH(QList<QByteArray>, responses);
        QFETCH(bool, failsAfterResponses);
        QFETCH(QList<Phrase>, expected);
        QFETCH(int, responseLines);

        FakeRecognitionScript script{responses};
        if (failsAfterResponses) {
            // A failure of the service's own: one on the way to it would send the phrase again.
            script.end = End::AfterResponses;
            script.status = grpc::Status(grpc::StatusCode::INTERNAL, "stream broken");
        }
        service.enqueue(script);
        VYandexRecognizer recognizer(API_KEY, "ru-RU", nullptr);
        PhraseCollector collector(recognizer);
        speak(recognizer, {samples(6400, 1), samples(1600, 2)});
        QVERIFY(waitForSessionsEnded(1));

        QCOMPARE(collector.phrases, expected);
        QVERIFY(!collector.deliveredElsewhere);
        QCOMPARE(capture->countContaining(RESPONSE_LINE), responseLines);
        int bytes = 0;
        for (const Phrase &phrase : expected)
            bytes += phrase.text.toUtf8().size();
        QCOMPARE(capture->countContaining(QStringLiteral("Text received: %1 B.").arg(bytes)), 1);
        QCOMPARE(capture->countContaining(QStringLiteral("Reqding all not more required responses from Yandex")), 1);
        QCOMPARE(capture->countContaining(QStringLiteral("All not more required responses from Yandex are read")), 1);
    }

    void logLinesOfASession()
    {
        service.enqueue({{partial({"привет"}), final({"привет"}), refinement({"Привет."})}});
        VYandexRecognizer recognizer(API_KEY, "ru-RU", nullptr);
        speak(recognizer, {samples(1600, 1)});
        QVERIFY(waitForSessionsEnded(1));

        const QStringList debug = capture->messages(QtDebugMsg);
        const QRegularExpression started(
            R"(^"\[VYandexRecognizer\]: \d\d\.\d\d\.\d{4} - \d\d:\d\d:\d\d\.\d{3} - speech recognition started"$)");
        QCOMPARE(debug.filter(started).size(), 1);
        QCOMPARE(debug.filter(RESPONSE_LINE),
                 QStringList({R"("[VYandexRecognizer]" Response from Yandex:  "привет "  final:  false)",
                              R"("[VYandexRecognizer]" Response from Yandex:  "привет "  final:  true)",
                              R"("[VYandexRecognizer]" Response from Yandex:  "Привет. "  final:  false)"}));
        QVERIFY(debug.contains("Reqding all not more required responses from Yandex"));
        QVERIFY(debug.contains("All not more required responses from Yandex are read"));
        const QRegularExpression finished(
            R"(^"\[VYandexRecognizer\]: \d\d\.\d\d\.\d{4} - \d\d:\d\d:\d\d\.\d{3} - speech recognition finished\. )"
            R"(Sound sent: 3\.125 kB\. Text received: 40 B\."$)");
        QCOMPARE(debug.filter(finished).size(), 1);
        QCOMPARE(capture->messages(QtWarningMsg), QStringList({"Writing EOU", "Finished writing"}));
    }

    void waitLinesFromTheSecondSessionOn()
    {
        VYandexRecognizer recognizer(API_KEY, "ru-RU", nullptr);
        speak(recognizer, {});
        QVERIFY(waitForSessionsEnded(1));
        QCOMPARE(capture->count(WAITING), 0);
        QCOMPARE(capture->count(PREVIOUS_FINISHED), 0);
        for (int session = 2; session <= 3; ++session) {
            speak(recognizer, {samples(1600, session)});
            QVERIFY(waitForSessionsEnded(session));
            QCOMPARE(capture->count(WAITING), session - 1);
            QCOMPARE(capture->count(PREVIOUS_FINISHED), session - 1);
        }
        QCOMPARE(service.callCount(), 3);
    }

    void languageChangeAppliesFromTheNextSession()
    {
        VYandexRecognizer recognizer(API_KEY, "ru-RU", nullptr);
        QVERIFY(recognizer.startSpeechRecognition());
        recognizer.setLanguageCode("de-DE");
        recognizer.putSound(samples(1600, 1));
        recognizer.finishSpeechRecognition();
        speak(recognizer, {samples(1600, 2)});
        QVERIFY(waitForSessionsEnded(2));
        QCOMPARE(languagesOf(service.call(0).requests.value(0)), QStringList{"ru-RU"});
        QCOMPARE(languagesOf(service.call(1).requests.value(0)), QStringList{"de-DE"});
    }

    void callsBeforeAnySessionOnlyWarn()
    {
        const int connectsBefore = cloud.proxy().requests().size();
        VYandexRecognizer recognizer(API_KEY, "ru-RU", nullptr);
        recognizer.putSound(samples(1600, 1));
        recognizer.finishSpeechRecognition();
        QCOMPARE(capture->messages(QtWarningMsg), QStringList({"Trying to write sound to not started Yandex ASR",
                                                           "Trying to stop not started Yandex ASR"}));
        QCOMPARE(cloud.proxy().requests().size(), connectsBefore);
        QCOMPARE(service.callCount(), 0);
    }

    void unreachableService_data()
    {
        QTest::addColumn<bool>("proxyDown"); // else the proxy is up and the service's port closed
        QTest::newRow("proxy not listening") << true;
        QTest::newRow("service not listening") << false;
    }

    // The service cannot be reached (the proxy refuses connections, or cannot reach the service):
    // a phrase spoken meanwhile waits for it without holding the capture thread, and is
    // recognised with all of its sound once the service can be reached.
    void unreachableService()
    {
        QFETCH(bool, proxyDown);
        const ClosedPort closed;
        QVERIFY(closed.isValid());
        const int connectsBefore = cloud.proxy().requests().size();
        if (proxyDown)
            cloud.proxy().stop();
        else
            cloud.proxy().setTargetPort(closed.port());
        service.enqueue({{partial({"снова"}), refinement({"Снова."})}});

        VYandexRecognizer recognizer(API_KEY, "ru-RU", nullptr);
        PhraseCollector collector(recognizer);
        QElapsedTimer timer;
        timer.start();
        speak(recognizer, {samples(6400, 1), samples(1600, 2)});
        QVERIFY2(timer.elapsed() < CAPTURE_FRAME_BOUND_MS, qPrintable(QString::number(timer.elapsed())));
        if (proxyDown) {
            QTest::qWait(1500); // the outage
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(cloud.proxy().requests().size() > connectsBefore, WAIT_MS);
            QCOMPARE(cloud.proxy().requests().last().outcome, ConnectProxy::Outcome::TargetUnreachable);
        }
        QCoreApplication::sendPostedEvents();
        QCOMPARE(collector.phrases, QList<Phrase>{});
        QCOMPARE(service.callCount(), 0);

        cloud.proxy().setTargetPort(cloud.serverPort());
        QVERIFY(cloud.proxy().start());
        QVERIFY(waitForSessionsEnded(1));
        QCOMPARE(collector.phrases, answeredPhrase());
        QCOMPARE(service.callCount(), 1);
        QCOMPARE(service.call(0).requests.size(), 4);
    }

    void refusedKey()
    {
        service.enqueue({{}, End::AfterResponses, grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "Unknown api key")});
        VYandexRecognizer recognizer(API_KEY, "ru-RU", nullptr);
        PhraseCollector collector(recognizer);
        speak(recognizer, {samples(1600, 1)});
        QVERIFY(waitForSessionsEnded(1));
        QCOMPARE(collector.phrases, QList<Phrase>{});
        QCOMPARE(capture->countContaining(QStringLiteral("Text received: 0 B.")), 1);
        // The service's own refusal: the phrase is not sent again.
        QCOMPARE(service.callCount(), 1);
        QCOMPARE(capture->count(SENT_AGAIN), 0);
        checkPhraseWorks(recognizer, 1);
    }

    // A call that fails on its way before any answer (the connection was gone, the service not
    // there for a moment) loses nothing: the phrase goes again, whole, and is recognised once.
    void phraseLostOnTheWayIsSentAgain()
    {
        service.enqueue({{}, End::AtOnce, grpc::Status(grpc::StatusCode::UNAVAILABLE, "Socket closed")});
        service.enqueue({{partial({"снова"}), refinement({"Снова."})}});
        VYandexRecognizer recognizer(API_KEY, "ru-RU", nullptr);
        PhraseCollector collector(recognizer);
        const QList<std::vector<int16_t>> blocks{samples(6400, 1), samples(1600, 2), samples(1600, 3)};
        speak(recognizer, blocks);
        QVERIFY(waitForSessionsEnded(1));
        QCOMPARE(collector.phrases, answeredPhrase());
        QCOMPARE(capture->count(SENT_AGAIN), 1);
        QCOMPARE(service.callCount(), 2);
        QTRY_VERIFY_WITH_TIMEOUT(service.call(1).ended, WAIT_MS);
        QCOMPARE(service.call(1).requests.size(), 1 + blocks.size() + 1);
        QCOMPARE(capture->countContaining(QStringLiteral("Sound sent: 18.75 kB.")), 1);
        QCOMPARE(capture->countContaining(QStringLiteral("speech recognition started")), 1);
    }

    void writesToAnEndedStreamFailQuietly()
    {
        // The stream fails before the phrase's audio and its end are written.
        service.enqueue({{}, End::AfterResponses, grpc::Status(grpc::StatusCode::INTERNAL, "gone")});
        VYandexRecognizer recognizer(API_KEY, "ru-RU", nullptr);
        QVERIFY(recognizer.startSpeechRecognition());
        QVERIFY(waitForSessionsEnded(1));
        recognizer.putSound(samples(1600, 1));
        recognizer.finishSpeechRecognition();
        // After the end of a session the latest stream still takes (and drops) audio.
        recognizer.putSound(samples(1600, 2));
        QTRY_VERIFY_WITH_TIMEOUT(capture->count(QStringLiteral("Finished writing")) == 1, WAIT_MS);
        QCOMPARE(capture->messages(QtWarningMsg), QStringList({"Writing EOU", "Finished writing"}));
        checkPhraseWorks(recognizer, 1);
    }

    void secondFinishOfASessionWritesNoSecondEnd()
    {
        VYandexRecognizer recognizer(API_KEY, "ru-RU", nullptr);
        speak(recognizer, {samples(1600, 1)});
        recognizer.finishSpeechRecognition();
        QVERIFY(waitForSessionsEnded(1));
        QTRY_VERIFY_WITH_TIMEOUT(service.call(0).ended, WAIT_MS);
        QCOMPARE(service.call(0).requests.size(), 3);
        QCOMPARE(capture->count(QStringLiteral("Writing EOU")), 1);
        QCOMPARE(capture->count(QStringLiteral("EOU already written for this session")), 1);
    }

    void destructionInTheMiddleOfAPhraseCancels()
    {
        service.enqueue({{partial({"пока"})}, End::WhenReleased});
        auto recognizer = std::make_unique<VYandexRecognizer>(API_KEY, "ru-RU", nullptr);
        PhraseCollector collector(*recognizer);
        QVERIFY(recognizer->startSpeechRecognition());
        recognizer->putSound(samples(1600, 1));
        QTRY_COMPARE_WITH_TIMEOUT(collector.phrases.size(), 1, WAIT_MS);

        QElapsedTimer timer;
        timer.start();
        recognizer.reset();
        // Without the cancel this would last until the call's 310-s deadline.
        QVERIFY(timer.elapsed() < 10000);
        QTRY_VERIFY_WITH_TIMEOUT(service.call(0).ended, WAIT_MS);
        QVERIFY(service.call(0).cancelled);
        QVERIFY(!service.call(0).clientClosed);
        QVERIFY(waitForSessionsEnded(1));
        // The text so far ends the session, as when the stream fails.
        QCOMPARE(collector.phrases, QList<Phrase>({{"пока ", false}, {"пока ", true}}));
    }

    // A service that answers a phrase and then holds its stream open: the next phrase waits only
    // the grace, the held call is cancelled and its text so far arrives once, as final.
    void stalledPreviousSessionIsCancelled()
    {
        service.enqueue({{partial({"первая"}), final({"первая фраза"})}, End::WhenReleased});
        service.enqueue({{partial({"вторая"}), refinement({"Вторая."})}});
        VYandexRecognizer recognizer(API_KEY, "ru-RU", nullptr);
        PhraseCollector collector(recognizer);
        speak(recognizer, {samples(1600, 1)});
        QTRY_COMPARE_WITH_TIMEOUT(collector.phrases.size(), 2, WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(service.call(0).requests.size() == 3, WAIT_MS);

        QElapsedTimer timer;
        timer.start();
        speak(recognizer, {samples(1600, 2)});
        // The grace, not the held call's 310-s deadline.
        QVERIFY2(timer.elapsed() < 15000, qPrintable(QString::number(timer.elapsed())));
        QVERIFY(waitForSessionsEnded(2));
        QCOMPARE(collector.phrases, QList<Phrase>({{"первая ", false}, {"первая фраза ", false}, {"первая фраза ", true},
                                                   {"вторая ", false}, {"Вторая. ", true}}));
        QTRY_VERIFY_WITH_TIMEOUT(service.call(0).ended, WAIT_MS);
        QVERIFY(service.call(0).cancelled);
        QCOMPARE(capture->count(WAITING), 1);
        QCOMPARE(capture->count(PREVIOUS_FINISHED), 1);
        QCOMPARE(capture->count(QStringLiteral("Previous grpc call is still open after 2000 ms, cancelling it")), 1);
        QTRY_VERIFY_WITH_TIMEOUT(service.call(1).ended, WAIT_MS);
        QVERIFY(!service.call(1).cancelled);
        QCOMPARE(service.call(1).requests.size(), 3);
    }

    // A host that takes the connection and never answers (the TLS handshake hangs): the phrase
    // waits for the connection without holding the capture thread, and fails at the bound, like
    // a failed stream; once the service is back, phrases are recognised again.
    void unansweringHostHoldsNoPhrase()
    {
        const SilentPort silent;
        QVERIFY(silent.isValid());
        // A recognizer's connections are its own: this one connects to the silent host.
        cloud.proxy().setTargetPort(silent.port());
        const int tunnelsBefore = cloud.proxy().tunnelCount();

        VYandexRecognizer recognizer(API_KEY, "ru-RU", nullptr);
        PhraseCollector collector(recognizer);
        QElapsedTimer timer;
        timer.start();
        speak(recognizer, {samples(6400, 1), samples(1600, 2)});
        QVERIFY2(timer.elapsed() < CAPTURE_FRAME_BOUND_MS, qPrintable(QString::number(timer.elapsed())));
        QTRY_VERIFY_WITH_TIMEOUT(cloud.proxy().tunnelCount() > tunnelsBefore, WAIT_MS);
        const qint64 bound = VYandexRecognizer::CONNECTION_BOUND.count();
        QVERIFY(QTest::qWaitFor([&] { return capture->countContaining(FINISHED_LINE) == 1; }, int(bound) + WAIT_MS));
        QVERIFY2(timer.elapsed() >= bound, qPrintable(QString::number(timer.elapsed())));
        QCoreApplication::sendPostedEvents();
        QCOMPARE(collector.phrases, QList<Phrase>{});
        QCOMPARE(capture->count(CONNECTION_GIVEN_UP), 1);
        QCOMPARE(capture->countContaining(QStringLiteral("Text received: 0 B.")), 1);
        QCOMPARE(service.callCount(), 0);

        // Closing the tunnel ends the connection attempt.
        cloud.proxy().stop();
        cloud.proxy().setTargetPort(cloud.serverPort());
        QVERIFY(cloud.proxy().start());
        QVERIFY(phraseWorksAgain(recognizer));
    }

    // The service cannot be reached while people talk every 2 s, longer than a phrase waits for
    // a connection and long enough for gRPC's back-off between attempts to grow past seconds: no
    // call of the capture thread waits, the channel tries again every second while a phrase
    // waits, the phrases that waited too long fail, those of the last seconds are recognised
    // once the service can be reached, and the first phrase after it at once.
    void firstPhraseAfterAnOutageIsRecognised()
    {
        VYandexRecognizer recognizer(API_KEY, "ru-RU", nullptr);
        QVERIFY(phraseWorksAgain(recognizer));
        service.setDefaultScript({{partial({"снова"}), refinement({"Снова."})}});
        PhraseCollector collector(recognizer);
        const int endedBefore = capture->countContaining(FINISHED_LINE);
        const ClosedPort closed;
        QVERIFY(closed.isValid());
        const int attemptsBefore = cloud.proxy().requests().size();
        cloud.proxy().setTargetPort(closed.port());
        cloud.proxy().dropOpenTunnels(ConnectProxy::Drop::Reset);
        QElapsedTimer outage;
        outage.start();
        qint64 longestPhrase = 0;
        int phrases = 0;
        while (outage.elapsed() < VYandexRecognizer::CONNECTION_BOUND.count() + 4000) {
            QElapsedTimer phrase;
            phrase.start();
            speak(recognizer, {samples(6400, 1), samples(1600, 2)});
            ++phrases;
            longestPhrase = std::max(longestPhrase, phrase.elapsed());
            QTest::qWait(2000);
        }
        QVERIFY2(longestPhrase < CAPTURE_FRAME_BOUND_MS, qPrintable(QString::number(longestPhrase)));
        QVERIFY(capture->count(CONNECTION_GIVEN_UP) > 0);
        // gRPC's own back-off would have tried about 7 times by now.
        const int attempts = cloud.proxy().requests().size() - attemptsBefore;
        QVERIFY2(attempts >= int(outage.elapsed() / 1000) - 4, qPrintable(QString::number(attempts)));
        QCoreApplication::sendPostedEvents();
        QCOMPARE(collector.phrases, QList<Phrase>{});

        cloud.proxy().setTargetPort(cloud.serverPort());
        QVERIFY(QTest::qWaitFor([&] { return capture->countContaining(FINISHED_LINE) == endedBefore + phrases; }, WAIT_MS));
        const int failed = capture->count(CONNECTION_GIVEN_UP);
        QCoreApplication::sendPostedEvents();
        QCOMPARE(collector.phrases.count({"Снова. ", true}), phrases - failed);
        collector.phrases.clear();
        QElapsedTimer online;
        online.start();
        speak(recognizer, {samples(1600, 3)});
        QTRY_COMPARE_WITH_TIMEOUT(collector.phrases, answeredPhrase(), WAIT_MS);
        QVERIFY2(online.elapsed() < 5000, qPrintable(QString::number(online.elapsed())));
    }

    // The link goes silent without closing while a session waits for the service's answers:
    // the keepalive pings find the connection dead within about 20 s, and the session ends as a
    // failed stream does, its text so far as final, instead of at its 310-s deadline.
    void silentLinkEndsAWaitingSession()
    {
        VYandexRecognizer recognizer(API_KEY, "ru-RU", nullptr);
        QVERIFY(phraseWorksAgain(recognizer));
        service.enqueue({{partial({"подожди"})}, End::WhenReleased});
        PhraseCollector collector(recognizer);
        const int ended = capture->countContaining(FINISHED_LINE);
        speak(recognizer, {samples(1600, 1)});
        QTRY_COMPARE_WITH_TIMEOUT(collector.phrases.size(), 1, WAIT_MS);

        cloud.proxy().silenceOpenTunnels();
        QElapsedTimer timer;
        timer.start();
        QTRY_VERIFY_WITH_TIMEOUT(capture->countContaining(FINISHED_LINE) > ended, 60000);
        QVERIFY2(timer.elapsed() < 45000, qPrintable(QString::number(timer.elapsed())));
        QCoreApplication::sendPostedEvents();
        QCOMPARE(collector.phrases, QList<Phrase>({{"подожди ", false}, {"подожди ", true}}));
        service.release();
        QVERIFY(phraseWorksAgain(recognizer));
    }

    // The link goes silent without closing (a Wi-Fi drop without a reset) between two phrases:
    // the next phrase's call gets no answer, so its connection is left behind and the phrase,
    // three seconds of it (more than the 64-kB flow-control window the service grants), goes
    // again, whole, over a connection of its own, and is recognised within seconds.
    void silentLinkIsLeftBehind()
    {
        VYandexRecognizer recognizer(API_KEY, "ru-RU", nullptr);
        QVERIFY(phraseWorksAgain(recognizer));
        service.setDefaultScript({{partial({"снова"}), refinement({"Снова."})}});
        PhraseCollector collector(recognizer);
        QList<std::vector<int16_t>> phrase{samples(6400, 1)};
        for (int frame = 0; frame < 30; ++frame)
            phrase.append(samples(1600, frame));
        const int tunnelsBefore = cloud.proxy().tunnelCount();
        const int callsBefore = service.callCount();

        cloud.proxy().silenceOpenTunnels();
        QElapsedTimer sincePhrase;
        sincePhrase.start();
        speak(recognizer, phrase);
        QVERIFY2(sincePhrase.elapsed() < CAPTURE_FRAME_BOUND_MS, qPrintable(QString::number(sincePhrase.elapsed())));
        QTRY_COMPARE_WITH_TIMEOUT(collector.phrases, answeredPhrase(), WAIT_MS);
        QVERIFY2(sincePhrase.elapsed() < 10000, qPrintable(QString::number(sincePhrase.elapsed())));
        QCOMPARE(capture->count(UNANSWERED_CALL_CANCELLED), 1);
        QCOMPARE(capture->count(CONNECTION_LEFT), 1);
        QCOMPARE(capture->count(SENT_AGAIN), 1);
        QCOMPARE(cloud.proxy().tunnelCount(), tunnelsBefore + 1);
        // Nothing of the first call came through the silent tunnel.
        QCOMPARE(service.callCount(), callsBefore + 1);
        QTRY_VERIFY_WITH_TIMEOUT(service.call(callsBefore).ended, WAIT_MS);
        QCOMPARE(service.call(callsBefore).requests.size(), 1 + phrase.size() + 1);
    }

    // Phrases through a relay with a round trip of 1.2 s, the tunnels dropped between two of
    // them: every phrase reaches the service whole and is recognised, the first after start and
    // the first after the drop included (each needs a new connection, four round trips), and the
    // capture thread never waits on the link.
    void slowLinkLosesNoPhrase()
    {
        service.setDefaultScript({{partial({"снова"}), refinement({"Снова."})}});
        cloud.proxy().setDelay(std::chrono::milliseconds(600));
        VYandexRecognizer recognizer(API_KEY, "ru-RU", nullptr);
        PhraseCollector collector(recognizer);
        PacedCapture speaker(recognizer);
        constexpr int FRAMES = 15;
        constexpr int PHRASES = 4;
        for (int phrase = 0; phrase < PHRASES; ++phrase) {
            if (phrase == 2)
                cloud.proxy().dropOpenTunnels(ConnectProxy::Drop::Close);
            speaker.speak(FRAMES);
            QVERIFY(QTest::qWaitFor([&] { return speaker.spoken(); }, WAIT_MS));
            QTest::qWait(1000); // the speaker's pause
        }
        QVERIFY(QTest::qWaitFor([&] { return capture->countContaining(FINISHED_LINE) >= PHRASES; }, 60000));
        QCoreApplication::sendPostedEvents();
        QCOMPARE(collector.phrases.count({"Снова. ", true}), PHRASES);
        QCOMPARE(service.callCount(), PHRASES);
        for (int call = 0; call < PHRASES; ++call)
            QCOMPARE(service.call(call).requests.size(), 1 + 1 + FRAMES + 1);
        QVERIFY2(speaker.longestCallMs() < CAPTURE_FRAME_BOUND_MS, qPrintable(QString::number(speaker.longestCallMs())));
        QCOMPARE(capture->count(SENT_AGAIN), 1); // the first phrase after the drop
        QCOMPARE(capture->count(UNANSWERED_CALL_CANCELLED), 0);
    }

    // An uplink at half the sound's rate: each phrase's text comes late, but every phrase goes
    // whole, none of its writes is taken for a silent link's.
    void slowUplinkLosesNoPhrase()
    {
        service.setDefaultScript({{partial({"снова"}), refinement({"Снова."})}});
        cloud.proxy().setUplinkRate(128000);
        VYandexRecognizer recognizer(API_KEY, "ru-RU", nullptr);
        PhraseCollector collector(recognizer);
        PacedCapture speaker(recognizer);
        constexpr int FRAMES = 30;
        constexpr int PHRASES = 3;
        const int callsBefore = service.callCount();
        for (int phrase = 0; phrase < PHRASES; ++phrase) {
            speaker.speak(FRAMES);
            QVERIFY(QTest::qWaitFor([&] { return speaker.spoken(); }, WAIT_MS));
            // The speaker's pause, long enough for the phrase's last sound to go through before
            // the grace (2 s after the next phrase's start) ends its call.
            QTest::qWait(3000);
        }
        QVERIFY(QTest::qWaitFor([&] { return capture->countContaining(FINISHED_LINE) >= PHRASES; }, 60000));
        QCoreApplication::sendPostedEvents();
        QCOMPARE(collector.phrases.count({"Снова. ", true}), PHRASES);
        QCOMPARE(service.callCount(), callsBefore + PHRASES);
        for (int call = callsBefore; call < callsBefore + PHRASES; ++call)
            QCOMPARE(service.call(call).requests.size(), 1 + 1 + FRAMES + 1);
        QVERIFY2(speaker.longestCallMs() < CAPTURE_FRAME_BOUND_MS, qPrintable(QString::number(speaker.longestCallMs())));
        QCOMPARE(capture->count(UNANSWERED_CALL_CANCELLED), 0);
        QCOMPARE(capture->count(BLOCKED_WRITE_CANCELLED), 0);
        QCOMPARE(capture->count(CONNECTION_LEFT), 0);
        QCOMPARE(capture->count(SENT_AGAIN), 0);
    }

    // A server or a NAT closes the idle connection: the next phrase makes a new one.
    void idleConnectionClosedByThePeer_data()
    {
        QTest::addColumn<ConnectProxy::Drop>("drop");
        QTest::newRow("reset") << ConnectProxy::Drop::Reset;
        QTest::newRow("plain close") << ConnectProxy::Drop::Close;
    }

    void idleConnectionClosedByThePeer()
    {
        QFETCH(ConnectProxy::Drop, drop);
        VYandexRecognizer recognizer(API_KEY, "ru-RU", nullptr);
        QVERIFY(phraseWorksAgain(recognizer));
        QTRY_COMPARE_WITH_TIMEOUT(cloud.proxy().openTunnelCount(), 1, WAIT_MS);
        cloud.proxy().dropOpenTunnels(drop);
        QCOMPARE(cloud.proxy().openTunnelCount(), 0);
        QTest::qWait(3000); // idle, as between two phrases
        checkPhraseWorks(recognizer, capture->countContaining(FINISHED_LINE));
    }

    // Phrases every 3 s; after one has been answered the link goes silent without closing (a
    // Wi-Fi drop without a reset), or it is only slow: a silent link is left within seconds and a
    // phrase is recognised again within 10 s, while a slow one is never taken for silent.
    void silentLinkIsFoundWithinSeconds_data()
    {
        QTest::addColumn<bool>("silent");
        QTest::addColumn<int>("oneWayDelayMs");
        // Of the phrase the link goes silent in: a long one fills the stream's window.
        QTest::addColumn<int>("silencedFrames");
        QTest::newRow("silent tunnel") << true << 0 << 12;
        QTest::newRow("silent tunnel in a long phrase") << true << 0 << 60;
        QTest::newRow("round trip 1.2 s") << false << 600 << 12;
    }

    void silentLinkIsFoundWithinSeconds()
    {
        QFETCH(bool, silent);
        QFETCH(int, oneWayDelayMs);
        QFETCH(int, silencedFrames);
        service.setDefaultScript({{partial({"снова"}), refinement({"Снова."})}});
        cloud.proxy().setDelay(std::chrono::milliseconds(oneWayDelayMs));
        VYandexRecognizer recognizer(API_KEY, "ru-RU", nullptr);
        PhraseCollector collector(recognizer);
        QVERIFY(phraseWorksAgain(recognizer));
        collector.phrases.clear();
        const int endedBefore = capture->countContaining(FINISHED_LINE);
        PacedCapture speaker(recognizer);
        const Phrase recognised{"Снова. ", true};
        constexpr int PHRASES = 6;
        QElapsedTimer sinceSilence;
        qint64 recognisedAgainMs = -1;
        const auto noteRecognisedAgain = [&] {
            if (sinceSilence.isValid() && recognisedAgainMs < 0 && collector.phrases.contains(recognised))
                recognisedAgainMs = sinceSilence.elapsed();
        };
        for (int phrase = 0; phrase < PHRASES; ++phrase) {
            QElapsedTimer cadence;
            cadence.start();
            speaker.speak(phrase == 1 ? silencedFrames : 12);
            if (phrase == 1) {
                // Once its text has come (after the first phrase's), in the middle of its sound.
                QVERIFY(QTest::qWaitFor([&] { return collector.phrases.count(recognised) == 2; }, WAIT_MS));
                if (silent)
                    cloud.proxy().silenceOpenTunnels();
                sinceSilence.start();
                collector.phrases.clear();
            }
            QVERIFY(QTest::qWaitFor([&] { return speaker.spoken(); }, WAIT_MS));
            while (cadence.elapsed() < 3000) {
                noteRecognisedAgain();
                QTest::qWait(20);
            }
        }
        QVERIFY(QTest::qWaitFor([&] {
            noteRecognisedAgain();
            return capture->countContaining(FINISHED_LINE) == endedBefore + PHRASES;
        }, WAIT_MS));
        const QString figures = QStringLiteral("recognised again %1 ms after the silence, %2 of %3 phrases after it, "
                                               "the longest call %4 ms")
                                    .arg(recognisedAgainMs).arg(collector.phrases.count(recognised))
                                    .arg(PHRASES - 2).arg(speaker.longestCallMs());
        qInfo().noquote() << figures;
        QVERIFY2(speaker.longestCallMs() < CAPTURE_FRAME_BOUND_MS, qPrintable(figures));
        QVERIFY2(recognisedAgainMs >= 0 && recognisedAgainMs < 10000, qPrintable(figures));
        // Only a phrase that outlasts the window finds the silence in a write.
        QCOMPARE(capture->count(BLOCKED_WRITE_CANCELLED), silencedFrames > 30 ? 1 : 0);
        if (silent)
            return;
        // The slow link is never taken for a silent one: every phrase, nothing sent twice.
        QCOMPARE(collector.phrases.count(recognised), PHRASES - 2);
        QCOMPARE(capture->count(UNANSWERED_CALL_CANCELLED), 0);
        QCOMPARE(capture->count(CONNECTION_LEFT), 0);
        QCOMPARE(capture->count(SENT_AGAIN), 0);
    }

    void proxyRefusesOtherHosts()
    {
        const int before = cloud.proxy().requests().size();
        // A subchannel of its own: one shared with earlier tests may still be backing off after
        // their failures and would fail the call without reaching the proxy.
        grpc::ChannelArguments arguments;
        arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
        const auto stub = stt::Recognizer::NewStub(
            grpc::CreateCustomChannel("example.org:443", grpc::SslCredentials({}), arguments));
        grpc::ClientContext context;
        QCOMPARE(stub->RecognizeStreaming(&context)->Finish().error_code(), grpc::StatusCode::UNAVAILABLE);
        // The proxy records the refusal on its own thread, possibly after the client saw the close.
        QTRY_VERIFY_WITH_TIMEOUT(cloud.proxy().requests().size() > before, WAIT_MS);
        const QList<ConnectProxy::Request> requests = cloud.proxy().requests().mid(before);
        for (const ConnectProxy::Request &request : requests) {
            QCOMPARE(request.target, QByteArray("example.org:443"));
            QCOMPARE(request.outcome, ConnectProxy::Outcome::Refused);
        }
    }

    // Over every tunnel of the run so far, this test's own phrase included.
    void everyTunnelWentToTheSpeechHost()
    {
        VYandexRecognizer recognizer(API_KEY, "ru-RU", nullptr);
        QVERIFY(phraseWorksAgain(recognizer));
        const QList<ConnectProxy::Request> requests = cloud.proxy().requests();
        QVERIFY(!requests.isEmpty());
        for (const ConnectProxy::Request &request : requests) {
            if (request.outcome != ConnectProxy::Outcome::Refused)
                QCOMPARE(request.target, QByteArray("stt.api.cloud.yandex.net:443"));
        }
    }
};

QTEST_GUILESS_MAIN(TstYandexRecognizer)
#include "tst_yandex_recognizer.moc"
