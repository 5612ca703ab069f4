#pragma once

#include <chrono>
#include <functional>

// Guards the release of the controller at shutdown: a watchdog thread ends the process with the
// event loop's exit code when the release has not finished within the time limit.
class VShutdownWatchdog
{
public:
    static constexpr std::chrono::milliseconds DEFAULT_LIMIT{20000};

    VShutdownWatchdog() = delete;

    // Runs release() on the calling thread under the watchdog and returns once both are done.
    static void guard(const std::function<void()> &release, int exitCode,
                      std::chrono::milliseconds limit = DEFAULT_LIMIT);
};
