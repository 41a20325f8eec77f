#pragma once
// PlutoSDR device table: rates, gain limits, gain modes, default address and IIOD port.
// Header-only, standard library only, so the settings state can check stored values.

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace bm {

struct PlutoSDRConfig {
    static constexpr std::array<double, 12> sampleRates{521000,  1000000, 2000000,  2500000,
                                                        3000000, 4000000, 5000000,  6000000,
                                                        8000000, 10000000, 15000000, 20000000};
    static constexpr int gainMin = -1;  // dB
    static constexpr int gainMax = 73;  // dB
    static constexpr int gainDefault = 50;
    static constexpr std::array<std::string_view, 4> gainModes{"manual", "fast_attack", "slow_attack",
                                                               "hybrid"};
    static constexpr double freqMin = 70000000;    // Hz
    static constexpr double freqMax = 6000000000;  // Hz
    static constexpr std::uint16_t defaultPort = 30431;
    // The device's own address on its USB network link.
    static constexpr std::string_view defaultIP = "192.168.2.1";

    // "521 kS/s", "2 MS/s", "2.500 MS/s"; "--" for a rate that is not finite or out of range.
    static std::string formatSampleRate(double rate) {
        char text[48];
        if (!std::isfinite(rate) || std::fabs(rate) >= 9.2e18) return "--";
        if (rate < 1000000) {
            std::snprintf(text, sizeof text, "%.0f kS/s", rate / 1000);
        } else {
            double m = rate / 1000000;
            if (m == std::floor(m)) std::snprintf(text, sizeof text, "%.0f MS/s", m);
            else std::snprintf(text, sizeof text, "%.3f MS/s", m);
        }
        return text;
    }
};

}  // namespace bm
