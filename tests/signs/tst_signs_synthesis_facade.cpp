// The sign-language call-state machine with its real parts (signalling client, token client,
// WebRTC receiver, renderer) against a TLS gRPC signalling service and an HTTP token service on
// loopback; and, on a private network of the test's own, against a real avatar peer of another
// WebRTC stack (GStreamer's webrtcbin) that plays the data-channel side.
#include "v_signs_synthesis_facade.h"

#include "avatar_peer.h"
#include "captured_stream.h"
#include "libsrtp_hold.h"
#include "openssl_exit_cleanup.h"
#include "closed_port.h"
#include "fake_http_server.h"
#include "fake_signalling_service.h"
#include "grpc_polling.h"
#include "log_capture.h"
#include "private_network.h"
#include "set_up_failure.h"
#include "silent_port.h"
#include "stall_watch.h"
#include "test_ca.h"
#include "v_signs_signalling_client.h"
#include "v_video_renderer.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaEnum>
#include <QMetaMethod>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <climits>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>

#include <unistd.h>

using CallState = VSignsSynthesisFacade::CallState;
using End = FakeSignallingScript::End;

namespace {

// Bounds for what takes a second on an idle machine: two loaded cores, TLS, DTLS, a decoder.
constexpr int WAIT_MS = 20000;
// WebRTC calls a connection disconnected some seconds after the last answer to its checks.
constexpr int DISCONNECT_WAIT_MS = 40000;
// A connection whose checks are never answered fails after some 15 to 30 s.
constexpr int ICE_FAILURE_WAIT_MS = 90000;
// gRPC gives up connecting to a host that never answers after 20 s.
constexpr int OPEN_FAILURE_WAIT_MS = 60000;
// Sessions that end unshown are given up after pauses of 1 + 2 + 4 + 8 s, however loaded the
// machine; and a service may get at most so many sessions a minute from one text.
constexpr int GIVE_UP_WAIT_MS = 60000;
constexpr int MAX_SESSIONS_A_MINUTE = 10;
// A step's bound, shortened, for the step that falls silent.
constexpr int SHORT_BOUND_MS = 3000;
// Far below the stall of a main thread that waits for the network (20 s), far above a busy
// machine's hiccup.
constexpr qint64 MAX_STALL_MS = 2000;
// In the private network, where nobody holds it: what is sent there goes nowhere.
const QString UNREACHABLE_ADDRESS = QStringLiteral("192.0.2.99");

// Every secret of these tests holds this mark: one search of the log finds them all.
const QString SECRET_MARK = QStringLiteral("s3cr3t");
const QString USERNAME = QStringLiteral("mirelo.42");
const QString PASSWORD = QStringLiteral("device-pw-s3cr3t");
const QString STORED_ACCESS = QStringLiteral("access-s3cr3t-stored");
const QString STORED_REFRESH = QStringLiteral("refresh-s3cr3t-stored");
const QString NEW_ACCESS = QStringLiteral("access-s3cr3t-new");
const QString NEW_REFRESH = QStringLiteral("refresh-s3cr3t-new");
constexpr int NEW_ACCESS_EXPIRES_S = 3600;
constexpr int NEW_REFRESH_EXPIRES_S = 86400;
const QString ICE_USER = QStringLiteral("1718031234:mirelo.s3cr3t");
const QString ICE_PASSWORD = QStringLiteral("turn-pw-s3cr3t");
// Inside the private network, where nobody answers there: the peers meet directly.
const QString SILENT_ICE_SERVER = QStringLiteral("stun:192.0.2.11:3479");

const QByteArray SIGN_IN_PATH = "/translator/login";
const QByteArray REFRESH_PATH = "/refresh";

const QString TAG = QStringLiteral("\"[VSignsSynthesisFacade]\" ");
const QString TOKEN_VALID_LINE = TAG + QStringLiteral("Old access token is valid. No authorization is required.");
const QString REFRESHING_LINE = TAG + QStringLiteral("Old access token is outdating. Refreshing it...");
const QString SIGNING_IN_LINE = TAG + QStringLiteral("Trying to login...");
const QString STARTING_LINE = TAG + QStringLiteral("Authorized state. Starting translation.");
const QString AUTHORIZING_LINE = TAG + QStringLiteral("Authorizing state. Waiting for finish.");
const QString WAITING_LINE = TAG + QStringLiteral("Waiting for streamer now...");
const QString ESTABLISHING_LINE = TAG + QStringLiteral("Establishing video connection now...");
const QString STREAMING_LINE = TAG + QStringLiteral("Already streaming now...");
const QString AUTHORIZATION_FAILED = TAG + QStringLiteral("Failed to authorize. No gestures will be synthesized.");
const QString TEXT_EMPTY = TAG + QStringLiteral("Text to show is empty");
const QString CANT_SET_OFFER = TAG + QStringLiteral("Can't set offer SDP.");
const QString ANSWER_FAILED = TAG + QStringLiteral("Failed to send answer SDP");
const QString CANT_ADD_REMOTE = TAG + QStringLiteral("Can't add remote ICE candidate.");
const QString REMOTE_STORED = TAG + QStringLiteral("Remote ICE candidate stored until SDP answer is not received.");
const QString LOCAL_STORED = TAG + QStringLiteral("Local ICE candidate stored until SDP answer is not received.");
const QString SESSION_FINISHED = TAG + QStringLiteral("Grpc call finished");
const QString RESTARTING = TAG + QStringLiteral("Restarting translation session...");
const QString CALL_FINISHED = TAG + QStringLiteral("Video call was finished.");
const QString TEXT_SENT = TAG + QStringLiteral("Text was sent for rendering.");
const QString NEW_TEXT_SENT = TAG + QStringLiteral("New text was sent for rendering.");
const QString OFFER_LINE = TAG + QStringLiteral("Offer SDP received:");
const QString SIGNALLING_ANSWER = QStringLiteral("\"[VSignsSignallingClient]\" Sending SDP answer");
const QString TEXT_CUT = TAG + QStringLiteral("Waiting text too long: its oldest");
const QString LONG_TEXT_CUT = TAG + QStringLiteral("Text too long for one signing: its last");
const QString SEND_FAILED = TAG + QStringLiteral("Text could not be sent for rendering. Ending the session.");
const QString TOKEN_REFUSED = TAG + QStringLiteral("The access token was refused. Signing in afresh.");
const QString RESTART_PAUSED = TAG + QStringLiteral("Session ended without showing the text. Restarting in");
const QString GIVEN_UP = TAG + QStringLiteral("Sessions ended 5 times in a row without showing the text. Giving it up.");
const QString NO_STREAMING_SESSION =
    TAG + QStringLiteral("No streaming session %1 ms after the streamer. Ending the session.").arg(SHORT_BOUND_MS);
const QString NO_ANIMATION_END =
    TAG + QStringLiteral("No end of animation %1 ms after the text was sent. Ending the session.").arg(SHORT_BOUND_MS);
const QString IGNORED_ANSWER = TAG + QStringLiteral("Ignoring the answer of video call");
const QString IGNORED_LATE_OFFER = TAG + QStringLiteral("Ignoring the offer of a stopped signalling session");
// The receiver's standard output: a session description applied, the offer's and then the answer's.
const QString DESCRIPTION_SET = QStringLiteral("[VDummySetSessionDescriptionObserver] SDP was successfully set");
const QString SIGNALLING_CANDIDATE = QStringLiteral("\"[VSignsSignallingClient]\" Sending ICE candidate: candidate=");
// The receiver's standard error: the ICE connection failed, or was disconnected.
const QString ICE_FAILED = QStringLiteral("[VSignsVoIpFacade] New ICE connection state: 4");
const QString ICE_DISCONNECTED = QStringLiteral("[VSignsVoIpFacade] New ICE connection state: 5");

QString appendedLine(const QString &phrase)
{
    return TAG + QStringLiteral("Appending text to the previous one. New phrase \"%1\"").arg(phrase);
}

QString stateLine(const char *name)
{
    return TAG + QStringLiteral("New call state:  ") + QLatin1String(name);
}

// A receive-only avatar offer as a streamer sends it: VP8 video and a data channel, bundled.
const QString FINGERPRINT = QStringLiteral(
    "a=fingerprint:sha-256 5B:1F:8E:6C:94:A7:23:0D:E1:44:B9:7A:C2:58:3E:F0:"
    "19:6D:AB:72:0C:E5:38:91:4F:D6:27:B3:80:5A:C9:14\r\n");
const QString ICE_LINES = QStringLiteral("a=ice-ufrag:Uf9s3cr3t\r\n"
                                         "a=ice-pwd:offer-pw-s3cr3t-0123456789ab\r\n"
                                         "a=ice-options:trickle\r\n");
const QString OFFER_SDP = QStringLiteral("v=0\r\n"
                                         "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
                                         "s=-\r\n"
                                         "t=0 0\r\n"
                                         "a=group:BUNDLE 0 1\r\n"
                                         "a=msid-semantic: WMS avatar\r\n"
                                         "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
                                         "c=IN IP4 0.0.0.0\r\n"
                                         "a=rtcp:9 IN IP4 0.0.0.0\r\n")
                          + ICE_LINES + FINGERPRINT
                          + QStringLiteral("a=setup:actpass\r\n"
                                           "a=mid:0\r\n"
                                           "a=sendonly\r\n"
                                           "a=msid:avatar video0\r\n"
                                           "a=rtcp-mux\r\n"
                                           "a=rtpmap:96 VP8/90000\r\n"
                                           "a=ssrc:1001 cname:avatar\r\n"
                                           "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
                                           "c=IN IP4 0.0.0.0\r\n")
                          + ICE_LINES + FINGERPRINT
                          + QStringLiteral("a=setup:actpass\r\n"
                                           "a=mid:1\r\n"
                                           "a=sctp-port:5000\r\n");

// Stored tokens, expiry in seconds from the facade's construction; NO_EXPIRY: none stored.
constexpr int NO_EXPIRY = INT_MIN;
struct StoredTokens
{
    QString access;
    int accessExpiresInS;
    QString refresh;
    int refreshExpiresInS;
};

const StoredTokens VALID_TOKENS{STORED_ACCESS, 3600, STORED_REFRESH, 86400};

QDateTime expiry(const QDateTime &now, int inSeconds)
{
    return inSeconds == NO_EXPIRY ? QDateTime() : now.addSecs(inSeconds);
}

QByteArray tokensBody()
{
    return QJsonDocument(QJsonObject{{QStringLiteral("access_token"), NEW_ACCESS},
                                     {QStringLiteral("refresh_token"), NEW_REFRESH},
                                     {QStringLiteral("access_token_expires"), NEW_ACCESS_EXPIRES_S},
                                     {QStringLiteral("refresh_token_expires"), NEW_REFRESH_EXPIRES_S}})
        .toJson();
}

const QJsonObject SIGN_IN_BODY{{QStringLiteral("username"), USERNAME}, {QStringLiteral("password"), PASSWORD}};
const QJsonObject REFRESH_BODY{{QStringLiteral("token"), STORED_REFRESH}};

QByteArray streamerReady(const QString &server)
{
    return FakeSignallingService::streamerReady(server, ICE_USER, ICE_PASSWORD);
}

QByteArray offer(const QString &sdp)
{
    return FakeSignallingService::offer(sdp);
}

QByteArray candidate(const QString &line, const QString &sdpMid, int index)
{
    return FakeSignallingService::candidate(line, sdpMid, index);
}

// A response of no kind: it counts as one, so that a session ending after it ends without error.
const QByteArray UNKNOWN_RESPONSE;

// One request as a line; answers without their SDP.
QString describe(const QByteArray &bytes)
{
    const QString line = FakeSignallingService::describe(bytes);
    if (!line.startsWith(QLatin1String("answer ")))
        return line;
    return line.startsWith(QLatin1String("answer v=0")) ? QStringLiteral("answer") : QStringLiteral("answer without SDP");
}

// The requests of a call as lines, without pings and without the candidates that WebRTC
// gathered itself (those of the tests have foundations from 900 on).
QStringList describe(const FakeSignallingCall &call)
{
    static const QRegularExpression testCandidate(QStringLiteral("^candidate candidate:9\\d\\d "));
    QStringList lines;
    for (const QByteArray &bytes : call.requests) {
        const QString line = describe(bytes);
        if (line == QLatin1String("ping"))
            continue;
        if (line.startsWith(QLatin1String("candidate ")) && !testCandidate.match(line).hasMatch())
            continue;
        lines << line;
    }
    return lines;
}

QString streamerLine(const QString &text, float cropRatio)
{
    return QStringLiteral("streamer %1 caching=false look=0 speed=1 crop=%2").arg(text).arg(double(cropRatio));
}

// The show-text descriptor in a type-50 data-channel message, as JSON; empty when malformed.
QJsonObject descriptorOf(const QByteArray &frame)
{
    if (frame.size() < 3 || uchar(frame.at(0)) != 50)
        return {};
    const int codeUnits = uchar(frame.at(1)) | uchar(frame.at(2)) << 8;
    if (frame.size() != 3 + 2 * codeUnits)
        return {};
    QString text;
    for (int index = 0; index < codeUnits; ++index)
        text.append(QChar(ushort(uchar(frame.at(3 + 2 * index)) | uchar(frame.at(4 + 2 * index)) << 8)));
    return QJsonDocument::fromJson(text.toUtf8()).object();
}

QJsonObject descriptor(const QString &text, bool isWrittenText, float cropRatio, const QString &token)
{
    return {{QStringLiteral("text"), text},
            {QStringLiteral("isWrittenText"), isWrittenText},
            {QStringLiteral("look"), QStringLiteral("0")},
            {QStringLiteral("speed"), 1.0},
            {QStringLiteral("cropRatio"), double(cropRatio)},
            {QStringLiteral("token"), token}};
}

// The candidate line with its address replaced: "candidate:<foundation> <component> <transport>
// <priority> <address> <port> typ ...".
QString withAddress(const QString &line, const QString &address)
{
    QStringList fields = line.split(QLatin1Char(' '));
    if (fields.size() > 4)
        fields[4] = address;
    return fields.join(QLatin1Char(' '));
}

// A type-1 message of the avatar: its text in UTF-16LE after the type byte.
QByteArray avatarResponse(const QString &text)
{
    QByteArray bytes(1, char(1));
    for (const QChar unit : text) {
        bytes.append(char(unit.unicode() & 0xFF));
        bytes.append(char(unit.unicode() >> 8));
    }
    return bytes;
}

const QByteArray SESSION_ESTABLISHED(1, char(0xFF));

// What the avatar peer received from the device, message by message. Made after the peer, it
// goes first, and with it whatever the peer still queued for it.
class PeerInbox : public QObject
{
public:
    explicit PeerInbox(AvatarPeer &peer)
    {
        connect(&peer, &AvatarPeer::messageReceived, this,
                [this](const QByteArray &bytes, bool) { messages << bytes; });
    }

