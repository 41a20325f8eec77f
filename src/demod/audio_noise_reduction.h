#pragma once
// The demodulated audio's noise reduction: the LMS line enhancer (any mode but 2) or the
// spectral reducer (mode 2). Settings come from the main thread; `process` runs on the
// demodulation thread, which alone creates and releases the spectral reducer, at the rate of
// the audio it is given.

#include "demod/lms_noise_reduction.h"
#include "demod/spectral_nr.h"

#include <atomic>
#include <cstddef>
#include <memory>

namespace bm {

class AudioNoiseReduction {
public:
    static constexpr int kSpectralMode = 2;
    static constexpr int kSpectralFftSize = 256;
    static constexpr int kLmsTaps = 64;
    static constexpr int kLmsDelay = 16;

    // Main thread. on: noise reduction on; level 0…100 (LMS strength); mode 2 = spectral, any
    // other = LMS. The LMS reducer is configured the first time, later only its level changes.
    void update(bool on, float level, int mode);

    // Demodulation thread: filters `count` samples at `audioRate` (S/s) in place. The spectral
    // reducer is made (and reset) for that rate when first needed or when the rate changes, and
    // released once noise reduction is switched off.
    void process(float* audio, std::size_t count, double audioRate);

    bool enabled() const { return nrEnabled_.load(std::memory_order_acquire); }
    int mode() const { return nrMode_.load(std::memory_order_relaxed); }
    LMSNoiseReduction& lms() { return noiseReduction_; }
    // Demodulation thread (or tests) only.
    const SpectralNR* spectral() const { return spectralNR_.get(); }

private:
    std::atomic<bool> nrEnabled_{false};
    std::atomic<int> nrMode_{1};
    LMSNoiseReduction noiseReduction_;
    std::unique_ptr<SpectralNR> spectralNR_;
};

}  // namespace bm
