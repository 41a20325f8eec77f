#pragma once
// The one rule for a frequency that a peer (web API, rigctld) or a typed entry asks the receiver
// to tune to: finite and 1 Hz … 100 GHz. A source with narrower limits still clamps to its own
// afterwards; this rule only keeps out what no receiver can be tuned to (0 Hz from 1e-320, 1 THz).

#include "platform/number_format.h"

#include <cmath>
#include <optional>
#include <string_view>

namespace bm {

inline constexpr double minTuneFrequencyHz = 1;
inline constexpr double maxTuneFrequencyHz = 100e9;

inline std::optional<double> checkTuneFrequency(double hz) {
    if (!std::isfinite(hz) || hz < minTuneFrequencyHz || hz > maxTuneFrequencyHz) return std::nullopt;
    return hz;
}

// Hertz as text, read by the strict parser, then the rule above.
inline std::optional<double> parseTuneFrequency(std::string_view text) {
    const auto hz = parseDouble(text);
    return hz ? checkTuneFrequency(*hz) : std::nullopt;
}

}  // namespace bm
