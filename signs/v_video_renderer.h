#pragma once

#include <api/video/video_frame.h>
#include <api/video/video_sink_interface.h>

#include <QAbstractVideoSurface>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVideoFrame>

#include <atomic>

// The avatar's remote video: OnFrame runs on WebRTC's decoding thread; each frame, an ARGB32
// image of its own, is presented on the main thread to the surface the scene sets as
// videoSurface. Lives on the main thread.
class VVideoRenderer : public QObject, public rtc::VideoSinkInterface<webrtc::VideoFrame>
{
    Q_OBJECT
    Q_PROPERTY(QAbstractVideoSurface *videoSurface READ videoSink WRITE setVideoSink NOTIFY videoSinkChanged)

public:
    static const QString LOG_TAG;

    explicit VVideoRenderer(QObject *parent);
    ~VVideoRenderer() override;

    QAbstractVideoSurface *videoSink() const;
    void setVideoSink(QAbstractVideoSurface *surface);

    // WebRTC's decoding thread.
    void OnFrame(const webrtc::VideoFrame &frame) override;

Q_SIGNALS:
    void videoSinkChanged();
    // Emitted on the decoding thread; the frame owns its image.
    void videoFrameReceived(QVideoFrame frame);

private Q_SLOTS:
    void onVideoFrameReceived(const QVideoFrame &frame);

private:
    void startSurface(const QVideoFrame &frame);

    // Main thread only; reads null once the scene has destroyed the surface.
    QPointer<QAbstractVideoSurface> surface;
    // What the decoding thread reads instead of touching surface.
    std::atomic<bool> surfaceSet{false};
};
