#include "files/biq_codec.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

using bm::BIQHeader;

// Takes n interleaved I/Q pairs, so iq must hold at least 2n values. The block gets exactly the
// encoded size with no stride padding: 385 bytes for 256 pairs at 6 bits.
std::vector<uint8_t> encode16(const std::vector<int16_t>& iq, uint8_t bits, uint16_t n = 256)
{
    std::vector<uint8_t> block(size_t(bm::biq::blockBytes(n, bits, false)));
    bm::biqEncodeBlockInt16(iq.data(), n, bits, block.data());
    return block;
}

// The width and n must match those used to encode, since the block itself carries only the
// exponent and the planes.
std::vector<int16_t> decode16(const std::vector<uint8_t>& block, uint8_t bits, uint16_t n = 256)
{
    std::vector<int16_t> out(2 * n);
    bm::biqDecodeBlockInt16(block.data(), n, bits, out.data());
    return out;
}

// A plane takes n × bits / 8 bytes, so 256 samples at 6 bits give 192. A complex block is 1 + 2 ×
// 192 = 385 bytes; with the last argument true there is a single plane, 193 bytes.
TEST(BIQCodec, SizesForEveryMantissaWidth)
{
    struct Row { int bits, plane, block; };
    for (auto r : {Row{2, 64, 129}, Row{4, 128, 257}, Row{6, 192, 385}, Row{8, 256, 513},
                   Row{12, 384, 769}, Row{16, 512, 1025}}) {
        EXPECT_EQ(bm::biq::planeBytes(256, r.bits), r.plane) << r.bits;
        EXPECT_EQ(bm::biq::blockBytes(256, r.bits, false), r.block) << r.bits;
        EXPECT_EQ(bm::biq::blockBytes(256, r.bits, true), 1 + r.plane) << r.bits;
    }
    EXPECT_EQ(bm::biq::mantissaMax(6), 31);
    EXPECT_EQ(bm::biq::mantissaMax(16), 32767);
}

TEST(BIQCodec, PackExampleAndSignExtension)
{
    // Mantissas are packed from the low bit up. The 1 fills the low six bits of byte 0; the six
    // ones of -1 put two bits at its top (0xC0, giving 0xC1) and four at the bottom of byte 1
    // (0x0F).
    uint8_t plane[3] = {};
    bm::biqPack(plane, 0, 6, 1);
    bm::biqPack(plane, 1, 6, -1);
    EXPECT_EQ(plane[0], 0xC1);
    EXPECT_EQ(plane[1], 0x0F);
    EXPECT_EQ(bm::biqUnpack(plane, 3, 0, 6), 1);
    EXPECT_EQ(bm::biqUnpack(plane, 3, 1, 6), -1);
    // Every width and value survives packing at odd positions, including -(mmax + 1).
    for (uint8_t bits = 2; bits <= 16; ++bits) {
        // Sixteen mantissas take 2 × bits bytes, a whole number at odd widths too, where values
        // straddle byte boundaries.
        std::vector<uint8_t> p(size_t(bm::biq::planeBytes(16, bits)));
        const int32_t mmax = bm::biq::mantissaMax(bits);
        const int32_t values[] = {-(mmax + 1), -mmax, -1, 0, 1, mmax};
        for (int k = 0; k < 16; ++k) bm::biqPack(p.data(), k, bits, values[k % 6]);
        for (int k = 0; k < 16; ++k)
            EXPECT_EQ(bm::biqUnpack(p.data(), int(p.size()), k, bits), values[k % 6]) << int(bits) << " " << k;
    }
}

// The exponent is the smallest e for which the peak fits in mmax × 2^e. For a peak of 1.0 at 6
// bits, 31 × 2^-5 is 0.97 and too small, while 31 × 2^-4 is 1.94, so e is -4. Zero and NaN peaks
// both give -128, the mark of a zero block.
TEST(BIQCodec, ExponentChoice)
{
    EXPECT_EQ(bm::biqChooseExponent(1.0f, 6), -4);
    EXPECT_EQ(bm::biqChooseExponent(std::ldexp(1.0f, -15), 6), -19);
    EXPECT_EQ(bm::biqChooseExponent(0.0f, 6), -128);
    EXPECT_EQ(bm::biqChooseExponent(NAN, 6), -128);
    EXPECT_EQ(bm::biqChooseExponent(1e38f, 2), 127);
    // A subnormal peak: the smallest exponent is -127 (2^-127, bit pattern 0x00400000).
    EXPECT_EQ(std::bit_cast<uint32_t>(std::ldexp(1.0f, -127)), 0x00400000u);
    // The fitting rule alone would give -144 here, but the result stops at -127 because -128 is
    // taken by the zero block. The next two lines sit on either side of the first step up: 31
    // units of 2^-127 still fit, 32 do not.
    EXPECT_EQ(bm::biqChooseExponent(std::ldexp(1.0f, -140), 6), -127);
    EXPECT_EQ(bm::biqChooseExponent(std::ldexp(31.0f, -127), 6), -127);
    EXPECT_EQ(bm::biqChooseExponent(std::ldexp(32.0f, -127), 6), -126);
}

