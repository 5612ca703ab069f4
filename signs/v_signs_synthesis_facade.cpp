#include "v_signs_synthesis_facade.h"

#include "v_signs_login_client.h"
#include "v_signs_signalling_client.h"
#include "v_signs_voip_facade.h"
#include "v_video_renderer.h"

#include <api/make_ref_counted.h>
#include <api/scoped_refptr.h>
#include <rtc_base/helpers.h>
#include <rtc_base/logging.h>
#include <rtc_base/ssl_adapter.h>
#include <rtc_base/thread.h>
#include <rtc_base/time_utils.h>

#include <QDebug>
#include <QMetaEnum>
#include <QRegularExpression>
#include <QTimer>

#include <algorithm>
#include <utility>

namespace {

// A token that runs out within this many seconds is not used: a session opened with it could
// be refused while it is being set up.
constexpr qint64 TOKEN_VALIDITY_MARGIN_S = 15;
constexpr float SIGNING_SPEED = 1.0f;
// The waiting text travels in a descriptor whose length field counts 16-bit code units, over a
// data channel that WebRTC closes on a message above 64 KiB (32766 code units) unless the peer
// announces more. JSON may write one character as six ("\u001f"), and the descriptor adds its
// keys and the token: this leaves room for all of it. About four minutes of speech.
constexpr int MAX_PENDING_TEXT_LENGTH = 4096;

// WebRTC's process-wide set-up, made during static initialisation of this file, before main:
// the main thread becomes a WebRTC thread, and WebRTC's own debug output shows warnings and
// errors only.
struct WebRtcProcessSetUp
{
    WebRtcProcessSetUp()
    {
        rtc::InitializeSSL();
        rtc::InitRandom(static_cast<int>(rtc::TimeMillis()));
        rtc::ThreadManager::Instance()->WrapCurrentThread();
        rtc::LogMessage::LogToDebug(rtc::LS_WARNING);
    }
};

const WebRtcProcessSetUp webRtcProcessSetUp;

// What of one text a descriptor takes: all of it, or its beginning up to a word's end, never
// within a surrogate pair; the log says what is left out.
QString withinOneSigning(const QString &text)
{
    if (text.size() <= MAX_PENDING_TEXT_LENGTH)
        return text;
    int kept = text.lastIndexOf(QLatin1Char(' '), MAX_PENDING_TEXT_LENGTH);
    if (kept <= 0) {
        kept = MAX_PENDING_TEXT_LENGTH;
        if (text.at(kept - 1).isHighSurrogate())
            --kept;
    }
    qDebug() << VSignsSynthesisFacade::LOG_TAG << "Text too long for one signing: its last"
             << text.size() - kept << "characters are not signed.";
    return text.left(kept);
}

QTimer *singleShotTimer(QObject *owner)
{
    auto *const timer = new QTimer(owner);
    timer->setSingleShot(true);
    return timer;
}

const char *nameOf(VSignsSynthesisFacade::CallState state)
{
    return QMetaEnum::fromType<VSignsSynthesisFacade::CallState>().valueToKey(int(state));
}

// A candidate line may carry the ICE user name fragment ("ufrag <value>"), an ICE credential.
QString withoutIceUserName(const QString &candidate)
{
    static const QRegularExpression userName(QStringLiteral("(\\bufrag\\s+)\\S+"));
    return QString(candidate).replace(userName, QStringLiteral("\\1<hidden>"));
}

} // namespace

struct VSignsSynthesisFacade::VoIpReference
{
    // remoteVideoSink: must outlive the receiver's calls (the facade's child, gone last).
    explicit VoIpReference(VVideoRenderer *remoteVideoSink)
        : facade(rtc::make_ref_counted<VSignsVoIpFacade>(
              static_cast<rtc::VideoSinkInterface<webrtc::VideoFrame> *>(remoteVideoSink)))
    {
    }

    const rtc::scoped_refptr<VSignsVoIpFacade> facade;
};

const QString VSignsSynthesisFacade::LOG_TAG = QStringLiteral("[VSignsSynthesisFacade]");
const QString VSignsSynthesisFacade::MODEL_LOOK_ID = QStringLiteral("0");

