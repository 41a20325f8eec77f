#pragma once
// Applies the VITA-49 listener's context packets to AppState (main thread, one packet per
// call): a frequency or rate that moved by more than 1 becomes the tuning and rate; a large
// enough rate change also resets the span. Values that cannot be a real receiver's (not
// finite, not positive, beyond any receiver's range) are ignored with one warning per kind.

#include <optional>

namespace bm {

class AppState;

class VRTContextTracker {
public:
    static constexpr double kMaxFrequencyHz = 1e11;   // 100 GHz
    static constexpr double kMaxSampleRate = 1e10;    // 10 GS/s
    static constexpr double kMaxGainMagnitudeDb = 256;  // the field's own range

    void apply(AppState& state, std::optional<double> frequency, std::optional<double> sampleRate,
               std::optional<double> gain);
    // A new connect starts with nothing remembered.
    void reset() { *this = VRTContextTracker(); }

private:
    double lastFrequency_ = 0;
    double lastSampleRate_ = 0;
    bool warnedFrequency_ = false;
    bool warnedSampleRate_ = false;
    bool warnedGain_ = false;
};

}  // namespace bm
