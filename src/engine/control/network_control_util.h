#pragma once
// Small rules the network receivers' and devices' controls share.

#include "platform/log.h"
#include "platform/socket.h"
#include "platform/tune_frequency.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bm::netcontrol {

inline std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Settings come from a file a user can edit: every index is limited to its table at use.
inline std::size_t clampIndex(std::int64_t index, std::size_t size) {
    return static_cast<std::size_t>(std::clamp<std::int64_t>(index, 0, static_cast<std::int64_t>(size) - 1));
}

// The entry of a step table (the attenuator steps) for a stored index, limited to the table.
template <std::size_t N>
int stepAt(const std::array<int, N>& table, std::int64_t index) {
    return table[clampIndex(index, N)];
}

// The control protocol carries 40-bit frequencies; anything else (negative, NaN) is not sent.
inline double clampFrequency(double hz) {
    constexpr double kMax = 1099511627775.0;
    if (!std::isfinite(hz) || hz < 0) return 0;
    return std::min(hz, kMax);
}

// A frequency a receiver reports back meets the rule of every outside frequency; one it refuses
// (the 40-bit field reaches 1.1 THz) counts as no answer, 0.
inline std::uint64_t reportedHz(std::uint64_t hz) {
    if (hz == 0 || checkTuneFrequency(static_cast<double>(hz))) return hz;
    logf("DisplayEngine: ⚠️ the receiver reports {} Hz, not a frequency of {} … {} Hz: ignored", hz,
         minTuneFrequencyHz, maxTuneFrequencyHz);
    return 0;
}

// The dotted address a connect uses for the address row's host (a dotted quad or a host name);
// nullopt, logged, when the host breaks the address rule (no look-up then) or the name has no
// IPv4 address within kHostLookupTimeout. Worker thread only.
inline std::optional<std::string> resolveHost(const std::string& host, std::string_view label) {
    if (!isValidHost(host)) {
        logf("DisplayEngine: {} host '{}' refused: {}", label, host, kNotAHostText);
        return std::nullopt;
    }
    const auto address = resolveIPv4(host, kHostLookupTimeout);
    if (!address) {
        logf("DisplayEngine: {} cannot resolve '{}'", label, host);
        return std::nullopt;
    }
    std::string ip = formatIPv4(*address);
    if (ip != host) logf("DisplayEngine: {} host '{}' is {}", label, host, ip);
    return ip;
}

}  // namespace bm::netcontrol
