#pragma once
// USRP B210 device table: rates, gain limits and the USB buffer arguments.
// Header-only, standard library only.

#include <array>
#include <string_view>

namespace bm {

struct B210Config {
    static constexpr std::array<double, 20> sampleRates{
        250000,  500000,  1000000,  1920000,  2000000,  2500000,  3840000,  4000000,  5000000,  6144000,
        6912000, 7680000, 8000000, 10000000, 15000000, 15360000, 20000000, 25000000, 30720000, 40000000};
    static constexpr double gainMin = 0.0;   // dB
    static constexpr double gainMax = 76.0;  // dB
    static constexpr double freqMin = 70000000;
    static constexpr std::string_view usbBufferArgs =
        ",num_recv_frames=512,recv_frame_size=16384,recv_buff_size=33554432";
};

}  // namespace bm
