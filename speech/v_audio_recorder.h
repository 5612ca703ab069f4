#pragma once

#include "v_abstract_audio_recorder.h"
#include "v_frame_task.h"

#include <QByteArray>

#include <pulse/context.h>
#include <pulse/mainloop.h>
#include <pulse/sample.h>
#include <pulse/stream.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

// The single microphone, recorded from a PulseAudio source. libpulse's standard main loop runs on
// a thread of its own; each complete frame is published on a short-lived task thread ("pel-frame"),
// one task at a time and in capture order. A frame costs no allocation of ours: it is copied into
// one of two buffers, the one that the running task does not read.
class VAudioRecorder : public VAbstractAudioRecorder
{
public:
    static constexpr char LOG_TAG[] = "[VAudioRecorder] ";

    // applicationName becomes the PulseAudio client name.
    VAudioRecorder(uint32_t frameSize, const QByteArray &applicationName);
    ~VAudioRecorder() override;

    // Owner's thread. True once the connection to the default server is under way; the record
    // stream is made when the context becomes ready. Called at most once per recorder.
    bool startStreams(unsigned sampleRate, unsigned channelCount, const QByteArray &deviceName) override;
    // Owner's thread; also from the destructor.
    void stopStreams() override;

    // One fragment as pa_stream_peek() gave it (data null for a hole); publishes its complete
    // frames of channelCount × frameSize samples. Public so that it can be driven without a
    // server: main-loop thread while the loop runs, else the owner's thread of a recorder not started.
    void takeFragment(const void *data, size_t byteCount, unsigned channelCount);

private:
    struct MainLoopFree {
        void operator()(pa_mainloop *loop) const { pa_mainloop_free(loop); }
    };
    struct ContextRelease {
        void operator()(pa_context *context) const;
    };
    struct StreamRelease {
        void operator()(pa_stream *stream) const;
    };

    // Main-loop thread (a connection that fails at once reports inside pa_context_connect, on the
    // owner's thread, before the main-loop thread exists).
    static void contextStateCallback(pa_context *context, void *userData);
    static void streamReadCallback(pa_stream *stream, size_t readableBytes, void *userData);
    void connectRecordStream();
    void publishOnFrameTask(const int16_t *first, size_t frameLength);

    QByteArray deviceName;
    const QByteArray applicationName;
    std::shared_ptr<std::thread> mainLoopThread;
    int mainLoopResult = 0;
    std::unique_ptr<pa_mainloop, MainLoopFree> mainLoop;
    std::unique_ptr<pa_context, ContextRelease> context;
    pa_sample_spec sampleSpec{PA_SAMPLE_S16LE, 0, 0};
    // Belongs to mainLoop.
    pa_mainloop_api *mainLoopApi = nullptr;
    // Main-loop thread while it runs; stopStreams after it has been joined.
    std::unique_ptr<pa_stream, StreamRelease> stream;
    std::vector<int16_t> pendingSamples;
    // The frame being published by lastFrameTask and the next one; the spare is the other.
    std::array<std::vector<int16_t>, 2> frameCopies;
    size_t spareFrameCopy = 0;
    VFrameTask lastFrameTask;
};
