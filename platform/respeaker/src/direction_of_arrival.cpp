#include "respeaker_standin/direction_of_arrival.h"

#include "direction_estimate.h"

#include <atomic>

namespace respeaker::standin {

namespace {

std::atomic<int> degreesSet{0};
std::atomic<uint64_t> announcements{0};

} // namespace

void setDirectionOfArrival(int degrees, bool announced)
{
    degreesSet.store(degrees);
    // After the value: a reader that sees the announcement sees the value too.
    if (announced)
        ++announcements;
}

int directionOfArrival()
{
    return degreesSet.load();
}

uint64_t announcedDirections()
{
    return announcements.load();
}

} // namespace respeaker::standin
