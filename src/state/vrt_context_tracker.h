#pragma once
// Applies the VITA-49 listener's context packets to AppState (main thread, one packet per
// call): a frequency or rate that moved by more than 1 becomes the tuning and rate; a large
// enough rate change also resets the span. Values no receiver sends (a rate outside
// (0, 200 MS/s], a frequency the tuning rule refuses, anything not finite) are counted and
// ignored, with one warning per kind.

#include <optional>

namespace bm {

class AppState;

class VRTContextTracker {
public:
    static constexpr double kMaxSampleRate = 200e6;   // S/s
    static constexpr double kMaxGainMagnitudeDb = 256;  // the field's own range

    void apply(AppState& state, std::optional<double> frequency, std::optional<double> sampleRate,
               std::optional<double> gain);
    // A new connect starts with nothing remembered.
    void reset() { *this = VRTContextTracker(); }
    // Context values refused since the last reset.
    long ignoredCount() const { return ignored_; }

private:
    double lastFrequency_ = 0;
    double lastSampleRate_ = 0;
    bool warnedFrequency_ = false;
    bool warnedSampleRate_ = false;
    bool warnedGain_ = false;
    long ignored_ = 0;
};

}  // namespace bm
