#pragma once

#include "chain_nodes/base_node.h"
#include "chain_nodes/direction_manager_node.h"
#include "chain_nodes/hotword_detection_node.h"

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

namespace respeaker {

// How much the library logs; the values are the library's.
enum LogLevel : int {};

// Runs a registered chain and hands out its output.
//
// Stand-in: nodes are registered by pointer and not owned; they must outlive the ReSpeaker object.
// Start and Stop belong to the owner's thread, the reading operations to one reading thread.
class ReSpeaker
{
public:
    static ReSpeaker *Create(LogLevel log_level);

    virtual ~ReSpeaker();
    ReSpeaker(const ReSpeaker &) = delete;
    ReSpeaker &operator=(const ReSpeaker &) = delete;

    void RegisterChainByHead(BaseNode *head_node);
    void RegisterDirectionManagerNode(DirectionManagerNode *direction_node);
    void RegisterHotwordDetectionNode(HotwordDetectionNode *hotword_node);
    void RegisterOutputNode(BaseNode *output_node);

    // *interrupt asks the chain to stop; a waiting read returns within a few milliseconds of it
    // being set. False when the chain is incomplete or its head cannot start (for the collector:
    // no server, or no source of that name); the nodes stay as they are until Stop.
    bool Start(bool *interrupt);
    // Harmless when repeated or not started.
    void Stop();

    size_t GetNumOutputChannels() const;
    int GetNumOutputRate() const;
    // Waits until the output node has a block, and returns it; returns an empty block once
    // stopped or interrupted. *hotword_index receives the keyword heard, 0 for none.
    std::string DetectHotword(int *hotword_index);
    // True when the direction node has a new estimate, once per estimate.
    bool IsDirectionUpdated();
    int GetDirection() const;

private:
    ReSpeaker();

    // From the head to the output node; empty when the output is not linked up to the head.
    std::vector<BaseNode *> chain() const;
    void stopChain();

    BaseNode *head = nullptr;
    BaseNode *output = nullptr;
    DirectionManagerNode *directionNode = nullptr;
    HotwordDetectionNode *hotwordNode = nullptr;
    const bool *interruptFlag = nullptr;
    bool startAttempted = false;
    std::atomic<bool> running{false};
};

} // namespace respeaker
