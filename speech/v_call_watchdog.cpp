#include "v_call_watchdog.h"

#include <QtGlobal>

#include <pthread.h>

#include <algorithm>
#include <utility>

VCallWatchdog::VCallWatchdog(const char *threadName, std::chrono::milliseconds answerBound,
                             std::chrono::milliseconds writeBound)
    : threadName(threadName)
    , answerBound(answerBound)
    , writeBound(writeBound)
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
        awaitingAnswer = true;
        answerDeadline = Clock::now() + answerBound;
        inWrite = false;
        cancelled = false;
    }
    wake.notify_all();
}

void VCallWatchdog::answered()
{
    const std::lock_guard<std::mutex> lock(mutex);
    awaitingAnswer = false;
}

void VCallWatchdog::writing()
{
    {
        const std::lock_guard<std::mutex> lock(mutex);
        inWrite = true;
        writeDeadline = Clock::now() + writeBound;
    }
    wake.notify_all();
}

void VCallWatchdog::written()
{
    const std::lock_guard<std::mutex> lock(mutex);
    inWrite = false;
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
        if (!watched || (!awaitingAnswer && !inWrite)) {
            wake.wait(lock);
            continue;
        }
        const Clock::time_point now = Clock::now();
        if (awaitingAnswer && now >= answerDeadline) {
            qWarning("Grpc call got no answer within %lld ms, cancelling it",
                     static_cast<long long>(answerBound.count()));
            cancel();
            continue;
        }
        if (inWrite && now >= writeDeadline) {
            qWarning("Grpc call could not write for %lld ms, cancelling it",
                     static_cast<long long>(writeBound.count()));
            cancel();
            continue;
        }
        const Clock::time_point later = Clock::time_point::max();
        wake.wait_until(lock, std::min(awaitingAnswer ? answerDeadline : later,
                                       inWrite ? writeDeadline : later));
    }
}

void VCallWatchdog::cancel()
{
    // Before the cancel: the call's threads, when they see it fail, find it set.
    cancelled = true;
    watched->TryCancel();
    watched.reset();
}
