#pragma once
// Finds HDLC frames between 0x7E flags in one timing phase's NRZI-decoded bit stream and
// removes the stuffed zeros.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace bm {

class AISHDLCFramer final {
public:
    // A frame longer than this many bits is abandoned (the longest AIS frame is 5 slots).
    static constexpr size_t maxRawBits = 1400;

    AISHDLCFramer() { raw.reserve(maxRawBits); }

    // One bit (only bit 0 is used); may call onFrame.
    void process(uint8_t bit);

    // Removes the zero after every five 1s; six 1s in a row make the frame invalid.
    static std::optional<std::vector<uint8_t>> destuff(std::span<const uint8_t> bits);

    uint16_t shift = 0;
    std::vector<uint8_t> raw;
    bool inFrame = false;
    std::function<void(const std::vector<uint8_t>&)> onFrame;
};

}  // namespace bm
