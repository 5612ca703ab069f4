#include "recognizer_suite.h"

#include <functional>
#include <vector>

namespace {

const QString GIVEN_UP = QStringLiteral("after the phrase's sound went out, giving the phrase up");

// How the link or the service fails in one run.
enum class Condition {
    Dead,               // refused for 6 s, before the second phrase
    Silent,             // the open connection goes silent between phrases
    ClosedWhileIdle,    // the open connection is reset between phrases
    SlowRoundTrip,      // 1.5 s there and back
    DropsEveryFewSeconds,
    HalfTheSoundsRate,  // the uplink at 128 kbit/s, queued
    FirstAnswerLate,    // the service's first answer of each call 8 s late
    AnsweredAtTheEnd,   // the service answers a phrase only once it has all of it
    StuckOnOneCall,     // the service takes the second phrase, and its copy, and never answers
    SilentInAPhrase,    // the open connection goes silent 2 s into the long phrase
};

// People talking: short phrases and one long one, with pauses between them (frames of 0.1 s
// after the 0.4-s pre-roll).
const QList<int> PHRASES{15, 15, 100, 15, 15};
constexpr std::chrono::milliseconds PAUSE{2000};

qint64 phraseMs(int frames)
{
    return 400 + qint64(frames) * 100;
}

// When phrase p begins, from the start of the speech.
qint64 phraseStartMs(int phrase)
{
    qint64 start = 0;
    for (int p = 0; p < phrase; ++p)
        start += phraseMs(PHRASES[p]) + PAUSE.count();
    return start;
}

// The sound a final text stands for: the live service's "<n> ms." and, where a phrase went on in
// a new call, the seconds the first call had heard before it ("<n> s ").
qint64 heardMs(const QString &text)
{
    static const QRegularExpression part(QStringLiteral("(\\d+) (s|ms\\.)"));
    qint64 heard = 0;
    QRegularExpressionMatchIterator parts = part.globalMatch(text);
    while (parts.hasNext()) {
        const QRegularExpressionMatch match = parts.next();
        heard += match.captured(1).toLongLong() * (match.captured(2) == QLatin1String("s") ? 1000 : 1);
    }
    return heard;
}

} // namespace

Q_DECLARE_METATYPE(Condition)

// Speech every few seconds, with one long phrase, over each of the ways a mobile link and a cloud
// service fail: every phrase that can be recognised is, in order, once, with all of its sound,
// and none holds the capture thread.
class TstYandexRecognizerConditions : public RecognizerSuite
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { startCloud(); }
    void cleanupTestCase() { capture.reset(); }
    void init() { resetCloud(); }

    void failingLinks_data()
    {
        addColumns();
        QTest::newRow("dead, then back") << Condition::Dead << QList<int>{0, 1, 2, 3, 4} << false << 0;
        QTest::newRow("silent between phrases") << Condition::Silent << QList<int>{0, 1, 2, 3, 4} << false << 10000;
        QTest::newRow("closed while idle") << Condition::ClosedWhileIdle << QList<int>{0, 1, 2, 3, 4} << false << 0;
        // A drop in a call may cut the phrase where the service's last word was lost.
        QTest::newRow("dropping every few seconds") << Condition::DropsEveryFewSeconds << QList<int>{0, 1, 2, 3, 4}
                                                    << true << 0;
        QTest::newRow("silent in the middle of a phrase") << Condition::SilentInAPhrase << QList<int>{0, 1, 2, 3, 4}
                                                          << false << 0;
    }
    void failingLinks() { run(); }

    void slowLinksAndServices_data()
    {
        addColumns();
        QTest::newRow("round trip 1.5 s") << Condition::SlowRoundTrip << QList<int>{0, 1, 2, 3, 4} << false << 0;
        QTest::newRow("half the sound's rate") << Condition::HalfTheSoundsRate << QList<int>{0, 1, 2, 3, 4} << false << 0;
        QTest::newRow("first answer 8 s late") << Condition::FirstAnswerLate << QList<int>{0, 1, 2, 3, 4} << false << 0;
        QTest::newRow("answered only at the end") << Condition::AnsweredAtTheEnd << QList<int>{0, 1, 2, 3, 4} << false
                                                  << 0;
        // The stuck phrase is given up; the next ones are not held behind it.
        QTest::newRow("stuck on one call") << Condition::StuckOnOneCall << QList<int>{0, 2, 3, 4} << false << 15000;
    }
    void slowLinksAndServices() { run(); }