    QList<QByteArray> messages;
};

// Waits for the condition without running the event loop, so that what is queued for the main
// thread stays queued meanwhile.
bool waitWithoutEvents(const std::function<bool()> &condition, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(1);
    }
    return true;
}

// Runs the event loop until everything queued for the receiver so far, and whatever that
// queued in turn, has been delivered.
bool settle(QObject &receiver)
{
    for (int round = 0; round < 2; ++round) {
        bool reached = false;
        QMetaObject::invokeMethod(&receiver, [&reached] { reached = true; }, Qt::QueuedConnection);
        if (!QTest::qWaitFor([&reached] { return reached; }, WAIT_MS))
            return false;
    }
    return true;
}

// Counts, on the emitting thread, every signal of the signalling client. Its connections come
// after the facade's, so at a count of n the first n signals are queued for the facade. They
// go with it, also when it goes before the facade.
class EmissionCounter : public QObject
{
public:
    explicit EmissionCounter(VSignsSignallingClient &client)
    {
        const auto count = [this] { ++emitted; };
        connect(&client, &VSignsSignallingClient::streamerReady, this, count, Qt::DirectConnection);
        connect(&client, &VSignsSignallingClient::offerReceived, this, count, Qt::DirectConnection);
        connect(&client, &VSignsSignallingClient::iceCandidateReceived, this, count, Qt::DirectConnection);
        connect(&client, &VSignsSignallingClient::signallingSessionFinished, this, count,
                Qt::DirectConnection);
    }

    std::atomic<int> emitted{0};
};

// Puts work into the main thread's queue right behind the facade's handling of the n-th offer
// (from 1, over all sessions) that the signalling client reports: on its reader thread, which
// emits the offer while the facade's connection, made before this one, has just queued it.
class AfterOffer : public QObject
{
public:
    explicit AfterOffer(VSignsSignallingClient &client)
    {
        connect(
            &client, &VSignsSignallingClient::offerReceived, this,
            [this] {
                const auto found = work.find(++offers);
                if (found != work.end())
                    QMetaObject::invokeMethod(this, found->second, Qt::QueuedConnection);
            },
            Qt::DirectConnection);
    }

    // Before the session starts: its reader thread only reads the work.
    void add(int offer, std::function<void()> job) { work[offer] = std::move(job); }

private:
    std::map<int, std::function<void()>> work;
    int offers = 0; // reader threads only, one after the other
};

bool hasPing(const FakeSignallingCall &call)
{
    for (const QByteArray &bytes : call.requests) {
        if (describe(bytes) == QLatin1String("ping"))
            return true;
    }
    return false;
}

// Hands what the device sent the service (its answer, its candidates) on to the avatar peer.
class DeviceToPeerRelay
{
public:
    // withCandidates false: the answer only, so that the peer knows no way to the device.
    explicit DeviceToPeerRelay(bool withCandidates = true) : withCandidates(withCandidates) {}

    void pump(AvatarPeer &peer, const FakeSignallingCall &call)
    {
        for (; relayed < call.requests.size(); ++relayed) {
            api::SignsSynthesisRequest request;
            const QByteArray &bytes = call.requests.at(relayed);
            if (!request.ParseFromArray(bytes.constData(), bytes.size()))
                continue;
            if (request.has_answer())
                answerApplied = peer.setAnswer(QString::fromStdString(request.answer().sdp()));
            else if (request.has_icecandidate() && withCandidates)
                peer.addIceCandidate(request.icecandidate().sdpmlineindex(),
                                     QString::fromStdString(request.icecandidate().candidate()));
        }
    }

    bool answerApplied = false;

private:
    const bool withCandidates;
    int relayed = 0;
};

QStringList methodsOf(QMetaMethod::MethodType type, QMetaMethod::Access access)
{
    const QMetaObject &meta = VSignsSynthesisFacade::staticMetaObject;
    QStringList names;
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
        const QMetaMethod method = meta.method(i);
        if (method.methodType() == type && method.access() == access)
            names << QString::fromLatin1(method.methodSignature());
    }
    return names;
}

QString privateNetworkError;

} // namespace

Q_DECLARE_METATYPE(StoredTokens)
Q_DECLARE_METATYPE(FakeSignallingScript)

class TstSignsSynthesisFacade : public QObject
{
    Q_OBJECT

private:
    TestCa ca{{QStringLiteral("localhost")}};
    FakeSignallingService service;
    std::unique_ptr<FakeHttpServer> tokenService;
    ClosedPort closedPort;
    std::unique_ptr<LogCapture> capture;
    QStringList logOfAllTests;

    std::unique_ptr<VSignsSynthesisFacade> facade;
    QList<CallState> states;
    // What became of each text given, in the order reported: shown (true) or dropped; and the
    // number that synthesizeSignsLanguage gave it.
    QList<bool> gone;
    QList<quint64> goneTexts;
    std::unique_ptr<QSignalSpy> tokensSpy;

    QString unreachableIceServer() const
    {
        return QStringLiteral("turn:127.0.0.1:%1?transport=tcp").arg(closedPort.port());
    }

    // signallingTarget: the fake service unless given.
    void makeFacade(const StoredTokens &stored, const QString &signallingTarget = QString())
    {
        const QDateTime now = QDateTime::currentDateTime();
        facade = std::make_unique<VSignsSynthesisFacade>(
            signallingTarget.isEmpty() ? QStringLiteral("localhost:%1").arg(service.port()) : signallingTarget,
            QStringLiteral("http://127.0.0.1:%1").arg(tokenService->port()),
            QString::fromUtf8(ca.caCertificatePem()), USERNAME, PASSWORD, stored.access,
            stored.refresh, expiry(now, stored.accessExpiresInS), expiry(now, stored.refreshExpiresInS));
        states.clear();
        connect(facade.get(), &VSignsSynthesisFacade::callStateChanged, this,
                [this] { states << facade->callState(); });
        gone.clear();
        goneTexts.clear();
        connect(facade.get(), &VSignsSynthesisFacade::pendingTextGone, this, [this](quint64 text, bool shown) {
            gone << shown;
            goneTexts << text;
        });
        tokensSpy = std::make_unique<QSignalSpy>(facade.get(), &VSignsSynthesisFacade::newTokens);
    }

    VSignsSignallingClient &signallingClientOf(VSignsSynthesisFacade &owner)
    {
        return *owner.findChild<VSignsSignallingClient *>();
    }

    // A session for "один" (typed, crop ratio 0.5) waiting for its streamer; the service holds
    // the call open and sends nothing.
    void openSession()
    {
        service.enqueue({{}, End::Never});
        makeFacade(VALID_TOKENS);
        facade->synthesizeSignsLanguage(QStringLiteral("один"), true, 0.5f);
        QCOMPARE(states, (QList<CallState>{CallState::AUTHORIZED, CallState::WAITING_FOR_STREAMER}));
        QTRY_COMPARE_WITH_TIMEOUT(describe(service.call(0)), QStringList{streamerLine("один", 0.5f)}, WAIT_MS);
    }

    // The receiver makes its WebRTC factory on a thread of its own after construction, and an
    // offer that comes before that is refused. Warm-up sessions, each with a valid offer, until
    // one is answered; then the session is ended as by a lost ICE connection, and everything
    // seen so far is forgotten. Tokens that the first text needs are fetched on the way.
    bool warmUp()
    {
        const QDeadlineTimer deadline(WAIT_MS);
        bool answered = false;
        while (!answered) {
            service.reset();
            service.enqueue({{streamerReady(unreachableIceServer()), offer(OFFER_SDP)}, End::Never});
            const int refusals = capture->count(CANT_SET_OFFER);
            facade->synthesizeSignsLanguage(QStringLiteral("разминка"), false, 0.5f);
            const bool decided = QTest::qWaitFor(
                [&] {
                    answered = service.callCount() > 0 && describe(service.call(0)).contains("answer");
                    return answered || capture->count(CANT_SET_OFFER) > refusals;
                },
                int(deadline.remainingTime()));
            if (!decided || !settle(*facade))
                return false;
        }
        QMetaObject::invokeMethod(facade.get(), "onCallFinished", Qt::QueuedConnection);
        if (!QTest::qWaitFor([this] { return service.call(0).ended; }, WAIT_MS) || !settle(*facade)
            || facade->callState() != CallState::AUTHORIZED)
            return false;
        service.reset();
        states.clear();
        gone.clear();
        goneTexts.clear();
        tokensSpy->clear();
        capture->clear();
        return true;
    }

    int indexOf(const QString &line, int from = 0) const { return capture->messages().indexOf(line, from); }

    // The avatar peer offers, gives its first candidates and the service passes them on; then a
    // text runs through the facade until the peer's data channel is open and the device's
    // candidates and answer have reached the peer.
    bool establish(AvatarPeer &peer, DeviceToPeerRelay &relay, const QString &text, bool isWrittenText,
                   float cropRatio, QString *why)
    {
        QList<QByteArray> responses;
        if (!startPeer(peer, &responses, why))
            return false;
        service.enqueue({responses, End::Never});
        facade->synthesizeSignsLanguage(text, isWrittenText, cropRatio);
        return waitForOpenChannel(peer, relay, 0, why);
    }

    // Starts the avatar peer; `responses`: what the service then says in a session, the streamer,
    // the peer's offer and its first candidates, at `candidateAddress` when one is given.
    bool startPeer(AvatarPeer &peer, QList<QByteArray> *responses, QString *why,
                   const QString &candidateAddress = QString())
    {
        QString offerSdp;
        QList<QByteArray> peerCandidates;
        // Its connections go with it: later candidates of the peer are found by the device's checks.
        const QObject context;
        connect(&peer, &AvatarPeer::offerReady, &context, [&offerSdp](const QString &sdp) { offerSdp = sdp; });
        connect(&peer, &AvatarPeer::iceCandidateReady, &context,
                [&peerCandidates, &candidateAddress](int index, const QString &mid, const QString &line) {
                    peerCandidates << candidate(candidateAddress.isEmpty() ? line : withAddress(line, candidateAddress),
                                                mid, index);
                });
        const auto fail = [why](const QString &reason) {
            *why = reason;
            return false;
        };
        if (!peer.start())
            return fail(QStringLiteral("peer: ") + peer.errorString());
        if (!QTest::qWaitFor([&] { return !offerSdp.isEmpty() && !peerCandidates.isEmpty(); }, WAIT_MS))
            return fail(QStringLiteral("no offer or candidate from the peer"));
        *responses = QList<QByteArray>{streamerReady(SILENT_ICE_SERVER), offer(offerSdp)} + peerCandidates;
        return true;
    }

