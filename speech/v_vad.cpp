#include "v_vad.h"

#include <algorithm>
#include <iostream>

namespace {

// The runs always use these names, whatever the model declares.
constexpr std::array<const char *, 4> INPUT_NAMES{"input", "h", "c", "sr"};
constexpr std::array<const char *, 3> OUTPUT_NAMES{"output", "hn", "cn"};

template <typename Buffer, size_t R>
Ort::Value tensorOver(const Ort::MemoryInfo &memory, Buffer &buffer, const std::array<int64_t, R> &shape)
{
    return Ort::Value::CreateTensor<typename Buffer::value_type>(memory, buffer.data(), buffer.size(),
                                                                 shape.data(), shape.size());
}

} // namespace

VVAD::VVAD(int sampleRate, const std::string &modelPath, float threshold)
    : frameSize(uint32_t(sampleRate / 10))
    , inputShape{1, int64_t(frameSize)}
    , inputBuffer(frameSize, 0.0f)
    , srBuffer{int64_t(sampleRate)}
    , environment(ORT_LOGGING_LEVEL_WARNING, "VAD")
    , session(environment, modelPath.c_str(), sessionOptions())
    , threshold(threshold)
{
    const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeCPU);
    inputTensors = {tensorOver(memory, inputBuffer, inputShape), tensorOver(memory, hBuffer, hShape),
                    tensorOver(memory, cBuffer, cShape), tensorOver(memory, srBuffer, srShape)};
    outputTensors = {tensorOver(memory, outputBuffer, outputShape), tensorOver(memory, hBuffer, hShape),
                     tensorOver(memory, cBuffer, cShape)};
    printNames();
}

Ort::SessionOptions VVAD::sessionOptions()
{
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(1);
    options.SetInterOpNumThreads(1);
    options.AddConfigEntry("session.intra_op.allow_spinning", "0");
    options.AddConfigEntry("session.inter_op.allow_spinning", "0");
    return options;
}

bool VVAD::isSpeech(const float *frame)
{
    std::copy_n(frame, frameSize, inputBuffer.begin());
    session.Run(Ort::RunOptions{nullptr}, INPUT_NAMES.data(), inputTensors.data(), inputTensors.size(),
                OUTPUT_NAMES.data(), outputTensors.data(), outputTensors.size());
    return outputBuffer[0] >= threshold;
}

void VVAD::printNames() const
{
    Ort::AllocatorWithDefaultOptions allocator;
    for (size_t i = 0; i < session.GetInputCount(); ++i)
        std::cout << LOG_TAG << "VAD input #" << i << " name: " << session.GetInputNameAllocated(i, allocator).get()
                  << std::endl;
    for (size_t i = 0; i < session.GetOutputCount(); ++i)
        std::cout << LOG_TAG << "VAD output #" << i << " name: "
                  << session.GetOutputNameAllocated(i, allocator).get() << std::endl;
}
