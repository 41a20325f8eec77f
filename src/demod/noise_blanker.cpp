// NB1 (delay-line window blanker) and NB2 (raised-cosine fade blanker).
#include "demod/noise_blanker.h"

#include "platform/log.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace bm {

// Suppresses impulses by delaying the I/Q and muting the delayed signal once the undelayed input
// exceeds a multiple of its running average, so muting can begin before the impulse comes out.
// `setup` sizes and clears the state of both blankers, whichever mode is chosen, and must run
// before processing. `process` then picks one: the first cuts abruptly, the second steps through a
// fade state machine. Both carry their state across blocks.
void NoiseBlanker::setup(NBMode mode, float threshold, double sampleRate) {
    // Sizes below come from the rate; one that is not a positive finite number gives the
    // smallest blankers rather than undefined conversions.
    if (!(sampleRate > 0) || !std::isfinite(sampleRate)) sampleRate = 0;
    if (!std::isfinite(threshold)) threshold = 0;
    nbMode = mode;
    nbThreshold = threshold;
    nb1Width = 2;

    // NB1: 2 µs blanking, delay half of it, 5 ms magnitude window.
    nb1WidthSamples = std::clamp(static_cast<int>(sampleRate * 2e-6), 1, 4096);
    nb1DelaySamples = nb1WidthSamples / 2;
    // The triggering sample leaves the delay ring nb1DelaySamples + 1 samples later; the blank
    // must still be running then, or at low rates (width 1 or 2) the impulse slips through.
    nb1WidthSamples = std::max(nb1WidthSamples, nb1DelaySamples + 2);
    nb1MagSamples = std::max(static_cast<int>(static_cast<float>(sampleRate) * 0.005f), 1);
    // Folds the window length into the ratio, so the trigger needs no division per sample. A
    // sample must exceed about 200 / threshold times the average: 4 times at 50, 2 times at 100.
    nb1Ratio = threshold * 0.005f * static_cast<float>(nb1MagSamples);
    const std::size_t delayNeed = 2 * static_cast<std::size_t>(nb1DelaySamples) + 2;
    // One extra entry because the ring index runs from 0 to `nb1MagSamples` inclusive.
    const std::size_t magNeed = static_cast<std::size_t>(nb1MagSamples) + 1;
    // A large enough ring stays in use, wholly zeroed.
    if (nb1DelayBuf_.size() >= delayNeed) std::fill(nb1DelayBuf_.begin(), nb1DelayBuf_.end(), 0.0f);
    else nb1DelayBuf_.assign(delayNeed, 0.0f);
    if (nb1MagBuf_.size() >= magNeed) std::fill(nb1MagBuf_.begin(), nb1MagBuf_.end(), 0.0f);
    else nb1MagBuf_.assign(magNeed, 0.0f);
    nb1Dptr_ = nb1Mptr_ = 0;
    nb1BlankCounter_ = 0;
    // Must be cleared together with the ring, since the sum is kept by subtracting the entries
    // that leave it.
    nb1MagAveSum_ = 0;

    // NB2: 100 µs fades, zero and hang times.
    nb2SampleRate = sampleRate;
    const int c = static_cast<int>(sampleRate * 0.0001);
    // At 2.4 MS/s each count is 240. Above 5 MS/s the cap of 500 applies and the times get
    // shorter. The caps also keep the line to at most 1001 entries, within the 2048 allocated.
    nb2TransCount = std::clamp(c, 2, 500);
    nb2HangCount = std::clamp(c, 1, 500);
    nb2AdvCount = std::clamp(c, 1, 500);
    nb2DlineSize = nb2AdvCount + nb2TransCount + 1;
    if (nb2Dline_.empty()) nb2Dline_.assign(2 * kNB2DlineEntries, 0.0f);
    std::fill_n(nb2Dline_.begin(), 2 * (nb2TransCount + nb2AdvCount + 1), 0.0f);
    // Writing starts one slot behind reading in the ring, which delays the signal by fade plus
    // advance: 480 samples at 2.4 MS/s.
    nb2InIdx_ = nb2TransCount + nb2AdvCount;
    nb2OutIdx_ = 0;
    nb2Coef_ = static_cast<float>(std::numbers::pi / nb2TransCount);
    nb2Wave_.resize(static_cast<std::size_t>(nb2TransCount) + 1);
    // Half a cosine from +0.5 to −0.5. Adding 0.5 gives the fade-out from 1 to 0; subtracting it
    // from 0.5 gives the fade-in.
    for (int i = 0; i <= nb2TransCount; ++i)
        nb2Wave_[static_cast<std::size_t>(i)] = 0.5f * std::cos(nb2Coef_ * static_cast<float>(i));
    // Average with a 50 ms time constant. At rate 0 the exponential of minus infinity is 0, so the
    // average simply equals the current magnitude.
    nb2BackMult = std::exp(-1.0 / (sampleRate * 0.05));
    nb2OmBackMult = 1.0 - nb2BackMult;
    // Multiple of the average that triggers: 20 at threshold 0, 11 at 50 and 2 at 100.
    nb2Threshold = threshold / -100.0f * 18.0f + 20.0f;
    nb2State_ = 0;
    nb2Count_ = 0;
    // Starts at 1 because an average near zero would make the first ordinary samples look like
    // impulses.
    nb2Avg_ = 1;
    nb2Power_ = 1;
    nb2Dtime_ = nb2Htime_ = nb2Itime_ = nb2Atime_ = 0;

    logLine(fmt::format("NB2 ANB: trans={} smp, adv={} smp, hang={} smp, thresh={:.1f}×, backmult={:.6f}, "
                        "dline={}, rate={} Hz",
                        nb2TransCount, nb2AdvCount, nb2HangCount, nb2Threshold, nb2BackMult, nb2DlineSize,
                        static_cast<long long>(sampleRate)));
}

