#pragma once

namespace respeaker {

// A node that estimates the direction of arrival of the sound.
class DirectionManagerNode
{
public:
    virtual ~DirectionManagerNode() = default;

    // Stand-in operations, reading thread. Degrees.
    virtual int currentDirection() const = 0;
    // True once for each new estimate announced since the node started.
    virtual bool takeDirectionUpdate() = 0;

protected:
    DirectionManagerNode() = default;
};

} // namespace respeaker
