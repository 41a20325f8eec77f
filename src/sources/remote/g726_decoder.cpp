/*
 * Decodes a run of packed code words, carrying the predictor state from one word to the next, so
 * words must arrive in stream order.
 */
#include "sources/remote/g726_decoder.h"

namespace bm {

std::size_t G726Decoder::decode(std::int16_t* dst, const std::uint8_t* src, std::size_t srcOffset,
                                std::size_t srcBits) {
    // Bits short of a whole word are ignored: 20 bits at rate_ 3 give 6 words.
    const std::size_t words = srcBits / static_cast<std::size_t>(rate_);
    std::size_t pos = srcOffset;
    for (std::size_t i = 0; i < words; ++i, pos += static_cast<std::size_t>(rate_)) {
        const unsigned code = g726::readCode(src, pos, rate_);
        dst[i] = static_cast<std::int16_t>(g726::step(state_, rate_, static_cast<int>(code), false));
    }
    // Counts bytes, two per sample.
    return words * 2;
}

}  // namespace bm