private:
    struct Step
    {
        qint64 atMs; // from the start of the speech
        std::function<void()> act;
    };

    static void addColumns()
    {
        QTest::addColumn<Condition>("condition");
        QTest::addColumn<QList<int>>("recognised"); // the phrases that can be, in order
        QTest::addColumn<bool>("mayBeCut");         // a final may stand for less than all the sound
        QTest::addColumn<int>("shownWithinMs");     // of a phrase's end; 0: as late as the link makes it
    }

    // What the run does to the link or the service, and when.
    std::vector<Step> stepsFor(Condition condition)
    {
        ConnectProxy &proxy = cloud.proxy();
        const qint64 second = phraseStartMs(1) - PAUSE.count() / 2;
        switch (condition) {
        case Condition::Dead:
            return {{second, [&proxy] { proxy.stop(); }}, {second + 6000, [&proxy] { QVERIFY(proxy.start()); }}};
        case Condition::Silent:
            return {{second, [&proxy] { proxy.silenceOpenTunnels(); }}};
        case Condition::ClosedWhileIdle:
            return {{second, [&proxy] { proxy.dropOpenTunnels(ConnectProxy::Drop::Reset); }}};
        case Condition::DropsEveryFewSeconds: {
            std::vector<Step> drops;
            for (qint64 at = 3000; at < phraseStartMs(PHRASES.size()); at += 4500)
                drops.push_back({at, [&proxy] { proxy.dropOpenTunnels(ConnectProxy::Drop::Reset); }});
            return drops;
        }
        case Condition::SilentInAPhrase:
            return {{phraseStartMs(2) + 2000, [&proxy] { proxy.silenceOpenTunnels(); }}};
        case Condition::StuckOnOneCall:
            // Once the first phrase's call is there: the next two calls are the second phrase's.
            return {{second, [this] {
                         service.enqueue({{}, End::Never});
                         service.enqueue({{}, End::Never});
                     }}};
        case Condition::SlowRoundTrip:
        case Condition::HalfTheSoundsRate:
        case Condition::FirstAnswerLate:
        case Condition::AnsweredAtTheEnd:
            return {};
        }
        return {};
    }

    // A slow link or a slow service is not a dead one: nothing is cancelled, sent beside or sent
    // again; a stuck service is told.
    void checkLines(Condition condition) const
    {
        switch (condition) {
        case Condition::SlowRoundTrip:
        case Condition::HalfTheSoundsRate:
        case Condition::FirstAnswerLate:
        case Condition::AnsweredAtTheEnd:
            QCOMPARE(capture->countContaining(QStringLiteral("cancelling it")), 0);
            QCOMPARE(capture->countContaining(NO_ANSWER), 0);
            QCOMPARE(capture->count(SENT_AGAIN), 0);
            QCOMPARE(capture->count(CONNECTION_LEFT), 0);
            return;
        case Condition::StuckOnOneCall:
            QCOMPARE(capture->countContaining(GIVEN_UP), 1);
            return;
        default:
            return;
        }
    }

    // What holds for the whole run, set before the recognizer is made.
    void setUp(Condition condition)
    {
        FakeRecognitionScript script = liveScript();
        if (condition == Condition::FirstAnswerLate)
            script.firstResponseDelay = std::chrono::milliseconds(8000);
        if (condition == Condition::AnsweredAtTheEnd)
            script.answerAfterClientClose = true;
        service.setDefaultScript(script);
        if (condition == Condition::SlowRoundTrip)
            cloud.proxy().setDelay(std::chrono::milliseconds(750));
        if (condition == Condition::HalfTheSoundsRate)
            cloud.proxy().setUplinkRate(128000);
    }

    void run()
    {
        QFETCH(Condition, condition);
        QFETCH(QList<int>, recognised);
        QFETCH(bool, mayBeCut);
        QFETCH(int, shownWithinMs);
        setUp(condition);
        VYandexRecognizer recognizer(API_KEY, "ru-RU", nullptr);
        PhraseCollector collector(recognizer);
        PacedCapture speaker(recognizer);
        std::vector<Step> steps = stepsFor(condition);
        QElapsedTimer clock;
        clock.start();
        speaker.speak(PHRASES, PAUSE);
        const auto speechStart = std::chrono::steady_clock::now();
        // Finals as they were shown, from the start of the speech.
        std::vector<qint64> shownAt;
        const auto watch = [&] {
            for (Step &step : steps) {
                if (step.act && clock.elapsed() >= step.atMs) {
                    step.act();
                    step.act = nullptr;
                }
            }
            QCoreApplication::sendPostedEvents();
            while (int(shownAt.size()) < finalsOf(collector.phrases).size())
                shownAt.push_back(clock.elapsed());
        };
        QVERIFY(QTest::qWaitFor([&] {
            watch();
            return speaker.spoken();
        }, 120000));
        QVERIFY(QTest::qWaitFor([&] {
            watch();
            return capture->countContaining(FINISHED_LINE) >= PHRASES.size();
        }, 120000));
        watch();
        const QList<Phrase> finals = finalsOf(collector.phrases);
        QStringList texts;
        for (const Phrase &phrase : finals)
            texts << phrase.text;
        const QString shown = texts.join(QLatin1Char('|'));
        qInfo().noquote() << "finals:" << shown;

        // Every phrase that can be recognised, in order, once, each with all of its sound.
        QCOMPARE(finals.size(), recognised.size());
        for (int i = 0; i < recognised.size(); ++i) {
            const qint64 spoken = phraseMs(PHRASES[recognised[i]]);
            const qint64 heard = heardMs(finals[i].text);
            if (mayBeCut)
                QVERIFY2(heard > 0 && heard <= spoken, qPrintable(shown));
            else
                QVERIFY2(heard == spoken, qPrintable(shown));
        }
        QSet<QByteArray> sound;
        for (const int phrase : recognised)
            sound += chunksOf(PHRASES[phrase], phrase);
        const QSet<QByteArray> missing = sound - chunksReceived(0);
        QVERIFY2(missing.isEmpty(), qPrintable(QStringLiteral("%1 chunks never reached the service").arg(missing.size())));
        QVERIFY2(speaker.longestCallMs() < CAPTURE_FRAME_BOUND_MS, qPrintable(QString::number(speaker.longestCallMs())));
        checkLines(condition);
        if (shownWithinMs == 0)
            return;
        const std::vector<std::chrono::steady_clock::time_point> ends = speaker.phraseEnds();
        for (int i = 0; i < recognised.size(); ++i) {
            const qint64 endMs = std::chrono::duration_cast<std::chrono::milliseconds>(ends[size_t(recognised[i])]
                                                                                        - speechStart).count();
            QVERIFY2(shownAt[size_t(i)] - endMs < shownWithinMs,
                     qPrintable(QStringLiteral("phrase %1 shown %2 ms after its end")
                                    .arg(recognised[i]).arg(shownAt[size_t(i)] - endMs)));
        }
    }
};

QTEST_GUILESS_MAIN(TstYandexRecognizerConditions)
#include "tst_yandex_recognizer_conditions.moc"
