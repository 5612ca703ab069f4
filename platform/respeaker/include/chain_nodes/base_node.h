#pragma once

#include <cstddef>
#include <string>

namespace respeaker {

namespace standin {

// What the blocks leaving a node hold: 16-bit samples, interleaved when there is more than one channel.
struct BlockFormat {
    int rate = 16000;
    size_t channels = 1;
};

} // namespace standin

// One node of a processing chain. A node takes its input from the node it is linked up to.
//
// Stand-in for the microphone-array library: blocks are pulled through the chain, from the output
// node up to the head, on the thread that reads the output. Only Uplink is an operation of the
// library; the lower-case operations are the stand-in's own, used by ReSpeaker.
class BaseNode
{
public:
    virtual ~BaseNode();
    BaseNode(const BaseNode &) = delete;
    BaseNode &operator=(const BaseNode &) = delete;

    // Not owned; the caller keeps uplink_node alive as long as this node.
    void Uplink(BaseNode *uplink_node);

    BaseNode *uplinkNode() const { return uplink; }
    // For the stand-in's call record.
    const char *nodeName() const { return name; }

    // Owner's thread. True when the node can deliver blocks.
    virtual bool startNode(const bool *interrupt);
    // Owner's thread; harmless when repeated. Wakes a reader waiting for a block.
    virtual void stopNode();
    // Reading thread. The next block, empty once the chain is stopped or *interrupt is set.
    virtual std::string pullBlock(const bool *interrupt);
    virtual standin::BlockFormat outputFormat() const;

protected:
    explicit BaseNode(const char *name);

    // Reading thread. What the node makes of one block of its uplink.
    virtual std::string processBlock(std::string block);

private:
    const char *const name;
    BaseNode *uplink = nullptr;
};

} // namespace respeaker
