#include "process_cpu.h"

#include <QFile>

#include <sys/types.h>

ProcessCpuClock::ProcessCpuClock(qint64 pid)
    : valid(pid > 0 && ::clock_getcpuclockid(pid_t(pid), &clock) == 0)
{
}

qint64 ProcessCpuClock::nanoseconds() const
{
    timespec now{};
    if (!valid || ::clock_gettime(clock, &now) != 0)
        return -1;
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

QString loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("unknown");
    return QString::fromLatin1(file.readAll()).section(QLatin1Char(' '), 0, 2);
}
