#include "v_signs_voip_facade.h"

#include "v_dummy_set_session_description_observer.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <api/audio_codecs/audio_decoder_factory_template.h>
#include <api/audio_codecs/audio_encoder_factory_template.h>
#include <api/audio_codecs/g711/audio_decoder_g711.h>
#include <api/audio_codecs/g711/audio_encoder_g711.h>
#include <api/audio_codecs/g722/audio_decoder_g722.h>
#include <api/audio_codecs/g722/audio_encoder_g722.h>
#include <api/audio_codecs/opus/audio_decoder_opus.h>
#include <api/audio_codecs/opus/audio_encoder_opus.h>
#include <api/create_peerconnection_factory.h>
#include <api/media_stream_interface.h>
#include <api/video_codecs/builtin_video_decoder_factory.h>
#include <api/video_codecs/builtin_video_encoder_factory.h>
#include <rtc_base/copy_on_write_buffer.h>

#include <algorithm>
#include <cstdio>
#include <thread>
#include <utility>

namespace {

// The length field of a descriptor is 16 bits wide.
constexpr int MAX_DESCRIPTOR_CODE_UNITS = 0xFFFF;
constexpr char16_t BYTE_ORDER_MARK = 0xFEFF;
constexpr char16_t SWAPPED_BYTE_ORDER_MARK = 0xFFFE;

// One write per line, so that lines of WebRTC's threads do not interleave.
void writeLine(std::FILE *stream, const std::string &text)
{
    const std::string line = VSignsVoIpFacade::LOG_TAG + text + '\n';
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
}

void logEvent(const std::string &text)
{
    writeLine(stdout, text);
}

void logFailure(const std::string &text)
{
    writeLine(stderr, text);
}

// A response text: UTF-16, little-endian unless a byte-order mark says otherwise.
QString decodeResponseText(const uint8_t *bytes, size_t codeUnits)
{
    bool bigEndian = false;
    auto unitAt = [&bytes, &bigEndian](size_t index) {
        const uint8_t first = bytes[2 * index];
        const uint8_t second = bytes[2 * index + 1];
        return bigEndian ? char16_t(first << 8 | second) : char16_t(second << 8 | first);
    };
    size_t index = 0;
    if (codeUnits > 0) {
        const char16_t first = unitAt(0);
        if (first == BYTE_ORDER_MARK || first == SWAPPED_BYTE_ORDER_MARK) {
            bigEndian = first == SWAPPED_BYTE_ORDER_MARK;
            index = 1;
        }
    }
    QString text;
    text.reserve(int(codeUnits - index));
    for (; index < codeUnits; ++index)
        text.append(QChar(unitAt(index)));
    return text;
}

// The builtin audio factories of this WebRTC build know no Opus, and an offer with an Opus track
// then fails as a whole ("Failed to set remote audio description send parameters"), whichever
// way the track goes. These know the builtin codecs that matter and Opus; nothing is encoded or
// played (no track of our own, the dummy audio device).
rtc::scoped_refptr<webrtc::AudioEncoderFactory> audioEncoderFactory()
{
    return webrtc::CreateAudioEncoderFactory<webrtc::AudioEncoderOpus, webrtc::AudioEncoderG722,
                                             webrtc::AudioEncoderG711>();
}

rtc::scoped_refptr<webrtc::AudioDecoderFactory> audioDecoderFactory()
{
    return webrtc::CreateAudioDecoderFactory<webrtc::AudioDecoderOpus, webrtc::AudioDecoderG722,
                                             webrtc::AudioDecoderG711>();
}

} // namespace

VSignsVoIpFacade::VSignsVoIpFacade(rtc::VideoSinkInterface<webrtc::VideoFrame> *remoteVideoSink)
    : QObject(nullptr)
    , signalingThread(rtc::Thread::CreateWithSocketServer())
    , remoteVideoSink(remoteVideoSink)
{
    signalingThread->SetName("pel-voip", nullptr);
    // The object is not yet counted here: the task holds it uncounted, and the destructor waits
    // for it before anything goes.
    signalingThread->PostTask([this] { createFactory(); });
    signalingThread->Start();
}

