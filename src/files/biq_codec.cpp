#include "files/biq_codec.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace bm {
namespace {

template <typename T>
void putLE(uint8_t* p, T v)
{
    // Shifting rather than copying memory puts the lowest byte first on any host; a negative
    // int64_t keeps its bit pattern through uint64_t.
    for (size_t i = 0; i < sizeof(T); ++i) p[i] = uint8_t(uint64_t(v) >> (8 * i));
}

template <typename T>
T getLE(const uint8_t* p)
{
    uint64_t v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v |= uint64_t(p[i]) << (8 * i);
    return T(v);
}

void putDouble(uint8_t* p, double d)
{
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    putLE<uint64_t>(p, bits);
}

double getDouble(const uint8_t* p)
{
    uint64_t bits = getLE<uint64_t>(p);
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
}

// 2^e in single precision for e in -127 ... 127; ldexp reaches the subnormal 2^-127 exactly.
float pow2f(int e) { return std::ldexp(1.0f, e); }

// Nearest integer, halves away from zero (std::round), kept in float: exact for |x| < 2^24.
int32_t roundHalfAway(float x) { return int32_t(std::round(x)); }

}  // namespace

BIQHeader BIQHeader::make(double sampleRateHz, double centerFreqHz, uint8_t mantissaBits,
                          uint16_t blockSize)
{
    BIQHeader h;
    h.mantissaBits = mantissaBits;
    h.blockSize = blockSize;
    // The stride is the bare block size without padding: 256 samples at 6 bits take 1 + 2 * 192 =
    // 385 bytes.
    h.blockStride = uint32_t(biq::blockBytes(blockSize, mantissaBits, false));
    h.sampleRateHz = sampleRateHz;
    h.centerFreqHz = centerFreqHz;
    return h;
}

std::array<uint8_t, 64> BIQHeader::serialized() const
{
    // Zero-filled, so the reserved bytes from 60 on, which parse() requires to be zero, need no
    // write of their own.
    std::array<uint8_t, 64> b{};
    std::copy(biq::magic.begin(), biq::magic.end(), b.begin());
    putLE<uint16_t>(&b[4], headerBytes);
    b[6] = flags;
    b[7] = channels;
    b[8] = mantissaBits;
    b[9] = fillRule;
    putLE<uint16_t>(&b[10], blockSize);
    putLE<uint32_t>(&b[12], blockStride);
    putDouble(&b[16], sampleRateHz);
    putDouble(&b[24], centerFreqHz);
    putLE<int64_t>(&b[32], startTimeUnixNs);
    putDouble(&b[40], refDbmFullScale);
    putLE<uint64_t>(&b[48], dataBytes);
    putLE<uint32_t>(&b[56], metaBytes);
    return b;
}

BIQHeader::Parsed BIQHeader::parse(std::span<const uint8_t> bytes)
{
    Parsed r;
    if (bytes.size() < 64) {
        r.error = "file shorter than a header";
        return r;
    }
    const uint8_t* b = bytes.data();
    if (!std::equal(biq::magic.begin(), biq::magic.end(), b)) {
        r.error = "bad magic (not a BIQ1 file)";
        return r;
    }
    BIQHeader& h = r.header;
    h.headerBytes = getLE<uint16_t>(b + 4);
    h.flags = b[6];
    h.channels = b[7];
    h.mantissaBits = b[8];
    h.fillRule = b[9];
    h.blockSize = getLE<uint16_t>(b + 10);
    h.blockStride = getLE<uint32_t>(b + 12);
    h.sampleRateHz = getDouble(b + 16);
    h.centerFreqHz = getDouble(b + 24);
    h.startTimeUnixNs = getLE<int64_t>(b + 32);
    h.refDbmFullScale = getDouble(b + 40);
    h.dataBytes = getLE<uint64_t>(b + 48);
    h.metaBytes = getLE<uint32_t>(b + 56);
    const uint32_t reserved = getLE<uint32_t>(b + 60);

    // The first failed check is the one reported, and the header is filled in either way, so
    // callers must look at error first. A block size that is a multiple of 8 makes the stride
    // division exact, and >= leaves room for the exponent byte: 384 payload bytes need a stride of
    // at least 385. A header that passes therefore has a non-zero stride to divide by.
    if (h.headerBytes < 64) r.error = "header_bytes below the v1 minimum";
    else if (h.channels != 1) r.error = "channels != 1 (reserved in v1; refusing to guess a layout)";
    else if (h.flags >= 2) r.error = "unknown flag bits set";
    else if (h.mantissaBits < 2 || h.mantissaBits > 16) r.error = "mantissa_bits outside 2..16";
    else if (h.blockSize == 0 || h.blockSize % 8 != 0) r.error = "block_size zero or not a multiple of 8";
    else if (uint64_t(h.mantissaBits) * h.blockSize / 8 * (h.isReal() ? 1 : 2) >= h.blockStride)
        r.error = "block_stride smaller than the encoded block";
    else if (h.metaBytes % 8 != 0) r.error = "meta_bytes not a multiple of 8";
    else if (reserved != 0) r.error = "reserved field is non-zero";
    return r;
}

