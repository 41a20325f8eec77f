// Phasor-recurrence frequency shifter.
#include "demod/frequency_shifter.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace bm {

// Rotates interleaved I/Q by a phase that runs on from call to call, so consecutive blocks join
// without a jump. The step table is rebuilt only when shift or rate changes; each run then
// combines its exact starting phasor with the table.
void FrequencyShifter::process(const float* in, float* out, std::size_t count, double shiftHz, double sampleRate) {
    if (std::fabs(shiftHz) < 0.1 || !(sampleRate > 0)) {
        if (in != out) std::copy(in, in + 2 * count, out);
        return;
    }
    const double w = -2.0 * std::numbers::pi * shiftHz / sampleRate;
    if (w != tableStep_) {
        for (std::size_t i = 0; i < kRun; ++i) {
            tableRe_[i] = std::cos(w * static_cast<double>(i));
            tableIm_[i] = std::sin(w * static_cast<double>(i));
        }
        tableStep_ = w;
    }
    const double* tr = tableRe_.data();
    const double* ti = tableIm_.data();
    for (std::size_t base = 0; base < count; base += kRun) {
        const std::size_t len = std::min(count - base, kRun);
        const double phi = phase_ + w * static_cast<double>(base);
        const double br = std::cos(phi), bi = std::sin(phi);
        const float* x = in + 2 * base;
        float* y = out + 2 * base;
        for (std::size_t i = 0; i < len; ++i) {
            const double pr = br * tr[i] - bi * ti[i];
            const double pi = br * ti[i] + bi * tr[i];
            // Both parts are read before either is written, which makes in-place use work.
            const double I = x[2 * i], Q = x[2 * i + 1];
            y[2 * i] = static_cast<float>(I * pr - Q * pi);
            y[2 * i + 1] = static_cast<float>(I * pi + Q * pr);
        }
    }
    // Wrapped to keep precision over long runs; `fmod` keeps the sign. Five steps of −π/2 give
    // −5π/2, stored as −π/2.
    phase_ = std::fmod(phase_ + w * static_cast<double>(count), 2.0 * std::numbers::pi);
}

}  // namespace bm
