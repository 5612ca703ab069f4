// The WebRTC receiver against a real avatar peer of another WebRTC stack (GStreamer's webrtcbin),
// both on a private network of this test's own, and a real TURN server (coturn) for the relayed
// call.
#include "v_signs_voip_facade.h"

#include "avatar_peer.h"
#include "libsrtp_hold.h"
#include "openssl_exit_cleanup.h"
#include "captured_stream.h"
#include "private_network.h"
#include "process_threads.h"
#include "turn_server.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QSet>
#include <QTimer>
#include <QtTest>

#include <api/make_ref_counted.h>
#include <api/video/i420_buffer.h>
#include <api/video/video_frame_buffer.h>
#include <rtc_base/logging.h>
#include <rtc_base/ssl_adapter.h>
#include <rtc_base/thread.h>
#include <rtc_base/time_utils.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <unistd.h>

namespace {

// Bounds for what takes a second on an idle machine: two loaded cores, DTLS and a decoder start.
constexpr int WAIT_MS = 20000;
// WebRTC calls a connection disconnected some seconds after the last answer to its checks.
constexpr int DISCONNECT_WAIT_MS = 30000;
constexpr int FRAMES_WANTED = 3;

const QString FACADE_TAG = QStringLiteral("[VSignsVoIpFacade] ");
const QString OBSERVER_TAG = QStringLiteral("[VDummySetSessionDescriptionObserver] ");

// Every secret of these tests holds this mark: one search of the log finds them all.
const QString SECRET_MARK = QStringLiteral("s3cr3t");
const QString TOKEN = QStringLiteral("eyJhbGciOiJSUzI1NiJ9.token-s3cr3t-7d41");
const QString TURN_SECRET = QStringLiteral("turn-secret-s3cr3t");
constexpr quint16 TURN_PORT = 3478;
// The device's TURN user, as the session hands it out: "<expiry>:<name>".
const QString DEVICE_TURN_NAME = QStringLiteral("mirelo.s3cr3t");
const QString AVATAR_TURN_NAME = QStringLiteral("avatar");
// Larger than the longest descriptor, 131073 bytes.
constexpr int LARGE_MESSAGE_SIZE = 262144;
// No server listens here: a call without TURN still has an ICE server, as every real one does.
const QString SILENT_ICE_SERVER = QStringLiteral("stun:192.0.2.11:3479");

// A picture's colour in limited-range BT.601 YCbCr, as videotestsrc paints its plain patterns.
struct Colour
{
    int y;
    int u;
    int v;
};
const Colour RED{81, 90, 240};
const Colour GREEN{145, 54, 34};
const Colour BLUE{41, 240, 110};
const Colour WHITE{235, 128, 128};
// VP8 at a low rate shifts plain colours by a few steps.
constexpr int COLOUR_TOLERANCE = 12;

QByteArray utf16le(const QString &text)
{
    QByteArray bytes;
    for (const QChar unit : text) {
        bytes.append(char(unit.unicode() & 0xFF));
        bytes.append(char(unit.unicode() >> 8));
    }
    return bytes;
}

QByteArray utf16be(const QString &text)
{
    QByteArray bytes;
    for (const QChar unit : text) {
        bytes.append(char(unit.unicode() >> 8));
        bytes.append(char(unit.unicode() & 0xFF));
    }
    return bytes;
}

// One descriptor as it is to cross the channel: type, 16-bit length in code units, UTF-16LE.
QByteArray descriptorFrame(const QString &text)
{
    QByteArray frame;
    frame.append(char(50));
    frame.append(char(text.size() & 0xFF));
    frame.append(char(text.size() >> 8));
    return frame + utf16le(text);
}

QByteArray response(const QByteArray &body)
{
    return QByteArray(1, char(1)) + body;
}

// Qt's indented JSON: sorted keys, four blanks, the shortest number that reads back the same.
const QString CYRILLIC_DESCRIPTOR = QStringLiteral("{\n"
                                                   "    \"cropRatio\": 0.5,\n"
                                                   "    \"isWrittenText\": false,\n"
                                                   "    \"look\": \"0\",\n"
                                                   "    \"speed\": 1,\n"
                                                   "    \"text\": \"Привет\",\n"
                                                   "    \"token\": \"%1\"\n"
                                                   "}\n")
                                        .arg(TOKEN);
const QString TYPED_TEXT = QString::fromUtf8("+Hi \xF0\x9F\xA4\x9F");
const QString TYPED_DESCRIPTOR = QStringLiteral("{\n"
                                                "    \"cropRatio\": 0.6000000238418579,\n"
                                                "    \"isWrittenText\": true,\n"
                                                "    \"look\": \"0\",\n"
                                                "    \"speed\": 1,\n"
                                                "    \"text\": \"%1\",\n"
                                                "    \"token\": \"%2\"\n"
                                                "}\n")
                                     .arg(TYPED_TEXT, TOKEN);

// A text whose every code unit differs from its neighbours, so that a cut shows where it fell.
QString numberedText(int codeUnits)
{
    QString text;
    text.reserve(codeUnits);
    for (int index = 0; index < codeUnits; ++index)
        text.append(QChar(char16_t(0x0410 + index % 61)));
    return text;
}

CapturedStream *capturedOut = nullptr;
CapturedStream *capturedErr = nullptr;

void forwardCapturedStreams()
{
    if (capturedOut)
        capturedOut->forward();
    if (capturedErr)
        capturedErr->forward();
}

// DCHECKs abort: their message must still reach the real standard error.
void forwardOnCrash(int signalNumber)
{
    forwardCapturedStreams();
    std::signal(signalNumber, SIG_DFL);
    std::raise(signalNumber);
}

// The device's video sink: notes on WebRTC's decoding thread how many frames arrived and how
// many had the colour wanted in the middle of the picture.
class FrameProbe : public rtc::VideoSinkInterface<webrtc::VideoFrame>
{
public:
    void expect(const Colour &colour)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        wanted = colour;
        frames = 0;
        matching = 0;
    }

