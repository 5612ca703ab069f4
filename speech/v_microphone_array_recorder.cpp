#include "v_microphone_array_recorder.h"

#include <chain_nodes/pulse_collector_node.h>
#include <chain_nodes/snowboy_1b_doa_kws_node.h>
#include <chain_nodes/vep_aec_beamforming_node.h>
#include <respeaker.h>

#include <cstring>
#include <exception>
#include <iostream>

#include <pthread.h>

namespace {

// Values the library is configured with on the board.
constexpr int COLLECTOR_BLOCK_MS = 8;
constexpr int BEAMFORMER_REFERENCE_CHANNEL = 6;
constexpr int LOG_LEVEL = 10000;
constexpr char KWS_RESOURCE[] = "/usr/share/respeaker/snowboy/resources/common.res";
constexpr char KWS_MODEL[] = "/usr/share/respeaker/snowboy/resources/snowboy.umdl";
constexpr char KWS_SENSITIVITY[] = "0.5";

// One whole line per write, so that lines of two threads do not interleave.
void writeLine(std::ostream &out, const std::string &text)
{
    out << (VMicrophoneArrayRecorder::LOG_TAG + text + '\n') << std::flush;
}

} // namespace

VMicrophoneArrayRecorder::VMicrophoneArrayRecorder(uint32_t frameSize, int agcTargetLevelDbfs)
    : VAbstractAudioRecorder(frameSize)
    , agcTargetLevelDbfs(agcTargetLevelDbfs)
{
}

VMicrophoneArrayRecorder::~VMicrophoneArrayRecorder()
{
    stopStreams();
}

bool VMicrophoneArrayRecorder::startStreams(unsigned /*sampleRate*/, unsigned /*channelCount*/,
                                            const QByteArray &deviceName)
{
    // Started at most once: a second chain would replace the one the audio thread reads.
    if (reSpeaker)
        return false;
    buildChain(deviceName);
    setStopFlag(false);
    const bool started = reSpeaker->Start(&stopFlag);
    if (started)
        audioThreadHandle = std::thread([this] { audioThread(); });
    return started;
}

void VMicrophoneArrayRecorder::buildChain(const QByteArray &deviceName)
{
    collectorNode.reset(respeaker::PulseCollectorNode::Create_48Kto16K(deviceName.toStdString(), COLLECTOR_BLOCK_MS,
                                                                        false));
    beamformerNode.reset(respeaker::VepAecBeamformingNode::Create(static_cast<respeaker::MicType>(0), true,
                                                                  BEAMFORMER_REFERENCE_CHANNEL, false));
    beamformerNode->Uplink(collectorNode.get());

    doaKwsNode.reset(respeaker::Snowboy1bDoaKwsNode::Create(KWS_RESOURCE, KWS_MODEL, KWS_SENSITIVITY));
    doaKwsNode->DisableAutoStateTransfer();
    doaKwsNode->SetAgcTargetLevelDbfs(agcTargetLevelDbfs);
    doaKwsNode->SetDirectionTracking(true);
    doaKwsNode->Uplink(beamformerNode.get());

    reSpeaker.reset(respeaker::ReSpeaker::Create(static_cast<respeaker::LogLevel>(LOG_LEVEL)));
    reSpeaker->RegisterChainByHead(collectorNode.get());
    reSpeaker->RegisterDirectionManagerNode(doaKwsNode.get());
    reSpeaker->RegisterHotwordDetectionNode(doaKwsNode.get());
    reSpeaker->RegisterOutputNode(doaKwsNode.get());
}

void VMicrophoneArrayRecorder::stopStreams()
{
    setStopFlag(true);
    if (audioThreadHandle.joinable())
        audioThreadHandle.join();
    if (reSpeaker)
        reSpeaker->Stop();
    // The ReSpeaker object first: it refers to the nodes.
    reSpeaker.reset();
    doaKwsNode.reset();
    beamformerNode.reset();
    collectorNode.reset();
}

void VMicrophoneArrayRecorder::audioThread()
{
    pthread_setname_np(pthread_self(), "pel-array");
    const size_t channelCount = reSpeaker->GetNumOutputChannels();
    const int rate = reSpeaker->GetNumOutputRate();
    writeLine(std::cout, "ReSpeaker V2 Core output: num channels: " + std::to_string(channelCount) +
                             ", rate: " + std::to_string(rate));
    pendingSamples.clear();
    while (!isStopRequested()) {
        int hotwordIndex = 0;
        appendBlock(reSpeaker->DetectHotword(&hotwordIndex), channelCount);
        const size_t published = publishPendingFrames();
        if (reSpeaker->IsDirectionUpdated())
            soundSourceDirection = reSpeaker->GetDirection();
        pendingSamples.erase(pendingSamples.begin(), pendingSamples.begin() + std::ptrdiff_t(published));
    }
    pendingSamples.clear();
}

void VMicrophoneArrayRecorder::appendBlock(const std::string &block, size_t channelCount)
{
    if (channelCount == 0)
        return;
    // Only the first block length / (2 x channels) values are kept: the pipeline takes mono sound.
    const size_t sampleCount = block.size() / (sizeof(int16_t) * channelCount);
    if (sampleCount == 0)
        return;
    const size_t oldSize = pendingSamples.size();
    pendingSamples.resize(oldSize + sampleCount);
    std::memcpy(pendingSamples.data() + oldSize, block.data(), sampleCount * sizeof(int16_t));
}

size_t VMicrophoneArrayRecorder::publishPendingFrames()
{
    if (frameSize == 0)
        return 0;
    size_t published = 0;
    while (pendingSamples.size() - published >= frameSize) {
        publishFrame(pendingSamples.data() + published);
        published += frameSize;
    }
    return published;
}

void VMicrophoneArrayRecorder::publishFrame(const int16_t *frame)
{
    // A listener's failure costs that frame only; the audio thread goes on with the next one.
    try {
        publishRecordedSound(frame);
    } catch (const std::exception &error) {
        writeLine(std::cerr, std::string("Frame listener failed: ") + error.what());
    } catch (...) {
        writeLine(std::cerr, "Frame listener failed");
    }
}

bool VMicrophoneArrayRecorder::isStopRequested() const
{
    return __atomic_load_n(&stopFlag, __ATOMIC_ACQUIRE);
}

void VMicrophoneArrayRecorder::setStopFlag(bool value)
{
    __atomic_store_n(&stopFlag, value, __ATOMIC_RELEASE);
}
