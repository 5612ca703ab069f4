// The signalling client against a TLS gRPC signalling service of the same protocol on loopback.
#include "v_signs_signalling_client.h"

#include "closed_port.h"
#include "connect_proxy.h"
#include "grpc_polling.h"
#include "environment_override.h"
#include "fake_signalling_service.h"
#include "log_capture.h"
#include "process_threads.h"
#include "silent_port.h"
#include "stall_watch.h"
#include "test_ca.h"

#include <QDeadlineTimer>
#include <QMetaMethod>
#include <QSet>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <memory>
#include <mutex>

using End = FakeSignallingScript::End;
// Lets QtTest data columns hold a whole FakeSignallingScript, so serviceEndsCall_data can pass one
// script per row to serviceEndsCall.
Q_DECLARE_METATYPE(FakeSignallingScript)

namespace {

// Ceiling for the QTRY waits on things that should come promptly; a wait ends as soon as its
// condition holds, so this only bounds how long a failing test hangs.
constexpr int WAIT_MS = 20000;
// Two pings take 6 s on an idle machine.
constexpr int PING_WAIT_MS = 40000;
// gRPC gives up connecting to a host that never answers after 20 s.
constexpr int OPEN_FAILURE_WAIT_MS = 60000;
// The keepalive finds a silent link within 40 s.
constexpr int SILENT_LINK_WAIT_MS = 60000;
// Far below the stall of a main thread that waits for the network (20 s), far above a busy
// machine's hiccup.
constexpr qint64 MAX_STALL_MS = 2000;

// The service's name behind the CONNECT proxy.
const QString PROXIED_HOST = QStringLiteral("signs.pelmora.test");

// Sent as the bearer token in the call's authorization metadata; logHoldsNoSecrets checks that no
// captured log line contains it.
const QString TOKEN = QStringLiteral("eyJhbGciOiJSUzI1NiJ9.token-7d41c0ffee");
// The three values the fake service puts in its streamer-ready response; SignalCollector joins
// them with blanks, so responsesDispatchedInOrder compares against "streamerReady " plus these
// three.
const QString ICE_SERVER = QStringLiteral("turn:turn.signs.test:3478?transport=udp");
const QString ICE_USER = QStringLiteral("1718031234:mirelo.42");
const QString ICE_PASSWORD = QStringLiteral("pw-6Qv9xZ2kLmT");
// Session ids put into the SDP origin lines below; both count as secrets that the log must never
// show.
const QString OFFER_SESSION = QStringLiteral("4611731400430051336");
const QString ANSWER_SESSION = QStringLiteral("8214401155502770081");
// The %1 takes OFFER_SESSION; the ice-pwd attribute makes the word "ice-pwd" itself one of the
// strings checked absent from the log.
const QString OFFER_SDP = QStringLiteral("v=0\r\no=- %1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
                                         "a=ice-pwd:offerpwd0123456789abcdef\r\n").arg(OFFER_SESSION);
const QString ANSWER_SDP = QStringLiteral("v=0\r\no=- %1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
                                          "a=ice-pwd:answerpwd0123456789abcd\r\n").arg(ANSWER_SESSION);
// A candidate with no ufrag part, so logging it needs nothing hidden.
const QString CANDIDATE_0 = QStringLiteral("candidate:1 1 udp 2122260223 192.0.2.10 49152 typ host");
// The user name fragment of a candidate is an ICE credential: the service gets it, the log does not.
const QString CANDIDATE_UFRAG = QStringLiteral("Xq7fUfragValue");
// The only candidate with a ufrag; answerAndCandidatesReachService expects exactly one log line
// with "ufrag <hidden> network-cost 999", which is the form this one must take once masked.
const QString CANDIDATE_1 = QStringLiteral("candidate:2 1 udp 1686052607 198.51.100.7 3478 typ srflx generation 0 ufrag ") +
                            CANDIDATE_UFRAG + QStringLiteral(" network-cost 999");

// Whole log messages that LogCapture::count matches, quotes and tag included; any change to the
// client's wording or quoting changes these counts and fails the tests that use them.
const QString ALREADY_STARTED = QStringLiteral("\"[VSignsSignallingClient]\" Synthesis is already started. Can't start again.");
const QString NOT_STARTED = QStringLiteral("\"[VSignsSignallingClient]\" Synthesis is not started. Can't stop.");
const QString CALL_FINISHED = QStringLiteral("\"[VSignsSignallingClient]\" grpc call finished");
const QString PING_TRIED = QStringLiteral("\"[VSignsSignallingClient]\" Trying to send ping...");
const QString PING_NOT_SENT = QStringLiteral("\"[VSignsSignallingClient]\" Ping was not sent");
// Logged for a response of no known kind; responsesDispatchedInOrder sends one empty response and
// expects this line exactly once.
const QString UNKNOWN_RESPONSE = QStringLiteral("\"[VSignsSignallingClient]\" Unknown grpc response:  0");
const QString ANSWER_LINE = QStringLiteral("\"[VSignsSignallingClient]\" Sending SDP answer");

// Thin wrappers over the fake service's encoders, so the scripts below read as lists of responses.
QByteArray offer(const QString &sdp)
{
    return FakeSignallingService::offer(sdp);
}

QByteArray candidate(const QString &line, const QString &sdpMid, int index)
{
    return FakeSignallingService::candidate(line, sdpMid, index);
}

// The streamer-ready response built from the three ICE constants, so the collector's text can be
// compared with them.
QByteArray readyResponse() { return FakeSignallingService::streamerReady(ICE_SERVER, ICE_USER, ICE_PASSWORD); }

// Turns raw requests into the fake service's one-line text form. With withPings false, "ping"
// lines are dropped so comparisons do not depend on how many timer ticks fell inside a wait; e.g.
// requests streamer, ping, answer give two lines.
QStringList describe(const QList<QByteArray> &requests, bool withPings)
{
    QStringList lines;
    for (const QByteArray &bytes : requests) {
        const QString line = FakeSignallingService::describe(bytes);
        if (withPings || line != QLatin1String("ping"))
            lines << line;
    }
    return lines;
}

// Starts at methodOffset, so only methods declared by VSignsSignallingClient itself are listed,
// not QObject's. Each entry is the signature, a blank and the comma-joined parameter names; a
// parameterless method keeps the trailing blank, as in "sendPing() ".
QStringList methodsOf(QMetaMethod::MethodType type, QMetaMethod::Access access)
{
    const QMetaObject &meta = VSignsSignallingClient::staticMetaObject;
    QStringList names;
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
        const QMetaMethod method = meta.method(i);
        if (method.methodType() == type && method.access() == access)
            names << QString::fromLatin1(method.methodSignature()) + QLatin1Char(' ')
                         + QString::fromLatin1(method.parameterNames().join(','));
    }
    return names;
}

} // namespace

