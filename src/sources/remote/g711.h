#pragma once
// G.711 mu-law expansion to 16-bit linear PCM.

#include <cstdint>

namespace bm {

struct G711 {
    static std::int16_t ulawDecode(std::uint8_t byte);
    // Decodes `count` bytes into `count` samples; returns `count`.
    static int ulawDecode(std::int16_t* dst, const std::uint8_t* src, int count);
};

}  // namespace bm
