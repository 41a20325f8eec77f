/*
 * Extracts unsigned, signed and six-bit text fields from packed bytes, one bit at a time. Signed
 * and text reads both go through uint, so its zero fill past the end applies to them too.
 */
#include "decoders/ais/ais_bit_reader.h"

namespace bm {

uint64_t AISBitReader::uint(int start, int count) const {
    if (count <= 0 || start < 0) return 0;
    const int totalBits = static_cast<int>(bytes.size()) * 8;
    uint64_t value = 0;
    for (int k = start; k < start + count; ++k) {
        if (k >= totalBits) {
            // With 3 of 8 bits left, missing is 5 and value moves up by 5. A shift by 64 would be
            // undefined.
            const int missing = start + count - k;
            return missing >= 64 ? 0 : value << missing;
        }
        value = (value << 1) | ((bytes[static_cast<size_t>(k / 8)] >> (7 - k % 8)) & 1u);
    }
    return value;
}

int64_t AISBitReader::int_(int start, int count) const {
    if (count <= 0) return 0;
    const uint64_t u = uint(start, count);
    if (count >= 64) return static_cast<int64_t>(u);
    const uint64_t sign = uint64_t{1} << (count - 1);
    // With count 8, u = 128 has the sign bit set and gives 128 - 256 = -128.
    return (u & sign) ? static_cast<int64_t>(u) - static_cast<int64_t>(uint64_t{1} << count)
                      : static_cast<int64_t>(u);
}

std::optional<std::string> AISBitReader::text(const AISBitReader& reader, int start, int count) {
    std::string s;
    for (int g = start; g < start + count; g += 6) {
        const auto v = static_cast<char>(reader.uint(g, 6));
        s.push_back(v < 32 ? static_cast<char>(v + 64) : v);  // "@A..Z[\]^_" then " !..?"
    }
    while (!s.empty() && (s.back() == '@' || s.back() == ' ')) s.pop_back();
    if (s.empty()) return std::nullopt;
    return s;
}

}  // namespace bm
