#pragma once

#include "chain_nodes/base_node.h"

namespace respeaker {

// The geometry of the microphone array; the values are the library's.
enum MicType : int {};

// Echo cancellation and beam forming.
//
// Stand-in: passes every block on unchanged.
class VepAecBeamformingNode : public BaseNode
{
public:
    // The meaning of the arguments after the microphone type is the library's; the stand-in
    // only records them.
    static VepAecBeamformingNode *Create(MicType mic_type, bool option, int channel, bool log_option);

    ~VepAecBeamformingNode() override;

private:
    VepAecBeamformingNode();
};

} // namespace respeaker
