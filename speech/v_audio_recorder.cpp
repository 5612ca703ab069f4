#include "v_audio_recorder.h"

#include <pulse/error.h>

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
    // Released on the owner's thread once the main loop has stopped: no callback may run here.
    pa_context_set_state_callback(context, nullptr, nullptr);
    // libpulse asks for a disconnect before the last reference goes.
    pa_context_disconnect(context);
    pa_context_unref(context);
}

void VAudioRecorder::StreamRelease::operator()(pa_stream *stream) const
{
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    // Fails harmlessly for a stream that never got connected (no such source).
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

    mainLoop.reset(pa_mainloop_new());
    if (!mainLoop)
        return false;
    mainLoopApi = pa_mainloop_get_api(mainLoop.get());

    context.reset(pa_context_new(mainLoopApi, applicationName.constData()));
    if (!context)
        return false;
    pa_context_set_state_callback(context.get(), &VAudioRecorder::contextStateCallback, this);
    if (pa_context_connect(context.get(), nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0)
        return false;

    mainLoopThread = std::make_shared<std::thread>([this] {
        pthread_setname_np(pthread_self(), "pel-pulse");
        pa_mainloop_run(mainLoop.get(), &mainLoopResult);
    });
    return true;
}

void VAudioRecorder::stopStreams()
{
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
        mainLoop.reset();
    }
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
        writeLine(std::cerr, "Connection failure: " + contextError(context));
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
    if (!stream)
        return;
    pa_stream_set_read_callback(stream.get(), &VAudioRecorder::streamReadCallback, this);
    // Neither the result nor the stream's state is watched: a missing source just brings no sound.
    pa_stream_connect_record(stream.get(), deviceName.constData(), nullptr, PA_STREAM_NOFLAGS);
    writeLine(std::cout, "Connected to microphone: " + deviceName.toStdString());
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