    // Until the device's candidates and answer of session `callIndex` have reached the peer and
    // the peer's data channel is open.
    bool waitForOpenChannel(AvatarPeer &peer, DeviceToPeerRelay &relay, int callIndex, QString *why)
    {
        const bool open = QTest::qWaitFor(
            [&] {
                if (service.callCount() > callIndex)
                    relay.pump(peer, service.call(callIndex));
                return relay.answerApplied && peer.isDataChannelOpen();
            },
            WAIT_MS);
        if (open)
            return true;
        *why = QStringLiteral("no open channel; answer applied %1, peer: %2")
                   .arg(relay.answerApplied)
                   .arg(peer.errorString());
        return false;
    }

    // With the service working, a text given now (not typed, crop ratio 0.25) opens session
    // `callIndex` with the avatar peer: the descriptor that the peer then receives first.
    QJsonObject signedByPeer(AvatarPeer &peer, const PeerInbox &inbox, int callIndex, const QString &text,
                             QString *why)
    {
        QList<QByteArray> responses;
        if (!startPeer(peer, &responses, why))
            return {};
        service.enqueue({responses, End::Never});
        facade->synthesizeSignsLanguage(text, false, 0.25f);
        DeviceToPeerRelay relay;
        if (!waitForOpenChannel(peer, relay, callIndex, why))
            return {};
        if (!peer.sendBinary(SESSION_ESTABLISHED)
            || !QTest::qWaitFor([&inbox] { return !inbox.messages.isEmpty(); }, WAIT_MS)) {
            *why = QStringLiteral("no descriptor; peer: ") + peer.errorString();
            return {};
        }
        return descriptorOf(inbox.messages.first());
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(pollGrpcConnectionsOnlyForTheirCalls());
        capture = std::make_unique<LogCapture>();
        QVERIFY2(ca.create(), qPrintable(ca.errorString()));
        QVERIFY(closedPort.isValid());
        // Loopback only, whatever proxy the environment names.
        qputenv("no_grpc_proxy", "localhost,127.0.0.1");
        qputenv("no_proxy", "localhost,127.0.0.1");
        QVERIFY(service.start(ca));
    }

    void cleanupTestCase() { capture.reset(); }

    void init()
    {
        service.reset();
        tokenService = std::make_unique<FakeHttpServer>();
        QVERIFY(tokenService->listen());
        tokenService->setResponse(SIGN_IN_PATH, 200, tokensBody());
        tokenService->setResponse(REFRESH_PATH, 200, tokensBody());
        capture->clear();
    }

    void cleanup()
    {
        facade.reset();
        tokensSpy.reset();
        tokenService.reset();
        logOfAllTests << capture->messages();
        capture->clear();
    }

    // What QML and the debug stream see of the class.
    void metaObject()
    {
        const QMetaEnum states = QMetaEnum::fromType<CallState>();
        QVERIFY(states.isScoped());
        QStringList keys;
        for (int index = 0; index < states.keyCount(); ++index)
            keys << QStringLiteral("%1=%2").arg(QLatin1String(states.key(index))).arg(states.value(index));
        QCOMPARE(keys, (QStringList{"UNAUTHORIZED=0", "AUTHORIZING=1", "AUTHORIZED=2",
                                    "WAITING_FOR_STREAMER=3", "ESTABLISHING_VIDEO_CONNECTION=4",
                                    "STREAMING=5"}));
        QCOMPARE(methodsOf(QMetaMethod::Signal, QMetaMethod::Public),
                 (QStringList{"callStateChanged()", "newTokens(QString,QString,QDateTime,QDateTime)",
                              "pendingTextGone(qulonglong,bool)"}));
        QCOMPARE(methodsOf(QMetaMethod::Slot, QMetaMethod::Private),
                 (QStringList{"onStreamerReady(QString,QString,QString)", "onOfferReceived(QString)",
                              "onRemoteIceCandidateReceived(QString,QString,int)",
                              "onSignallingSessionFinished(bool)", "onCallAnswerReady(QString)",
                              "onLocalIceCandidateReady(QString,int,QString)", "onCallFinished()",
                              "onAnimationStarted()", "onAnimationFinished()",
                              "onPixelStreamingSessionEstablished()", "onAuthorizationError(bool)",
                              "onTokensReceived(QString,QString,QDateTime,QDateTime)"}));
        QCOMPARE(VSignsSynthesisFacade::staticMetaObject.propertyCount(),
                 VSignsSynthesisFacade::staticMetaObject.propertyOffset());
        QCOMPARE(VSignsSynthesisFacade::LOG_TAG, QStringLiteral("[VSignsSynthesisFacade]"));
        QCOMPARE(VSignsSynthesisFacade::MODEL_LOOK_ID, QStringLiteral("0"));
    }

    // Valid stored tokens do not make it valid: no request is made until a text comes.
    void startsUnauthorized()
    {
        makeFacade(VALID_TOKENS);
        QCOMPARE(facade->callState(), CallState::UNAUTHORIZED);
        VVideoRenderer *const renderer = facade->getRemoteVideoRenderer();
        QVERIFY(renderer);
        QCOMPARE(renderer->parent(), facade.get());
        QVERIFY(settle(*facade));
        QCOMPARE(tokenService->requests().size(), 0);
        QCOMPARE(service.callCount(), 0);
        QVERIFY(states.isEmpty());
    }

    void login_data()
    {
        QTest::addColumn<StoredTokens>("stored");
        QTest::addColumn<QByteArray>("requestPath"); // empty: no token request
        QTest::addColumn<QJsonObject>("requestBody");
        QTest::addColumn<QString>("loginLine");

        QTest::newRow("access token valid for an hour")
            << VALID_TOKENS << QByteArray() << QJsonObject() << TOKEN_VALID_LINE;
        QTest::newRow("access token valid for 10 s: refresh")
            << StoredTokens{STORED_ACCESS, 10, STORED_REFRESH, 86400} << REFRESH_PATH << REFRESH_BODY
            << REFRESHING_LINE;
        QTest::newRow("access token ending at the margin counts as expired")
            << StoredTokens{STORED_ACCESS, 15, STORED_REFRESH, 86400} << REFRESH_PATH << REFRESH_BODY
            << REFRESHING_LINE;
        QTest::newRow("access token expired an hour ago: refresh")
            << StoredTokens{STORED_ACCESS, -3600, STORED_REFRESH, 86400} << REFRESH_PATH << REFRESH_BODY
            << REFRESHING_LINE;
        QTest::newRow("empty access token with a future expiry: refresh")
            << StoredTokens{QString(), 3600, STORED_REFRESH, 86400} << REFRESH_PATH << REFRESH_BODY
            << REFRESHING_LINE;
        QTest::newRow("refresh token ending within the margin: sign in")
            << StoredTokens{STORED_ACCESS, -60, STORED_REFRESH, 10} << SIGN_IN_PATH << SIGN_IN_BODY
            << SIGNING_IN_LINE;
        QTest::newRow("refresh token expired: sign in")
            << StoredTokens{STORED_ACCESS, -60, STORED_REFRESH, -1} << SIGN_IN_PATH << SIGN_IN_BODY
            << SIGNING_IN_LINE;
        QTest::newRow("empty refresh token with a future expiry: sign in")
            << StoredTokens{QString(), NO_EXPIRY, QString(), 86400} << SIGN_IN_PATH << SIGN_IN_BODY
            << SIGNING_IN_LINE;
        QTest::newRow("nothing stored: sign in")
            << StoredTokens{QString(), NO_EXPIRY, QString(), NO_EXPIRY} << SIGN_IN_PATH << SIGN_IN_BODY
            << SIGNING_IN_LINE;
    }

    // A text finds a usable token, or refreshes it, or signs in; the session then carries the
    // text and the token that is current.
    void login()
    {
        QFETCH(StoredTokens, stored);
        QFETCH(QByteArray, requestPath);
        QFETCH(QJsonObject, requestBody);
        QFETCH(QString, loginLine);

        makeFacade(stored);
        const QDateTime before = QDateTime::currentDateTime();
        facade->synthesizeSignsLanguage(QStringLiteral("Привет"), false, 0.5f);
        QCOMPARE(capture->count(loginLine), 1);
        QCOMPARE(capture->count(TAG + QStringLiteral("New text to show:  \"Привет\" It was written:  false "
                                                      "Crop ratio:  0.5")),
                 1);

        if (requestPath.isEmpty()) {
            // Straight on, within the call: no request, no new tokens.
            QCOMPARE(states, (QList<CallState>{CallState::AUTHORIZED, CallState::WAITING_FOR_STREAMER}));
            QCOMPARE(capture->count(STARTING_LINE), 1);
            QVERIFY(indexOf(stateLine("AUTHORIZED")) < indexOf(stateLine("WAITING_FOR_STREAMER")));
            QTRY_COMPARE_WITH_TIMEOUT(describe(service.call(0)), QStringList{streamerLine("Привет", 0.5f)}, WAIT_MS);
            QCOMPARE(service.call(0).metadata.values("authorization"),
                     QList<QByteArray>{"Bearer " + STORED_ACCESS.toUtf8()});
            QVERIFY(settle(*facade));
            QCOMPARE(tokenService->requests().size(), 0);
            QCOMPARE(tokensSpy->size(), 0);
            return;
        }

        QCOMPARE(states, QList<CallState>{CallState::AUTHORIZING});
        QCOMPARE(service.callCount(), 0);
        QVERIFY(tokenService->waitForRequests(requestPath, 1, WAIT_MS));
        QCOMPARE(tokenService->requests().size(), 1);
        QCOMPARE(QJsonDocument::fromJson(tokenService->requests().first().body).object(), requestBody);

        // The new tokens are reported and the session opens with the new access token.
        QTRY_COMPARE_WITH_TIMEOUT(tokensSpy->size(), 1, WAIT_MS);
        const QDateTime after = QDateTime::currentDateTime();
        const QList<QVariant> reported = tokensSpy->first();
        QCOMPARE(reported.at(0).toString(), NEW_ACCESS);
        QCOMPARE(reported.at(1).toString(), NEW_REFRESH);
        const QDateTime accessExpires = reported.at(2).toDateTime();
        const QDateTime refreshExpires = reported.at(3).toDateTime();
        QVERIFY(accessExpires >= before.addSecs(NEW_ACCESS_EXPIRES_S) && accessExpires <= after.addSecs(NEW_ACCESS_EXPIRES_S));
        QVERIFY(refreshExpires >= before.addSecs(NEW_REFRESH_EXPIRES_S) && refreshExpires <= after.addSecs(NEW_REFRESH_EXPIRES_S));
        QCOMPARE(states, (QList<CallState>{CallState::AUTHORIZING, CallState::WAITING_FOR_STREAMER}));
        QTRY_COMPARE_WITH_TIMEOUT(describe(service.call(0)), QStringList{streamerLine("Привет", 0.5f)}, WAIT_MS);
        QCOMPARE(service.call(0).metadata.values("authorization"),
                 QList<QByteArray>{"Bearer " + NEW_ACCESS.toUtf8()});
        QCOMPARE(capture->count(TEXT_EMPTY), 0);
    }

    // A second text while the token request is under way waits with the first.
    void textWhileAuthorizing()
    {
        tokenService->setHanging(true);
        makeFacade({QString(), NO_EXPIRY, QString(), NO_EXPIRY});
        facade->synthesizeSignsLanguage(QStringLiteral("один"), true, 0.5f);
        facade->synthesizeSignsLanguage(QStringLiteral("два"), false, 0.25f);
        QCOMPARE(capture->count(appendedLine(QStringLiteral("один два"))), 1);
        QCOMPARE(capture->count(AUTHORIZING_LINE), 0);
        QVERIFY(tokenService->waitForRequests(SIGN_IN_PATH, 1, WAIT_MS));
        QCOMPARE(states, QList<CallState>{CallState::AUTHORIZING});
        QCOMPARE(tokenService->requests().size(), 1);
    }