VSignsSynthesisFacade::VSignsSynthesisFacade(const QString &grpcTarget, const QString &ssoServerUrl,
                                             const QString &grpcRootCertPem, const QString &username,
                                             const QString &password, const QString &accessToken,
                                             const QString &refreshToken,
                                             const QDateTime &accessTokenExpires,
                                             const QDateTime &refreshTokenExpires, QObject *parent)
    : QObject(parent)
    , username(username)
    , password(password)
    , accessToken(accessToken)
    , refreshToken(refreshToken)
    , accessTokenExpires(accessTokenExpires)
    , refreshTokenExpires(refreshTokenExpires)
    , remoteVideoRenderer(new VVideoRenderer(this))
    , signallingClient(new VSignsSignallingClient(grpcTarget, grpcRootCertPem, this))
    , loginClient(new VSignsLoginClient(ssoServerUrl, this))
    , streamerTimer(singleShotTimer(this))
    , connectionTimer(singleShotTimer(this))
    , animationTimer(singleShotTimer(this))
    , restartTimer(singleShotTimer(this))
{
    connect(streamerTimer, &QTimer::timeout, this, [this] { onStreamerWaitOver(); });
    connect(connectionTimer, &QTimer::timeout, this, [this] { onConnectionWaitOver(); });
    connect(animationTimer, &QTimer::timeout, this, [this] { onAnimationWaitOver(); });
    connect(restartTimer, &QTimer::timeout, this, [this] {
        qDebug() << LOG_TAG << "Restarting translation session...";
        openSignallingSession();
    });
    // Made last: it starts WebRTC's signalling thread, which reports to the sink from then on.
    voipReference = std::make_unique<VoIpReference>(remoteVideoRenderer);
    connectSignals();
}

VSignsSynthesisFacade::~VSignsSynthesisFacade()
{
    voip()->stopCall();
    signallingClient->stop();
    localIceCandidates.clear();
    remoteIceCandidates.clear();
    // WebRTC may keep it a little longer; the renderer (its sink) goes only with the children.
    voipReference.reset();
}

void VSignsSynthesisFacade::connectSignals()
{
    // All queued: the signalling client emits on its reader thread, the VoIP facade on WebRTC's
    // signalling thread; neither may wait for the main thread (stop() waits for the reader).
    const auto queued = Qt::QueuedConnection;
    VSignsVoIpFacade *const voip = this->voip();
    connect(signallingClient, &VSignsSignallingClient::streamerReady, this,
            &VSignsSynthesisFacade::onStreamerReady, queued);
    connect(signallingClient, &VSignsSignallingClient::offerReceived, this,
            &VSignsSynthesisFacade::onOfferReceived, queued);
    connect(signallingClient, &VSignsSignallingClient::iceCandidateReceived, this,
            &VSignsSynthesisFacade::onRemoteIceCandidateReceived, queued);
    // Emitted right before the session's end, which reads it.
    connect(signallingClient, &VSignsSignallingClient::accessTokenRefused, this,
            [this] { sessionTokenRefused = true; }, queued);
    connect(signallingClient, &VSignsSignallingClient::signallingSessionFinished, this,
            &VSignsSynthesisFacade::onSignallingSessionFinished, queued);
    // What the receiver reports reaches the slots only while its call is the current one: a
    // signal still queued when its call ended must not act on the next call or session.
    connect(voip, &VSignsVoIpFacade::iceCandidateReady, this,
            [this](const QString &sdpMid, int sdpMlineindex, const QString &sdp, quint64 call) {
                if (isOfCurrentCall(call, "local ICE candidate"))
                    onLocalIceCandidateReady(sdpMid, sdpMlineindex, sdp);
            },
            queued);
    connect(voip, &VSignsVoIpFacade::callAnswerReady, this,
            [this](const QString &sdp, quint64 call) {
                if (isOfCurrentCall(call, "answer"))
                    onCallAnswerReady(sdp);
            },
            queued);
    connect(voip, &VSignsVoIpFacade::callFinished, this,
            [this](quint64 call) {
                if (isOfCurrentCall(call, "end of the video call"))
                    onCallFinished();
            },
            queued);
    connect(voip, &VSignsVoIpFacade::animationStarted, this,
            [this](quint64 call) {
                if (isOfCurrentCall(call, "start of animation"))
                    onAnimationStarted();
            },
            queued);
    connect(voip, &VSignsVoIpFacade::animationFinished, this,
            [this](quint64 call) {
                if (isOfCurrentCall(call, "end of animation"))
                    onAnimationFinished();
            },
            queued);
    connect(voip, &VSignsVoIpFacade::pixelStreamingSessionEstablished, this,
            [this](quint64 call) {
                if (isOfCurrentCall(call, "established streaming session"))
                    onPixelStreamingSessionEstablished();
            },
            queued);
    connect(loginClient, &VSignsLoginClient::newTokens, this,
            &VSignsSynthesisFacade::onTokensReceived, queued);
    connect(loginClient, &VSignsLoginClient::error, this,
            &VSignsSynthesisFacade::onAuthorizationError, queued);
}