// The limits are not symmetric: mmax is 31, but the negative side reaches -32, the full range of a
// 6-bit two's complement value.
TEST(BIQCodec, QuantiseRoundsHalfAwayAndClips)
{
    EXPECT_EQ(bm::biqQuantize(2.5f, 31), 3);
    EXPECT_EQ(bm::biqQuantize(-2.5f, 31), -3);
    EXPECT_EQ(bm::biqQuantize(15.9995f, 31), 16);
    EXPECT_EQ(bm::biqQuantize(100.0f, 31), 31);
    EXPECT_EQ(bm::biqQuantize(-100.0f, 31), -32);
}

TEST(BIQCodec, AllZeroBlock)
{
    // 0x80 is -128 as a signed byte.
    const auto block = encode16(std::vector<int16_t>(512, 0), 6);
    EXPECT_EQ(block[0], 0x80);
    for (size_t i = 1; i < block.size(); ++i) ASSERT_EQ(block[i], 0) << i;
    EXPECT_EQ(decode16(block, 6), std::vector<int16_t>(512, 0));
}

TEST(BIQCodec, FullScaleSixBitBlock)
{
    std::vector<int16_t> iq(512, 0);
    iq[0] = -32768;
    iq[1] = 32767;
    const auto block = encode16(iq, 6);
    // The peak is 32768 / 32768 = 1.0, hence exponent -4 and a mantissa of -1.0 × 16 = -16. The Q
    // value 32767 / 32768 × 16 = 15.9995 rounds up to 16, which decodes to 32768, one more than
    // int16 can hold.
    EXPECT_EQ(int8_t(block[0]), -4);
    EXPECT_EQ(bm::biqUnpack(block.data() + 1, 192, 0, 6), -16);
    EXPECT_EQ(bm::biqUnpack(block.data() + 1 + 192, 192, 0, 6), 16);
    const auto out = decode16(block, 6);
    EXPECT_EQ(out[0], -32768);
    EXPECT_EQ(out[1], 32767);  // 32768 clamped
}

TEST(BIQCodec, MostNegativeMantissaDecodes)
{
    std::vector<uint8_t> block(385, 0);
    block[0] = uint8_t(int8_t(-20));
    bm::biqPack(block.data() + 1, 3, 6, -32);
    const auto out = decode16(block, 6);
    EXPECT_EQ(out[6], -1);  // -32 * 2^-10 * 32768
}

TEST(BIQCodec, SixteenBitBlocksWithoutFullScaleAreLossless)
{
    auto iq = std::vector<int16_t>(512);
    uint32_t x = 12345;
    for (auto& s : iq) {
        x = x * 1664525u + 1013904223u;
        s = int16_t(int32_t(x >> 16) % 32767);
    }
    // The generated values run from 0 to 32766, so this sets the peak to 32767, the largest that
    // fits exponent -15, where each mantissa equals its sample. A -32768 would need exponent -14
    // and cost the lowest bit.
    iq[7] = 32767;
    const auto block = encode16(iq, 16);
    EXPECT_EQ(int8_t(block[0]), -15);
    EXPECT_EQ(decode16(block, 16), iq);
}

TEST(BIQCodec, SmallBlocksAreLosslessAtAnyWidth)
{
    // Exponent -15 or lower: whole powers of two, no bit dropped.
    for (uint8_t bits : {2, 4, 6, 8, 12}) {
        const int32_t lim = bm::biq::mantissaMax(bits);
        std::vector<int16_t> iq(512);
        // Samples count up from -lim and wrap after lim, so the peak is lim itself and the
        // exponent comes out at -15: for 2 bits the run is -1, 0, 1.
        for (size_t i = 0; i < iq.size(); ++i) iq[i] = int16_t(int32_t(i % (2 * lim + 1)) - lim);
        EXPECT_EQ(decode16(encode16(iq, bits), bits), iq) << int(bits);
    }
}

