#pragma once
// Changes the sample rate of a real signal by an arbitrary, possibly drifting ratio with a
// windowed-sinc interpolator (28 taps, 1/10000-sample timing resolution). The kernel's cut-off
// is the input's Nyquist frequency whatever the ratio. Delay: 14 input samples.

#include <cstdint>
#include <memory>

namespace bm {

class FractResampler {
public:
    static constexpr int kernelTaps = 28;
    static constexpr int pointsPerSample = 10000;

    // maxInputSize: the most input samples one call uses (>= 1; excess input is ignored).
    explicit FractResampler(int64_t maxInputSize);

    // rate: input samples per output sample (input rate / output rate), > 0 and finite.
    // Writes at most outputCapacity samples and returns how many it wrote. Outputs beyond the
    // capacity are dropped; the timing of the stream carries on as if they had been written.
    int64_t resample(const float* input, int64_t inputCount, float* output,
                     int64_t outputCapacity, double rate);

    // Kernel value at `offsetPoints` / 10000 input samples from its start (0 … 280000).
    double kernelAt(int64_t offsetPoints) const;
    // Position of the next output, in input samples from the start of the next call's window.
    double floatTime() const { return floatTime_; }
    int64_t capacity() const { return inputBufSize - (kernelTaps + 1); }
    void reset();

private:
    // The kernel stored by phase: entry p * 28 + (j - 1) is the kernel at j - p / 10000 input
    // samples, so one output reads 28 neighbouring values.
    std::unique_ptr<double[]> sincTable;
    std::unique_ptr<float[]> inputBuf;  // 28 samples of history, then the new block
    int64_t inputBufSize;
    double floatTime_ = 0.0;
};

}  // namespace bm