    int matchingFrames() const
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return matching;
    }

    QString description() const
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return QStringLiteral("%1 frames, %2 of the colour; last %3x%4 YUV %5 %6 %7")
            .arg(frames)
            .arg(matching)
            .arg(width)
            .arg(height)
            .arg(last.y)
            .arg(last.u)
            .arg(last.v);
    }

    void OnFrame(const webrtc::VideoFrame &frame) override
    {
        const rtc::scoped_refptr<webrtc::I420BufferInterface> picture =
            frame.video_frame_buffer()->ToI420();
        const int x = picture->width() / 2;
        const int y = picture->height() / 2;
        const Colour seen{picture->DataY()[y * picture->StrideY() + x],
                          picture->DataU()[y / 2 * picture->StrideU() + x / 2],
                          picture->DataV()[y / 2 * picture->StrideV() + x / 2]};
        const std::lock_guard<std::mutex> lock(mutex);
        ++frames;
        width = picture->width();
        height = picture->height();
        last = seen;
        if (qAbs(seen.y - wanted.y) <= COLOUR_TOLERANCE && qAbs(seen.u - wanted.u) <= COLOUR_TOLERANCE
            && qAbs(seen.v - wanted.v) <= COLOUR_TOLERANCE && width == 320 && height == 240)
            ++matching;
    }

private:
    mutable std::mutex mutex;
    Colour wanted{};
    Colour last{};
    int frames = 0;
    int matching = 0;
    int width = 0;
    int height = 0;
};

// One avatar peer wired to the receiver as the signalling service and the call-state machine
// wire them: offer, answer and candidates both ways, all through queued connections to the main
// thread. Records what each side saw.
class Call : public QObject
{
public:
    // offerToDevice false: the offer is only kept, for the test to hand over itself.
    Call(VSignsVoIpFacade &facade, const AvatarPeer::Options &options, bool offerToDevice = true)
        : facade(facade)
        , peer(options)
    {
        connect(&peer, &AvatarPeer::offerReady, this, [this, offerToDevice](const QString &sdp) {
            offer = sdp;
            if (offerToDevice)
                offerAccepted = this->facade.setCallOffer(sdp);
        });
        connect(&peer, &AvatarPeer::iceCandidateReady, this,
                [this](int index, const QString &mid, const QString &line) {
                    peerCandidates << line;
                    if (!this->facade.addIceCandidate(mid, index, line))
                        ++refusedCandidates;
                });
        connect(&peer, &AvatarPeer::messageReceived, this,
                [this](const QByteArray &bytes, bool binary) { received.append({bytes, binary}); });
        connect(&facade, &VSignsVoIpFacade::callAnswerReady, this,
                [this](const QString &sdp, quint64 number) {
                    answer = sdp;
                    answerCalls << number;
                    answerApplied = peer.setAnswer(sdp);
                },
                Qt::QueuedConnection);
        connect(&facade, &VSignsVoIpFacade::iceCandidateReady, this,
                [this](const QString &, int index, const QString &line, quint64 number) {
                    deviceCandidates << line;
                    candidateCalls << number;
                    if (!deviceRelayedOnly || line.contains(QLatin1String(" typ relay")))
                        peer.addIceCandidate(index, line);
                },
                Qt::QueuedConnection);
        record(&VSignsVoIpFacade::callStarted, QStringLiteral("callStarted"), false);
        record(&VSignsVoIpFacade::callFinished, QStringLiteral("callFinished"), false);
        record(&VSignsVoIpFacade::animationStarted, QStringLiteral("animationStarted"), true);
        record(&VSignsVoIpFacade::animationFinished, QStringLiteral("animationFinished"), true);
        record(&VSignsVoIpFacade::pixelStreamingSessionEstablished,
               QStringLiteral("pixelStreamingSessionEstablished"), true);
    }

    // Offer, answer, ICE, the first frames of the colour and the channel open on both sides; why
    // not, if not.
    bool establish(FrameProbe &probe, const Colour &colour, QString *why)
    {
        probe.expect(colour);
        const qint64 outMark = capturedOut->size();
        if (!peer.start())
            return fail(why, QStringLiteral("peer: ") + peer.errorString());
        if (!QTest::qWaitFor([this] { return answerApplied; }, WAIT_MS))
            return fail(why, QStringLiteral("no answer applied; offer accepted %1, peer: %2")
                                 .arg(offerAccepted)
                                 .arg(peer.errorString()));
        if (!QTest::qWaitFor([this] { return events.contains(QStringLiteral("callStarted")); },
                             WAIT_MS))
            return fail(why, QStringLiteral("ICE did not connect"));
        if (!QTest::qWaitFor([&probe] { return probe.matchingFrames() >= FRAMES_WANTED; }, WAIT_MS))
            return fail(why, QStringLiteral("frames: ") + probe.description());
        if (!QTest::qWaitFor([this] { return peer.isDataChannelOpen(); }, WAIT_MS))
            return fail(why, QStringLiteral("the data channel did not open"));
        // The peer may see its channel open before the device has taken it, and a descriptor
        // sent before that is lost (the device logs the line once the channel takes them).
        const QString taken = FACADE_TAG + QLatin1String("Data channel created");
        if (!QTest::qWaitFor([&] { return capturedOut->linesFrom(outMark).contains(taken); }, WAIT_MS))
            return fail(why, QStringLiteral("the device did not take the data channel"));
        return true;
    }

    // The peer's message, then a session-established one as a marker: the channel is ordered,
    // so once the marker's signal is here, whatever the first message caused is here too.
    bool sendFollowedByMarker(const QByteArray &message, bool binary)
    {
        const bool sent = binary ? peer.sendBinary(message) : peer.sendText(message);
        return sent && peer.sendBinary(QByteArray(1, char(0xFF)));
    }

    QByteArray receivedBytes() const
    {
        QByteArray bytes;
        for (const auto &message : received)
            bytes += message.first;
        return bytes;
    }

    // The ICE user name fragments and passwords of both descriptions.
    QStringList iceCredentials() const
    {
        static const QRegularExpression credential(QStringLiteral("a=ice-(?:ufrag|pwd):(\\S+)"));
        QStringList values;
        for (const QString &sdp : {offer, answer}) {
            QRegularExpressionMatchIterator matches = credential.globalMatch(sdp);
            while (matches.hasNext())
                values << matches.next().captured(1);
        }
        return values;
    }