VSignsVoIpFacade::~VSignsVoIpFacade()
{
    stopCall();
    if (signalingThread->IsCurrent()) {
        // The last reference was the one held for an answer, dropped in a task of this thread:
        // the factory can go here, the thread cannot join itself.
        releaseFactory();
        std::thread([thread = std::move(signalingThread)] { thread->Stop(); }).detach();
        return;
    }
    // Behind the factory task, which may not have run yet.
    signalingThread->BlockingCall([this] { releaseFactory(); });
    signalingThread->Stop();
}

void VSignsVoIpFacade::releaseFactory()
{
    rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory;
    {
        const std::lock_guard<std::mutex> lock(referencesMutex);
        factory = std::move(peerConnectionFactory);
    }
}

void VSignsVoIpFacade::createFactory()
{
    // No audio device module of our own: one made on this thread would be used on WebRTC's worker
    // thread, which its thread checks forbid. The voice engine makes its own (this build has only
    // the dummy audio device) on the right thread.
    // The video encoder factory encodes nothing here (the answer only receives), but without it
    // an offer whose video is sendrecv fails: "No video codecs supported".
    rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory =
        webrtc::CreatePeerConnectionFactory(
            nullptr, nullptr, signalingThread.get(), nullptr,
            audioEncoderFactory(), audioDecoderFactory(),
            webrtc::CreateBuiltinVideoEncoderFactory(), webrtc::CreateBuiltinVideoDecoderFactory(),
            nullptr, nullptr, nullptr);
    const std::lock_guard<std::mutex> lock(referencesMutex);
    peerConnectionFactory = std::move(factory);
}

void VSignsVoIpFacade::setTurnServer(const QString &uri, const QString &username,
                                     const QString &password)
{
    iceServerUri = uri.toStdString();
    iceServerUsername = username.toStdString();
    iceServerPassword = password.toStdString();
}

bool VSignsVoIpFacade::setCallOffer(const QString &sdp)
{
    if (currentPeerConnection()) {
        logFailure("Peer connection is already created");
        return false;
    }
    const rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory = currentFactory();
    if (!factory) {
        logFailure("Failed to create peer connection");
        return false;
    }

    webrtc::PeerConnectionInterface::RTCConfiguration configuration;
    configuration.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
    webrtc::PeerConnectionInterface::IceServer server;
    server.uri = iceServerUri;
    server.username = iceServerUsername;
    server.password = iceServerPassword;
    configuration.servers.push_back(server);

    auto created = factory->CreatePeerConnectionOrError(
        configuration, webrtc::PeerConnectionDependencies(this));
    if (!created.ok()) {
        logFailure("Failed to create peer connection");
        return false;
    }
    const rtc::scoped_refptr<webrtc::PeerConnectionInterface> connection = created.MoveValue();
    quint64 call = 0;
    {
        const std::lock_guard<std::mutex> lock(referencesMutex);
        peerConnection = connection;
        // Nothing has been asked of the connection yet, so none of its callbacks precedes this.
        call = currentCallNumber = ++lastCallNumber;
    }

    webrtc::SdpParseError parseError;
    std::unique_ptr<webrtc::SessionDescriptionInterface> offer =
        webrtc::CreateSessionDescription(webrtc::SdpType::kOffer, sdp.toStdString(), &parseError);
    if (!offer) {
        logFailure("Can't parse received session description message. SdpParseError was: "
                   + parseError.description);
        return false;
    }
    connection->SetRemoteDescription(VDummySetSessionDescriptionObserver::create().get(),
                                     offer.release());

    webrtc::PeerConnectionInterface::RTCOfferAnswerOptions options;
    options.offer_to_receive_video = 1;
    options.offer_to_receive_audio = 0;
    options.voice_activity_detection = false;
    options.ice_restart = false;
    options.use_rtp_mux = true;
    {
        const std::lock_guard<std::mutex> lock(referencesMutex);
        answersInMaking.push_back(call);
        if (!answerReference)
            answerReference = rtc::scoped_refptr<VSignsVoIpFacade>(this);
    }
    connection->CreateAnswer(this, options);
    return true;
}

