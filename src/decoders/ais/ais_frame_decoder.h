#pragma once
// Turns one destuffed HDLC frame into an AISMessage: packs the bits, checks the frame check
// sequence and reads the fields of types 1-3, 5, 18, 19 and 24 (ITU-R M.1371); other valid
// types keep only their header.

#include "decoders/ais/ais_message.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

namespace bm::AISFrameDecoder {

// Nothing when the frame is rejected (length, checksum, message type).
std::optional<AISMessage> decode(std::span<const uint8_t> bits, char channel,
                                 std::chrono::system_clock::time_point at);

}  // namespace bm::AISFrameDecoder
