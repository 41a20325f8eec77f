#pragma once
// Audio squelch of the demodulated signal: a carrier squelch on the smoothed pre-AGC level (all
// modes but FM) and a noise squelch on the high-passed audio (FM), each with a hold time and a
// gain ramp (3 ms open, 50 ms close). Settings come from the main thread; the rest runs on the
// demodulation thread once per block.

#include <atomic>
#include <cstddef>
#include <vector>

namespace bm {

class Squelch {
public:
    static constexpr int kHighPassTaps = 63;

    // Sets the ramps, hold time and noise filter for audio at `audioRate` (S/s) and closes the
    // squelch with its gain at 1. A rate that is not finite and positive is refused (false):
    // the noise squelch is then skipped and the ramps are instant.
    bool configure(double audioRate);

    // Main thread: enabled, carrier threshold (dB) and control position 0…99 (FM noise squelch).
    void update(bool enabled, float thresholdDb, float rawLevel);

    // Once per block with the channel's pre-AGC RMS level (linear): smooths it in dB.
    void measure(float preAGCLevel);

    // Applies the squelch to `count` audio samples in place; `fmNoiseSquelch` picks the FM noise
    // squelch, otherwise the carrier squelch. Does nothing while disabled.
    void process(float* audio, std::size_t count, bool fmNoiseSquelch);

    bool isOpen() const { return squelchOpen_; }
    float gain() const { return squelchGain_; }
    float smoothedLevel() const { return squelchSmoothedLevel_.load(std::memory_order_relaxed); }
    float noiseAverage() const { return noiseSquelchAve_; }
    float noiseThreshold() const { return noiseSquelchThreshold_; }
    const std::vector<float>& highPassTaps() const { return noiseSquelchHPCoeffs_; }

    // 63-tap windowed-sinc high-pass with its corner at 4 kHz for audio at `audioRate`.
    static std::vector<float> designHighPass(double audioRate);

private:
    void carrier(std::size_t count);
    void noise(const float* audio, std::size_t count);
    void ramp(float* audio, std::size_t count);

    std::atomic<bool> squelchEnabled_{false};
    std::atomic<float> squelchThreshold_{-40.0f};
    std::atomic<float> squelchRawLevel_{0.0f};
    std::atomic<float> squelchSmoothedLevel_{-200.0f};
    float squelchGain_ = 1;
    float squelchAttackRate_ = 0;
    float squelchReleaseRate_ = 0;
    bool squelchOpen_ = false;
    long squelchHoldSamples_ = 0;
    long squelchHoldDuration_ = 0;
    std::vector<float> noiseSquelchHPCoeffs_;
    std::vector<float> noiseSquelchHPState_;  // newest first
    float noiseSquelchAve_ = 0;
    float noiseSquelchAlpha_ = 0.001f;
    float noiseSquelchThreshold_ = 0.25f;
    static constexpr float kNoiseSquelchMax = 0.5f;
    static constexpr float kNoiseSquelchHysteresis = 0.02f;
};

}  // namespace bm
