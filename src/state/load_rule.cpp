/*
 * Checks one stored number or text against a rule's kind and bounds. For a number, apply hands
 * back the value to store, perhaps pulled into range, or nothing; for a text, acceptsText answers
 * yes or no. describe words the same domain for people, so a new kind needs a case in both
 * switches.
 */
#include "state/load_rule.h"

#include "platform/socket.h"
#include "platform/tune_frequency.h"

#include <fmt/format.h>

#include <algorithm>

namespace bm {

std::optional<double> LoadRule::apply(double v) const {
    // Must come before the switch: std::clamp would hand a NaN straight back, as every comparison
    // with it is false.
    if (!std::isfinite(v)) return std::nullopt;
    switch (kind) {
    case Kind::any:
    case Kind::custom:
    case Kind::nonEmpty:
    case Kind::host:
    case Kind::ipv4: return v;
    case Kind::range: return (v >= lo && v <= hi) ? std::optional(v) : std::nullopt;
    case Kind::openRange: return (v > lo && v < hi) ? std::optional(v) : std::nullopt;
    case Kind::clamp: return std::clamp(v, lo, hi);
    case Kind::clampMin: return std::max(v, lo);
    // The sign is tested before clamping: with 10 … 100, 3 becomes 10 but -3 is refused.
    case Kind::positiveClamp: return v > 0 ? std::optional(std::clamp(v, lo, hi)) : std::nullopt;
    case Kind::atLeast: return v >= lo ? std::optional(v) : std::nullopt;
    case Kind::above: return v > lo ? std::optional(v) : std::nullopt;
    case Kind::nonZero: return v != 0 ? std::optional(v) : std::nullopt;
    case Kind::steps: {
        if (v < lo || v > hi) return std::nullopt;
        // Steps count from lo: with 5 … 20 by 2.5, 10 gives k = 2 and passes, 11 gives 2.4 and is
        // refused. There is no tolerance for rounding in the division.
        const double k = (v - lo) / step;
        return k == std::floor(k) ? std::optional(v) : std::nullopt;
    }
    case Kind::tuneFrequency: return checkTuneFrequency(v);
    case Kind::powerOfTwo: {
        if (v < lo || v > hi || v != std::floor(v)) return std::nullopt;
        int exponent = 0;
        // frexp splits off a fraction of 0.5 up to 1, exactly 0.5 for a power of two: 1024 is 0.5
        // × 2^11, 1000 is 0.9765625 × 2^10.
        return std::frexp(v, &exponent) == 0.5 ? std::optional(v) : std::nullopt;
    }
    }
    return std::nullopt;
}

bool LoadRule::acceptsText(std::string_view text) const {
    if (kind == Kind::host) return isValidHost(text);
    if (kind == Kind::ipv4) return isValidIPv4(text);
    return true;
}

std::string LoadRule::describe() const {
    switch (kind) {
    case Kind::any:
    case Kind::custom:
    case Kind::clamp:
    case Kind::clampMin: return "a finite number";
    case Kind::nonEmpty: return "a non-empty text";
    case Kind::host: return "an IPv4 address or host name";
    case Kind::ipv4: return "a dotted IPv4 address";
    case Kind::range: return fmt::format("{} … {}", lo, hi);
    case Kind::openRange: return fmt::format("between {} and {}, ends excluded", lo, hi);
    case Kind::atLeast: return fmt::format("at least {}", lo);
    case Kind::above: return fmt::format("above {}", lo);
    case Kind::nonZero: return "a number other than 0";
    case Kind::positiveClamp: return "above 0";
    case Kind::steps: return fmt::format("{} … {} in steps of {}", lo, hi, step);
    case Kind::tuneFrequency: return fmt::format("a frequency of {} … {} Hz", minTuneFrequencyHz, maxTuneFrequencyHz);
    case Kind::powerOfTwo: return fmt::format("a power of two from {} to {}", lo, hi);
    }
    return {};
}

}  // namespace bm
