#pragma once
// RTL-SDR device table. Header-only, standard library only.

#include <array>

namespace bm {

struct RTLSDRConfig {
    static constexpr std::array<double, 5> sampleRates{250000, 1024000, 1536000, 1800000, 2048000};
    static constexpr double freqMin = 500000;      // Hz
    static constexpr double freqMax = 1766000000;  // Hz
    static constexpr int readBlockBytes = 65536;
};

}  // namespace bm