quint64 VSignsSynthesisFacade::synthesizeSignsLanguage(const QString &text, bool isWrittenText,
                                                       float cropRatio)
{
    qDebug() << LOG_TAG << "New text to show: " << text << "It was written: " << isWrittenText
             << "Crop ratio: " << cropRatio;
    const quint64 number = ++lastTextNumber;
    const QString signable = withinOneSigning(text);
    if (!pendingText.isEmpty()) {
        pendingText += QLatin1Char(' ') + signable;
        pendingParts.append({number, int(signable.size()), true});
        boundPendingText();
        qDebug() << LOG_TAG << "Appending text to the previous one. New phrase" << pendingText;
        return number;
    }
    pendingText = signable;
    pendingParts.append({number, int(signable.size()), false});
    signedInAfresh = false;
    this->isWrittenText = isWrittenText;
    this->cropRatio = cropRatio;

    switch (currentCallState) {
    case CallState::UNAUTHORIZED:
    case CallState::AUTHORIZED:
        if (login()) {
            qDebug() << LOG_TAG << "Authorized state. Starting translation.";
            restartTranslationSession();
        }
        break;
    case CallState::AUTHORIZING:
        qDebug() << LOG_TAG << "Authorizing state. Waiting for finish.";
        break;
    case CallState::WAITING_FOR_STREAMER:
        qDebug() << LOG_TAG << "Waiting for streamer now...";
        break;
    case CallState::ESTABLISHING_VIDEO_CONNECTION:
        qDebug() << LOG_TAG << "Establishing video connection now...";
        break;
    case CallState::STREAMING:
        qDebug() << LOG_TAG << "Already streaming now...";
        break;
    }
    return number;
}

VVideoRenderer *VSignsSynthesisFacade::getRemoteVideoRenderer() const
{
    return remoteVideoRenderer;
}

QObject *VSignsSynthesisFacade::getRemoteVideoRendererObject() const
{
    return remoteVideoRenderer;
}

VSignsSynthesisFacade::CallState VSignsSynthesisFacade::callState() const
{
    return currentCallState;
}

void VSignsSynthesisFacade::setSessionLimits(const SessionLimits &limits)
{
    this->limits = limits;
}

VSignsVoIpFacade *VSignsSynthesisFacade::voip() const
{
    return voipReference->facade.get();
}

void VSignsSynthesisFacade::setCallState(CallState state)
{
    qDebug() << LOG_TAG << "New call state: " << nameOf(state);
    currentCallState = state;
    Q_EMIT callStateChanged();
}

bool VSignsSynthesisFacade::login()
{
    // An expiry exactly at the margin counts as expired.
    const QDateTime usableUntil = QDateTime::currentDateTime().addSecs(TOKEN_VALIDITY_MARGIN_S);
    if (!accessToken.isEmpty() && usableUntil < accessTokenExpires) {
        qDebug() << LOG_TAG << "Old access token is valid. No authorization is required.";
        setCallState(CallState::AUTHORIZED);
        return true;
    }
    if (!refreshToken.isEmpty() && usableUntil < refreshTokenExpires) {
        qDebug() << LOG_TAG << "Old access token is outdating. Refreshing it...";
        setCallState(CallState::AUTHORIZING);
        loginClient->refreshToken(refreshToken);
        return false;
    }
    signIn();
    return false;
}

void VSignsSynthesisFacade::signIn()
{
    qDebug() << LOG_TAG << "Trying to login...";
    setCallState(CallState::AUTHORIZING);
    loginClient->signInTranslator(username, password);
}

void VSignsSynthesisFacade::startTranslationSession()
{
    setCallState(CallState::WAITING_FOR_STREAMER);
    openSignallingSession();
}

void VSignsSynthesisFacade::openSignallingSession()
{
    sessionShowedText = false;
    if (!streamerTimer->isActive())
        streamerTimer->start(limits.streamerWaitMs);
    // The end of a session stopped a moment ago is still queued, and the signalling client would
    // take it for the end of a session opened now. That end starts the session instead.
    if (stoppedSessionEndPending)
        return;
    // pendingText stays: it goes once more over the data channel when the session is established.
    signallingClient->startSignsSynthesis(pendingText, false, MODEL_LOOK_ID, SIGNING_SPEED,
                                          cropRatio, accessToken);
}