bool VSignsVoIpFacade::addIceCandidate(const QString &sdpMid, int sdpMLineIndex,
                                       const QString &candidate)
{
    const rtc::scoped_refptr<webrtc::PeerConnectionInterface> connection = currentPeerConnection();
    if (!connection) {
        logFailure("Peer connection is not created");
        return false;
    }
    webrtc::SdpParseError parseError;
    const std::unique_ptr<webrtc::IceCandidateInterface> iceCandidate(webrtc::CreateIceCandidate(
        sdpMid.toStdString(), sdpMLineIndex, candidate.toStdString(), &parseError));
    if (!iceCandidate) {
        logFailure("Can't parse received candidate message. SdpParseError was: "
                   + parseError.description);
        return false;
    }
    const bool applied = connection->AddIceCandidate(iceCandidate.get());
    if (!applied)
        logFailure("Failed to apply the received candidate");
    return applied;
}

void VSignsVoIpFacade::stopCall()
{
    // Both at once: a channel that the ending call opens meanwhile finds no connection and is not
    // kept (OnDataChannel).
    rtc::scoped_refptr<webrtc::DataChannelInterface> channel;
    rtc::scoped_refptr<webrtc::PeerConnectionInterface> connection;
    {
        const std::lock_guard<std::mutex> lock(referencesMutex);
        channel = std::move(dataChannel);
        connection = std::move(peerConnection);
        // What the call still reports until Close() returns carries no call; after it, WebRTC
        // calls no observer of the call any more (it forgets the observer, the channel is
        // unregistered) but for answers still in making, which name their own call.
        currentCallNumber = 0;
    }
    if (channel) {
        channel->Close();
        // The channel may outlive this object; it must not report to it then.
        channel->UnregisterObserver();
        channel = nullptr;
    }
    if (connection) {
        connection->Close();
        connection = nullptr;
    }
}

quint64 VSignsVoIpFacade::currentCall() const
{
    const std::lock_guard<std::mutex> lock(referencesMutex);
    return currentCallNumber;
}

bool VSignsVoIpFacade::sendTextToShow(const QString &text, bool isWrittenText, const QString &look,
                                      float speed, float cropRatio, const QString &token)
{
    const QJsonObject descriptor{{QStringLiteral("text"), text},
                                 {QStringLiteral("isWrittenText"), isWrittenText},
                                 {QStringLiteral("look"), look},
                                 {QStringLiteral("speed"), double(speed)},
                                 {QStringLiteral("cropRatio"), double(cropRatio)},
                                 {QStringLiteral("token"), token}};
    const QByteArray json = QJsonDocument(descriptor).toJson(QJsonDocument::Indented);
    return emitDescriptor(DESCRIPTOR_MESSAGE_TYPE, QString::fromUtf8(json));
}

bool VSignsVoIpFacade::emitDescriptor(unsigned char type, const QString &text)
{
    const rtc::scoped_refptr<webrtc::DataChannelInterface> channel = currentDataChannel();
    if (!channel) {
        logFailure("Can't send descriptor. Data channel is not created.");
        return false;
    }
    // Cut whole code units rather than let the length wrap: the peer reads exactly N of them.
    const int codeUnits = std::min(int(text.size()), MAX_DESCRIPTOR_CODE_UNITS);
    rtc::CopyOnWriteBuffer bytes(size_t(3 + 2 * codeUnits));
    uint8_t *out = bytes.MutableData();
    *out++ = type;
    *out++ = uint8_t(codeUnits & 0xFF);
    *out++ = uint8_t(codeUnits >> 8);
    for (int index = 0; index < codeUnits; ++index) {
        const char16_t unit = text.at(index).unicode();
        *out++ = uint8_t(unit & 0xFF);
        *out++ = uint8_t(unit >> 8);
    }
    // The text kind of message, although the content is not text: the avatar expects it so.
    return channel->Send(webrtc::DataBuffer(bytes, false));
}