int8_t biqChooseExponent(float peak, uint8_t mantissaBits)
{
    // Negated so that a NaN peak, like a zero one, gives the zero-block marker.
    if (!(peak > 0.0f)) return biq::zeroBlock;
    const float mmax = float(biq::mantissaMax(mantissaBits));
    // The logarithm is only a first guess; the loops below settle on the smallest exponent whose
    // largest mantissa still covers the peak. For peak 1.0 at 6 bits, log2(1 / 31) is about -4.95,
    // so e = -4: 31 / 16 covers 1.0 and 31 / 32 does not.
    float start = std::ceil(std::log2(peak / mmax));
    // An infinite guess comes from an infinite peak, which stays at 127, or from a quotient that
    // underflowed to zero, which the second loop walks down from there.
    int e = std::isfinite(start) ? int(std::clamp(start, -127.0f, 127.0f)) : 127;
    while (mmax * pow2f(e) < peak && e < 127) ++e;
    while (e > -127 && peak <= mmax * pow2f(e - 1)) --e;
    return int8_t(e);
}

int32_t biqQuantize(float value, int32_t mantissaMax)
{
    // Clip before converting: an infinite input must not reach the integer conversion.
    const float lo = -float(mantissaMax) - 1.0f;
    const float hi = float(mantissaMax);
    // The negated test catches NaN too, which becomes 0; anything else here is below range and
    // takes the lowest mantissa, -32 at 6 bits.
    if (!(value >= lo)) return value != value ? 0 : -(mantissaMax + 1);
    if (value > hi) return mantissaMax;
    return roundHalfAway(value);
}

void biqPack(uint8_t* plane, int position, uint8_t bits, int32_t mantissa)
{
    // Keeps the low bits of the two's-complement value: -3 at 6 bits becomes 61.
    const uint32_t v = uint32_t(mantissa) & ((uint32_t{1} << bits) - 1);
    const int bit = position * bits;
    const uint32_t shifted = v << (bit % 8);
    uint8_t* p = plane + bit / 8;
    // Number of bytes touched, three at most: position 1 at 6 bits starts at bit 6 and spans (6 +
    // 6 + 7) / 8 = 2.
    const int span = (bit % 8 + bits + 7) / 8;
    // Bits are only ORed in, so the plane must start zeroed and each position be written once.
    for (int i = 0; i < span; ++i) p[i] |= uint8_t(shifted >> (8 * i));
}

int32_t biqUnpack(const uint8_t* plane, int planeLength, int position, uint8_t bits)
{
    const int bit = position * bits;
    const int at = bit / 8;
    uint32_t w = 0;
    // Three bytes cover the widest case, 16 bits starting at bit 7; the bound stops the last
    // values from reading past the plane.
    for (int i = 0; i < 3; ++i)
        if (at + i < planeLength) w |= uint32_t(plane[at + i]) << (8 * i);
    w = (w >> (bit % 8)) & ((uint32_t{1} << bits) - 1);
    const uint32_t sign = uint32_t{1} << (bits - 1);
    // Flipping the sign bit and subtracting it extends the sign: 61 at 6 bits gives 61 ^ 32 = 29,
    // then 29 - 32 = -3.
    return int32_t(w ^ sign) - int32_t(sign);
}

