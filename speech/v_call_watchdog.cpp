#include "v_call_watchdog.h"

#include <QtGlobal>

#include <pthread.h>

#include <utility>

VCallWatchdog::Operation::Operation(VCallWatchdog &watchdog)
    : watchdog(watchdog)
{
    watchdog.operationStart.store(Clock::now().time_since_epoch().count());
}

VCallWatchdog::Operation::~Operation()
{
    watchdog.operationStart.store(NO_OPERATION);
}

VCallWatchdog::VCallWatchdog(const char *threadName, std::chrono::milliseconds bound)
    : threadName(threadName)
    , bound(bound)
    , thread(&VCallWatchdog::run, this)
{
}

VCallWatchdog::~VCallWatchdog()
{
    {
        const std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    wake.notify_all();
    thread.join();
}

void VCallWatchdog::watch(std::shared_ptr<grpc::ClientContext> context)
{
    {
        const std::lock_guard<std::mutex> lock(mutex);
        watched = std::move(context);
        cancelled = false;
    }
    wake.notify_all();
}

void VCallWatchdog::unwatch()
{
    const std::lock_guard<std::mutex> lock(mutex);
    watched.reset();
}

void VCallWatchdog::run()
{
    pthread_setname_np(pthread_self(), threadName);
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopping) {
        if (!watched) {
            wake.wait(lock);
            continue;
        }
        const Clock::time_point now = Clock::now();
        const int64_t started = operationStart.load();
        // An operation that starts after this look is seen at the next one, before its own
        // deadline: the looks are at most one bound apart.
        if (started == NO_OPERATION) {
            wake.wait_until(lock, now + bound);
            continue;
        }
        const Clock::time_point deadline = Clock::time_point(Clock::duration(started)) + bound;
        if (now < deadline) {
            wake.wait_until(lock, deadline);
            continue;
        }
        qWarning("Grpc call blocked for more than %lld ms, cancelling it", static_cast<long long>(bound.count()));
        // Before the cancel: the blocked operation, when it returns, finds it set.
        cancelled = true;
        // The blocked operation and every later one on this call fail at once.
        watched->TryCancel();
        watched.reset();
    }
}
