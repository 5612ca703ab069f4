// CPU cost per decoded 640×480 frame of the avatar's video on the receiving side after the decoder:
// the renderer's conversion to ARGB32 on the decoding thread and its presentation on the main thread,
// against libyuv's bare conversion into an image made once. CPU time of the whole process, so both
// threads count. The surface accepts every frame and draws nothing: the scene's own drawing (the
// video output's texture upload) is not part of these figures. Prints figures, asserts nothing.
//
// Columns: CPU per iteration; us_per_frame, CPU µs per frame; pct_core_at_30fps, the share of one
// core (in %) that 30 frames a second would take.

#include "v_video_renderer.h"

#include <api/video/i420_buffer.h>
#include <api/video/video_frame.h>
#include <api/video/video_rotation.h>
#include <common_video/libyuv/include/webrtc_libyuv.h>

#include <benchmark/benchmark.h>

#include <QAbstractVideoSurface>
#include <QCoreApplication>
#include <QEventLoop>
#include <QImage>

#include <cstring>
#include <ctime>
#include <thread>

namespace {

constexpr int WIDTH = 640;
constexpr int HEIGHT = 480;
constexpr int FRAMES_PER_SECOND = 30;

class CountingSurface : public QAbstractVideoSurface
{
public:
    QList<QVideoFrame::PixelFormat> supportedPixelFormats(QAbstractVideoBuffer::HandleType type) const override
    {
        if (type != QAbstractVideoBuffer::NoHandle)
            return {};
        return {QVideoFrame::Format_ARGB32};
    }

    bool present(const QVideoFrame &) override
    {
        ++presented;
        return true;
    }

    long presented = 0;
};

// A grey ramp from top to bottom; libyuv's speed does not depend on the contents.
webrtc::VideoFrame makeFrame(webrtc::VideoRotation rotation)
{
    const rtc::scoped_refptr<webrtc::I420Buffer> buffer = webrtc::I420Buffer::Create(WIDTH, HEIGHT);
    for (int y = 0; y < HEIGHT; ++y)
        std::memset(buffer->MutableDataY() + y * buffer->StrideY(), 16 + y * 219 / HEIGHT, WIDTH);
    for (int y = 0; y < buffer->ChromaHeight(); ++y) {
        std::memset(buffer->MutableDataU() + y * buffer->StrideU(), 128, buffer->ChromaWidth());
        std::memset(buffer->MutableDataV() + y * buffer->StrideV(), 128, buffer->ChromaWidth());
    }
    return webrtc::VideoFrame::Builder().set_video_frame_buffer(buffer).set_rotation(rotation).build();
}

double processCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// Google Benchmark prints inverted rates as seconds; these two read as what they are.
void setFrameCounters(benchmark::State &state, double cpuSeconds, long frames)
{
    const double microsecondsPerFrame = cpuSeconds * 1e6 / double(frames);
    state.counters["us_per_frame"] = microsecondsPerFrame;
    state.counters["pct_core_at_30fps"] = microsecondsPerFrame * FRAMES_PER_SECOND * 1e-4;
}

void reportShortfall(benchmark::State &state, long presented, long expected)
{
    if (presented != expected)
        state.SkipWithError("not every frame reached the surface");
}

// Both steps on one thread, each frame delivered before the next is converted.
void BM_RendererOneThread(benchmark::State &state)
{
    const webrtc::VideoFrame frame = makeFrame(webrtc::VideoRotation(state.range(0)));
    VVideoRenderer renderer(nullptr);
    CountingSurface surface;
    renderer.setVideoSink(&surface);
    const double cpuStart = processCpuSeconds();
    for (auto _ : state) {
        renderer.OnFrame(frame);
        QCoreApplication::sendPostedEvents(&renderer, QEvent::MetaCall);
    }
    setFrameCounters(state, processCpuSeconds() - cpuStart, long(state.iterations()));
    reportShortfall(state, surface.presented, long(state.iterations()));
}
BENCHMARK(BM_RendererOneThread)
    ->ArgName("rotation")
    ->Arg(webrtc::kVideoRotation_0)
    ->Arg(webrtc::kVideoRotation_90)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);

// As on the device: one second of video converted on a decoding thread of its own while the main
// thread sleeps in its event loop and wakes to present; the hand-over is part of the cost.
void BM_RendererDecodingThread(benchmark::State &state)
{
    const webrtc::VideoFrame frame = makeFrame(webrtc::kVideoRotation_0);
    VVideoRenderer renderer(nullptr);
    CountingSurface surface;
    renderer.setVideoSink(&surface);
    long expected = 0;
    const double cpuStart = processCpuSeconds();
    for (auto _ : state) {
        expected += FRAMES_PER_SECOND;
        std::thread decoder([&renderer, &frame] {
            for (int i = 0; i < FRAMES_PER_SECOND; ++i)
                renderer.OnFrame(frame);
        });
        while (surface.presented < expected)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        decoder.join();
    }
    setFrameCounters(state, processCpuSeconds() - cpuStart, expected);
    reportShortfall(state, surface.presented, expected);
}
BENCHMARK(BM_RendererDecodingThread)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);

// The floor: libyuv's I420ToARGB alone, into one image made beforehand. Reached through WebRTC's
// wrapper, so that this program needs no include path into the bundled libyuv.
void BM_BareConversion(benchmark::State &state)
{
    const webrtc::VideoFrame frame = makeFrame(webrtc::kVideoRotation_0);
    QImage image(WIDTH, HEIGHT, QImage::Format_ARGB32);
    const double cpuStart = processCpuSeconds();
    for (auto _ : state) {
        webrtc::ConvertFromI420(frame, webrtc::VideoType::kARGB, 0, image.bits());
        benchmark::DoNotOptimize(image.constBits());
        benchmark::ClobberMemory();
    }
    setFrameCounters(state, processCpuSeconds() - cpuStart, long(state.iterations()));
}
BENCHMARK(BM_BareConversion)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    // Queued frames need an event loop on this thread.
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
