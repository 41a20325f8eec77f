#pragma once
// What the settings load accepts for one stored number or text. Bounds are inclusive unless
// the rule says otherwise; clamp rules pull a value into range instead of refusing it.

#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace bm {

struct LoadRule {
    enum class Kind {
        any, custom, range, openRange, clamp, clampMin, atLeast, above, nonZero, steps, powerOfTwo, nonEmpty, positiveClamp,
        tuneFrequency, host, ipv4
    };
    Kind kind = Kind::any;
    double lo = 0;
    double hi = 0;
    double step = 0;

    // The value to store, or none when the rule refuses it. NaN and infinities never pass.
    std::optional<double> apply(double v) const;
    // Whether a stored text passes (the host and address rules; any text for the others). An
    // empty text is the loader's to handle: for these rules it means "not chosen".
    bool acceptsText(std::string_view text) const;
    // Human text of the domain, for the load's warning line.
    std::string describe() const;
};

namespace R {
constexpr LoadRule any() { return {LoadRule::Kind::any}; }
constexpr LoadRule custom() { return {LoadRule::Kind::custom}; }
constexpr LoadRule range(double lo, double hi) { return {LoadRule::Kind::range, lo, hi}; }
constexpr LoadRule openRange(double lo, double hi) { return {LoadRule::Kind::openRange, lo, hi}; }
constexpr LoadRule clamp(double lo, double hi) { return {LoadRule::Kind::clamp, lo, hi}; }
constexpr LoadRule clampMin(double lo) { return {LoadRule::Kind::clampMin, lo}; }
// Above 0, then pulled into lo … hi.
constexpr LoadRule positiveClamp(double lo, double hi) { return {LoadRule::Kind::positiveClamp, lo, hi}; }
constexpr LoadRule atLeast(double lo) { return {LoadRule::Kind::atLeast, lo}; }
constexpr LoadRule above(double lo) { return {LoadRule::Kind::above, lo}; }
constexpr LoadRule nonZero() { return {LoadRule::Kind::nonZero}; }
constexpr LoadRule steps(double lo, double hi, double step) { return {LoadRule::Kind::steps, lo, hi, step}; }
constexpr LoadRule powerOfTwo(double lo, double hi) { return {LoadRule::Kind::powerOfTwo, lo, hi}; }
constexpr LoadRule nonEmpty() { return {LoadRule::Kind::nonEmpty}; }
// A frequency the receiver is tuned to, by the rule every outside request meets.
constexpr LoadRule tuneFrequency() { return {LoadRule::Kind::tuneFrequency}; }
// A host to connect to, by the socket helper's isValidHost (an empty text keeps the default).
constexpr LoadRule host() { return {LoadRule::Kind::host}; }
// A strict dotted IPv4 address (an empty text keeps the default).
constexpr LoadRule ipv4() { return {LoadRule::Kind::ipv4}; }
// A TCP or UDP port.
constexpr LoadRule port() { return range(1, 65535); }
// A position in a table of n entries.
constexpr LoadRule index(std::size_t n) { return range(0, static_cast<double>(n) - 1); }
}  // namespace R

}  // namespace bm
