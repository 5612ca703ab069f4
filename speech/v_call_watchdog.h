#pragma once

#include <grpcpp/client_context.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

// Cancels a gRPC call that has had no answer from the service within its bound of the moment it
// was watched (its first request sent): over a connection that went silent without closing, the
// request goes into the void and nothing comes back, while writes do not block. A live service
// answers within a round trip or two, also on a slow mobile link. Its thread sleeps while no call
// is watched.
class VCallWatchdog
{
public:
    // threadName: at most 15 bytes.
    VCallWatchdog(const char *threadName, std::chrono::milliseconds bound);
    ~VCallWatchdog();
    VCallWatchdog(const VCallWatchdog &) = delete;
    VCallWatchdog &operator=(const VCallWatchdog &) = delete;

    // The call now waits for its first answer; the bound runs from now. One call at a time.
    void watch(std::shared_ptr<grpc::ClientContext> context);
    // The watched call has an answer (any thread): it is watched no more.
    void answered();
    void unwatch();
    // The call last given to watch() has been cancelled for want of an answer.
    bool cancelledWatched() const { return cancelled.load(); }

private:
    using Clock = std::chrono::steady_clock;

    void run();

    const char *const threadName;
    const std::chrono::milliseconds bound;
    std::atomic<bool> cancelled{false};

    std::condition_variable wake;
    std::mutex mutex; // guards the members below
    // Cleared once answered or cancelled: a call is cancelled once.
    std::shared_ptr<grpc::ClientContext> watched;
    Clock::time_point deadline;
    bool stopping = false;
    std::thread thread; // last: it uses the members above
};
