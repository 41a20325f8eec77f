#pragma once
// AD9361 decimating FIR tables for the PlutoSDR receive path and the filter text its driver
// reads from "filter_fir_config".

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace bm {

struct PlutoSDRFIR {
    static const std::array<std::int16_t, 128> fir_128_4;  // decimate by 4, up to 20 MS/s
    static const std::array<std::int16_t, 128> fir_128_2;  // half-band, up to 40 MS/s
    static const std::array<std::int16_t, 96> fir_96_2;    // half-band, up to 53.33 MS/s
    static const std::array<std::int16_t, 64> fir_64_2;    // half-band, above

    struct Choice {
        std::span<const std::int16_t> taps;
        int factor;
    };
    static Choice forRate(std::uint32_t hz);

    // "RX 3 GAIN -6 DEC n", "TX 3 GAIN 0 INT n", one "c,c" line per tap, then an empty line.
    static std::string configText(std::span<const std::int16_t> taps, int factor);
};

}  // namespace bm
