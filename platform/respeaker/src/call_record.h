#pragma once

#include <string>

namespace respeaker::standin {

// What standin::takeCalls and standin::liveObjectCount report; any thread.
void recordCall(std::string call);
void countObjectCreated();
void countObjectDestroyed();

// "true" or "false".
const char *boolText(bool value);

} // namespace respeaker::standin
