#pragma once

namespace respeaker::standin {

// Test hook: sets the direction of arrival, in degrees, that every direction node reports from now
// on. Announced, it is a new estimate: the next direction query of each started chain that tracks
// the direction reports true, once; unannounced, only the value that GetDirection returns changes.
// Any thread. Before the first call the direction is 0.
void setDirectionOfArrival(int degrees, bool announced = true);

} // namespace respeaker::standin
