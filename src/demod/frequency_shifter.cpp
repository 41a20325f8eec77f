// Phasor-recurrence frequency shifter.
#include "demod/frequency_shifter.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace bm {

void FrequencyShifter::process(const float* in, float* out, std::size_t count, double shiftHz, double sampleRate) {
    if (std::fabs(shiftHz) < 0.1 || !(sampleRate > 0)) {
        if (in != out) std::copy(in, in + 2 * count, out);
        return;
    }
    constexpr std::size_t kAnchor = 256;
    const double w = -2.0 * std::numbers::pi * shiftHz / sampleRate;
    const double stepRe = std::cos(w), stepIm = std::sin(w);
    for (std::size_t base = 0; base < count; base += kAnchor) {
        const std::size_t end = std::min(count, base + kAnchor);
        const double phi = phase_ + w * static_cast<double>(base);
        double pr = std::cos(phi), pi = std::sin(phi);
        for (std::size_t i = base; i < end; ++i) {
            const double I = in[2 * i], Q = in[2 * i + 1];
            out[2 * i] = static_cast<float>(I * pr - Q * pi);
            out[2 * i + 1] = static_cast<float>(I * pi + Q * pr);
            const double nr = pr * stepRe - pi * stepIm;
            pi = pr * stepIm + pi * stepRe;
            pr = nr;
        }
    }
    phase_ = std::fmod(phase_ + w * static_cast<double>(count), 2.0 * std::numbers::pi);
}

}  // namespace bm