    void authorizationError_data()
    {
        QTest::addColumn<StoredTokens>("stored");
        QTest::addColumn<QByteArray>("requestPath");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("wiped");
        // The request of the next text: login() again, with what is left.
        QTest::addColumn<QByteArray>("nextPath");
        QTest::addColumn<QJsonObject>("nextBody");

        const StoredTokens nearExpiry{STORED_ACCESS, 10, STORED_REFRESH, 86400};
        const StoredTokens nothing{QString(), NO_EXPIRY, QString(), NO_EXPIRY};
        QTest::newRow("401 to a refresh wipes both tokens")
            << nearExpiry << REFRESH_PATH << 401 << true << SIGN_IN_PATH << SIGN_IN_BODY;
        QTest::newRow("401 to a sign-in with an expired access token")
            << StoredTokens{STORED_ACCESS, -60, QString(), NO_EXPIRY} << SIGN_IN_PATH << 401 << true
            << SIGN_IN_PATH << SIGN_IN_BODY;
        // Nothing changes, so nothing is reported: the settings are not written again.
        QTest::newRow("401 to a sign-in with nothing stored: nothing to wipe")
            << nothing << SIGN_IN_PATH << 401 << false << SIGN_IN_PATH << SIGN_IN_BODY;
        // Kept, it would be refused at every try and the password never asked.
        QTest::newRow("401 with only a refresh token held drops it")
            << StoredTokens{QString(), NO_EXPIRY, STORED_REFRESH, 86400} << REFRESH_PATH << 401 << true
            << SIGN_IN_PATH << SIGN_IN_BODY;
        QTest::newRow("401 to a refresh after an expired access token")
            << StoredTokens{STORED_ACCESS, -3600, STORED_REFRESH, 86400} << REFRESH_PATH << 401 << true
            << SIGN_IN_PATH << SIGN_IN_BODY;
        QTest::newRow("500 to a refresh keeps the tokens")
            << nearExpiry << REFRESH_PATH << 500 << false << REFRESH_PATH << REFRESH_BODY;
        QTest::newRow("500 to a sign-in")
            << nothing << SIGN_IN_PATH << 500 << false << SIGN_IN_PATH << SIGN_IN_BODY;
    }

    void authorizationError()
    {
        QFETCH(StoredTokens, stored);
        QFETCH(QByteArray, requestPath);
        QFETCH(int, status);
        QFETCH(bool, wiped);
        QFETCH(QByteArray, nextPath);
        QFETCH(QJsonObject, nextBody);

        tokenService->setResponse(requestPath, status, QByteArray());
        makeFacade(stored);
        const QDateTime before = QDateTime::currentDateTime();
        facade->synthesizeSignsLanguage(QStringLiteral("Привет"), false, 0.5f);
        QTRY_COMPARE_WITH_TIMEOUT(states, (QList<CallState>{CallState::AUTHORIZING, CallState::UNAUTHORIZED}),
                                  WAIT_MS);
        QVERIFY(settle(*facade));
        const QDateTime after = QDateTime::currentDateTime();
        QCOMPARE(capture->count(AUTHORIZATION_FAILED), 1);
        QCOMPARE(service.callCount(), 0);
        QCOMPARE(gone, QList<bool>{false});

        if (wiped) {
            QCOMPARE(tokensSpy->size(), 1);
            const QList<QVariant> reported = tokensSpy->first();
            QCOMPARE(reported.at(0).toString(), QString());
            QCOMPARE(reported.at(1).toString(), QString());
            for (const QVariant &value : reported.mid(2)) {
                const QDateTime expires = value.toDateTime();
                QVERIFY2(expires >= before.addSecs(-1) && expires <= after.addSecs(-1),
                         qPrintable(expires.toString(Qt::ISODateWithMs)));
            }
        } else {
            QCOMPARE(tokensSpy->size(), 0);
        }

        // The text was dropped: the next one asks again, alone.
        tokenService->clearRequests();
        tokenService->setResponse(nextPath, 200, tokensBody());
        facade->synthesizeSignsLanguage(QStringLiteral("снова"), true, 0.25f);
        QCOMPARE(capture->countContaining(QStringLiteral("Appending text")), 0);
        QVERIFY(tokenService->waitForRequests(nextPath, 1, WAIT_MS));
        QCOMPARE(tokenService->requests().size(), 1);
        QCOMPARE(QJsonDocument::fromJson(tokenService->requests().first().body).object(), nextBody);
        QTRY_COMPARE_WITH_TIMEOUT(describe(service.call(0)), QStringList{streamerLine("снова", 0.25f)}, WAIT_MS);
    }

    // Texts given while a session waits for its streamer are appended with one blank; a session
    // that the service ends after a response starts again with the whole waiting text and the
    // first text's crop ratio.
    void textsDuringSessionAreAppended()
    {
        service.enqueue({{UNKNOWN_RESPONSE}, End::AfterResponses});
        service.enqueue({{}, End::Never});
        makeFacade(VALID_TOKENS);
        // One after the other within one pass of the event loop: the session's end is still
        // queued meanwhile.
        facade->synthesizeSignsLanguage(QStringLiteral("один"), true, 0.5f);
        facade->synthesizeSignsLanguage(QStringLiteral("два"), false, 0.25f);
        facade->synthesizeSignsLanguage(QStringLiteral("три"), false, 0.75f);
        QCOMPARE(capture->count(appendedLine(QStringLiteral("один два"))), 1);
        QCOMPARE(capture->count(appendedLine(QStringLiteral("один два три"))), 1);
        QCOMPARE(capture->count(WAITING_LINE), 0);
        QCOMPARE(states, (QList<CallState>{CallState::AUTHORIZED, CallState::WAITING_FOR_STREAMER}));

        QTRY_COMPARE_WITH_TIMEOUT(service.callCount(), 2, WAIT_MS);
        QCOMPARE(describe(service.call(0)), QStringList{streamerLine("один", 0.5f)});
        QTRY_COMPARE_WITH_TIMEOUT(describe(service.call(1)), QStringList{streamerLine("один два три", 0.5f)},
                                  WAIT_MS);
        QCOMPARE(capture->count(RESTARTING), 1);
        QCOMPARE(states, (QList<CallState>{CallState::AUTHORIZED, CallState::WAITING_FOR_STREAMER,
                                           CallState::WAITING_FOR_STREAMER}));
        QCOMPARE(service.call(1).metadata.values("authorization"),
                 QList<QByteArray>{"Bearer " + STORED_ACCESS.toUtf8()});
    }

    void sessionEnd_data()
    {
        QTest::addColumn<FakeSignallingScript>("script");
        QTest::addColumn<QList<CallState>>("statesAfterEnd");
        QTest::addColumn<bool>("restarted");

        // A refusal of the token itself signs in afresh: refusedTokenSignsInAfresh.
        const grpc::Status refused(grpc::StatusCode::PERMISSION_DENIED, "no signing for this account");
        // Nothing was shown: again after a pause (unshownSessionsBackOff).
        QTest::newRow("ends after a response of no kind: restart")
            << FakeSignallingScript{{UNKNOWN_RESPONSE}, End::AfterResponses}
            << QList<CallState>{CallState::WAITING_FOR_STREAMER} << true;
        QTest::newRow("ends after the streamer: restart")
            << FakeSignallingScript{{streamerReady(unreachableIceServer())}, End::AfterResponses}
            << QList<CallState>{CallState::ESTABLISHING_VIDEO_CONNECTION, CallState::WAITING_FOR_STREAMER}
            << true;
        QTest::newRow("ends with an error after a response: still restart")
            << FakeSignallingScript{{UNKNOWN_RESPONSE}, End::AfterResponses,
                                    grpc::Status(grpc::StatusCode::INTERNAL, "gone")}
            << QList<CallState>{CallState::WAITING_FOR_STREAMER} << true;
        QTest::newRow("refused at once: text dropped")
            << FakeSignallingScript{{}, End::AtOnce, refused}
            << QList<CallState>{CallState::AUTHORIZED} << false;
    }

    void sessionEnd()
    {
        QFETCH(FakeSignallingScript, script);
        QFETCH(QList<CallState>, statesAfterEnd);
        QFETCH(bool, restarted);

        service.enqueue(script);
        service.enqueue({{}, End::Never});
        makeFacade(VALID_TOKENS);
        facade->synthesizeSignsLanguage(QStringLiteral("один"), true, 0.5f);
        const QList<CallState> expected =
            QList<CallState>{CallState::AUTHORIZED, CallState::WAITING_FOR_STREAMER} + statesAfterEnd;
        QTRY_COMPARE_WITH_TIMEOUT(states, expected, WAIT_MS);
        QTRY_COMPARE_WITH_TIMEOUT(capture->count(SESSION_FINISHED), 1, WAIT_MS);

        if (restarted) {
            QTRY_COMPARE_WITH_TIMEOUT(capture->count(RESTARTING), 1, WAIT_MS);
            QCOMPARE(capture->count(RESTART_PAUSED + QStringLiteral(" 1000 ms.")), 1);
            QTRY_COMPARE_WITH_TIMEOUT(describe(service.call(1)), QStringList{streamerLine("один", 0.5f)}, WAIT_MS);
            QVERIFY(gone.isEmpty());
            return;
        }
        QVERIFY(settle(*facade));
        QCOMPARE(capture->count(RESTARTING), 0);
        QCOMPARE(service.callCount(), 1);
        QCOMPARE(gone, QList<bool>{false});
        // Dropped: the next text is alone in a new session.
        facade->synthesizeSignsLanguage(QStringLiteral("новый"), false, 0.25f);
        QCOMPARE(capture->countContaining(QStringLiteral("Appending text")), 0);
        QTRY_COMPARE_WITH_TIMEOUT(describe(service.call(1)), QStringList{streamerLine("новый", 0.25f)}, WAIT_MS);
        QCOMPARE(tokenService->requests().size(), 0);
    }

    void refusedTokenSignsInAfresh_data()
    {
        QTest::addColumn<bool>("refusedAgain");
        QTest::newRow("the new token is taken") << false;
        QTest::newRow("the new token is refused too: the text goes") << true;
    }

    // The service refuses a session's access token that its expiry still calls valid (revoked):
    // the device signs in afresh, once, and the waiting text opens a session with the new token.
    void refusedTokenSignsInAfresh()
    {
        QFETCH(bool, refusedAgain);
        const grpc::Status refused(grpc::StatusCode::UNAUTHENTICATED, "token revoked");
        service.enqueue({{}, End::AtOnce, refused});
        service.enqueue(refusedAgain ? FakeSignallingScript{{}, End::AtOnce, refused} : FakeSignallingScript{{}, End::Never});
        service.setDefaultScript({{}, End::AtOnce, refused});
        makeFacade(VALID_TOKENS);
        facade->synthesizeSignsLanguage(QStringLiteral("один"), true, 0.5f);
        QTRY_COMPARE_WITH_TIMEOUT(service.callCount(), 2, WAIT_MS);
        // A refused call takes no request.
        if (!refusedAgain)
            QTRY_COMPARE_WITH_TIMEOUT(describe(service.call(1)), QStringList{streamerLine("один", 0.5f)}, WAIT_MS);
        QCOMPARE(service.call(0).metadata.values("authorization"), QList<QByteArray>{"Bearer " + STORED_ACCESS.toUtf8()});
        QCOMPARE(service.call(1).metadata.values("authorization"), QList<QByteArray>{"Bearer " + NEW_ACCESS.toUtf8()});
        // A sign-in, although the refresh token is valid: the service refused what the old
        // sign-in gave.
        QCOMPARE(tokenService->requests().size(), 1);
        QCOMPARE(tokenService->countTo(SIGN_IN_PATH), 1);
        QCOMPARE(capture->count(TOKEN_REFUSED), 1);
        QCOMPARE(tokensSpy->size(), 1);

        if (!refusedAgain) {
            QVERIFY(settle(*facade));
            QCOMPARE(facade->callState(), CallState::WAITING_FOR_STREAMER);
            QVERIFY(gone.isEmpty());
            return;
        }
        QTRY_COMPARE_WITH_TIMEOUT(gone, QList<bool>{false}, WAIT_MS);
        QVERIFY(settle(*facade));
        QCOMPARE(facade->callState(), CallState::AUTHORIZED);
        QCOMPARE(service.callCount(), 2);
        QCOMPARE(tokenService->requests().size(), 1);
        QCOMPARE(capture->count(TOKEN_REFUSED), 1);

        // The next text has its own fresh sign-in.
        facade->synthesizeSignsLanguage(QStringLiteral("два"), false, 0.25f);
        QTRY_COMPARE_WITH_TIMEOUT(gone, (QList<bool>{false, false}), WAIT_MS);
        QCOMPARE(service.callCount(), 4);
        QCOMPARE(tokenService->countTo(SIGN_IN_PATH), 2);
    }