// Receives the client's signals on the main thread, queued, as the facade does; and notes, on
// the emitting thread, which thread emitted them.
class SignalCollector : public QObject
{
    Q_OBJECT

public:
    // Each signal gets two connections. The first, with this as context and the default connection
    // type, queues to the collector's (main) thread when the client emits elsewhere, so events
    // only grow while the event loop runs, e.g. inside a QTRY wait. The second is direct and runs
    // on the emitting thread.
    explicit SignalCollector(VSignsSignallingClient &client)
    {
        connect(&client, &VSignsSignallingClient::streamerReady, this,
                [this](const QString &server, const QString &user, const QString &password) {
                    arrived(QStringLiteral("streamerReady %1 %2 %3").arg(server, user, password));
                });
        connect(&client, &VSignsSignallingClient::offerReceived, this,
                [this](const QString &sdp) { arrived(QStringLiteral("offer ") + sdp); });
        connect(&client, &VSignsSignallingClient::iceCandidateReceived, this,
                [this](const QString &line, const QString &sdpMid, int index) {
                    arrived(QStringLiteral("candidate %1 mid=%2 index=%3").arg(line, sdpMid).arg(index));
                });
        // Records how many ends had been delivered when the refusal arrived; serviceEndsCall
        // expects {0}, meaning the refusal is delivered before the session's end.
        connect(&client, &VSignsSignallingClient::accessTokenRefused, this,
                [this] { tokenRefusals.append(finished.size()); });
        // Flags any queued delivery that ran on a thread other than the collector's;
        // responsesDispatchedInOrder expects it to stay false.
        connect(&client, &VSignsSignallingClient::signallingSessionFinished, this, [this](bool error) {
            finished.append(error);
            deliveredElsewhere = deliveredElsewhere || QThread::currentThread() != thread();
        });

        // Runs on the emitting thread, so the set is guarded by the mutex that emitters() also
        // takes from the main thread.
        const auto noteEmitter = [this] {
            const std::lock_guard<std::mutex> lock(mutex);
            emitterNames.insert(currentThreadName());
        };
        connect(&client, &VSignsSignallingClient::streamerReady, this, noteEmitter, Qt::DirectConnection);
        connect(&client, &VSignsSignallingClient::offerReceived, this, noteEmitter, Qt::DirectConnection);
        connect(&client, &VSignsSignallingClient::iceCandidateReceived, this, noteEmitter, Qt::DirectConnection);
        // Counts ends at the moment they are emitted, before any queued copy is delivered. This
        // lets a test see that an end was already emitted while the event loop has not run, e.g.
        // right after stop() returns or while secondStartRefusedUntilEndHandled sleeps.
        connect(&client, &VSignsSignallingClient::signallingSessionFinished, this, [this, noteEmitter] {
            noteEmitter();
            ++finishedEmitted;
        }, Qt::DirectConnection);
    }

    // Returns a copy taken under the lock, so the caller can read it while the client's thread may
    // still add names.
    QSet<QString> emitters() const
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return emitterNames;
    }

    QStringList events;   // the three data signals, in arrival order
    QList<bool> finished; // signallingSessionFinished's `error`, in arrival order
    QList<int> tokenRefusals; // for each accessTokenRefused, how many ends had come before it
    // Becomes true, and stays true, once any queued handler ran off the collector's thread.
    bool deliveredElsewhere = false;
    // Atomic because it is written on the emitting thread and read on the main thread without the
    // mutex.
    std::atomic<int> finishedEmitted{0}; // counted on the emitting thread

