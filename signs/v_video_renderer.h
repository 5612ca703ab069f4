#pragma once

#include <api/video/video_frame.h>
#include <api/video/video_sink_interface.h>

#include <QAbstractVideoSurface>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVideoFrame>

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>

// The avatar's remote video: OnFrame runs on WebRTC's decoding thread; each frame, an ARGB32
// image of its own, is presented on the main thread to the surface the scene sets as
// videoSurface. At most MAX_QUEUED_FRAMES wait for the main thread; when it falls behind, the
// oldest go unshown. Lives on the main thread.
class VVideoRenderer : public QObject, public rtc::VideoSinkInterface<webrtc::VideoFrame>
{
    Q_OBJECT
    Q_PROPERTY(QAbstractVideoSurface *videoSurface READ videoSink WRITE setVideoSink NOTIFY videoSinkChanged)

public:
    static const QString LOG_TAG;
    // A few frames: a main thread held for a while shows the newest ones when it is back, and
    // the queue stays small (a 640×480 frame is 1.2 MB, 37 MB a second at 30 frames).
    static constexpr std::size_t MAX_QUEUED_FRAMES = 3;

    explicit VVideoRenderer(QObject *parent);
    ~VVideoRenderer() override;

    QAbstractVideoSurface *videoSink() const;
    void setVideoSink(QAbstractVideoSurface *surface);

    // WebRTC's decoding thread.
    void OnFrame(const webrtc::VideoFrame &frame) override;

Q_SIGNALS:
    void videoSinkChanged();
    // Emitted on the decoding thread for every converted frame; the frame owns its image.
    void videoFrameReceived(QVideoFrame frame);

private Q_SLOTS:
    void onVideoFrameReceived(const QVideoFrame &frame);

private:
    // Decoding thread: into the queue, the oldest out when it is full.
    void queueFrame(const QVideoFrame &frame);
    // Main thread: every frame queued so far, oldest first.
    void presentQueuedFrames();
    void startSurface(const QVideoFrame &frame);

    // Main thread only; reads null once the scene has destroyed the surface.
    QPointer<QAbstractVideoSurface> surface;
    // What the decoding thread reads instead of touching surface.
    std::atomic<bool> surfaceSet{false};
    // The frames on their way to the main thread, a ring of `queuedCount` from `firstQueued`,
    // and whether the main thread has been asked to take them: under queueMutex, which is held
    // for copies of frame handles only.
    std::mutex queueMutex;
    std::array<QVideoFrame, MAX_QUEUED_FRAMES> queuedFrames;
    std::size_t firstQueued = 0;
    std::size_t queuedCount = 0;
    bool presentationRequested = false;
};
