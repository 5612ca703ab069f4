#pragma once

#include <QObject>
#include <QString>

#include <api/data_channel_interface.h>
#include <api/jsep.h>
#include <api/peer_connection_interface.h>
#include <api/rtc_error.h>
#include <api/scoped_refptr.h>
#include <api/video/video_frame.h>
#include <api/video/video_sink_interface.h>
#include <rtc_base/thread.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The device's side of the WebRTC connection with the sign-language avatar: the avatar offers a
// video stream and a data channel, the device only answers and receives. One peer connection per
// call; the factory is made once on a signalling thread of this class.
//
// Lives by WebRTC's reference count: create it as rtc::RefCountedObject (rtc::make_ref_counted),
// hold it by rtc::scoped_refptr, give it no Qt parent. The public operations are for the main
// thread; every signal is emitted on the signalling thread, so connect them queued.
class VSignsVoIpFacade : public QObject,
                         public webrtc::PeerConnectionObserver,
                         public webrtc::CreateSessionDescriptionObserver,
                         public webrtc::DataChannelObserver
{
    Q_OBJECT

public:
    static constexpr char LOG_TAG[] = "[VSignsVoIpFacade] ";

    // First byte of a data-channel message.
    static constexpr unsigned char RESPONSE_MESSAGE_TYPE = 1;
    static constexpr unsigned char DESCRIPTOR_MESSAGE_TYPE = 50;
    static constexpr unsigned char SESSION_ESTABLISHED_MESSAGE_TYPE = 255;

    // remoteVideoSink: not owned; must outlive this object. Frames reach it on a WebRTC thread.
    explicit VSignsVoIpFacade(rtc::VideoSinkInterface<webrtc::VideoFrame> *remoteVideoSink);

    // The ICE (TURN) server of the next calls.
    void setTurnServer(const QString &uri, const QString &username, const QString &password);
    // True when the answer is being created; it arrives as callAnswerReady.
    bool setCallOffer(const QString &sdp);
    bool addIceCandidate(const QString &sdpMid, int sdpMLineIndex, const QString &candidate);
    void stopCall();
    void sendTextToShow(const QString &text, bool isWrittenText, const QString &look, float speed,
                        float cropRatio, const QString &token);
    // Sends one message of that type with the text, at most 65535 UTF-16 code units of it (the
    // length field holds the number sent). WebRTC closes the channel on a message longer than
    // the peer takes: 64 KiB unless the offer says more, that is 32766 code units.
    void emitDescriptor(unsigned char type, const QString &text);

    // webrtc::PeerConnectionObserver
    void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState newState) override;
    void OnAddTrack(rtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver,
                    const std::vector<rtc::scoped_refptr<webrtc::MediaStreamInterface>> &streams) override;
    void OnRemoveTrack(rtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver) override;
    void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> channel) override;
    void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState newState) override;
    void OnIceCandidate(const webrtc::IceCandidateInterface *candidate) override;
    void OnIceConnectionChange(webrtc::PeerConnectionInterface::IceConnectionState newState) override;
    // webrtc::CreateSessionDescriptionObserver; OnSuccess takes ownership of the answer.
    void OnSuccess(webrtc::SessionDescriptionInterface *answer) override;
    void OnFailure(webrtc::RTCError error) override;
    // webrtc::DataChannelObserver
    void OnStateChange() override;
    void OnMessage(const webrtc::DataBuffer &buffer) override;

Q_SIGNALS:
    void callAnswerReady(QString sdp);
    // sdp: the candidate line.
    void iceCandidateReady(QString sdpMid, int sdpMlineindex, QString sdp);
    void callStarted();
    void callFinished();
    void animationStarted();
    void animationFinished();
    void pixelStreamingSessionEstablished();

protected:
    // Reached through the reference count only: on the thread that drops the last reference, the
    // signalling thread when that was an answer's.
    ~VSignsVoIpFacade() override;

private:
    void createFactory();
    // Signalling thread only.
    void releaseFactory();
    void onResponseMessage(const uint8_t *data, size_t size);
    void releaseAnswerReferenceLater();
    rtc::scoped_refptr<webrtc::PeerConnectionInterface> currentPeerConnection() const;
    rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> currentFactory() const;
    rtc::scoped_refptr<webrtc::DataChannelInterface> currentDataChannel() const;

    std::string iceServerUri;
    std::string iceServerUsername;
    std::string iceServerPassword;
    std::unique_ptr<rtc::Thread> signalingThread;
    // The three references below are read and replaced from the main and the signalling thread:
    // only under referencesMutex, and never used while it is held (a call into WebRTC may wait
    // for the signalling thread, which may be waiting for the mutex).
    rtc::scoped_refptr<webrtc::PeerConnectionInterface> peerConnection;
    rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> peerConnectionFactory;
    rtc::scoped_refptr<webrtc::DataChannelInterface> dataChannel;
    rtc::VideoSinkInterface<webrtc::VideoFrame> *const remoteVideoSink;
    mutable std::mutex referencesMutex;
    // WebRTC holds this object while it makes an answer. Were its reference the last, the
    // destructor would close the call within WebRTC's own callback, which its checks abort; this
    // one, under referencesMutex, is held meanwhile and dropped after WebRTC's.
    int answersInMaking = 0;
    rtc::scoped_refptr<VSignsVoIpFacade> answerReference;
};
