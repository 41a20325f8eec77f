#pragma once
// G.726 ADPCM codec for browser audio: the class and the plain functions the web server uses.

#include <cstddef>
#include <cstdint>

#include "sources/remote/g726_core.h"

namespace bm {

class G726 {
public:
    using Rate = int;  // bits per code word, 2 … 5

    void Reset() { state_.reset(); }
    void SetRate(Rate rate) { rate_ = rate; }
    Rate rate() const { return rate_; }

    // Encodes the 16-bit samples in `srcBytes` bytes of `src` (a trailing odd byte is ignored)
    // into `dst` from bit `dstOffset` on, least significant bit first. Returns the bits written.
    unsigned Encode(std::uint8_t* dst, std::size_t dstOffset, const std::int16_t* src, std::size_t srcBytes);
    // Decodes whole code words in `srcBits` bits from bit `srcOffset`; returns the bytes written.
    unsigned Decode(std::int16_t* dst, const std::uint8_t* src, std::size_t srcOffset, std::size_t srcBits);
    unsigned EncodeDecode(unsigned value, bool encode);

private:
    Rate rate_ = 4;
    g726::State state_;
};

}  // namespace bm

extern "C" {
struct g726_codec;
g726_codec* g726_create();
void g726_destroy(g726_codec* codec);
void g726_reset(g726_codec* codec);
void g726_set_rate(g726_codec* codec, int bitsPerCode);
unsigned g726_encode(g726_codec* codec, const std::int16_t* samples, std::size_t count, std::uint8_t* out);
unsigned g726_decode(g726_codec* codec, const std::uint8_t* in, std::size_t bits, std::int16_t* out);
}
