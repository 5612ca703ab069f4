#include "recognizer_suite.h"

#include "environment_override.h"
#include "kernel_queued_uplink.h"
#include "private_network.h"
#include "set_up_failure.h"

#include <cstdio>

namespace {

// Why the process has no network namespace of its own, if it has none.
QString privateNetworkError;
// What tc counts, frames with their headers, for 192 kbit/s of the TLS stream.
constexpr int LINK_BITS_PER_SECOND = 204000;
// A queue that never drops: some 40 s of the link.
constexpr int LINK_QUEUE_BYTES = 1 << 20;

} // namespace

// The recognizer over a mobile uplink slower than its sound, whose queue is in the modem or the
// router: the sound waits there sent and unacknowledged, which TCP sees, unlike a relay's queue.
// Each test makes the link in the suite's own network namespace.
class TstYandexRecognizerUplink : public RecognizerSuite
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // As across a real uplink, where the sound in flight follows the queue.
        cloud.setWindowGrowing(true);
        startCloud();
    }
    void cleanupTestCase() { capture.reset(); }
    void init() { resetCloud(); }

    // One utterance of 50 s without a pause, which the segmenter cuts at 45 s, through an uplink
    // that carries 192 of the sound's 256 kbit/s, so that by the end of the first phrase its
    // sound has waited more than 10 s in the link's queue, unacknowledged: the service answers as
    // the sound comes, both phrases end in its final, and all of their sound reaches it.
    void longSpeechThroughAQueueingUplink()
    {
        if (!privateNetworkError.isEmpty())
            SET_UP_FAILED(qPrintable(QStringLiteral("no private network: ") + privateNetworkError));
        KernelQueuedUplink uplink;
        if (!uplink.start(cloud.proxy().port(), LINK_BITS_PER_SECOND, LINK_QUEUE_BYTES))
            SET_UP_FAILED(qPrintable(uplink.errorString()));
        EnvironmentOverride proxy("grpc_proxy", uplink.url());
        service.setDefaultScript(liveScript());
        VYandexRecognizer recognizer(API_KEY, "ru-RU", nullptr);
        PhraseCollector collector(recognizer);
        PacedCapture speaker(recognizer);
        const QList<int> phrases{451, 40};
        QElapsedTimer elapsed;
        elapsed.start();
        speaker.speak(phrases);
        QVERIFY(QTest::qWaitFor([&] { return speaker.spoken(); }, 120000));
        // Then what waits in the queue, at most 20 s of the link.
        const bool ended = QTest::qWaitFor([&] { return capture->countContaining(FINISHED_LINE) >= 2; }, 120000);
        QCoreApplication::sendPostedEvents();
        qInfo("Longest in the uplink's queue: %lld bytes, %lld ms at its rate; it carried %lld bytes over %d "
              "connections; the phrases ended after %lld ms",
              uplink.peakQueuedBytes(), qint64(uplink.longestWait().count()), uplink.relayedBytes(),
              uplink.connectionCount(), elapsed.elapsed());
        QVERIFY(ended);
        QCOMPARE(finalsOf(collector.phrases), QList<Phrase>({liveFinal(phrases[0]), liveFinal(phrases[1])}));
        const QList<FakeRecognitionCall> closed = closedCalls(0);
        QCOMPARE(closed.size(), 2);
        QCOMPARE(closed[0].requests.size(), 1 + 1 + phrases[0] + 1);
        QCOMPARE(closed[1].requests.size(), 1 + 1 + phrases[1] + 1);
        QVERIFY2(speaker.longestCallMs() < CAPTURE_FRAME_BOUND_MS, qPrintable(QString::number(speaker.longestCallMs())));
        // The link did what it is here for.
        QVERIFY2(uplink.longestWait() > std::chrono::seconds(10),
                 qPrintable(QString::number(uplink.longestWait().count())));
    }
};

int main(int argc, char *argv[])
{
    // While this is the only thread: the uplink's devices are made in this namespace, which is then
    // the process's own, and every later thread is born inside.
    if (!enterPrivateNetwork(&privateNetworkError))
        std::fprintf(stderr, "No private network: %s\n", qPrintable(privateNetworkError));
    QCoreApplication app(argc, argv);
    TstYandexRecognizerUplink test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_yandex_recognizer_uplink.moc"
