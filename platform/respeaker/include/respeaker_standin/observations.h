#pragma once

#include <string>
#include <vector>

namespace respeaker::standin {

// Test hook: the library operations called so far, oldest first, each as "Class::Operation(arguments)",
// and forgets them. The per-block reading operations (DetectHotword, IsDirectionUpdated,
// GetDirection) are not recorded. Any thread.
std::vector<std::string> takeCalls();

// Test hook: how many nodes and ReSpeaker objects exist.
int liveObjectCount();

} // namespace respeaker::standin
