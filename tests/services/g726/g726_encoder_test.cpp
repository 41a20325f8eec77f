#include <gtest/gtest.h>

#include "services/g726/g726.h"
#include "sources/remote/codec_peer.h"
#include "sources/remote/g726_decoder.h"
#include "support/program.h"

namespace bm {
namespace {

std::vector<unsigned> codesOf(int rate, const std::vector<std::int16_t>& samples) {
    G726 twin;
    twin.SetRate(rate);
    twin.Reset();
    std::vector<unsigned> codes;
    for (auto s : samples) codes.push_back(twin.EncodeDecode(static_cast<std::uint16_t>(s), true));
    return codes;
}

TEST(G726Encoder, ZeroSamplesWriteNothing) {
    G726 c;
    c.SetRate(4);
    c.Reset();
    std::uint8_t out[2] = {0xAB, 0xCD};
    EXPECT_EQ(c.Encode(out, 0, nullptr, 0), 0u);
    EXPECT_EQ(c.Encode(out, 0, nullptr, 1), 0u);  // a lone odd byte is ignored
    EXPECT_EQ(out[0], 0xAB);
    EXPECT_EQ(out[1], 0xCD);
}

TEST(G726Encoder, PacksLeastSignificantBitFirst) {
    const std::vector<std::int16_t> s{3000, -12000, 20000, -500, 7000, 100, -30000, 15000};
    {  // 4 bits: two codes per byte, first in bits 0-3
        const auto codes = codesOf(4, {s[0], s[1]});
        G726 c;
        c.SetRate(4);
        c.Reset();
        std::uint8_t out[2] = {0xFF, 0xEE};
        EXPECT_EQ(c.Encode(out, 0, s.data(), 4), 8u);
        EXPECT_EQ(out[0], codes[0] | (codes[1] << 4));
        EXPECT_EQ(out[1], 0xEE);
    }
    {  // 3 bits: the third code straddles into byte 1, which is rewritten with its carried bit
        const auto codes = codesOf(3, {s[0], s[1], s[2]});
        G726 c;
        c.SetRate(3);
        c.Reset();
        std::uint8_t out[3] = {0xFF, 0xFF, 0x77};
        EXPECT_EQ(c.Encode(out, 0, s.data(), 6), 9u);
        EXPECT_EQ(out[0], (codes[0] | (codes[1] << 3) | (codes[2] << 6)) & 0xFF);
        EXPECT_EQ(out[1], codes[2] >> 2);
        EXPECT_EQ(out[2], 0x77);
    }
    {  // 5 bits: 8 samples fill exactly 5 bytes
        const auto codes = codesOf(5, s);
        G726 c;
        c.SetRate(5);
        c.Reset();
        std::uint8_t out[6] = {0, 0, 0, 0, 0, 0x5A};
        EXPECT_EQ(c.Encode(out, 0, s.data(), s.size() * 2), 40u);
        std::uint64_t packed = 0;
        for (int i = 4; i >= 0; --i) packed = (packed << 8) | out[i];
        for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ((packed >> (5 * i)) & 31, codes[i]) << i;
        EXPECT_EQ(out[5], 0x5A);
    }
}

TEST(G726Encoder, PlainInterfaceResetAndRate) {
    const auto pcm = codectest::testSignal(64);
    g726_codec* c = g726_create();
    g726_set_rate(c, 3);
    std::vector<std::uint8_t> a(32), b(32), d(32);
    EXPECT_EQ(g726_encode(c, pcm.data(), pcm.size(), a.data()), 3u * 64u);
    g726_reset(c);  // keeps the rate
    EXPECT_EQ(g726_encode(c, pcm.data(), pcm.size(), b.data()), 3u * 64u);
    EXPECT_EQ(a, b);
    g726_set_rate(c, 3);  // no reset: the state carries on, so the codes differ
    g726_encode(c, pcm.data(), pcm.size(), d.data());
    EXPECT_NE(a, d);
    g726_destroy(c);
    g726_destroy(nullptr);
}

TEST(G726Encoder, OurDecoderTracksTheEncoder) {
    // Both sides update their state from the code word alone, so the decoder reproduces the
    // encoder's reconstruction exactly.
    const auto pcm = codectest::testSignal(4000);
    for (int bits = 2; bits <= 5; ++bits) {
        G726 enc;
        enc.SetRate(bits);
        enc.Reset();
        std::vector<std::uint8_t> stream(pcm.size() * 5 / 8 + 2);
        const unsigned nbits = enc.Encode(stream.data(), 0, pcm.data(), pcm.size() * 2);
        G726 dec;
        dec.SetRate(bits);
        dec.Reset();
        G726Decoder client;
        client.setRate(*G726Decoder::rateFromRaw(bits));
        std::vector<std::int16_t> a(pcm.size()), b(pcm.size());
        EXPECT_EQ(dec.Decode(a.data(), stream.data(), 0, nbits), pcm.size() * 2);
        client.decode(b.data(), stream.data(), 0, nbits);
        EXPECT_EQ(a, b) << bits;
        const double minSnr[6] = {0, 0, 14.0, 22.0, 30.0, 36.0};
        EXPECT_GE(codectest::snrDb(pcm, a), minSnr[bits]) << bits;
    }
}

TEST(G726Encoder, FfmpegDecodesOurStreams) {
    if (!codectest::haveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed (tools/deps/packages/remote.txt)";
    bmtest::TempDir dir;
    const auto pcm = codectest::testSignal(16000);
    // Expected SNR of each rate on this signal (the codec's own round trip gives about 16, 24,
    // 32 dB). 40 kbit/s is left out: ffmpeg's decoder and encoder leak the zero-predictor
    // coefficients at 2^-8 there instead of the standard's 2^-9, so its 40 kbit/s streams drift
    // apart from any decoder that follows the standard.
    const double minSnr[5] = {0, 0, 13.0, 21.0, 29.0};
    for (int bits = 2; bits <= 4; ++bits) {
        SCOPED_TRACE("code_size " + std::to_string(bits));
        G726 enc;
        enc.SetRate(bits);
        enc.Reset();
        std::vector<std::uint8_t> stream(pcm.size() * static_cast<std::size_t>(bits) / 8 + 1);
        const unsigned nbits = enc.Encode(stream.data(), 0, pcm.data(), pcm.size() * 2);
        stream.resize((nbits + 7) / 8);
        const std::string coded = dir.path() + "/o" + std::to_string(bits) + ".g726";
        const std::string back = dir.path() + "/o" + std::to_string(bits) + ".raw";
        codectest::writeFile(coded, stream.data(), stream.size());
        ASSERT_TRUE(codectest::runFfmpeg({"-f", "g726le", "-code_size", std::to_string(bits), "-sample_rate", "8000",
                                          "-i", coded, "-f", "s16le", "-ac", "1", back}));
        const auto theirs = codectest::readS16(back);
        ASSERT_GE(theirs.size(), pcm.size() - 8);
        EXPECT_GE(codectest::snrDb(pcm, theirs), minSnr[bits]);
        G726 dec;
        dec.SetRate(bits);
        dec.Reset();
        std::vector<std::int16_t> ours(pcm.size());
        dec.Decode(ours.data(), stream.data(), 0, nbits);
        EXPECT_GE(codectest::snrDb(theirs, ours, 0), 25.0) << "ffmpeg reconstructs a different signal";
    }
}

}  // namespace
}  // namespace bm
