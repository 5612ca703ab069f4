#include "chain_nodes/vep_aec_beamforming_node.h"

#include "call_record.h"

#include <string>

namespace respeaker {

VepAecBeamformingNode *VepAecBeamformingNode::Create(MicType mic_type, bool option, int channel, bool log_option)
{
    standin::recordCall("VepAecBeamformingNode::Create(" + std::to_string(int(mic_type)) + ", " +
                        standin::boolText(option) + ", " + std::to_string(channel) + ", " +
                        standin::boolText(log_option) + ")");
    return new VepAecBeamformingNode();
}

VepAecBeamformingNode::VepAecBeamformingNode()
    : BaseNode("VepAecBeamformingNode")
{
}

VepAecBeamformingNode::~VepAecBeamformingNode() = default;

} // namespace respeaker