    VSignsVoIpFacade &facade;
    AvatarPeer peer;
    QString offer;
    QString answer;
    bool offerAccepted = false;
    bool answerApplied = false;
    int refusedCandidates = 0;
    QStringList peerCandidates;
    QStringList deviceCandidates;
    // Only the device's relayed candidates reach the peer: set before establish().
    bool deviceRelayedOnly = false;
    QStringList events;
    // Only what the data channel's messages caused. The ICE state's signals come on their own
    // road: on a starved machine WebRTC may call a healthy call disconnected for a moment.
    QStringList channelEvents;
    // The call numbers that the receiver's signals carried, in arrival order.
    QList<quint64> answerCalls;
    QList<quint64> candidateCalls;
    QList<quint64> eventCalls;
    QList<QPair<QByteArray, bool>> received;

private:
    template <typename Signal>
    void record(Signal signal, const QString &name, bool fromChannel)
    {
        connect(&facade, signal, this,
                [this, name, fromChannel](quint64 number) {
                    events << name;
                    if (fromChannel)
                        channelEvents << name;
                    eventCalls << number;
                },
                Qt::QueuedConnection);
    }

    static bool fail(QString *why, const QString &reason)
    {
        *why = reason;
        return false;
    }
};

const QString SIGNALLING_THREAD_NAME = QStringLiteral("pel-voip");

QList<quint64> repeated(quint64 number, int count)
{
    QList<quint64> numbers;
    for (int index = 0; index < count; ++index)
        numbers << number;
    return numbers;
}

AvatarPeer::Options peerOptions(const QString &pattern)
{
    AvatarPeer::Options options;
    options.pattern = pattern;
    return options;
}

} // namespace

Q_DECLARE_METATYPE(Colour)

class TstSignsVoipFacade : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    // Each its own call.
    void callCarriesVideoAndDataChannel_data();
    void callCarriesVideoAndDataChannel();
    void threeCallsInOneProcess();
    void secondOfferInOneCallRefused();
    void peerThatGoesAwayFinishesTheCall_data();
    void peerThatGoesAwayFinishesTheCall();
    void relayOnlyCallThroughTurnServer();
    void failuresWithoutACall();
    void destroyedDuringACall();
    void releasedWhileTheAnswerIsMade();
    void answerOfAStoppedCallNamesIt();
    void replacedDataChannelIsIgnored();

    void descriptorLength_data();
    void descriptorLength();

    // One call for all rows.
    void descriptor_data();
    void descriptor();
    void peerMessages_data();
    void peerMessages();
    void candidateFailures();

    void logHoldsNoSecretsNorSdp();

private:
    QStringList facadeLinesSince(const CapturedStream &stream, qint64 mark) const;
    Call &sharedCall();
    void noteSecrets(const Call &call);

    FrameProbe probe;
    rtc::scoped_refptr<VSignsVoIpFacade> facade;
    std::unique_ptr<Call> call;
    std::unique_ptr<Call> shared;
    // Every secret that passed through a call of this run.
    QSet<QString> secrets;
    qint64 outMark = 0;
    qint64 errMark = 0;
    QTimer forwarder;
};

void TstSignsVoipFacade::initTestCase()
{
    connect(&forwarder, &QTimer::timeout, [] { forwardCapturedStreams(); });
    forwarder.start(200);
    facade = rtc::make_ref_counted<VSignsVoIpFacade>(&probe);
    facade->setTurnServer(SILENT_ICE_SERVER, QString(), QString());
}

void TstSignsVoipFacade::init()
{
    outMark = capturedOut->size();
    errMark = capturedErr->size();
    const QByteArray function = QTest::currentTestFunction();
    const bool usesShared =
        function == "descriptor" || function == "peerMessages" || function == "candidateFailures";
    if (!usesShared && shared) {
        noteSecrets(*shared);
        shared.reset();
        facade->stopCall();
    }
}

void TstSignsVoipFacade::cleanup()
{
    if (call) {
        noteSecrets(*call);
        call.reset();
        facade->stopCall();
    }
    facade->setTurnServer(SILENT_ICE_SERVER, QString(), QString());
    forwardCapturedStreams();
}

void TstSignsVoipFacade::cleanupTestCase()
{
    shared.reset();
    // The last reference: the receiver goes here, on the main thread, with its threads.
    facade = nullptr;
    forwardCapturedStreams();
}

QStringList TstSignsVoipFacade::facadeLinesSince(const CapturedStream &stream, qint64 mark) const
{
    QStringList lines;
    for (const QString &line : stream.linesFrom(mark)) {
        if (line.startsWith(FACADE_TAG) || line.startsWith(OBSERVER_TAG))
            lines << line;
    }
    return lines;
}

Call &TstSignsVoipFacade::sharedCall()
{
    if (!shared) {
        facade->stopCall();
        shared = std::make_unique<Call>(*facade, peerOptions(QStringLiteral("white")));
        QString why;
        if (!shared->establish(probe, WHITE, &why))
            qWarning().noquote() << "shared call:" << why;
        // The rows look at their own lines only.
        outMark = capturedOut->size();
        errMark = capturedErr->size();
    }
    return *shared;
}

void TstSignsVoipFacade::noteSecrets(const Call &finished)
{
    for (const QString &value : finished.iceCredentials())
        secrets << value;
}

void TstSignsVoipFacade::callCarriesVideoAndDataChannel_data()
{
    QTest::addColumn<bool>("sendOnly");
    QTest::addColumn<bool>("withAudio");
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<Colour>("colour");

    QTest::newRow("video sendrecv") << false << false << "red" << RED;
    QTest::newRow("video sendonly") << true << false << "green" << GREEN;
    QTest::newRow("video and audio sendrecv") << false << true << "blue" << BLUE;
    QTest::newRow("video and audio sendonly") << true << true << "white" << WHITE;
}

