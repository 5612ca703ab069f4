#pragma once

#include <onnxruntime_cxx_api.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// Voice-activity detector: one run of a Silero-style ONNX model (inputs input, h, c, sr; outputs
// output, hn, cn) per frame of sampleRate / 10 samples. hn and cn are written into the buffers that
// feed h and c, so the recurrent state runs on from frame to frame for the detector's whole life.
// Failures of the inference library pass to the caller as Ort::Exception; nothing is logged here.
class VVAD
{
public:
    static constexpr char LOG_TAG[] = "[VVAD] ";

    // modelPath is UTF-8. Writes the model's declared input and output names to standard output.
    VVAD(int sampleRate, const std::string &modelPath, float threshold);
    VVAD(const VVAD &) = delete;
    VVAD &operator=(const VVAD &) = delete;

    // Any thread: fixed at construction.
    unsigned getFrameSize() const { return frameSize; }
    // Capture thread only, never concurrently. frame holds getFrameSize() samples scaled to -1..1.
    // True when the score reaches the threshold; a score that is not a number is not speech.
    bool isSpeech(const float *frame);

    // The session runs on the caller's thread: a pool of one thread per core would spin between
    // the runs that come every 100 ms, several cores spent to save a fraction of a millisecond.
    static Ort::SessionOptions sessionOptions();

private:
    static constexpr int64_t STATE_SIZE = 2 * 1 * 64;

    void printNames() const;

    // Declaration order matters: the implicit destructor releases the tensors, then the session and
    // the environment, and only then the buffers the tensors wrap.
    const uint32_t frameSize;
    const std::array<int64_t, 2> inputShape;
    std::vector<float> inputBuffer;
    const std::array<int64_t, 3> hShape{2, 1, 64};
    std::array<float, STATE_SIZE> hBuffer{};
    const std::array<int64_t, 3> cShape{2, 1, 64};
    std::array<float, STATE_SIZE> cBuffer{};
    const std::array<int64_t, 1> srShape{1};
    std::array<int64_t, 1> srBuffer;
    const std::array<int64_t, 2> outputShape{1, 1};
    std::array<float, 1> outputBuffer{};
    Ort::Env environment;
    Ort::Session session;
    // input, h, c, sr over the buffers above, without copies.
    std::array<Ort::Value, 4> inputTensors{nullptr, nullptr, nullptr, nullptr};
    // output, hn, cn: hn and cn over the same buffers as h and c.
    std::array<Ort::Value, 3> outputTensors{nullptr, nullptr, nullptr};
    const float threshold;
};
