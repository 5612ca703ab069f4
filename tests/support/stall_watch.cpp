#include "stall_watch.h"

#include <algorithm>

namespace {

constexpr int TICK_MS = 50;

} // namespace

StallWatch::StallWatch()
{
    sinceTick.start();
    QObject::connect(&ticker, &QTimer::timeout, [this] {
        longest = std::max(longest, sinceTick.restart());
    });
    ticker.start(TICK_MS);
}

qint64 StallWatch::longestMs() const
{
    return std::max(longest, sinceTick.elapsed());
}