void VSignsSynthesisFacade::restartTranslationSession()
{
    voip()->stopCall();
    resetNegotiation();
    // A session that was running reports its end (without error) later, and that end starts the
    // new one, since pendingText is still set.
    if (stopSignallingSession())
        return;
    startTranslationSession();
}

bool VSignsSynthesisFacade::stopSignallingSession()
{
    const bool stopped = signallingClient->stop();
    stoppedSessionEndPending = stoppedSessionEndPending || stopped;
    return stopped;
}

void VSignsSynthesisFacade::boundPendingText()
{
    // The newest speech is what the user follows: the oldest texts go, each whole, so that none
    // is signed in part. The newest alone always fits (withinOneSigning).
    int dropped = 0;
    while (pendingText.size() > MAX_PENDING_TEXT_LENGTH && pendingParts.size() > 1) {
        const PendingPart oldest = pendingParts.takeFirst();
        int cut = oldest.length + (oldest.afterBlank ? 1 : 0);
        PendingPart &next = pendingParts.first();
        if (next.afterBlank) {
            ++cut;
            next.afterBlank = false;
        }
        pendingText.remove(0, cut);
        dropped += cut;
        Q_EMIT pendingTextGone(oldest.text, false);
    }
    if (dropped > 0)
        qDebug() << LOG_TAG << "Waiting text too long: its oldest" << dropped << "characters were dropped.";
}

void VSignsSynthesisFacade::stopSessionTimers()
{
    streamerTimer->stop();
    connectionTimer->stop();
    animationTimer->stop();
    restartTimer->stop();
}

void VSignsSynthesisFacade::stopTranslationSession()
{
    stopSessionTimers();
    setCallState(CallState::AUTHORIZED);
    voip()->stopCall();
    resetNegotiation();
    dropPendingText();
    stopSignallingSession();
}

void VSignsSynthesisFacade::resetNegotiation()
{
    answerSent = false;
    localIceCandidates.clear();
    remoteIceCandidates.clear();
}

bool VSignsSynthesisFacade::sendPendingText()
{
    const int length = int(pendingText.size());
    const bool sent = voip()->sendTextToShow(pendingText, isWrittenText, MODEL_LOOK_ID,
                                             SIGNING_SPEED, cropRatio, accessToken);
    reportPendingTextsGone(sent);
    if (!sent)
        return false;
    // The service works: a session that ends later starts again at once, and its pauses and its
    // count of ends in a row anew.
    sessionShowedText = true;
    restartPauseMs = 0;
    unshownEnds = 0;
    animationTimer->start(limits.animationWaitMs + length * limits.animationWaitPerCharacterMs);
    return true;
}

void VSignsSynthesisFacade::endSessionAfterFailedSend()
{
    qWarning() << LOG_TAG << "Text could not be sent for rendering. Ending the session.";
    stopTranslationSession();
}

void VSignsSynthesisFacade::dropPendingText()
{
    // The next waiting text has its own tries.
    unshownEnds = 0;
    if (pendingParts.isEmpty())
        return;
    reportPendingTextsGone(false);
}

void VSignsSynthesisFacade::reportPendingTextsGone(bool shown)
{
    pendingText.clear();
    const QList<PendingPart> parts = std::exchange(pendingParts, {});
    for (const PendingPart &part : parts)
        Q_EMIT pendingTextGone(part.text, shown);
}

bool VSignsSynthesisFacade::isOfCurrentCall(quint64 call, const char *signal) const
{
    const quint64 current = voip()->currentCall();
    if (call != 0 && call == current)
        return true;
    qDebug() << LOG_TAG << "Ignoring the" << signal << "of video call" << call
             << "; the current call is" << current;
    return false;
}

bool VSignsSynthesisFacade::isOfStoppedSession(const char *signal) const
{
    // No session is opened before the stopped one's end has been handled, so whatever the
    // signalling client reports meanwhile is still the stopped session's.
    if (!stoppedSessionEndPending)
        return false;
    qDebug() << LOG_TAG << "Ignoring the" << signal << "of a stopped signalling session";
    return true;
}

void VSignsSynthesisFacade::onStreamerReady(const QString &iceServer, const QString &username,
                                            const QString &password)
{
    if (isOfStoppedSession("streamer"))
        return;
    streamerTimer->stop();
    connectionTimer->start(limits.connectionWaitMs);
    qDebug() << LOG_TAG << "ICE server received: " << iceServer;
    voip()->setTurnServer(iceServer, username, password);
    setCallState(CallState::ESTABLISHING_VIDEO_CONNECTION);
}

