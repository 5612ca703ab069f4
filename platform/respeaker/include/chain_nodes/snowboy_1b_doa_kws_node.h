#pragma once

#include "chain_nodes/base_node.h"
#include "chain_nodes/direction_manager_node.h"
#include "chain_nodes/hotword_detection_node.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace respeaker {

// Direction of arrival and keyword spotting on a single beam.
//
// Stand-in: passes every block on unchanged, hears no keyword, and reports the direction that a
// test sets with standin::setDirectionOfArrival.
class Snowboy1bDoaKwsNode : public BaseNode, public DirectionManagerNode, public HotwordDetectionNode
{
public:
    // Resource and model files are not read by the stand-in.
    static Snowboy1bDoaKwsNode *Create(std::string resource_path, std::string model_path, std::string sensitivity);

    ~Snowboy1bDoaKwsNode() override;

    void DisableAutoStateTransfer();
    void SetAgcTargetLevelDbfs(int level_dbfs);
    // Without tracking, the node announces no new direction estimate.
    void SetDirectionTracking(bool enabled);

    bool startNode(const bool *interrupt) override;
    int currentDirection() const override;
    bool takeDirectionUpdate() override;
    int detectedHotword() const override { return 0; }

private:
    Snowboy1bDoaKwsNode();

    std::atomic<bool> tracking{false};
    // The stand-in's announcement count last reported; reading thread after startNode.
    std::atomic<uint64_t> seenAnnouncements{0};
};

} // namespace respeaker
