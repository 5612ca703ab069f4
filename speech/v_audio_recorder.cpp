#include "v_audio_recorder.h"

#include <pulse/error.h>
#include <pulse/rtclock.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <string>
#include <utility>

#include <pthread.h>

namespace {

// One whole line per write, so that lines of the two threads do not interleave.
void writeLine(std::ostream &out, const std::string &text)
{
    out << (VAudioRecorder::LOG_TAG + text + '\n') << std::flush;
}

std::string contextError(pa_context *context)
{
    return pa_strerror(pa_context_errno(context));
}

} // namespace

void VAudioRecorder::ContextRelease::operator()(pa_context *context) const
{
    // Released by stopStreams once the main loop has stopped, or on the main-loop thread when a new
    // attempt replaces it: either way its end is not reported.
    pa_context_set_state_callback(context, nullptr, nullptr);
    // libpulse asks for a disconnect before the last reference goes.
    pa_context_disconnect(context);
    pa_context_unref(context);
}

void VAudioRecorder::StreamRelease::operator()(pa_stream *stream) const
{
    // Likewise: its end is not a failure.
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    // Fails harmlessly for a stream that never got connected (no such source) or whose context failed.
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
}

VAudioRecorder::VAudioRecorder(uint32_t frameSize, const QByteArray &applicationName)
    : VAbstractAudioRecorder(frameSize)
    , applicationName(applicationName)
    , lastFrameTask("pel-frame", [this](const int16_t *frame) { publishRecordedSound(frame); })
{
}

VAudioRecorder::~VAudioRecorder()
{
    stopStreams();
}

bool VAudioRecorder::startStreams(unsigned sampleRate, unsigned channelCount, const QByteArray &deviceName)
{
    writeLine(std::cout, "Will use microphone: " + deviceName.toStdString());
    this->deviceName = deviceName;
    sampleSpec.rate = sampleRate;
    // An 8-bit field: larger counts must stay invalid rather than wrap around.
    sampleSpec.channels = uint8_t(std::min<unsigned>(channelCount, UINT8_MAX));
    if (!pa_sample_spec_valid(&sampleSpec))
        return false;
    silentFrame.assign(size_t(sampleSpec.channels) * frameSize, 0);

    mainLoop.reset(pa_mainloop_new());
    if (!mainLoop)
        return false;
    mainLoopApi = pa_mainloop_get_api(mainLoop.get());
    // Made disabled; freed with the main loop.
    reconnectEvent = mainLoopApi->time_new(mainLoopApi, nullptr, &VAudioRecorder::reconnectCallback, this);
    silenceEvent = mainLoopApi->time_new(mainLoopApi, nullptr, &VAudioRecorder::silenceCallback, this);
    if (!reconnectEvent || !silenceEvent || !connectContext())
        return false;

    mainLoopThread = std::make_shared<std::thread>([this] {
        pthread_setname_np(pthread_self(), "pel-pulse");
        pa_mainloop_run(mainLoop.get(), &mainLoopResult);
    });
    return true;
}

void VAudioRecorder::stopStreams()
{
    // Wakes the loop also while it waits for the next attempt: nothing it does blocks on the server.
    if (mainLoopApi)
        mainLoopApi->quit(mainLoopApi, 0);
    if (mainLoopThread) {
        mainLoopThread->join();
        mainLoopThread.reset();
    }
    // After this no listener is called any more.
    lastFrameTask.join();
    pendingSamples.clear();
    // Disconnecting the stream needs its context: the stream goes first.
    stream.reset();
    context.reset();
    if (mainLoop) {
        mainLoopApi = nullptr;
        reconnectEvent = nullptr;
        silenceEvent = nullptr;
        mainLoop.reset();
    }
}

bool VAudioRecorder::connectContext()
{
    // A context cannot connect twice: every attempt takes a new one. The old one stays until then,
    // so that there is always one to time the next attempt with.
    std::unique_ptr<pa_context, ContextRelease> fresh(pa_context_new(mainLoopApi, applicationName.constData()));
    if (!fresh)
        return false;
    stream.reset();
    context = std::move(fresh);
    pa_context_set_state_callback(context.get(), &VAudioRecorder::contextStateCallback, this);
    // Refused at once, the state callback has already reported it; refused earlier still, it has not.
    if (pa_context_connect(context.get(), nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0 &&
        pa_context_get_state(context.get()) == PA_CONTEXT_UNCONNECTED)
        captureFailed();
    return true;
}

void VAudioRecorder::contextStateCallback(pa_context *context, void *userData)
{
    auto *const recorder = static_cast<VAudioRecorder *>(userData);
    switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY:
        recorder->connectRecordStream();
        return;
    case PA_CONTEXT_UNCONNECTED:
    case PA_CONTEXT_FAILED:
        recorder->captureFailed();
        return;
    case PA_CONTEXT_TERMINATED:
        // Joining and releasing are left to stopStreams on the owner's thread.
        recorder->mainLoopApi->quit(recorder->mainLoopApi, 0);
        return;
    case PA_CONTEXT_CONNECTING:
    case PA_CONTEXT_AUTHORIZING:
    case PA_CONTEXT_SETTING_NAME:
        return;
    }
}

void VAudioRecorder::connectRecordStream()
{
    stream.reset(pa_stream_new(context.get(), "Mirelo", &sampleSpec, nullptr));
    if (!stream) {
        captureFailed();
        return;
    }
    pa_stream_set_state_callback(stream.get(), &VAudioRecorder::streamStateCallback, this);
    pa_stream_set_read_callback(stream.get(), &VAudioRecorder::streamReadCallback, this);
    // A missing source fails the stream later, through its state callback.
    if (pa_stream_connect_record(stream.get(), deviceName.constData(), nullptr, PA_STREAM_NOFLAGS) < 0) {
        captureFailed();
        return;
    }
    if (connectionAnnounced)
        return;
    connectionAnnounced = true;
    writeLine(std::cout, "Connected to microphone: " + deviceName.toStdString());
}

