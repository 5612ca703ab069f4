#include "recognizer_suite.h"

// The recognizer over a slow link, a busy uplink and a slow service, none of which is a dead link:
// every phrase is recognised with all of its sound, late, and none holds the capture thread.
class TstYandexRecognizerSlow : public RecognizerSuite
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { startCloud(); }
    void cleanupTestCase() { capture.reset(); }
    void init() { resetCloud(); }

    // Phrases through a relay with a round trip of 1.2 s, the connection dropped while idle between
    // two of them: every phrase reaches the service whole and is recognised, the first after start
    // and the first after the drop included (each needs a new connection, four round trips), and
    // the capture thread never waits on the link.
    void slowLinkLosesNoPhrase()
    {
        service.setDefaultScript({{partial({"снова"}), refinement({"Снова."})}});
        cloud.proxy().setDelay(std::chrono::milliseconds(600));
        VYandexRecognizer recognizer(API_KEY, "ru-RU", nullptr);
        PhraseCollector collector(recognizer);
        PacedCapture speaker(recognizer);
        constexpr int FRAMES = 15;
        constexpr int PHRASES = 4;
        const int tunnelsBefore = cloud.proxy().tunnelCount();
        for (int phrase = 0; phrase < PHRASES; ++phrase) {
            if (phrase == 2) {
                // Only once the first two are through: on a loaded machine the first connection
                // may still be on its way after two phrases, and a drop would find no tunnel.
                QVERIFY(QTest::qWaitFor([&] { return capture->countContaining(FINISHED_LINE) >= 2; }, 60000));
                QVERIFY(cloud.proxy().openTunnelCount() > 0);
                cloud.proxy().dropOpenTunnels(ConnectProxy::Drop::Close);
            }
            speaker.speak(FRAMES);
            QVERIFY(QTest::qWaitFor([&] { return speaker.spoken(); }, WAIT_MS));
            QTest::qWait(1000); // the speaker's pause
        }
        QVERIFY(QTest::qWaitFor([&] { return capture->countContaining(FINISHED_LINE) >= PHRASES; }, 60000));
        QCoreApplication::sendPostedEvents();
        QCOMPARE(collector.phrases.count({"Снова. ", true}), PHRASES);
        QCOMPARE(service.callCount(), PHRASES);
        for (int call = 0; call < PHRASES; ++call) {
            QTRY_VERIFY_WITH_TIMEOUT(service.call(call).ended, WAIT_MS);
            QCOMPARE(service.call(call).requests.size(), 1 + 1 + FRAMES + 1);
        }
        QVERIFY2(speaker.longestCallMs() < CAPTURE_FRAME_BOUND_MS, qPrintable(QString::number(speaker.longestCallMs())));
        QVERIFY(cloud.proxy().tunnelCount() - tunnelsBefore >= 2);
        // A call begun before the client saw the connection close goes once more.
        QVERIFY(capture->count(SENT_AGAIN) <= 1);
        QCOMPARE(capture->countContaining(NO_ANSWER), 0);
    }

    // A service slow to give its first answer (loaded, a cold model, a quiet start), over a fast
    // link or a slow one, people talking every 4.5 s: every phrase is recognised with all of its
    // sound, and nothing goes twice.
    void slowServiceLosesNoPhrase_data()
    {
        QTest::addColumn<int>("firstAnswerMs");
        QTest::addColumn<int>("oneWayDelayMs");
        QTest::addColumn<int>("phrases");
        QTest::newRow("first answer after 4 s") << 4000 << 0 << 5;
        QTest::newRow("first answer after 6 s") << 6000 << 0 << 5;
        QTest::newRow("after 2.5 s, round trip 1.2 s") << 2500 << 600 << 5;
        QTest::newRow("after 8 s, round trip 1.5 s") << 8000 << 750 << 3;
    }

    void slowServiceLosesNoPhrase()
    {
        QFETCH(int, firstAnswerMs);
        QFETCH(int, oneWayDelayMs);
        QFETCH(int, phrases);
        FakeRecognitionScript script = liveScript();
        script.firstResponseDelay = std::chrono::milliseconds(firstAnswerMs);
        service.setDefaultScript(script);
        cloud.proxy().setDelay(std::chrono::milliseconds(oneWayDelayMs));
        VYandexRecognizer recognizer(API_KEY, "ru-RU", nullptr);
        PhraseCollector collector(recognizer);
        PacedCapture speaker(recognizer);
        const QList<int> lengths{20, 30, 25, 35, 20}; // 2.4 to 3.9 s with the pre-roll
        QList<Phrase> expected;
        for (int phrase = 0; phrase < phrases; ++phrase) {
            QElapsedTimer cadence;
            cadence.start();
            speaker.speak(lengths[phrase]);
            expected << liveFinal(lengths[phrase]);
            QVERIFY(QTest::qWaitFor([&] { return speaker.spoken(); }, WAIT_MS));
            QTest::qWait(int(std::max<qint64>(0, 4500 - cadence.elapsed())));
        }
        QVERIFY(QTest::qWaitFor([&] { return capture->countContaining(FINISHED_LINE) >= phrases; }, 120000));
        QCoreApplication::sendPostedEvents();
        QCOMPARE(finalsOf(collector.phrases), expected);
        QCOMPARE(service.callCount(), phrases);
        QCOMPARE(capture->countContaining(QStringLiteral("cancelling it")), 0);
        QCOMPARE(capture->count(SENT_AGAIN), 0);
        QVERIFY2(speaker.longestCallMs() < CAPTURE_FRAME_BOUND_MS, qPrintable(QString::number(speaker.longestCallMs())));
    }

    void phraseAnsweredOnlyAtItsEnd_data()
    {
        QTest::addColumn<int>("uplinkBitsPerSecond"); // 0: as fast as loopback
        QTest::newRow("fast link") << 0;
        QTest::newRow("uplink slower than the sound") << 192000;
    }

    // Noise or music before the words: the service answers an 8-s phrase only at its end. All of
    // the phrase's sound reaches the service in the call that answers, and no copy of it goes
    // beside it while its sound still goes out (on a busy uplink it would take the link's time).
    void phraseAnsweredOnlyAtItsEnd()
    {
        QFETCH(int, uplinkBitsPerSecond);
        FakeRecognitionScript script = liveScript();
        script.answerAfterClientClose = true;
        service.setDefaultScript(script);
        cloud.proxy().setUplinkRate(uplinkBitsPerSecond);
        VYandexRecognizer recognizer(API_KEY, "ru-RU", nullptr);
        QVERIFY(phraseWorksAgain(recognizer));
        PhraseCollector collector(recognizer);
        const int callsBefore = service.callCount();
        const int endedBefore = capture->countContaining(FINISHED_LINE);
        PacedCapture speaker(recognizer);
        constexpr int FRAMES = 80;
        speaker.speak(FRAMES);
        QVERIFY(QTest::qWaitFor([&] { return capture->countContaining(FINISHED_LINE) > endedBefore; }, 60000));
        QCoreApplication::sendPostedEvents();
        QCOMPARE(finalsOf(collector.phrases), QList<Phrase>{liveFinal(FRAMES)});
        const QList<FakeRecognitionCall> closed = closedCalls(callsBefore);
        QVERIFY(!closed.isEmpty());
        QCOMPARE(closed.first().requests.size(), 1 + 1 + FRAMES + 1);
        QCOMPARE(capture->countContaining(NO_ANSWER), 0);
        QCOMPARE(service.callCount() - callsBefore, 1);
    }
};

QTEST_GUILESS_MAIN(TstYandexRecognizerSlow)
#include "tst_yandex_recognizer_slow.moc"
