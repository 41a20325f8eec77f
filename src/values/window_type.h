#pragma once
// The FFT window kinds, saved by their raw names. The spectrum's FFT, the spectrogram capture
// and the settings all use them, so they live below each of those.

#include "values/enum_traits.h"

#include <array>
#include <string_view>

namespace bm {

enum class WindowType {
    rectangular, hann, hamming, blackman, blackmanHarris, blackmanNuttall, nuttall, flatTop, kaiser,
    gaussian,
};

struct WindowTypeRow {
    WindowType value;
    std::string_view raw;
};

inline constexpr std::array<WindowTypeRow, 10> kWindowTypeTable{{
    {WindowType::rectangular, "Rectangular"},
    {WindowType::hann, "Hann"},
    {WindowType::hamming, "Hamming"},
    {WindowType::blackman, "Blackman"},
    {WindowType::blackmanHarris, "Blackman-Harris"},
    {WindowType::blackmanNuttall, "Blackman-Nuttall"},
    {WindowType::nuttall, "Nuttall"},
    {WindowType::flatTop, "Flat Top"},
    {WindowType::kaiser, "Kaiser"},
    {WindowType::gaussian, "Gaussian"},
}};

BM_ENUM_TRAITS(WindowType, kWindowTypeTable, true);

}  // namespace bm
