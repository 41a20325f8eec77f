/*
 * Packs 16-bit samples into 2- to 5-bit ADPCM codes and unpacks them again, with plain functions
 * around the class for callers that want a C interface. Both directions pass each value through
 * EncodeDecode(), which advances the one predictor state. Blocks of a stream must therefore be
 * passed in order, and a codec serves one direction between resets.
 */
#include "services/g726/g726.h"

#include <algorithm>

namespace bm {

unsigned G726::EncodeDecode(unsigned value, bool encode) {
    // The sample arrives as unsigned, so the cast restores its sign: 0xFFFF becomes -1. A code
    // word passes unchanged.
    const int v = encode ? static_cast<std::int16_t>(value & 0xFFFF) : static_cast<int>(value);
    return static_cast<unsigned>(g726::step(state_, std::clamp(rate_, 2, 5), v, encode)) & (encode ? 0xFFu : 0xFFFFu);
}

unsigned G726::Encode(std::uint8_t* dst, std::size_t dstOffset, const std::int16_t* src, std::size_t srcBytes) {
    const int bits = std::clamp(rate_, 2, 5);
    const std::size_t count = srcBytes / 2;
    const unsigned mask = (1u << bits) - 1u;
    std::uint8_t* byte = dst + dstOffset / 8;
    unsigned o = dstOffset % 8;
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned c = EncodeDecode(static_cast<std::uint16_t>(src[i]), true) & mask;
        const unsigned v = c << o;
        *byte = static_cast<std::uint8_t>((*byte & ~(mask << o)) | v);
        o += static_cast<unsigned>(bits);
        if (o >= 8) {
            ++byte;
            o %= 8;
            // At 3 bits and offset 6, code 5 gives v = 0x140: bit 6 is set here and the next byte
            // starts as 1. An offset of 0 skips this write, so no byte past the last code is
            // touched.
            if (o != 0) *byte = static_cast<std::uint8_t>(v >> 8);  // the code's carried high bits
        }
    }
    return static_cast<unsigned>(bits * count);
}

unsigned G726::Decode(std::int16_t* dst, const std::uint8_t* src, std::size_t srcOffset, std::size_t srcBits) {
    const int bits = std::clamp(rate_, 2, 5);
    // Leftover bits are ignored: 18 bits at rate 4 give 4 samples, returned as 8 bytes.
    const std::size_t words = srcBits / static_cast<std::size_t>(bits);
    std::size_t pos = srcOffset;
    for (std::size_t i = 0; i < words; ++i, pos += static_cast<std::size_t>(bits)) {
        dst[i] = static_cast<std::int16_t>(EncodeDecode(g726::readCode(src, pos, bits), false));
    }
    return static_cast<unsigned>(words * 2);
}

}  // namespace bm

struct g726_codec {
    bm::G726 codec;
};

g726_codec* g726_create() {
    auto* c = new g726_codec;
    c->codec.Reset();
    return c;
}
void g726_destroy(g726_codec* codec) { delete codec; }
void g726_reset(g726_codec* codec) { codec->codec.Reset(); }
void g726_set_rate(g726_codec* codec, int bitsPerCode) { codec->codec.SetRate(bitsPerCode); }
unsigned g726_encode(g726_codec* codec, const std::int16_t* samples, std::size_t count, std::uint8_t* out) {
    return codec->codec.Encode(out, 0, samples, count * 2);
}
unsigned g726_decode(g726_codec* codec, const std::uint8_t* in, std::size_t bits, std::int16_t* out) {
    return codec->codec.Decode(out, in, 0, bits);
}
