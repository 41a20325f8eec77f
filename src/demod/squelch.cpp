// Carrier and FM noise squelch with hold time and gain ramp.
#include "demod/squelch.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace bm {

// Builds a low-pass first, then negates it and adds a unit impulse at the middle tap, which leaves
// what the low-pass would remove. This needs an odd tap count, so that a true centre exists (index
// 31 of 63).
std::vector<float> Squelch::designHighPass(double audioRate) {
    std::vector<float> h(kHighPassTaps);
    const double fc = 4000.0 / audioRate;
    for (int n = 0; n < kHighPassTaps; ++n) {
        const int k = n - kHighPassTaps / 2;
        // The centre tap takes the limit of the sinc, because the general formula would divide
        // zero by zero there.
        double lp = k == 0 ? 2.0 * fc : std::sin(2.0 * std::numbers::pi * fc * k) / (std::numbers::pi * k);
        // Blackman window. Its 62 is kHighPassTaps − 1 written out, so a different tap count must
        // change both cosines as well.
        const double w = 0.42 - 0.5 * std::cos(2.0 * std::numbers::pi * n / 62.0) +
                         0.08 * std::cos(4.0 * std::numbers::pi * n / 62.0);
        h[static_cast<std::size_t>(n)] = static_cast<float>(-lp * w);
    }
    h[kHighPassTaps / 2] += 1.0f;
    return h;
}

bool Squelch::configure(double audioRate) {
    squelchGain_ = 1;
    squelchOpen_ = false;
    squelchSmoothedLevel_.store(-200.0f, std::memory_order_relaxed);
    squelchHoldSamples_ = 0;
    if (!(audioRate > 0) || !std::isfinite(audioRate)) {
        // A step of 1 covers the whole gain range in a single sample.
        squelchAttackRate_ = squelchReleaseRate_ = 1.0f;
        squelchHoldDuration_ = 0;
        // The empty coefficient vector is what process() tests to skip the noise squelch.
        noiseSquelchHPCoeffs_.clear();
        return false;
    }
    // Gain step per sample: at 48000 S/s the opening ramp takes 144 samples and the closing ramp
    // 2400.
    squelchAttackRate_ = static_cast<float>(1.0 / (0.003 * audioRate));
    squelchReleaseRate_ = static_cast<float>(1.0 / (0.05 * audioRate));
    squelchHoldDuration_ = static_cast<long>(std::floor(0.5 * audioRate));
    noiseSquelchHPCoeffs_ = designHighPass(audioRate);
    noiseSquelchHPState_.assign(kHighPassTaps, 0.0f);
    noiseSquelchAlpha_ = static_cast<float>(1.0 - std::exp(-1.0 / (0.02 * audioRate)));
    // Starts at the highest possible threshold, so the noise squelch stays shut until the average
    // has really fallen.
    noiseSquelchAve_ = 0.5f;
    return true;
}

void Squelch::update(bool enabled, float thresholdDb, float rawLevel) {
    squelchThreshold_.store(thresholdDb, std::memory_order_relaxed);
    squelchRawLevel_.store(rawLevel, std::memory_order_relaxed);
    // Stored last with release order: when process() reads this flag with acquire, the threshold
    // and level written before it are visible too.
    squelchEnabled_.store(enabled, std::memory_order_release);
}

void Squelch::measure(float preAGCLevel) {
    // −200 dB is exactly the value at 1e-10, so the floor joins the curve without a step and log10
    // never sees zero.
    const float dB = preAGCLevel > 1e-10f ? 20.0f * std::log10(preAGCLevel) : -200.0f;
    const float s = squelchSmoothedLevel_.load(std::memory_order_relaxed);
    // The weight applies per call, so the smoothing time follows the block length. From −200 with
    // a steady −40 dB input, the first calls give −184 and −169.6.
    squelchSmoothedLevel_.store(0.9f * s + 0.1f * dB, std::memory_order_relaxed);
}

void Squelch::process(float* audio, std::size_t count, bool fmNoiseSquelch) {
    if (!squelchEnabled_.load(std::memory_order_acquire) || count == 0) return;
    if (fmNoiseSquelch) {
        if (noiseSquelchHPCoeffs_.empty()) return;
        noise(audio, count);
    } else {
        carrier(count);
    }
    ramp(audio, count);
}

// Opens above the threshold; closes after the hold time at or below threshold − 3 dB.
void Squelch::carrier(std::size_t count) {
    const float T = squelchThreshold_.load(std::memory_order_relaxed);
    const float S = smoothedLevel();
    if (squelchOpen_) {
        // With a threshold of −40, an open squelch refills its hold time while the level is above
        // −43.
        if (T - 3.0f < S) {
            squelchHoldSamples_ = squelchHoldDuration_;
        } else {
            squelchHoldSamples_ -= static_cast<long>(count);
            if (squelchHoldSamples_ <= 0) {
                squelchOpen_ = false;
                squelchHoldSamples_ = 0;
            }
        }
    } else if (T < S) {
        squelchOpen_ = true;
        squelchHoldSamples_ = squelchHoldDuration_;
    }
}

// Opens while the audio above 4 kHz (discriminator noise) is quiet enough.
void Squelch::noise(const float* audio, std::size_t count) {
    float* state = noiseSquelchHPState_.data();
    const float* h = noiseSquelchHPCoeffs_.data();
    float ave = noiseSquelchAve_;
    for (std::size_t i = 0; i < count; ++i) {
        // Shifts the history by one sample so that h[j] meets the input from j samples ago; the
        // history carries over between blocks.
        std::move_backward(state, state + kHighPassTaps - 1, state + kHighPassTaps);
        state[0] = audio[i];
        float y = 0;
        for (int j = 0; j < kHighPassTaps; ++j) y += h[j] * state[j];
        ave = (1.0f - noiseSquelchAlpha_) * ave + noiseSquelchAlpha_ * std::fabs(y);
    }
    noiseSquelchAve_ = ave;
    const float P = squelchRawLevel_.load(std::memory_order_relaxed);
    // Turning the control up demands quieter noise: position 0 gives 0.5, 49.5 gives 0.25 and 99
    // gives 0. The cap keeps the threshold from going negative.
    noiseSquelchThreshold_ = P <= 0 ? kNoiseSquelchMax : kNoiseSquelchMax - std::min(P, 99.0f) * kNoiseSquelchMax / 99.0f;
    if (squelchOpen_) {
        if (ave >= noiseSquelchThreshold_ + kNoiseSquelchHysteresis) {
            squelchHoldSamples_ -= static_cast<long>(count);
            if (squelchHoldSamples_ <= 0) {
                squelchOpen_ = false;
                squelchHoldSamples_ = 0;
            }
        } else {
            squelchHoldSamples_ = squelchHoldDuration_;
        }
    } else if (ave < noiseSquelchThreshold_ - kNoiseSquelchHysteresis) {
        squelchOpen_ = true;
        squelchHoldSamples_ = squelchHoldDuration_;
    }
}

void Squelch::ramp(float* audio, std::size_t count) {
    float g = squelchGain_;
    for (std::size_t i = 0; i < count; ++i) {
        // Moves on from the current gain, so a change of state in mid-ramp causes no jump.
        g = squelchOpen_ ? std::min(g + squelchAttackRate_, 1.0f) : std::max(g - squelchReleaseRate_, 0.0f);
        audio[i] *= g;
    }
    squelchGain_ = g;
}

}  // namespace bm
