#pragma once
// Half-band decimation filters of the demodulator's and the direction finder's ladders and of
// audio halving, and the largest passband (as a fraction of a stage's input rate) each kind
// passes cleanly.

#include <span>

namespace bm {

// Largest clean passband bandwidth / stage input rate. The ladder compares against exactly these.
inline constexpr double CIC3_MAX = 0.0015000000000000013;
inline constexpr double HB11TAP_MAX = 0.025000000000000022;
inline constexpr double HB15TAP_MAX = 0.04899999999999999;
inline constexpr double HB19TAP_MAX = 0.07200000000000001;
inline constexpr double HB23TAP_MAX = 0.09100000000000003;
inline constexpr double HB27TAP_MAX = 0.10799999999999998;
inline constexpr double HB31TAP_MAX = 0.122;
inline constexpr double HB35TAP_MAX = 0.134;
inline constexpr double HB39TAP_MAX = 0.14400000000000002;
inline constexpr double HB43TAP_MAX = 0.15300000000000002;
inline constexpr double HB47TAP_MAX = 0.15999999999999998;
inline constexpr double HB51TAP_MAX = 0.16699999999999998;

// Full symmetric tables (centre 0.5, zeros at even non-zero distances, sum 1).
std::span<const float> HB11();
std::span<const float> HB15();
std::span<const float> HB19();
std::span<const float> HB23();
std::span<const float> HB27();
std::span<const float> HB31();
std::span<const float> HB35();
std::span<const float> HB39();
std::span<const float> HB43();
std::span<const float> HB47();
std::span<const float> HB51();

// The table with `tapCount` taps (11, 15, … 51); empty for any other count.
std::span<const float> halfBandTable(int tapCount);

}  // namespace bm
