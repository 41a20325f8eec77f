#pragma once
// Helpers shared by the AIS tests: AIVDM payload de-armouring and frame bits as the framer
// delivers them (payload + CRC, each octet least significant bit first).

#include "decoders/ais/ais_crc.h"

#include <cstdint>
#include <string>
#include <vector>

namespace bmtest {

// Six-bit armoured payload → bytes (the last byte padded with zeros).
inline std::vector<uint8_t> unarmor(const std::string& payload, int fillBits, int* bitCount = nullptr) {
    std::vector<uint8_t> bits;
    for (char ch : payload) {
        int v = ch - 48;
        if (v > 40) v -= 8;
        for (int k = 5; k >= 0; --k) bits.push_back(static_cast<uint8_t>((v >> k) & 1));
    }
    bits.resize(bits.size() - static_cast<size_t>(fillBits));
    if (bitCount) *bitCount = static_cast<int>(bits.size());
    std::vector<uint8_t> bytes((bits.size() + 7) / 8, 0);
    for (size_t k = 0; k < bits.size(); ++k) bytes[k / 8] |= static_cast<uint8_t>(bits[k] << (7 - k % 8));
    return bytes;
}

// Destuffed frame bits for a payload, with a correct (or deliberately wrong) FCS.
inline std::vector<uint8_t> frameBits(std::vector<uint8_t> payload, uint16_t fcsXor = 0) {
    const uint16_t fcs = static_cast<uint16_t>(bm::AISCRC::compute(payload) ^ fcsXor);
    payload.push_back(static_cast<uint8_t>(fcs & 0xFF));
    payload.push_back(static_cast<uint8_t>(fcs >> 8));
    std::vector<uint8_t> bits;
    for (uint8_t byte : payload)
        for (int k = 0; k < 8; ++k) bits.push_back(static_cast<uint8_t>((byte >> k) & 1));
    return bits;
}

}  // namespace bmtest
