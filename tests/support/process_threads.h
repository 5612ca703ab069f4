#pragma once

#include <QString>
#include <QStringList>

// This process's threads as /proc/self/task lists them. A joined thread may stay listed for a
// moment after pthread_join() returned: wait for a count with a bound.
int threadCount();
// Their names (at most 15 bytes each, as pthread_setname_np() set them), in no order.
QStringList threadNames();
int threadsNamed(const QString &name);
// The calling thread's name.
QString currentThreadName();
