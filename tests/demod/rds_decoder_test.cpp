/*
 * Checks RDS decoding by entering the chain at successive levels: PI codes and block syndromes,
 * ready-made groups, a bit stream, multiplex samples, and finally noisy I/Q through the wide-FM
 * demodulator. The bit, multiplex and I/Q tests share one transmitter that repeats a cycle of name
 * and text groups, so a failure at one level but not below it narrows down the stage. Decoders are
 * created inside the tests, and configure() comes before any group, bit or sample is fed.
 */
#include "demod/fm_demodulator.h"
#include "demod/rds_decoder.h"
#include "platform/log.h"
#include "rds_signal.h"
#include "signal_tools.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Eight characters with the trailing space, sent as four segments of two; stationName() is
// expected to keep that space.
const std::string kPS = "BRINDLE ";
const std::string kRT = "Brindlemoor RDS test radiotext!!";  // 32 characters

class QuietLog : public ::testing::Test {
protected:
    bmtest::LogCapture log_;
};

using RdsDecoderTest = QuietLog;

TEST_F(RdsDecoderTest, SetUpFollowsTheRate) {
    struct Case { double rate; int stages; double rdsRate; int matchLen; };
    // Each stage halves the rate: 192000 / 2^4 = 12000. The match length is twice the whole
    // samples per bit: 12000 / 1187.5 = 10.1, so 10 and then 20.
    for (const auto& c : {Case{500000, 6, 7812.5, 12}, Case{192000, 4, 12000, 20}, Case{250000, 5, 7812.5, 12}}) {
        bm::RdsDecoder d;
        d.configure(c.rate);
        EXPECT_EQ(d.numHBStages(), c.stages) << c.rate;
        EXPECT_DOUBLE_EQ(d.rdsRate(), c.rdsRate) << c.rate;
        EXPECT_EQ(d.matchLen(), c.matchLen) << c.rate;
    }
    // The log collects lines from all three rates; the front one belongs to the first, 500000 /
    // 2^6 = 7812.5.
    EXPECT_EQ(log_.lines().front(), "RDS: initialized at 7812 Hz (decim 64x from 500000 Hz), 6 samples/bit, matchLen=12");
}

TEST_F(RdsDecoderTest, CallSigns) {
    // Letters are base-26 digits of the offset from 0x1000 (K) or 0x54A8 (W): 0x2000 - 0x1000 =
    // 4096 = 6*676 + 1*26 + 14, giving G, B, O. 0xA312 stands for 0x3012 and 0xAF54 for 0x5400.
    // Codes without a call sign come back as four hex digits.
    const std::pair<std::uint16_t, const char*> cases[] = {
        {0x54A8, "WAAA"}, {0x54A7, "KZZZ"}, {0x2000, "KGBO"}, {0x994F, "WZZZ"}, {0x1000, "1000"}, {0x9950, "KEX"},
        {0xA312, "KMDU"}, {0xAF54, "KZTO"}, {0xA123, "A123"}, {0xAF12, "AF12"}, {0x1ABC, "1ABC"}, {0x0FFF, "0FFF"}};
    for (const auto& [pi, call] : cases) {
        bm::RdsDecoder d;
        d.decodePICode(pi);
        EXPECT_EQ(d.callSign(), call) << std::hex << pi;
    }
}

TEST_F(RdsDecoderTest, SyndromesOfCleanBlocksMatchTheOffsets) {
    // The checkword makes the information cancel out, leaving a value that depends on the offset
    // word alone; hence four unrelated information words, including all zeros and all ones.
    EXPECT_EQ(bm::RdsDecoder::syndrome(bmtest::rdsBlock(0x1234, bmtest::kOffA)), 0x3D8u);
    EXPECT_EQ(bm::RdsDecoder::syndrome(bmtest::rdsBlock(0xBEEF, bmtest::kOffB)), 0x3D4u);
    EXPECT_EQ(bm::RdsDecoder::syndrome(bmtest::rdsBlock(0x0000, bmtest::kOffC)), 0x25Cu);
    EXPECT_EQ(bm::RdsDecoder::syndrome(bmtest::rdsBlock(0xFFFF, bmtest::kOffD)), 0x258u);
}

