#include "respeaker_standin/scripted_capture.h"

#include "block_queue.h"

#include <chrono>
#include <limits>
#include <mutex>
#include <utility>

namespace respeaker::standin {

namespace {

std::mutex activeMutex;
// Guarded by activeMutex, which the destructor takes before the object goes.
const ScriptedCapture *active = nullptr;

} // namespace

ScriptedCapture::ScriptedCapture(size_t channels, int rate)
    : format{rate, channels}
    , queue(std::make_shared<BlockQueue>(std::numeric_limits<size_t>::max()))
{
    const std::lock_guard<std::mutex> lock(activeMutex);
    active = this;
}

ScriptedCapture::~ScriptedCapture()
{
    const std::lock_guard<std::mutex> lock(activeMutex);
    if (active == this)
        active = nullptr;
}

void ScriptedCapture::queueBlock(std::string block)
{
    queue->push(std::move(block));
}

bool ScriptedCapture::waitUntilTaken(int timeoutMs)
{
    return queue->waitUntilDrained(std::chrono::milliseconds(timeoutMs));
}

std::shared_ptr<BlockQueue> ScriptedCapture::activeQueue(BlockFormat *format)
{
    const std::lock_guard<std::mutex> lock(activeMutex);
    if (!active)
        return nullptr;
    if (format)
        *format = active->format;
    return active->queue;
}

} // namespace respeaker::standin
