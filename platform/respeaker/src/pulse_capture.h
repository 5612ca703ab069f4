#pragma once

#include <pulse/context.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>

#include <cstddef>
#include <memory>
#include <string>

namespace respeaker::standin {

class BlockQueue;

// A PulseAudio record stream of 16 kHz mono signed 16-bit samples, cut into blocks of a fixed
// byte count and pushed into a queue. libpulse's threaded main loop runs the stream on a thread of
// its own ("pel-collector").
class PulseCapture
{
public:
    PulseCapture(std::shared_ptr<BlockQueue> queue, size_t blockBytes);
    ~PulseCapture();
    PulseCapture(const PulseCapture &) = delete;
    PulseCapture &operator=(const PulseCapture &) = delete;

    // Owner's thread. Connects to the default server and records the named source; true once the
    // stream records, false (with one line on standard error) when the server or the source
    // cannot be reached within a few seconds, and then nothing is left running.
    bool open(const std::string &sourceName);
    // Owner's thread; harmless when repeated. No block is pushed after it returns.
    void close();

private:
    struct MainLoopFree {
        void operator()(pa_threaded_mainloop *loop) const { pa_threaded_mainloop_free(loop); }
    };
    struct ContextRelease {
        void operator()(pa_context *context) const;
    };
    struct StreamRelease {
        void operator()(pa_stream *stream) const;
    };

    // Main-loop thread, with the loop's lock held.
    static void contextStateCallback(pa_context *context, void *userData);
    static void streamStateCallback(pa_stream *stream, void *userData);
    static void deadlineCallback(pa_mainloop_api *api, pa_time_event *event, const struct timeval *time, void *userData);
    static void streamReadCallback(pa_stream *stream, size_t readableBytes, void *userData);
    void takeFragment(const void *data, size_t byteCount);

    // Owner's thread, with the loop's lock held; the state callbacks and the deadline wake them.
    // On failure, the failing step is left in failedCall.
    bool connect(const std::string &sourceName);
    bool waitForContext();
    bool connectStream(const std::string &sourceName);
    bool waitForStream();
    std::string failure() const;

    const std::shared_ptr<BlockQueue> queue;
    const size_t blockBytes;
    std::unique_ptr<pa_threaded_mainloop, MainLoopFree> loop;
    std::unique_ptr<pa_context, ContextRelease> context;
    std::unique_ptr<pa_stream, StreamRelease> stream;
    // Main-loop thread while it runs.
    std::string partialBlock;
    bool timedOut = false;
    std::string failedCall;
};

} // namespace respeaker::standin