// The whole road of one call: offer, answer, ICE, picture, the descriptor out, the avatar's
// messages in, and the end.
void TstSignsVoipFacade::callCarriesVideoAndDataChannel()
{
    QFETCH(bool, sendOnly);
    QFETCH(bool, withAudio);
    QFETCH(QString, pattern);
    QFETCH(Colour, colour);

    AvatarPeer::Options options = peerOptions(pattern);
    options.sendOnly = sendOnly;
    options.withAudio = withAudio;
    call = std::make_unique<Call>(*facade, options);
    QString why;
    QVERIFY2(call->establish(probe, colour, &why), qPrintable(why));
    QVERIFY(call->offerAccepted);
    QCOMPARE(call->refusedCandidates, 0);
    // The device only receives, whatever the offer allowed.
    QVERIFY2(call->answer.contains(QLatin1String("a=recvonly")), qPrintable(call->answer));
    QVERIFY(!call->answer.contains(QLatin1String("a=sendrecv")));

    // The avatar's streaming session is up; the text goes.
    QVERIFY(call->peer.sendBinary(QByteArray(1, char(0xFF))));
    QTRY_VERIFY_WITH_TIMEOUT(call->events.contains(QStringLiteral("pixelStreamingSessionEstablished")),
                             WAIT_MS);
    QVERIFY(facade->sendTextToShow(QStringLiteral("Привет"), false, QStringLiteral("0"), 1.0f, 0.5f, TOKEN));
    QTRY_COMPARE_WITH_TIMEOUT(call->received.size(), 1, WAIT_MS);
    QCOMPARE(call->received.first().first, descriptorFrame(CYRILLIC_DESCRIPTOR));
    QCOMPARE(call->received.first().second, false);

    QVERIFY(call->peer.sendBinary(response(utf16le(QStringLiteral("StartOfAnimation")))));
    QVERIFY(call->peer.sendBinary(response(utf16le(QStringLiteral("EndOfAnimation")))));
    const QStringList expected{QStringLiteral("pixelStreamingSessionEstablished"),
                               QStringLiteral("animationStarted"),
                               QStringLiteral("animationFinished")};
    QTRY_COMPARE_WITH_TIMEOUT(call->channelEvents, expected, WAIT_MS);
    QCOMPARE(call->events.first(), QStringLiteral("callStarted"));

    // Closing reports ICE state closed while stopCall runs, and that emits nothing.
    const QStringList beforeStop = call->events;
    facade->stopCall();
    QCoreApplication::sendPostedEvents();
    QCOMPARE(call->events, beforeStop);
    QVERIFY(!facade->addIceCandidate(call->peer.mid(0), 0, call->peerCandidates.value(0)));

    const QStringList out = facadeLinesSince(*capturedOut, outMark);
    QCOMPARE(out.count(OBSERVER_TAG + QLatin1String("SDP was successfully set")), 2);
    // An audio track is not the picture: it is neither announced nor given to the sink.
    QCOMPARE(out.count(FACADE_TAG + QLatin1String("Remote video track added")), 1);
    QCOMPARE(out.count(FACADE_TAG + QLatin1String("Data channel created")), 1);
    const QStringList err = facadeLinesSince(*capturedErr, errMark);
    QVERIFY2(err.contains(FACADE_TAG + QLatin1String("New ICE connection state: 2")),
             qPrintable(err.join(QLatin1Char('\n'))));
    // Closed while stopCall ran, then the candidate that came too late.
    QCOMPARE(err.mid(err.size() - 2),
             QStringList({FACADE_TAG + QLatin1String("New ICE connection state: 6"),
                          FACADE_TAG + QLatin1String("Peer connection is not created")}));
}

// Each call has a number of its own, one more than the last, and every signal of the call
// carries it; between calls there is none.
void TstSignsVoipFacade::threeCallsInOneProcess()
{
    const QList<QPair<QString, Colour>> pictures{
        {QStringLiteral("red"), RED}, {QStringLiteral("green"), GREEN}, {QStringLiteral("blue"), BLUE}};
    QCOMPARE(facade->currentCall(), quint64(0));
    quint64 previous = 0;
    for (const auto &[pattern, colour] : pictures) {
        call = std::make_unique<Call>(*facade, peerOptions(pattern));
        QString why;
        QVERIFY2(call->establish(probe, colour, &why), qPrintable(pattern + QLatin1String(": ") + why));
        QVERIFY(call->peer.sendBinary(QByteArray(1, char(0xFF))));
        QTRY_VERIFY_WITH_TIMEOUT(
            call->events.contains(QStringLiteral("pixelStreamingSessionEstablished")), WAIT_MS);
        facade->sendTextToShow(pattern, false, QStringLiteral("0"), 1.0f, 0.5f, TOKEN);
        QTRY_COMPARE_WITH_TIMEOUT(call->received.size(), 1, WAIT_MS);
        QVERIFY(call->received.first().first.contains(utf16le(QStringLiteral("\"text\": \"") + pattern)));

        const quint64 number = facade->currentCall();
        if (previous != 0)
            QCOMPARE(number, previous + 1);
        QVERIFY(number != 0);
        previous = number;
        QCOMPARE(call->answerCalls, QList<quint64>{number});
        QVERIFY(!call->candidateCalls.isEmpty());
        QCOMPARE(call->candidateCalls, repeated(number, call->candidateCalls.size()));
        QCOMPARE(call->eventCalls, repeated(number, call->eventCalls.size()));
        noteSecrets(*call);
        facade->stopCall();
        QCOMPARE(facade->currentCall(), quint64(0));
        call.reset();
    }
    const QStringList out = facadeLinesSince(*capturedOut, outMark);
    QCOMPARE(out.count(FACADE_TAG + QLatin1String("Data channel created")), 3);
    QCOMPARE(out.count(FACADE_TAG + QLatin1String("Remote video track added")), 3);
}

void TstSignsVoipFacade::secondOfferInOneCallRefused()
{
    call = std::make_unique<Call>(*facade, peerOptions(QStringLiteral("red")));
    QString why;
    QVERIFY2(call->establish(probe, RED, &why), qPrintable(why));

    Call second(*facade, peerOptions(QStringLiteral("blue")), false);
    QVERIFY(second.peer.start());
    QTRY_VERIFY_WITH_TIMEOUT(!second.offer.isEmpty(), WAIT_MS);
    QVERIFY(!facade->setCallOffer(second.offer));
    QVERIFY(facadeLinesSince(*capturedErr, errMark)
                .contains(FACADE_TAG + QLatin1String("Peer connection is already created")));

    // The running call goes on undisturbed.
    QVERIFY(call->peer.sendBinary(QByteArray(1, char(0xFF))));
    QTRY_VERIFY_WITH_TIMEOUT(call->events.contains(QStringLiteral("pixelStreamingSessionEstablished")),
                             WAIT_MS);
    facade->sendTextToShow(QStringLiteral("Привет"), false, QStringLiteral("0"), 1.0f, 0.5f, TOKEN);
    QTRY_COMPARE_WITH_TIMEOUT(call->received.size(), 1, WAIT_MS);
    probe.expect(RED);
    QTRY_VERIFY_WITH_TIMEOUT(probe.matchingFrames() >= FRAMES_WANTED, WAIT_MS);

    // After the end of the call the same offer makes a fresh connection.
    noteSecrets(*call);
    facade->stopCall();
    call.reset();
    probe.expect(BLUE);
    QVERIFY(facade->setCallOffer(second.offer));
    QTRY_VERIFY_WITH_TIMEOUT(second.events.contains(QStringLiteral("callStarted")), WAIT_MS);
    QTRY_VERIFY2_WITH_TIMEOUT(probe.matchingFrames() >= FRAMES_WANTED, qPrintable(probe.description()),
                              WAIT_MS);
    noteSecrets(second);
    facade->stopCall();
}

