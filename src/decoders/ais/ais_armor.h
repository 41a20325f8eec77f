#pragma once
// Re-encodes an AIS payload as one NMEA 0183 AIVDM sentence (single fragment, always).

#include <span>
#include <string>
#include <cstdint>

namespace bm::AISArmor {

// "!AIVDM,1,1,,<ch>,<payload>,<fill>*<XX>" without line end. The payload is armoured six bits
// per character ("0".."W", "`".."w"); the last group is padded with 0 bits.
std::string sentence(std::span<const uint8_t> payload, int bitCount, char channel);

}  // namespace bm::AISArmor
