// Message builders and parsers against byte vectors of the control protocol.
#include "sources/network/ascp_protocol.h"
#include "sources/network/tesmer_connection_state.h"

#include <gtest/gtest.h>

#include <cmath>

namespace bm {
namespace {

// Pins the control protocol to exact bytes and values, with no socket or device involved. Outgoing
// messages run through one parameterized test: a row holds a message already built, the bytes it
// must equal and a name that labels both the test and its failure output. The plain tests after it
// cover replies, lookup tables and number conversions, where refused input comes back as 0, an
// empty string or an empty optional. Messages start with a little-endian 16-bit header, length in
// the low 13 bits and type in the top 3, followed by a little-endian 16-bit item code.
struct BuildCase {
    const char* name;
    Bytes built;
    Bytes expected;
};

class AscpBuild : public ::testing::TestWithParam<BuildCase> {};

TEST_P(AscpBuild, MatchesWireBytes) {
    EXPECT_EQ(GetParam().built, GetParam().expected) << GetParam().name;
}

// The first row reads as length 4, type 1 (0x20 >> 5) and item code 0x0020. Values travel least
// significant byte first: 14,200,000 is 0xD8ACC0 and goes out as C0 AC D8 00 00. Gain is one
// signed byte, so -10 is 0xF6 and -30 is 0xE2. gtest turns the row name into part of the test
// name, so it must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Vectors, AscpBuild,
    ::testing::Values(
        BuildCase{"queryFrequency", ASCPProtocol::buildQuery(ASCPCI::frequency), {0x04, 0x20, 0x20, 0x00}},
        BuildCase{"queryDeviceName", ASCPProtocol::buildQuery(ASCPCI::deviceName), {0x04, 0x20, 0x01, 0x00}},
        BuildCase{"setFrequency14_2MHz", ASCPProtocol::buildSetFrequency(14'200'000),
                  {0x0A, 0x00, 0x20, 0x00, 0x00, 0xC0, 0xAC, 0xD8, 0x00, 0x00}},
        // Only the low 40 bits travel.
        BuildCase{"setFrequencyAbove40Bits", ASCPProtocol::buildSetFrequency((1ULL << 40) + 5),
                  {0x0A, 0x00, 0x20, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00}},
        BuildCase{"setSampleRate2M", ASCPProtocol::buildSetSampleRate(2'000'000),
                  {0x09, 0x00, 0xB8, 0x00, 0x00, 0x80, 0x84, 0x1E, 0x00}},
        BuildCase{"setGainMinus10", ASCPProtocol::buildSetGain(-10), {0x06, 0x00, 0x38, 0x00, 0x00, 0xF6}},
        BuildCase{"setGainTieKeepsHigher", ASCPProtocol::buildSetGain(-15), {0x06, 0x00, 0x38, 0x00, 0x00, 0xF6}},
        BuildCase{"setGainMinus26", ASCPProtocol::buildSetGain(-26), {0x06, 0x00, 0x38, 0x00, 0x00, 0xE2}},
        BuildCase{"setGainPositive", ASCPProtocol::buildSetGain(7), {0x06, 0x00, 0x38, 0x00, 0x00, 0x00}},
        BuildCase{"setGainFarBelow", ASCPProtocol::buildSetGain(-100000), {0x06, 0x00, 0x38, 0x00, 0x00, 0xE2}},
        BuildCase{"setPacketSize2", ASCPProtocol::buildSetPacketSize(2), {0x05, 0x00, 0xC4, 0x00, 0x02}},
        BuildCase{"setDataFormatVrt", ASCPProtocol::buildSetDataFormat(true), {0x06, 0x00, 0xC6, 0x00, 0x00, 0x01}},
        BuildCase{"setDataFormatNative", ASCPProtocol::buildSetDataFormat(false), {0x06, 0x00, 0xC6, 0x00, 0x00, 0x00}},
        BuildCase{"start", ASCPProtocol::buildStartStreaming(), {0x08, 0x00, 0x18, 0x00, 0x80, 0x02, 0x00, 0x00}},
        BuildCase{"stop", ASCPProtocol::buildStopStreaming(), {0x08, 0x00, 0x18, 0x00, 0x80, 0x01, 0x00, 0x00}},
        BuildCase{"setFrequency64", ASCPProtocol::buildSetFrequency64(0x0123456789ABCDEFULL, 3),
                  {0x0D, 0x00, 0x21, 0x00, 0x03, 0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01}}),
    [](const auto& info) { return std::string(info.param.name); });

// 9000 parameter bytes plus the 4 bytes before them make 9004 (0x232C), more than 13 bits can
// hold. Written unchecked, the header would claim 812 bytes and the spilled bit would turn type 0
// into type 1. The message is cut to 8191 bytes instead, so header and size agree.
TEST(AscpProtocol, OversizedParameterBlockKeepsHeaderTruthful) {
    const Bytes params(9000, 0xAA);
    const Bytes msg = ASCPProtocol::buildMessage(ASCPCI::productID, params, 0);
    ASSERT_EQ(msg.size(), 0x1FFFu);
    EXPECT_EQ(msg[0] | ((msg[1] & 0x1F) << 8), 0x1FFF);
    EXPECT_EQ(msg[1] >> 5, 0);
}

TEST(AscpProtocol, GainSnapping) {
    // Gains snap to the nearest of 0, -10, -20 and -30, and a tie goes to the higher one: -25 is 5
    // away from both neighbours and becomes -20, while -26 becomes -30. Values beyond either end
    // take that end.
    const std::pair<int, int> cases[] = {{0, 0}, {-5, 0}, {-6, -10}, {-15, -10}, {-25, -20},
                                         {-26, -30}, {-30, -30}, {-31, -30}, {50, 0}};
    for (auto [in, out] : cases) EXPECT_EQ(ASCPProtocol::snapGain(in), out) << in;
}

TEST(AscpProtocol, PhaseIncrement) {
    // The increment is the frequency divided by 500 MHz, times 2^64. The exact result here is 2^64
    // / 5 = 3689348814741910323.2, but doubles of this size are 512 apart, so the expected integer
    // is the nearest double, not the nearest integer.
    EXPECT_EQ(ASCPProtocol::frequencyToPhaseIncrement(100e6), 3689348814741910528ULL);
    // 500 MHz would need 2^64, one more than 64 bits hold. This and the next three inputs must be
    // caught before the conversion, because casting an out-of-range or NaN double to an integer is
    // undefined in C++.
    EXPECT_EQ(ASCPProtocol::frequencyToPhaseIncrement(500e6), 0u);
    EXPECT_EQ(ASCPProtocol::frequencyToPhaseIncrement(-1), 0u);
    EXPECT_EQ(ASCPProtocol::frequencyToPhaseIncrement(std::nan("")), 0u);
    EXPECT_EQ(ASCPProtocol::frequencyToPhaseIncrement(INFINITY), 0u);
    EXPECT_NEAR(ASCPProtocol::phaseIncrementToFrequency(3689348814741910528ULL), 100e6, 1e-3);
    // Round trip lands within one step of the NCO (~2.7e-11 Hz), well below a milli-hertz.
    const double hz = 14'074'000.123;
    EXPECT_NEAR(ASCPProtocol::phaseIncrementToFrequency(ASCPProtocol::frequencyToPhaseIncrement(hz)), hz, 1e-6);
}

TEST(AscpProtocol, ReplyParsers) {
    // The value starts after one leading byte and takes five more, so a frequency reply needs six
    // bytes. This one is a byte short and yields 0, although the bytes present already spell
    // 0x0F4240, which is 1,000,000.
    const Bytes five{0x00, 0x40, 0x42, 0x0F, 0x00};
    const Bytes six{0x00, 0x40, 0x42, 0x0F, 0x00, 0x00};
    EXPECT_EQ(ASCPProtocol::parseFrequencyResponse(five), 0u);
    EXPECT_EQ(ASCPProtocol::parseFrequencyResponse(six), 1'000'000u);
    // The 0xFF in the last place shows that the fifth value byte is read as the top of the 40-bit
    // number.
    EXPECT_EQ(ASCPProtocol::parseFrequencyResponse(Bytes{0x00, 1, 2, 3, 4, 0xFF}), 0xFF04030201ULL);
    // A sample rate has four value bytes after the leading one, so five are needed and four give
    // 0.
    EXPECT_EQ(ASCPProtocol::parseSampleRateResponse(Bytes{0x00, 0x80, 0x84, 0x1E}), 0u);
    EXPECT_EQ(ASCPProtocol::parseSampleRateResponse(Bytes{0x00, 0x80, 0x84, 0x1E, 0x00}), 2'000'000u);
    EXPECT_EQ(ASCPProtocol::parseStringResponse(Bytes{0x41, 0x42, 0x00, 0x43}), "AB");
    EXPECT_EQ(ASCPProtocol::parseStringResponse(Bytes{0x41, 0x42}), "AB");
    EXPECT_EQ(ASCPProtocol::parseStringResponse(Bytes{}), "");
    // One byte outside ASCII empties the whole string; the valid 0x41 before it is not kept.
    EXPECT_EQ(ASCPProtocol::parseStringResponse(Bytes{0x41, 0xC3, 0xA9}), "");
}

TEST(AscpProtocol, PacketFormats) {
    // The total is 4 header bytes plus two values per sample: 240 samples of 24 bits give 240 * 6
    // + 4 = 1444. The jumbo packet's 8196 bytes exceed the 13-bit limit of 8191, and its length
    // bits are 0.
    const struct {
        std::uint8_t b0, b1;
        int bits, samples, total;
        const char* name;
    } cases[] = {{0x04, 0x84, 16, 256, 1028, "16bit-large"}, {0x04, 0x82, 16, 128, 516, "16bit-small"},
                 {0xA4, 0x85, 24, 240, 1444, "24bit-large"}, {0x84, 0x81, 24, 64, 388, "24bit-small"},
                 {0x00, 0x80, 16, 2048, 8196, "16bit-jumbo"}};
    for (const auto& c : cases) {
        const auto f = ASCPProtocol::lookupFormat(c.b0, c.b1);
        ASSERT_TRUE(f.has_value()) << c.name;
        EXPECT_EQ(f->bits, c.bits);
        EXPECT_EQ(f->samplesPerPacket, c.samples);
        EXPECT_EQ(f->totalBytes, c.total);
        EXPECT_EQ(f->name, c.name);
        // The header word carries the packet length, except the jumbo packet's.
        if (c.total < 8192) {
            EXPECT_EQ((c.b0 | (c.b1 << 8)) & 0x1FFF, c.total);
        }
    }
    // These two bytes open a control query, so control traffic must not be taken for a sample
    // packet.
    EXPECT_FALSE(ASCPProtocol::lookupFormat(0x04, 0x20).has_value());
    EXPECT_EQ(ASCPProtocol::packetFormats().size(), 5u);
}

TEST(AscpProtocol, FormatSampleRate) {
    // Whole MS/s values print without decimals and others with three, while kS/s always shows one:
    // 1000 is "1.0 kS/s", and 606060 rounds from 606.06 to 606.1.
    const std::pair<double, const char*> cases[] = {
        {62.5e6, "62.500 MS/s"}, {125e6, "125 MS/s"}, {2.5e6, "2.500 MS/s"}, {1e6, "1 MS/s"},
        {48000, "48.0 kS/s"},    {999, "999 S/s"},    {1000, "1.0 kS/s"},   {606060, "606.1 kS/s"}};
    for (auto [rate, text] : cases) EXPECT_EQ(ASCPProtocol::formatSampleRate(rate), text) << rate;
}

TEST(AscpProtocol, ItemCodes) {
    EXPECT_EQ(asciFromCode(0x0020), ASCPCI::frequency);
    EXPECT_EQ(asciFromCode(0x00C6), ASCPCI::dataFormat);
    EXPECT_FALSE(asciFromCode(0x0005).has_value());
    EXPECT_FALSE(asciFromCode(0xFFFF).has_value());
}

TEST(AscpProtocol, RateTables) {
    EXPECT_EQ(ASCPProtocol::sampleRates.front(), 250e6);
    EXPECT_EQ(ASCPProtocol::sampleRates.back(), 100e3);
    // The 4-channel tables are the 1-channel table without its two fastest rates.
    for (std::size_t i = 0; i < ASCPProtocol::tesmer4CHSampleRates.size(); ++i) {
        EXPECT_EQ(ASCPProtocol::tesmer4CHSampleRates[i], ASCPProtocol::sampleRates[i + 2]);
        EXPECT_EQ(ASCPProtocol::tesmerInterleavedSampleRates[i], ASCPProtocol::sampleRates[i + 2]);
    }
    // The trummock table has one extra rate in front, hence the shift by one.
    for (std::size_t i = 0; i < ASCPProtocol::wenhartSampleRates.size(); ++i)
        EXPECT_EQ(ASCPProtocol::trummockSampleRates[i + 1], ASCPProtocol::wenhartSampleRates[i]);
}

TEST(TesmerPacketModeTest, Table) {
    // Rows must stay in the order of tesmerPacketModeAllCases, which the loop walks in step. Size
    // code 2 belongs to both sv2048 and vrt2048, so the code identifies a mode only together with
    // isVRT.
    const struct {
        TesmerPacketMode mode;
        const char* raw;
        bool vrt;
        int code;
    } cases[] = {{TesmerPacketMode::sv256, "SV256", false, 0}, {TesmerPacketMode::sv2048, "SV2048", false, 2},
                 {TesmerPacketMode::vrt360, "VRT360", true, 3}, {TesmerPacketMode::vrt2048, "VRT2048", true, 2}};
    std::size_t i = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(tesmerPacketModeAllCases[i++], c.mode);
        EXPECT_EQ(rawValue(c.mode), c.raw);
        EXPECT_EQ(displayName(c.mode), c.raw);
        EXPECT_EQ(isVRT(c.mode), c.vrt);
        EXPECT_EQ(packetSizeCode(c.mode), c.code);
        EXPECT_EQ(tesmerPacketModeFromRaw(c.raw), c.mode);
    }
    // Names are matched exactly: other letter case or a trailing space is refused.
    EXPECT_FALSE(tesmerPacketModeFromRaw("vrt2048").has_value());
    EXPECT_FALSE(tesmerPacketModeFromRaw("SV256 ").has_value());
}

TEST(TesmerConnectionStateTest, Equality) {
    using S = TesmerConnectionState;
    EXPECT_EQ(S::error("x"), S::error("x"));
    EXPECT_NE(S::error("x"), S::error("y"));
    EXPECT_NE(S::connected(), S::streaming());
    EXPECT_EQ(S(), S::disconnected());
    // An error with an empty text is still an error, so the kind is compared as well as the text.
    EXPECT_NE(S::error(""), S::disconnected());
    EXPECT_EQ(S::error("Connection lost").description(), "error(Connection lost)");
}

}  // namespace
}  // namespace bm
