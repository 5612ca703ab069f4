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

#include <deque>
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
//
// Calls are numbered from 1; each signal carries the number of the call that was current when
// it was emitted (0: none), so that a receiver can tell a late signal of an ended call by
// comparing it with currentCall().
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
    // True when the answer is being created; it arrives as callAnswerReady. A new call, with a
    // new number, begins once its peer connection exists, also when the offer then fails.
    bool setCallOffer(const QString &sdp);
    bool addIceCandidate(const QString &sdpMid, int sdpMLineIndex, const QString &candidate);
    // Afterwards no signal carries the ended call's number any more.
    void stopCall();
    // The number of the call under way, 0 between calls. Any thread.
    quint64 currentCall() const;
    // True when the descriptor went into the data channel.
    bool sendTextToShow(const QString &text, bool isWrittenText, const QString &look, float speed,
                        float cropRatio, const QString &token);
    // Sends one message of that type with the text, at most 65535 UTF-16 code units of it (the
    // length field holds the number sent). WebRTC closes the channel on a message longer than
    // the peer takes: 64 KiB unless the offer says more, that is 32766 code units. False when
    // there is no data channel or it does not take the message (not open).
    bool emitDescriptor(unsigned char type, const QString &text);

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
    // call: the number of the call the signal belongs to (see currentCall()).
    void callAnswerReady(QString sdp, quint64 call);
    // sdp: the candidate line.
    void iceCandidateReady(QString sdpMid, int sdpMlineindex, QString sdp, quint64 call);
    void callStarted(quint64 call);
    // The ICE connection failed or was lost, or the data channel closed.
    void callFinished(quint64 call);
    void animationStarted(quint64 call);
    void animationFinished(quint64 call);
    void pixelStreamingSessionEstablished(quint64 call);

protected:
    // Reached through the reference count only: on the thread that drops the last reference, the
    // signalling thread when that was an answer's.
    ~VSignsVoIpFacade() override;

private:
    void createFactory();
    // Signalling thread only.
    void releaseFactory();
    void onResponseMessage(const uint8_t *data, size_t size);
    // For OnSuccess and OnFailure: the number of the call whose answer this is; drops the
    // reference held for the answers once none is being made.
    quint64 finishAnswer();
    rtc::scoped_refptr<webrtc::PeerConnectionInterface> currentPeerConnection() const;
    // The peer connection when that call is still the current one, else none.
    rtc::scoped_refptr<webrtc::PeerConnectionInterface> peerConnectionOfCall(quint64 call) const;
    rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> currentFactory() const;
    rtc::scoped_refptr<webrtc::DataChannelInterface> currentDataChannel() const;

    std::string iceServerUri;
    std::string iceServerUsername;
    std::string iceServerPassword;
    std::unique_ptr<rtc::Thread> signalingThread;
    // The three references and the call numbers below are read and replaced from the main and
    // the signalling thread: only under referencesMutex, and never used while it is held (a call
    // into WebRTC may wait for the signalling thread, which may be waiting for the mutex).
    rtc::scoped_refptr<webrtc::PeerConnectionInterface> peerConnection;
    rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> peerConnectionFactory;
    rtc::scoped_refptr<webrtc::DataChannelInterface> dataChannel;
    rtc::VideoSinkInterface<webrtc::VideoFrame> *const remoteVideoSink;
    mutable std::mutex referencesMutex;
    quint64 lastCallNumber = 0;
    // 0 between calls.
    quint64 currentCallNumber = 0;
    // The calls whose answers are being made, oldest first. WebRTC reports every answer asked
    // for once (OnSuccess or OnFailure), in the order asked: Close() reports those still in
    // making before it returns, or queues them on the signalling thread ahead of anything that
    // a later call asks of it.
    std::deque<quint64> answersInMaking;
    // WebRTC holds this object while it makes an answer. Were its reference the last, the
    // destructor would close the call within WebRTC's own callback, which its checks abort; this
    // one, under referencesMutex, is held meanwhile and dropped after WebRTC's.
    rtc::scoped_refptr<VSignsVoIpFacade> answerReference;
};
