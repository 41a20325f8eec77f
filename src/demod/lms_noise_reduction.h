#pragma once
// Adaptive line enhancer: a normalised, leaky LMS predictor that passes what stays correlated
// over a short delay (tones, voiced speech) and leaves uncorrelated noise in the discarded error.

#include <atomic>
#include <cstddef>
#include <vector>

namespace bm {

class LMSNoiseReduction {
public:
    // Taps clamped to 16…128, delay (samples) to 2…128, level (strength) to 0…100. Clears the
    // history. Call only before the demodulation thread runs or while not yet configured.
    void configure(int taps, int delay, float level);

    // Changes the strength (0…100) and keeps the weights; safe while `process` runs elsewhere.
    void updateLevel(float level);

    // Filters `count` samples in place; untouched until configured.
    void process(float* samples, std::size_t count);

    // Clears history, weights and adaptation (only when configured).
    void reset();

    float level() const { return level_.load(std::memory_order_relaxed); }
    bool isConfigured() const { return isConfigured_.load(std::memory_order_acquire); }

    int numTaps() const { return numTaps_; }
    int delay() const { return delay_; }
    int delayLineLen() const { return delayLineLen_; }
    float mu() const { return mu_.load(std::memory_order_relaxed); }
    float adaptiveGamma() const { return adaptiveGamma_; }
    const std::vector<float>& weights() const { return weights_; }

    // 1e-8 × 500000^(level/100), level clamped to 0…100.
    static float stepForLevel(float level);

private:
    int numTaps_ = 64;
    int delay_ = 16;
    std::atomic<float> mu_{0.0005f};
    float leakage_ = 0.01f;
    std::atomic<float> level_{50.0f};
    std::vector<float> delayLine_;
    std::vector<float> weights_;
    int delayIndex_ = 0;
    int delayLineLen_ = 0;
    float sigma_ = 1e-10f;
    float adaptiveGamma_ = 0.01f;
    std::atomic<bool> isConfigured_{false};
};

}  // namespace bm
