// Normalised leaky LMS line enhancer.
#include "demod/lms_noise_reduction.h"

#include <algorithm>
#include <cmath>

namespace bm {

// Predicts each sample from older ones and outputs the prediction, adapting the weights by the
// prediction error. `configure` sizes the buffers and must precede `process`, which otherwise
// leaves samples untouched. The step size is atomic, so the strength can change while filtering
// runs.
float LMSNoiseReduction::stepForLevel(float level) {
    const float l = std::clamp(level, 0.0f, 100.0f);
    // Exponential scale: level 0 gives 1e-8, 50 about 7.1e-6 and 100 gives 0.005.
    return static_cast<float>(1e-8 * std::pow(500000.0, static_cast<double>(l) / 100.0));
}

void LMSNoiseReduction::configure(int taps, int delay, float level) {
    numTaps_ = std::min(std::max(taps, 16), 128);
    delay_ = std::min(std::max(delay, 2), 128);
    level_.store(std::clamp(level, 0.0f, 100.0f), std::memory_order_relaxed);
    mu_.store(stepForLevel(level), std::memory_order_relaxed);
    leakage_ = 0.01f;
    // Just long enough for the oldest tap. With 64 taps and delay 16 the taps reach 16 to 79
    // samples back in a ring of 80.
    delayLineLen_ = numTaps_ + delay_;
    delayLine_.assign(static_cast<std::size_t>(delayLineLen_), 0.0f);
    weights_.assign(static_cast<std::size_t>(numTaps_), 0.0f);
    delayIndex_ = 0;
    sigma_ = 1e-10f;
    adaptiveGamma_ = leakage_;
    // Stored last with release order, so a thread that sees true through `isConfigured` also sees
    // the sized buffers.
    isConfigured_.store(true, std::memory_order_release);
}

void LMSNoiseReduction::updateLevel(float level) {
    level_.store(std::clamp(level, 0.0f, 100.0f), std::memory_order_relaxed);
    mu_.store(stepForLevel(level), std::memory_order_relaxed);
}

void LMSNoiseReduction::reset() {
    if (!isConfigured()) return;
    std::fill(delayLine_.begin(), delayLine_.end(), 0.0f);
    std::fill(weights_.begin(), weights_.end(), 0.0f);
    delayIndex_ = 0;
    sigma_ = 1e-10f;
    adaptiveGamma_ = leakage_;
}

void LMSNoiseReduction::process(float* samples, std::size_t count) {
    if (!isConfigured() || numTaps_ < 1 || count == 0) return;
    // Loaded once per call; a level change applies from the next call.
    const float g = 2.0f * mu_.load(std::memory_order_relaxed);
    const int len = delayLineLen_;
    float* dl = delayLine_.data();
    float* w = weights_.data();
    for (std::size_t i = 0; i < count; ++i) {
        const float x = samples[i];
        dl[delayIndex_] = x;
        // Taps j = 0… read dl[delayIndex − delay − j] circularly: one or two contiguous runs
        // walking backwards.
        int start = delayIndex_ - delay_;
        // With index 5, delay 16 and length 80, −11 wraps to 69.
        if (start < 0) start += len;
        float y = 0.0f;
        {
            int p = start;
            for (int j = 0; j < numTaps_; ++j) {
                y += w[j] * dl[p];
                if (--p < 0) p += len;
            }
        }
        // Running mean power. Dividing the step by it makes adaptation independent of signal
        // level, and the floor avoids division by zero in silence.
        sigma_ = 0.999f * sigma_ + 0.001f * x * x;
        const float s = sigma_ <= 1e-10f ? 1e-10f : sigma_;
        const float e = x - y;
        const float gamma = adaptiveGamma_;
        // Leakage: slightly below 1, it lets weights decay unless the signal keeps renewing them.
        const float keep = 1.0f - g * gamma;
        const float step = g * e / s;
        {
            int p = start;
            for (int j = 0; j < numTaps_; ++j) {
                w[j] = keep * w[j] + step * dl[p];
                if (--p < 0) p += len;
            }
        }
        // Leakage follows the error relative to the power, within fixed bounds; the new value
        // applies from the next sample.
        adaptiveGamma_ = std::clamp(0.999f * gamma + 0.001f * leakage_ * e * e / s, 0.0001f, 10.0f);
        samples[i] = 2.0f * y;
        if (++delayIndex_ >= len) delayIndex_ = 0;
    }
}

}  // namespace bm
