#pragma once

#include <grpcpp/client_context.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

// Cancels a gRPC call whose connection has gone silent without closing. Over such a connection
// the first request goes into the void and no answer comes back, while writes do not block
// until the stream's flow-control window is full; from then on a write waits. A live service
// answers within a round trip or two, and takes what is written as fast as the uplink carries
// it, also on a slow mobile link. So the call is cancelled when it has had no answer within the
// answer bound of the moment it was watched (its first request sent), or when one write has
// waited longer than the write bound. Its thread sleeps while no call is watched.
class VCallWatchdog
{
public:
    // threadName: at most 15 bytes.
    VCallWatchdog(const char *threadName, std::chrono::milliseconds answerBound,
                  std::chrono::milliseconds writeBound);
    ~VCallWatchdog();
    VCallWatchdog(const VCallWatchdog &) = delete;
    VCallWatchdog &operator=(const VCallWatchdog &) = delete;

    // The call now waits for its first answer; the answer bound runs from now. One call at a time.
    void watch(std::shared_ptr<grpc::ClientContext> context);
    // The watched call has an answer (any thread): its writes are still watched.
    void answered();
    // Around each write of the watched call (the writing thread); the write bound runs meanwhile.
    void writing();
    void written();
    void unwatch();
    // The call last given to watch() has been cancelled for want of an answer or of a write.
    bool cancelledWatched() const { return cancelled.load(); }

private:
    using Clock = std::chrono::steady_clock;

    void run();
    void cancel();

    const char *const threadName;
    const std::chrono::milliseconds answerBound;
    const std::chrono::milliseconds writeBound;
    std::atomic<bool> cancelled{false};

    std::condition_variable wake;
    std::mutex mutex; // guards the members below
    // Cleared once unwatched or cancelled: a call is cancelled once.
    std::shared_ptr<grpc::ClientContext> watched;
    bool awaitingAnswer = false;
    Clock::time_point answerDeadline;
    bool inWrite = false;
    Clock::time_point writeDeadline;
    bool stopping = false;
    std::thread thread; // last: it uses the members above
};
