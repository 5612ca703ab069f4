#pragma once

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>

#include <memory>

class QTimer;
class VSignsLoginClient;
class VSignsSignallingClient;
class VSignsVoIpFacade;
class VVideoRenderer;

// Has texts signed by the remote sign-language avatar: gets or refreshes the service's tokens,
// runs one signalling session per text (texts given meanwhile wait and go over the same data
// channel), negotiates the receive-only WebRTC call and relays ICE candidates between the two.
// Main thread only; everything it drives reports back through queued connections.
class VSignsSynthesisFacade : public QObject
{
    Q_OBJECT

public:
    enum class CallState {
        UNAUTHORIZED = 0,
        AUTHORIZING = 1,
        AUTHORIZED = 2,
        WAITING_FOR_STREAMER = 3,
        ESTABLISHING_VIDEO_CONNECTION = 4,
        STREAMING = 5,
    };
    Q_ENUM(CallState)

    // One candidate held back until the SDP answer has gone out.
    struct IceCandidate
    {
        QString sdpMid;
        int sdpMLineIndex = 0;
        QString candidate; // the candidate line
    };

    static const QString LOG_TAG;
    // Avatar look: lookId of the streamer request, "look" of the data-channel descriptor.
    static const QString MODEL_LOOK_ID;

    // How long each step of a session may take, and how sessions that end without showing their
    // text are spaced. The defaults are the device's; a test may shorten them.
    struct SessionLimits
    {
        // The service says nothing of how long it takes to get a streamer ready: generous, but
        // not for ever. Restarts go on within it.
        int streamerWaitMs = 60000;
        // From the streamer to the established streaming session: offer, answer, ICE checks
        // through a relay, DTLS and SCTP take some ten round trips, up to 1.5 s each on a mobile
        // link, and WebRTC itself gives up its checks after some 30 s.
        int connectionWaitMs = 45000;
        // From a text sent to the end of its animation: an avatar signs a long text for a while,
        // slower than it was spoken (a waiting text may hold minutes of speech), so the bound
        // grows with the text.
        int animationWaitMs = 30000;
        int animationWaitPerCharacterMs = 250;
        // A session that ends without showing its text starts again after a pause that doubles
        // from the first to the longest, until a text is shown, as the urgent text's requests do.
        int firstRestartPauseMs = 1000;
        int longestRestartPauseMs = 60000;
        // So many such ends in a row for one waiting text give it up, reported unshown, so that
        // whoever gave it decides when to ask again.
        int unshownEndsBeforeGivingUp = 5;
    };

    // username and password: the login at the token service. The stored tokens are taken as
    // they are; the state still starts as UNAUTHORIZED.
    VSignsSynthesisFacade(const QString &grpcTarget, const QString &ssoServerUrl,
                          const QString &grpcRootCertPem, const QString &username,
                          const QString &password, const QString &accessToken,
                          const QString &refreshToken, const QDateTime &accessTokenExpires,
                          const QDateTime &refreshTokenExpires, QObject *parent = nullptr);
    // Ends the WebRTC call and the signalling session before the children go.
    ~VSignsSynthesisFacade() override;

    VSignsSynthesisFacade(const VSignsSynthesisFacade &) = delete;
    VSignsSynthesisFacade &operator=(const VSignsSynthesisFacade &) = delete;

    // A text given while another waits is appended to it (one blank between); its flag and crop
    // ratio are dropped. Of a waiting text longer than a descriptor takes, the oldest texts go;
    // a text that alone is longer loses its end. Returns the text's number, which
    // pendingTextGone reports.
    quint64 synthesizeSignsLanguage(const QString &text, bool isWrittenText, float cropRatio);
    VVideoRenderer *getRemoteVideoRenderer() const;
    // The same renderer as the scene takes it, for callers that do not include its header.
    QObject *getRemoteVideoRendererObject() const;
    CallState callState() const;
    // For the sessions started from now on.
    void setSessionLimits(const SessionLimits &limits);

Q_SIGNALS:
    // Also when the state is set to the one it already has.
    void callStateChanged();
    // New tokens to keep, or their wipe after refused credentials: two empty tokens whose expiry
    // times lie one second in the past.
    void newTokens(QString accessToken, QString refreshToken, QDateTime accessTokenExpires,
                   QDateTime refreshTokenExpires);
    // Once for every text given to synthesizeSignsLanguage (its number), when it has left the
    // waiting text: all of it in a show-text descriptor sent (shown), or dropped unsigned (a
    // refused login, a session that failed or was stopped, a send that failed, the waiting text
    // too long for it).
    void pendingTextGone(quint64 text, bool shown);

private Q_SLOTS:
    void onStreamerReady(const QString &iceServer, const QString &username, const QString &password);
    void onOfferReceived(const QString &sdp);
    void onRemoteIceCandidateReceived(const QString &candidate, const QString &sdpMid,
                                      int sdpMLineIndex);
    void onSignallingSessionFinished(bool error);
    void onCallAnswerReady(const QString &sdp);
    void onLocalIceCandidateReady(const QString &sdpMid, int sdpMlineindex, const QString &sdp);
    void onCallFinished();
    void onAnimationStarted();
    void onAnimationFinished();
    void onPixelStreamingSessionEstablished();
    void onAuthorizationError(bool unauthorized);
    void onTokensReceived(const QString &accessToken, const QString &refreshToken,
                          const QDateTime &accessTokenExpires, const QDateTime &refreshTokenExpires);

private:
    void setCallState(CallState state);
    // True when the access token is usable now; otherwise a token request is under way.
    bool login();
    void startTranslationSession();
    // The signalling session for the waiting text, in WAITING_FOR_STREAMER.
    void openSignallingSession();
    // After a session that ended without showing the waiting text: again after a pause, or the
    // text given up after too many such ends.
    void restartAfterPause();
    void restartTranslationSession();
    void stopTranslationSession();

