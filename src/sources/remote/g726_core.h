#pragma once
// The ITU-T G.726 ADPCM algorithm (16, 24, 32 and 40 kbit/s) in the standard's fixed-point
// arithmetic, shared by the remote receiver's decoder and the web server's encoder, plus the
// least-significant-bit-first code-word packing of RFC 3551.

#include <cstddef>
#include <cstdint>

namespace bm::g726 {

struct State {
    int a1 = 0, a2 = 0;              // pole predictor coefficients
    int ap = 0;                      // speed control
    int bn[6] = {0, 0, 0, 0, 0, 0};  // zero predictor coefficients
    int dml = 0, dms = 0;            // long- and short-term averages of F(I)
    int dqn[6] = {32, 32, 32, 32, 32, 32};  // quantized differences, floating format
    int pk1 = 0, pk2 = 0;            // signs of the last two partial signal estimates
    int sr1 = 32, sr2 = 32;          // reconstructed signals, floating format
    int td = 0;                      // tone detector
    int yl = 34816;                  // locked scale factor
    int yu = 544;                    // unlocked scale factor

    void reset() { *this = State{}; }
};

// One step of the standard for `bits` (2 … 5) bits per code word. encode: `value` is a 16-bit
// sample and the code word is returned. Decode: `value` is a code word and the 16-bit sample is
// returned. Both directions update the state identically from the code word.
int step(State& state, int bits, int value, bool encode);

// Reads the code word at stream bit `bitPos` (LSB first); the byte after is read only when the
// code extends into it.
inline unsigned readCode(const std::uint8_t* src, std::size_t bitPos, int bits) {
    const std::size_t byte = bitPos / 8;
    const unsigned offset = bitPos % 8;
    unsigned v = src[byte];
    if (offset + static_cast<unsigned>(bits) > 8) v |= static_cast<unsigned>(src[byte + 1]) << 8;
    return (v >> offset) & ((1u << bits) - 1u);
}

}  // namespace bm::g726
