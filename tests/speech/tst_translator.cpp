#include "v_translator.h"

#include "closed_port.h"
#include "fake_cloud.h"
#include "fake_translation_service.h"
#include "grpc_polling.h"
#include "log_capture.h"
#include "process_threads.h"

#include <QElapsedTimer>
#include <QMetaMethod>
#include <QThread>
#include <QtTest>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

using std::chrono::seconds;
using std::chrono::system_clock;

namespace {

constexpr int WAIT_MS = 20000;
// Far beyond the call's 10-s deadline: a test that would hang without it fails instead.
constexpr std::chrono::seconds SAFETY_RELEASE{60};
const QString API_KEY = QStringLiteral("AQVN-test-key-0123456789");
const QString PHRASE = QStringLiteral("Привет, мир!");
const QString FAILED = QStringLiteral("Failed to translate: ");
const QString CONNECTION_LEFT = QStringLiteral(R"("[VTranslator]" Grpc connection stalled, opening a new one)");

QString failedLine(const QString &message)
{
    return QStringLiteral(R"("[VTranslator]" Failed to translate:  "%1")").arg(message);
}

// What the request must be, byte for byte: fields 1, 2 and 4 (one text), nothing else.
QByteArray requestBytes(const QByteArray &source, const QByteArray &target, const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    Q_ASSERT(source.size() < 128 && target.size() < 128 && utf8.size() < 128);
    return QByteArray("\x0a") + char(source.size()) + source + '\x12' + char(target.size()) + target
           + '\x22' + char(utf8.size()) + utf8;
}

} // namespace

struct Translation
{
    QString text;
    QString translation;
    bool operator==(const Translation &other) const
    {
        return text == other.text && translation == other.translation;
    }
};
Q_DECLARE_METATYPE(Translation)

char *toString(const Translation &translation)
{
    return QTest::toString(QStringLiteral("\"%1\" -> \"%2\"").arg(translation.text, translation.translation));
}

// Sees every emission twice: on the emitting thread (direct) and, as the controller does, queued
// to the main thread.
class TranslationRecorder : public QObject
{
    Q_OBJECT

public:
    explicit TranslationRecorder(VTranslator &translator)
    {
        connect(&translator, &VTranslator::translated, this, &TranslationRecorder::record, Qt::DirectConnection);
        connect(&translator, &VTranslator::translated, this, &TranslationRecorder::receive);
    }

    // In the order of emission; from any thread.
    QList<Translation> emitted() const
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return emissions;
    }

    QStringList emittingThreads() const
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return threadNames;
    }

    // From any thread; false when the bound passed first.
    bool waitForEmitted(const QString &text, std::chrono::milliseconds bound) const
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, bound, [&] {
            return std::any_of(emissions.cbegin(), emissions.cend(),
                               [&](const Translation &emission) { return emission.text == text; });
        });
    }

    QList<Translation> received; // main thread
    bool receivedElsewhere = false;

private Q_SLOTS:
    void record(const QString &text, const QString &translation)
    {
        const QString name = currentThreadName();
        {
            const std::lock_guard<std::mutex> lock(mutex);
            emissions.append({text, translation});
            threadNames.append(name);
        }
        changed.notify_all();
    }

    void receive(const QString &text, const QString &translation)
    {
        received.append({text, translation});
        receivedElsewhere = receivedElsewhere || QThread::currentThread() != thread();
    }

private:
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    QList<Translation> emissions;
    QStringList threadNames;
};

// Releases the fake's stalled calls after a bound, unless dismissed before: so that a call the
// translator fails to bound ends the test with a failure, not a hang.
class SafetyRelease
{
public:
    SafetyRelease(FakeTranslationService &service, std::chrono::seconds bound)
        : thread([this, &service, bound] {
            std::unique_lock<std::mutex> lock(mutex);
            if (!wake.wait_for(lock, bound, [this] { return dismissed; }))
                service.release();
        })
    {
    }

