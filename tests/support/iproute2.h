#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// Runs one of iproute2's programs (ip, tc) in the calling thread's network namespace and waits for
// it, with what it wrote to either stream in output (may be null). Without QProcess, which wants
// an event loop on the thread: it may run before any exists, or on a thread of a namespace's own.
// False with the reason, and the program's words, in error.
bool runIproute2(const QString &program, const QStringList &arguments, QByteArray *output, QString *error);
