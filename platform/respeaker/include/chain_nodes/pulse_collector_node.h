#pragma once

#include "chain_nodes/base_node.h"

#include <memory>
#include <string>

namespace respeaker {

namespace standin {
class BlockQueue;
class PulseCapture;
} // namespace standin

// The head of a chain: records a PulseAudio source.
//
// Stand-in: asks PulseAudio for 16 kHz mono 16-bit sound, so PulseAudio does the conversion that
// the library does itself; blocks are block_size_ms long. While a standin::ScriptedCapture lives,
// a starting node takes the scripted blocks instead.
class PulseCollectorNode : public BaseNode
{
public:
    // The last argument's meaning is the library's; the stand-in only records it.
    static PulseCollectorNode *Create_48Kto16K(std::string source_name, int block_size_ms, bool option);

    ~PulseCollectorNode() override;

    // False when the source cannot be recorded (no server, no such source).
    bool startNode(const bool *interrupt) override;
    void stopNode() override;
    std::string pullBlock(const bool *interrupt) override;
    standin::BlockFormat outputFormat() const override;

private:
    PulseCollectorNode(std::string sourceName, int blockSizeMs);

    const std::string sourceName;
    const int blockSizeMs;
    standin::BlockFormat format;
    std::unique_ptr<standin::PulseCapture> capture;
    // Set by startNode, read by the reading thread afterwards.
    std::shared_ptr<standin::BlockQueue> queue;
};

} // namespace respeaker
