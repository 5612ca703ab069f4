#include "chain_nodes/snowboy_1b_doa_kws_node.h"

#include "call_record.h"
#include "direction_estimate.h"

namespace respeaker {

Snowboy1bDoaKwsNode *Snowboy1bDoaKwsNode::Create(std::string resource_path, std::string model_path,
                                                 std::string sensitivity)
{
    standin::recordCall("Snowboy1bDoaKwsNode::Create(" + resource_path + ", " + model_path + ", " + sensitivity + ")");
    return new Snowboy1bDoaKwsNode();
}

Snowboy1bDoaKwsNode::Snowboy1bDoaKwsNode()
    : BaseNode("Snowboy1bDoaKwsNode")
{
}

Snowboy1bDoaKwsNode::~Snowboy1bDoaKwsNode() = default;

void Snowboy1bDoaKwsNode::DisableAutoStateTransfer()
{
    standin::recordCall("Snowboy1bDoaKwsNode::DisableAutoStateTransfer()");
}

void Snowboy1bDoaKwsNode::SetAgcTargetLevelDbfs(int level_dbfs)
{
    standin::recordCall("Snowboy1bDoaKwsNode::SetAgcTargetLevelDbfs(" + std::to_string(level_dbfs) + ")");
}

void Snowboy1bDoaKwsNode::SetDirectionTracking(bool enabled)
{
    standin::recordCall(std::string("Snowboy1bDoaKwsNode::SetDirectionTracking(") + standin::boolText(enabled) + ")");
    tracking = enabled;
}

bool Snowboy1bDoaKwsNode::startNode(const bool *interrupt)
{
    // Estimates announced before the chain started are not news to it.
    seenAnnouncements = standin::announcedDirections();
    return BaseNode::startNode(interrupt);
}

int Snowboy1bDoaKwsNode::currentDirection() const
{
    return standin::directionOfArrival();
}

bool Snowboy1bDoaKwsNode::takeDirectionUpdate()
{
    const uint64_t announced = standin::announcedDirections();
    if (!tracking || announced == seenAnnouncements)
        return false;
    seenAnnouncements = announced;
    return true;
}

} // namespace respeaker
