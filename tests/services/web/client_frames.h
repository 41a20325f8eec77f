#pragma once
// WebSocket frames as a browser (or a hostile client) writes them, for the tests and fuzz seeds.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bm::webtest {

// A frame with `first` as its first byte (FIN, RSV bits and opcode as they stand), the length in
// its shortest form, masked with a fixed key unless `masked` is false.
inline std::vector<std::uint8_t> clientFrame(std::uint8_t first, const std::vector<std::uint8_t>& payload,
                                             bool masked = true) {
    std::vector<std::uint8_t> f{first};
    const std::size_t n = payload.size();
    const std::uint8_t maskBit = masked ? 0x80 : 0;
    if (n <= 125) {
        f.push_back(static_cast<std::uint8_t>(maskBit | n));
    } else if (n <= 65535) {
        f.insert(f.end(), {static_cast<std::uint8_t>(maskBit | 126), static_cast<std::uint8_t>(n >> 8),
                           static_cast<std::uint8_t>(n)});
    } else {
        f.push_back(static_cast<std::uint8_t>(maskBit | 127));
        for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<std::uint8_t>(n >> shift));
    }
    const std::uint8_t mask[4] = {0x37, 0xFA, 0x21, 0x3D};
    if (masked) f.insert(f.end(), mask, mask + 4);
    for (std::size_t i = 0; i < n; ++i) f.push_back(masked ? payload[i] ^ mask[i % 4] : payload[i]);
    return f;
}

}  // namespace bm::webtest
