#include "v_signs_signalling_client.h"

#include "v_grpc_channel_arguments.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <QDebug>
#include <QRegularExpression>
#include <QTimer>

#include <pthread.h>

#include <chrono>
#include <future>
#include <utility>

const QString VSignsSignallingClient::LOG_TAG = QStringLiteral("[VSignsSignallingClient]");

namespace {

constexpr int PING_INTERVAL_MS = 3000;
// How long the status of a call whose reading failed may take before the call is cancelled.
constexpr std::chrono::seconds FINISH_GRACE{2};

std::shared_ptr<grpc::ChannelCredentials> tlsCredentials(const QString &rootCertPem)
{
    // No client certificate; an empty root text leaves gRPC's default roots in force.
    grpc::SslCredentialsOptions options;
    options.pem_root_certs = rootCertPem.toStdString();
    return grpc::SslCredentials(options);
}

api::SignsSynthesisRequest streamerRequest(const QString &text, bool allowCaching,
                                           const QString &lookId, float speed, float cropRatio)
{
    api::SignsSynthesisRequest request;
    api::StreamerRequest *streamer = request.mutable_streamer();
    streamer->set_text(text.toStdString());
    streamer->set_allowcaching(allowCaching);
    streamer->set_lookid(lookId.toStdString());
    streamer->set_speed(speed);
    streamer->set_cropratio(cropRatio);
    return request;
}

// A candidate line may carry the ICE user name fragment ("ufrag <value>"), which stays out of logs.
QString withoutIceUserName(const QString &candidate)
{
    static const QRegularExpression userName(QStringLiteral("(\\bufrag\\s+)\\S+"));
    return QString(candidate).replace(userName, QStringLiteral("\\1<hidden>"));
}

} // namespace

VSignsSignallingClient::VSignsSignallingClient(const QString &grpcTarget,
                                               const QString &grpcRootCertPem, QObject *parent)
    : QObject(parent)
    , channel(grpc::CreateCustomChannel(grpcTarget.toStdString(), tlsCredentials(grpcRootCertPem),
                                        VGrpcChannelArguments::make()))
    , stub(api::SynthesisService::NewStub(channel))
    , pingTimer(new QTimer(this))
{
    // Made first, so that this slot runs before any receiver connected later.
    connect(this, &VSignsSignallingClient::signallingSessionFinished, this,
            &VSignsSignallingClient::onGrpcCallFinished);
    connect(pingTimer, &QTimer::timeout, this, &VSignsSignallingClient::sendPing);
    pingTimer->setSingleShot(false);
    pingTimer->setInterval(PING_INTERVAL_MS);
}

VSignsSignallingClient::~VSignsSignallingClient()
{
    started = false;
    halfClose();
    cancelCall();
    reader = std::future<void>();
    callOpened = false;
    stream.reset();
    stub.reset();
    context.reset();
}

void VSignsSignallingClient::startSignsSynthesis(const QString &text, bool allowCaching,
                                                 const QString &lookId, float speed,
                                                 float cropRatio, const QString &accessToken)
{
    if (hasStream()) {
        qWarning() << LOG_TAG << "Synthesis is already started. Can't start again.";
        return;
    }
    authorization = QStringLiteral("Bearer %1").arg(accessToken).toStdString();
    context = newContext();
    stream = stub->synthesizeSigns(context.get());
    callOpened = false;
    started = true;
    reader = std::async(std::launch::async, &VSignsSignallingClient::readGrpcResponses, this, text,
                        allowCaching, lookId, speed, cropRatio);
    pingTimer->start();
}

bool VSignsSignallingClient::sendAnswer(const QString &sdp)
{
    qDebug() << LOG_TAG << "Sending SDP answer";
    if (!callOpened)
        return false;
    api::SignsSynthesisRequest request;
    request.mutable_answer()->set_sdp(sdp.toStdString());
    return write(request);
}

