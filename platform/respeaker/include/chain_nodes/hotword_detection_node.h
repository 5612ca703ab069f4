#pragma once

namespace respeaker {

// A node that listens for a keyword.
class HotwordDetectionNode
{
public:
    virtual ~HotwordDetectionNode() = default;

    // Stand-in operation, reading thread: index of the keyword heard in the last block, 0 for none.
    virtual int detectedHotword() const = 0;

protected:
    HotwordDetectionNode() = default;
};

} // namespace respeaker
