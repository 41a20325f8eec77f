#pragma once
// PlutoSDR device table: rates, gain limits, gain modes, default address and IIOD port.
// Header-only, standard library only, so the settings state can check stored values.

#include <array>
#include <cstdint>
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
    static constexpr double freqMin = 70000000;  // Hz
    static constexpr std::uint16_t defaultPort = 30431;
    // The device's own address on its USB network link.
    static constexpr std::string_view defaultIP = "192.168.2.1";
};

}  // namespace bm
