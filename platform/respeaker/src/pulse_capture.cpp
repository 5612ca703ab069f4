#include "pulse_capture.h"

#include "block_queue.h"

#include <pulse/error.h>
#include <pulse/rtclock.h>
#include <pulse/sample.h>
#include <pulse/timeval.h>

#include <iostream>
#include <utility>

namespace respeaker::standin {

namespace {

constexpr pa_usec_t OPEN_TIMEOUT_USEC = 5 * PA_USEC_PER_SEC;
constexpr pa_sample_spec SAMPLE_SPEC{PA_SAMPLE_S16LE, 16000, 1};

} // namespace

void PulseCapture::ContextRelease::operator()(pa_context *context) const
{
    // Released once the main loop has stopped: no callback may run here.
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
}

void PulseCapture::StreamRelease::operator()(pa_stream *stream) const
{
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    // Fails harmlessly for a stream that never got connected.
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
}

PulseCapture::PulseCapture(std::shared_ptr<BlockQueue> queue, size_t blockBytes)
    : queue(std::move(queue))
    , blockBytes(blockBytes)
{
}

PulseCapture::~PulseCapture()
{
    close();
}

bool PulseCapture::open(const std::string &sourceName)
{
    loop.reset(pa_threaded_mainloop_new());
    if (!loop) {
        std::cerr << "[respeaker stand-in] pa_threaded_mainloop_new failed\n" << std::flush;
        return false;
    }
    pa_threaded_mainloop_set_name(loop.get(), "pel-collector");
    context.reset(pa_context_new(pa_threaded_mainloop_get_api(loop.get()), "pelmora microphone array"));
    if (!context) {
        std::cerr << "[respeaker stand-in] pa_context_new failed\n" << std::flush;
        close();
        return false;
    }
    pa_context_set_state_callback(context.get(), &PulseCapture::contextStateCallback, this);

    pa_threaded_mainloop_lock(loop.get());
    const bool connected = connect(sourceName);
    const std::string error = connected ? std::string() : failure();
    pa_threaded_mainloop_unlock(loop.get());
    if (connected)
        return true;
    std::cerr << ("[respeaker stand-in] Recording \"" + sourceName + "\" failed: " + error + '\n') << std::flush;
    close();
    return false;
}

void PulseCapture::close()
{
    if (loop)
        pa_threaded_mainloop_stop(loop.get());
    // Disconnecting the stream needs its context: the stream goes first.
    stream.reset();
    context.reset();
    loop.reset();
    partialBlock.clear();
    timedOut = false;
}

bool PulseCapture::connect(const std::string &sourceName)
{
    // Without a server the start fails; the stand-in never spawns a daemon of its own.
    if (pa_context_connect(context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        failedCall = "pa_context_connect";
        return false;
    }
    if (pa_threaded_mainloop_start(loop.get()) < 0) {
        failedCall = "pa_threaded_mainloop_start";
        return false;
    }
    pa_time_event *const deadline = pa_context_rttime_new(context.get(), pa_rtclock_now() + OPEN_TIMEOUT_USEC,
                                                          &PulseCapture::deadlineCallback, this);
    const bool ready = waitForContext() && connectStream(sourceName) && waitForStream();
    if (deadline)
        pa_threaded_mainloop_get_api(loop.get())->time_free(deadline);
    return ready;
}

bool PulseCapture::waitForContext()
{
    for (;;) {
        const pa_context_state_t state = pa_context_get_state(context.get());
        if (state == PA_CONTEXT_READY)
            return true;
        if (!PA_CONTEXT_IS_GOOD(state) || timedOut) {
            failedCall = "pa_context_connect";
            return false;
        }
        pa_threaded_mainloop_wait(loop.get());
    }
}

bool PulseCapture::connectStream(const std::string &sourceName)
{
    stream.reset(pa_stream_new(context.get(), "pelmora microphone array", &SAMPLE_SPEC, nullptr));
    if (!stream) {
        failedCall = "pa_stream_new";
        return false;
    }
    pa_stream_set_state_callback(stream.get(), &PulseCapture::streamStateCallback, this);
    pa_stream_set_read_callback(stream.get(), &PulseCapture::streamReadCallback, this);
    // Fragments of one block keep the delay from the source to the reader at one block.
    pa_buffer_attr attributes{};
    attributes.maxlength = uint32_t(-1);
    attributes.fragsize = uint32_t(blockBytes);
    if (pa_stream_connect_record(stream.get(), sourceName.c_str(), &attributes, PA_STREAM_ADJUST_LATENCY) < 0) {
        failedCall = "pa_stream_connect_record";
        return false;
    }
    return true;
}

bool PulseCapture::waitForStream()
{
    for (;;) {
        const pa_stream_state_t state = pa_stream_get_state(stream.get());
        if (state == PA_STREAM_READY)
            return true;
        if (!PA_STREAM_IS_GOOD(state) || timedOut) {
            failedCall = "pa_stream_connect_record";
            return false;
        }
        pa_threaded_mainloop_wait(loop.get());
    }
}

std::string PulseCapture::failure() const
{
    if (timedOut)
        return failedCall + ": timed out";
    return failedCall + ": " + pa_strerror(pa_context_errno(context.get()));
}

void PulseCapture::contextStateCallback(pa_context * /*context*/, void *userData)
{
    pa_threaded_mainloop_signal(static_cast<PulseCapture *>(userData)->loop.get(), 0);
}

void PulseCapture::streamStateCallback(pa_stream * /*stream*/, void *userData)
{
    pa_threaded_mainloop_signal(static_cast<PulseCapture *>(userData)->loop.get(), 0);
}

void PulseCapture::deadlineCallback(pa_mainloop_api * /*api*/, pa_time_event * /*event*/,
                                    const struct timeval * /*time*/, void *userData)
{
    auto *const capture = static_cast<PulseCapture *>(userData);
    capture->timedOut = true;
    pa_threaded_mainloop_signal(capture->loop.get(), 0);
}

void PulseCapture::streamReadCallback(pa_stream *stream, size_t /*readableBytes*/, void *userData)
{
    auto *const capture = static_cast<PulseCapture *>(userData);
    while (pa_stream_readable_size(stream) > 0) {
        const void *data = nullptr;
        size_t byteCount = 0;
        if (pa_stream_peek(stream, &data, &byteCount) < 0 || byteCount == 0)
            return;
        // A hole (no data) adds nothing: the stream's position just moves on.
        if (data)
            capture->takeFragment(data, byteCount);
        pa_stream_drop(stream);
    }
}

void PulseCapture::takeFragment(const void *data, size_t byteCount)
{
    partialBlock.append(static_cast<const char *>(data), byteCount);
    size_t taken = 0;
    while (partialBlock.size() - taken >= blockBytes) {
        queue->push(partialBlock.substr(taken, blockBytes));
        taken += blockBytes;
    }
    partialBlock.erase(0, taken);
}

} // namespace respeaker::standin
