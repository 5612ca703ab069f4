#include "recognizer_suite.h"

#include "closed_port.h"

namespace {

const QString REST_IN_A_NEW_CALL =
    QStringLiteral("Grpc call ended in the middle of the phrase, sending the rest in a new one");
const QString SENT_AGAIN_PART = QStringLiteral("of sound again that the service may not have received");

} // namespace

// The recognizer where two of its bounds meet: a link that goes silent in the middle of a phrase
// the service answers as it comes, an uplink slower than the sound under a long phrase, a noise
// phrase ended while the copy beside it cannot connect.
class TstYandexRecognizerFaults : public RecognizerSuite
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { startCloud(); }
    void cleanupTestCase() { capture.reset(); }
    void init() { resetCloud(); }

    void silenceInALivePhraseLosesNoSound_data()
    {
        QTest::addColumn<bool>("cursors"); // the service says what it received
        QTest::newRow("service tells what it has") << true;
        QTest::newRow("service tells nothing") << false;
    }

    // The link goes silent without closing in the middle of an 8.4-s phrase that the service
    // answers as the sound comes: the rest goes on over a new connection, beginning where what
    // the service is known to have ends, so that every chunk of the phrase reaches the service and
    // the phrase's one final text is whole.
    void silenceInALivePhraseLosesNoSound()
    {
        QFETCH(bool, cursors);
        FakeRecognitionScript script = liveScript();
        script.liveCursors = cursors;
        service.setDefaultScript(script);
        VYandexRecognizer recognizer(API_KEY, "ru-RU", nullptr);
        PhraseCollector collector(recognizer);
        PacedCapture speaker(recognizer);
        constexpr int FRAMES = 80;
        speaker.speak(FRAMES);
        QVERIFY(QTest::qWaitFor([&] { return collector.phrases.contains({"2 s ", false}); }, WAIT_MS));
        cloud.proxy().silenceOpenTunnels();
        QVERIFY(QTest::qWaitFor([&] { return capture->countContaining(FINISHED_LINE) == 1; }, 60000));
        QCoreApplication::sendPostedEvents();
        const QSet<QByteArray> missing = chunksOf(FRAMES) - chunksReceived(0);
        QVERIFY2(missing.isEmpty(), qPrintable(QStringLiteral("%1 chunks never reached the service").arg(missing.size())));
        QCOMPARE(capture->count(REST_IN_A_NEW_CALL), 1);
        QCOMPARE(capture->countContaining(SENT_AGAIN_PART), 1);
        const QList<Phrase> finals = finalsOf(collector.phrases);
        QCOMPARE(finals.size(), 1);
        // "<n> s " of the first call, then the milliseconds the new call heard.
        const QRegularExpression parts(QStringLiteral("^(\\d+) s (\\d+) ms\\. $"));
        const QRegularExpressionMatch match = parts.match(finals.first().text);
        QVERIFY2(match.hasMatch(), qPrintable(finals.first().text));
        const int heardMs = match.captured(1).toInt() * 1000 + match.captured(2).toInt();
        const int spokenMs = 400 + FRAMES * 100;
        // Told what the service has, the new call takes up where the text ends; told nothing, it
        // goes back a stream window's worth, heard twice.
        if (cursors)
            QCOMPARE(heardMs, spokenMs);
        else
            QVERIFY2(heardMs > spokenMs && heardMs <= spokenMs + 4000, qPrintable(finals.first().text));
    }

    void longSpeechOverASlowUplink_data()
    {
        QTest::addColumn<int>("uplinkBitsPerSecond");
        QTest::newRow("192 kbit/s") << 192000;
        QTest::newRow("128 kbit/s, half the sound's rate") << 128000;
    }

    // One utterance of 52.7 s without a pause, which the segmenter cuts at 45 s, through a link
    // with a round trip of 0.6 s whose uplink carries less than the sound, so that sound waits:
    // the service answers as the sound comes, each phrase's sound reaches it whole, late, and each
    // phrase ends in the service's own final, not in a text so far.
    void longSpeechOverASlowUplink()
    {
        QFETCH(int, uplinkBitsPerSecond);
        service.setDefaultScript(liveScript());
        cloud.proxy().setDelay(std::chrono::milliseconds(300));
        cloud.proxy().setUplinkRate(uplinkBitsPerSecond);
        VYandexRecognizer recognizer(API_KEY, "ru-RU", nullptr);
        PhraseCollector collector(recognizer);
        PacedCapture speaker(recognizer);
        const QList<int> phrases{451, 68};
        speaker.speak(phrases);
        QVERIFY(QTest::qWaitFor([&] { return speaker.spoken(); }, 120000));
        QVERIFY(QTest::qWaitFor([&] { return capture->countContaining(FINISHED_LINE) >= 2; }, 200000));
        QCoreApplication::sendPostedEvents();
        QCOMPARE(finalsOf(collector.phrases), QList<Phrase>({liveFinal(phrases[0]), liveFinal(phrases[1])}));
        const QList<FakeRecognitionCall> closed = closedCalls(0);
        QCOMPARE(closed.size(), 2);
        QCOMPARE(closed[0].requests.size(), 1 + 1 + phrases[0] + 1);
        QCOMPARE(closed[1].requests.size(), 1 + 1 + phrases[1] + 1);
        QCOMPARE(capture->countContaining(QStringLiteral("Sound sent: 1421.88 kB.")), 1);
        QCOMPARE(capture->countContaining(QStringLiteral("Sound sent: 225 kB.")), 1);
        QCOMPARE(capture->countContaining(QStringLiteral("cancelling it")), 0);
        QCOMPARE(capture->countContaining(NO_ANSWER), 0);
        QCOMPARE(capture->count(SENT_AGAIN), 0);
        QVERIFY2(speaker.longestCallMs() < CAPTURE_FRAME_BOUND_MS, qPrintable(QString::number(speaker.longestCallMs())));
    }

    // A noise phrase: the service ends its call, late, with OK and no text, while the copy sent
    // beside it cannot get a connection. The copy is given up with the call, and the next phrase
    // goes at once over the connection that works.
    void noisePhraseDoesNotWaitForItsCopy()
    {
        VYandexRecognizer recognizer(API_KEY, "ru-RU", nullptr);
        QVERIFY(phraseWorksAgain(recognizer));
        FakeRecognitionScript noise{{}, End::AfterResponses};
        noise.firstResponseDelay = std::chrono::milliseconds(6000);
        service.enqueue(noise);
        service.setDefaultScript({{partial({"снова"}), refinement({"Снова."})}});
        const ClosedPort closed;
        QVERIFY(closed.isValid());
        PhraseCollector collector(recognizer);
        const int endedBefore = capture->countContaining(FINISHED_LINE);
        const int callsBefore = service.callCount();
        speak(recognizer, {samples(6400, 1)});
        // The connection that works stays; new ones go nowhere.
        QTRY_VERIFY_WITH_TIMEOUT(service.callCount() > callsBefore, WAIT_MS);
        cloud.proxy().setTargetPort(closed.port());
        QVERIFY(QTest::qWaitFor([&] { return capture->countContaining(NO_ANSWER) == 1; }, WAIT_MS));
        QElapsedTimer sinceNext;
        sinceNext.start();
        speak(recognizer, {samples(6400, 2)});
        QVERIFY(QTest::qWaitFor([&] { return capture->countContaining(FINISHED_LINE) == endedBefore + 2; }, 60000));
        QCoreApplication::sendPostedEvents();
        QCOMPARE(collector.phrases, answeredPhrase());
        // The noise call's end at 6 s, not the copy's 20-s wait for a connection.
        QVERIFY2(sinceNext.elapsed() < 10000, qPrintable(QString::number(sinceNext.elapsed())));
    }
};

QTEST_GUILESS_MAIN(TstYandexRecognizerFaults)
#include "tst_yandex_recognizer_faults.moc"