private:
    // Reached only through the queued connections, so events is touched on one thread only and
    // needs no lock.
    void arrived(const QString &event)
    {
        events << event;
        deliveredElsewhere = deliveredElsewhere || QThread::currentThread() != thread();
    }

    // Guards emitterNames only; the other fields are main-thread data or atomic.
    mutable std::mutex mutex;
    QSet<QString> emitterNames;
};

// A client whose channel reaches the service through a CONNECT proxy of the test's own, under
// the service's public name: the proxy can pause or drop the client's connections.
struct ProxiedClient
{
    // Members start in declaration order, and the order is needed: the proxy listens first so its
    // URL is known, then the two environment overrides take effect, and only then is the client
    // built, so its channel sees grpc_proxy. The client names PROXIED_HOST on port 443, and the
    // proxy forwards that name to servicePort. Destruction runs in reverse, so the client goes
    // before the overrides and the proxy.
    ProxiedClient(quint16 servicePort, const QString &rootPem)
        : proxy({PROXIED_HOST}, servicePort)
        , listening(proxy.start())
        , viaProxy("grpc_proxy", proxy.url())
        , noBypass("no_grpc_proxy", QByteArray())
        , client(PROXIED_HOST + QStringLiteral(":443"), rootPem)
        , collector(client)
    {
    }

    ConnectProxy proxy;
    // The result of proxy.start(); each test using the struct QVERIFYs it before starting a
    // session.
    const bool listening;
    const EnvironmentOverride viaProxy;
    // Replaces, for the struct's lifetime, the no_grpc_proxy list that initTestCase set.
    const EnvironmentOverride noBypass;
    VSignsSignallingClient client;
    SignalCollector collector;
};

// Lets a data column carry the proxy's drop mode for idleConnectionClosedByThePeer.
Q_DECLARE_METATYPE(ConnectProxy::Drop)

class TstSignsSignallingClient : public QObject
{
    Q_OBJECT

private:
    // Issues certificates for both localhost and PROXIED_HOST, so the service's certificate
    // verifies for a direct client and for a client reaching it by name through the proxy.
    TestCa ca{{QStringLiteral("localhost"), PROXIED_HOST}};
    // A second CA that did not issue the service's certificate; unreachableService gives its root
    // to the client so that verification fails.
    TestCa unrelatedCa{{QStringLiteral("localhost")}};
    // One service for the whole run; init() resets it, so call(0) is always the current test's
    // first call.
    FakeSignallingService service;
    // Installed once QtTest has installed its own handler, which it passes messages on to.
    std::unique_ptr<LogCapture> capture;
    QStringList logOfAllTests;

    // The service on loopback, reached directly without the proxy.
    QString target() const { return QStringLiteral("localhost:%1").arg(service.port()); }
    QString rootPem() const { return QString::fromUtf8(ca.caCertificatePem()); }

    // As the facade starts a session.
    static void start(VSignsSignallingClient &client, const QString &text, const QString &token = TOKEN)
    {
        client.startSignsSynthesis(text, false, QStringLiteral("0"), 1.0f, 0.5f, token);
    }

    // Counts on the client having exactly one QTimer child; any other count gives nullptr, and the
    // QVERIFYs on it fail.
    static QTimer *pingTimerOf(VSignsSignallingClient &client)
    {
        const QList<QTimer *> timers = client.findChildren<QTimer *>();
        return timers.size() == 1 ? timers.first() : nullptr;
    }

    // Counts pings among every request the service recorded for that call.
    int pingsOf(int call) const
    {
        return int(describe(service.call(call).requests, true).count(QStringLiteral("ping")));
    }

    // What a client that has handled its session's end looks like.
    void checkIdle(VSignsSignallingClient &client)
    {
        QTimer *timer = pingTimerOf(client);
        QVERIFY(timer);
        QVERIFY(!timer->isActive());
        const int warnings = capture->count(NOT_STARTED);
        QVERIFY(!client.stop());
        QCOMPARE(capture->count(NOT_STARTED), warnings + 1);
    }

private Q_SLOTS:
    // Order matters: the gRPC polling check comes first, the capture is installed before anything
    // logs, and both CAs exist before their files are named in the environment and the service
    // starts with the test CA.
    void initTestCase()
    {
        QVERIFY(pollGrpcConnectionsOnlyForTheirCalls());
        capture = std::make_unique<LogCapture>();
        QVERIFY2(ca.create(), qPrintable(ca.errorString()));
        QVERIFY2(unrelatedCa.create(), qPrintable(unrelatedCa.errorString()));
        // gRPC's default roots, read once per process at their first use: the test CA, so that a
        // client given no root certificate still reaches the service.
        qputenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", ca.caCertificatePath().toLocal8Bit());
        // Loopback only, whatever proxy the environment names.
        qputenv("no_grpc_proxy", "localhost,127.0.0.1");
        QVERIFY(service.start(ca));
    }

    // Releases the capture once the whole run is over.
    void cleanupTestCase() { capture.reset(); }

    // Drops leftover scripts and recorded calls from the test before.
    void init() { service.reset(); }

    // Keeps every test's messages for logHoldsNoSecrets, then clears the capture so each test's
    // counts start at zero.
    void cleanup()
    {
        logOfAllTests << capture->messages();
        capture->clear();
    }

