#include "v_abstract_audio_recorder.h"

VAbstractAudioRecorder::VAbstractAudioRecorder(uint32_t frameSize)
    : frameSize(frameSize)
{
}

VAbstractAudioRecorder::~VAbstractAudioRecorder() = default;

void VAbstractAudioRecorder::addRecordedSoundListener(RecordedSoundListener listener)
{
    recordedSoundListeners.push_back(std::move(listener));
}

void VAbstractAudioRecorder::publishRecordedSound(const int16_t *frame)
{
    for (const RecordedSoundListener &listener : recordedSoundListeners)
        listener(frame);
}
