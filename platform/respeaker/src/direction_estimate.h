#pragma once

#include <cstdint>

namespace respeaker::standin {

// The direction set by setDirectionOfArrival; any thread.
int directionOfArrival();
// How many estimates have been announced so far.
uint64_t announcedDirections();

} // namespace respeaker::standin
