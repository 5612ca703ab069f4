#include "recognizer_suite.h"

#include "closed_port.h"
#include "silent_port.h"

// The recognizer over links that fail as a mobile device's do: unreachable, silent, dropped; a
// phrase that can get through is recognised, and none holds the capture thread.
class TstYandexRecognizerLinks : public RecognizerSuite
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { startCloud(); }
    void cleanupTestCase() { capture.reset(); }
    void init() { resetCloud(); }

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
        QTRY_VERIFY_WITH_TIMEOUT(service.call(0).ended, WAIT_MS);
        QCOMPARE(service.call(0).requests.size(), 4);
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
        QVERIFY(connectionsGivenUp() > 0);
        // gRPC's own back-off would have tried about 7 times by now.
        const int attempts = cloud.proxy().requests().size() - attemptsBefore;
        QVERIFY2(attempts >= int(outage.elapsed() / 1000) - 4, qPrintable(QString::number(attempts)));
        QCoreApplication::sendPostedEvents();
        QCOMPARE(collector.phrases, QList<Phrase>{});

        cloud.proxy().setTargetPort(cloud.serverPort());
        QVERIFY(QTest::qWaitFor([&] { return capture->countContaining(FINISHED_LINE) == endedBefore + phrases; }, WAIT_MS));
        const int failed = connectionsGivenUp();
        QCoreApplication::sendPostedEvents();
        QCOMPARE(collector.phrases.count({"Снова. ", true}), phrases - failed);
        collector.phrases.clear();
        QElapsedTimer online;
        online.start();
        speak(recognizer, {samples(1600, 3)});
        QTRY_COMPARE_WITH_TIMEOUT(collector.phrases, answeredPhrase(), WAIT_MS);
        QVERIFY2(online.elapsed() < 5000, qPrintable(QString::number(online.elapsed())));
    }

    // The link goes silent without closing while a session waits for the service's answers, with
    // nothing said after it: the keepalive pings find the connection dead within about 40 s, and
    // the session ends as a failed stream does, its text so far as final, instead of at its 310-s
    // deadline.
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
        QTRY_VERIFY_WITH_TIMEOUT(capture->countContaining(FINISHED_LINE) > ended, 80000);
        QVERIFY2(timer.elapsed() < 60000, qPrintable(QString::number(timer.elapsed())));
        QCoreApplication::sendPostedEvents();
        QCOMPARE(collector.phrases, QList<Phrase>({{"подожди ", false}, {"подожди ", true}}));
        service.release();
        QVERIFY(phraseWorksAgain(recognizer));
    }

    void silentLinkIsLeftBehind_data()
    {
        QTest::addColumn<int>("frames"); // of 0.1 s, after a first frame of 0.4 s
        // Fits in the window: its writes go out, and only the missing answer shows the link dead.
        QTest::newRow("short phrase") << 0;
        // More than the 64-kB flow-control window the service grants: its writes wait.
        QTest::newRow("phrase longer than the window") << 30;
    }

    // The link goes silent without closing (a Wi-Fi drop without a reset) between two phrases:
    // the next phrase's call gets no answer, and nothing is said after it, so the phrase also
    // goes, whole, over a connection of its own, which answers: the silent one is left behind
    // and the phrase recognised within seconds.
    void silentLinkIsLeftBehind()
    {
        QFETCH(int, frames);
        VYandexRecognizer recognizer(API_KEY, "ru-RU", nullptr);
        QVERIFY(phraseWorksAgain(recognizer));
        service.setDefaultScript({{partial({"снова"}), refinement({"Снова."})}});
        PhraseCollector collector(recognizer);
        QList<std::vector<int16_t>> phrase{samples(6400, 1)};
        for (int frame = 0; frame < frames; ++frame)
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
        QCOMPARE(capture->countContaining(NO_ANSWER), 1);
        QCOMPARE(capture->count(BESIDE_ANSWERED), 1);
        QCOMPARE(capture->count(SENT_AGAIN), 0);
        QCOMPARE(cloud.proxy().tunnelCount(), tunnelsBefore + 1);
        // Nothing of the first call came through the silent tunnel.
        QCOMPARE(service.callCount(), callsBefore + 1);
        QTRY_VERIFY_WITH_TIMEOUT(service.call(callsBefore).ended, WAIT_MS);
        QCOMPARE(service.call(callsBefore).requests.size(), 1 + phrase.size() + 1);
    }

    // The connection drops (a reset, as when a NAT forgets it) in the middle of a 6-s phrase that
    // the service has been answering: the rest of the phrase goes on in a new call, from where what
    // the service had of it ends, and the phrase's one final text is what both calls heard.
    void dropInAPhraseSendsTheRestInANewCall()
    {
        service.setDefaultScript(liveScript());
        VYandexRecognizer recognizer(API_KEY, "ru-RU", nullptr);
        PhraseCollector collector(recognizer);
        PacedCapture speaker(recognizer);
        constexpr int FRAMES = 60;
        speaker.speak(FRAMES);
        QVERIFY(QTest::qWaitFor([&] { return collector.phrases.contains({"2 s ", false}); }, WAIT_MS));
        cloud.proxy().dropOpenTunnels(ConnectProxy::Drop::Reset);
        QVERIFY(QTest::qWaitFor([&] { return capture->countContaining(FINISHED_LINE) == 1; }, WAIT_MS));
        QCoreApplication::sendPostedEvents();
        QCOMPARE(service.callCount(), 2);
        QTRY_VERIFY_WITH_TIMEOUT(service.call(1).ended, WAIT_MS);
        const FakeRecognitionCall first = service.call(0);
        const FakeRecognitionCall rest = service.call(1);
        QVERIFY(rest.clientClosed);
        // The rest begins where what the service had of the phrase ends: nothing is missing.
        const QSet<QByteArray> missing = chunksOf(FRAMES) - chunksReceived(0);
        QVERIFY2(missing.isEmpty(), qPrintable(QStringLiteral("%1 chunks missing").arg(missing.size())));
        // The first call's text so far, then what the new call heard: the frames after the drop.
        const QList<Phrase> finals = finalsOf(collector.phrases);
        QCOMPARE(finals.size(), 1);
        const QString restText = FakeRecognizerService::liveText(qint64(rest.requests.size() - 2) * 1600);
        const QRegularExpression whole(QStringLiteral("^[2-9] s ") + QRegularExpression::escape(restText) + " $");
        QVERIFY2(whole.match(finals.first().text).hasMatch(), qPrintable(finals.first().text));
        QCOMPARE(capture->count(SENT_AGAIN), 0);
    }

    // A phrase that waited behind another for longer than a phrase may wait for a connection (a
    // 30-s phrase whose sound takes 22 s through a busy uplink, answered as it comes), and whose
    // turn came just as the connection dropped: it still gets its try at a new connection, and is
    // recognised.
    void phraseThatWaitedBehindOthersGetsAConnection()
    {
        service.setDefaultScript(liveScript());
        cloud.proxy().setUplinkRate(350000);
        VYandexRecognizer recognizer(API_KEY, "ru-RU", nullptr);
        PhraseCollector collector(recognizer);
        constexpr int FRAMES = 300;
        QList<std::vector<int16_t>> longPhrase{samples(6400, 1)};
        for (int frame = 0; frame < FRAMES; ++frame)
            longPhrase.append(samples(1600, frame));
        speak(recognizer, longPhrase);
        speak(recognizer, {samples(6400, 2)});
        QVERIFY(QTest::qWaitFor([&] { return collector.phrases.contains(liveFinal(FRAMES)); }, 60000));
        cloud.proxy().dropOpenTunnels(ConnectProxy::Drop::Close);
        QVERIFY(QTest::qWaitFor([&] { return capture->countContaining(FINISHED_LINE) == 2; }, 40000));
        QCoreApplication::sendPostedEvents();
        QCOMPARE(finalsOf(collector.phrases), QList<Phrase>({liveFinal(FRAMES), liveFinal(0)}));
        QCOMPARE(connectionsGivenUp(), 0);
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
        QCOMPARE(capture->countContaining(NO_ANSWER), 0);
        QCOMPARE(capture->count(CONNECTION_LEFT), 0);
        QCOMPARE(capture->count(SENT_AGAIN), 0);
    }
};

QTEST_GUILESS_MAIN(TstYandexRecognizerLinks)
#include "tst_yandex_recognizer_links.moc"
