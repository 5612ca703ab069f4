#include "frame_collector.h"

FrameCollector::FrameCollector(size_t frameLength)
    : frameLength(frameLength)
{
}

std::function<void(const int16_t *)> FrameCollector::listener()
{
    return [this](const int16_t *frame) {
        const std::lock_guard<std::mutex> lock(mutex);
        frames.emplace_back(frame, frame + frameLength);
    };
}

std::vector<std::vector<int16_t>> FrameCollector::takenFrames() const
{
    const std::lock_guard<std::mutex> lock(mutex);
    return frames;
}

std::vector<int16_t> FrameCollector::samples() const
{
    const std::lock_guard<std::mutex> lock(mutex);
    std::vector<int16_t> all;
    for (const std::vector<int16_t> &frame : frames)
        all.insert(all.end(), frame.begin(), frame.end());
    return all;
}

size_t FrameCollector::frameCount() const
{
    const std::lock_guard<std::mutex> lock(mutex);
    return frames.size();
}
