/*
 * Checks mu-law expansion and the G.726 decoder first by properties that need no reference, such
 * as symmetry, bit order and output range, then against streams that ffmpeg encoded. The decoder
 * takes its offset and length in bits and returns the bytes it wrote, so the tests halve that
 * result to get samples. It also adapts from code to code: two runs compare equal only when both
 * start from the same state, which is why cases use a new decoder or call reset.
 */
#include <gtest/gtest.h>

#include "sources/remote/g711.h"
#include "sources/remote/g726_decoder.h"
#include "sources/remote/codec_peer.h"
#include "support/program.h"

namespace bm {
namespace {

TEST(G711, ExpandsTheCornerCodes) {
    // Mu-law bytes are stored inverted, so 0x00 holds the largest negative magnitude: ((15 * 8 +
    // 132) << 7) - 132 = 32124. Zero has two codes, 0xFF and 0x7F.
    EXPECT_EQ(G711::ulawDecode(0x00), -32124);
    EXPECT_EQ(G711::ulawDecode(0x80), 32124);
    EXPECT_EQ(G711::ulawDecode(0xFF), 0);
    EXPECT_EQ(G711::ulawDecode(0x7F), 0);
}

TEST(G711, IsOddSymmetricAndMonotonic) {
    for (int b = 0; b < 128; ++b) {
        // Bit 7 is the sign, so b and b | 0x80 must cancel out. Within the negative half the
        // values climb strictly from -32124 at 0x00 to 0 at 0x7F.
        EXPECT_EQ(G711::ulawDecode(static_cast<std::uint8_t>(b)), -G711::ulawDecode(static_cast<std::uint8_t>(b | 0x80)));
        if (b > 0) {
            EXPECT_GT(G711::ulawDecode(static_cast<std::uint8_t>(b)), G711::ulawDecode(static_cast<std::uint8_t>(b - 1)));
        }
    }
}

TEST(G726Decoder, RateFromRawAcceptsTwoToFive) {
    EXPECT_FALSE(G726Decoder::rateFromRaw(1));
    EXPECT_FALSE(G726Decoder::rateFromRaw(6));
    for (int r = 2; r <= 5; ++r) EXPECT_EQ(static_cast<int>(*G726Decoder::rateFromRaw(r)), r);
}

TEST(G726Decoder, CountsWholeCodeWords) {
    // `bits` is the input length and `bytes` the expected return value, two per sample. Seven bits
    // at rate 4 hold one whole code, hence 2 bytes; three bits hold none.
    struct Case {
        int rate;
        std::size_t bits;
        std::size_t bytes;
    } cases[] = {{4, 7, 2}, {4, 3, 0}, {5, 40, 16}, {2, 8, 8}, {3, 24, 16}, {2, 800, 800}};
    const std::vector<std::uint8_t> src(200, 0x5A);
    for (const auto& c : cases) {
        G726Decoder d;
        d.setRate(*G726Decoder::rateFromRaw(c.rate));
        std::vector<std::int16_t> out(1000, 12345);
        EXPECT_EQ(d.decode(out.data(), src.data(), 0, c.bits), c.bytes) << c.rate << " " << c.bits;
        // 12345 is not a multiple of 4, as decoded samples are, so the decoder cannot have written
        // it by chance.
        EXPECT_EQ(out[c.bytes / 2], 12345) << "wrote past the last code word";
    }
}

TEST(G726Decoder, UnpacksLeastSignificantBitsFirst) {
    // Decoding the codes one by one from their own bytes gives the same as decoding the stream.
    const std::uint8_t stream[] = {0xB4, 0x3C, 0xE1, 0x07, 0x9D};
    for (int rate = 2; rate <= 5; ++rate) {
        G726Decoder whole, single;
        whole.setRate(*G726Decoder::rateFromRaw(rate));
        single.setRate(*G726Decoder::rateFromRaw(rate));
        std::int16_t a[20], b[1];
        const std::size_t n = whole.decode(a, stream, 0, 40) / 2;
        for (std::size_t i = 0; i < n; ++i) {
            std::uint64_t all = 0;
            // Joins the five bytes with byte 0 lowest, so code i starts at bit i * rate. At rate 3
            // the first bytes 0xB4 0x3C give 4, 6 and then 2, the last one spanning both bytes.
            for (int k = 4; k >= 0; --k) all = (all << 8) | stream[k];
            const std::uint8_t code = static_cast<std::uint8_t>((all >> (i * static_cast<std::size_t>(rate))) & ((1u << rate) - 1));
            // `single` keeps its state through the loop and so adapts in step with `whole`; a
            // reset here would break the comparison.
            single.decode(b, &code, 0, static_cast<std::size_t>(rate));
            EXPECT_EQ(a[i], b[0]) << "rate " << rate << " code " << i;
        }
    }
    // srcOffset 4 at 4 bits: the high half of byte 0 first.
    G726Decoder x, y;
    std::int16_t p[1], q[1];
    const std::uint8_t hi = 0xB4 >> 4;
    // The offset counts bits, not bytes: skipping the low four bits of 0xB4 leaves the code 0xB,
    // which is what `hi` holds.
    x.decode(p, stream, 4, 4);
    y.decode(q, &hi, 0, 4);
    EXPECT_EQ(p[0], q[0]);
}

TEST(G726Decoder, ResetRepeatsTheOutput) {
    const auto src = std::vector<std::uint8_t>{0x12, 0xF3, 0x77, 0x08, 0xC4, 0x5E, 0x91, 0xAA};
    G726Decoder d;
    std::vector<std::int16_t> first(16), second(16);
    d.decode(first.data(), src.data(), 0, 64);
    d.reset();
    d.decode(second.data(), src.data(), 0, 64);
    EXPECT_EQ(first, second);
}

TEST(G726Decoder, OutputStaysInRangeOnGarbage) {
    std::vector<std::uint8_t> src(4096);
    std::uint32_t x = 1;
    // A fixed seed makes the garbage the same on each run. The top byte is taken because the low
    // bits of such a generator repeat after short periods.
    for (auto& b : src) b = static_cast<std::uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
    for (int rate = 2; rate <= 5; ++rate) {
        G726Decoder d;
        d.setRate(*G726Decoder::rateFromRaw(rate));
        // Four samples per byte is the densest case, reached at rate 2; higher rates fill less of
        // the buffer.
        std::vector<std::int16_t> out(src.size() * 4);
        const std::size_t n = d.decode(out.data(), src.data(), 0, src.size() * 8) / 2;
        for (std::size_t i = 0; i < n; ++i) {
            ASSERT_GE(out[i], -32768);
            // The limits and the step of 4 are those of a 14-bit value times four: 8191 * 4 =
            // 32764.
            ASSERT_LE(out[i], 32764);
            ASSERT_EQ(out[i] % 4, 0);
        }
    }
}

// ffmpeg encodes, we decode: our output must match ffmpeg's own decode of the same stream and
// be within the codec's expected SNR of the original.
TEST(G726Decoder, DecodesFfmpegStreams) {
    if (!codectest::haveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed (tools/deps/packages/remote.txt)";
    bmtest::TempDir dir;
    const auto pcm = codectest::testSignal(16000);
    const std::string raw = dir.path() + "/in.raw";
    codectest::writeFile(raw, pcm.data(), pcm.size() * 2);
    // Expected SNR of each rate on this signal (the codec's own round trip gives about 16, 24,
    // 32 dB). 40 kbit/s is left out: ffmpeg's decoder and encoder leak the zero-predictor
    // coefficients at 2^-8 there instead of the standard's 2^-9, so its 40 kbit/s streams drift
    // apart from any decoder that follows the standard.
    const double minSnr[5] = {0, 0, 13.0, 21.0, 29.0};
    for (int bits = 2; bits <= 4; ++bits) {
        SCOPED_TRACE("code_size " + std::to_string(bits));
        const std::string coded = dir.path() + "/c" + std::to_string(bits) + ".g726";
        const std::string back = dir.path() + "/d" + std::to_string(bits) + ".raw";
        ASSERT_TRUE(codectest::runFfmpeg({"-f", "s16le", "-ar", "8000", "-ac", "1", "-i", raw, "-c:a", "g726le",
                                          "-code_size", std::to_string(bits), "-f", "g726le", coded}));
        ASSERT_TRUE(codectest::runFfmpeg({"-f", "g726le", "-code_size", std::to_string(bits), "-sample_rate", "8000",
                                          "-i", coded, "-f", "s16le", "-ac", "1", back}));
        const auto stream = codectest::readFile(coded);
        // The coded stream must hold at least one whole code per input sample.
        ASSERT_GE(stream.size() * 8 / static_cast<std::size_t>(bits), pcm.size());
        G726Decoder d;
        d.setRate(*G726Decoder::rateFromRaw(bits));
        std::vector<std::int16_t> ours(stream.size() * 4);
        // The buffer is sized for rate 2, then cut to the samples really decoded.
        ours.resize(d.decode(ours.data(), stream.data(), 0, stream.size() * 8) / 2);
        const auto theirs = codectest::readS16(back);
        // Compared from sample 0, since both decoders read the same stream from its start.
        EXPECT_GE(codectest::snrDb(theirs, ours, 0), 25.0) << "far from ffmpeg's decoder";
        // Skips the first 400 samples, where the codec is still adapting to the signal.
        EXPECT_GE(codectest::snrDb(pcm, ours), minSnr[bits]);
    }
}

TEST(G711, DecodesFfmpegMulaw) {
    if (!codectest::haveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed (tools/deps/packages/remote.txt)";
    bmtest::TempDir dir;
    const auto pcm = codectest::testSignal(8000, 0.6);
    const std::string raw = dir.path() + "/in.raw", coded = dir.path() + "/out.ul";
    codectest::writeFile(raw, pcm.data(), pcm.size() * 2);
    ASSERT_TRUE(codectest::runFfmpeg({"-f", "s16le", "-ar", "8000", "-ac", "1", "-i", raw, "-c:a", "pcm_mulaw", "-f", "mulaw", coded}));
    const auto bytes = codectest::readFile(coded);
    // Mu-law takes exactly one byte per sample.
    ASSERT_EQ(bytes.size(), pcm.size());
    std::vector<std::int16_t> ours(bytes.size());
    G711::ulawDecode(ours.data(), bytes.data(), static_cast<int>(bytes.size()));
    EXPECT_GE(codectest::snrDb(pcm, ours, 0), 30.0);  // 8-bit log PCM: about 35-38 dB at this level
}

}  // namespace
}  // namespace bm
