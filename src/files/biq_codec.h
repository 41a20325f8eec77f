/*
 * Gives the recorder and the player one shared definition of block sizes, header fields and codec
 * calls. The size functions decide where the encoder places its planes and how large a caller's
 * buffer must be, and BIQHeader carries the same parameters through a file and turns them into
 * byte offsets.
 */
#pragma once
// The BIQ compact IQ format: a 64-byte header, a JSON metadata area and block-floating-point
// blocks (one shared exponent byte, b-bit two's-complement I and Q planes). The layout and
// the codec are fixed bit for bit so files read back identically anywhere.

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>

namespace bm {

namespace biq {
inline constexpr std::array<uint8_t, 4> magic{0x42, 0x49, 0x51, 0x31};
inline constexpr int headerBytes = 64;
inline constexpr uint8_t flagReal = 1;
// Lies just outside the -127 to 127 that biqChooseExponent() picks from, so it cannot be mistaken
// for a scale.
inline constexpr int8_t zeroBlock = -128;
inline constexpr uint16_t defaultBlockSize = 256;

constexpr int planeBytes(int blockSize, int mantissaBits) { return (mantissaBits * blockSize + 7) / 8; }
constexpr int blockBytes(int blockSize, int mantissaBits, bool real)
{
    return 1 + (real ? 1 : 2) * planeBytes(blockSize, mantissaBits);
}
// Largest positive mantissa, 31 at 6 bits; the negative side reaches one further, to -32.
constexpr int32_t mantissaMax(int mantissaBits) { return (int32_t{1} << (mantissaBits - 1)) - 1; }
}  // namespace biq

struct BIQHeader {
    uint16_t headerBytes = 64;
    uint8_t flags = 0;
    uint8_t channels = 1;
    uint8_t mantissaBits = 6;
    uint8_t fillRule = 0;
    uint16_t blockSize = 256;
    uint32_t blockStride = 0;
    double sampleRateHz = 0;
    double centerFreqHz = 0;
    int64_t startTimeUnixNs = 0;
    double refDbmFullScale = std::numeric_limits<double>::quiet_NaN();
    uint64_t dataBytes = 0;
    uint32_t metaBytes = 0;

    static BIQHeader make(double sampleRateHz, double centerFreqHz, uint8_t mantissaBits,
                          uint16_t blockSize);

    bool isReal() const { return (flags & biq::flagReal) != 0; }
    int blockBytes() const { return biq::blockBytes(blockSize, mantissaBits, isReal()); }
    int64_t dataStart() const { return int64_t{headerBytes} + metaBytes; }
    double bytesPerSample() const { return double(blockStride) / double(blockSize); }
    // Gives the start of the block holding the sample, not of the sample itself: with 256-sample
    // blocks, sample 600 maps to block 2. blockSize must not be zero.
    uint64_t offset(uint64_t ofSample) const
    {
        return uint64_t{headerBytes} + metaBytes + (ofSample / blockSize) * blockStride;
    }

    std::array<uint8_t, 64> serialized() const;

    // Only declared here, because it holds a BIQHeader by value and that type is incomplete until
    // its closing brace.
    struct Parsed;
    static Parsed parse(std::span<const uint8_t> bytes);
};

struct BIQHeader::Parsed {
    BIQHeader header;
    std::optional<std::string> error;
};

int8_t biqChooseExponent(float peak, uint8_t mantissaBits);
int32_t biqQuantize(float value, int32_t mantissaMax);
void biqPack(uint8_t* plane, int position, uint8_t bits, int32_t mantissa);
int32_t biqUnpack(const uint8_t* plane, int planeLength, int position, uint8_t bits);

int8_t biqEncodeBlockInt16(const int16_t* iq, uint16_t blockSize, uint8_t mantissaBits, uint8_t* out);
int8_t biqEncodeBlock(const float* iq, uint16_t blockSize, uint8_t mantissaBits, uint8_t* out);
void biqDecodeBlockInt16(const uint8_t* block, uint16_t blockSize, uint8_t mantissaBits, int16_t* out);
void biqDecodeBlock(const uint8_t* block, uint16_t blockSize, uint8_t mantissaBits, float* out);

}  // namespace bm
