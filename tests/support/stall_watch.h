#pragma once

#include <QElapsedTimer>
#include <QTimer>
#include <QtGlobal>

// How long the event loop of the thread that makes it went without serving a timer, from
// construction on: what the user sees as a frozen screen. Compare it with a bound far below the
// stall it guards against, never with a speed figure.
class StallWatch
{
public:
    StallWatch();
    StallWatch(const StallWatch &) = delete;
    StallWatch &operator=(const StallWatch &) = delete;

    // The longest gap between two ticks, the one still open included.
    qint64 longestMs() const;

private:
    QTimer ticker;
    QElapsedTimer sinceTick;
    qint64 longest = 0;
};
