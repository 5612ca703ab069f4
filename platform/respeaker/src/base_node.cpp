#include "chain_nodes/base_node.h"

#include "call_record.h"

#include <utility>

namespace respeaker {

BaseNode::BaseNode(const char *name)
    : name(name)
{
    standin::countObjectCreated();
}

BaseNode::~BaseNode()
{
    standin::countObjectDestroyed();
}

void BaseNode::Uplink(BaseNode *uplink_node)
{
    standin::recordCall(std::string("BaseNode::Uplink(") + name + " <- " +
                        (uplink_node ? uplink_node->nodeName() : "null") + ")");
    uplink = uplink_node;
}

bool BaseNode::startNode(const bool * /*interrupt*/)
{
    return true;
}

void BaseNode::stopNode()
{
}

std::string BaseNode::pullBlock(const bool *interrupt)
{
    if (!uplink)
        return {};
    std::string block = uplink->pullBlock(interrupt);
    // An empty block means stopped: nothing to process.
    return block.empty() ? block : processBlock(std::move(block));
}

standin::BlockFormat BaseNode::outputFormat() const
{
    return uplink ? uplink->outputFormat() : standin::BlockFormat{};
}

std::string BaseNode::processBlock(std::string block)
{
    return block;
}

} // namespace respeaker