TEST_F(RdsDecoderTest, BitStreamDecodesAndBurstErrorsAreCorrected) {
    bm::RdsDecoder d;
    d.configure(250000);
    const auto cycle = bmtest::rdsCycleBits(0x54A8, 10, kPS, kRT);
    // Three cycles; in the third, flip a burst of 3 information bits in one block of each group
    // (after synchronisation the decoder corrects them).
    for (int rep = 0; rep < 3; ++rep)
        for (std::size_t i = 0; i < cycle.size(); ++i) {
            int bit = cycle[i];
            const std::size_t inGroup = i % 104;
            // Bits 30 to 32 fall in the second block (26 to 51), on the A/B version bit, the next
            // bit and the top programme type bit. Uncorrected, type 10 would read as 26 and the
            // group as version B.
            if (rep == 2 && inGroup >= 30 && inGroup < 33) bit ^= 1;
            d.processNewRdsBit(bit);
        }
    EXPECT_EQ(d.stationName(), kPS);
    EXPECT_EQ(d.radioText(), kRT);
    EXPECT_EQ(d.callSign(), "WAAA");
    EXPECT_EQ(d.programType(), "Country");
    // A cycle is 4 name groups plus 8 text groups, so 36 are expected: none lost to
    // synchronisation or to the bursts.
    EXPECT_EQ(d.groupsDecoded(), static_cast<long>(3 * cycle.size() / 104));
}

TEST_F(RdsDecoderTest, InvalidUtf8IsNotPublished) {
    bm::RdsDecoder d;
    d.configure(250000);
    d.decodeRdsGroup(0x54A8, 0x0000, 0, ('O' << 8) | 'K');
    EXPECT_EQ(d.stationName(), "OK      ");
    // 0xE9 opens a three-byte UTF-8 sequence and 'x' cannot continue it, so the previous name must
    // survive.
    d.decodeRdsGroup(0x54A8, 0x0000, 0, (0xE9 << 8) | 'x');  // Latin-1 é, not UTF-8
    EXPECT_EQ(d.stationName(), "OK      ");
}

