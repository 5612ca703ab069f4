#include "process_threads.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <chrono>
#include <thread>

#include <pthread.h>

namespace {

QStringList tasks()
{
    return QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
}

} // namespace

int threadCount()
{
    return int(tasks().size());
}

QStringList threadNames()
{
    QStringList names;
    for (const QString &task : tasks()) {
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
        // A thread that ended since the listing has no file any more.
        if (comm.open(QIODevice::ReadOnly))
            names << QString::fromUtf8(comm.readAll()).trimmed();
    }
    return names;
}

int threadsNamed(const QString &name)
{
    return int(threadNames().count(name));
}

int threadsNamedAfterJoin(const QString &name, int expected)
{
    // No events are processed meanwhile: only the kernel has something left to do.
    constexpr std::chrono::milliseconds POLL{1};
    QElapsedTimer waited;
    waited.start();
    int count = threadsNamed(name);
    while (count > expected && waited.elapsed() < JOINED_THREAD_WAIT_MS) {
        std::this_thread::sleep_for(POLL);
        count = threadsNamed(name);
    }
    return count;
}

QString currentThreadName()
{
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return QString::fromUtf8(name);
}