bool VSignsSignallingClient::sendIceCandidate(const QString &candidate, const QString &sdpMid,
                                              int sdpMLineIndex)
{
    qDebug() << LOG_TAG << "Sending ICE candidate: candidate=" << withoutIceUserName(candidate) << " sdpMid=" << sdpMid
             << " sdpMLineIndex=" << sdpMLineIndex;
    if (!callOpened)
        return false;
    api::SignsSynthesisRequest request;
    api::IceCandidate *ice = request.mutable_icecandidate();
    ice->set_candidate(candidate.toStdString());
    ice->set_sdpmid(sdpMid.toStdString());
    ice->set_sdpmlineindex(sdpMLineIndex);
    return write(request);
}

bool VSignsSignallingClient::stop()
{
    if (!hasStream()) {
        qWarning() << LOG_TAG << "Synthesis is not started. Can't stop.";
        return false;
    }
    // Cleared before the cancel: the reader then reports the end as no error.
    started = false;
    halfClose();
    cancelCall();
    pingTimer->stop();
    reader.wait();
    // The status of a cancelled call says nothing: it is not collected.
    callOpened = false;
    stream.reset();
    ++stoppedSessionEnds;
    return true;
}

void VSignsSignallingClient::onGrpcCallFinished()
{
    qDebug() << LOG_TAG << "grpc call finished";
    if (stoppedSessionEnds > 0) {
        --stoppedSessionEnds;
        return;
    }
    started = false;
    pingTimer->stop();
    // The reader has finished the call and taken its status.
    callOpened = false;
    stream.reset();
}

void VSignsSignallingClient::sendPing()
{
    qDebug() << LOG_TAG << "Trying to send ping...";
    if (!started || !callOpened) {
        qWarning() << LOG_TAG << "Ping was not sent";
        return;
    }
    api::SignsSynthesisRequest request;
    request.mutable_ping();
    // A failed ping shows as the call's end, which the reader reports.
    write(request);
}

void VSignsSignallingClient::readGrpcResponses(QString text, bool allowCaching, QString lookId,
                                               float speed, float cropRatio)
{
    pthread_setname_np(pthread_self(), "pel-signalling");

    const api::SignsSynthesisRequest request = streamerRequest(text, allowCaching, lookId, speed, cropRatio);
    int responseCount = 0;
    for (int attempt = 0;; ++attempt) {
        const bool connectionWasReady = channel->GetState(false) == GRPC_CHANNEL_READY;
        // Also sends the call's metadata: blocks while the channel connects. The main thread
        // writes nothing until it has gone through.
        if (stream->Write(request)) {
            callOpened = true;
            responseCount = readResponses();
        }
        if (responseCount > 0 || !started || attempt > 0 || !reopenFailedCall(connectionWasReady))
            break;
    }
    // A stopped session's stream is released by stop(), unfinished.
    const grpc::Status status = started ? finishEndedCall() : grpc::Status::CANCELLED;
    const bool error = responseCount == 0 && started;
    // Also after answers: a token revoked while the session ran is refused at the next session.
    if (started && status.error_code() == grpc::StatusCode::UNAUTHENTICATED)
        Q_EMIT accessTokenRefused();
    Q_EMIT signallingSessionFinished(error);
}

grpc::Status VSignsSignallingClient::finishEndedCall()
{
    {
        const std::lock_guard<std::mutex> lock(writeMutex);
        callOpened = false;
    }
    // The status of a call that has ended is there at once, and a cancel would replace it with
    // CANCELLED. A response that failed to parse ends the reading but not the call: without a
    // cancel, Finish would wait for the service to end it.
    std::promise<void> finished;
    const std::future<void> cancelIfLate =
        std::async(std::launch::async, [this, done = finished.get_future()] {
            pthread_setname_np(pthread_self(), "pel-signal-end");
            if (done.wait_for(FINISH_GRACE) == std::future_status::timeout)
                cancelCall();
        });
    const grpc::Status status = stream->Finish();
    finished.set_value();
    return status;
}

