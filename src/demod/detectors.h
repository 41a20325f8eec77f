#pragma once
// The demodulator's detectors, each a small block with its memory: FM discriminator, AM
// envelope, synchronous AM carrier loop, DC blocker and FM de-emphasis. They read interleaved
// I/Q and write one audio sample per complex sample.

#include <cstddef>

namespace bm {

// Phase step between consecutive samples (radians), scaled so `maxDeviation` gives ±1.
struct FmDiscriminator {
    float prevI = 0, prevQ = 0;
    float scale = 1;  // 1 / (2π · maxDeviation / rate)

    void configure(double maxDeviationHz, double rate);
    void reset() { prevI = prevQ = 0; }
    void process(const float* iq, float* out, std::size_t count);
};

// One-pole DC blocker y = w − z, w = α·z + x; α = exp(−2π·20 Hz / rate).
struct DcBlocker {
    float z = 0;
    float alpha = 0.99f;

    static float alphaFor(double rate);
    float step(float x) {
        const float w = alpha * z + x;
        const float y = w - z;
        z = w;
        return y;
    }
};

// Envelope |x| through the DC blocker.
struct AmDetector {
    DcBlocker dc;
    void process(const float* iq, float* out, std::size_t count);
};

// Second-order carrier loop (≈100 Hz natural frequency, damping 0.707, pull-in held to
// ±100 Hz); the in-phase part of the de-rotated signal through the DC blocker.
struct SamDetector {
    double phase = 0;      // rad
    double freq = 0;       // rad per sample
    double alpha = 0, beta = 0, freqLimit = 0;
    DcBlocker dc;

    void configure(double rate);
    void process(const float* iq, float* out, std::size_t count);
};

// 75 µs de-emphasis: y = (1 − α)·y + α·x, α = 1 − exp(−1 / (75 µs · rate)).
struct Deemphasis {
    float alpha = 0;
    float state = 0;

    void configure(double rate);
    void process(float* audio, std::size_t count);
};

}  // namespace bm
