#pragma once
// HDLC frame check sequence of AIS frames: CRC-16/X-25 (poly 0x1021 reflected as 0x8408,
// init 0xFFFF, reflected in and out, final complement).

#include <array>
#include <cstdint>
#include <span>

namespace bm::AISCRC {

// The 256-entry table, built once on first use (safe if two threads get there together).
const std::array<uint16_t, 256>& table();

uint16_t compute(std::span<const uint8_t> bytes);

}  // namespace bm::AISCRC
