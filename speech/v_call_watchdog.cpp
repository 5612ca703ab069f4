#include "v_call_watchdog.h"

#include <QtGlobal>

#include <pthread.h>

#include <utility>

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
        deadline = Clock::now() + bound;
        cancelled = false;
    }
    wake.notify_all();
}

void VCallWatchdog::answered()
{
    unwatch();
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
        if (Clock::now() < deadline) {
            wake.wait_until(lock, deadline);
            continue;
        }
        qWarning("Grpc call got no answer within %lld ms, cancelling it", static_cast<long long>(bound.count()));
        // Before the cancel: the call's threads, when they see it fail, find it set.
        cancelled = true;
        watched->TryCancel();
        watched.reset();
    }
}