    ~SafetyRelease()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            dismissed = true;
        }
        wake.notify_all();
        thread.join();
    }

    SafetyRelease(const SafetyRelease &) = delete;
    SafetyRelease &operator=(const SafetyRelease &) = delete;

private:
    std::mutex mutex;
    std::condition_variable wake;
    bool dismissed = false;
    std::thread thread; // last: it uses the members above
};

class TstTranslator : public QObject
{
    Q_OBJECT

private:
    FakeTranslationService service; // before the cloud, which shuts the server down first
    FakeCloud cloud;
    // Installed once QtTest has installed its own handler, which it passes messages on to.
    std::unique_ptr<LogCapture> capture;

    // Waits until `calls` calls have reached the service (or a call has failed before reaching
    // it), and then until the translator's worker, which names its thread before its first call
    // and ends once no translation waits, is gone: everything has been emitted and logged.
    bool waitUntilServed(int calls)
    {
        return QTest::qWaitFor([&] {
            return (service.callCount() >= calls || capture->countContaining(FAILED) > 0)
                   && threadsNamed(QStringLiteral("pel-translate")) == 0;
        }, WAIT_MS);
    }

    // Translates once with a fresh translator and returns what was emitted.
    QList<Translation> translateOnce(const QString &source, const QString &target, const QString &text,
                                     bool sent = true)
    {
        auto translator = std::make_unique<VTranslator>(API_KEY, source, target, nullptr);
        const TranslationRecorder recorder(*translator);
        translator->translate(text);
        if (sent && !waitUntilServed(1))
            return {{QStringLiteral("<not served>"), QString()}};
        translator.reset();
        return recorder.emitted();
    }

    // Translates one text at a time until one is answered with "again", at most for boundMs.
    bool answersAgain(VTranslator &translator, int boundMs)
    {
        const TranslationRecorder recorder(translator);
        const bool answered = QTest::qWaitFor([&] {
            const int failedBefore = capture->countContaining(FAILED);
            translator.translate(QStringLiteral("снова"));
            static_cast<void>(QTest::qWaitFor([&] {
                return !recorder.emitted().isEmpty() || capture->countContaining(FAILED) > failedBefore;
            }, WAIT_MS));
            return !recorder.emitted().isEmpty();
        }, boundMs);
        return answered && recorder.emitted().first() == Translation{"снова", "again"};
    }

    // Translates until one is answered: one may still fail while a connection is made again.
    bool translationWorksAgain()
    {
        service.setDefaultScript({{QStringLiteral("again")}});
        VTranslator translator(API_KEY, "ru-RU", "en", nullptr);
        const bool answered = answersAgain(translator, WAIT_MS);
        service.setDefaultScript({});
        return answered;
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
        // Also the tunnels an earlier test silenced, which stay open.
        cloud.proxy().dropOpenTunnels(ConnectProxy::Drop::Close);
        cloud.proxy().setTargetPort(cloud.serverPort());
        QVERIFY(cloud.proxy().start());
        capture->clear();
    }

    void oneSignalNoSlotsNoProperties()
    {
        const QMetaObject &meta = VTranslator::staticMetaObject;
        QCOMPARE(meta.superClass(), &QObject::staticMetaObject);
        QCOMPARE(meta.methodCount() - meta.methodOffset(), 1);
        QCOMPARE(meta.method(meta.methodOffset()).methodType(), QMetaMethod::Signal);
        QCOMPARE(meta.method(meta.methodOffset()).methodSignature(), QByteArray("translated(QString,QString)"));
        QCOMPARE(meta.method(meta.methodOffset()).parameterNames(),
                 QList<QByteArray>({"text", "translation"}));
        QCOMPARE(meta.propertyCount() - meta.propertyOffset(), 0);
        QCOMPARE(VTranslator::LOG_TAG, QStringLiteral("[VTranslator]"));
        QCOMPARE(VTranslator::HOST, std::string("translate.api.cloud.yandex.net:443"));
    }

