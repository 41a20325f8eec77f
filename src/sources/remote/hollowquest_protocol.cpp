/*
 * Builds outgoing messages and converts integers to and from little-endian bytes by shifts,
 * whatever the host's byte order. control() puts the item code before the parameters and passes
 * that body to message(), which adds the two-byte header. No function keeps state.
 */
#include "sources/remote/hollowquest_protocol.h"

namespace bm::hlwq {

std::vector<std::uint8_t> message(int type, std::span<const std::uint8_t> body) {
    const std::size_t length = body.size() + 2;
    if (length > kMaxMessageLength || (length > 0x1FFF && length != kMaxMessageLength)) return {};
    const std::size_t coded = length == kMaxMessageLength ? 0 : length;
    std::vector<std::uint8_t> out;
    out.reserve(length);
    out.push_back(static_cast<std::uint8_t>(coded & 0xFF));
    // Type takes the top three bits, length bits 8-12 the rest: type 4 at 300 bytes gives 0x2C,
    // 0x81.
    out.push_back(static_cast<std::uint8_t>(((type & 7) << 5) | ((coded >> 8) & 0x1F)));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::vector<std::uint8_t> control(int type, std::uint16_t item, std::span<const std::uint8_t> params) {
    std::vector<std::uint8_t> body;
    body.reserve(params.size() + 2);
    put16(body, item);
    body.insert(body.end(), params.begin(), params.end());
    // The item code uses two body bytes, so params may hold up to 8187 bytes or exactly 8190.
    return message(type, body);
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put40(std::vector<std::uint8_t>& out, std::uint64_t v) {
    for (int i = 0; i < 5; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t get32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
// Widened first, since shifting a 32-bit value by 32 is undefined; p needs five readable bytes.
std::uint64_t get40(const std::uint8_t* p) { return get32(p) | (static_cast<std::uint64_t>(p[4]) << 32); }

std::uint32_t challengeAnswer(std::uint32_t seed) {
    // A fixed mix (xorshift-multiply) so that a server that merely echoes the seed fails.
    std::uint32_t x = seed ^ 0x5A3C96E1u;
    // Each step is reversible modulo 2^32 (both multipliers are odd), so different seeds give
    // different answers.
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    x *= 0x846CA68Bu;
    x ^= x >> 16;
    return x;
}

}  // namespace bm::hlwq
