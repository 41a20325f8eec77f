#pragma once
// Moves the wanted channel to zero frequency: multiplies by e^(jφ) with φ stepping by
// −2π·shift/rate per sample. Each run of 256 samples takes an exact sine and cosine of its first
// phase times a table of e^(j·ω·i) kept for the current step, so every sample's phasor is
// exact to double rounding without a sine per sample, and the loop vectorises.

#include <array>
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
    static constexpr std::size_t kRun = 256;
    double phase_ = 0;  // rad, within ±2π
    double tableStep_ = 0;  // ω the table was built for; 0 = none
    std::array<double, kRun> tableRe_{}, tableIm_{};
};

}  // namespace bm
