#pragma once
// Validation of the UDP data packets of the network receiver family. Pure functions over the
// bytes as received: every offset and count is checked against the datagram's real length, so
// any byte string is safe input (the fuzz target feeds them random data).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace bm {

enum class PacketVerdict {
    ok,
    ignored,        // too short or empty payload: dropped without a count
    unknownFormat,  // wrong packet type, unknown native header, or foreign stream
    sizeMismatch,   // length contradicts the header
};

inline std::uint32_t readBE32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
inline std::uint64_t readBE64(const std::uint8_t* p) {
    return (std::uint64_t(readBE32(p)) << 32) | readBE32(p + 4);
}

std::string_view tsiName(unsigned tsi);
std::string_view tsfName(unsigned tsf);

// Native framing: header word, sequence, 16-bit or 24-bit samples.
struct NativePacket {
    PacketVerdict verdict = PacketVerdict::ignored;
    std::uint16_t key = 0;
    std::uint16_t sequence = 0;
    int bits = 0;
    int samples = 0;            // complex samples
    std::size_t payloadOffset = 4;
    const char* formatName = "";
    int expectedBytes = 0;
};
NativePacket parseNativePacket(const std::uint8_t* data, std::size_t n);

// VITA-49 IF data packet (4- or 6-word header).
struct VRTDataPacket {
    PacketVerdict verdict = PacketVerdict::ignored;
    unsigned type = 0, tsi = 0, tsf = 0, count = 0;
    std::uint32_t sizeWords = 0;
    std::uint32_t streamId = 0;
    int headerWords = 0;
    int samples = 0;
    std::optional<std::uint64_t> timestamp;  // when TSF != 0
};
VRTDataPacket parseVRTDataPacket(const std::uint8_t* data, std::size_t n);

// VITA-49 context packet: the values the generic listener passes on.
struct VRTContext {
    bool valid = false;  // type 4 and at least 12 bytes
    std::optional<double> frequency, sampleRate, gain;
};
VRTContext parseVRTContextPacket(const std::uint8_t* data, std::size_t n);

// The 4-channel interleaved VITA-49 packet.
struct InterleavedPacket {
    PacketVerdict verdict = PacketVerdict::ignored;
    unsigned type = 0, tsi = 0, tsf = 0, count = 0;
    bool classId = false;
    std::uint32_t sizeWords = 0;
    std::uint32_t streamId = 0;
    int headerWords = 0;  // from this packet's own indicators
    std::optional<std::uint64_t> timestamp;
};
inline constexpr std::uint32_t kInterleavedStreamID = 0x04000000;
InterleavedPacket parseInterleavedPacket(const std::uint8_t* data, std::size_t n);

}  // namespace bm