void VSignsSynthesisFacade::onOfferReceived(const QString &sdp)
{
    if (isOfStoppedSession("offer"))
        return;
    qDebug() << LOG_TAG << "Offer SDP received:";
    resetNegotiation();
    if (voip()->setCallOffer(sdp))
        return;
    qWarning() << LOG_TAG << "Can't set offer SDP.";
    stopTranslationSession();
}

void VSignsSynthesisFacade::onRemoteIceCandidateReceived(const QString &candidate,
                                                         const QString &sdpMid, int sdpMLineIndex)
{
    if (isOfStoppedSession("remote ICE candidate"))
        return;
    qDebug() << LOG_TAG << "ICE candidate received: candidate=" << withoutIceUserName(candidate)
             << " sdpMid=" << sdpMid << " sdpMLineIndex=" << sdpMLineIndex;
    const IceCandidate received{sdpMid, sdpMLineIndex, candidate};
    if (answerSent) {
        addRemoteIceCandidate(received);
        return;
    }
    remoteIceCandidates.append(received);
    qDebug() << LOG_TAG << "Remote ICE candidate stored until SDP answer is not received.";
}

void VSignsSynthesisFacade::onLocalIceCandidateReady(const QString &sdpMid, int sdpMlineindex,
                                                     const QString &sdp)
{
    const IceCandidate gathered{sdpMid, sdpMlineindex, sdp};
    if (answerSent) {
        sendLocalIceCandidate(gathered);
        return;
    }
    localIceCandidates.append(gathered);
    qDebug() << LOG_TAG << "Local ICE candidate stored until SDP answer is not received.";
}

void VSignsSynthesisFacade::addRemoteIceCandidate(const IceCandidate &candidate)
{
    if (!voip()->addIceCandidate(candidate.sdpMid, candidate.sdpMLineIndex, candidate.candidate))
        qWarning() << LOG_TAG << "Can't add remote ICE candidate.";
}

void VSignsSynthesisFacade::sendLocalIceCandidate(const IceCandidate &candidate)
{
    if (!signallingClient->sendIceCandidate(candidate.candidate, candidate.sdpMid,
                                            candidate.sdpMLineIndex))
        qWarning() << LOG_TAG << "Can't send ICE candidate.";
}

void VSignsSynthesisFacade::onCallAnswerReady(const QString &sdp)
{
    if (!signallingClient->sendAnswer(sdp)) {
        qWarning() << LOG_TAG << "Failed to send answer SDP";
        stopTranslationSession();
        return;
    }
    answerSent = true;
    // The avatar peer's first, each list oldest first.
    const QList<IceCandidate> remote = std::exchange(remoteIceCandidates, {});
    for (const IceCandidate &candidate : remote)
        addRemoteIceCandidate(candidate);
    const QList<IceCandidate> local = std::exchange(localIceCandidates, {});
    for (const IceCandidate &candidate : local)
        sendLocalIceCandidate(candidate);
}

void VSignsSynthesisFacade::onCallFinished()
{
    qDebug() << LOG_TAG << "Video call was finished.";
    stopTranslationSession();
}

void VSignsSynthesisFacade::onAnimationStarted()
{
    setCallState(CallState::STREAMING);
}

void VSignsSynthesisFacade::onAnimationFinished()
{
    animationTimer->stop();
    if (pendingText.isEmpty()) {
        stopTranslationSession();
        return;
    }
    if (!sendPendingText()) {
        endSessionAfterFailedSend();
        return;
    }
    qDebug() << LOG_TAG << "New text was sent for rendering.";
}

void VSignsSynthesisFacade::onPixelStreamingSessionEstablished()
{
    connectionTimer->stop();
    if (pendingText.isEmpty())
        return;
    if (!sendPendingText()) {
        endSessionAfterFailedSend();
        return;
    }
    qDebug() << LOG_TAG << "Text was sent for rendering.";
}

void VSignsSynthesisFacade::onStreamerWaitOver()
{
    if (currentCallState != CallState::WAITING_FOR_STREAMER)
        return;
    qWarning() << LOG_TAG << "No streamer" << limits.streamerWaitMs << "ms after the session began. Ending the session.";
    stopTranslationSession();
}

void VSignsSynthesisFacade::onConnectionWaitOver()
{
    qWarning() << LOG_TAG << "No streaming session" << limits.connectionWaitMs
               << "ms after the streamer. Ending the session.";
    stopTranslationSession();
}

