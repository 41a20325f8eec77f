/*
 * Builds the sentence body first, six payload bits per character, then takes the checksum over the
 * finished body and adds the framing.
 */
#include "decoders/ais/ais_armor.h"

#include "decoders/ais/ais_bit_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace bm::AISArmor {

std::string sentence(std::span<const uint8_t> payload, int bitCount, char channel) {
    bitCount = std::max(bitCount, 0);
    const AISBitReader reader(std::vector<uint8_t>(payload.begin(), payload.end()));
    std::string body = "AIVDM,1,1,,";
    body.push_back(channel);
    body.push_back(',');
    for (int start = 0; start < bitCount; start += 6) {
        const int n = std::min(6, bitCount - start);
        // A short last group moves to the high bits: two bits 11 become 110000, 48.
        const auto v = static_cast<int>(reader.uint(start, n) << (6 - n));
        int c = v + 48;
        // Skips the eight codes after 'W': 40 gives 88, then 96, '`'.
        if (c >= 88) c += 8;
        body.push_back(static_cast<char>(c));
    }
    // The outer % 6 makes a full last group 0, not 6: 168 bits give 0, 8 give 4.
    const int fill = (6 - bitCount % 6) % 6;
    body += fmt::format(",{}", fill);
    // NMEA 0183 leaves '!' and '*' out of the XOR.
    uint8_t sum = 0;
    for (char c : body) sum ^= static_cast<uint8_t>(c);
    return fmt::format("!{}*{:02X}", body, sum);
}

}  // namespace bm::AISArmor
