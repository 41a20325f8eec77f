#pragma once
// Turns one block of complex baseband samples (interleaved float I/Q, full scale 1.0) into a
// display spectrum: windowed, forward FFT, power per bin in dB relative to full scale
// (20·log10(|X|/N)), shifted so the most negative frequency comes first.
// One instance per user and thread; set-up happens inside the call that changes size or window.

#include "dsp/fftw_plan.h"
#include "dsp/fftw_wisdom.h"
#include "values/window_type.h"

#include <cstdint>
#include <random>
#include <vector>

namespace bm {

class FFTProcessor {
public:
    static constexpr float emptyLevelDb = -200.0f;

    explicit FFTProcessor(int fftSize);

    // (Re)builds the transform, window and buffers for `size` points.
    void setupFFT(int size, WindowType windowType);

    // `count` complex samples (2·count floats) in, `count` levels [dB] out; index count/2 is DC.
    std::vector<float> processIQ(const float* samples, int count, WindowType windowType);

    struct ComplexBins {
        std::vector<float> real, imag;
    };
    // The `count` bins unscaled, in natural order (bin 0 = DC first).
    ComplexBins processIQComplex(const float* samples, int count, WindowType windowType);

    // The built-in test signal's spectrum: a tone at +100 kHz (0.707) whose phase runs on in
    // `phase` [rad], one at −200 kHz (0.05) and a ±0.001 uniform noise floor. centerFreq unused.
    std::vector<float> generateTestSpectrum(int fftSize, double sampleRate, double centerFreq,
                                            double& phase, WindowType windowType);

    int fftSize() const { return fftSize_; }
    unsigned log2n() const { return log2n_; }
    WindowType currentWindowType() const { return currentWindowType_; }
    const std::vector<float>& window() const { return window_; }
    bool hasSetup() const { return static_cast<bool>(fftSetup_); }
    // The transform runs on a measured plan (from the FFTW wisdom) rather than an estimated one.
    bool planIsMeasured() const { return planMeasured_; }

private:
    // Windows the block into work_ and transforms it; false without a set-up.
    bool transform(const float* samples, int count, WindowType windowType);
    // Between two blocks: the measured plan once the wisdom has it.
    void takeMeasuredPlan();

    std::vector<float> window_;
    int fftSize_ = 0;
    unsigned log2n_ = 0;
    WindowType currentWindowType_ = WindowType::hann;
    FFTWPlan fftSetup_;
    bool planMeasured_ = false;
    uint64_t wisdomSeen_ = 0;
    FFTWComplexBuffer work_;  // windowed block, then its bins (in place)
    std::vector<float> testBlock_;
    std::mt19937 random_;
};

}  // namespace bm