TEST(BIQCodec, FloatPathKeepsSubnormals)
{
    // Values around 2^-140 (subnormal in single precision) at the smallest exponent.
    std::vector<float> iq(16, 0.0f);
    // The mantissas become exactly i - 8, since the exponent cannot go below -127 and 8 bits hold
    // -8 to 7 with room to spare.
    for (int i = 0; i < 16; ++i) iq[size_t(i)] = float(i - 8) * std::ldexp(1.0f, -127);
    std::vector<uint8_t> block(size_t(bm::biq::blockBytes(8, 8, false)));
    EXPECT_EQ(bm::biqEncodeBlock(iq.data(), 8, 8, block.data()), -127);
    std::vector<float> out(16);
    bm::biqDecodeBlock(block.data(), 8, 8, out.data());
    EXPECT_EQ(out, iq);
    // out[9] is 1 × 2^-127, below the smallest normal float (2^-126), so a result flushed to zero
    // shows up here.
    EXPECT_NE(std::fpclassify(out[9]), FP_ZERO);
}

TEST(BIQCodec, InfiniteInputClipsInsteadOfOverflowing)
{
    std::vector<float> iq(16, 0.0f);
    iq[0] = INFINITY;
    iq[1] = -INFINITY;
    iq[2] = 1.0f;
    std::vector<uint8_t> block(size_t(bm::biq::blockBytes(8, 6, false)));
    const int8_t e = bm::biqEncodeBlock(iq.data(), 8, 6, block.data());
    EXPECT_GE(e, 120);
    EXPECT_EQ(bm::biqUnpack(block.data() + 1, 6, 0, 6), 31);
    EXPECT_EQ(bm::biqUnpack(block.data() + 1 + 6, 6, 0, 6), -32);
    EXPECT_EQ(bm::biqUnpack(block.data() + 1, 6, 1, 6), 0);
}

TEST(BIQHeader, SerialisesAndParsesBack)
{
    auto h = BIQHeader::make(2.4e6, 1.4204e9, 6, 256);
    EXPECT_EQ(h.blockStride, 385u);
    h.startTimeUnixNs = 1700000000123456789;
    h.dataBytes = 385 * 3;
    h.metaBytes = 96;
    const auto bytes = h.serialized();
    EXPECT_EQ(std::memcmp(bytes.data(), "BIQ1", 4), 0);
    EXPECT_EQ(bytes[4], 64);
    EXPECT_EQ(bytes[7], 1);
    EXPECT_EQ(bytes[8], 6);
    EXPECT_EQ(bytes[10], 0x00);
    EXPECT_EQ(bytes[11], 0x01);
    uint64_t nanBits = 0;
    // Assembled from the lowest byte up, so the check fixes the little-endian layout whatever the
    // host's byte order. The field was not set above and must hold a quiet NaN.
    for (int i = 0; i < 8; ++i) nanBits |= uint64_t(bytes[size_t(40 + i)]) << (8 * i);
    EXPECT_EQ(nanBits, 0x7FF8000000000000u);
    for (int i = 60; i < 64; ++i) EXPECT_EQ(bytes[size_t(i)], 0);
    const auto p = BIQHeader::parse(bytes);
    ASSERT_FALSE(p.error) << *p.error;
    EXPECT_EQ(p.header.sampleRateHz, 2.4e6);
    EXPECT_EQ(p.header.centerFreqHz, 1.4204e9);
    EXPECT_EQ(p.header.startTimeUnixNs, 1700000000123456789);
    EXPECT_EQ(p.header.dataBytes, 385u * 3);
    // Data starts at 64 + 96 = 160. Sample 300 lies in block 300 / 256 = 1, so its block begins at
    // 160 + 385 = 545.
    EXPECT_EQ(p.header.offset(300), 545u);
    EXPECT_EQ(p.header.dataStart(), 160);
}

