#pragma once
// G.726 ADPCM decoder (2 … 5 bits per code word, RFC 3551 packing) for the remote receiver.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "sources/remote/g726_core.h"

namespace bm {

class G726Decoder {
public:
    enum class Rate : int { rate16kBits = 2, rate24kBits = 3, rate32kBits = 4, rate40kBits = 5 };
    static std::optional<Rate> rateFromRaw(int raw) {
        if (raw < 2 || raw > 5) return std::nullopt;
        return static_cast<Rate>(raw);
    }

    void reset() { state_.reset(); }
    void setRate(Rate rate) { rate_ = static_cast<int>(rate); }
    int rate() const { return rate_; }

    // Decodes the whole code words in `srcBits` bits of `src` from bit `srcOffset` on, one sample
    // per code word; returns the bytes written to `dst` (2 per sample).
    std::size_t decode(std::int16_t* dst, const std::uint8_t* src, std::size_t srcOffset, std::size_t srcBits);

private:
    int rate_ = 4;
    g726::State state_;
};

}  // namespace bm