void TstSignsVoipFacade::peerThatGoesAwayFinishesTheCall_data()
{
    QTest::addColumn<bool>("closeChannelOnly");
    QTest::addColumn<QString>("line"); // the receiver's line on standard error
    QTest::addColumn<int>("timeoutMs");
    // Without a goodbye: its sockets just go silent.
    QTest::newRow("peer gone silent") << false << QStringLiteral("New ICE connection state: 5") << DISCONNECT_WAIT_MS;
    // ICE stays up, but no text can go any more.
    QTest::newRow("data channel closed") << true << QStringLiteral("Data channel closed. The call is over.") << WAIT_MS;
}

void TstSignsVoipFacade::peerThatGoesAwayFinishesTheCall()
{
    QFETCH(bool, closeChannelOnly);
    QFETCH(QString, line);
    QFETCH(int, timeoutMs);
    call = std::make_unique<Call>(*facade, peerOptions(QStringLiteral("red")));
    QString why;
    QVERIFY2(call->establish(probe, RED, &why), qPrintable(why));
    if (closeChannelOnly)
        QVERIFY2(call->peer.closeDataChannel(), qPrintable(call->peer.errorString()));
    else
        call->peer.stop();
    QTRY_VERIFY_WITH_TIMEOUT(call->events.contains(QStringLiteral("callFinished")), timeoutMs);
    QVERIFY(facadeLinesSince(*capturedErr, errMark).contains(FACADE_TAG + line));
    // Of the call under way, so that the call-state machine acts on it.
    const quint64 finished = call->eventCalls.at(call->events.indexOf(QStringLiteral("callFinished")));
    QVERIFY(finished != 0);
    QCOMPARE(finished, facade->currentCall());
}

// Two calls: the server of setTurnServer stays for every later call.
void TstSignsVoipFacade::relayOnlyCallThroughTurnServer()
{
    TurnServer turn(PRIVATE_NETWORK_AVATAR_ADDRESS, TURN_PORT, TURN_SECRET);
    QVERIFY2(turn.start(WAIT_MS), qPrintable(turn.errorString()));
    const QDateTime expiry = QDateTime::currentDateTimeUtc().addSecs(3600);
    const TurnServer::User device = turn.temporaryUser(DEVICE_TURN_NAME, expiry);
    facade->setTurnServer(turn.uri(), device.name, device.password);
    secrets << device.name << device.password;
    const QString deviceAllocation =
        QStringLiteral("user <%1>: incoming packet ALLOCATE processed, success").arg(device.name);
    // QTest cuts a failure's text at 1 KiB: the server's whole transcript goes to the log first.
    const auto withTranscript = [&turn](const QString &reason) {
        qWarning().noquote() << QLatin1String("TURN server's transcript:\n") + turn.transcript();
        return reason + QLatin1String(" (the TURN server's transcript is above)");
    };

    for (const auto &[pattern, colour] : QList<QPair<QString, Colour>>{
             {QStringLiteral("green"), GREEN}, {QStringLiteral("blue"), BLUE}}) {
        AvatarPeer::Options options = peerOptions(pattern);
        options.turnServer = turn.gstreamerUri(turn.temporaryUser(AVATAR_TURN_NAME, expiry));
        options.relayOnly = true;
        const int allocationsBefore = turn.transcript().count(deviceAllocation);
        call = std::make_unique<Call>(*facade, options);
        // The avatar sends from its own relay only, and learns no address of the device but the
        // device's relayed one: its relay lets in nothing else, so the one path of the call runs
        // from relay to relay, and a call that connects at all has taken the session's
        // credentials, however WebRTC orders its gathering and its checks.
        call->deviceRelayedOnly = true;
        QString why;
        if (!call->establish(probe, colour, &why))
            QFAIL(qPrintable(withTranscript(pattern + QLatin1String(": ") + why)));

        QVERIFY(!call->peerCandidates.isEmpty());
        for (const QString &candidate : qAsConst(call->peerCandidates)) {
            if (!candidate.contains(QLatin1String(" typ relay")))
                QFAIL(qPrintable(withTranscript(QLatin1String("not relayed: ") + candidate)));
        }
        // Made before the call could connect; the wait is for the server's output only.
        if (!QTest::qWaitFor([&] { return turn.transcript().count(deviceAllocation) > allocationsBefore; }, WAIT_MS))
            QFAIL(qPrintable(withTranscript(QStringLiteral("no allocation of the device"))));

        QVERIFY(call->peer.sendBinary(QByteArray(1, char(0xFF))));
        QTRY_VERIFY_WITH_TIMEOUT(
            call->events.contains(QStringLiteral("pixelStreamingSessionEstablished")), WAIT_MS);
        facade->sendTextToShow(QStringLiteral("Привет"), false, QStringLiteral("0"), 1.0f, 0.5f, TOKEN);
        QTRY_COMPARE_WITH_TIMEOUT(call->received.size(), 1, WAIT_MS);
        QCOMPARE(call->received.first().first, descriptorFrame(CYRILLIC_DESCRIPTOR));
        noteSecrets(*call);
        facade->stopCall();
        call.reset();
    }
}

void TstSignsVoipFacade::failuresWithoutACall()
{
    QVERIFY(!facade->addIceCandidate(QStringLiteral("0"), 0,
                                     QStringLiteral("candidate:1 1 udp 2122260223 192.0.2.11 40000 typ host")));
    QVERIFY(!facade->sendTextToShow(QStringLiteral("Привет"), false, QStringLiteral("0"), 1.0f, 0.5f, TOKEN));
    QVERIFY(!facade->setCallOffer(QStringLiteral("v=0\r\nthis is no offer\r\n")));
    // The connection made for the offer that did not parse stays until the call is stopped.
    QVERIFY(!facade->setCallOffer(QStringLiteral("v=0\r\nthis is no offer\r\n")));
    facade->stopCall();
    facade->stopCall();

    QStringList err = facadeLinesSince(*capturedErr, errMark);
    // The connection made for the broken offer reports its closing.
    err.removeAll(FACADE_TAG + QLatin1String("New ICE connection state: 6"));
    QCOMPARE(err.mid(0, 2),
             QStringList({FACADE_TAG + QLatin1String("Peer connection is not created"),
                          FACADE_TAG + QLatin1String("Can't send descriptor. Data channel is not created.")}));
    QVERIFY2(err.value(2).startsWith(
                 FACADE_TAG
                 + QLatin1String("Can't parse received session description message. SdpParseError was: ")),
             qPrintable(err.value(2)));
    QCOMPARE(err.value(3), FACADE_TAG + QLatin1String("Peer connection is already created"));
    QCOMPARE(err.size(), 4);

    // And the next real offer makes a call.
    call = std::make_unique<Call>(*facade, peerOptions(QStringLiteral("red")));
    QString why;
    QVERIFY2(call->establish(probe, RED, &why), qPrintable(why));
}

