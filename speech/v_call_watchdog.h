#pragma once

#include <grpcpp/client_context.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

// Cancels a gRPC call when one blocking operation on it (opening the stream while the channel
// connects, a write that flow control holds back) lasts longer than its bound, so that the
// calling thread gets the failure instead of waiting for a connection that may never answer.
// Its thread wakes about once per bound while a call is watched and sleeps otherwise; an
// operation costs its caller two atomic stores and no lock.
class VCallWatchdog
{
public:
    // The bracket of one blocking operation on the watched call.
    class Operation
    {
    public:
        explicit Operation(VCallWatchdog &watchdog);
        ~Operation();
        Operation(const Operation &) = delete;
        Operation &operator=(const Operation &) = delete;

    private:
        VCallWatchdog &watchdog;
    };

    // threadName: at most 15 bytes.
    VCallWatchdog(const char *threadName, std::chrono::milliseconds bound);
    ~VCallWatchdog();
    VCallWatchdog(const VCallWatchdog &) = delete;
    VCallWatchdog &operator=(const VCallWatchdog &) = delete;

    // The call that the next operations are on; one thread, the one that runs the operations.
    void watch(std::shared_ptr<grpc::ClientContext> context);
    void unwatch();
    // The call last given to watch() has been cancelled for a blocked operation.
    bool cancelledWatched() const { return cancelled.load(); }

private:
    using Clock = std::chrono::steady_clock;
    static constexpr int64_t NO_OPERATION = INT64_MIN;

    void run();

    const char *const threadName;
    const std::chrono::milliseconds bound;
    // Clock ticks at the start of the running operation, or NO_OPERATION.
    std::atomic<int64_t> operationStart{NO_OPERATION};
    std::atomic<bool> cancelled{false};

    std::condition_variable wake;
    std::mutex mutex; // guards the two members below
    // Cleared once cancelled: a call is cancelled once.
    std::shared_ptr<grpc::ClientContext> watched;
    bool stopping = false;
    std::thread thread; // last: it uses the members above
};
