/*
 * Builds the fixed-size WAV and RF64 headers of a 16-bit, two-channel recording, computes the
 * sizes patched into them later, and parses such a header back from the first bytes of a file.
 * Both builders fill a zeroed array and share putFmtAndAuxi, which works relative to a base
 * pointer because the chunks start at 12 in one format and at 48 in the other. The byte helpers
 * spell out little-endian order, so the result does not depend on the host. No state is kept
 * between calls.
 */
#include "files/wav_header.h"

#include <cmath>
#include <cstring>

namespace bm {
namespace {

void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// The parameter type accepts only five-char arrays, so a tag of the wrong length does not compile;
// the terminator is not copied.
void putTag(uint8_t* p, const char (&tag)[5]) { std::memcpy(p, tag, 4); }

uint64_t get64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Each byte is widened before its shift: left as a promoted int, a top byte of 0x80 or more
// shifted by 24 would reach the sign bit.
uint32_t get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// "fmt " chunk (24 bytes with its header) followed by the "auxi" chunk (80 bytes).
void putFmtAndAuxi(uint8_t* p, uint32_t sampleRate, double centerFrequency, const TimeRecord& start) {
    putTag(p, "fmt ");
    put32(p + 4, 16);
    put16(p + 8, 1);
    put16(p + 10, 2);
    put32(p + 12, sampleRate);
    // Bytes per second at 2 channels × 2 bytes: 2,000,000 S/s gives 8,000,000. The product wraps
    // from 1,073,741,824 S/s on, so the caller must keep the rate below that.
    put32(p + 16, sampleRate * 4u);
    put16(p + 20, 4);
    put16(p + 22, 16);
    uint8_t* a = p + 24;
    putTag(a, "auxi");
    put32(a + 4, 72);
    std::memcpy(a + 8, start.data(), start.size());  // stop time (a + 24) stays zero
    const uint32_t f = frequencyField(centerFrequency);
    put32(a + 40, f);
    put32(a + 44, f);
    put32(a + 48, 0);
    put32(a + 52, sampleRate);
}

}  // namespace

TimeRecord makeTimeRecord(const std::tm& t) {
    TimeRecord r{};
    // std::tm counts years from 1900 and months from 0: March 2024 arrives as 124 and 2 and is
    // stored as 2024 and 3.
    const uint16_t fields[8] = {static_cast<uint16_t>(t.tm_year + 1900), static_cast<uint16_t>(t.tm_mon + 1),
                                static_cast<uint16_t>(t.tm_wday),        static_cast<uint16_t>(t.tm_mday),
                                static_cast<uint16_t>(t.tm_hour),        static_cast<uint16_t>(t.tm_min),
                                static_cast<uint16_t>(t.tm_sec),         0};
    for (int i = 0; i < 8; ++i) put16(r.data() + 2 * i, fields[i]);
    return r;
}

TimeRecord timeRecordAt(std::chrono::system_clock::time_point t) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    std::tm local{};
    localtime_r(&seconds, &local);
    return makeTimeRecord(local);
}

TimeRecord currentTimeRecord() { return timeRecordAt(std::chrono::system_clock::now()); }

// Both limits come before the cast because converting an out-of-range double to an integer is
// undefined. 433,920,000.7 gives 433,920,000.
uint32_t frequencyField(double hz) {
    if (!(hz > 0)) return 0;  // negative and NaN
    if (hz >= 4294967295.0) return 4294967295u;
    return static_cast<uint32_t>(hz);
}

std::array<uint8_t, kWAVHeaderSize> makeWAVHeader(uint32_t sampleRate, double centerFrequency,
                                                  const TimeRecord& startTime) {
    std::array<uint8_t, kWAVHeaderSize> h{};
    putTag(h.data(), "RIFF");
    // The RIFF size leaves out its own tag and size field: 124 − 8 = 116 while there are no
    // samples.
    put32(h.data() + 4, 116);
    putTag(h.data() + 8, "WAVE");
    putFmtAndAuxi(h.data() + 12, sampleRate, centerFrequency, startTime);
    putTag(h.data() + 116, "data");
    put32(h.data() + 120, 0);
    return h;
}

