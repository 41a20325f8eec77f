/*
 * Turns the bytes of one UDP datagram into a small struct of header fields and a verdict, keeping
 * no state between calls and copying no samples. The data-packet parsers start from a result
 * marked ignored, fill in fields as the checks pass and set ok last, so callers must test the
 * verdict before using the rest. Native header fields are read low byte first, the VITA-49 ones
 * high byte first.
 */
#include "sources/network/tesmer_packet.h"

#include "sources/network/ascp_protocol.h"

namespace bm {

std::string_view tsiName(unsigned tsi) {
    static constexpr std::string_view names[] = {"none", "UTC", "GPS", "other"};
    return names[tsi & 3];
}

std::string_view tsfName(unsigned tsf) {
    static constexpr std::string_view names[] = {"none", "sample_count", "picoseconds", "free_running"};
    return names[tsf & 3];
}

NativePacket parseNativePacket(const std::uint8_t* data, std::size_t n) {
    NativePacket p;
    if (n < 4) return p;
    p.key = static_cast<std::uint16_t>(data[0] | (data[1] << 8));
    const ASCPPacketFormat* f = ASCPProtocol::lookupFormatPtr(data[0], data[1]);
    if (f == nullptr) {
        p.verdict = PacketVerdict::unknownFormat;
        return p;
    }
    // Points into the format table's own string, so it is valid only as long as that table entry.
    // It is set before the size check so that a mismatch can be reported by name.
    p.formatName = f->name.c_str();
    p.expectedBytes = f->totalBytes;
    p.bits = f->bits;
    p.samples = f->samplesPerPacket;
    if (n != static_cast<std::size_t>(f->totalBytes)) {
        p.verdict = PacketVerdict::sizeMismatch;
        return p;
    }
    // The table's sizes must hold the samples they promise; a 16-bit payload is checked here so
    // a wrong table entry can never make the writer read past the datagram.
    if (f->bits == 16 && 4 + std::size_t(f->samplesPerPacket) * 4 > n) {
        p.verdict = PacketVerdict::sizeMismatch;
        return p;
    }
    p.sequence = static_cast<std::uint16_t>(data[2] | (data[3] << 8));
    p.verdict = PacketVerdict::ok;
    return p;
}

VRTDataPacket parseVRTDataPacket(const std::uint8_t* data, std::size_t n) {
    VRTDataPacket p;
    if (n < 12) return p;
    const std::uint32_t h = readBE32(data);
    p.type = h >> 28;
    p.tsi = (h >> 24) & 3;
    p.tsf = (h >> 22) & 3;
    p.count = (h >> 16) & 0xF;
    p.sizeWords = h & 0xFFFF;
    p.streamId = readBE32(data + 4);
    if (p.type != 1) {
        p.verdict = PacketVerdict::unknownFormat;
        return p;
    }
    if (std::size_t(p.sizeWords) * 4 != n) {
        p.verdict = PacketVerdict::sizeMismatch;
        return p;
    }
    p.headerWords = p.tsi != 0 ? 6 : 4;
    // Signed arithmetic lets a packet shorter than its header come out below 1 instead of
    // wrapping. With a TSI, 1030 words less 6 of header give 1024 samples, one word each.
    const long s = long(p.sizeWords) - p.headerWords;
    if (s < 1 || s > 16384) return p;  // ignored
    p.samples = int(s);
    // sizeWords * 4 == n and s >= 1, so the timestamp lies inside the datagram.
    if (p.tsf != 0) p.timestamp = readBE64(data + (p.tsi != 0 ? 12 : 8));
    p.verdict = PacketVerdict::ok;
    return p;
}

VRTContext parseVRTContextPacket(const std::uint8_t* data, std::size_t n) {
    VRTContext c;
    if (n < 12 || (data[0] >> 4) != 4) return c;
    c.valid = true;
    const std::uint32_t cif0 = readBE32(data + 8);
    std::size_t off = 12;
    constexpr double scale = 1.0 / 1048576.0;
    // Fields follow one another from the highest indicator bit down, so even unwanted ones must be
    // stepped over. With bits 29, 27 and 21 set, frequency lies at byte 20 and sample rate at 28.
    // Once a field runs past the end, no later one fits and their values stay empty.
    for (int bit = 30; bit >= 21; --bit) {
        if (!(cif0 & (1u << bit))) continue;
        const std::size_t size = (bit == 30 || bit == 24 || bit == 23 || bit == 22) ? 4 : 8;
        if (off + size <= n) {
            if (bit == 27) c.frequency = double(std::int64_t(readBE64(data + off))) * scale;
            if (bit == 21) c.sampleRate = double(std::int64_t(readBE64(data + off))) * scale;
            if (bit == 23) c.gain = double(std::int16_t(readBE32(data + off) >> 16)) / 128.0;
        }
        off += size;
    }
    return c;
}

InterleavedPacket parseInterleavedPacket(const std::uint8_t* data, std::size_t n) {
    InterleavedPacket p;
    if (n < 16) return p;
    const std::uint32_t h = readBE32(data);
    p.type = h >> 28;
    p.classId = (h >> 27) & 1;
    p.tsi = (h >> 24) & 3;
    p.tsf = (h >> 22) & 3;
    p.count = (h >> 16) & 0xF;
    p.sizeWords = h & 0xFFFF;
    p.streamId = readBE32(data + 4);
    if (p.type != 1 || p.streamId != kInterleavedStreamID) {
        p.verdict = PacketVerdict::unknownFormat;
        return p;
    }
    if (std::size_t(p.sizeWords) * 4 != n) {
        p.verdict = PacketVerdict::sizeMismatch;
        return p;
    }
    // With class id, TSI and TSF all present this is 2 + 2 + 1 + 2 = 7 words, and the timestamp
    // starts at byte 20.
    p.headerWords = 2 + (p.classId ? 2 : 0) + (p.tsi != 0 ? 1 : 0) + (p.tsf != 0 ? 2 : 0);
    if (p.tsf != 0) {
        const std::size_t off = 8 + (p.classId ? 8 : 0) + (p.tsi != 0 ? 4 : 0);
        if (n >= off + 8) {
            const std::uint64_t t = readBE64(data + off);
            // A zero timestamp is treated as absent.
            if (t != 0) p.timestamp = t;
        }
    }
    p.verdict = PacketVerdict::ok;
    return p;
}

}  // namespace bm
