#include "services/forward/zmtp_handshake.h"

#include <algorithm>

namespace bm {

namespace {
// The longest frame header: flags and an 8-byte size.
constexpr std::size_t kLongHeaderBytes = 9;
}  // namespace

void ZmtpHandshake::append(std::span<const std::uint8_t> bytes) {
    if (final_ != Step::needMore) return;
    // Nothing beyond what the greeting and the largest frame allowed need is ever kept.
    const std::size_t room = greetingBytes + kLongHeaderBytes + frameLimit;
    const std::size_t take = std::min(bytes.size(), room > in_.size() ? room - in_.size() : 0);
    in_.insert(in_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
}

ZmtpHandshake::Step ZmtpHandshake::next() {
    if (final_ != Step::needMore) return final_;
    if (!greeted_) {
        // Refuse as soon as the signature is wrong; the rest is not examined.
        const bool bad = (!in_.empty() && in_[0] != 0xFF) || (in_.size() >= 10 && in_[9] != 0x7F);
        if (bad) return final_ = Step::badGreeting;
        if (in_.size() < greetingBytes) return Step::needMore;
        major_ = in_[10];
        minor_ = in_[11];
        in_.erase(in_.begin(), in_.begin() + greetingBytes);
        greeted_ = true;
    }
    if (!greetedReported_) {
        greetedReported_ = true;
        return Step::greeted;
    }
    // The frame: flags, a 1- or 8-byte size, the body.
    if (in_.empty()) return Step::needMore;
    const std::size_t sizeBytes = (in_[0] & 0x02) != 0 ? 8 : 1;
    if (in_.size() < 1 + sizeBytes) return Step::needMore;
    std::uint64_t size = 0;
    for (std::size_t i = 0; i < sizeBytes; ++i) size = (size << 8) | in_[1 + i];
    frameSize_ = size;
    if (size > frameLimit) return final_ = Step::oversizedFrame;
    if (in_.size() < 1 + sizeBytes + size) return Step::needMore;
    in_.clear();
    return final_ = Step::complete;
}

}  // namespace bm
