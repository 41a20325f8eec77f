#pragma once
// Reads big-endian bit fields and six-bit text out of an AIS payload (ITU-R M.1371 order:
// bit 0 is the most significant bit of byte 0).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bm {

class AISBitReader final {
public:
    explicit AISBitReader(std::vector<uint8_t> bytes) : bytes(std::move(bytes)) {}

    // Bits past the end read as 0; count 0 gives 0; at most 64 bits.
    uint64_t uint(int start, int count) const;
    // The same bits as a two's-complement number of `count` bits ("int" is a keyword).
    int64_t int_(int start, int count) const;
    // Six-bit AIS text; trailing "@" and spaces removed; empty → nothing.
    static std::optional<std::string> text(const AISBitReader& reader, int start, int count);

    std::vector<uint8_t> bytes;
};

}  // namespace bm