// Radio text ends at its terminator (0x0D); the spaces padding a segment are not part of it.
TEST_F(RdsDecoderTest, RadioTextEndsAtTheTerminatorWithoutPadding) {
    struct Case {
        const char* name;
        bool twoB;           // 2B groups (two characters each) instead of 2A (four)
        std::string sent;    // the characters on air, segment by segment
        std::string shown;
    };
    const Case cases[] = {
        {"2A terminated", false, std::string("Hello world\r    "), "Hello world"},
        {"2A padded, no terminator", false, "News at ten     ", "News at ten"},
        {"2A text after the terminator ignored", false, std::string("Jazz\rold text"), "Jazz"},
        {"2B terminated", true, std::string("Hi there\r"), "Hi there"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bm::RdsDecoder d;
        d.configure(250000);
        const int width = c.twoB ? 2 : 4;
        std::string text = c.sent;
        // Rounds up to whole segments: the 9 characters of "Hi there\r" become 10 at width 2,
        // which also keeps at() within the string.
        text.resize((text.size() + width - 1) / width * width, ' ');
        const auto at = [&](std::size_t i) { return static_cast<std::uint16_t>(static_cast<unsigned char>(text[i])); };
        const int segments = static_cast<int>(text.size()) / width;
        for (int round = 0; round < 2; ++round)
            for (int g = 0; g < segments; ++g) {
                const auto p = static_cast<std::size_t>(width * g);
                if (c.twoB) {
                    // The top five bits hold group type and version: 5 is 00101, type 2 version B,
                    // and 4 is type 2 version A. Version B repeats the PI code in the third block,
                    // leaving only the fourth for text.
                    d.decodeRdsGroup(0x54A8, static_cast<std::uint16_t>((5 << 11) | g), 0x54A8,
                                     static_cast<std::uint16_t>((at(p) << 8) | at(p + 1)));
                } else {
                    d.decodeRdsGroup(0x54A8, static_cast<std::uint16_t>((4 << 11) | g),
                                     static_cast<std::uint16_t>((at(p) << 8) | at(p + 1)),
                                     static_cast<std::uint16_t>((at(p + 2) << 8) | at(p + 3)));
                }
            }
        EXPECT_EQ(d.radioText(), c.shown);
    }
}

struct SnrCase {
    const char* name;
    double noiseSigma;  // on the multiplex, in units of the peak deviation
};

// Takes WithParamInterface rather than TestWithParam, since QuietLog already brings in the Test
// base.
class RdsMultiplexTest : public QuietLog, public ::testing::WithParamInterface<SnrCase> {};

TEST_P(RdsMultiplexTest, DecodesNameTextAndCallSign) {
    const double rate = 250000;
    const auto cycle = bmtest::rdsCycleBits(0x54A8, 10, kPS, kRT);
    // Four seconds carry 4750 bits, about 3.8 cycles of 1248, leaving time to lock before a full
    // cycle passes.
    auto mpx = bmtest::rdsMultiplex(rate, 4.0, cycle);
    if (GetParam().noiseSigma > 0) bmtest::addNoise(mpx, GetParam().noiseSigma, 7);
    bm::RdsDecoder d;
    d.configure(rate);
    for (std::size_t i = 0; i + 4096 <= mpx.size(); i += 4096) d.process(mpx.data() + i, 4096);
    EXPECT_EQ(d.stationName(), kPS);
    EXPECT_EQ(d.radioText(), kRT);
    EXPECT_EQ(d.callSign(), "WAAA");
}

// RDS at 0.05 against white noise of σ 0.05 over 125 kHz: about 17 dB in the 2.4 kHz RDS band.
INSTANTIATE_TEST_SUITE_P(Snr, RdsMultiplexTest, ::testing::Values(SnrCase{"clean", 0.0}, SnrCase{"noisy", 0.05}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RdsDecoderTest, ThroughTheWideFMDemodulatorWithNoise) {
    const double rate = 1'000'000;
    const auto cycle = bmtest::rdsCycleBits(0x9950, 1, kPS, kRT);
    const auto mpx = bmtest::rdsMultiplex(rate, 3.5, cycle);
    // The deviation must match the one given to configure() below, or the multiplex comes out at a
    // different scale.
    auto iq = bmtest::fmModulate(mpx, rate, 75000, 0.5);
    bmtest::addNoise(iq, 0.05, 3);  // carrier 0.5 against σ 0.05 per component: 17 dB over 1 MHz
    bm::FMDemodulator demod;
    ASSERT_TRUE(demod.configure(rate, 0, 75000, 100000, -100000, 100000, bm::FMDemodulator::DemodType::fm, 0));
    ASSERT_TRUE(demod.rdsEnabled());
    std::vector<float> audio(8192 + bm::FMDemodulator::maxAudioBurst());
    // 8192 counts I/Q pairs, so the float index advances by twice that; an incomplete last block
    // is dropped.
    for (std::size_t i = 0; i + 2 * 8192 <= iq.size(); i += 2 * 8192) demod.process(iq.data() + i, 8192, audio.data());
    EXPECT_EQ(demod.rdsStationName(), kPS);
    EXPECT_EQ(demod.rdsRadioText(), kRT);
    EXPECT_EQ(demod.rdsCallSign(), "KEX");
    EXPECT_EQ(demod.rdsProgramType(), "News");
}

}  // namespace