void VSignsVoIpFacade::OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState)
{
}

void VSignsVoIpFacade::OnAddTrack(
    rtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver,
    const std::vector<rtc::scoped_refptr<webrtc::MediaStreamInterface>> &)
{
    const rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> track = receiver->track();
    if (!track || track->kind() != webrtc::MediaStreamTrackInterface::kVideoKind)
        return;
    logEvent("Remote video track added");
    if (remoteVideoSink) {
        static_cast<webrtc::VideoTrackInterface *>(track.get())
            ->AddOrUpdateSink(remoteVideoSink, rtc::VideoSinkWants());
    }
}

void VSignsVoIpFacade::OnRemoveTrack(rtc::scoped_refptr<webrtc::RtpReceiverInterface>)
{
    logEvent("Remote track removed");
}

void VSignsVoIpFacade::OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> channel)
{
    rtc::scoped_refptr<webrtc::DataChannelInterface> previous;
    bool taken = false;
    {
        const std::lock_guard<std::mutex> lock(referencesMutex);
        if (peerConnection) {
            previous = std::exchange(dataChannel, channel);
            taken = true;
        }
    }
    // Once the channel takes descriptors, so that the line tells when they can go.
    logEvent("Data channel created");
    if (!taken)
        return;
    // The channel replaced: its messages must no longer count. On this thread, where it reports,
    // so that nothing of it follows.
    if (previous) {
        previous->UnregisterObserver();
        previous->Close();
    }
    // Still connecting: the channel takes messages once OnStateChange has reported it open.
    channel->RegisterObserver(this);
}

void VSignsVoIpFacade::OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState)
{
}

void VSignsVoIpFacade::OnIceCandidate(const webrtc::IceCandidateInterface *candidate)
{
    std::string line;
    if (!candidate->ToString(&line)) {
        logFailure("Failed to serialize candidate");
        return;
    }
    Q_EMIT iceCandidateReady(QString::fromStdString(candidate->sdp_mid()),
                             candidate->sdp_mline_index(), QString::fromStdString(line),
                             currentCall());
}

void VSignsVoIpFacade::OnIceConnectionChange(
    webrtc::PeerConnectionInterface::IceConnectionState newState)
{
    logFailure("New ICE connection state: " + std::to_string(int(newState)));
    switch (newState) {
    case webrtc::PeerConnectionInterface::kIceConnectionConnected:
    case webrtc::PeerConnectionInterface::kIceConnectionCompleted:
        Q_EMIT callStarted(currentCall());
        break;
    // A connection that never worked fails without passing through disconnected: the call is
    // over as well, and would otherwise hold its session for good.
    case webrtc::PeerConnectionInterface::kIceConnectionDisconnected:
    case webrtc::PeerConnectionInterface::kIceConnectionFailed:
        Q_EMIT callFinished(currentCall());
        break;
    default:
        break;
    }
}

void VSignsVoIpFacade::OnSuccess(webrtc::SessionDescriptionInterface *answer)
{
    const quint64 call = finishAnswer();
    std::unique_ptr<webrtc::SessionDescriptionInterface> ownedAnswer(answer);
    std::string sdp;
    ownedAnswer->ToString(&sdp);
    // The answer of a call stopped meanwhile is dropped: it must never be set on another's
    // connection.
    const rtc::scoped_refptr<webrtc::PeerConnectionInterface> connection = peerConnectionOfCall(call);
    if (!connection)
        return;
    connection->SetLocalDescription(VDummySetSessionDescriptionObserver::create().get(),
                                    ownedAnswer.release());
    Q_EMIT callAnswerReady(QString::fromStdString(sdp), call);
}

