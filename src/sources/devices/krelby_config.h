#pragma once
// Direct-sampling HF receiver: output rates of the down-converter (80 MS/s divided by
// 2 … 128). Header-only, standard library only.

#include <array>

namespace bm {

struct KrelbyConfig {
    static constexpr std::array<double, 7> sampleRates{40000000, 20000000, 10000000, 5000000,
                                                       2500000,  1250000,  625000};
    static constexpr int defaultRateIndex = 4;
    static constexpr double freqMin = 0;
    static constexpr double freqMax = 40000000;
};

}  // namespace bm