int VSignsSignallingClient::readResponses()
{
    int responseCount = 0;
    api::SignsSynthesisResponse response;
    // `started` before each read, not after: a response read just before a stop still counts.
    while (started && stream->Read(&response)) {
        ++responseCount;
        dispatch(response);
    }
    return responseCount;
}

bool VSignsSignallingClient::reopenFailedCall(bool connectionWasReady)
{
    if (!connectionWasReady)
        return false;
    // The connection it went over has gone, and a call made now gets a new one. A refusal of the
    // service's own, or a response that failed to parse, leaves the connection in place.
    constexpr std::chrono::milliseconds CLOSE_SEEN_WITHIN{500};
    const bool connectionGone = channel->GetState(false) != GRPC_CHANNEL_READY
                                || channel->WaitForStateChange(GRPC_CHANNEL_READY,
                                                               std::chrono::system_clock::now() + CLOSE_SEEN_WITHIN);
    if (!connectionGone)
        return false;
    {
        // No write of the main thread runs now, and none starts.
        const std::lock_guard<std::mutex> lock(writeMutex);
        callOpened = false;
    }
    context->TryCancel();
    stream->Finish();
    std::unique_ptr<grpc::ClientContext> failedContext;
    std::unique_ptr<Stream> failedStream;
    {
        const std::lock_guard<std::mutex> lock(callMutex);
        if (!started)
            return false;
        failedContext = std::exchange(context, newContext());
        failedStream = std::exchange(stream, stub->synthesizeSigns(context.get()));
    }
    qDebug() << LOG_TAG << "Grpc call failed without an answer, opening it again";
    return true;
}

void VSignsSignallingClient::dispatch(const api::SignsSynthesisResponse &response)
{
    switch (response.Data_case()) {
    case api::SignsSynthesisResponse::kStreamerReady: {
        const api::StreamerReady &ready = response.streamerready();
        Q_EMIT streamerReady(QString::fromStdString(ready.iceserver()),
                             QString::fromStdString(ready.iceuser()),
                             QString::fromStdString(ready.icepassword()));
        return;
    }
    case api::SignsSynthesisResponse::kOffer:
        Q_EMIT offerReceived(QString::fromStdString(response.offer().sdp()));
        return;
    case api::SignsSynthesisResponse::kIceCandidate: {
        const api::IceCandidate &ice = response.icecandidate();
        Q_EMIT iceCandidateReceived(QString::fromStdString(ice.candidate()),
                                    QString::fromStdString(ice.sdpmid()), ice.sdpmlineindex());
        return;
    }
    case api::SignsSynthesisResponse::DATA_NOT_SET:
        break;
    }
    qDebug() << LOG_TAG << "Unknown grpc response: " << int(response.Data_case());
}

void VSignsSignallingClient::halfClose()
{
    const std::lock_guard<std::mutex> lock(writeMutex);
    // Before the first write the call has sent nothing, and a half-close would wait behind that
    // write, for the connection.
    if (callOpened && stream)
        stream->WritesDone();
}

bool VSignsSignallingClient::hasStream()
{
    const std::lock_guard<std::mutex> lock(callMutex);
    return bool(stream);
}

void VSignsSignallingClient::cancelCall()
{
    const std::lock_guard<std::mutex> lock(callMutex);
    if (context)
        context->TryCancel();
}

bool VSignsSignallingClient::write(const api::SignsSynthesisRequest &request)
{
    const std::lock_guard<std::mutex> lock(writeMutex);
    // The reader thread may be opening a failed call again.
    return callOpened && stream && stream->Write(request);
}

std::unique_ptr<grpc::ClientContext> VSignsSignallingClient::newContext() const
{
    auto made = std::make_unique<grpc::ClientContext>();
    made->AddMetadata("authorization", authorization);
    // The metadata goes with the first write, on the reader thread: opening then returns at once
    // instead of waiting while the channel connects (up to gRPC's 20-s connect timeout against a
    // host that accepts and never answers).
    made->set_initial_metadata_corked(true);
    return made;
}