    // Pins the client's meta-object: the five public signals with their parameter names, exactly
    // two private slots, and the log tag.
    void metaObject()
    {
        QCOMPARE(methodsOf(QMetaMethod::Signal, QMetaMethod::Public),
                 (QStringList{"streamerReady(QString,QString,QString) iceServer,username,password",
                              "offerReceived(QString) sdp",
                              "iceCandidateReceived(QString,QString,int) candidate,sdpMid,sdpMLineIndex",
                              "signallingSessionFinished(bool) error", "accessTokenRefused() "}));
        QCOMPARE(methodsOf(QMetaMethod::Slot, QMetaMethod::Private),
                 (QStringList{"onGrpcCallFinished() ", "sendPing() "}));
        // propertyCount equal to propertyOffset means the client declares no properties of its
        // own.
        QCOMPARE(VSignsSignallingClient::staticMetaObject.propertyCount(),
                 VSignsSignallingClient::staticMetaObject.propertyOffset());
        QCOMPARE(VSignsSignallingClient::LOG_TAG, QStringLiteral("[VSignsSignallingClient]"));
    }

    // A fresh client: a repeating 3000 ms ping timer not yet running. Each stop() is refused with
    // its own warning, sends fail, and no call reaches the service.
    void withoutSession()
    {
        VSignsSignallingClient client(target(), rootPem());
        QTimer *timer = pingTimerOf(client);
        QVERIFY(timer);
        QCOMPARE(timer->interval(), 3000);
        QVERIFY(!timer->isSingleShot());
        QVERIFY(!timer->isActive());

        QVERIFY(!client.stop());
        QVERIFY(!client.stop());
        QCOMPARE(capture->count(NOT_STARTED), 2);
        QVERIFY(!client.sendAnswer(ANSWER_SDP));
        QVERIFY(!client.sendIceCandidate(CANDIDATE_0, "0", 0));
        QCOMPARE(service.callCount(), 0);
    }

    // Each row gives the arguments for startSignsSynthesis and the exact bytes expected as the
    // first request on the call.
    void openingCall_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("allowCaching");
        QTest::addColumn<QString>("lookId");
        QTest::addColumn<float>("speed");
        QTest::addColumn<float>("cropRatio");
        QTest::addColumn<QString>("token");
        QTest::addColumn<QByteArray>("firstRequest");

