#include "block_queue.h"

#include <utility>

namespace respeaker::standin {

namespace {

// The library is told to stop only through a plain flag: a waiting reader looks at it this often.
constexpr std::chrono::milliseconds INTERRUPT_POLL{5};

bool isSet(const bool *flag)
{
    return flag && __atomic_load_n(flag, __ATOMIC_ACQUIRE);
}

} // namespace

BlockQueue::BlockQueue(size_t maxBlocks)
    : maxBlocks(maxBlocks)
{
}

void BlockQueue::push(std::string block)
{
    {
        const std::lock_guard<std::mutex> lock(mutex);
        blocks.push_back(std::move(block));
        if (blocks.size() > maxBlocks)
            blocks.pop_front();
    }
    changed.notify_all();
}

std::string BlockQueue::pop(const bool *interrupt)
{
    std::unique_lock<std::mutex> lock(mutex);
    ++waitingReaders;
    changed.notify_all();
    while (blocks.empty() && !closed && !isSet(interrupt)) {
        if (interrupt)
            changed.wait_for(lock, INTERRUPT_POLL);
        else
            changed.wait(lock);
    }
    --waitingReaders;
    if (blocks.empty() || closed || isSet(interrupt))
        return {};
    std::string block = std::move(blocks.front());
    blocks.pop_front();
    return block;
}

void BlockQueue::close()
{
    {
        const std::lock_guard<std::mutex> lock(mutex);
        closed = true;
    }
    changed.notify_all();
}

bool BlockQueue::waitUntilDrained(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [this] { return blocks.empty() && waitingReaders > 0; });
}

} // namespace respeaker::standin
