/*
 * Expands mu-law bytes by arithmetic instead of a lookup table.
 */
#include "sources/remote/g711.h"

namespace bm {

std::int16_t G711::ulawDecode(std::uint8_t byte) {
    const unsigned u = static_cast<std::uint8_t>(~byte);
    const int mantissa = u & 0x0F;
    const int exponent = (u >> 4) & 0x07;
    // Byte 0x80 inverts to mantissa 15, exponent 7: 252 << 7 = 32256, less the bias 132 gives
    // 32124.
    const int t = ((mantissa << 3) + 132) << exponent;
    return static_cast<std::int16_t>((byte & 0x80) ? t - 132 : 132 - t);
}

int G711::ulawDecode(std::int16_t* dst, const std::uint8_t* src, int count) {
    for (int i = 0; i < count; ++i) dst[i] = ulawDecode(src[i]);
    return count;
}

}  // namespace bm