TEST(BIQHeader, ParseChecksInOrder)
{
    const auto good = BIQHeader::make(1e6, 1e8, 6, 256).serialized();
    struct Case {
        const char* name;
        size_t at;
        std::vector<uint8_t> value;
        const char* error;  // nullptr = parses
    };
    // Each case overwrites one field of a valid header. Some damage breaks a later rule as well:
    // 17 bits would need a block of 1089 bytes, beyond the stride of 385, yet the width error must
    // be the one reported.
    const std::vector<Case> cases = {
        {"magic", 0, {'B', 'I', 'Q', '2'}, "bad magic (not a BIQ1 file)"},
        {"header 63", 4, {63, 0}, "header_bytes below the v1 minimum"},
        {"header 128", 4, {128, 0}, nullptr},
        {"channels", 7, {2}, "channels != 1 (reserved in v1; refusing to guess a layout)"},
        {"real", 6, {1}, nullptr},
        {"flags 2", 6, {2}, "unknown flag bits set"},
        {"bits 1", 8, {1}, "mantissa_bits outside 2..16"},
        {"bits 17", 8, {17}, "mantissa_bits outside 2..16"},
        {"block 0", 10, {0, 0}, "block_size zero or not a multiple of 8"},
        {"block 12", 10, {12, 0}, "block_size zero or not a multiple of 8"},
        {"stride 384", 12, {0x80, 0x01, 0, 0}, "block_stride smaller than the encoded block"},
        {"stride 400", 12, {0x90, 0x01, 0, 0}, nullptr},
        {"meta 12", 56, {12, 0, 0, 0}, "meta_bytes not a multiple of 8"},
        {"reserved", 63, {1}, "reserved field is non-zero"},
    };
    for (const auto& c : cases) {
        auto b = std::vector<uint8_t>(good.begin(), good.end());
        std::copy(c.value.begin(), c.value.end(), b.begin() + long(c.at));
        const auto p = BIQHeader::parse(b);
        if (c.error) {
            ASSERT_TRUE(p.error) << c.name;
            EXPECT_EQ(*p.error, c.error) << c.name;
        } else {
            // The message after << is evaluated only when the check fails, so the empty error is
            // not dereferenced when parsing succeeds.
            EXPECT_FALSE(p.error) << c.name << ": " << *p.error;
        }
    }
    const auto shortParse = BIQHeader::parse(std::span(good.data(), 63));
    EXPECT_EQ(shortParse.error.value_or(""), "file shorter than a header");
    const auto h128 = BIQHeader::parse([&] {
        auto b = std::vector<uint8_t>(good.begin(), good.end());
        b[4] = 128;
        return b;
    }());
    EXPECT_EQ(h128.header.dataStart(), 128);
}

}  // namespace

#include "files/file_fixtures.h"
#include "support/program.h"

#include <sstream>

namespace {

// A file of our header and blocks, decoded by an independent Python reader.
TEST(BIQPeer, PythonReaderDecodesOurBlocks)
{
    bmtest::TempDir dir;
    const std::string path = dir.path() + "/peer.biq";
    std::vector<int16_t> iq = bmtest::iqPattern(3 * 256, 7);
    for (size_t i = 512; i < 1024; ++i) iq[i] = 0;                        // an all-zero block
    // Values from -30 to 30 fit a 6-bit mantissa at exponent -15, so this block survives
    // unchanged.
    for (size_t i = 1024; i < 1536; ++i) iq[i] = int16_t(int(i % 61) - 30);  // a lossless block
    auto h = BIQHeader::make(2.048e6, 433.92e6, 6, 256);
    // The four spaces pad the text to 32 bytes, because the header parser refuses a metadata
    // length that is not a multiple of 8.
    const std::string meta = "{\"core:sample_rate\":2048000}    ";
    h.metaBytes = uint32_t(meta.size());
    const auto head = h.serialized();
    std::vector<uint8_t> file(head.begin(), head.end());
    file.insert(file.end(), meta.begin(), meta.end());
    std::vector<int16_t> ours;
    for (int b = 0; b < 3; ++b) {
        std::vector<uint8_t> block(h.blockStride);
        bm::biqEncodeBlockInt16(iq.data() + 512 * b, 256, 6, block.data());
        file.insert(file.end(), block.begin(), block.end());
        std::vector<int16_t> out(512);
        bm::biqDecodeBlockInt16(block.data(), 256, 6, out.data());
        ours.insert(ours.end(), out.begin(), out.end());
    }
    bmtest::writeBytes(path, file);
    const auto r = bmtest::runPeer({"/usr/bin/python3", BM_SOURCE_DIR "/tests/files/peers/biq_read.py", path});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    std::istringstream lines(r.output);
    std::string line, samples;
    while (std::getline(lines, line))
        if (line.rfind("samples ", 0) == 0) samples = line.substr(8);
    EXPECT_NE(r.output.find("rate 2048000.0"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("freq 433920000.0"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("metadata {\"core:sample_rate\":2048000}\n"), std::string::npos) << r.output;
    std::istringstream values(samples);
    std::vector<int16_t> theirs;
    for (int v; values >> v;) theirs.push_back(int16_t(v));
    // The reader is compared with our decoder rather than the input, as the first block may lose
    // bits at 6-bit width. Only the zero and lossless blocks, from index 512 on, are also held to
    // the original samples.
    EXPECT_EQ(theirs, ours);
    EXPECT_TRUE(std::equal(iq.begin() + 512, iq.end(), theirs.begin() + 512));
}

}  // namespace
