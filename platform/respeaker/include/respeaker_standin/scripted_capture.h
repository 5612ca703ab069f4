#pragma once

#include "chain_nodes/base_node.h"

#include <memory>
#include <string>

namespace respeaker::standin {

class BlockQueue;

// Test hook: while one lives, a collector node that starts takes its blocks from it, in the order
// they are queued, with the given format, instead of recording PulseAudio. One at a time per
// process. A collector that started keeps reading it until stopped.
//
//   ScriptedCapture script(2);          // two channels at 16 kHz
//   ...start a chain...
//   script.queueBlock(bytes);
//   QVERIFY(script.waitUntilTaken(10000));   // the reader has handled it and waits for the next
class ScriptedCapture
{
public:
    explicit ScriptedCapture(size_t channels = 1, int rate = 16000);
    ~ScriptedCapture();
    ScriptedCapture(const ScriptedCapture &) = delete;
    ScriptedCapture &operator=(const ScriptedCapture &) = delete;

    // Any thread.
    void queueBlock(std::string block);
    // Waits, at most timeoutMs, until every queued block has been taken and a reader waits for the
    // next one: a reader that takes one block at a time has then finished with those before.
    bool waitUntilTaken(int timeoutMs);

    // For the collector node: the blocks and their format, or no queue when no script lives.
    static std::shared_ptr<BlockQueue> activeQueue(BlockFormat *format);

private:
    const BlockFormat format;
    const std::shared_ptr<BlockQueue> queue;
};

} // namespace respeaker::standin
