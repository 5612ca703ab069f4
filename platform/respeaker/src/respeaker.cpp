#include "respeaker.h"

#include "call_record.h"

#include <algorithm>
#include <vector>

namespace respeaker {

namespace {

// Longer chains than this are taken for a loop of Uplink calls.
constexpr size_t MAX_CHAIN_LENGTH = 64;

const char *nameOf(const void *node, const BaseNode *asNode)
{
    if (!node)
        return "null";
    return asNode ? asNode->nodeName() : "unknown node";
}

} // namespace

ReSpeaker *ReSpeaker::Create(LogLevel log_level)
{
    standin::recordCall("ReSpeaker::Create(" + std::to_string(int(log_level)) + ")");
    return new ReSpeaker();
}

ReSpeaker::ReSpeaker()
{
    standin::countObjectCreated();
}

ReSpeaker::~ReSpeaker()
{
    if (startAttempted)
        stopChain();
    standin::countObjectDestroyed();
}

void ReSpeaker::RegisterChainByHead(BaseNode *head_node)
{
    standin::recordCall(std::string("ReSpeaker::RegisterChainByHead(") + nameOf(head_node, head_node) + ")");
    head = head_node;
}

void ReSpeaker::RegisterDirectionManagerNode(DirectionManagerNode *direction_node)
{
    standin::recordCall(std::string("ReSpeaker::RegisterDirectionManagerNode(") +
                        nameOf(direction_node, dynamic_cast<const BaseNode *>(direction_node)) + ")");
    directionNode = direction_node;
}

void ReSpeaker::RegisterHotwordDetectionNode(HotwordDetectionNode *hotword_node)
{
    standin::recordCall(std::string("ReSpeaker::RegisterHotwordDetectionNode(") +
                        nameOf(hotword_node, dynamic_cast<const BaseNode *>(hotword_node)) + ")");
    hotwordNode = hotword_node;
}

void ReSpeaker::RegisterOutputNode(BaseNode *output_node)
{
    standin::recordCall(std::string("ReSpeaker::RegisterOutputNode(") + nameOf(output_node, output_node) + ")");
    output = output_node;
}

bool ReSpeaker::Start(bool *interrupt)
{
    standin::recordCall(std::string("ReSpeaker::Start(") +
                        (interrupt ? standin::boolText(__atomic_load_n(interrupt, __ATOMIC_ACQUIRE)) : "null") + ")");
    if (running)
        return true;
    const std::vector<BaseNode *> nodes = chain();
    if (nodes.empty())
        return false;
    interruptFlag = interrupt;
    startAttempted = true;
    for (BaseNode *node : nodes) {
        if (!node->startNode(interrupt)) {
            stopChain();
            return false;
        }
    }
    running = true;
    return true;
}

void ReSpeaker::Stop()
{
    standin::recordCall("ReSpeaker::Stop()");
    stopChain();
}

size_t ReSpeaker::GetNumOutputChannels() const
{
    standin::recordCall("ReSpeaker::GetNumOutputChannels()");
    return output ? output->outputFormat().channels : 0;
}

int ReSpeaker::GetNumOutputRate() const
{
    standin::recordCall("ReSpeaker::GetNumOutputRate()");
    return output ? output->outputFormat().rate : 0;
}

std::string ReSpeaker::DetectHotword(int *hotword_index)
{
    if (hotword_index)
        *hotword_index = 0;
    if (!running || !output)
        return {};
    std::string block = output->pullBlock(interruptFlag);
    if (hotword_index && hotwordNode)
        *hotword_index = hotwordNode->detectedHotword();
    return block;
}

bool ReSpeaker::IsDirectionUpdated()
{
    return directionNode && directionNode->takeDirectionUpdate();
}

int ReSpeaker::GetDirection() const
{
    return directionNode ? directionNode->currentDirection() : 0;
}

std::vector<BaseNode *> ReSpeaker::chain() const
{
    std::vector<BaseNode *> nodes;
    for (BaseNode *node = output; node && nodes.size() < MAX_CHAIN_LENGTH; node = node->uplinkNode()) {
        nodes.push_back(node);
        if (node == head) {
            std::reverse(nodes.begin(), nodes.end());
            return nodes;
        }
    }
    return {};
}

void ReSpeaker::stopChain()
{
    running = false;
    // From the head down: the collector's queue wakes a reader first.
    for (BaseNode *node : chain())
        node->stopNode();
}

} // namespace respeaker
