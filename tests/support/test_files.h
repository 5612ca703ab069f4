#pragma once

#include <QByteArray>
#include <QString>

#include <sys/types.h>

// Writes (or replaces) a file, creating its directory; aborts the test run when it cannot.
void writeTestFile(const QString &path, const QByteArray &content);
// The permission bits of a file, 0 when it does not exist.
mode_t fileMode(const QString &path);
