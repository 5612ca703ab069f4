#pragma once

#include <QtGlobal>

// This process's resident set in kB, from /proc/self/status; -1 when unreadable.
qint64 residentKilobytes();