// Its last reference dropped while the picture runs: the call ends with it, and its signalling
// thread is stopped and joined.
void TstSignsVoipFacade::destroyedDuringACall()
{
    FrameProbe ownProbe;
    rtc::scoped_refptr<VSignsVoIpFacade> own = rtc::make_ref_counted<VSignsVoIpFacade>(&ownProbe);
    own->setTurnServer(SILENT_ICE_SERVER, QString(), QString());
    Call ownCall(*own, peerOptions(QStringLiteral("blue")));
    QString why;
    QVERIFY2(ownCall.establish(ownProbe, BLUE, &why), qPrintable(why));
    noteSecrets(ownCall);
    QCOMPARE(threadsNamed(SIGNALLING_THREAD_NAME), 2);
    // The peer goes on; what it says must no longer reach the receiver.
    QObject::disconnect(&ownCall.peer, nullptr, &ownCall, nullptr);
    own = nullptr;
    QCOMPARE(threadsNamedAfterJoin(SIGNALLING_THREAD_NAME, 1), 1);
}

void TstSignsVoipFacade::descriptor_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("isWrittenText");
    QTest::addColumn<float>("cropRatio");
    QTest::addColumn<QString>("json");

    QTest::newRow("Cyrillic, six letters") << QStringLiteral("Привет") << false << 0.5f
                                           << CYRILLIC_DESCRIPTOR;
    // A float 0.6 is no double 0.6; one code point beyond the BMP is two code units.
    QTest::newRow("typed, crop 0.6, beyond the BMP") << TYPED_TEXT << true
                                                     << 0.6f << TYPED_DESCRIPTOR;
}

void TstSignsVoipFacade::descriptor()
{
    QFETCH(QString, text);
    QFETCH(bool, isWrittenText);
    QFETCH(float, cropRatio);
    QFETCH(QString, json);

    Call &current = sharedCall();
    QVERIFY(current.peer.isDataChannelOpen());
    current.received.clear();
    facade->sendTextToShow(text, isWrittenText, QStringLiteral("0"), 1.0f, cropRatio, TOKEN);
    QTRY_COMPARE_WITH_TIMEOUT(current.received.size(), 1, WAIT_MS);
    const QByteArray bytes = current.received.first().first;
    QCOMPARE(bytes, descriptorFrame(json));
    QCOMPARE(uchar(bytes[1]) | uchar(bytes[2]) << 8, json.size());
    // Sent as the text kind of message, although it is no text.
    QCOMPARE(current.received.first().second, false);
}

// Released while WebRTC still makes the answer, and so holds it: the last reference goes on the
// signalling thread itself. The receiver goes all the same, and its thread with it.
void TstSignsVoipFacade::releasedWhileTheAnswerIsMade()
{
    FrameProbe ownProbe;
    rtc::scoped_refptr<VSignsVoIpFacade> own = rtc::make_ref_counted<VSignsVoIpFacade>(&ownProbe);
    own->setTurnServer(SILENT_ICE_SERVER, QString(), QString());
    AvatarPeer peer(peerOptions(QStringLiteral("blue")));
    QString offer;
    // The peer as the context: an offer still queued when it goes never reaches the local.
    connect(&peer, &AvatarPeer::offerReady, &peer, [&offer](const QString &sdp) { offer = sdp; });
    QVERIFY(peer.start());
    QTRY_VERIFY_WITH_TIMEOUT(!offer.isEmpty(), WAIT_MS);
    QCOMPARE(threadsNamed(SIGNALLING_THREAD_NAME), 2);
    QVERIFY(own->setCallOffer(offer));
    own = nullptr;
    QTRY_COMPARE_WITH_TIMEOUT(threadsNamed(SIGNALLING_THREAD_NAME), 1, WAIT_MS);
}

// Stopped right after its offer: the call's answer, made before the stop or dropped while the
// call closes, never counts as the next call's, whose answer names the next call.
void TstSignsVoipFacade::answerOfAStoppedCallNamesIt()
{
    QList<quint64> answers;
    const QObject recorder;
    connect(facade.get(), &VSignsVoIpFacade::callAnswerReady, &recorder,
            [&answers](const QString &, quint64 number) { answers << number; }, Qt::QueuedConnection);
    quint64 stoppedCall = 0;
    {
        AvatarPeer stopped(peerOptions(QStringLiteral("blue")));
        QString offer;
        connect(&stopped, &AvatarPeer::offerReady, &stopped, [&offer](const QString &sdp) { offer = sdp; });
        QVERIFY(stopped.start());
        QTRY_VERIFY_WITH_TIMEOUT(!offer.isEmpty(), WAIT_MS);
        QVERIFY(facade->setCallOffer(offer));
        stoppedCall = facade->currentCall();
        QVERIFY(stoppedCall != 0);
        facade->stopCall();
        QCOMPARE(facade->currentCall(), quint64(0));
    }

    call = std::make_unique<Call>(*facade, peerOptions(QStringLiteral("red")));
    QString why;
    QVERIFY2(call->establish(probe, RED, &why), qPrintable(why));
    const quint64 number = facade->currentCall();
    QCOMPARE(number, stoppedCall + 1);
    // Signals of one sender come in order: a report of the stopped call's answer would be first.
    if (answers.size() == 2)
        QCOMPARE(answers.first(), stoppedCall);
    QCOMPARE(answers.last(), number);
    QVERIFY(answers.size() <= 2);
    QCOMPARE(call->answerCalls, QList<quint64>{number});
}

