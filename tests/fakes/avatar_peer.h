#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>
#include <mutex>

// The sign-language avatar's streaming peer, played by GStreamer's webrtcbin in this process: it
// offers a live test picture (VP8, optionally an Opus track too) and opens a data channel, as the
// avatar service does. Another WebRTC stack than the device's.
//
// Signals are emitted on GStreamer's threads: connect them queued (the automatic connection
// does so for receivers on the main thread). The operations may be called from any thread but
// GStreamer's own.
class AvatarPeer : public QObject
{
    Q_OBJECT

public:
    struct Options
    {
        // A videotestsrc pattern; "red", "green", "blue", "white" give a picture of one colour.
        QString pattern = QStringLiteral("red");
        // webrtcbin offers its streams sendrecv unless told otherwise.
        bool sendOnly = false;
        bool withAudio = false;
        // "turn://user:password@host:port", empty for none.
        QString turnServer;
        // Gather and use relayed candidates only.
        bool relayOnly = false;
        // Announced to the device as the largest data-channel message taken, when above 0.
        int maxMessageSize = 0;
        // The picture sent; the default is small and slow enough for two loaded cores.
        int width = 320;
        int height = 240;
        int framesPerSecond = 15;
        // Pixels per frame that the picture scrolls sideways; 0 keeps it still.
        int horizontalSpeed = 0;
        // The encoder's target in bit/s; 0 leaves vp8enc's default.
        int bitRate = 0;
        // "host:port" that also gets the video's RTP packets as sent, unencrypted; empty for none.
        QString rtpCopyTo;
    };

    explicit AvatarPeer(const Options &options, QObject *parent = nullptr);
    ~AvatarPeer() override;
    AvatarPeer(const AvatarPeer &) = delete;
    AvatarPeer &operator=(const AvatarPeer &) = delete;

    // Builds and plays the pipeline; the offer follows as offerReady. False with errorString.
    bool start();
    // Ends the pipeline without a goodbye to the other side: its sockets just go silent.
    void stop();
    QString errorString() const;

    // Applies the device's answer; false (with errorString) when webrtcbin refuses it.
    bool setAnswer(const QString &sdp);
    void addIceCandidate(int mlineIndex, const QString &candidate);
    // The mid of the offer's media section, empty before the offer.
    QString mid(int mlineIndex) const;
    // Bytes of the video's RTP packets made so far, headers included.
    qint64 videoBytesSent() const { return videoBytes.load(); }

    // Data channel 0 is the one of the offer, 1 the one of openSecondDataChannel().
    bool isDataChannelOpen(int channel = 0) const
    {
        return channel == 0 ? dataChannelOpen.load() : secondDataChannelOpen.load();
    }
    // Closed by either side.
    bool isDataChannelClosed(int channel = 0) const;
    // Closes the channel from this side, the call itself kept up. False without the channel.
    bool closeDataChannel(int channel = 0);
    // Once the call is up: a second channel, announced to the device in band.
    bool openSecondDataChannel();
    // A message of the binary kind or of the text kind; text must hold no NUL. webrtcbin sends no
    // empty message (its SCTP encoder fails on one).
    bool sendBinary(const QByteArray &bytes, int channel = 0);
    bool sendText(const QByteArray &text);

Q_SIGNALS:
    void offerReady(QString sdp);
    void iceCandidateReady(int mlineIndex, QString sdpMid, QString candidate);
    void dataChannelOpened();
    // A message of the device, as it crossed SCTP: exact bytes and its kind (binary or text).
    void messageReceived(QByteArray bytes, bool binary);
    void failed(QString message);

private:
    // The GStreamer side, out of this header.
    struct Pipeline;
    friend struct Pipeline;

    void setError(const QString &message);

    const Options options;
    const std::unique_ptr<Pipeline> pipeline;
    std::atomic<bool> dataChannelOpen{false};
    std::atomic<bool> secondDataChannelOpen{false};
    std::atomic<qint64> videoBytes{0};
    mutable std::mutex stateMutex;
    QStringList mids;
    QString error;
};