    void connectSignals();
    // False, with a debug line, for a signal of the receiver whose call is no longer current.
    bool isOfCurrentCall(quint64 call, const char *signal) const;
    // True, with a debug line, while the signalling session's signals are a stopped session's.
    bool isOfStoppedSession(const char *signal) const;
    // The signalling client's stop(); notes that the stopped session's end is still to come.
    bool stopSignallingSession();
    // False when the descriptor did not go out; the texts are gone either way.
    bool sendPendingText();
    // After a send that failed: no end of animation is coming to send the next text.
    void endSessionAfterFailedSend();
    // Empties pendingText unsent and says so, when a text waited.
    void dropPendingText();
    void reportPendingTextsGone(bool shown);
    // Keeps pendingText within what one data-channel descriptor carries: the oldest texts go.
    void boundPendingText();
    // The session has waited too long for its streamer, its streaming session, its animation.
    void onStreamerWaitOver();
    void onConnectionWaitOver();
    void onAnimationWaitOver();
    void stopSessionTimers();
    // A new access token, whatever the stored one's expiry says.
    void signIn();
    // Forgets the current negotiation: the answer is to be sent again, buffered candidates go.
    void resetNegotiation();
    void addRemoteIceCandidate(const IceCandidate &candidate);
    void sendLocalIceCandidate(const IceCandidate &candidate);
    void wipeTokens();
    // The receiver; not null from the end of construction until the destructor lets it go.
    VSignsVoIpFacade *voip() const;

    const QString username;
    const QString password;
    QString accessToken;
    QString refreshToken;
    QDateTime accessTokenExpires;
    QDateTime refreshTokenExpires;
    // At most one text; later texts are appended. The flag and ratio belong to its first part,
    // also when that part has been dropped for length.
    QString pendingText;
    // The texts that pendingText is made of, oldest first.
    struct PendingPart
    {
        quint64 text = 0;
        int length = 0;           // in pendingText, without the blank before it
        bool afterBlank = false;  // appended: one blank before it in pendingText
    };
    QList<PendingPart> pendingParts;
    quint64 lastTextNumber = 0;
    bool isWrittenText = false;
    float cropRatio = 0.0f;
    VVideoRenderer *const remoteVideoRenderer;
    // The one reference the facade holds to the receiver, whose end WebRTC's reference count
    // decides. Defined in the .cpp: the includers of this header need no WebRTC header.
    struct VoIpReference;
    std::unique_ptr<VoIpReference> voipReference;
    VSignsSignallingClient *const signallingClient;
    VSignsLoginClient *const loginClient;
    SessionLimits limits;
    // From a session's start for the waiting text until its streamer comes; restarts go on
    // within it.
    QTimer *const streamerTimer;
    // From the streamer until the data channel reports the streaming session established.
    QTimer *const connectionTimer;
    // From a text sent until its animation ends.
    QTimer *const animationTimer;
    // The pause before a session that ended without showing its text starts again.
    QTimer *const restartTimer;
    // The pause that the next such restart waits; 0: the first one. Back to 0 once a text is shown.
    int restartPauseMs = 0;
    // Ends in a row of sessions that did not show the waiting text, for this waiting text.
    int unshownEnds = 0;
    // The current signalling session has sent a text over the data channel.
    bool sessionShowedText = false;
    // Non-empty only while answerSent is false; oldest first.
    QList<IceCandidate> localIceCandidates;
    QList<IceCandidate> remoteIceCandidates;
    bool answerSent = false;
    // A session was stopped and its end (signallingSessionFinished) has not been handled yet.
    bool stoppedSessionEndPending = false;
    // The signalling service refused the access token of the session whose end comes next.
    bool sessionTokenRefused = false;
    // The waiting text has had its fresh sign-in after a refused token.
    bool signedInAfresh = false;
    // Written by setCallState only.
    CallState currentCallState = CallState::UNAUTHORIZED;
};
