#pragma once
// The demodulator's channel filter: a complex band-pass FIR of 1025 taps applied by fast
// convolution (overlap-save, 2048-point FFTs) to interleaved complex samples. The passband is
// loCut + offset … hiCut + offset in Hz; output comes in bursts of 1024 samples, or of a shorter
// output block (each step then filters the last 2048 inputs and keeps its newest outputs, the
// same response at lower latency for more transforms).

#include "dsp/fftw_plan.h"
#include "dsp/parameter_handoff.h"

#include <bit>
#include <cstdint>
#include <memory>

namespace bm {

struct FastFIRParameters {
    float loCut = -1;       // [Hz], before the offset
    float hiCut = 1;        // [Hz], before the offset
    float offset = 0;       // [Hz], added to both edges
    float sampleRate = 1;   // [samples/s]
    // Bitwise, so that a repeated NaN counts as the same value.
    bool operator==(const FastFIRParameters& o) const {
        return std::bit_cast<uint32_t>(loCut) == std::bit_cast<uint32_t>(o.loCut) &&
               std::bit_cast<uint32_t>(hiCut) == std::bit_cast<uint32_t>(o.hiCut) &&
               std::bit_cast<uint32_t>(offset) == std::bit_cast<uint32_t>(o.offset) &&
               std::bit_cast<uint32_t>(sampleRate) == std::bit_cast<uint32_t>(o.sampleRate);
    }
};

class FastFIR {
public:
    static constexpr int taps = 1025;
    static constexpr int fftSize = 2048;
    static constexpr int64_t maxOutputBurst = 1024;
    static constexpr int minOutputBlock = 16;

    FastFIR();

    // Processing thread (or before processing starts). Valid when
    // -fs/2 < lo < hi < fs/2 with lo = loCut + offset, hi = hiCut + offset; an invalid set is
    // logged and the previous filter kept. Identical values are a no-op.
    void setupParameters(float loCut, float hiCut, float offset, float sampleRate);
    // Any thread: applied at the start of the next processData.
    void requestParameters(const FastFIRParameters& p) { handoff_.post(p); }

    // Samples per output burst: a power of two from minOutputBlock to 1024 (default 1024; other
    // values are refused). Processing thread or before processing; clears the history.
    bool setOutputBlock(int samples);
    int outputBlock() const { return outputBlock_; }

    // Filters inLength interleaved complex samples; writes completed blocks to outBuf and
    // returns the complex samples written: 0 or a multiple of outputBlock(), at most
    // outputBlock() × ceil(inLength / outputBlock()). outBuf must not overlap inBuf.
    int64_t processData(int64_t inLength, const float* inBuf, float* outBuf);

    FastFIRParameters parameters() const { return params_; }
    // Samples waiting for the current block to complete (0 … outputBlock() − 1).
    int pendingSamples() const { return inBufInPos_ - (fftSize - outputBlock_); }

private:
    void design(float lo, float hi, float fs);

    FastFIRParameters params_;
    FFTWComplexBuffer inputBlock_;  // the last 2048 − outputBlock_ samples, then the newest
    FFTWComplexBuffer fftBuf_;      // working block
    FFTWComplexBuffer filterCoef_;  // frequency response, scaled by 1/2048
    FFTWPlan forward_;              // inputBlock_ -> fftBuf_
    FFTWPlan inverse_;              // fftBuf_ in place
    int outputBlock_ = static_cast<int>(maxOutputBurst);
    int inBufInPos_ = maxOutputBurst;
    std::unique_ptr<float[]> windowTbl_;
    ParameterHandoff<FastFIRParameters> handoff_;
};

}  // namespace bm