namespace {

template <typename Sample, typename Scale>
int8_t encode(const Sample* iq, uint16_t n, uint8_t b, uint8_t* out, float peak, Scale scaleOf)
{
    const int P = biq::planeBytes(n, b);
    const int8_t e = biqChooseExponent(peak, b);
    out[0] = uint8_t(e);
    // Clears what an earlier block left in the buffer, as biqPack() needs; for a zero block this
    // is already the whole payload.
    std::memset(out + 1, 0, size_t(2 * P));
    if (e == biq::zeroBlock) return e;
    const int32_t mmax = biq::mantissaMax(b);
    const float scale = scaleOf(e);
    uint8_t* planeI = out + 1;
    uint8_t* planeQ = out + 1 + P;
    for (int k = 0; k < n; ++k) {
        biqPack(planeI, k, b, biqQuantize(float(iq[2 * k]) * scale, mmax));
        biqPack(planeQ, k, b, biqQuantize(float(iq[2 * k + 1]) * scale, mmax));
    }
    return e;
}

}  // namespace

int8_t biqEncodeBlockInt16(const int16_t* iq, uint16_t blockSize, uint8_t mantissaBits, uint8_t* out)
{
    int maxAbs = 0;
    // Widened to int first, because the magnitude of -32768 does not fit an int16_t.
    for (int i = 0; i < 2 * blockSize; ++i) maxAbs = std::max(maxAbs, std::abs(int(iq[i])));
    const float peak = float(maxAbs) / 32768.0f;
    // 2^-e / 32768 as one power of two: 2^(-e-15), down to the subnormal 2^-142.
    return encode(iq, blockSize, mantissaBits, out, peak, [](int e) { return pow2f(-e - 15); });
}

int8_t biqEncodeBlock(const float* iq, uint16_t blockSize, uint8_t mantissaBits, uint8_t* out)
{
    float peak = 0.0f;
    for (int i = 0; i < 2 * blockSize; ++i) {
        const float a = std::fabs(iq[i]);
        // std::max would silently drop a NaN, so it is passed on as the peak and the whole block
        // is stored as zeros.
        if (std::isnan(a)) {
            peak = a;
            break;
        }
        peak = std::max(peak, a);
    }
    return encode(iq, blockSize, mantissaBits, out, peak, [](int e) { return pow2f(-e); });
}

namespace {

template <typename Emit>
void decode(const uint8_t* block, uint16_t n, uint8_t b, Emit emit)
{
    const int P = biq::planeBytes(n, b);
    const int8_t e = int8_t(block[0]);
    const float scale = e == biq::zeroBlock ? 0.0f : pow2f(e);
    for (int k = 0; k < n; ++k)
        emit(k, biqUnpack(block + 1, P, k, b), biqUnpack(block + 1 + P, P, k, b), scale);
}

int16_t toInt16(int32_t m, float scale)
{
    const float v = std::round(float(m) * scale * 32768.0f);
    // Full scale can round up past the range: 32767 at 6 bits has e = -4 and mantissa 16, which
    // decodes to 32768 and is held at 32767.
    return int16_t(std::clamp(v, -32768.0f, 32767.0f));
}

}  // namespace

void biqDecodeBlockInt16(const uint8_t* block, uint16_t blockSize, uint8_t mantissaBits, int16_t* out)
{
    decode(block, blockSize, mantissaBits, [out](int k, int32_t mi, int32_t mq, float scale) {
        out[2 * k] = toInt16(mi, scale);
        out[2 * k + 1] = toInt16(mq, scale);
    });
}

void biqDecodeBlock(const uint8_t* block, uint16_t blockSize, uint8_t mantissaBits, float* out)
{
    decode(block, blockSize, mantissaBits, [out](int k, int32_t mi, int32_t mq, float scale) {
        out[2 * k] = float(mi) * scale;
        out[2 * k + 1] = float(mq) * scale;
    });
}

}  // namespace bm
