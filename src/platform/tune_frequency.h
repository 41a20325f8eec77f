#pragma once
// The one rule for a frequency that a peer (web API, rigctld) or a typed entry asks the receiver
// to tune to: finite and 1 Hz … 100 GHz. A source with narrower limits still clamps to its own
// afterwards; this rule only keeps out what no receiver can be tuned to (0 Hz from 1e-320, 1 THz).

#include "platform/number_format.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>

namespace bm {

inline constexpr double minTuneFrequencyHz = 1;
inline constexpr double maxTuneFrequencyHz = 100e9;

inline std::optional<double> checkTuneFrequency(double hz) {
    if (!std::isfinite(hz) || hz < minTuneFrequencyHz || hz > maxTuneFrequencyHz) return std::nullopt;
    return hz;
}

// Whole hertz for a receiver's frequency item: not finite or not above 0 → 0, above the rule's
// top → the top (which the network receivers' 40-bit item still carries).
inline std::uint64_t wholeHz(double hz) {
    return std::isfinite(hz) && hz > 0 ? static_cast<std::uint64_t>(std::min(hz, maxTuneFrequencyHz)) : 0;
}

// Hertz as text, read by the strict parser, then the rule above.
inline std::optional<double> parseTuneFrequency(std::string_view text) {
    const auto hz = parseDouble(text);
    return hz ? checkTuneFrequency(*hz) : std::nullopt;
}

}  // namespace bm
