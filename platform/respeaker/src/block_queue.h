#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

namespace respeaker::standin {

// Blocks handed from a producer (PulseAudio's thread, a test) to the thread that reads the chain.
class BlockQueue
{
public:
    // Beyond maxBlocks the oldest block is dropped: a reader that lags loses sound, not memory.
    explicit BlockQueue(size_t maxBlocks);
    BlockQueue(const BlockQueue &) = delete;
    BlockQueue &operator=(const BlockQueue &) = delete;

    void push(std::string block);
    // Waits for the oldest block and takes it; returns an empty block once closed or as soon as
    // *interrupt (if given) is seen set.
    std::string pop(const bool *interrupt);
    // From now on pop returns at once.
    void close();
    // True once the queue is empty and a reader waits in pop, at most after timeout.
    bool waitUntilDrained(std::chrono::milliseconds timeout);

private:
    const size_t maxBlocks;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> blocks;
    int waitingReaders = 0;
    bool closed = false;
};

} // namespace respeaker::standin
