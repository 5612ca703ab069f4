#pragma once

#include "v_abstract_audio_recorder.h"
#include "v_frame_task.h"

#include <QByteArray>

#include <pulse/context.h>
#include <pulse/mainloop.h>
#include <pulse/sample.h>
#include <pulse/stream.h>
#include <pulse/timeval.h>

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
//
// A lost server or source is connected again after a pause (RECONNECT_DELAY_USEC, doubling up to
// MAX_RECONNECT_DELAY_USEC): the device's users cannot hear that nothing is captured. From the loss
// of a running capture until it is back, silent frames stand in at the frames' pace, so that a
// phrase the loss cut ends as one does when its sound stops.
class VAudioRecorder : public VAbstractAudioRecorder
{
public:
    static constexpr char LOG_TAG[] = "[VAudioRecorder] ";
    // Microseconds from a failure to the next attempt; doubled after each attempt that fails.
    static constexpr pa_usec_t RECONNECT_DELAY_USEC = PA_USEC_PER_SEC;
    static constexpr pa_usec_t MAX_RECONNECT_DELAY_USEC = 4 * PA_USEC_PER_SEC;

    // applicationName becomes the PulseAudio client name.
    VAudioRecorder(uint32_t frameSize, const QByteArray &applicationName);
    ~VAudioRecorder() override;

    // Owner's thread. True once the main loop runs: a server that cannot be reached yet is tried
    // again until it can. The record stream is made when the context becomes ready. Called at
    // most once per recorder.
    bool startStreams(unsigned sampleRate, unsigned channelCount, const QByteArray &deviceName) override;
    // Owner's thread; also from the destructor. Bounded also while a new connection is pending.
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

    // Main-loop thread, and the owner's thread inside startStreams before that thread exists (a
    // connection that fails at once reports inside pa_context_connect).
    static void contextStateCallback(pa_context *context, void *userData);
    static void streamStateCallback(pa_stream *stream, void *userData);
    static void streamReadCallback(pa_stream *stream, size_t readableBytes, void *userData);
    static void reconnectCallback(pa_mainloop_api *api, pa_time_event *event, const struct timeval *time,
                                  void *userData);
    static void silenceCallback(pa_mainloop_api *api, pa_time_event *event, const struct timeval *time,
                                void *userData);
    bool connectContext();
    void connectRecordStream();
    void captureReady();
    void captureFailed();
    void startSilence();
    // One frame's duration in microseconds.
    pa_usec_t framePeriod() const;
    void publishOnFrameTask(const int16_t *first, size_t frameLength);

    QByteArray deviceName;
    const QByteArray applicationName;
    std::shared_ptr<std::thread> mainLoopThread;
    int mainLoopResult = 0;
    std::unique_ptr<pa_mainloop, MainLoopFree> mainLoop;
    // Replaced on the main-loop thread after a failure; never empty while the loop runs.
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

    // Main-loop thread while it runs. The two events belong to mainLoop.
    pa_time_event *reconnectEvent = nullptr;
    pa_time_event *silenceEvent = nullptr;
    pa_usec_t reconnectDelay = RECONNECT_DELAY_USEC;
    bool reconnectPending = false;
    // The record stream is ready: sound flows, and its loss starts the silent frames.
    bool capturing = false;
    // A failure was written since the last ready stream: its return is written too.
    bool recoveryToReport = false;
    bool connectionAnnounced = false;
    // Monotonic microseconds (pa_rtclock_now) of the next silent frame.
    pa_usec_t nextSilentFrameAt = 0;
    std::vector<int16_t> silentFrame;
};
