#include "v_shutdown_watchdog.h"

#include <QtGlobal>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <pthread.h>

void VShutdownWatchdog::guard(const std::function<void()> &release, int exitCode,
                              std::chrono::milliseconds limit)
{
    std::mutex mutex;
    std::condition_variable releasedCondition;
    bool controllerReleased = false;

    std::thread watchdog([&] {
        pthread_setname_np(pthread_self(), "pel-watchdog");
        std::unique_lock<std::mutex> lock(mutex);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        if (releasedCondition.wait_until(lock, deadline, [&] { return controllerReleased; }))
            return;
        qWarning("App exited by watchdog");
        // The main thread is still inside the release: no exit-time clean-up may run.
        std::_Exit(exitCode);
    });

    release();
    {
        const std::lock_guard<std::mutex> lock(mutex);
        controllerReleased = true;
    }
    releasedCondition.notify_one();
    watchdog.join();
}
