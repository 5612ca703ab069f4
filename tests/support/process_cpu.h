#pragma once

#include <QString>
#include <QtGlobal>

#include <time.h>

// The CPU clock of a whole process, this one or another (clock_getcpuclockid): every thread
// counts, those that ended included, which a sum over /proc/<pid>/task misses.
class ProcessCpuClock
{
public:
    explicit ProcessCpuClock(qint64 pid);

    bool isValid() const { return valid; }
    // CPU time the process has used so far, in ns; -1 once it is gone.
    qint64 nanoseconds() const;

private:
    clockid_t clock{};
    bool valid = false;
};

// The machine's load averages over 1, 5 and 15 minutes, as /proc/loadavg gives them.
QString loadAverage();
