#pragma once

#include <QByteArray>

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

// Takes one audio frame; the samples belong to the recorder and are valid during the call only.
using RecordedSoundListener = std::function<void(const int16_t *frame)>;

// A source of audio frames of a fixed number of samples per channel, published on the
// recorder's capture thread to every listener, in registration order, one frame at a time.
class VAbstractAudioRecorder
{
public:
    static constexpr int32_t NO_DIRECTION = std::numeric_limits<int32_t>::min();

    explicit VAbstractAudioRecorder(uint32_t frameSize);
    virtual ~VAbstractAudioRecorder();
    VAbstractAudioRecorder(const VAbstractAudioRecorder &) = delete;
    VAbstractAudioRecorder &operator=(const VAbstractAudioRecorder &) = delete;

    // Only while the recorder is not capturing: the list is read without a lock.
    void addRecordedSoundListener(RecordedSoundListener listener);

    virtual bool startStreams(unsigned sampleRate, unsigned channelCount, const QByteArray &deviceName) = 0;
    // When it returns, no listener is called any more; harmless when repeated or not started.
    virtual void stopStreams() = 0;

    uint32_t getFrameSize() const { return frameSize; }
    // Degrees; NO_DIRECTION while none is known. Written on the capture thread.
    int32_t getSoundSourceDirection() const { return soundSourceDirection.load(); }

protected:
    // Capture thread only.
    void publishRecordedSound(const int16_t *frame);

    const uint32_t frameSize;
    std::vector<RecordedSoundListener> recordedSoundListeners;
    std::atomic<int32_t> soundSourceDirection{NO_DIRECTION};
};