    void unshownSessionsBackOff_data()
    {
        QTest::addColumn<FakeSignallingScript>("script");
        QTest::addColumn<bool>("tokenRefused");

        QTest::newRow("the streamer, then the end")
            << FakeSignallingScript{{streamerReady(unreachableIceServer())}, End::AfterResponses} << false;
        QTest::newRow("the streamer, then the streamer lost")
            << FakeSignallingScript{{streamerReady(unreachableIceServer())}, End::AfterResponses,
                                    grpc::Status(grpc::StatusCode::INTERNAL, "streamer lost")}
            << false;
        QTest::newRow("an answer, then the token refused")
            << FakeSignallingScript{{UNKNOWN_RESPONSE}, End::AfterResponses,
                                    grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "token revoked")}
            << true;
    }

    // Every session ends after the service's answer but before the text is shown: each starts
    // again after a longer pause, and after a few the text is reported unshown; a refused token
    // ends the session as a refusal, with one sign-in afresh. Then the service works again and
    // the next text is shown, in one session.
    void unshownSessionsBackOff()
    {
        QFETCH(FakeSignallingScript, script);
        QFETCH(bool, tokenRefused);
        if (!privateNetworkError.isEmpty())
            SET_UP_FAILED(qPrintable(QStringLiteral("no private network: ") + privateNetworkError));
        AvatarPeer peer(AvatarPeer::Options{});
        const PeerInbox inbox(peer);
        makeFacade(VALID_TOKENS);
        QVERIFY(warmUp());
        service.setDefaultScript(script);

        facade->synthesizeSignsLanguage(QStringLiteral("один"), true, 0.5f);
        QTRY_COMPARE_WITH_TIMEOUT(gone, QList<bool>{false}, GIVE_UP_WAIT_MS);
        QVERIFY(settle(*facade));
        const int sessions = service.callCount();
        QVERIFY2(sessions <= MAX_SESSIONS_A_MINUTE, qPrintable(QString::number(sessions)));
        QCOMPARE(facade->callState(), CallState::AUTHORIZED);
        if (tokenRefused) {
            QCOMPARE(sessions, 2);
            QCOMPARE(capture->count(TOKEN_REFUSED), 1);
            QCOMPARE(tokenService->requests().size(), 1);
            QCOMPARE(tokenService->countTo(SIGN_IN_PATH), 1);
            QCOMPARE(service.call(1).metadata.values("authorization"),
                     QList<QByteArray>{"Bearer " + NEW_ACCESS.toUtf8()});
            QCOMPARE(capture->countContaining(RESTART_PAUSED), 0);
        } else {
            QCOMPARE(sessions, 5);
            for (const int pauseMs : {1000, 2000, 4000, 8000})
                QCOMPARE(capture->count(RESTART_PAUSED + QStringLiteral(" %1 ms.").arg(pauseMs)), 1);
            QCOMPARE(capture->countContaining(RESTART_PAUSED), 4);
            QCOMPARE(capture->count(GIVEN_UP), 1);
            QCOMPARE(tokenService->requests().size(), 0);
        }
        for (int index = 0; index < sessions; ++index)
            QCOMPARE(describe(service.call(index)), QStringList{streamerLine("один", 0.5f)});

        service.setDefaultScript({});
        QString why;
        const QJsonObject shown = signedByPeer(peer, inbox, sessions, QStringLiteral("снова"), &why);
        QVERIFY2(!shown.isEmpty(), qPrintable(why));
        QCOMPARE(shown, descriptor(QStringLiteral("снова"), false, 0.25f, tokenRefused ? NEW_ACCESS : STORED_ACCESS));
        QCOMPARE(gone, (QList<bool>{false, true}));
        QCOMPARE(service.callCount(), sessions + 1);
    }

    void sessionStepBounded_data()
    {
        QTest::addColumn<bool>("established"); // the silence comes after the first text was sent
        QTest::addColumn<QString>("line");

        QTest::newRow("the streamer, then no offer") << false << NO_STREAMING_SESSION;
        QTest::newRow("a text sent, then no end of its animation") << true << NO_ANIMATION_END;
    }

    // The service or the avatar falls silent half-way through a session: the session ends at its
    // step's bound with its line, and the texts that wait are reported unshown; the next text
    // opens a new session and is shown.
    void sessionStepBounded()
    {
        QFETCH(bool, established);
        QFETCH(QString, line);
        if (!privateNetworkError.isEmpty())
            SET_UP_FAILED(qPrintable(QStringLiteral("no private network: ") + privateNetworkError));
        AvatarPeer silent(AvatarPeer::Options{});
        AvatarPeer peer(AvatarPeer::Options{});
        const PeerInbox inbox(peer);
        makeFacade(VALID_TOKENS);
        // Shortened for the step that falls silent only, after the warm-up.
        VSignsSynthesisFacade::SessionLimits limits;
        if (established) {
            limits.animationWaitMs = SHORT_BOUND_MS;
            limits.animationWaitPerCharacterMs = 0;
        } else {
            limits.connectionWaitMs = SHORT_BOUND_MS;
        }
        QVERIFY(warmUp());
        facade->setSessionLimits(limits);

        QString why;
        if (established) {
            DeviceToPeerRelay relay;
            QVERIFY2(establish(silent, relay, QStringLiteral("один"), true, 0.5f, &why), qPrintable(why));
            QVERIFY(silent.sendBinary(SESSION_ESTABLISHED));
            QTRY_COMPARE_WITH_TIMEOUT(gone, QList<bool>{true}, WAIT_MS);
        } else {
            service.enqueue({{streamerReady(unreachableIceServer())}, End::Never});
            facade->synthesizeSignsLanguage(QStringLiteral("один"), true, 0.5f);
            QTRY_COMPARE_WITH_TIMEOUT(facade->callState(), CallState::ESTABLISHING_VIDEO_CONNECTION, WAIT_MS);
        }
        // Waits behind the silent step.
        facade->synthesizeSignsLanguage(QStringLiteral("два"), false, 0.5f);
        QTRY_COMPARE_WITH_TIMEOUT(capture->count(line), 1, WAIT_MS);
        QCOMPARE(gone, established ? (QList<bool>{true, false}) : (QList<bool>{false, false}));
        QCOMPARE(facade->callState(), CallState::AUTHORIZED);
        QTRY_VERIFY_WITH_TIMEOUT(service.call(0).ended, WAIT_MS);
        QVERIFY(service.call(0).cancelled);

        facade->setSessionLimits({});
        const QJsonObject shown = signedByPeer(peer, inbox, 1, QStringLiteral("три"), &why);
        QVERIFY2(!shown.isEmpty(), qPrintable(why));
        QCOMPARE(shown, descriptor(QStringLiteral("три"), false, 0.25f, STORED_ACCESS));
        // Sent, the first text no longer waited: only an unsent one is appended to.
        QCOMPARE(capture->countContaining(QStringLiteral("Appending text")), established ? 0 : 1);
        QCOMPARE(gone.size(), 3);
        QCOMPARE(gone.last(), true);
        QCOMPARE(service.callCount(), 2);
    }

    // Two sessions end before the text is shown, the third shows it: the next text that the
    // service fails gets its five sessions anew, not what was left of the first one's.
    void restartsCountAnewOnceATextIsShown()
    {
        if (!privateNetworkError.isEmpty())
            SET_UP_FAILED(qPrintable(QStringLiteral("no private network: ") + privateNetworkError));
        AvatarPeer peer(AvatarPeer::Options{});
        const PeerInbox inbox(peer);
        makeFacade(VALID_TOKENS);
        QVERIFY(warmUp());
        VSignsSynthesisFacade::SessionLimits limits;
        limits.firstRestartPauseMs = 100;
        limits.longestRestartPauseMs = 400;
        // The shown text's session then ends without its end of animation.
        limits.animationWaitMs = 500;
        limits.animationWaitPerCharacterMs = 0;
        facade->setSessionLimits(limits);
        const FakeSignallingScript unshown{{streamerReady(unreachableIceServer())}, End::AfterResponses};
        service.enqueue(unshown);
        service.enqueue(unshown);

        QString why;
        const QJsonObject shown = signedByPeer(peer, inbox, 2, QStringLiteral("один"), &why);
        QVERIFY2(!shown.isEmpty(), qPrintable(why));
        QTRY_COMPARE_WITH_TIMEOUT(gone, QList<bool>{true}, WAIT_MS);
        QTRY_COMPARE_WITH_TIMEOUT(facade->callState(), CallState::AUTHORIZED, WAIT_MS);
        QVERIFY(settle(*facade));
        QCOMPARE(service.callCount(), 3);

        service.setDefaultScript(unshown);
        facade->synthesizeSignsLanguage(QStringLiteral("два"), false, 0.5f);
        QTRY_COMPARE_WITH_TIMEOUT(gone, (QList<bool>{true, false}), WAIT_MS);
        QCOMPARE(service.callCount() - 3, 5);
        QCOMPARE(capture->count(GIVEN_UP), 1);
    }

    // The avatar's candidates and the device's wait until the answer has gone out; then the
    // avatar's are applied, before the device's are sent, each in arrival order. Candidates held
    // from before the offer go with it.
    void candidatesBufferedUntilAnswerSent()
    {
        // An unparsable candidate is refused by the receiver: its warning shows when it was applied.
        const QString refused = QStringLiteral("candidate:garbage");
        const QString remote = QStringLiteral("candidate:1 1 udp 2122260223 127.0.0.1 %1 typ host generation 0 "
                                              "ufrag Uf9s3cr3t")
                                   .arg(closedPort.port());
        const QString stale = QStringLiteral("candidate:900 1 udp 2122260223 192.0.2.50 50000 typ host");
        const QString first = QStringLiteral("candidate:901 1 udp 2122260223 192.0.2.51 50001 typ host");
        const QString second = QStringLiteral("candidate:902 1 tcp 1518280447 192.0.2.52 9 typ host tcptype active");
        const QString late = QStringLiteral("candidate:903 1 udp 2122260223 192.0.2.53 50003 typ host");

        makeFacade(VALID_TOKENS);
        QVERIFY(warmUp());
        service.enqueue({{streamerReady(unreachableIceServer()), offer(OFFER_SDP), candidate(refused, "0", 0),
                          candidate(remote, "0", 0)},
                         End::Never});
        EmissionCounter counter(signallingClientOf(*facade));
        facade->synthesizeSignsLanguage(QStringLiteral("один"), true, 0.5f);
        // Left from an earlier negotiation; the offer drops it.
        QMetaObject::invokeMethod(facade.get(), "onLocalIceCandidateReady", Qt::DirectConnection,
                                  Q_ARG(QString, "0"), Q_ARG(int, 0), Q_ARG(QString, stale));
        // All four responses queued before the main thread handles the first of them; the device's
        // own two candidates behind them, while the answer is still to be made.
        QVERIFY(waitWithoutEvents([&counter] { return counter.emitted >= 4; }, WAIT_MS));
        QMetaObject::invokeMethod(facade.get(), "onLocalIceCandidateReady", Qt::QueuedConnection,
                                  Q_ARG(QString, "0"), Q_ARG(int, 0), Q_ARG(QString, first));
        QMetaObject::invokeMethod(facade.get(), "onLocalIceCandidateReady", Qt::QueuedConnection,
                                  Q_ARG(QString, "1"), Q_ARG(int, 1), Q_ARG(QString, second));

        QTRY_COMPARE_WITH_TIMEOUT(describe(service.call(0)),
                                  (QStringList{streamerLine("один", 0.5f), "answer",
                                               "candidate " + first + " mid=0 index=0",
                                               "candidate " + second + " mid=1 index=1"}),
                                  WAIT_MS);
        QVERIFY(settle(*facade));
        QCOMPARE(states, (QList<CallState>{CallState::AUTHORIZED, CallState::WAITING_FOR_STREAMER,
                                           CallState::ESTABLISHING_VIDEO_CONNECTION}));
        QCOMPARE(capture->count(REMOTE_STORED), 2);
        QCOMPARE(capture->count(LOCAL_STORED), 3);
        QCOMPARE(capture->count(CANT_ADD_REMOTE), 1);
        QCOMPARE(capture->count(OFFER_LINE), 1);
        // Held until the answer had gone; the avatar's applied before the device's were sent.
        const int answerAt = indexOf(SIGNALLING_ANSWER);
        const int lastStoredAt = capture->messages().lastIndexOf(LOCAL_STORED);
        const int refusedAt = indexOf(CANT_ADD_REMOTE);
        const int firstSentAt = capture->messages().indexOf(
            QRegularExpression(QRegularExpression::escape(SIGNALLING_CANDIDATE) + ".*candidate:901 .*"));
        QVERIFY(lastStoredAt >= 0 && answerAt > lastStoredAt);
        QVERIFY(refusedAt > answerAt);
        QVERIFY(firstSentAt > refusedAt);

        // From now on each goes on as it comes.
        QMetaObject::invokeMethod(facade.get(), "onRemoteIceCandidateReceived", Qt::QueuedConnection,
                                  Q_ARG(QString, refused), Q_ARG(QString, "0"), Q_ARG(int, 0));
        QMetaObject::invokeMethod(facade.get(), "onLocalIceCandidateReady", Qt::QueuedConnection,
                                  Q_ARG(QString, "0"), Q_ARG(int, 0), Q_ARG(QString, late));
        QTRY_COMPARE_WITH_TIMEOUT(describe(service.call(0)).last(), "candidate " + late + " mid=0 index=0", WAIT_MS);
        QVERIFY(settle(*facade));
        QCOMPARE(capture->count(CANT_ADD_REMOTE), 2);
        QCOMPARE(capture->count(REMOTE_STORED), 2);
        QCOMPARE(capture->count(LOCAL_STORED), 3);
        QVERIFY(!describe(service.call(0)).contains("candidate " + stale + " mid=0 index=0"));
    }

    void offerRefused_data()
    {
        QTest::addColumn<QList<QByteArray>>("responses");

        QTest::newRow("offer that does not parse") << QList<QByteArray>{streamerReady(unreachableIceServer()),
                                                                        offer(QStringLiteral("not an offer"))};
        QTest::newRow("second offer in one session")
            << QList<QByteArray>{streamerReady(unreachableIceServer()), offer(OFFER_SDP), offer(OFFER_SDP)};
    }

    // The session is stopped and its text dropped.
    void offerRefused()
    {
        QFETCH(QList<QByteArray>, responses);

        makeFacade(VALID_TOKENS);
        QVERIFY(warmUp());
        service.enqueue({responses, End::Never});
        EmissionCounter counter(signallingClientOf(*facade));
        facade->synthesizeSignsLanguage(QStringLiteral("один"), true, 0.5f);
        // Every offer queued before the first is handled: an answer to the first comes later.
        QVERIFY(waitWithoutEvents([&] { return counter.emitted >= responses.size(); }, WAIT_MS));
        QTRY_COMPARE_WITH_TIMEOUT(capture->count(CANT_SET_OFFER), 1, WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(service.call(0).ended, WAIT_MS);
        QVERIFY(service.call(0).cancelled);
        QVERIFY(settle(*facade));
        // Then the stopped session's end; and an answer to the first offer that was made before
        // the call was stopped finds no session.
        const int answerFailures = capture->count(ANSWER_FAILED);
        QVERIFY(answerFailures <= 1);
        QList<CallState> expected{CallState::AUTHORIZED, CallState::WAITING_FOR_STREAMER,
                                  CallState::ESTABLISHING_VIDEO_CONNECTION, CallState::AUTHORIZED,
                                  CallState::AUTHORIZED};
        if (answerFailures == 1)
            expected << CallState::AUTHORIZED;
        QCOMPARE(states, expected);
        QCOMPARE(capture->count(SESSION_FINISHED), 1);
        QCOMPARE(facade->callState(), CallState::AUTHORIZED);
        QCOMPARE(gone, QList<bool>{false});

        facade->synthesizeSignsLanguage(QStringLiteral("новый"), false, 0.25f);
        QTRY_COMPARE_WITH_TIMEOUT(describe(service.call(1)), QStringList{streamerLine("новый", 0.25f)}, WAIT_MS);
    }

    void repeatedTextIsAppended_data()
    {
        QTest::addColumn<QStringList>("texts");
        QTest::addColumn<QString>("waiting");

        QTest::newRow("the same sentence twice") << QStringList{"один", "два", "два"} << "один два два";
        QTest::newRow("a sentence equal to the end of the waiting text")
            << QStringList{"Как дела", "дела"} << "Как дела дела";
        QTest::newRow("the first text again") << QStringList{"SOS", "SOS", "SOS"} << "SOS SOS SOS";
    }

    // Every text given while a session is busy waits, also one that is already waiting: the
    // restarted session asks for each.
    void repeatedTextIsAppended()
    {
        QFETCH(QStringList, texts);
        QFETCH(QString, waiting);

        service.enqueue({{UNKNOWN_RESPONSE}, End::AfterResponses});
        service.enqueue({{}, End::Never});
        makeFacade(VALID_TOKENS);
        // Within one pass of the event loop: the first session's end is still queued meanwhile.
        facade->synthesizeSignsLanguage(texts.first(), false, 0.5f);
        for (const QString &text : texts.mid(1))
            facade->synthesizeSignsLanguage(text, true, 0.25f);
        QCOMPARE(capture->countContaining(QStringLiteral("Appending text")), texts.size() - 1);
        QCOMPARE(capture->count(appendedLine(waiting)), 1);
        QTRY_COMPARE_WITH_TIMEOUT(describe(service.call(1)), QStringList{streamerLine(waiting, 0.5f)}, WAIT_MS);
        QCOMPARE(describe(service.call(0)), QStringList{streamerLine(texts.first(), 0.5f)});
    }

    // The service ends the session right after its offer while the text waits; the answer to
    // that offer, made meanwhile, stays out of the restarted session.
    void answerOfAnEndedSessionStaysOut()
    {
        makeFacade(VALID_TOKENS);
        QVERIFY(warmUp());
        service.enqueue({{streamerReady(unreachableIceServer()), offer(OFFER_SDP)}, End::AfterResponses});
        service.enqueue({{}, End::Never});
        const CapturedStream out(STDOUT_FILENO);
        const qint64 mark = out.size();
        bool answerMade = false;
        EmissionCounter counter(signallingClientOf(*facade));
        AfterOffer afterOffer(signallingClientOf(*facade));
        // Between the offer and the session's end: the answer is made and queued behind the end.
        afterOffer.add(1, [&] {
            answerMade = waitWithoutEvents([&] { return out.linesFrom(mark).count(DESCRIPTION_SET) >= 2; }, WAIT_MS);
        });
        facade->synthesizeSignsLanguage(QStringLiteral("один"), true, 0.5f);
        // Streamer, offer and end queued before the first of them is handled.
        QVERIFY(waitWithoutEvents([&counter] { return counter.emitted >= 3; }, WAIT_MS));

        QTRY_COMPARE_WITH_TIMEOUT(describe(service.call(1)), QStringList{streamerLine("один", 0.5f)}, WAIT_MS);
        QVERIFY(answerMade);
        QVERIFY(settle(*facade));
        QCOMPARE(capture->countContaining(IGNORED_ANSWER), 1);
        // The client's pings follow whatever it wrote before them.
        QTRY_VERIFY_WITH_TIMEOUT(hasPing(service.call(1)), WAIT_MS);
        const FakeSignallingCall restarted = service.call(1);
        QCOMPARE(describe(restarted), QStringList{streamerLine("один", 0.5f)});
        QCOMPARE(describe(restarted.requests.first()), streamerLine("один", 0.5f));
        QCOMPARE(describe(service.call(0)), QStringList{streamerLine("один", 0.5f)});
        QCOMPARE(capture->count(ANSWER_FAILED), 0);
        QCOMPARE(facade->callState(), CallState::WAITING_FOR_STREAMER);
    }

    void textBetweenRefusalAndLateSignals_data()
    {
        QTest::addColumn<QList<QByteArray>>("responses");
        QTest::addColumn<int>("lateOffers");

        const QByteArray streamer = streamerReady(unreachableIceServer());
        QTest::newRow("the first offer's answer comes after the text")
            << QList<QByteArray>{streamer, offer(OFFER_SDP), offer(OFFER_SDP)} << 0;
        QTest::newRow("and a late offer of the stopped session that does not parse")
            << QList<QByteArray>{streamer, offer(OFFER_SDP), offer(OFFER_SDP), offer(QStringLiteral("not an offer"))}
            << 1;
    }

    // A second offer is refused while the answer to the first is being made, and a text comes
    // right after the refusal, before that answer and before what the stopped session still
    // reported. Neither drops the text: the next session signs it with a real avatar peer.
    void textBetweenRefusalAndLateSignals()
    {
        QFETCH(QList<QByteArray>, responses);
        QFETCH(int, lateOffers);
        if (!privateNetworkError.isEmpty())
            SET_UP_FAILED(qPrintable(QStringLiteral("no private network: ") + privateNetworkError));

        AvatarPeer peer(AvatarPeer::Options{});
        const PeerInbox inbox(peer);
        makeFacade(VALID_TOKENS);
        QVERIFY(warmUp());
        QList<QByteArray> peerResponses;
        QString why;
        QVERIFY2(startPeer(peer, &peerResponses, &why), qPrintable(why));
        service.enqueue({responses, End::Never});
        service.enqueue({peerResponses, End::Never});

        const CapturedStream out(STDOUT_FILENO);
        const qint64 mark = out.size();
        bool answerMade = false;
        EmissionCounter counter(signallingClientOf(*facade));
        AfterOffer afterOffer(signallingClientOf(*facade));
        // Between the two offers: the first one's answer is made, queued behind the text.
        afterOffer.add(1, [&] {
            answerMade = waitWithoutEvents([&] { return out.linesFrom(mark).count(DESCRIPTION_SET) >= 2; }, WAIT_MS);
        });
        // Right behind the refusal.
        afterOffer.add(2, [this] { facade->synthesizeSignsLanguage(QStringLiteral("второй"), false, 0.25f); });
        facade->synthesizeSignsLanguage(QStringLiteral("один"), true, 0.5f);
        // Every response queued before the first is handled, so the answer comes after them all.
        QVERIFY(waitWithoutEvents([&] { return counter.emitted >= responses.size(); }, WAIT_MS));

        QTRY_COMPARE_WITH_TIMEOUT(describe(service.call(1)).value(0), streamerLine("второй", 0.25f), WAIT_MS);
        QVERIFY(answerMade);
        QCOMPARE(capture->count(CANT_SET_OFFER), 1);
        QCOMPARE(capture->count(ANSWER_FAILED), 0);
        QCOMPARE(capture->countContaining(IGNORED_ANSWER), 1);
        QCOMPARE(capture->count(IGNORED_LATE_OFFER), lateOffers);
        QVERIFY(service.call(0).cancelled);

        DeviceToPeerRelay relay;
        QVERIFY2(waitForOpenChannel(peer, relay, 1, &why), qPrintable(why));
        QVERIFY(peer.sendBinary(SESSION_ESTABLISHED));
        QTRY_COMPARE_WITH_TIMEOUT(inbox.messages.size(), 1, WAIT_MS);
        QCOMPARE(descriptorOf(inbox.messages.at(0)), descriptor(QStringLiteral("второй"), false, 0.25f, STORED_ACCESS));
        QCOMPARE(service.callCount(), 2);
    }

    void receiverEvents_data()
    {
        // Slots of the facade, as the receiver's queued signals reach them.
        QTest::addColumn<QStringList>("events");
        QTest::addColumn<QList<CallState>>("statesAfter");
        QTest::addColumn<QStringList>("lines");  // each exactly once
        QTest::addColumn<bool>("sessionStopped");
        QTest::addColumn<bool>("textWaits");     // "один" still waits afterwards
        QTest::addColumn<QString>("nextTextLine"); // what a text given then finds, unless appended
        // What became of "один": without a data channel here, a text sent for rendering is not shown.
        QTest::addColumn<QList<bool>>("gone");

        using States = QList<CallState>;
        // No data channel here, so every send fails: no end of animation would come to send the
        // next text, and the session ends.
        QTest::newRow("established with a text waiting, the send fails: stopped")
            << QStringList{"onPixelStreamingSessionEstablished"} << States{CallState::AUTHORIZED, CallState::AUTHORIZED}
            << QStringList{SEND_FAILED, SESSION_FINISHED} << true << false << STARTING_LINE << QList<bool>{false};
        QTest::newRow("established again after that: nothing more")
            << QStringList{"onPixelStreamingSessionEstablished", "onPixelStreamingSessionEstablished"}
            << States{CallState::AUTHORIZED, CallState::AUTHORIZED} << QStringList{SEND_FAILED, SESSION_FINISHED}
            << true << false << STARTING_LINE << QList<bool>{false};
        QTest::newRow("animation started")
            << QStringList{"onAnimationStarted"} << States{CallState::STREAMING} << QStringList{} << false
            << true << QString() << QList<bool>{};
        QTest::newRow("animation started twice: state emitted twice")
            << QStringList{"onAnimationStarted", "onAnimationStarted"}
            << States{CallState::STREAMING, CallState::STREAMING} << QStringList{} << false << true << QString()
            << QList<bool>{};
        QTest::newRow("animation ended with a text waiting, the send fails: stopped")
            << QStringList{"onAnimationStarted", "onAnimationFinished"}
            << States{CallState::STREAMING, CallState::AUTHORIZED, CallState::AUTHORIZED}
            << QStringList{SEND_FAILED, SESSION_FINISHED} << true << false << STARTING_LINE << QList<bool>{false};
        QTest::newRow("animation ended with nothing waiting: stopped")
            << QStringList{"onPixelStreamingSessionEstablished", "onAnimationStarted", "onAnimationFinished"}
            << States{CallState::AUTHORIZED, CallState::STREAMING, CallState::AUTHORIZED, CallState::AUTHORIZED}
            << QStringList{SEND_FAILED, SESSION_FINISHED} << true << false << STARTING_LINE << QList<bool>{false};
        QTest::newRow("ICE disconnected: stopped, text dropped")
            << QStringList{"onCallFinished"} << States{CallState::AUTHORIZED, CallState::AUTHORIZED}
            << QStringList{CALL_FINISHED, SESSION_FINISHED} << true << false << STARTING_LINE << QList<bool>{false};
        QTest::newRow("answer after the session was stopped: stopped again")
            << QStringList{"onCallFinished", "onCallAnswerReady"}
            << States{CallState::AUTHORIZED, CallState::AUTHORIZED, CallState::AUTHORIZED}
            << QStringList{CALL_FINISHED, ANSWER_FAILED, SESSION_FINISHED} << true << false << STARTING_LINE
            << QList<bool>{false};
    }

    // What the receiver reports from the data channel and the ICE state, in a session for
    // "один"; only a real peer makes the receiver emit these, so here they are delivered to the
    // slots that its signals are connected to (the real peer's road is avatarRoad).
    void receiverEvents()
    {
        QFETCH(QStringList, events);
        QFETCH(QList<CallState>, statesAfter);
        QFETCH(QStringList, lines);
        QFETCH(bool, sessionStopped);
        QFETCH(bool, textWaits);
        QFETCH(QString, nextTextLine);
        QFETCH(QList<bool>, gone);

        openSession();
        for (const QString &event : qAsConst(events)) {
            const QByteArray name = event.toLatin1();
            const bool invoked = event == QLatin1String("onCallAnswerReady")
                                     ? QMetaObject::invokeMethod(facade.get(), name.constData(), Qt::QueuedConnection,
                                                                 Q_ARG(QString, "v=0\r\n"))
                                     : QMetaObject::invokeMethod(facade.get(), name.constData(), Qt::QueuedConnection);
            QVERIFY(invoked);
        }
        QVERIFY(settle(*facade));
        QCOMPARE(states.mid(2), statesAfter);
        QCOMPARE(this->gone, gone);
        for (const QString &line : qAsConst(lines))
            QCOMPARE(capture->count(line), 1);
        QCOMPARE(capture->count(TEXT_SENT) + capture->count(NEW_TEXT_SENT), 0);
        if (sessionStopped) {
            QTRY_VERIFY_WITH_TIMEOUT(service.call(0).ended, WAIT_MS);
            QVERIFY(service.call(0).cancelled);
        } else {
            QCOMPARE(capture->count(SESSION_FINISHED), 0);
        }

        const int nextTextLines = capture->count(nextTextLine);
        facade->synthesizeSignsLanguage(QStringLiteral("дальше"), false, 0.25f);
        QCOMPARE(capture->count(appendedLine(QStringLiteral("один дальше"))), textWaits ? 1 : 0);
        if (!nextTextLine.isEmpty())
            QCOMPARE(capture->count(nextTextLine), nextTextLines + 1);
        if (sessionStopped)
            QTRY_COMPARE_WITH_TIMEOUT(describe(service.call(1)), QStringList{streamerLine("дальше", 0.25f)}, WAIT_MS);
        else
            QCOMPARE(service.callCount(), 1);
    }

    void textRightAfterStop_data()
    {
        QTest::addColumn<QStringList>("events");
        QTest::newRow("ICE disconnected") << QStringList{"onCallFinished"};
        QTest::newRow("animation ended with nothing waiting")
            << QStringList{"onPixelStreamingSessionEstablished", "onAnimationFinished"};
    }

    // A text handled after the session was stopped but before that session's end: the new
    // session opens once the old one's end has been handled, and that end leaves it alone.
    void textRightAfterStop()
    {
        QFETCH(QStringList, events);

        openSession();
        service.enqueue({{}, End::Never});
        for (const QString &event : qAsConst(events))
            QVERIFY(QMetaObject::invokeMethod(facade.get(), event.toLatin1().constData(), Qt::QueuedConnection));
        QMetaObject::invokeMethod(
            facade.get(), [this] { facade->synthesizeSignsLanguage(QStringLiteral("новый"), false, 0.25f); },
            Qt::QueuedConnection);
        QTRY_COMPARE_WITH_TIMEOUT(describe(service.call(1)), QStringList{streamerLine("новый", 0.25f)}, WAIT_MS);
        QVERIFY(settle(*facade));
        QCOMPARE(facade->callState(), CallState::WAITING_FOR_STREAMER);
        QCOMPARE(capture->count(SESSION_FINISHED), 1);
        QCOMPARE(capture->count(RESTARTING), 1);
        // Stopped, the old session did not fail: the new one waits for no pause.
        QCOMPARE(capture->countContaining(RESTART_PAUSED), 0);
        QCOMPARE(capture->countContaining(QStringLiteral("Synthesis is already started")), 0);
        QVERIFY(service.call(0).cancelled);
        QVERIFY(!service.call(1).cancelled);
        QCOMPARE(service.callCount(), 2);
        QCOMPARE(states.last(), CallState::WAITING_FOR_STREAMER);
    }

    // Tokens that arrive when no text waits any more.
    void tokensWithNothingWaiting()
    {
        tokenService->setHanging(true);
        makeFacade({QString(), NO_EXPIRY, QString(), NO_EXPIRY});
        facade->synthesizeSignsLanguage(QStringLiteral("один"), true, 0.5f);
        QVERIFY(tokenService->waitForRequests(SIGN_IN_PATH, 1, WAIT_MS));
        // The receiver's failed answer stops the session and drops the text meanwhile; the
        // tokens then come as the token client's queued signal.
        const QDateTime expires = QDateTime::currentDateTime().addSecs(NEW_ACCESS_EXPIRES_S);
        QVERIFY(QMetaObject::invokeMethod(facade.get(), "onCallAnswerReady", Qt::QueuedConnection,
                                          Q_ARG(QString, "v=0\r\n")));
        QVERIFY(QMetaObject::invokeMethod(facade.get(), "onTokensReceived", Qt::QueuedConnection,
                                          Q_ARG(QString, NEW_ACCESS), Q_ARG(QString, NEW_REFRESH),
                                          Q_ARG(QDateTime, expires), Q_ARG(QDateTime, expires)));
        QVERIFY(settle(*facade));
        QCOMPARE(states, (QList<CallState>{CallState::AUTHORIZING, CallState::AUTHORIZED, CallState::AUTHORIZED}));
        QCOMPARE(capture->count(TEXT_EMPTY), 1);
        QCOMPARE(tokensSpy->size(), 1);
        QCOMPARE(tokensSpy->first(), (QList<QVariant>{NEW_ACCESS, NEW_REFRESH, expires, expires}));
        QCOMPARE(service.callCount(), 0);

        // Kept: the next text goes straight on with them.
        facade->synthesizeSignsLanguage(QStringLiteral("два"), false, 0.25f);
        QCOMPARE(facade->callState(), CallState::WAITING_FOR_STREAMER);
        QTRY_COMPARE_WITH_TIMEOUT(service.callCount(), 1, WAIT_MS);
        QCOMPARE(service.call(0).metadata.values("authorization"),
                 QList<QByteArray>{"Bearer " + NEW_ACCESS.toUtf8()});
    }

    // One text's whole road with a real avatar peer: refresh, streamer, offer, answer, candidates,
    // the established session, the descriptors, the animation events.
    void avatarRoad()
    {
        if (!privateNetworkError.isEmpty())
            SET_UP_FAILED(qPrintable(QStringLiteral("no private network: ") + privateNetworkError));
        AvatarPeer peer(AvatarPeer::Options{});
        QList<QByteArray> received;
        // Goes first, and with it whatever the peer still queued for it.
        const QObject receiving;
        connect(&peer, &AvatarPeer::messageReceived, &receiving,
                [&received](const QByteArray &bytes, bool binary) {
                    received << (binary ? QByteArray("binary ") : QByteArray()) + bytes;
                });
        // Refreshed by the warm-up's text: the descriptors carry the new access token.
        makeFacade({STORED_ACCESS, 10, STORED_REFRESH, 86400});
        QVERIFY(warmUp());
        QCOMPARE(tokenService->countTo(REFRESH_PATH), 1);
        DeviceToPeerRelay relay;
        QString why;
        QVERIFY2(establish(peer, relay, QStringLiteral("Привет"), true, 0.6f, &why), qPrintable(why));
        QCOMPARE(states, (QList<CallState>{CallState::AUTHORIZED, CallState::WAITING_FOR_STREAMER,
                                           CallState::ESTABLISHING_VIDEO_CONNECTION}));

        QVERIFY(peer.sendBinary(SESSION_ESTABLISHED));
        QTRY_COMPARE_WITH_TIMEOUT(received.size(), 1, WAIT_MS);
        QCOMPARE(descriptorOf(received.at(0)), descriptor(QStringLiteral("Привет"), true, 0.6f, NEW_ACCESS));
        QCOMPARE(gone, QList<bool>{true});

        // Texts during the session wait for the end of the animation.
        facade->synthesizeSignsLanguage(QStringLiteral("Как"), false, 0.25f);
        facade->synthesizeSignsLanguage(QStringLiteral("дела"), true, 0.75f);
        QCOMPARE(capture->count(ESTABLISHING_LINE), 1);
        QVERIFY(peer.sendBinary(avatarResponse(QStringLiteral("StartOfAnimation"))));
        QTRY_COMPARE_WITH_TIMEOUT(facade->callState(), CallState::STREAMING, WAIT_MS);
        QVERIFY(peer.sendBinary(avatarResponse(QStringLiteral("EndOfAnimation"))));
        QTRY_COMPARE_WITH_TIMEOUT(received.size(), 2, WAIT_MS);
        QCOMPARE(descriptorOf(received.at(1)), descriptor(QStringLiteral("Как дела"), false, 0.25f, NEW_ACCESS));
        QCOMPARE(capture->count(NEW_TEXT_SENT), 1);

        QVERIFY(peer.sendBinary(avatarResponse(QStringLiteral("StartOfAnimation"))));
        QTRY_COMPARE_WITH_TIMEOUT(states.size(), 5, WAIT_MS);
        QVERIFY(peer.sendBinary(avatarResponse(QStringLiteral("EndOfAnimation"))));
        // Stopped, then the stopped session's end.
        QTRY_COMPARE_WITH_TIMEOUT(states.mid(3), (QList<CallState>{CallState::STREAMING, CallState::STREAMING,
                                                                   CallState::AUTHORIZED, CallState::AUTHORIZED}),
                                  WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(service.call(0).ended, WAIT_MS);
        QVERIFY(service.call(0).cancelled);
        QCOMPARE(received.size(), 2);
        QCOMPARE(service.callCount(), 1);
        // Stopped with nothing waiting: no text dropped.
        QCOMPARE(gone, (QList<bool>{true, true, true}));
    }

    void avatarGoneStopsSession_data()
    {
        QTest::addColumn<bool>("everConnected");
        QTest::newRow("it goes away while it streams: disconnected") << true;
        QTest::newRow("its candidates lead nowhere: failed") << false;
    }

    // The avatar's ICE connection ends: disconnected once it worked, or failed before it ever
    // did. The session ends and the waiting text goes with it; the next text opens a new one.
    void avatarGoneStopsSession()
    {
        QFETCH(bool, everConnected);
        if (!privateNetworkError.isEmpty())
            SET_UP_FAILED(qPrintable(QStringLiteral("no private network: ") + privateNetworkError));
        AvatarPeer peer(AvatarPeer::Options{});
        makeFacade(VALID_TOKENS);
        // WebRTC's own end of the call is what is tested, not the facade's bound on it.
        VSignsSynthesisFacade::SessionLimits limits;
        limits.connectionWaitMs = 2 * ICE_FAILURE_WAIT_MS;
        facade->setSessionLimits(limits);
        QVERIFY(warmUp());
        const CapturedStream err(STDERR_FILENO);
        const qint64 mark = err.size();
        QString why;
        if (everConnected) {
            DeviceToPeerRelay relay;
            QVERIFY2(establish(peer, relay, QStringLiteral("один"), false, 0.5f, &why), qPrintable(why));
            QVERIFY(peer.sendBinary(avatarResponse(QStringLiteral("StartOfAnimation"))));
            QTRY_COMPARE_WITH_TIMEOUT(facade->callState(), CallState::STREAMING, WAIT_MS);
        } else {
            // Nor does the peer learn the device's: nobody's checks reach anybody.
            QList<QByteArray> responses;
            QVERIFY2(startPeer(peer, &responses, &why, UNREACHABLE_ADDRESS), qPrintable(why));
            service.enqueue({responses, End::Never});
            facade->synthesizeSignsLanguage(QStringLiteral("один"), false, 0.5f);
            DeviceToPeerRelay relay(false);
            QTRY_VERIFY_WITH_TIMEOUT((relay.pump(peer, service.call(0)), relay.answerApplied), WAIT_MS);
            QTRY_COMPARE_WITH_TIMEOUT(facade->callState(), CallState::ESTABLISHING_VIDEO_CONNECTION, WAIT_MS);
        }
        // The session was never reported established: the first text still waits, with this one.
        facade->synthesizeSignsLanguage(QStringLiteral("ещё"), false, 0.5f);
        QCOMPARE(capture->count(appendedLine(QStringLiteral("один ещё"))), 1);

        if (everConnected)
            peer.stop();
        const int endWaitMs = everConnected ? DISCONNECT_WAIT_MS : ICE_FAILURE_WAIT_MS;
        QTRY_COMPARE_WITH_TIMEOUT(capture->count(CALL_FINISHED), 1, endWaitMs);
        if (!everConnected) {
            QVERIFY(err.linesFrom(mark).contains(ICE_FAILED));
            QVERIFY(!err.linesFrom(mark).contains(ICE_DISCONNECTED));
        }
        QCOMPARE(facade->callState(), CallState::AUTHORIZED);
        QTRY_VERIFY_WITH_TIMEOUT(service.call(0).ended, WAIT_MS);
        QVERIFY(service.call(0).cancelled);
        service.enqueue({{}, End::Never});
        facade->synthesizeSignsLanguage(QStringLiteral("новый"), false, 0.25f);
        QCOMPARE(capture->countContaining(QStringLiteral("Appending text")), 1);
        QTRY_COMPARE_WITH_TIMEOUT(describe(service.call(1)), QStringList{streamerLine("новый", 0.25f)}, WAIT_MS);
    }

    // Texts pile up while the avatar signs: what waits stays within what one data-channel
    // message carries, the newest of it, and reaches the avatar whole when the animation ends.
    void longWaitingTextReachesAvatar()
    {
        if (!privateNetworkError.isEmpty())
            SET_UP_FAILED(qPrintable(QStringLiteral("no private network: ") + privateNetworkError));
        AvatarPeer peer(AvatarPeer::Options{});
        const PeerInbox inbox(peer);
        makeFacade(VALID_TOKENS);
        QVERIFY(warmUp());
        DeviceToPeerRelay relay;
        QString why;
        QVERIFY2(establish(peer, relay, QStringLiteral("Привет"), false, 0.5f, &why), qPrintable(why));
        QVERIFY(peer.sendBinary(SESSION_ESTABLISHED));
        QTRY_COMPARE_WITH_TIMEOUT(inbox.messages.size(), 1, WAIT_MS);
        QVERIFY(peer.sendBinary(avatarResponse(QStringLiteral("StartOfAnimation"))));
        QTRY_COMPARE_WITH_TIMEOUT(facade->callState(), CallState::STREAMING, WAIT_MS);

        // Far more than one message takes (64 KiB, 32766 code units).
        QStringList spoken;
        const QString sentence = QStringLiteral("Длинная фраза, которую говорят, пока аватар показывает жестами предыдущую.");
        for (int index = 0; spoken.join(QLatin1Char(' ')).size() <= 40000; ++index)
            spoken << QStringLiteral("%1 %2").arg(index).arg(sentence);
        QList<quint64> numbers{goneTexts.value(0)};
        numbers << facade->synthesizeSignsLanguage(spoken.first(), true, 0.75f);
        for (const QString &text : spoken.mid(1))
            numbers << facade->synthesizeSignsLanguage(text, false, 0.25f);
        QVERIFY(peer.sendBinary(avatarResponse(QStringLiteral("EndOfAnimation"))));

        QTRY_COMPARE_WITH_TIMEOUT(inbox.messages.size(), 2, WAIT_MS);
        const QJsonObject sent = descriptorOf(inbox.messages.at(1));
        const QString text = sent.value(QStringLiteral("text")).toString();
        const QString all = spoken.join(QLatin1Char(' '));
        QVERIFY(!text.isEmpty());
        QVERIFY(text.size() < all.size());
        // Its newest texts, each whole.
        const int dropped = int(gone.count(false));
        QVERIFY(dropped > 0);
        QCOMPARE(text, spoken.mid(dropped).join(QLatin1Char(' ')));
        QVERIFY(text.size() <= 4096);
        QCOMPARE(sent.value(QStringLiteral("isWrittenText")).toBool(), true);
        QCOMPARE(sent.value(QStringLiteral("cropRatio")).toDouble(), 0.75);
        QVERIFY(!peer.isDataChannelClosed());
        QVERIFY(capture->countContaining(TEXT_CUT) > 0);
        // Each text reported once, in the order given: the first shown, the dropped ones not,
        // the ones in the descriptor shown.
        QCOMPARE(goneTexts, numbers);
        QCOMPARE(gone, QList<bool>{true} + QVector<bool>(dropped, false).toList()
                           + QVector<bool>(spoken.size() - dropped, true).toList());
    }

    // A text that alone is longer than one descriptor takes keeps its beginning, up to a word's
    // end; the log says how much is left out.
    void longTextLosesItsEnd()
    {
        QStringList words;
        for (int index = 0; words.join(QLatin1Char(' ')).size() <= 5000; ++index)
            words << QStringLiteral("слово%1").arg(index);
        const QString text = words.join(QLatin1Char(' '));
        service.enqueue({{}, End::Never});
        makeFacade(VALID_TOKENS);
        facade->synthesizeSignsLanguage(text, false, 0.5f);
        QTRY_COMPARE_WITH_TIMEOUT(service.call(0).requests.size(), 1, WAIT_MS);
        const QString line = describe(service.call(0)).value(0);
        const QString prefix = QStringLiteral("streamer ");
        const QString suffix = QStringLiteral(" caching=false look=0 speed=1 crop=0.5");
        QVERIFY(line.startsWith(prefix) && line.endsWith(suffix));
        const QString signedText = line.mid(prefix.size(), line.size() - prefix.size() - suffix.size());
        QVERIFY(signedText.size() <= 4096);
        QVERIFY(signedText.size() > 4000);
        QVERIFY(text.startsWith(signedText));
        QCOMPARE(text.at(signedText.size()), QLatin1Char(' '));
        QCOMPARE(capture->count(LONG_TEXT_CUT + QStringLiteral(" %1 characters are not signed.")
                                                    .arg(text.size() - signedText.size())),
                 1);
    }

    // The signalling service behind a host that takes the connection and never answers: the
    // screen goes on while the session opens, and a session that cannot be opened ends as a
    // failed one (its text dropped), so that the next text tries again.
    void silentSignallingService()
    {
        const SilentPort silent;
        QVERIFY(silent.isValid());
        makeFacade(VALID_TOKENS, QStringLiteral("127.0.0.1:%1").arg(silent.port()));
        const StallWatch watch;
        facade->synthesizeSignsLanguage(QStringLiteral("один"), true, 0.5f);
        QCOMPARE(states, (QList<CallState>{CallState::AUTHORIZED, CallState::WAITING_FOR_STREAMER}));
        QTRY_COMPARE_WITH_TIMEOUT(capture->count(SESSION_FINISHED), 1, OPEN_FAILURE_WAIT_MS);
        QVERIFY2(watch.longestMs() < MAX_STALL_MS, qPrintable(QString::number(watch.longestMs())));
        QCOMPARE(states.last(), CallState::AUTHORIZED);
        QCOMPARE(capture->count(RESTARTING), 0);

        facade->synthesizeSignsLanguage(QStringLiteral("два"), false, 0.25f);
        QCOMPARE(capture->countContaining(QStringLiteral("Appending text")), 0);
        QCOMPARE(capture->count(STARTING_LINE), 2);
        QCOMPARE(facade->callState(), CallState::WAITING_FOR_STREAMER);
    }

    // Destroyed while a session runs, or a negotiation, or a streaming call: both connections
    // end before the parts go, without waiting on the peers.
    void destruction_data()
    {
        QTest::addColumn<QString>("stage");
        QTest::newRow("token request under way") << "authorizing";
        QTest::newRow("waiting for the streamer") << "waiting";
        QTest::newRow("answer sent") << "negotiating";
        QTest::newRow("streaming from a real avatar") << "streaming";
    }

    void destruction()
    {
        QFETCH(QString, stage);

        std::unique_ptr<AvatarPeer> peer;
        DeviceToPeerRelay relay;
        if (stage == QLatin1String("authorizing")) {
            tokenService->setHanging(true);
            makeFacade({QString(), NO_EXPIRY, QString(), NO_EXPIRY});
            facade->synthesizeSignsLanguage(QStringLiteral("один"), true, 0.5f);
            QVERIFY(tokenService->waitForRequests(SIGN_IN_PATH, 1, WAIT_MS));
        } else if (stage == QLatin1String("waiting")) {
            openSession();
        } else if (stage == QLatin1String("negotiating")) {
            makeFacade(VALID_TOKENS);
            QVERIFY(warmUp());
            service.enqueue({{streamerReady(unreachableIceServer()), offer(OFFER_SDP)}, End::Never});
            facade->synthesizeSignsLanguage(QStringLiteral("один"), true, 0.5f);
            QTRY_VERIFY_WITH_TIMEOUT(describe(service.call(0)).contains("answer"), WAIT_MS);
        } else {
            if (!privateNetworkError.isEmpty())
                SET_UP_FAILED(qPrintable(QStringLiteral("no private network: ") + privateNetworkError));
            peer = std::make_unique<AvatarPeer>(AvatarPeer::Options{});
            makeFacade(VALID_TOKENS);
            QVERIFY(warmUp());
            QString why;
            QVERIFY2(establish(*peer, relay, QStringLiteral("Привет"), false, 0.5f, &why), qPrintable(why));
            QVERIFY(peer->sendBinary(avatarResponse(QStringLiteral("StartOfAnimation"))));
            QTRY_COMPARE_WITH_TIMEOUT(facade->callState(), CallState::STREAMING, WAIT_MS);
        }

        QPointer<VVideoRenderer> renderer = facade->getRemoteVideoRenderer();
        const int calls = service.callCount();
        facade.reset();
        QVERIFY(renderer.isNull());
        if (calls > 0) {
            // The session was ended by the device, not by the service.
            QTRY_VERIFY_WITH_TIMEOUT(service.call(0).ended, WAIT_MS);
            QVERIFY(service.call(0).cancelled);
        }
        // Nothing of it is left to run.
        QVERIFY(settle(*this));
        QCOMPARE(service.callCount(), calls);
    }

    // Over the log of every test run before it (the whole suite when it runs last) and of a
    // session of its own: a refresh, and with a private network a real peer's offer, candidates
    // and the device's answer. No token, password, ICE credential or SDP.
    void logHoldsNoSecretsNorSdp()
    {
        if (privateNetworkError.isEmpty()) {
            AvatarPeer peer(AvatarPeer::Options{});
            makeFacade({STORED_ACCESS, 10, STORED_REFRESH, 86400});
            QVERIFY(warmUp());
            DeviceToPeerRelay relay;
            QString why;
            QVERIFY2(establish(peer, relay, QStringLiteral("Привет"), true, 0.6f, &why), qPrintable(why));
        } else {
            openSession();
        }
        const QStringList own = capture->messages();
        QVERIFY(!own.isEmpty());
        static const QRegularExpression sdpLine(
            QStringLiteral("(^|\\s|\")(v=0|o=-|m=(video|audio|application)|a=(ice-ufrag|ice-pwd|fingerprint|mid|setup))"));
        for (const QString &message : logOfAllTests + own) {
            QVERIFY2(!message.contains(SECRET_MARK), qPrintable(message));
            QVERIFY2(!sdpLine.match(message).hasMatch(), qPrintable(message));
        }
    }
};

int main(int argc, char *argv[])
{
    if (!opensslCleanupAtExitSkipped())
        std::fprintf(stderr, "OpenSSL's clean-up at exit is still on\n");
    // First, while this is the only thread: every later one is born inside. Without it (no
    // root) the tests with a real avatar peer fail in the full run, and are skipped elsewhere.
    if (!enterPrivateNetwork(&privateNetworkError))
        std::fprintf(stderr, "No private network: %s\n", qPrintable(privateNetworkError));
    QCoreApplication application(argc, argv);
    // The avatar peer's GStreamer shares libsrtp with WebRTC, which must have it first.
    if (!holdLibsrtpForWebRtc())
        std::fprintf(stderr, "WebRTC could not initialise libsrtp\n");
    TstSignsSynthesisFacade test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_signs_synthesis_facade.moc"
