/*
 * Takes the optional values of one context packet into the application state. Each value first
 * passes plausible, which counts and refuses bad ones; frequency and rate must then differ by more
 * than 1 from the last value applied, so smaller jitter does not move the tuning.
 */
#include "state/vrt_context_tracker.h"

#include "platform/log.h"
#include "platform/tune_frequency.h"
#include "state/app_state.h"

#include <cmath>

namespace bm {
namespace {

// One warning per kind per connection: a stream of bad packets must not flood the log.
bool plausible(std::optional<double> v, double min, bool minIncluded, double max, bool& warned, long& ignored,
               const char* what) {
    // An absent value is neither counted nor warned about.
    if (!v) return false;
    const bool ok = std::isfinite(*v) && (minIncluded ? *v >= min : *v > min) && *v <= max;
    if (!ok) {
        ++ignored;
        if (!warned) {
            warned = true;
            logf("VRT Receiver: ⚠️ ignoring context {} {}", what, *v);
        }
    }
    return ok;
}

}  // namespace

void VRTContextTracker::apply(AppState& state, std::optional<double> frequency, std::optional<double> sampleRate,
                              std::optional<double> gain) {
    if (plausible(frequency, minTuneFrequencyHz, true, maxTuneFrequencyHz, warnedFrequency_, ignored_, "frequency") &&
        std::fabs(*frequency - lastFrequency_) > 1.0) {
        lastFrequency_ = *frequency;
        state.vrtContextFrequency = *frequency;
        state.centerFrequency = *frequency;
    }
    if (plausible(sampleRate, 0, false, kMaxSampleRate, warnedSampleRate_, ignored_, "sample rate") &&
        std::fabs(*sampleRate - lastSampleRate_) > 1.0) {
        const double previous = lastSampleRate_;
        lastSampleRate_ = *sampleRate;
        state.vrtContextSampleRate = *sampleRate;
        state.sampleRate = *sampleRate;
        // The first rate has no previous one to divide by and sets the span. From 2,000,000 to
        // 2,001,000 the change is 0.0005, so the span stays; from 2,000,000 to 2,010,000 it is
        // 0.005 and the span follows.
        if (previous == 0 || std::fabs(*sampleRate - previous) / previous > 0.001) state.span = *sampleRate;
    }
    if (plausible(gain, -kMaxGainMagnitudeDb, true, kMaxGainMagnitudeDb, warnedGain_, ignored_, "gain"))
        state.vrtContextGain = *gain;
}

}  // namespace bm
