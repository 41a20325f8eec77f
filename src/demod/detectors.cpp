// FM, AM and SAM detectors, DC blocker and de-emphasis.
#include "demod/detectors.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace bm {

void FmDiscriminator::configure(double maxDeviationHz, double rate) {
    // For example, 5000 Hz deviation at a rate of 48000 gives 0.654 rad per sample at full
    // deviation, so scale is about 1.53.
    scale = static_cast<float>(1.0 / (2.0 * std::numbers::pi * maxDeviationHz / rate));
}

void FmDiscriminator::process(const float* iq, float* out, std::size_t count) {
    float pI = prevI, pQ = prevQ;
    for (std::size_t i = 0; i < count; ++i) {
        const float I = iq[2 * i], Q = iq[2 * i + 1];
        // Angle of the current sample times the conjugate of the previous one; amplitude cancels,
        // and after reset the first output is 0.
        out[i] = std::atan2(pI * Q - pQ * I, pI * I + pQ * Q);
        pI = I;
        pQ = Q;
    }
    // Carried over so that the first step of the next block spans the block boundary.
    prevI = pI;
    prevQ = pQ;
    const float s = scale;
    for (std::size_t i = 0; i < count; ++i) out[i] *= s;
}

float DcBlocker::alphaFor(double rate) { return static_cast<float>(std::exp(-125.66370614359172 / rate)); }

void AmDetector::process(const float* iq, float* out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const float I = iq[2 * i], Q = iq[2 * i + 1];
        out[i] = dc.step(std::sqrt(I * I + Q * Q));
    }
}

void SamDetector::configure(double rate) {
    // Restarts the loop only; the alpha and memory of dc stay as they are.
    phase = 0;
    freq = 0;
    const double w = 628.3185307179587 / rate;
    alpha = 1.414 * w;
    beta = w * w;
    freqLimit = w;
}

void SamDetector::process(const float* iq, float* out, std::size_t count) {
    constexpr double kTwoPi = 2.0 * std::numbers::pi;
    for (std::size_t i = 0; i < count; ++i) {
        const double I = iq[2 * i], Q = iq[2 * i + 1];
        const double c = std::cos(phase), s = std::sin(phase);
        const double re = I * c + Q * s;
        const double im = Q * c - I * s;
        // With signed zeros atan2 can return ±π, so a silent input would kick the loop without
        // this test.
        const double err = (re == 0.0 && im == 0.0) ? 0.0 : std::atan2(im, re);
        const double f = freq + beta * err;
        double p = phase + alpha * err + f;  // this sample's step uses the unclamped frequency
        freq = std::clamp(f, -freqLimit, freqLimit);
        // One wrap is enough: err is at most π, so at 48 kHz a step stays below 0.08 rad.
        if (p > kTwoPi) p -= kTwoPi;
        else if (p < 0.0) p += kTwoPi;
        phase = p;
        out[i] = dc.step(static_cast<float>(re));
    }
}

void Deemphasis::configure(double rate) {
    // At 48 kHz alpha is about 0.242.
    alpha = static_cast<float>(1.0 - std::exp(-13333.333333333334 / rate));
    state = 0;
}

void Deemphasis::process(float* audio, std::size_t count) {
    const float a = alpha;
    float y = state;
    for (std::size_t i = 0; i < count; ++i) {
        // The weights sum to 1, so a constant input passes at unity gain.
        y = (1.0f - a) * y + a * audio[i];
        audio[i] = y;
    }
    state = y;
}

}  // namespace bm
