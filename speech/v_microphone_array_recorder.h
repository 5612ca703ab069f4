#pragma once

#include "v_abstract_audio_recorder.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace respeaker {
class PulseCollectorNode;
class ReSpeaker;
class Snowboy1bDoaKwsNode;
class VepAecBeamformingNode;
} // namespace respeaker

// The ReSpeaker V2 Core microphone array, through the array maker's library (collector,
// beamformer and direction/keyword node over PulseAudio). Frames are published on the audio
// thread ("pel-array"), which also writes soundSourceDirection.
class VMicrophoneArrayRecorder : public VAbstractAudioRecorder
{
public:
    static constexpr char LOG_TAG[] = "[VMicrophoneArrayRecorder] ";

    // agcTargetLevelDbfs goes to the keyword node's automatic gain control.
    VMicrophoneArrayRecorder(uint32_t frameSize, int agcTargetLevelDbfs);
    ~VMicrophoneArrayRecorder() override;

    // Owner's thread. Rate and channel count are ignored: the output format is the library's.
    // True when the chain runs and the audio thread has started. Called at most once; a failed
    // start keeps the library objects until stopStreams.
    bool startStreams(unsigned sampleRate, unsigned channelCount, const QByteArray &deviceName) override;
    // Owner's thread; also from the destructor. Waits for the audio thread, which leaves its
    // block read at the latest when the library returns the block after the stop flag was set.
    void stopStreams() override;

private:
    void buildChain(const QByteArray &deviceName);
    // Audio thread only.
    void audioThread();
    void appendBlock(const std::string &block, size_t channelCount);
    size_t publishPendingFrames();
    void publishFrame(const int16_t *frame);

    // The library reads the flag through a plain bool pointer, so it is a bool; our own reads and
    // writes are atomic operations on it.
    bool isStopRequested() const;
    void setStopFlag(bool value);

    const int agcTargetLevelDbfs;
    bool stopFlag = false;
    std::thread audioThreadHandle;
    std::shared_ptr<respeaker::PulseCollectorNode> collectorNode;
    std::shared_ptr<respeaker::VepAecBeamformingNode> beamformerNode;
    std::shared_ptr<respeaker::Snowboy1bDoaKwsNode> doaKwsNode;
    std::shared_ptr<respeaker::ReSpeaker> reSpeaker;
    // Audio thread only: samples of the blocks read and not yet published.
    std::vector<int16_t> pendingSamples;
};
