#pragma once

#include <synthesis.grpc.pb.h>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/sync_stream.h>

#include <QObject>
#include <QString>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>

class QTimer;

// The device side of the sign-language service's signalling call
// (/api.SynthesisService/synthesizeSigns): one session at a time, its responses read on a thread
// of the session's own and handed on as signals, emitted there. Lives on the main thread.
class VSignsSignallingClient : public QObject
{
    Q_OBJECT

public:
    static const QString LOG_TAG;

    VSignsSignallingClient(const QString &grpcTarget, const QString &grpcRootCertPem,
                           QObject *parent = nullptr);
    ~VSignsSignallingClient() override;

    VSignsSignallingClient(const VSignsSignallingClient &) = delete;
    VSignsSignallingClient &operator=(const VSignsSignallingClient &) = delete;

    // Returns at once: the call is opened by its first write, on the reader thread. Its end,
    // also a call that could not be opened, is reported by signallingSessionFinished.
    void startSignsSynthesis(const QString &text, bool allowCaching, const QString &lookId,
                             float speed, float cropRatio, const QString &accessToken);
    bool sendAnswer(const QString &sdp);
    bool sendIceCandidate(const QString &candidate, const QString &sdpMid, int sdpMLineIndex);
    // Waits for the reader thread, which has emitted signallingSessionFinished(false) by then.
    bool stop();

Q_SIGNALS:
    // All four on the reader thread: receivers must not make the emission wait for the main
    // thread (no blocking queued connection), since stop() waits there for the reader.
    void streamerReady(QString iceServer, QString username, QString password);
    void offerReceived(QString sdp);
    void iceCandidateReceived(QString candidate, QString sdpMid, int sdpMLineIndex);
    void signallingSessionFinished(bool error);
    // Right before signallingSessionFinished: the service ended the session refusing its access
    // token (UNAUTHENTICATED), before any answer or after some, although the token had not run
    // out by its own expiry.
    void accessTokenRefused();

private Q_SLOTS:
    void onGrpcCallFinished();
    void sendPing();

private:
    using Stream = grpc::ClientReaderWriter<api::SignsSynthesisRequest, api::SignsSynthesisResponse>;

    // Reader thread.
    void readGrpcResponses(QString text, bool allowCaching, QString lookId, float speed,
                           float cropRatio);
    // Reads until the call ends; the number of responses.
    int readResponses();
    // A call that failed before any answer, on a connection that was there (closed while idle),
    // is opened again, once, over a connection made afresh. False when it is not.
    bool reopenFailedCall(bool connectionWasReady);
    void dispatch(const api::SignsSynthesisResponse &response);
    // Reader thread, for a call that ended on the service's side or failed: its final status.
    // No write of the main thread runs on it from then on.
    grpc::Status finishEndedCall();
    // Main thread: writes once the session's first write has gone through.
    bool write(const api::SignsSynthesisRequest &request);
    // Main thread.
    void halfClose();
    void cancelCall();
    bool hasStream();
    std::unique_ptr<grpc::ClientContext> newContext() const;

    std::unique_ptr<grpc::ClientContext> context;
    // The stub's channel, to see whether it has a connection.
    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<api::SynthesisService::Stub> stub;
    std::unique_ptr<Stream> stream;
    // The session's access token, for a call opened again. Main thread, then its reader.
    std::string authorization;
    // Always launched as its own thread; dropping it waits for that thread.
    std::future<void> reader;
    std::atomic<bool> started{false};
    // The session's first write has gone through, and with it the call's opening. Until then the
    // main thread writes nothing: the reader holds writeMutex while the channel connects. Set by
    // the reader thread.
    std::atomic<bool> callOpened{false};
    QTimer *pingTimer = nullptr;
    std::mutex writeMutex;
    // Held while the reader thread replaces a failed call, and around the cancel of the call.
    std::mutex callMutex;
    // Ends of sessions that stop() closed, still queued: by the time they are handled the
    // stream may be the next session's. Main thread only.
    int stoppedSessionEnds = 0;
};
