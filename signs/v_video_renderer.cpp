#include "v_video_renderer.h"

#include <api/video/i420_buffer.h>
#include <api/video/video_frame_buffer.h>
#include <api/video/video_rotation.h>
#include <third_party/libyuv/include/libyuv/convert_argb.h>

#include <QDebug>
#include <QImage>
#include <QMetaType>
#include <QVideoSurfaceFormat>

#include <utility>

const QString VVideoRenderer::LOG_TAG = QStringLiteral("[VVideoRenderer]");

namespace {

// libyuv's "ARGB" is a little-endian 32-bit word 0xAARRGGBB (B, G, R, A in memory), which is
// QImage::Format_ARGB32 on the little-endian board. A new image per frame: the one travelling to
// the main thread is never written again.
QImage toArgbImage(const webrtc::I420BufferInterface &buffer)
{
    QImage image(buffer.width(), buffer.height(), QImage::Format_ARGB32);
    if (image.isNull())
        return image;
    libyuv::I420ToARGB(buffer.DataY(), buffer.StrideY(), buffer.DataU(), buffer.StrideU(),
                       buffer.DataV(), buffer.StrideV(), image.bits(), image.bytesPerLine(),
                       image.width(), image.height());
    return image;
}

} // namespace

VVideoRenderer::VVideoRenderer(QObject *parent)
    : QObject(parent)
{
    qRegisterMetaType<QVideoFrame>("QVideoFrame");
    // Not queued through Qt's event queue, which would hold every frame while the main thread is
    // held: into a queue of a few frames, which the main thread is asked to take.
    connect(this, &VVideoRenderer::videoFrameReceived, this, &VVideoRenderer::queueFrame,
            Qt::DirectConnection);
}

VVideoRenderer::~VVideoRenderer() = default;

QAbstractVideoSurface *VVideoRenderer::videoSink() const
{
    return surface.data();
}

void VVideoRenderer::setVideoSink(QAbstractVideoSurface *newSurface)
{
    if (surface == newSurface)
        return;
    surface = newSurface;
    surfaceSet = newSurface != nullptr;
    Q_EMIT videoSinkChanged();
}

void VVideoRenderer::OnFrame(const webrtc::VideoFrame &frame)
{
    if (!surfaceSet)
        return;
    rtc::scoped_refptr<webrtc::I420BufferInterface> buffer = frame.video_frame_buffer()->ToI420();
    // A native buffer that cannot be mapped to memory.
    if (!buffer)
        return;
    if (frame.rotation() != webrtc::kVideoRotation_0)
        buffer = webrtc::I420Buffer::Rotate(*buffer, frame.rotation());
    const QImage image = toArgbImage(*buffer);
    if (image.isNull())
        return;
    Q_EMIT videoFrameReceived(QVideoFrame(image));
}

void VVideoRenderer::queueFrame(const QVideoFrame &frame)
{
    // Its image is released after the lock.
    QVideoFrame dropped;
    bool requestPresentation = false;
    {
        const std::lock_guard<std::mutex> lock(queueMutex);
        if (queuedCount == MAX_QUEUED_FRAMES) {
            std::swap(dropped, queuedFrames[firstQueued]);
            firstQueued = (firstQueued + 1) % MAX_QUEUED_FRAMES;
            --queuedCount;
        }
        queuedFrames[(firstQueued + queuedCount) % MAX_QUEUED_FRAMES] = frame;
        ++queuedCount;
        requestPresentation = !std::exchange(presentationRequested, true);
    }
    if (requestPresentation)
        QMetaObject::invokeMethod(this, &VVideoRenderer::presentQueuedFrames, Qt::QueuedConnection);
}

void VVideoRenderer::presentQueuedFrames()
{
    std::array<QVideoFrame, MAX_QUEUED_FRAMES> frames;
    std::size_t count = 0;
    {
        const std::lock_guard<std::mutex> lock(queueMutex);
        for (; count < queuedCount; ++count)
            std::swap(frames[count], queuedFrames[(firstQueued + count) % MAX_QUEUED_FRAMES]);
        firstQueued = 0;
        queuedCount = 0;
        presentationRequested = false;
    }
    for (std::size_t index = 0; index < count; ++index)
        onVideoFrameReceived(frames[index]);
}

void VVideoRenderer::onVideoFrameReceived(const QVideoFrame &frame)
{
    if (!surface)
        return;
    if (!surface->isActive())
        startSurface(frame);
    surface->present(frame);
}

void VVideoRenderer::startSurface(const QVideoFrame &frame)
{
    const QVideoSurfaceFormat format(frame.size(), frame.pixelFormat(), QAbstractVideoBuffer::NoHandle);
    if (!surface->start(format))
        qWarning() << LOG_TAG << "Failed to start video sink";
}
