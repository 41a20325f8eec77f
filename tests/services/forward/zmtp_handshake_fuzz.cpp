// libFuzzer target: the ZMTP handshake as the publisher reads it from a new subscriber. The first
// input byte chooses a piece size, the rest is the peer's byte stream. Fed whole and fed in
// pieces, the reader must come to the same end, the one a plain reading of the bytes gives;
// "greeted" comes at most once, and what it keeps stays bounded.
#include "services/forward/zmtp_handshake.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

namespace {

using bm::ZmtpHandshake;
using Step = ZmtpHandshake::Step;

constexpr std::size_t kMaxKept = ZmtpHandshake::greetingBytes + 9 + ZmtpHandshake::frameLimit;

struct Outcome {
    Step end;
    bool greeted;
    bool operator==(const Outcome&) const = default;
};

Outcome feed(std::span<const std::uint8_t> stream, std::size_t piece) {
    ZmtpHandshake h;
    bool greeted = false;
    std::size_t at = 0;
    for (;;) {
        const Step s = h.next();
        if (s == Step::greeted) {
            if (greeted) std::abort();
            greeted = true;
            continue;
        }
        if (s != Step::needMore) {
            if (h.next() != s) std::abort();  // a final step stays
            return {s, greeted};
        }
        if (at >= stream.size()) return {Step::needMore, greeted};
        const std::size_t n = std::min(piece, stream.size() - at);
        h.append(stream.subspan(at, n));
        at += n;
        if (h.bufferedBytes() > kMaxKept) std::abort();
    }
}

// The same reading done plainly on the whole stream.
Outcome expected(std::span<const std::uint8_t> d) {
    if ((!d.empty() && d[0] != 0xFF) || (d.size() >= 10 && d[9] != 0x7F)) return {Step::badGreeting, false};
    if (d.size() < ZmtpHandshake::greetingBytes) return {Step::needMore, false};
    const auto f = d.subspan(ZmtpHandshake::greetingBytes);
    if (f.empty()) return {Step::needMore, true};
    const std::size_t sizeBytes = (f[0] & 0x02) ? 8 : 1;
    if (f.size() < 1 + sizeBytes) return {Step::needMore, true};
    std::uint64_t size = 0;
    for (std::size_t i = 0; i < sizeBytes; ++i) size = (size << 8) | f[1 + i];
    if (size > ZmtpHandshake::frameLimit) return {Step::oversizedFrame, true};
    if (f.size() < 1 + sizeBytes + size) return {Step::needMore, true};
    return {Step::complete, true};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = 1 + data[0] % 97;
    const std::span<const std::uint8_t> stream(data + 1, size - 1);
    const Outcome whole = feed(stream, std::max<std::size_t>(stream.size(), 1));
    const Outcome pieces = feed(stream, piece);
    if (!(whole == pieces) || !(whole == expected(stream))) std::abort();
    return 0;
}
