#pragma once

#include <QString>
#include <QStringList>

// This process's threads as /proc/self/task lists them. A joined thread may stay listed for a
// moment after pthread_join() returned: count those with threadsNamedAfterJoin().
int threadCount();
// Their names (at most 15 bytes each, as pthread_setname_np() set them), in no order.
QStringList threadNames();
int threadsNamed(const QString &name);

// How long a joined thread's task may take to leave /proc/self/task.
constexpr int JOINED_THREAD_WAIT_MS = 10000;
// The threads named name once those joined have gone: waits, up to JOINED_THREAD_WAIT_MS, until
// at most expected are listed, then counts them. pthread_join() returns when the thread has
// cleared its id, before the kernel has released its task; a thread that really stays is still
// counted, after the bound.
int threadsNamedAfterJoin(const QString &name, int expected);
// The calling thread's name.
QString currentThreadName();
