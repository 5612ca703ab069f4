#include "chain_nodes/pulse_collector_node.h"

#include "block_queue.h"
#include "call_record.h"
#include "pulse_capture.h"
#include "respeaker_standin/scripted_capture.h"

#include <cstdint>
#include <utility>

namespace respeaker {

namespace {

// Ten seconds of 8-ms blocks: a reader that lags longer loses the oldest sound.
constexpr size_t MAX_QUEUED_BLOCKS = 1250;

} // namespace

PulseCollectorNode *PulseCollectorNode::Create_48Kto16K(std::string source_name, int block_size_ms, bool option)
{
    standin::recordCall("PulseCollectorNode::Create_48Kto16K(" + source_name + ", " + std::to_string(block_size_ms) +
                        ", " + standin::boolText(option) + ")");
    return new PulseCollectorNode(std::move(source_name), block_size_ms);
}

PulseCollectorNode::PulseCollectorNode(std::string sourceName, int blockSizeMs)
    : BaseNode("PulseCollectorNode")
    , sourceName(std::move(sourceName))
    , blockSizeMs(blockSizeMs)
{
}

PulseCollectorNode::~PulseCollectorNode()
{
    stopNode();
}

bool PulseCollectorNode::startNode(const bool * /*interrupt*/)
{
    stopNode();
    queue = standin::ScriptedCapture::activeQueue(&format);
    if (queue)
        return true;
    format = standin::BlockFormat{};
    queue = std::make_shared<standin::BlockQueue>(MAX_QUEUED_BLOCKS);
    const size_t blockBytes = size_t(format.rate) * size_t(blockSizeMs > 0 ? blockSizeMs : 1) / 1000 *
                              format.channels * sizeof(int16_t);
    capture = std::make_unique<standin::PulseCapture>(queue, blockBytes);
    return capture->open(sourceName);
}

void PulseCollectorNode::stopNode()
{
    if (capture) {
        capture->close();
        capture.reset();
        // Wakes a reader; a scripted queue stays open for the next chain of the test.
        queue->close();
    }
}

std::string PulseCollectorNode::pullBlock(const bool *interrupt)
{
    return queue ? queue->pop(interrupt) : std::string();
}

standin::BlockFormat PulseCollectorNode::outputFormat() const
{
    return format;
}

} // namespace respeaker