void NoiseBlanker::process(float* iq, std::size_t count) {
    if (nbMode == NBMode::off) return;
    if (nbMode == NBMode::nb1) processNB1(iq, count);
    else processNB2(iq, count);
}

void NoiseBlanker::processNB1(float* iq, std::size_t count) {
    if (nb1DelayBuf_.empty() || nb1MagBuf_.empty()) return;
    float* delay = nb1DelayBuf_.data();
    float* mag = nb1MagBuf_.data();
    for (std::size_t i = 0; i < count; ++i) {
        const float xi = iq[2 * i], xq = iq[2 * i + 1];
        const float m = std::max(std::fabs(xi), std::fabs(xq));
        // Swaps the oldest magnitude for the newest, so the sum costs the same whatever the window
        // length.
        nb1MagAveSum_ = nb1MagAveSum_ - mag[nb1Mptr_] + m;
        mag[nb1Mptr_] = m;
        if (++nb1Mptr_ > nb1MagSamples) nb1Mptr_ = 0;

        const float di = delay[2 * nb1Dptr_], dq = delay[2 * nb1Dptr_ + 1];
        delay[2 * nb1Dptr_] = xi;
        delay[2 * nb1Dptr_ + 1] = xq;
        nb1Dptr_ = (nb1Dptr_ >= nb1DelaySamples) ? 0 : nb1Dptr_ + 1;

        // A further impulse restarts the full width. With width 4 and delay setting 2, the impulse
        // leaves the ring three samples after the trigger, on the fourth and last zeroed output.
        if (m * nb1Ratio > nb1MagAveSum_) nb1BlankCounter_ = nb1WidthSamples;
        if (nb1BlankCounter_ > 0) {
            --nb1BlankCounter_;
            iq[2 * i] = 0.0f;
            iq[2 * i + 1] = 0.0f;
        } else {
            iq[2 * i] = di;
            iq[2 * i + 1] = dq;
        }
    }
}

void NoiseBlanker::processNB2(float* iq, std::size_t count) {
    if (nb2Dline_.empty() || nb2DlineSize <= 0 || nb2Wave_.empty()) return;
    float* D = nb2Dline_.data();
    const int T = nb2TransCount, A = nb2AdvCount, H = nb2HangCount;
    for (std::size_t i = 0; i < count; ++i) {
        const float xi = iq[2 * i], xq = iq[2 * i + 1];
        const double mag = static_cast<double>(std::sqrt(xi * xi + xq * xq));
        nb2Avg_ = nb2BackMult * nb2Avg_ + nb2OmBackMult * mag;
        D[2 * nb2InIdx_] = xi;
        D[2 * nb2InIdx_ + 1] = xq;
        // Counts down to the moment the impulse leaves the delay line; a positive count means one
        // is still inside.
        if (nb2Avg_ * nb2Threshold < mag) nb2Count_ = T + A;

        const float yi = D[2 * nb2OutIdx_], yq = D[2 * nb2OutIdx_ + 1];
        float f = 1.0f;
        switch (nb2State_) {
            case 0:
                if (nb2Count_ > 0) {
                    nb2State_ = 1;
                    nb2Dtime_ = 0;
                    nb2Power_ = 1.0f;
                }
                break;
            case 1: {
                // Scaled by the gain at which the fade began, so a fade-out that interrupts a
                // fade-in continues without a jump.
                f = nb2Power_ * (nb2Wave_[static_cast<std::size_t>(nb2Dtime_)] + 0.5f);
                const int old = nb2Dtime_++;
                // The fade spans T + 1 samples, so the index covers 0 to T and stays inside the
                // table.
                if (old >= T) {
                    nb2State_ = 2;
                    nb2Atime_ = 0;
                }
                break;
            }
            case 2:
                f = 0.0f;
                if (++nb2Atime_ > A) nb2State_ = 3;
                break;
            case 3:
                // Going negative holds the output at zero until the pending impulse has left the
                // line, and then for the hang count.
                if (nb2Count_ > 0) nb2Htime_ = -nb2Count_;
                f = 0.0f;
                if (++nb2Htime_ > H) {
                    nb2State_ = 4;
                    nb2Itime_ = 0;
                }
                break;
            case 4:
                f = 0.5f - nb2Wave_[static_cast<std::size_t>(nb2Itime_)];
                // A new impulse during the fade-in turns it back into a fade-out from the gain
                // just reached.
                if (nb2Count_ > 0) {
                    nb2State_ = 1;
                    nb2Dtime_ = 0;
                    nb2Power_ = f;
                } else {
                    const int old = nb2Itime_++;
                    if (old >= T) nb2State_ = 0;
                }
                break;
            default:
                nb2State_ = 0;
                break;
        }
        // The gain applies to the delayed sample, so the output lags the input even when nothing
        // is blanked.
        iq[2 * i] = yi * f;
        iq[2 * i + 1] = yq * f;

        if (nb2Count_ > 0) --nb2Count_;
        if (++nb2InIdx_ >= nb2DlineSize) nb2InIdx_ = 0;
        if (++nb2OutIdx_ >= nb2DlineSize) nb2OutIdx_ = 0;
    }
}

}  // namespace bm
