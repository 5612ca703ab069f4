#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

// Copies every audio frame a recorder hands to its listener (on the capture thread); the test
// thread reads them.
class FrameCollector
{
public:
    explicit FrameCollector(size_t frameLength);

    // A frame listener for a recorder.
    std::function<void(const int16_t *)> listener();

    std::vector<std::vector<int16_t>> takenFrames() const;
    // Every sample of every frame, in order.
    std::vector<int16_t> samples() const;
    size_t frameCount() const;

private:
    const size_t frameLength;
    mutable std::mutex mutex;
    std::vector<std::vector<int16_t>> frames;
};