void VSignsVoIpFacade::OnFailure(webrtc::RTCError error)
{
    finishAnswer();
    logFailure(std::string(webrtc::ToString(error.type())) + ": " + error.message());
}

void VSignsVoIpFacade::OnStateChange()
{
    // Only the current channel reports here; one that stopCall() took is no longer current.
    const rtc::scoped_refptr<webrtc::DataChannelInterface> channel = currentDataChannel();
    if (!channel)
        return;
    const webrtc::DataChannelInterface::DataState state = channel->state();
    if (state != webrtc::DataChannelInterface::kClosing && state != webrtc::DataChannelInterface::kClosed)
        return;
    // No text can go and no end of animation come any more, while ICE may stay up for good.
    logFailure("Data channel closed. The call is over.");
    Q_EMIT callFinished(currentCall());
}

void VSignsVoIpFacade::OnMessage(const webrtc::DataBuffer &buffer)
{
    const size_t size = buffer.size();
    if (!buffer.binary) {
        logEvent("Received text message from data channel of size" + std::to_string(size)
                 + " B. Ignoring.");
        return;
    }
    if (size == 0) {
        logEvent("Message from data channel is empty. Ignoring.");
        return;
    }
    const uint8_t *const data = buffer.data.cdata();
    switch (data[0]) {
    case RESPONSE_MESSAGE_TYPE:
        onResponseMessage(data, size);
        break;
    case SESSION_ESTABLISHED_MESSAGE_TYPE:
        Q_EMIT pixelStreamingSessionEstablished(currentCall());
        break;
    default:
        logEvent("Ignoring pixel streaming message of type: " + std::to_string(int(data[0])));
        break;
    }
}

void VSignsVoIpFacade::onResponseMessage(const uint8_t *data, size_t size)
{
    if (size <= 2) {
        logEvent("Received response message from data channel of size" + std::to_string(size)
                 + " B is too short. Ignoring.");
        return;
    }
    const QString text = decodeResponseText(data + 1, (size - 1) / 2);
    if (text == QLatin1String("StartOfAnimation"))
        Q_EMIT animationStarted(currentCall());
    else if (text == QLatin1String("EndOfAnimation"))
        Q_EMIT animationFinished(currentCall());
}

quint64 VSignsVoIpFacade::finishAnswer()
{
    quint64 call = 0;
    rtc::scoped_refptr<VSignsVoIpFacade> reference;
    {
        const std::lock_guard<std::mutex> lock(referencesMutex);
        if (!answersInMaking.empty()) {
            call = answersInMaking.front();
            answersInMaking.pop_front();
        }
        if (answersInMaking.empty())
            reference = std::move(answerReference);
    }
    // Behind WebRTC's own release, which follows this callback: if ours is the last, this object
    // goes in a task of its own, where closing the call is allowed.
    if (reference)
        signalingThread->PostTask([reference = std::move(reference)] {});
    return call;
}

rtc::scoped_refptr<webrtc::PeerConnectionInterface> VSignsVoIpFacade::currentPeerConnection() const
{
    const std::lock_guard<std::mutex> lock(referencesMutex);
    return peerConnection;
}

rtc::scoped_refptr<webrtc::PeerConnectionInterface> VSignsVoIpFacade::peerConnectionOfCall(
    quint64 call) const
{
    const std::lock_guard<std::mutex> lock(referencesMutex);
    if (call == 0 || call != currentCallNumber)
        return nullptr;
    return peerConnection;
}

rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> VSignsVoIpFacade::currentFactory() const
{
    const std::lock_guard<std::mutex> lock(referencesMutex);
    return peerConnectionFactory;
}

rtc::scoped_refptr<webrtc::DataChannelInterface> VSignsVoIpFacade::currentDataChannel() const
{
    const std::lock_guard<std::mutex> lock(referencesMutex);
    return dataChannel;
}
