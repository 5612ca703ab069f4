// Releases a stand-in controller under the shutdown watchdog, as main() does at shutdown.
// Arguments: the time limit in ms or "default", the release time in ms or "hang", the exit code.
#include "v_shutdown_watchdog.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

int main(int argc, char *argv[])
{
    if (argc != 4)
        return 100;
    const bool defaultLimit = std::strcmp(argv[1], "default") == 0;
    const std::chrono::milliseconds limit(defaultLimit ? 0 : std::atol(argv[1]));
    const bool hang = std::strcmp(argv[2], "hang") == 0;
    const std::chrono::milliseconds releaseTime(hang ? 0 : std::atol(argv[2]));
    const int exitCode = std::atoi(argv[3]);

    const auto release = [&] {
        if (hang) {
            for (;;)
                std::this_thread::sleep_for(std::chrono::hours(1));
        }
        std::this_thread::sleep_for(releaseTime);
    };
    if (defaultLimit)
        VShutdownWatchdog::guard(release, exitCode);
    else
        VShutdownWatchdog::guard(release, exitCode, limit);
    std::puts("released");
    return exitCode;
}