void VAudioRecorder::streamStateCallback(pa_stream *stream, void *userData)
{
    auto *const recorder = static_cast<VAudioRecorder *>(userData);
    switch (pa_stream_get_state(stream)) {
    case PA_STREAM_READY:
        recorder->captureReady();
        return;
    case PA_STREAM_FAILED:
    case PA_STREAM_TERMINATED:
        // A failed context ends its streams after reporting itself.
        if (pa_context_get_state(recorder->context.get()) == PA_CONTEXT_READY)
            recorder->captureFailed();
        return;
    case PA_STREAM_UNCONNECTED:
    case PA_STREAM_CREATING:
        return;
    }
}

void VAudioRecorder::captureReady()
{
    capturing = true;
    reconnectDelay = RECONNECT_DELAY_USEC;
    mainLoopApi->time_restart(silenceEvent, nullptr);
    if (!recoveryToReport)
        return;
    recoveryToReport = false;
    writeLine(std::cout, "Capture resumed from microphone: " + deviceName.toStdString());
}

void VAudioRecorder::captureFailed()
{
    writeLine(std::cerr, "Connection failure: " + contextError(context.get()));
    recoveryToReport = true;
    if (capturing) {
        capturing = false;
        startSilence();
    }
    if (reconnectPending)
        return;
    reconnectPending = true;
    pa_context_rttime_restart(context.get(), reconnectEvent, pa_rtclock_now() + reconnectDelay);
    reconnectDelay = std::min(2 * reconnectDelay, MAX_RECONNECT_DELAY_USEC);
}

void VAudioRecorder::reconnectCallback(pa_mainloop_api * /*api*/, pa_time_event * /*event*/,
                                       const struct timeval * /*time*/, void *userData)
{
    auto *const recorder = static_cast<VAudioRecorder *>(userData);
    recorder->reconnectPending = false;
    // A source that went away leaves the connection to the server in place.
    if (pa_context_get_state(recorder->context.get()) == PA_CONTEXT_READY) {
        recorder->connectRecordStream();
        return;
    }
    if (!recorder->connectContext())
        recorder->captureFailed();
}

void VAudioRecorder::startSilence()
{
    // What was heard up to the loss ends its frame; the rest of that frame is silent.
    const size_t frameLength = silentFrame.size();
    if (!pendingSamples.empty()) {
        pendingSamples.resize(frameLength, 0);
        publishOnFrameTask(pendingSamples.data(), frameLength);
        pendingSamples.clear();
    }
    nextSilentFrameAt = pa_rtclock_now() + framePeriod();
    pa_context_rttime_restart(context.get(), silenceEvent, nextSilentFrameAt);
}

void VAudioRecorder::silenceCallback(pa_mainloop_api * /*api*/, pa_time_event *event, const struct timeval * /*time*/,
                                     void *userData)
{
    auto *const recorder = static_cast<VAudioRecorder *>(userData);
    recorder->publishOnFrameTask(recorder->silentFrame.data(), recorder->silentFrame.size());
    // Paced from the first silent frame on, so that late wake-ups do not add up.
    recorder->nextSilentFrameAt += recorder->framePeriod();
    pa_context_rttime_restart(recorder->context.get(), event, recorder->nextSilentFrameAt);
}

pa_usec_t VAudioRecorder::framePeriod() const
{
    return pa_usec_t(frameSize) * PA_USEC_PER_SEC / sampleSpec.rate;
}

void VAudioRecorder::streamReadCallback(pa_stream *stream, size_t /*readableBytes*/, void *userData)
{
    auto *const recorder = static_cast<VAudioRecorder *>(userData);
    const void *data = nullptr;
    size_t byteCount = 0;
    if (pa_stream_peek(stream, &data, &byteCount) < 0) {
        writeLine(std::cerr, "pa_stream_peek() failed: " + contextError(recorder->context.get()));
        return;
    }
    recorder->takeFragment(data, byteCount, recorder->sampleSpec.channels);
    // Data and holes alike are released; an empty buffer has nothing to release.
    if (byteCount != 0)
        pa_stream_drop(stream);
}

void VAudioRecorder::takeFragment(const void *data, size_t byteCount, unsigned channelCount)
{
    if (data && byteCount != 0) {
        // A trailing odd byte is dropped, not carried over.
        const size_t sampleCount = byteCount / sizeof(int16_t);
        const size_t oldSize = pendingSamples.size();
        pendingSamples.resize(oldSize + sampleCount);
        std::memcpy(pendingSamples.data() + oldSize, data, sampleCount * sizeof(int16_t));
    }
    const size_t frameLength = size_t(channelCount) * frameSize;
    if (frameLength == 0)
        return;
    size_t published = 0;
    while (pendingSamples.size() - published >= frameLength) {
        publishOnFrameTask(pendingSamples.data() + published, frameLength);
        published += frameLength;
    }
    pendingSamples.erase(pendingSamples.begin(), pendingSamples.begin() + std::ptrdiff_t(published));
}

void VAudioRecorder::publishOnFrameTask(const int16_t *first, size_t frameLength)
{
    // The spare copy is not read by the running task; assign() keeps its capacity.
    std::vector<int16_t> &copy = frameCopies[spareFrameCopy];
    copy.assign(first, first + frameLength);
    // One task at a time keeps the frames in order; the main loop waits meanwhile. A listener's
    // failure ends its task only.
    lastFrameTask.join();
    lastFrameTask.start(copy.data());
    spareFrameCopy = 1 - spareFrameCopy;
}
