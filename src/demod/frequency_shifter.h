#pragma once
// Moves the wanted channel to zero frequency: multiplies by e^(jφ) with φ stepping by
// −2π·shift/rate per sample. The phasor is advanced by complex multiplication and re-anchored
// with an exact sine and cosine every few hundred samples, so it tracks the double-precision
// phase to about 1e-12 without a sine per sample.

#include <cstddef>

namespace bm {

class FrequencyShifter {
public:
    // Shifts `count` complex samples (interleaved I/Q) from `in` to `out` (may be the same
    // buffer). Below 0.1 Hz the samples are copied unchanged and the phase is left alone.
    void process(const float* in, float* out, std::size_t count, double shiftHz, double sampleRate);

    double phase() const { return phase_; }
    void reset() { phase_ = 0; }

private:
    double phase_ = 0;  // rad, within ±2π
};

}  // namespace bm
