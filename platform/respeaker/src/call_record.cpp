#include "call_record.h"

#include "respeaker_standin/observations.h"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace respeaker::standin {

namespace {

std::mutex callMutex;
std::vector<std::string> calls;
std::atomic<int> liveObjects{0};

} // namespace

void recordCall(std::string call)
{
    const std::lock_guard<std::mutex> lock(callMutex);
    calls.push_back(std::move(call));
}

void countObjectCreated()
{
    ++liveObjects;
}

void countObjectDestroyed()
{
    --liveObjects;
}

const char *boolText(bool value)
{
    return value ? "true" : "false";
}

std::vector<std::string> takeCalls()
{
    const std::lock_guard<std::mutex> lock(callMutex);
    return std::exchange(calls, {});
}

int liveObjectCount()
{
    return liveObjects.load();
}

} // namespace respeaker::standin
