#pragma once
// One row of the aircraft table and the detector choice: plain values that the settings state
// lists and the ADS-B panel shows. Header-only (the standard library and platform's inline
// trim), so state/ can use them without linking the decoder.

#include "platform/text.h"

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace bm {

enum class ADSBDecoderMode { preamble, crc, both };

inline constexpr std::array<ADSBDecoderMode, 3> kAllADSBDecoderModes{
    ADSBDecoderMode::preamble, ADSBDecoderMode::crc, ADSBDecoderMode::both};

inline std::string_view rawValue(ADSBDecoderMode mode) {
    switch (mode) {
        case ADSBDecoderMode::preamble: return "Preamble";
        case ADSBDecoderMode::crc: return "CRC";
        case ADSBDecoderMode::both: return "Both";
    }
    return "Preamble";
}

// Exactly the three raw values; anything else is no mode.
inline std::optional<ADSBDecoderMode> adsbDecoderModeFromRaw(std::string_view raw) {
    for (ADSBDecoderMode mode : kAllADSBDecoderModes) {
        if (rawValue(mode) == raw) return mode;
    }
    return std::nullopt;
}

struct ADSBAircraft {
    using Clock = std::chrono::system_clock;
    using TimePoint = Clock::time_point;

    // "Never": a CPR frame of that parity has not arrived yet.
    static constexpr TimePoint distantPast() { return TimePoint::min(); }

    uint32_t icao = 0;
    std::optional<std::string> callsign;
    std::optional<int> altitude;         // feet
    std::optional<double> latitude;      // degrees north
    std::optional<double> longitude;     // degrees east, -180..180
    std::optional<int> speed;            // knots over ground
    std::optional<double> heading;       // degrees, track over ground
    std::optional<int> verticalRate;     // feet per minute, positive up
    TimePoint lastSeen{};
    int messages = 0;
    std::optional<int> squawk;
    int evenCPRLat = 0;
    int evenCPRLon = 0;
    TimePoint evenCPRTime = distantPast();
    int oddCPRLat = 0;
    int oddCPRLon = 0;
    TimePoint oddCPRTime = distantPast();

    // Observer position in degrees; the decoder control copies it from the settings (main thread).
    static inline double observerLat = 33.86;
    static inline double observerLon = -84.34;

    std::string icaoHex() const {
        char text[16];
        std::snprintf(text, sizeof text, "%06X", static_cast<unsigned>(icao));
        return text;
    }

    std::string displayName() const {
        if (callsign) return std::string(trim(*callsign, " \t"));
        return icaoHex();
    }

    double ageSeconds(TimePoint now = Clock::now()) const {
        return std::chrono::duration<double>(now - lastSeen).count();
    }

    std::optional<double> distanceNM() const {
        if (!latitude || !longitude) return std::nullopt;
        return haversineNM(observerLat, observerLon, *latitude, *longitude);
    }

    static double haversineNM(double lat1, double lon1, double lat2, double lon2) {
        constexpr double kDegToRad = 3.14159265358979323846 / 180.0;
        constexpr double kEarthRadiusNM = 3440.065;
        const double p1 = lat1 * kDegToRad, p2 = lat2 * kDegToRad;
        const double dLat = (lat2 - lat1) * kDegToRad, dLon = (lon2 - lon1) * kDegToRad;
        const double s1 = std::sin(dLat / 2), s2 = std::sin(dLon / 2);
        const double a = s1 * s1 + std::cos(p1) * std::cos(p2) * s2 * s2;
        return 2.0 * std::atan2(std::sqrt(a), std::sqrt(1.0 - a)) * kEarthRadiusNM;
    }
};

}  // namespace bm