// The avatar opens a second data channel in the call: the receiver takes it, closes the one it
// replaces, and what may still come over that one counts for nothing.
void TstSignsVoipFacade::replacedDataChannelIsIgnored()
{
    call = std::make_unique<Call>(*facade, peerOptions(QStringLiteral("green")));
    QString why;
    QVERIFY2(call->establish(probe, GREEN, &why), qPrintable(why));
    const QString created = FACADE_TAG + QLatin1String("Data channel created");
    QCOMPARE(facadeLinesSince(*capturedOut, outMark).count(created), 1);
    QVERIFY2(call->peer.openSecondDataChannel(), qPrintable(call->peer.errorString()));
    QTRY_COMPARE_WITH_TIMEOUT(facadeLinesSince(*capturedOut, outMark).count(created), 2, WAIT_MS);

    // The peer's messages reach the receiver on its signalling thread, which has handled the new
    // channel by now. At the peer's side the old channel may still take them, or be closed.
    const int before = call->channelEvents.size();
    call->peer.sendBinary(response(utf16le(QStringLiteral("StartOfAnimation"))), 0);
    call->peer.sendBinary(response(utf16le(QStringLiteral("EndOfAnimation"))), 0);
    call->peer.sendBinary(QByteArray(1, char(0xFF)), 0);
    QTRY_VERIFY_WITH_TIMEOUT(call->peer.isDataChannelOpen(1), WAIT_MS);
    QVERIFY2(call->peer.sendBinary(QByteArray(1, char(0xFF)), 1), qPrintable(call->peer.errorString()));
    QTRY_VERIFY_WITH_TIMEOUT(call->channelEvents.size() > before, WAIT_MS);
    QCOMPARE(call->channelEvents.mid(before), QStringList{QStringLiteral("pixelStreamingSessionEstablished")});
    QTRY_VERIFY_WITH_TIMEOUT(call->peer.isDataChannelClosed(0), WAIT_MS);

    // The descriptors take the new channel, the only one left open.
    facade->sendTextToShow(QStringLiteral("Привет"), false, QStringLiteral("0"), 1.0f, 0.5f, TOKEN);
    QTRY_COMPARE_WITH_TIMEOUT(call->received.size(), 1, WAIT_MS);
    QCOMPARE(call->received.first().first, descriptorFrame(CYRILLIC_DESCRIPTOR));
    QCOMPARE(call->channelEvents.mid(before), QStringList{QStringLiteral("pixelStreamingSessionEstablished")});
}

void TstSignsVoipFacade::descriptorLength_data()
{
    QTest::addColumn<int>("codeUnits");
    QTest::addColumn<int>("sentUnits");

    QTest::newRow("empty") << 0 << 0;
    QTest::newRow("65535, the most the length carries") << 65535 << 65535;
    QTest::newRow("65536") << 65536 << 65535;
    QTest::newRow("70000") << 70000 << 65535;
}

// What does not fit the 16-bit length is cut at whole code units, and the length says so.
void TstSignsVoipFacade::descriptorLength()
{
    QFETCH(int, codeUnits);
    QFETCH(int, sentUnits);

    // A peer that takes long messages: WebRTC closes a channel whose message exceeds what the
    // peer announced, 64 KiB unless it says more.
    AvatarPeer::Options options = peerOptions(QStringLiteral("red"));
    options.maxMessageSize = LARGE_MESSAGE_SIZE;
    call = std::make_unique<Call>(*facade, options);
    QString why;
    QVERIFY2(call->establish(probe, RED, &why), qPrintable(why));
    const QString text = numberedText(codeUnits);
    const QByteArray expected = descriptorFrame(text.left(sentUnits));
    facade->emitDescriptor(50, text);
    // webrtcbin's SCTP decoder hands a message this large over in pieces.
    QByteArray bytes;
    QTRY_VERIFY_WITH_TIMEOUT((bytes = call->receivedBytes()).size() >= expected.size(), WAIT_MS);
    QCOMPARE(bytes.size(), expected.size());
    QVERIFY(bytes == expected);
}

void TstSignsVoipFacade::peerMessages_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<bool>("binary");
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<QStringList>("lines");

    const QString started = QStringLiteral("animationStarted");
    const QString finished = QStringLiteral("animationFinished");
    const QString established = QStringLiteral("pixelStreamingSessionEstablished");
    const QByteArray startText = utf16le(QStringLiteral("StartOfAnimation"));

    // type 1, the avatar's responses
    QTest::newRow("start, 33 bytes") << response(startText) << true << QStringList{started} << QStringList{};
    QTest::newRow("start, odd byte after the text")
        << response(startText + 'x') << true << QStringList{started} << QStringList{};
    QTest::newRow("end") << response(utf16le(QStringLiteral("EndOfAnimation"))) << true
                         << QStringList{finished} << QStringList{};
    QTest::newRow("little-endian mark")
        << response(QByteArray("\xFF\xFE", 2) + utf16le(QStringLiteral("EndOfAnimation"))) << true
        << QStringList{finished} << QStringList{};
    QTest::newRow("big-endian mark")
        << response(QByteArray("\xFE\xFF", 2) + utf16be(QStringLiteral("StartOfAnimation"))) << true
        << QStringList{started} << QStringList{};
    QTest::newRow("big-endian without mark")
        << response(utf16be(QStringLiteral("StartOfAnimation"))) << true << QStringList{} << QStringList{};
    QTest::newRow("lower-case first letter")
        << response(utf16le(QStringLiteral("startOfAnimation"))) << true << QStringList{} << QStringList{};
    QTest::newRow("blank after the text")
        << response(utf16le(QStringLiteral("EndOfAnimation "))) << true << QStringList{} << QStringList{};
    QTest::newRow("3 bytes, one code unit") << response(QByteArray("S\0", 2)) << true << QStringList{} << QStringList{};
    QTest::newRow("2 bytes, too short")
        << response("S") << true << QStringList{}
        << QStringList{FACADE_TAG
                       + QLatin1String("Received response message from data channel of size2 B is too short. Ignoring.")};
    // type 255
    QTest::newRow("established, 1 byte") << QByteArray(1, char(0xFF)) << true << QStringList{established}
                                         << QStringList{};
    QTest::newRow("established, 40 bytes") << QByteArray(40, char(0xFF)) << true
                                           << QStringList{established} << QStringList{};
    // anything else
    QTest::newRow("type 7") << QByteArray("\x07\x01\x02", 3) << true << QStringList{}
                            << QStringList{FACADE_TAG + QLatin1String("Ignoring pixel streaming message of type: 7")};
    QTest::newRow("a descriptor sent back") << descriptorFrame(QStringLiteral("x")) << true << QStringList{}
                                            << QStringList{FACADE_TAG + QLatin1String("Ignoring pixel streaming message of type: 50")};
    // the text kind, whatever it holds
    QTest::newRow("text kind, a start")
        << QByteArray("\x01StartOfAnimation") << false << QStringList{}
        << QStringList{FACADE_TAG + QLatin1String("Received text message from data channel of size17 B. Ignoring.")};
    QTest::newRow("text kind, session established")
        << QByteArray("\xFF") << false << QStringList{}
        << QStringList{FACADE_TAG + QLatin1String("Received text message from data channel of size1 B. Ignoring.")};
}

