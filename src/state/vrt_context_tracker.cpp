#include "state/vrt_context_tracker.h"

#include "platform/log.h"
#include "state/app_state.h"

#include <cmath>

namespace bm {
namespace {

// One warning per kind per connection: a stream of bad packets must not flood the log.
bool plausible(std::optional<double> v, bool positive, double limit, bool& warned, const char* what) {
    if (!v) return false;
    const bool ok = std::isfinite(*v) && (positive ? *v > 0 : true) && std::fabs(*v) <= limit;
    if (!ok && !warned) {
        warned = true;
        logf("VRT Receiver: ⚠️ ignoring context {} {}", what, *v);
    }
    return ok;
}

}  // namespace

void VRTContextTracker::apply(AppState& state, std::optional<double> frequency, std::optional<double> sampleRate,
                              std::optional<double> gain) {
    if (plausible(frequency, true, kMaxFrequencyHz, warnedFrequency_, "frequency") &&
        std::fabs(*frequency - lastFrequency_) > 1.0) {
        lastFrequency_ = *frequency;
        state.vrtContextFrequency = *frequency;
        state.centerFrequency = *frequency;
    }
    if (plausible(sampleRate, true, kMaxSampleRate, warnedSampleRate_, "sample rate") &&
        std::fabs(*sampleRate - lastSampleRate_) > 1.0) {
        const double previous = lastSampleRate_;
        lastSampleRate_ = *sampleRate;
        state.vrtContextSampleRate = *sampleRate;
        state.sampleRate = *sampleRate;
        if (previous == 0 || std::fabs(*sampleRate - previous) / previous > 0.001) state.span = *sampleRate;
    }
    if (plausible(gain, false, kMaxGainMagnitudeDb, warnedGain_, "gain")) state.vrtContextGain = *gain;
}

}  // namespace bm
