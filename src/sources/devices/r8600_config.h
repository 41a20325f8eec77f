#pragma once
// IC-R8600 I/Q device table. Header-only, standard library only.

#include <array>

namespace bm {

struct R8600Config {
    static constexpr std::array<double, 6> sampleRates{240000, 480000, 960000, 1920000, 3840000, 5120000};
    static constexpr std::array<int, 4> attenDBSteps{0, 10, 20, 30};
    static constexpr double freqMin = 10000;       // Hz
    static constexpr double freqMax = 3000000000;  // Hz
};

}  // namespace bm
