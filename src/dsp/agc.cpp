/*
 * Turns each complex sample into a log10 level, tracks the peak of those levels over a sliding
 * window, and follows that peak with a fast and a slow average. The larger average sets the gain,
 * which is applied to a delayed copy of the input. setParameters converts user settings into
 * per-sample coefficients and lengths; processData first takes over any posted settings, then runs
 * the loop. The window is normally longer than the delay, so a strong sample still counts in the
 * peak when it leaves the delay line.
 */
#include "dsp/agc.h"

#include "platform/log.h"

#include <algorithm>
#include <cmath>

namespace bm {

namespace {
constexpr float kFloor = -8.0f;  // log10 magnitude of silence
}

AGC::AGC()
    : sigDelayBufI_(new float[bufferSize]()),
      sigDelayBufQ_(new float[bufferSize]()),
      magBuf_(new float[bufferSize]) {
    // Zero would mean full scale on this log scale, so the level window is filled with the floor
    // instead.
    std::fill(magBuf_.get(), magBuf_.get() + bufferSize, kFloor);
}

void AGC::clearRunningState() {
    std::fill(sigDelayBufI_.get(), sigDelayBufI_.get() + bufferSize, 0.0f);
    std::fill(sigDelayBufQ_.get(), sigDelayBufQ_.get() + bufferSize, 0.0f);
    std::fill(magBuf_.get(), magBuf_.get() + bufferSize, kFloor);
    hangTimer_ = 0;
    peak_ = kFloor;
    decayAve_ = attackAve_ = -5.0f;
    sigDelayPtr_ = magBufPos_ = 0;
}

bool AGC::setParameters(bool agcOn, bool useHang, int threshold, int manualGain, int slope,
                        int decay, float sampleRate) {
    return setParameters(
        AGCParameters{agcOn, useHang, threshold, manualGain, slope, decay, sampleRate});
}

bool AGC::setParameters(const AGCParameters& p) {
    // The negated comparison also rejects NaN. A decay of 0 is accepted: its exponentials become 0
    // and the coefficients 1, so the average follows at once.
    if (!(p.sampleRate > 0.0f) || !std::isfinite(p.sampleRate) || p.decay < 0) {
        logf("AGC: Invalid parameters: sample rate {} Hz, decay {} ms", p.sampleRate, p.decay);
        return false;
    }
    // The first call always configures, even with values equal to the initial ones.
    if (configured_ && p == params_) return true;
    // Must be compared before params_ is overwritten.
    const bool newRate = p.sampleRate != params_.sampleRate;
    params_ = p;
    configured_ = true;
    if (newRate) clearRunningState();

    // A setting of 100 is unity gain; 30 gives 10^−3.5, about 0.000316.
    manualAgcGain_ = std::pow(10.0f, (100.0f - float(p.manualGain)) / -20.0f);
    knee_ = float(p.threshold) / 20.0f;
    gainSlope_ = float(p.slope) / 100.0f;
    // The same formula as above the knee, evaluated at the knee, so the gain is continuous there.
    // A threshold of −100 with slope 0 gives 0.7 · 10^5 = 70000.
    fixedGain_ = 0.7f * std::pow(10.0f, knee_ * (gainSlope_ - 1.0f));

    const float fs = p.sampleRate;
    attackRiseAlpha_ = 1.0f - std::exp(-1.0f / (fs * 0.002f));
    attackFallAlpha_ = 1.0f - std::exp(-1.0f / (fs * 0.005f));
    const float d = fs * float(p.decay) * 0.001f;  // decay time in samples
    decayRiseAlpha_ = 1.0f - std::exp(-1.0f / (0.3f * d));
    // The cap keeps the conversion within the range of int.
    hangTime_ = static_cast<int>(std::min(d, 2.0e9f));
    // With hang, the wait replaces the slow decay, so the fall afterwards uses a fixed 50 ms.
    decayFallAlpha_ = p.useHang ? 1.0f - std::exp(-1.0f / (fs * 0.05f))
                                : 1.0f - std::exp(-1.0f / d);

    auto samples = [](float v) {
        return static_cast<int>(std::clamp(v, 1.0f, float(bufferSize - 1)));
    };
    // At 48000 S/s these are 720 and 864 samples. The clamp keeps both positions inside the
    // buffers, which shortens the times at high rates.
    delaySamples_ = samples(fs * 0.015f);
    windowSamples_ = samples(fs * 0.018f);
    // A shorter delay line or window must not leave its position outside.
    if (sigDelayPtr_ >= delaySamples_) sigDelayPtr_ = 0;
    if (magBufPos_ >= windowSamples_) magBufPos_ = 0;
    return true;
}

void AGC::processData(int64_t length, const float* inData, float* outData) {
    if (auto p = handoff_.take()) setParameters(*p);
    if (length <= 0) return;

    if (!params_.agcOn || !configured_) {
        // Fixed gain; an AGC never configured has gain 0.
        const float g = params_.agcOn ? 0.0f : manualAgcGain_;
        for (int64_t i = 0; i < 2 * length; ++i) outData[i] = inData[i] * g;
        return;
    }

    float* delayI = sigDelayBufI_.get();
    float* delayQ = sigDelayBufQ_.get();
    float* mag = magBuf_.get();
    for (int64_t n = 0; n < length; ++n) {
        const float i = inData[2 * n];
        const float q = inData[2 * n + 1];

        // The slot about to be overwritten holds the sample from delaySamples_ ago, so it is read
        // first.
        const float dI = delayI[sigDelayPtr_];
        const float dQ = delayQ[sigDelayPtr_];
        delayI[sigDelayPtr_] = i;
        delayQ[sigDelayPtr_] = q;
        if (++sigDelayPtr_ >= delaySamples_) sigDelayPtr_ = 0;

        const float m = std::log10(std::max(std::fabs(i), std::fabs(q)) + 1e-8f);

        const float oldest = mag[magBufPos_];
        mag[magBufPos_] = m;
        if (++magBufPos_ >= windowSamples_) magBufPos_ = 0;

        if (m > peak_) {
            // A full scan is needed only when the departing level was the peak. Exact float
            // comparison works because peak_ is a copy of a stored level or the floor, and the new
            // level is already in the window.
            peak_ = m;
        } else if (oldest == peak_) {
            // The maximum just left the window.
            peak_ = std::max(kFloor, *std::max_element(mag, mag + windowSamples_));
        }

        const float a = peak_ > attackAve_ ? attackRiseAlpha_ : attackFallAlpha_;
        attackAve_ = (1.0f - a) * attackAve_ + a * peak_;

        if (!params_.useHang) {
            const float b = peak_ > decayAve_ ? decayRiseAlpha_ : decayFallAlpha_;
            decayAve_ = (1.0f - b) * decayAve_ + b * peak_;
        } else if (peak_ > decayAve_) {
            decayAve_ = (1.0f - decayRiseAlpha_) * decayAve_ + decayRiseAlpha_ * peak_;
            // Only a peak above the average restarts the hang; once it has run out, the fall
            // continues until then.
            hangTimer_ = 0;
        } else if (hangTimer_ >= hangTime_) {
            decayAve_ = (1.0f - decayFallAlpha_) * decayAve_ + decayFallAlpha_ * peak_;
        } else {
            ++hangTimer_;
        }

        const float level = std::max(attackAve_, decayAve_);
        // With slope 0 a level of −2 (amplitude 0.01) gets a gain of 70 and comes out at 0.7; a
        // slope of 100 % leaves the gain at 0.7.
        const float g = level <= knee_ ? fixedGain_
                                       : 0.7f * std::pow(10.0f, level * (gainSlope_ - 1.0f));
        outData[2 * n] = dI * g;
        outData[2 * n + 1] = dQ * g;
    }
}

}  // namespace bm