    void constructionConnectsNowhere()
    {
        const int connectsBefore = cloud.proxy().requests().size();
        {
            QObject parent;
            new VTranslator(API_KEY, "ru-RU", "en", &parent);
        }
        QCOMPARE(cloud.proxy().requests().size(), connectsBefore);
        QCOMPARE(service.callCount(), 0);
        QCOMPARE(capture->messages(), QStringList());
    }

    void languageCodes_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("target");
        QTest::addColumn<bool>("sent");
        QTest::addColumn<QString>("sentSource");
        QTest::addColumn<QString>("sentTarget");
        QTest::newRow("stored ru-RU and en") << "ru-RU" << "en" << true << "ru" << "en";
        QTest::newRow("two letters stay") << "de" << "ru-RU" << true << "de" << "ru";
        QTest::newRow("longer tag") << "zh-Hans-CN" << "pt-BR" << true << "zh" << "pt";
        QTest::newRow("one letter stays") << "r" << "e" << true << "r" << "e";
        // no translation at all
        QTest::newRow("empty source") << "" << "en" << false << "" << "";
        QTest::newRow("empty target") << "ru-RU" << "" << false << "" << "";
        QTest::newRow("both empty") << "" << "" << false << "" << "";
    }

    void languageCodes()
    {
        QFETCH(QString, source);
        QFETCH(QString, target);
        QFETCH(bool, sent);
        QFETCH(QString, sentSource);
        QFETCH(QString, sentTarget);
        service.setDefaultScript({{QStringLiteral("Hello, world!")}});
        const int connectsBefore = cloud.proxy().requests().size();

        const QList<Translation> emitted = translateOnce(source, target, PHRASE, sent);

        QCOMPARE(service.callCount(), sent ? 1 : 0);
        if (!sent) {
            QCOMPARE(emitted, QList<Translation>());
            QCOMPARE(cloud.proxy().requests().size(), connectsBefore);
            QCOMPARE(capture->messages(), QStringList());
            return;
        }
        const FakeTranslationCall call = service.call(0);
        QVERIFY(call.parsed);
        QCOMPARE(call.sourceLanguageCode, sentSource);
        QCOMPARE(call.targetLanguageCode, sentTarget);
        QCOMPARE(emitted, QList<Translation>({{PHRASE, "Hello, world!"}}));
    }

    void oneTextPerRequest_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("a sentence") << PHRASE;
        QTest::newRow("several sentences stay one text") << QStringLiteral("Раз. Два? Три!");
        QTest::newRow("an empty text is still one") << QString();
    }

    void oneTextPerRequest()
    {
        QFETCH(QString, text);
        translateOnce("ru-RU", "en", text);
        QCOMPARE(service.callCount(), 1);
        const FakeTranslationCall call = service.call(0);
        QCOMPARE(call.texts, QStringList{text});
        QCOMPARE(call.request.toHex(' '), requestBytes("ru", "en", text).toHex(' '));
    }

    void answers_data()
    {
        QTest::addColumn<QStringList>("translations");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QList<Translation>>("expected");
        QTest::addColumn<QStringList>("debugLines");

        const int ok = grpc::StatusCode::OK;
        QTest::newRow("one translation")
            << QStringList{"Hello, world!"} << ok << "" << QList<Translation>{{PHRASE, "Hello, world!"}} << QStringList();
        QTest::newRow("the first of two translations")
            << QStringList{"Hello, world!", "Hi, world!"} << ok << ""
            << QList<Translation>{{PHRASE, "Hello, world!"}} << QStringList();
        QTest::newRow("translation read as UTF-8")
            << QStringList{"Grüß Gott, 世界!"} << ok << "" << QList<Translation>{{PHRASE, "Grüß Gott, 世界!"}}
            << QStringList();
        QTest::newRow("an empty first translation is one")
            << QStringList{"", "Hi"} << ok << "" << QList<Translation>{{PHRASE, ""}} << QStringList();
        QTest::newRow("no translations: no signal, no line")
            << QStringList() << ok << "" << QList<Translation>() << QStringList();
        // failed calls
        QTest::newRow("key not accepted")
            << QStringList() << int(grpc::StatusCode::UNAUTHENTICATED) << "Unknown api key" << QList<Translation>()
            << QStringList{failedLine("Unknown api key")};
        QTest::newRow("message read as UTF-8")
            << QStringList() << int(grpc::StatusCode::INVALID_ARGUMENT) << "неизвестный язык" << QList<Translation>()
            << QStringList{failedLine("неизвестный язык")};
        QTest::newRow("empty message")
            << QStringList() << int(grpc::StatusCode::INTERNAL) << "" << QList<Translation>()
            << QStringList{failedLine("")};
    }

    void answers()
    {
        QFETCH(QStringList, translations);
        QFETCH(int, code);
        QFETCH(QString, message);
        QFETCH(QList<Translation>, expected);
        QFETCH(QStringList, debugLines);
        service.enqueue({translations, grpc::Status(grpc::StatusCode(code), message.toStdString())});

        auto translator = std::make_unique<VTranslator>(API_KEY, "ru-RU", "en", nullptr);
        TranslationRecorder recorder(*translator);
        translator->translate(PHRASE);
        QVERIFY(waitUntilServed(1));
        translator.reset();

        QCOMPARE(service.callCount(), 1);
        QCOMPARE(recorder.emitted(), expected);
        for (const QString &name : recorder.emittingThreads())
            QCOMPARE(name, QStringLiteral("pel-translate"));
        QCoreApplication::sendPostedEvents();
        QCOMPARE(recorder.received, expected);
        QVERIFY(!recorder.receivedElsewhere);
        QCOMPARE(capture->messages(), debugLines);
        QCOMPARE(capture->countContaining(API_KEY), 0);
    }

    void callMetadataAndDeadline()
    {
        service.enqueue({{QStringLiteral("Hello")}});
        VTranslator translator(API_KEY, "ru-RU", "en", nullptr);
        const auto before = system_clock::now();
        translator.translate(PHRASE);
        QTRY_COMPARE_WITH_TIMEOUT(service.callCount(), 1, WAIT_MS);
        const auto after = system_clock::now();

        const FakeTranslationCall call = service.call(0);
        QCOMPARE(call.metadata.values("authorization"), QList<QByteArray>{"Api-Key " + API_KEY.toUtf8()});
        QCOMPARE(call.authority, QByteArray("translate.api.cloud.yandex.net:443"));
        // About 10 s after the task's start; it travels as a timeout: compare loosely.
        QVERIFY(call.deadline > before + seconds(9));
        QVERIFY(call.deadline < after + seconds(11));
    }

    void stalledCallEndsAtItsDeadline()
    {
        service.enqueue({{QStringLiteral("never")}, grpc::Status::OK, true});
        service.enqueue({{QStringLiteral("Hello")}});
        const SafetyRelease safety(service, SAFETY_RELEASE);
        VTranslator translator(API_KEY, "ru-RU", "en", nullptr);
        TranslationRecorder recorder(translator);
        translator.translate(QStringLiteral("first"));
        QTRY_COMPARE_WITH_TIMEOUT(service.callCount(), 1, WAIT_MS);

        // The second waits behind the first, which only its deadline ends.
        translator.translate(QStringLiteral("second"));
        QCOMPARE(service.callCount(), 1);
        QVERIFY(recorder.waitForEmitted(QStringLiteral("second"), std::chrono::milliseconds(WAIT_MS)));
        // A call without an answer may have met a silent link: the next one has a connection of its own.
        QCOMPARE(capture->messages(), QStringList({failedLine("Deadline Exceeded"), CONNECTION_LEFT}));
        QCOMPARE(recorder.emitted(), QList<Translation>({{"second", "Hello"}}));
        QTRY_VERIFY_WITH_TIMEOUT(service.call(0).ended, WAIT_MS);
        QVERIFY(service.call(0).cancelled);
        QCOMPARE(service.call(1).texts, QStringList{"second"});
    }

    void setterWhileATaskRuns_data()
    {
        QTest::addColumn<bool>("setsTarget"); // else the source
        QTest::addColumn<bool>("afterTheRequest"); // else right after translate, racing the task
        QTest::addColumn<QStringList>("firstCodes");
        QTest::addColumn<QStringList>("nextCodes");
        QTest::newRow("target, call under way") << true << true << QStringList{"ru", "en"} << QStringList{"ru", "de"};
        QTest::newRow("target, task just started") << true << false << QStringList{"ru", "en"} << QStringList{"ru", "de"};
        QTest::newRow("source, call under way") << false << true << QStringList{"ru", "en"} << QStringList{"de", "en"};
        QTest::newRow("source, task just started") << false << false << QStringList{"ru", "en"} << QStringList{"de", "en"};
    }

    void setterWhileATaskRuns()
    {
        QFETCH(bool, setsTarget);
        QFETCH(bool, afterTheRequest);
        QFETCH(QStringList, firstCodes);
        QFETCH(QStringList, nextCodes);
        service.enqueue({{QStringLiteral("one")}, grpc::Status::OK, true});
        service.enqueue({{QStringLiteral("two")}});

        auto translator = std::make_unique<VTranslator>(API_KEY, "ru-RU", "en", nullptr);
        translator->translate(QStringLiteral("eins"));
        if (afterTheRequest)
            QTRY_COMPARE_WITH_TIMEOUT(service.callCount(), 1, WAIT_MS);
        if (setsTarget)
            translator->setTargetLanguageCode("de-DE");
        else
            translator->setSourceLanguageCode("de-DE");
        QTRY_COMPARE_WITH_TIMEOUT(service.callCount(), 1, WAIT_MS);
        service.release();
        translator->translate(QStringLiteral("zwei"));
        QVERIFY(waitUntilServed(2));
        translator.reset();

        QCOMPARE(service.callCount(), 2);
        const FakeTranslationCall first = service.call(0);
        const FakeTranslationCall next = service.call(1);
        QCOMPARE(first.texts, QStringList{"eins"});
        QCOMPARE(QStringList({first.sourceLanguageCode, first.targetLanguageCode}), firstCodes);
        QCOMPARE(next.texts, QStringList{"zwei"});
        QCOMPARE(QStringList({next.sourceLanguageCode, next.targetLanguageCode}), nextCodes);
    }

    void emptyCodeDisablesUntilSet_data()
    {
        QTest::addColumn<bool>("target"); // else the source
        QTest::newRow("source") << false;
        QTest::newRow("target") << true;
    }

    void emptyCodeDisablesUntilSet()
    {
        QFETCH(bool, target);
        const auto set = [target](VTranslator &translator, const QString &code) {
            if (target)
                translator.setTargetLanguageCode(code);
            else
                translator.setSourceLanguageCode(code);
        };
        service.setDefaultScript({{QStringLiteral("Hello")}});
        auto translator = std::make_unique<VTranslator>(API_KEY, "ru-RU", "en", nullptr);
        const TranslationRecorder recorder(*translator);
        set(*translator, QString());
        translator->translate(QStringLiteral("lost"));
        set(*translator, QStringLiteral("fr-FR"));
        translator->translate(PHRASE);
        QVERIFY(waitUntilServed(1));
        translator.reset();

        QCOMPARE(service.callCount(), 1);
        const FakeTranslationCall call = service.call(0);
        QCOMPARE(call.texts, QStringList{PHRASE});
        QCOMPARE(target ? call.targetLanguageCode : call.sourceLanguageCode, QStringLiteral("fr"));
        QCOMPARE(recorder.emitted(), QList<Translation>({{PHRASE, "Hello"}}));
        QCOMPARE(capture->messages(), QStringList());
    }

    // A held call keeps the phrases after it waiting, in their order, at most
    // MAX_WAITING_TRANSLATIONS of them: past that the oldest waiting one is dropped with a line.
    // translate returns at once all the while.
    void heldCallKeepsLaterPhrasesWaiting_data()
    {
        QTest::addColumn<int>("phrases");
        QTest::addColumn<QStringList>("translatedTexts");
        QTest::addColumn<QStringList>("dropped");
        QTest::newRow("one waiting") << 2 << QStringList{"1", "2"} << QStringList();
        QTest::newRow("as many as may wait") << 4 << QStringList{"1", "2", "3", "4"} << QStringList();
        QTest::newRow("one past the limit") << 5 << QStringList{"1", "3", "4", "5"} << QStringList{"2"};
        QTest::newRow("two past the limit") << 6 << QStringList{"1", "4", "5", "6"} << QStringList{"2", "3"};
    }

    void heldCallKeepsLaterPhrasesWaiting()
    {
        QFETCH(int, phrases);
        QFETCH(QStringList, translatedTexts);
        QFETCH(QStringList, dropped);
        QCOMPARE(VTranslator::MAX_WAITING_TRANSLATIONS, size_t(3));
        service.enqueue({{QStringLiteral("first!")}, grpc::Status::OK, true});
        service.setDefaultScript({{QStringLiteral("later!")}});
        const SafetyRelease safety(service, SAFETY_RELEASE);
        VTranslator translator(API_KEY, "ru-RU", "en", nullptr);
        TranslationRecorder recorder(translator);
        translator.translate(QStringLiteral("1"));
        QTRY_COMPARE_WITH_TIMEOUT(service.callCount(), 1, WAIT_MS);

        QElapsedTimer timer;
        timer.start();
        for (int phrase = 2; phrase <= phrases; ++phrase)
            translator.translate(QString::number(phrase));
        // Against the call's 10-s deadline that each translate waited for before.
        QVERIFY2(timer.elapsed() < 5000, qPrintable(QString::number(timer.elapsed())));
        QCOMPARE(service.callCount(), 1);
        QCOMPARE(recorder.emitted(), QList<Translation>());

        service.release();
        QVERIFY(waitUntilServed(translatedTexts.size()));
        QList<Translation> expected{{"1", "first!"}};
        for (const QString &text : translatedTexts.mid(1))
            expected.append({text, "later!"});
        QCOMPARE(recorder.emitted(), expected);
        QStringList sent;
        for (int call = 0; call < service.callCount(); ++call)
            sent << service.call(call).texts;
        QCOMPARE(sent, translatedTexts);
        QStringList droppedLines;
        for (const QString &text : dropped)
            droppedLines << QStringLiteral(R"("[VTranslator]" Too many translations waiting, dropped:  "%1")").arg(text);
        QCOMPARE(capture->messages(), droppedLines);
        QTRY_COMPARE_WITH_TIMEOUT(recorder.received, expected, WAIT_MS);
        QVERIFY(!recorder.receivedElsewhere);
    }

    // The destructor cancels a held call and drops the translations waiting behind it.
    void destructionCancelsAHeldCall()
    {
        service.enqueue({{QStringLiteral("never")}, grpc::Status::OK, true});
        const SafetyRelease safety(service, SAFETY_RELEASE);
        auto translator = std::make_unique<VTranslator>(API_KEY, "ru-RU", "en", nullptr);
        const TranslationRecorder recorder(*translator);
        translator->translate(QStringLiteral("held"));
        QTRY_COMPARE_WITH_TIMEOUT(service.callCount(), 1, WAIT_MS);
        translator->translate(QStringLiteral("waiting"));

        QElapsedTimer timer;
        timer.start();
        translator.reset();
        // Against the call's 10-s deadline.
        QVERIFY2(timer.elapsed() < 5000, qPrintable(QString::number(timer.elapsed())));
        QCOMPARE(threadsNamedAfterJoin(QStringLiteral("pel-translate"), 0), 0);
        QTRY_VERIFY_WITH_TIMEOUT(service.call(0).ended, WAIT_MS);
        QVERIFY(service.call(0).cancelled);
        QCOMPARE(service.callCount(), 1);
        QCOMPARE(recorder.emitted(), QList<Translation>());
    }

    // The worker's thread ends whenever no translation waits: none piles up over a long run.
    void tasksLeaveNoThreadBehind()
    {
        constexpr int TRANSLATIONS = 40;
        service.setDefaultScript({{QStringLiteral("done")}});
        VTranslator translator(API_KEY, "ru-RU", "en", nullptr);
        TranslationRecorder recorder(translator);
        for (int i = 0; i < TRANSLATIONS; ++i) {
            translator.translate(QString::number(i));
            QVERIFY(recorder.waitForEmitted(QString::number(i), std::chrono::milliseconds(WAIT_MS)));
        }
        QTRY_COMPARE_WITH_TIMEOUT(threadsNamed(QStringLiteral("pel-translate")), 0, WAIT_MS);
        QCOMPARE(service.callCount(), TRANSLATIONS);
    }

    // The link goes silent without closing: the call on it fails at its deadline, and the next
    // one goes over a connection of its own.
    void silentLinkIsLeftBehind()
    {
        service.setDefaultScript({{QStringLiteral("again")}});
        VTranslator translator(API_KEY, "ru-RU", "en", nullptr);
        QVERIFY(answersAgain(translator, WAIT_MS));
        const int tunnelsBefore = cloud.proxy().tunnelCount();
        cloud.proxy().silenceOpenTunnels();
        QElapsedTimer sinceSilence;
        sinceSilence.start();
        QVERIFY(answersAgain(translator, 60000));
        // Its deadline and the next call, not the keepalive pings' 20 s.
        QVERIFY2(sinceSilence.elapsed() < VTranslator::CALL_DEADLINE.count() * 1000 + 8000,
                 qPrintable(QString::number(sinceSilence.elapsed())));
        QCOMPARE(capture->count(failedLine("Deadline Exceeded")), 1);
        QCOMPARE(capture->count(CONNECTION_LEFT), 1);
        QCOMPARE(cloud.proxy().tunnelCount(), tunnelsBefore + 1);
        service.setDefaultScript({});
    }

    // A translation over a link with a round trip of 1.2 s, the first one needing a connection
    // (four round trips) and the next one after the idle connection was closed (reset, or a plain
    // close as a server or a NAT does): each is answered, none at its deadline.
    void slowLinkAndClosedConnections()
    {
        service.setDefaultScript({{QStringLiteral("again")}});
        cloud.proxy().setDelay(std::chrono::milliseconds(600));
        VTranslator translator(API_KEY, "ru-RU", "en", nullptr);
        const TranslationRecorder recorder(translator);
        const QList<ConnectProxy::Drop> drops{ConnectProxy::Drop::Reset, ConnectProxy::Drop::Close};
        QList<Translation> expected;
        for (int step = 0; step <= drops.size(); ++step) {
            if (step > 0) {
                QTRY_COMPARE_WITH_TIMEOUT(cloud.proxy().openTunnelCount(), 1, WAIT_MS);
                cloud.proxy().dropOpenTunnels(drops[step - 1]);
                QTest::qWait(3000);
            }
            const QString text = QStringLiteral("слово %1").arg(step);
            translator.translate(text);
            expected.append({text, QStringLiteral("again")});
            QVERIFY(recorder.waitForEmitted(text, std::chrono::milliseconds(WAIT_MS)));
        }
        QCOMPARE(recorder.emitted(), expected);
        QCOMPARE(capture->countContaining(FAILED), 0);
        service.setDefaultScript({});
    }

    // The service cannot be reached for longer than a translation waits for a connection, and
    // long enough for gRPC's back-off between attempts to grow past seconds: while a translation
    // waits the channel tries again every second, the one that waited too long fails, and the
    // first one asked once the service can be reached again is answered at once.
    void firstTranslationAfterAnOutageIsAnswered()
    {
        service.setDefaultScript({{QStringLiteral("again")}});
        VTranslator translator(API_KEY, "ru-RU", "en", nullptr);
        QVERIFY(answersAgain(translator, WAIT_MS));
        const TranslationRecorder recorder(translator);
        const ClosedPort closed;
        QVERIFY(closed.isValid());
        const int attemptsBefore = cloud.proxy().requests().size();
        cloud.proxy().setTargetPort(closed.port());
        cloud.proxy().dropOpenTunnels(ConnectProxy::Drop::Reset);
        QElapsedTimer outage;
        outage.start();
        translator.translate(QStringLiteral("offline"));
        const qint64 bound = VTranslator::CONNECTION_BOUND.count();
        QTRY_VERIFY_WITH_TIMEOUT(capture->countContaining(FAILED) == 1, int(bound) + WAIT_MS);
        QVERIFY2(outage.elapsed() >= bound, qPrintable(QString::number(outage.elapsed())));
        QCOMPARE(recorder.emitted(), QList<Translation>());
        // gRPC's own back-off would have tried about 7 times in the 20 s.
        const int attempts = cloud.proxy().requests().size() - attemptsBefore;
        QVERIFY2(attempts >= int(bound / 1000) - 3, qPrintable(QString::number(attempts)));

        cloud.proxy().setTargetPort(cloud.serverPort());
        QElapsedTimer online;
        online.start();
        translator.translate(QStringLiteral("online"));
        QVERIFY(recorder.waitForEmitted(QStringLiteral("online"), std::chrono::milliseconds(WAIT_MS)));
        QVERIFY2(online.elapsed() < 5000, qPrintable(QString::number(online.elapsed())));
        QCOMPARE(recorder.emitted(), QList<Translation>({{"online", "again"}}));
        service.setDefaultScript({});
    }

    void unreachableService_data()
    {
        QTest::addColumn<bool>("proxyDown"); // else the proxy is up and the service's port closed
        QTest::newRow("proxy not listening") << true;
        QTest::newRow("service not listening") << false;
    }

    // A translation asked while the service cannot be reached waits for it, and is answered once
    // it can be.
    void unreachableService()
    {
        QFETCH(bool, proxyDown);
        const ClosedPort closed;
        QVERIFY(closed.isValid());
        const int attemptsBefore = cloud.proxy().requests().size();
        if (proxyDown)
            cloud.proxy().stop();
        else
            cloud.proxy().setTargetPort(closed.port());
        service.setDefaultScript({{QStringLiteral("Hello")}});

        VTranslator translator(API_KEY, "ru-RU", "en", nullptr);
        const TranslationRecorder recorder(translator);
        translator.translate(PHRASE);
        if (proxyDown)
            QTest::qWait(1500); // the outage
        else
            QTRY_VERIFY_WITH_TIMEOUT(cloud.proxy().requests().size() > attemptsBefore, WAIT_MS);
        QCOMPARE(recorder.emitted(), QList<Translation>());
        QCOMPARE(service.callCount(), 0);

        cloud.proxy().setTargetPort(cloud.serverPort());
        QVERIFY(cloud.proxy().start());
        QVERIFY(recorder.waitForEmitted(PHRASE, std::chrono::milliseconds(WAIT_MS)));
        QCOMPARE(recorder.emitted(), QList<Translation>({{PHRASE, "Hello"}}));
        QCOMPARE(capture->countContaining(FAILED), 0);
        QCOMPARE(capture->countContaining(API_KEY), 0);
        service.setDefaultScript({});
    }

    // Over every tunnel of the run so far, this test's own translation included.
    void everyTunnelWentToTheTranslationHost()
    {
        QVERIFY(translationWorksAgain());
        const QList<ConnectProxy::Request> requests = cloud.proxy().requests();
        QVERIFY(!requests.isEmpty());
        for (const ConnectProxy::Request &request : requests)
            QCOMPARE(request.target, QByteArray("translate.api.cloud.yandex.net:443"));
    }
};

QTEST_GUILESS_MAIN(TstTranslator)
#include "tst_translator.moc"
