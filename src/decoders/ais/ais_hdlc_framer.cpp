/*
 * Slides each bit through an 8-bit window and gathers raw bits until the window equals the flag.
 * What lay between two flags then goes through destuff and, if valid, to onFrame within the same
 * call.
 */
#include "decoders/ais/ais_hdlc_framer.h"

namespace bm {

namespace {
constexpr uint16_t flag = 0x7E;
constexpr size_t minFrameBits = 40;  // bits between flags, before destuffing
}  // namespace

void AISHDLCFramer::process(uint8_t bit) {
    const uint8_t b = bit & 1;
    shift = static_cast<uint16_t>(((shift << 1) | b) & 0xFF);
    const size_t n = raw.size();
    raw.push_back(b);

    if (shift == flag) {
        // The closing flag also opens the next frame.
        if (inFrame && n >= minFrameBits + 7) {
            // n leaves out the bit just pushed, but raw already holds the flag's first seven bits,
            // so n - 7 cuts them off: n = 47 leaves the minimum of 40.
            auto bits = destuff(std::span<const uint8_t>(raw.data(), n - 7));
            if (bits && !bits->empty() && onFrame) onFrame(*bits);
        }
        raw.clear();
        inFrame = true;
    } else if (!inFrame) {
        if (raw.size() > 8) raw.erase(raw.begin(), raw.end() - 8);
    } else if (n >= maxRawBits) {
        raw.clear();
        inFrame = false;
    }
}

std::optional<std::vector<uint8_t>> AISHDLCFramer::destuff(std::span<const uint8_t> bits) {
    std::vector<uint8_t> out;
    out.reserve(bits.size());
    int ones = 0;
    for (size_t i = 0; i < bits.size(); ++i) {
        const uint8_t b = bits[i] & 1;
        out.push_back(b);
        ones = b ? ones + 1 : 0;
        if (ones == 5) {
            // Five 1s at the very end have no following bit to check, so they are kept as they
            // are.
            if (i + 1 >= bits.size()) break;
            if (bits[i + 1] & 1) return std::nullopt;
            ++i;  // the stuffed 0
            ones = 0;
        }
    }
    return out;
}

}  // namespace bm