void VSignsSynthesisFacade::onAnimationWaitOver()
{
    qWarning() << LOG_TAG << "No end of animation" << animationTimer->interval()
               << "ms after the text was sent. Ending the session.";
    stopTranslationSession();
}

void VSignsSynthesisFacade::onSignallingSessionFinished(bool error)
{
    // At most one session runs, so this is the end that was still to come, if one was.
    const bool stoppedHere = std::exchange(stoppedSessionEndPending, false);
    const bool tokenRefused = std::exchange(sessionTokenRefused, false);
    const bool showedText = std::exchange(sessionShowedText, false);
    qDebug() << LOG_TAG << "Grpc call finished";
    voip()->stopCall();
    resetNegotiation();
    connectionTimer->stop();
    animationTimer->stop();
    // A refused token ends the session as a refusal, whatever came before it: the same token
    // would only be refused again.
    if (!pendingText.isEmpty() && !error && !tokenRefused) {
        // A session stopped for the waiting text's sake did not fail.
        if (!showedText && !stoppedHere) {
            restartAfterPause();
            return;
        }
        qDebug() << LOG_TAG << "Restarting translation session...";
        startTranslationSession();
        return;
    }
    streamerTimer->stop();
    // The service no longer takes a token that its expiry still calls valid (revoked): a new
    // one, once for the waiting text; refused again, the text goes as after any refusal.
    if (tokenRefused && !pendingText.isEmpty() && !signedInAfresh) {
        signedInAfresh = true;
        qWarning() << LOG_TAG << "The access token was refused. Signing in afresh.";
        signIn();
        return;
    }
    if (error || tokenRefused)
        dropPendingText();
    // A token request under way (or failed) keeps its state.
    if (currentCallState >= CallState::AUTHORIZED)
        setCallState(CallState::AUTHORIZED);
}

void VSignsSynthesisFacade::restartAfterPause()
{
    if (++unshownEnds >= limits.unshownEndsBeforeGivingUp) {
        qWarning() << LOG_TAG << "Sessions ended" << unshownEnds
                   << "times in a row without showing the text. Giving it up.";
        // The session is over already: nothing to stop but the timers.
        stopSessionTimers();
        setCallState(CallState::AUTHORIZED);
        dropPendingText();
        return;
    }
    restartPauseMs = restartPauseMs == 0 ? limits.firstRestartPauseMs
                                         : std::min(2 * restartPauseMs, limits.longestRestartPauseMs);
    qDebug() << LOG_TAG << "Session ended without showing the text. Restarting in" << restartPauseMs << "ms.";
    setCallState(CallState::WAITING_FOR_STREAMER);
    restartTimer->start(restartPauseMs);
}

void VSignsSynthesisFacade::onAuthorizationError(bool unauthorized)
{
    qWarning() << LOG_TAG << "Failed to authorize. No gestures will be synthesized.";
    dropPendingText();
    setCallState(CallState::UNAUTHORIZED);
    if (unauthorized)
        wipeTokens();
}

void VSignsSynthesisFacade::wipeTokens()
{
    // With both already empty nothing changes, and a report would only have the settings
    // written again. A refresh token held alone goes too: kept, it would be refused at every
    // try, and the password never asked.
    if (accessToken.isEmpty() && refreshToken.isEmpty())
        return;
    accessToken.clear();
    refreshToken.clear();
    const QDateTime expired = QDateTime::currentDateTime().addSecs(-1);
    accessTokenExpires = expired;
    refreshTokenExpires = expired;
    Q_EMIT newTokens(accessToken, refreshToken, accessTokenExpires, refreshTokenExpires);
}

void VSignsSynthesisFacade::onTokensReceived(const QString &accessToken,
                                             const QString &refreshToken,
                                             const QDateTime &accessTokenExpires,
                                             const QDateTime &refreshTokenExpires)
{
    qDebug() << LOG_TAG << "New tokens received. Access token expires:" << accessTokenExpires
             << "Refresh token expires:" << refreshTokenExpires;
    this->accessToken = accessToken;
    this->refreshToken = refreshToken;
    this->accessTokenExpires = accessTokenExpires;
    this->refreshTokenExpires = refreshTokenExpires;
    Q_EMIT newTokens(accessToken, refreshToken, accessTokenExpires, refreshTokenExpires);
    if (pendingText.isEmpty()) {
        qWarning() << LOG_TAG << "Text to show is empty";
        setCallState(CallState::AUTHORIZED);
        return;
    }
    startTranslationSession();
}
