/*
 * Computes the frame checksum a byte at a time from a table of precomputed remainders.
 */
#include "decoders/ais/ais_crc.h"

namespace bm::AISCRC {

namespace {
constexpr uint16_t reflectedPoly = 0x8408;

std::array<uint16_t, 256> buildTable() {
    std::array<uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t c = static_cast<uint16_t>(i);
        // The register shifts towards its low end: i = 128 takes seven plain shifts to reach 1,
        // and the eighth leaves 0x8408.
        for (int k = 0; k < 8; ++k) c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ reflectedPoly) : static_cast<uint16_t>(c >> 1);
        t[i] = c;
    }
    return t;
}
}  // namespace

const std::array<uint16_t, 256>& table() {
    static const std::array<uint16_t, 256> t = buildTable();  // magic static: once-only
    return t;
}

uint16_t compute(std::span<const uint8_t> bytes) {
    const auto& t = table();
    uint16_t c = 0xFFFF;
    for (uint8_t b : bytes) c = static_cast<uint16_t>(t[(b ^ c) & 0xFF] ^ (c >> 8));
    // For an empty span this complements 0xFFFF to 0.
    return static_cast<uint16_t>(~c);
}

}  // namespace bm::AISCRC