        QTest::newRow("abc, as the facade asks")
            << "abc" << false << "0" << 1.0f << 0.0f << TOKEN
            << QByteArray::fromHex("0a0d" "0a03616263" "1a0130" "250000803f");
        QTest::newRow("UTF-8 text and a crop ratio")
            << "Привет" << false << "0" << 1.0f << 0.75f << TOKEN
            << QByteArray::fromHex("0a1b" "0a0cd09fd180d0b8d0b2d0b5d182" "1a0130" "250000803f" "2d0000403f");
        QTest::newRow("other values pass as given")
            << "abc" << true << "7" << 1.5f << 0.0f << TOKEN
            << QByteArray::fromHex("0a0f" "0a03616263" "1001" "1a0137" "250000c03f");
        // The expected bytes are identical to the first row's; only the metadata differs, becoming
        // "Bearer " with nothing after the blank.
        QTest::newRow("empty token: scheme word and blank only")
            << "abc" << false << "0" << 1.0f << 0.0f << QString()
            << QByteArray::fromHex("0a0d" "0a03616263" "1a0130" "250000803f");
    }

    // Waits for the first request, stops, and waits until the service sees the call end, so the
    // recorded call is complete before it is checked.
    void openingCall()
    {
        QFETCH(QString, text);
        QFETCH(bool, allowCaching);
        QFETCH(QString, lookId);
        QFETCH(float, speed);
        QFETCH(float, cropRatio);
        QFETCH(QString, token);
        QFETCH(QByteArray, firstRequest);

        VSignsSignallingClient client(target(), rootPem());
        SignalCollector collector(client);
        client.startSignsSynthesis(text, allowCaching, lookId, speed, cropRatio, token);
        QTRY_VERIFY_WITH_TIMEOUT(!service.call(0).requests.isEmpty(), WAIT_MS);
        QVERIFY(client.stop());
        QTRY_VERIFY_WITH_TIMEOUT(service.call(0).ended, WAIT_MS);

        const FakeSignallingCall call = service.call(0);
        QCOMPARE(service.callCount(), 1);
        QCOMPARE(call.method, FakeSignallingService::METHOD);
        // Exactly one authorization value, "Bearer " followed by the token.
        QCOMPARE(call.metadata.values("authorization"),
                 QList<QByteArray>{QStringLiteral("Bearer %1").arg(token).toUtf8()});
        QCOMPARE(call.requests.first().toHex(' '), firstRequest.toHex(' '));
        // Written once: everything after it is a ping.
        QCOMPARE(describe(call.requests.mid(1), false), QStringList());
    }

    // Five responses, one of them empty: the empty one yields no signal, only the unknown-response
    // line, so four events arrive, still in order. Every emission comes from one and the same
    // named thread.
    void responsesDispatchedInOrder()
    {
        service.enqueue({{readyResponse(), offer(OFFER_SDP), candidate(CANDIDATE_0, "0", 0),
                          QByteArray(), candidate(CANDIDATE_1, "1", 1)},
                         End::Never});
        VSignsSignallingClient client(target(), rootPem());
        SignalCollector collector(client);
        start(client, "Привет");
        QTRY_COMPARE_WITH_TIMEOUT(collector.events.size(), 4, WAIT_MS);

        QCOMPARE(collector.events,
                 (QStringList{"streamerReady " + ICE_SERVER + " " + ICE_USER + " " + ICE_PASSWORD,
                              "offer " + OFFER_SDP,
                              "candidate " + CANDIDATE_0 + " mid=0 index=0",
                              "candidate " + CANDIDATE_1 + " mid=1 index=1"}));
        QVERIFY(!collector.deliveredElsewhere);
        QCOMPARE(capture->count(UNKNOWN_RESPONSE), 1);
        QCOMPARE(collector.emitters(), QSet<QString>{"pel-signalling"});
        QVERIFY(collector.finished.isEmpty());
        QVERIFY(client.stop());
    }

    // The service must see, in this order, the opening request, the answer and both candidates,
    // with pings filtered out.
    void answerAndCandidatesReachService()
    {
        service.enqueue({{readyResponse(), offer(OFFER_SDP)}, End::Never});
        VSignsSignallingClient client(target(), rootPem());
        SignalCollector collector(client);
        start(client, "Привет");
        QTRY_COMPARE_WITH_TIMEOUT(collector.events.size(), 2, WAIT_MS);

        QVERIFY(client.sendAnswer(ANSWER_SDP));
        QVERIFY(client.sendIceCandidate(CANDIDATE_0, "0", 0));
        QVERIFY(client.sendIceCandidate(CANDIDATE_1, "1", 1));
        const QStringList expected{"streamer Привет caching=false look=0 speed=1 crop=0.5",
                                   "answer " + ANSWER_SDP,
                                   "candidate " + CANDIDATE_0 + " mid=0 index=0",
                                   "candidate " + CANDIDATE_1 + " mid=1 index=1"};
        QTRY_COMPARE_WITH_TIMEOUT(describe(service.call(0).requests, false), expected, WAIT_MS);
        QCOMPARE(capture->count(ANSWER_LINE), 1);
        // Both candidates are logged, but only the one with a ufrag shows it masked.
        QCOMPARE(capture->countContaining(QStringLiteral("Sending ICE candidate: candidate=")), 2);
        QCOMPARE(capture->countContaining(QStringLiteral("ufrag <hidden> network-cost 999")), 1);
        QVERIFY(client.stop());
    }

    // The timer runs as soon as start returns; two pings need about two intervals, hence the
    // longer wait.
    void pingEveryThreeSeconds()
    {
        service.enqueue({{}, End::Never});
        VSignsSignallingClient client(target(), rootPem());
        SignalCollector collector(client);
        start(client, "abc");
        QVERIFY(pingTimerOf(client)->isActive());
        QTRY_VERIFY_WITH_TIMEOUT(pingsOf(0) >= 2, PING_WAIT_MS);

        QCOMPARE(FakeSignallingService::describe(service.call(0).requests.first()).section(' ', 0, 0), QStringLiteral("streamer"));
        QVERIFY(capture->count(PING_TRIED) >= 2);
        QCOMPARE(capture->count(PING_NOT_SENT), 0);
        QVERIFY(client.stop());
        QVERIFY(!pingTimerOf(client)->isActive());
    }

    // Stop either after one event has arrived or before any response.
    void stopDuringSession_data()
    {
        QTest::addColumn<QList<QByteArray>>("responses");
        QTest::addColumn<int>("events");
        QTest::newRow("after a response") << QList<QByteArray>{readyResponse()} << 1;
        QTest::newRow("before any response") << QList<QByteArray>{} << 0;
    }

    // stop() ends the reader and emits the end synchronously; the queued end then arrives as no
    // error, and the service sees the call as cancelled.
    void stopDuringSession()
    {
        QFETCH(QList<QByteArray>, responses);
        QFETCH(int, events);
        service.enqueue({responses, End::Never});
        VSignsSignallingClient client(target(), rootPem());
        SignalCollector collector(client);
        start(client, "abc");
        QTRY_VERIFY_WITH_TIMEOUT(!service.call(0).requests.isEmpty(), WAIT_MS);
        QTRY_COMPARE_WITH_TIMEOUT(collector.events.size(), events, WAIT_MS);

        QVERIFY(client.stop());
        // The reader has ended, and emitted the end, before stop() returns.
        QCOMPARE(collector.finishedEmitted.load(), 1);
        QVERIFY(!pingTimerOf(client)->isActive());
        QTRY_COMPARE_WITH_TIMEOUT(collector.finished, QList<bool>{false}, WAIT_MS);
        QCOMPARE(capture->count(CALL_FINISHED), 1);
        QTRY_VERIFY_WITH_TIMEOUT(service.call(0).ended, WAIT_MS);
        QVERIFY(service.call(0).cancelled);
        checkIdle(client);
    }

    // The end of a stopped session, still queued when the next session opens, leaves the next
    // session alone.
    void newSessionRightAfterStop()
    {
        service.enqueue({{readyResponse()}, End::Never});
        service.enqueue({{readyResponse(), offer(OFFER_SDP)}, End::Never});
        VSignsSignallingClient client(target(), rootPem());
        SignalCollector collector(client);
        start(client, "первый");
        QTRY_COMPARE_WITH_TIMEOUT(collector.events.size(), 1, WAIT_MS);
        QVERIFY(client.stop());
        start(client, "второй");
        QTRY_COMPARE_WITH_TIMEOUT(collector.finished, QList<bool>{false}, WAIT_MS);
        // Three events in all: one from the first session and two from the second.
        QTRY_COMPARE_WITH_TIMEOUT(collector.events.size(), 3, WAIT_MS);
        QVERIFY(client.sendAnswer(ANSWER_SDP));
        QVERIFY(!service.call(1).ended);
        QVERIFY(client.stop());
        QTRY_COMPARE_WITH_TIMEOUT(collector.finished, (QList<bool>{false, false}), WAIT_MS);
        checkIdle(client);
    }

    // The rule shown by the rows: an end after at least one response is no error, whatever the
    // status; an end before any response, or a response that does not parse, is an error. A
    // refusal signal comes only with UNAUTHENTICATED.
    void serviceEndsCall_data()
    {
        QTest::addColumn<FakeSignallingScript>("script");
        QTest::addColumn<int>("events");
        QTest::addColumn<bool>("error");
        QTest::addColumn<bool>("tokenRefused");

        const grpc::Status internal(grpc::StatusCode::INTERNAL, "streamer lost");
        const grpc::Status unauthenticated(grpc::StatusCode::UNAUTHENTICATED, "token rejected");
        const grpc::Status denied(grpc::StatusCode::PERMISSION_DENIED, "no signing for this account");
        // after a response: no error, whatever the status
        QTest::newRow("after streamer ready") << FakeSignallingScript{{readyResponse()}, End::AfterResponses} << 1 << false << false;
        QTest::newRow("after the offer, failing")
            << FakeSignallingScript{{readyResponse(), offer(OFFER_SDP)}, End::AfterResponses, internal} << 2 << false << false;
        QTest::newRow("after a response of no known kind")
            << FakeSignallingScript{{QByteArray()}, End::AfterResponses} << 0 << false << false;
        // The refusal is told whatever came before it.
        QTest::newRow("token refused after a response")
            << FakeSignallingScript{{readyResponse()}, End::AfterResponses, unauthenticated} << 1 << false << true;
        // before any: error
        QTest::newRow("before any response") << FakeSignallingScript{{}, End::AfterResponses} << 0 << true << false;
        QTest::newRow("token refused at once") << FakeSignallingScript{{}, End::AtOnce, unauthenticated} << 0 << true << true;
        QTest::newRow("token refused after the streamer request")
            << FakeSignallingScript{{}, End::AfterResponses, unauthenticated} << 0 << true << true;
        QTest::newRow("refused at once for another reason") << FakeSignallingScript{{}, End::AtOnce, denied} << 0 << true << false;
        // A response that does not parse ends the reading; the service still holds the call.
        QTest::newRow("unparsable response")
            << FakeSignallingScript{{QByteArray::fromHex("1203" "0a01ff")}, End::Never} << 0 << true << false;
    }

    // Each row ends with exactly one end, one "call finished" line, and a client back to idle.
    void serviceEndsCall()
    {
        QFETCH(FakeSignallingScript, script);
        QFETCH(int, events);
        QFETCH(bool, error);
        QFETCH(bool, tokenRefused);
        service.enqueue(script);
        VSignsSignallingClient client(target(), rootPem());
        SignalCollector collector(client);
        start(client, "abc");
        QTRY_COMPARE_WITH_TIMEOUT(collector.finished.size(), 1, WAIT_MS);

        QCOMPARE(collector.finished, QList<bool>{error});
        // {0} means the refusal was delivered before any end, for every refused row.
        QCOMPARE(collector.tokenRefusals, tokenRefused ? QList<int>{0} : QList<int>{});
        QCOMPARE(collector.events.size(), events);
        QCOMPARE(capture->count(CALL_FINISHED), 1);
        QTRY_VERIFY_WITH_TIMEOUT(service.call(0).ended, WAIT_MS);
        checkIdle(client);
    }

    void unreachableService_data()
    {
        QTest::addColumn<bool>("closedPort");
        QTest::addColumn<bool>("unrelatedRoot");
        QTest::newRow("nothing listens") << true << false;
        QTest::newRow("certificate of an unrelated CA") << false << true;
    }

    // Either nothing listens on the port, or the certificate does not verify; both end with an
    // error, and no call reaches the service.
    void unreachableService()
    {
        QFETCH(bool, closedPort);
        QFETCH(bool, unrelatedRoot);
        const ClosedPort closed;
        QVERIFY(closed.isValid());
        const QString to = closedPort ? QStringLiteral("127.0.0.1:%1").arg(closed.port()) : target();
        const QString root = unrelatedRoot ? QString::fromUtf8(unrelatedCa.caCertificatePem()) : rootPem();

        VSignsSignallingClient client(to, root);
        SignalCollector collector(client);
        start(client, "abc");
        QTRY_COMPARE_WITH_TIMEOUT(collector.finished.size(), 1, WAIT_MS);
        QCOMPARE(collector.finished, QList<bool>{true});
        QVERIFY(collector.events.isEmpty());
        QCOMPARE(service.callCount(), 0);
        checkIdle(client);
    }

    void silentHost_data()
    {
        QTest::addColumn<bool>("stopWhileOpening");
        QTest::newRow("the open fails on its own") << false;
        QTest::newRow("stopped while it opens") << true;
    }

    // A host that takes the connection and never answers: the call is opened on the reader
    // thread while the main thread goes on serving, and writes nothing before it is open; the
    // session ends as one that could not be opened, or as a stopped one.
    void silentHost()
    {
        QFETCH(bool, stopWhileOpening);
        const SilentPort silent;
        QVERIFY(silent.isValid());
        VSignsSignallingClient client(QStringLiteral("127.0.0.1:%1").arg(silent.port()), rootPem());
        SignalCollector collector(client);
        const StallWatch watch;
        start(client, "abc");
        QTRY_VERIFY_WITH_TIMEOUT(capture->count(PING_NOT_SENT) >= 1, PING_WAIT_MS);
        QVERIFY(!client.sendAnswer(ANSWER_SDP));
        QVERIFY(!client.sendIceCandidate(CANDIDATE_0, "0", 0));

        if (stopWhileOpening) {
            QVERIFY(client.stop());
            QCOMPARE(collector.finishedEmitted.load(), 1);
            QTRY_COMPARE_WITH_TIMEOUT(collector.finished, QList<bool>{false}, WAIT_MS);
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(collector.finished, QList<bool>{true}, OPEN_FAILURE_WAIT_MS);
        }
        QVERIFY2(watch.longestMs() < MAX_STALL_MS, qPrintable(QString::number(watch.longestMs())));
        QVERIFY(collector.events.isEmpty());
        checkIdle(client);
    }

    void silentLinkEndsSession_data()
    {
        QTest::addColumn<bool>("stopWhileSilent");
        QTest::newRow("found by the keepalive") << false;
        QTest::newRow("stopped before") << true;
    }

    // The link goes quiet in the middle of a session, without a close: the keepalive finds it
    // and the session ends, or a stop ends it at once; the next one goes through once the link
    // is back.
    void silentLinkEndsSession()
    {
        QFETCH(bool, stopWhileSilent);
        service.enqueue({{readyResponse()}, End::Never});
        ProxiedClient proxied(service.port(), rootPem());
        QVERIFY(proxied.listening);
        ConnectProxy &proxy = proxied.proxy;
        VSignsSignallingClient &client = proxied.client;
        SignalCollector &collector = proxied.collector;
        start(client, "abc");
        QTRY_COMPARE_WITH_TIMEOUT(collector.events.size(), 1, WAIT_MS);

        const int pingsBefore = capture->count(PING_TRIED);
        proxy.setPaused(true);
        if (stopWhileSilent) {
            // Once a ping has gone into the silence.
            QTRY_VERIFY_WITH_TIMEOUT(capture->count(PING_TRIED) > pingsBefore, PING_WAIT_MS);
            const StallWatch watch;
            QVERIFY(client.stop());
            QVERIFY2(watch.longestMs() < MAX_STALL_MS, qPrintable(QString::number(watch.longestMs())));
        }
        QTRY_COMPARE_WITH_TIMEOUT(collector.finished, QList<bool>{false}, SILENT_LINK_WAIT_MS);
        checkIdle(client);

        proxy.setPaused(false);
        service.enqueue({{readyResponse()}, End::Never});
        start(client, "again");
        QTRY_COMPARE_WITH_TIMEOUT(collector.events.size(), 2, WAIT_MS);
        QCOMPARE(service.callCount(), 2);
        QCOMPARE(FakeSignallingService::describe(service.call(1).requests.first()),
                 QStringLiteral("streamer again caching=false look=0 speed=1 crop=0.5"));
        QVERIFY(client.stop());
    }

    void idleConnectionClosedByThePeer_data()
    {
        QTest::addColumn<ConnectProxy::Drop>("drop");
        QTest::newRow("reset") << ConnectProxy::Drop::Reset;
        QTest::newRow("plain close") << ConnectProxy::Drop::Close;
    }

    // A server or a NAT closes the connection while no session is open: the next session makes
    // a new one and reaches the service.
    void idleConnectionClosedByThePeer()
    {
        QFETCH(ConnectProxy::Drop, drop);
        service.enqueue({{readyResponse()}, End::AfterResponses});
        ProxiedClient proxied(service.port(), rootPem());
        QVERIFY(proxied.listening);
        ConnectProxy &proxy = proxied.proxy;
        VSignsSignallingClient &client = proxied.client;
        SignalCollector &collector = proxied.collector;
        start(client, "abc");
        QTRY_COMPARE_WITH_TIMEOUT(collector.finished, QList<bool>{false}, WAIT_MS);
        QTRY_COMPARE_WITH_TIMEOUT(proxy.openTunnelCount(), 1, WAIT_MS);

        proxy.dropOpenTunnels(drop);
        QCOMPARE(proxy.openTunnelCount(), 0);
        // Keeps the event loop running for three seconds between the drop and the next start.
        QTest::qWait(3000);
        service.enqueue({{readyResponse()}, End::Never});
        start(client, "again");
        QTRY_COMPARE_WITH_TIMEOUT(collector.events.size(), 2, WAIT_MS);
        QCOMPARE(collector.finished, QList<bool>{false});
        QCOMPARE(FakeSignallingService::describe(service.call(service.callCount() - 1).requests.first()),
                 QStringLiteral("streamer again caching=false look=0 speed=1 crop=0.5"));
        QCOMPARE(proxy.tunnelCount(), 2);
        QVERIFY(client.stop());
    }

    // An empty root makes the client fall back to gRPC's default roots, which initTestCase pointed
    // at the test CA's file.
    void noRootCertificateTrustsDefaultRoots()
    {
        service.enqueue({{readyResponse()}, End::AfterResponses});
        VSignsSignallingClient client(target(), QString());
        SignalCollector collector(client);
        start(client, "abc");
        QTRY_COMPARE_WITH_TIMEOUT(collector.finished.size(), 1, WAIT_MS);
        QCOMPARE(collector.finished, QList<bool>{false});
        QCOMPARE(collector.events.size(), 1);
    }

    // A start while a call is open is refused and logged once; the refused text is then nowhere in
    // the service's requests.
    void secondStartRefusedWhileOpen()
    {
        service.enqueue({{}, End::Never});
        VSignsSignallingClient client(target(), rootPem());
        SignalCollector collector(client);
        start(client, "first");
        QTRY_VERIFY_WITH_TIMEOUT(!service.call(0).requests.isEmpty(), WAIT_MS);

        start(client, "second");
        QCOMPARE(capture->count(ALREADY_STARTED), 1);
        QVERIFY(client.stop());
        QTRY_COMPARE_WITH_TIMEOUT(collector.finished, QList<bool>{false}, WAIT_MS);

        // The refused text is not kept: the next session carries its own.
        service.enqueue({{}, End::Never});
        start(client, "third");
        QTRY_VERIFY_WITH_TIMEOUT(!service.call(1).requests.isEmpty(), WAIT_MS);
        QVERIFY(client.stop());
        QCOMPARE(service.callCount(), 2);
        QCOMPARE(describe(service.call(0).requests, false),
                 QStringList{"streamer first caching=false look=0 speed=1 crop=0.5"});
        QCOMPARE(FakeSignallingService::describe(service.call(1).requests.first()),
                 QStringLiteral("streamer third caching=false look=0 speed=1 crop=0.5"));
    }

    // A session whose end was emitted but not yet delivered still counts as open. Busy-waiting
    // without the event loop keeps the queued end undelivered, so the second start is refused.
    // Once it is handled, the third start goes through with no new warning.
    void secondStartRefusedUntilEndHandled()
    {
        service.enqueue({{}, End::AfterResponses});
        VSignsSignallingClient client(target(), rootPem());
        SignalCollector collector(client);
        start(client, "first");
        // Without running the event loop, so that the end stays unhandled.
        const QDeadlineTimer deadline(WAIT_MS);
        while (collector.finishedEmitted == 0 && !deadline.hasExpired())
            QThread::msleep(5);
        QCOMPARE(collector.finishedEmitted.load(), 1);

        start(client, "second");
        QCOMPARE(capture->count(ALREADY_STARTED), 1);
        // No response came before the end, so it is delivered as an error.
        QTRY_COMPARE_WITH_TIMEOUT(collector.finished, QList<bool>{true}, WAIT_MS);

        service.enqueue({{}, End::Never});
        start(client, "third");
        QCOMPARE(capture->count(ALREADY_STARTED), 1);
        QTRY_VERIFY_WITH_TIMEOUT(!service.call(1).requests.isEmpty(), WAIT_MS);
        QVERIFY(client.stop());
        QCOMPARE(service.callCount(), 2);
        QCOMPARE(FakeSignallingService::describe(service.call(1).requests.first()),
                 QStringLiteral("streamer third caching=false look=0 speed=1 crop=0.5"));
    }

    // Destroying the client mid-session emits the end synchronously and cancels the call on the
    // service.
    void destroyedDuringSession()
    {
        service.enqueue({{readyResponse()}, End::Never});
        auto client = std::make_unique<VSignsSignallingClient>(target(), rootPem());
        SignalCollector collector(*client);
        start(*client, "abc");
        QTRY_COMPARE_WITH_TIMEOUT(collector.events.size(), 1, WAIT_MS);

        client.reset();
        QCOMPARE(collector.finishedEmitted.load(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(service.call(0).ended, WAIT_MS);
        QVERIFY(service.call(0).cancelled);
    }

    // Last: over the log of every test before.
    void logHoldsNoSecrets()
    {
        const QStringList log = logOfAllTests + capture->messages();
        if (!log.contains(ANSWER_LINE))
            QSKIP("needs the log of the session tests");
        for (const QString &secret : {TOKEN, OFFER_SESSION, ANSWER_SESSION, QStringLiteral("ice-pwd"),
                                      ICE_USER, ICE_PASSWORD, CANDIDATE_UFRAG}) {
            const QStringList holding = log.filter(secret);
            QVERIFY2(holding.isEmpty(), qPrintable(QStringLiteral("a secret in %1 line(s)").arg(holding.size())));
        }
    }
};

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TstSignsSignallingClient)
#include "tst_signs_signalling_client.moc"