std::array<uint8_t, kRF64HeaderSize> makeRF64Header(uint32_t sampleRate, double centerFrequency,
                                                    const TimeRecord& startTime) {
    std::array<uint8_t, kRF64HeaderSize> h{};
    putTag(h.data(), "RF64");
    put32(h.data() + 4, 0xFFFFFFFFu);
    putTag(h.data() + 8, "WAVE");
    putTag(h.data() + 12, "ds64");
    put32(h.data() + 16, 28);  // RIFF size, data size, sample count and table length stay 0
    // The ds64 body fills 20 to 47, so "fmt " starts at 48 and the stop time lands at 48 + 24 + 24
    // = 96, which kRF64StopTimeOffset must match.
    putFmtAndAuxi(h.data() + 48, sampleRate, centerFrequency, startTime);
    putTag(h.data() + 152, "data");
    put32(h.data() + 156, 0xFFFFFFFFu);
    return h;
}

// A negative count is treated as 0 and a huge one is held at the field's maximum; 1,000 data bytes
// give a RIFF size of 1,116 and a data size of 1,000.
WAVSizes wavSizes(int64_t dataBytes) {
    const uint32_t data = dataBytes <= 0 ? 0u
                          : dataBytes >= 4294967295LL ? 4294967295u
                                                      : static_cast<uint32_t>(dataBytes);
    // Past 4 GiB − 117 the RIFF field wraps like the format's own arithmetic; the 2 GB cap keeps
    // real recordings far below.
    return {static_cast<uint32_t>(data + 116u), data};
}

std::array<uint8_t, 24> rf64Sizes(int64_t dataBytes, int64_t complexSamples) {
    std::array<uint8_t, 24> b{};
    const uint64_t data = dataBytes > 0 ? static_cast<uint64_t>(dataBytes) : 0;
    // 152 is the 160-byte header less the 8 bytes the RIFF size does not count: 4,000 data bytes
    // give 4,152.
    put64(b.data(), data + 152);
    put64(b.data() + 8, data);
    put64(b.data() + 16, complexSamples > 0 ? static_cast<uint64_t>(complexSamples) : 0);
    return b;
}

// Walks the chunks from offset 12, checking each read against the span's length, so a header cut
// short leaves the fields it did not reach at their defaults. A result with neither isRiffWave nor
// isRF64 set means the bytes were not recognised.
WAVHeaderFields parseWAVHeader(std::span<const uint8_t> head) {
    WAVHeaderFields f;
    const size_t n = head.size();
    const uint8_t* b = head.data();
    if (n < 12 || std::memcmp(b + 8, "WAVE", 4) != 0) return f;
    f.isRiffWave = std::memcmp(b, "RIFF", 4) == 0;
    f.isRF64 = std::memcmp(b, "RF64", 4) == 0;
    if (!f.isRiffWave && !f.isRF64) return f;
    std::optional<uint64_t> ds64DataSize;
    uint64_t offset = 12;
    while (offset + 8 <= n) {
        const uint8_t* c = b + offset;
        const uint32_t size = get32(c + 4);
        const uint64_t body = offset + 8;
        if (std::memcmp(c, "fmt ", 4) == 0) {
            if (body + 16 <= n) {
                f.format = get16(b + body);
                f.channels = get16(b + body + 2);
                f.sampleRate = get32(b + body + 4);
                f.bitsPerSample = get16(b + body + 14);
            }
        } else if (std::memcmp(c, "auxi", 4) == 0) {
            f.hasAuxi = true;
            if (body + 36 <= n) f.auxiCenterFrequency = get32(b + body + 32);
        } else if (std::memcmp(c, "ds64", 4) == 0) {
            // Skips the 8-byte RIFF size to reach the data size. The value is used only if this
            // chunk precedes "data", where an RF64 walk stops.
            if (f.isRF64 && size >= 16 && body + 16 <= n) ds64DataSize = get64(b + body + 8);
        } else if (std::memcmp(c, "data", 4) == 0) {
            f.dataOffset = body;
            f.dataSize = size;
            if (f.isRF64) {
                // The 32-bit field holds 0xFFFFFFFF and the samples run past it: never walked.
                f.dataSize = ds64DataSize.value_or(0);
                break;
            }
            // A writer that never finished left the size at 0: the samples follow and run to
            // the end, and must not be walked as chunks.
            if (size == 0) break;
        }
        // Chunks are padded to an even length, so a size of 5 advances 6 bytes past the body
        // start. Even an empty chunk moves on by its 8-byte header, so the loop ends.
        offset = body + size + (size & 1u);  // 64-bit: a huge size cannot wrap the walk
    }
    return f;
}

}  // namespace bm