void TstSignsVoipFacade::peerMessages()
{
    QFETCH(QByteArray, message);
    QFETCH(bool, binary);
    QFETCH(QStringList, events);
    QFETCH(QStringList, lines);

    Call &current = sharedCall();
    QVERIFY(current.peer.isDataChannelOpen());
    const int before = current.channelEvents.size();
    const QStringList wanted = events + QStringList{QStringLiteral("pixelStreamingSessionEstablished")};
    QVERIFY2(current.sendFollowedByMarker(message, binary), qPrintable(current.peer.errorString()));
    // As many signals as wanted; one too many or a wrong one shows in the comparison.
    QTRY_VERIFY_WITH_TIMEOUT(current.channelEvents.size() >= before + wanted.size(), WAIT_MS);
    QCOMPARE(current.channelEvents.mid(before), wanted);
    QCOMPARE(facadeLinesSince(*capturedOut, outMark), lines);
}

void TstSignsVoipFacade::candidateFailures()
{
    Call &current = sharedCall();
    QVERIFY(current.peer.isDataChannelOpen());
    QVERIFY(!facade->addIceCandidate(current.peer.mid(0), 0, QStringLiteral("candidate:nonsense")));
    QVERIFY(!facade->addIceCandidate(QStringLiteral("no-such-mid"), 7,
                                     QStringLiteral("candidate:1 1 udp 2122260223 192.0.2.11 40000 typ host")));
    const QStringList err = facadeLinesSince(*capturedErr, errMark);
    QCOMPARE(err.size(), 2);
    QVERIFY2(err.at(0).startsWith(FACADE_TAG
                                  + QLatin1String("Can't parse received candidate message. SdpParseError was: ")),
             qPrintable(err.at(0)));
    QCOMPARE(err.at(1), FACADE_TAG + QLatin1String("Failed to apply the received candidate"));
}

// Over the whole run so far, plus a relayed call of its own: nothing of the descriptions, the
// TURN credentials or the token reaches standard output or error, WebRTC's own lines included.
void TstSignsVoipFacade::logHoldsNoSecretsNorSdp()
{
    TurnServer turn(PRIVATE_NETWORK_AVATAR_ADDRESS, TURN_PORT, TURN_SECRET);
    QVERIFY2(turn.start(WAIT_MS), qPrintable(turn.errorString()));
    const QDateTime expiry = QDateTime::currentDateTimeUtc().addSecs(3600);
    const TurnServer::User device = turn.temporaryUser(DEVICE_TURN_NAME, expiry);
    facade->setTurnServer(turn.uri(), device.name, device.password);
    secrets << device.name << device.password << TOKEN << TURN_SECRET;
    AvatarPeer::Options options = peerOptions(QStringLiteral("red"));
    options.turnServer = turn.gstreamerUri(turn.temporaryUser(AVATAR_TURN_NAME, expiry));
    call = std::make_unique<Call>(*facade, options);
    QString why;
    QVERIFY2(call->establish(probe, RED, &why), qPrintable(why));
    QVERIFY(call->peer.sendBinary(QByteArray(1, char(0xFF))));
    QTRY_VERIFY_WITH_TIMEOUT(call->events.contains(QStringLiteral("pixelStreamingSessionEstablished")),
                             WAIT_MS);
    facade->sendTextToShow(QStringLiteral("Привет"), false, QStringLiteral("0"), 1.0f, 0.5f, TOKEN);
    QTRY_COMPARE_WITH_TIMEOUT(call->received.size(), 1, WAIT_MS);
    noteSecrets(*call);
    facade->stopCall();
    QVERIFY(secrets.size() >= 7);

    const QStringList lines = capturedOut->linesFrom(0) + capturedErr->linesFrom(0);
    static const QRegularExpression sdpLine(QStringLiteral("(^|\\s)(v=0|o=-|m=(video|audio|application)|"
                                                           "a=(ice-ufrag|ice-pwd|fingerprint|candidate|mid|setup))"));
    for (const QString &line : lines) {
        QVERIFY2(!line.contains(SECRET_MARK), qPrintable(line));
        QVERIFY2(!sdpLine.match(line).hasMatch(), qPrintable(line));
        for (const QString &secret : qAsConst(secrets))
            QVERIFY2(!line.contains(secret), qPrintable(line));
    }
}

int main(int argc, char *argv[])
{
    if (!opensslCleanupAtExitSkipped())
        std::fprintf(stderr, "OpenSSL's clean-up at exit is still on\n");
    // First, while this is the only thread: every later one is born inside.
    QString error;
    if (!enterPrivateNetwork(&error)) {
        std::fprintf(stderr, "Cannot make the private network: %s\n", qPrintable(error));
        return EXIT_FAILURE;
    }
    CapturedStream out(STDOUT_FILENO);
    CapturedStream err(STDERR_FILENO);
    capturedOut = &out;
    capturedErr = &err;
    std::signal(SIGABRT, forwardOnCrash);
    std::signal(SIGSEGV, forwardOnCrash);

    // The process-wide set-up that the application makes before main.
    rtc::InitializeSSL();
    rtc::InitRandom(int(rtc::TimeMillis()));
    rtc::ThreadManager::Instance()->WrapCurrentThread();
    rtc::LogMessage::LogToDebug(rtc::LS_WARNING);

    if (!holdLibsrtpForWebRtc()) {
        std::fprintf(stderr, "Cannot initialise libsrtp for WebRTC\n");
        return EXIT_FAILURE;
    }

    int result;
    {
        QCoreApplication application(argc, argv);
        TstSignsVoipFacade test;
        result = QTest::qExec(&test, argc, argv);
    }
    rtc::CleanupSSL();
    forwardCapturedStreams();
    capturedOut = nullptr;
    capturedErr = nullptr;
    return result;
}

#include "tst_signs_voip_facade.moc"
