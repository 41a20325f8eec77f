#include "dsp/doppler_nco.h"

#include <algorithm>
#include <cmath>

namespace bm {

namespace {
// Samples between exact sin/cos evaluations; in between the oscillator is advanced by complex
// multiplication in double precision, which drifts by about 1e-14 over a run, far below the
// single-precision output.
constexpr int64_t kResyncSamples = 64;
}  // namespace

void DopplerNCO::apply(float* buffer, int64_t complexSamples, double sampleRate,
                       double frequencyHz, double rateHzPerSec) {
    if (resetRequested_.load(std::memory_order_acquire) &&
        resetRequested_.exchange(false, std::memory_order_acq_rel)) {
        phase = 0.0;
    }
    if ((frequencyHz == 0.0 && rateHzPerSec == 0.0) || !(sampleRate > 0.0)) return;
    constexpr double twoPi = 2.0 * M_PI;
    if (complexSamples <= 0) {
        phase = std::fmod(phase, twoPi);
        return;
    }
    const double k = twoPi / sampleRate;
    const double d = rateHzPerSec / sampleRate;  // frequency step per sample [Hz]
    // Ratio between successive per-sample phase steps (the ramp).
    const double rampRe = std::cos(k * d), rampIm = std::sin(k * d);
    double f = frequencyHz;
    double ph = phase;
    int64_t n = 0;
    while (n < complexSamples) {
        // Sample n's phase advances before it is rotated.
        ph += k * f;
        double pRe = std::cos(ph), pIm = std::sin(ph);
        double stepRe = std::cos(k * (f + d)), stepIm = std::sin(k * (f + d));
        const int64_t end = std::min(n + kResyncSamples, complexSamples);
        for (;;) {
            const float c = static_cast<float>(pRe);
            const float s = static_cast<float>(pIm);
            const float i = buffer[2 * n];
            const float q = buffer[2 * n + 1];
            buffer[2 * n] = i * c + q * s;
            buffer[2 * n + 1] = q * c - i * s;
            f += d;
            if (++n == end) break;
            ph += k * f;
            const double re = pRe * stepRe - pIm * stepIm;
            pIm = pRe * stepIm + pIm * stepRe;
            pRe = re;
            const double sr = stepRe * rampRe - stepIm * rampIm;
            stepIm = stepRe * rampIm + stepIm * rampRe;
            stepRe = sr;
        }
    }
    phase = std::fmod(ph, twoPi);
}

}  // namespace bm
