// Message decoding: field vectors of types 1-3, 5, 18, 19, 24 and well-known public sentences.

#include "ais_signal.h"
#include "decoders/ais/ais_frame_decoder.h"
#include "decoders/ais/ais_hdlc_framer.h"
#include "decoders/ais/ais_test_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <random>
#include <string>

namespace {

using bm::aisgen::PayloadWriter;
using bm::aisgen::PositionReport;
using Clock = std::chrono::system_clock;

// Checks how AISFrameDecoder::decode turns the bits of one frame into an AISMessage. Payload bytes
// come from the bm::aisgen generators or from sentence text through bmtest::unarmor, and
// bmtest::frameBits adds the checksum that decode verifies. Fields that a message type lacks or
// reports as not available must come back as empty optionals, and a rejected frame as no message
// at all. The time is an argument, so a fixed t0 makes the timestamp predictable. The last test
// feeds random input to the framer and the decoder.
const Clock::time_point t0 = Clock::time_point{} + std::chrono::seconds(1'800'000'000);

std::optional<bm::AISMessage> decodePayload(const std::vector<uint8_t>& payload, char ch = 'A') {
    return bm::AISFrameDecoder::decode(bmtest::frameBits(payload), ch, t0);
}

TEST(AisFrameDecoder, ClassAPositionFields) {
    PositionReport r;
    r.type = 3;
    r.mmsi = 244123456;
    r.navStatus = 7;
    // The raw turn rate codes 4.733 times the square root of degrees per minute, so 127 reads as
    // (127 / 4.733)² = 720.
    r.rotRaw = 127;
    r.sogTenths = 123;
    // Positions are in 1/10000 of a minute, 600000 to the degree: -2400000 / 600000 = -4.
    r.lonRaw = -2'400'000;  // -4 degrees
    r.latRaw = 31'200'000;  // 52 degrees
    r.cogTenths = 2705;
    r.heading = 270;
    const auto m = decodePayload(bm::aisgen::positionPayload(r), 'B');
    ASSERT_TRUE(m);
    EXPECT_EQ(m->messageType, 3);
    EXPECT_EQ(m->mmsi, 244123456u);
    EXPECT_EQ(m->channel, 'B');
    EXPECT_EQ(m->payloadBits, 168);
    EXPECT_EQ(m->timestamp, t0);
    EXPECT_EQ(m->navStatus, 7);
    ASSERT_TRUE(m->rateOfTurn);
    EXPECT_NEAR(*m->rateOfTurn, 720.0, 0.2);
    EXPECT_DOUBLE_EQ(*m->speedOverGround, 12.3);
    EXPECT_DOUBLE_EQ(*m->longitude, -4.0);
    EXPECT_DOUBLE_EQ(*m->latitude, 52.0);
    EXPECT_DOUBLE_EQ(*m->courseOverGround, 270.5);
    EXPECT_EQ(m->trueHeading, 270);
    EXPECT_FALSE(m->shipName);
    EXPECT_EQ(m->aivdm.substr(0, 15), "!AIVDM,1,1,,B,3");
}

// Each row sets one raw field and says which optional must be absent or what it must read.
struct NotAvailableCase {
    const char* name;
    void (*set)(PositionReport&);
    bool (*check)(const bm::AISMessage&);
};

// The rows sit at and just past the limits: 108000001 is one step over 180 degrees and is dropped,
// while -108000000 is exactly -180 and is kept. 54600000 / 600000 = 91, the latitude code for no
// position. Raw -20 keeps its sign through the squaring: -(20 / 4.733)² is about -17.86.
const NotAvailableCase notAvailableCases[] = {
    {"RotMinus128", [](PositionReport& r) { r.rotRaw = -128; }, [](const bm::AISMessage& m) { return !m.rateOfTurn; }},
    {"RotMinus20", [](PositionReport& r) { r.rotRaw = -20; },
     [](const bm::AISMessage& m) { return m.rateOfTurn && std::abs(*m.rateOfTurn + 17.857) < 0.01; }},
    {"Sog1023", [](PositionReport& r) { r.sogTenths = 1023; }, [](const bm::AISMessage& m) { return !m.speedOverGround; }},
    {"Lon181", [](PositionReport& r) { r.lonRaw = 108'600'000; }, [](const bm::AISMessage& m) { return !m.longitude; }},
    {"LonJustOver180", [](PositionReport& r) { r.lonRaw = 108'000'001; }, [](const bm::AISMessage& m) { return !m.longitude; }},
    {"LonMinus180", [](PositionReport& r) { r.lonRaw = -108'000'000; },
     [](const bm::AISMessage& m) { return m.longitude && *m.longitude == -180.0; }},
    {"Lat91", [](PositionReport& r) { r.latRaw = 54'600'000; }, [](const bm::AISMessage& m) { return !m.latitude; }},
    {"Cog3600", [](PositionReport& r) { r.cogTenths = 3600; }, [](const bm::AISMessage& m) { return !m.courseOverGround; }},
    {"Heading511", [](PositionReport& r) { r.heading = 511; }, [](const bm::AISMessage& m) { return !m.trueHeading; }},
};

class AisNotAvailable : public ::testing::TestWithParam<NotAvailableCase> {};

TEST_P(AisNotAvailable, ClassA) {
    // All fields start out valid (600000 is 1 degree), so an absent value can only come from the
    // one field that the row sets.
    PositionReport r{.type = 1, .mmsi = 1, .rotRaw = 0, .sogTenths = 10, .lonRaw = 600'000, .latRaw = 600'000,
                     .cogTenths = 100, .heading = 10};
    GetParam().set(r);
    const auto m = decodePayload(bm::aisgen::positionPayload(r));
    ASSERT_TRUE(m);
    EXPECT_TRUE(GetParam().check(*m));
    EXPECT_TRUE(m->navStatus);  // always set on a full class A report
}

INSTANTIATE_TEST_SUITE_P(Fields, AisNotAvailable, ::testing::ValuesIn(notAvailableCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AisFrameDecoder, ShortClassAKeepsHeaderOnly) {
    auto payload = bm::aisgen::positionPayload(PositionReport{.type = 1, .mmsi = 77, .sogTenths = 5});
    // One byte short of the 168-bit report: type and MMSI are still read, but the speed is not,
    // even though its own bits are all there.
    payload.resize(20);  // 160 bits
    const auto m = decodePayload(payload);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->mmsi, 77u);
    EXPECT_FALSE(m->navStatus);
    EXPECT_FALSE(m->speedOverGround);
}

TEST(AisFrameDecoder, ClassBPosition) {
    PositionReport r{.type = 18, .mmsi = 338000001, .sogTenths = 55, .lonRaw = -42'000'000, .latRaw = 27'000'000,
                     .cogTenths = 900, .heading = 511};
    const auto m = decodePayload(bm::aisgen::positionPayload(r));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->messageType, 18);
    EXPECT_DOUBLE_EQ(*m->speedOverGround, 5.5);
    EXPECT_DOUBLE_EQ(*m->longitude, -70.0);
    EXPECT_DOUBLE_EQ(*m->latitude, 45.0);
    EXPECT_DOUBLE_EQ(*m->courseOverGround, 90.0);
    EXPECT_FALSE(m->trueHeading);
    // A class B report has no navigational status or turn rate, so these must be empty rather than
    // 0.
    EXPECT_FALSE(m->navStatus);
    EXPECT_FALSE(m->rateOfTurn);
}

TEST(AisFrameDecoder, Type19CarriesNameAndType) {
    PayloadWriter w;
    // The writer appends fields in message order, so widths matter as much as values: this line
    // makes 46 bits, the next 87, then 10 and 120 for the name; with 8 for the ship type and 41
    // for the rest that is 312.
    w.uint(19, 6); w.uint(0, 2); w.uint(211000019, 30); w.uint(0, 8);
    w.uint(100, 10); w.uint(0, 1); w.sint(6'000'000, 28); w.sint(3'000'000, 27); w.uint(450, 12); w.uint(45, 9);
    w.uint(0, 6); w.uint(0, 4);  // second, regional
    // The name field is 20 six-bit characters wide; the "@" and the padding after it must not
    // reach shipName.
    w.text("SLOOP@", 120);
    w.uint(37, 8);
    w.uint(0, 41);  // dimensions, EPFD, flags, spare → 312 bits
    ASSERT_EQ(w.bitCount(), 312);
    const auto m = decodePayload(w.bytes());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->shipName, "SLOOP");
    EXPECT_EQ(m->shipType, 37);
    EXPECT_DOUBLE_EQ(*m->longitude, 10.0);
    EXPECT_EQ(m->trueHeading, 45);
}

TEST(AisFrameDecoder, StaticVoyageData) {
    bm::aisgen::StaticVoyage s{.mmsi = 235000005, .imo = 9000001, .callSign = "MABC1", .name = "NORTHERN STAR",
                               .destination = "ROTTERDAM  ", .shipType = 70};
    const auto m = decodePayload(bm::aisgen::staticVoyagePayload(s));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->payloadBits, 424);
    EXPECT_EQ(m->callSign, "MABC1");
    EXPECT_EQ(m->shipName, "NORTHERN STAR");
    EXPECT_EQ(m->shipType, 70);
    EXPECT_EQ(m->destination, "ROTTERDAM");
    // 14 characters of prefix, 71 of payload and 5 of tail make 90; 71 characters hold 426 bits, 2
    // more than the 424 sent.
    EXPECT_EQ(m->aivdm.size(), 90u);  // 71 payload characters, fill 2, one fragment
    EXPECT_EQ(m->aivdm.substr(m->aivdm.size() - 5, 2), ",2");

    s.name = "";  // all "@"
    const auto unnamed = decodePayload(bm::aisgen::staticVoyagePayload(s));
    ASSERT_TRUE(unnamed);
    EXPECT_FALSE(unnamed->shipName);

    auto shortPayload = bm::aisgen::staticVoyagePayload(s);
    // One byte under the full 424 bits is enough to drop the call sign and destination, although
    // the bits of the call sign are present.
    shortPayload.resize(52);  // 416 bits: header only
    const auto m2 = decodePayload(shortPayload);
    ASSERT_TRUE(m2);
    EXPECT_FALSE(m2->callSign);
    EXPECT_FALSE(m2->destination);
}

TEST(AisFrameDecoder, RejectsBadFrames) {
    const auto good = bm::aisgen::positionPayload(PositionReport{.type = 1, .mmsi = 5});
    auto bits = bmtest::frameBits(good);
    ASSERT_TRUE(bm::AISFrameDecoder::decode(bits, 'A', t0));

    EXPECT_FALSE(bm::AISFrameDecoder::decode(bmtest::frameBits(good, 0x0001), 'A', t0));  // checksum
    auto odd = bits;
    odd.push_back(0);  // not a multiple of 8
    EXPECT_FALSE(bm::AISFrameDecoder::decode(odd, 'A', t0));
    // Five bytes with a valid checksum: only 3 payload bytes.
    EXPECT_FALSE(bm::AISFrameDecoder::decode(bmtest::frameBits({0x04, 0x00, 0x00}), 'A', t0));

    // Valid types run from 1 to 27, so 0 and 28 sit on either side and 63 is the largest six-bit
    // value. The 48-bit payload has room for the type and MMSI (38 bits), so the type is what gets
    // it rejected.
    for (int type : {0, 28, 63}) {
        PayloadWriter w;
        w.uint(static_cast<uint64_t>(type), 6);
        w.uint(0, 42);
        EXPECT_FALSE(decodePayload(w.bytes())) << type;
    }
    PayloadWriter t27;
    t27.uint(27, 6); t27.uint(0, 2); t27.uint(123456789, 30); t27.uint(0xFFFFFF, 58);
    const auto m = decodePayload(t27.bytes());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->messageType, 27);
    EXPECT_EQ(m->mmsi, 123456789u);
    EXPECT_FALSE(m->latitude);
}

// Well-known sentences from public AIS documentation, checked against libais.
struct PublicSentence {
    const char* sentence;
    int type;
    uint32_t mmsi;
    // An empty optional is an expectation too: the decoder must leave that field unset.
    std::optional<double> lat, lon, sog, cog;
    std::optional<int> heading, navStatus, shipType;
    std::optional<double> rot;
    std::optional<std::string> name, callSign, destination;
};

const PublicSentence publicSentences[] = {
    {"!AIVDM,1,1,,B,177KQJ5000G?tO`K>RA1wUbN0TKH,0*5C", 1, 477553000, 47.582833, -122.345833, 0.0, 51.0, 181, 5,
     {}, 0.0, {}, {}, {}},
    {"!AIVDM,1,1,,A,15M67FC000G?ufbE`FepT@3n00Sa,0*5F", 1, 366053209, 37.802118, -122.341618, 0.0, 219.3, 1, 3,
     {}, 0.0, {}, {}, {}},
    {"!AIVDM,1,1,,B,13u?etPv2;0n:dDPwUM1U1Cb069D,0*27", 1, 265547250, 57.660353, 11.832977, 13.9, 40.4, 41, 0,
     {}, -2.857, {}, {}, {}},
    {"!AIVDM,1,1,,A,B6CdCm0t3`tba35f@V9faHi7kP06,0*58", 18, 423302100, 40.005283, 53.010997, 1.4, 177.0, 177, {},
     {}, {}, {}, {}, {}},
    {"!AIVDM,1,1,,A,H42O55lti4hhhilD3nink000?050,0*40", 24, 271041815, {}, {}, {}, {}, {}, {}, 60, {}, {}, "TC6163",
     {}},
};

TEST(AisFrameDecoder, PublicSentencesRoundTrip) {
    for (const auto& c : publicSentences) {
        SCOPED_TRACE(c.sentence);
        const std::string s = c.sentence;
        // "!AIVDM,1,1,,X,<payload>,<fill>*CS"
        const size_t chPos = 12, payloadStart = 14;
        const size_t payloadEnd = s.find(',', payloadStart);
        const int fill = s[payloadEnd + 1] - '0';
        const auto payload = bmtest::unarmor(s.substr(payloadStart, payloadEnd - payloadStart), fill);
        // The channel letter comes from the sentence because it is part of the rebuilt text and
        // its checksum; a fixed letter would break the comparison for the other channel.
        const auto m = bm::AISFrameDecoder::decode(bmtest::frameBits(payload), s[chPos], t0);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->aivdm, s);  // re-armouring gives the very same sentence and checksum
        EXPECT_EQ(m->messageType, c.type);
        EXPECT_EQ(m->mmsi, c.mmsi);
        // Absence must match in both directions: with no expected value got has to be empty, and
        // with one it has to be present and within tol.
        const auto near = [](const std::optional<double>& got, const std::optional<double>& want, double tol) {
            if (!want) return !got;
            return got && std::abs(*got - *want) <= tol;
        };
        EXPECT_TRUE(near(m->latitude, c.lat, 1e-6));
        EXPECT_TRUE(near(m->longitude, c.lon, 1e-6));
        EXPECT_TRUE(near(m->speedOverGround, c.sog, 1e-9));
        EXPECT_TRUE(near(m->courseOverGround, c.cog, 1e-9));
        // The third row carries a raw turn rate of -8: -(8 / 4.733)² = -2.857.
        EXPECT_TRUE(near(m->rateOfTurn, c.rot, 1e-3));
        EXPECT_EQ(m->trueHeading, c.heading);
        EXPECT_EQ(m->navStatus, c.navStatus);
        EXPECT_EQ(m->shipType, c.shipType);
        EXPECT_EQ(m->shipName, c.name);
        EXPECT_EQ(m->callSign, c.callSign);
        EXPECT_EQ(m->destination, c.destination);
    }
}

TEST(AisFrameDecoder, PublicStaticDataSentences) {
    // Type 5 from two fragments (fill 2), and type 24 part A (160 bits, fill 2).
    const auto t5 = bmtest::unarmor("55?MbV02;H;s<HtKR20EHE:0@T4@Dn2222222216L961O5Gf0NSQEp6ClRp888888888880", 2);
    const auto m5 = bm::AISFrameDecoder::decode(bmtest::frameBits(t5), 'A', t0);
    ASSERT_TRUE(m5);
    EXPECT_EQ(m5->mmsi, 351759000u);
    EXPECT_EQ(m5->shipName, "EVER DIADEM");
    EXPECT_EQ(m5->callSign, "3FOF8");
    EXPECT_EQ(m5->shipType, 70);
    EXPECT_EQ(m5->destination, "NEW YORK");
    // The joined payload is armoured again as a single "1,1" sentence, although it was first sent
    // in two.
    EXPECT_EQ(m5->aivdm, "!AIVDM,1,1,,A,55?MbV02;H;s<HtKR20EHE:0@T4@Dn2222222216L961O5Gf0NSQEp6ClRp888888888880,2*1C");

    const auto t24 = bmtest::unarmor("H42O55i18tMET00000000000000", 2);
    const auto m24 = bm::AISFrameDecoder::decode(bmtest::frameBits(t24), 'A', t0);
    ASSERT_TRUE(m24);
    // 27 characters give 162 bits, less 2 of fill.
    EXPECT_EQ(m24->payloadBits, 160);
    EXPECT_EQ(m24->shipName, "PROGUY");
    // Part A of a type 24 report carries the name alone; ship type and call sign belong to part B.
    EXPECT_FALSE(m24->shipType);
    EXPECT_FALSE(m24->callSign);
    EXPECT_EQ(m24->aivdm, "!AIVDM,1,1,,A,H42O55i18tMET00000000000000,2*6D");
}

}  // namespace

namespace {

// Radio input is arbitrary: random bit streams through the framer and random frames through the
// decoder must never read out of bounds (this file also runs under ASan/UBSan).
TEST(AisFrameDecoder, RandomInputIsSafe) {
    std::mt19937 rng(12345);
    bm::AISHDLCFramer framer;
    int frames = 0;
    framer.onFrame = [&](const std::vector<uint8_t>& bits) {
        ++frames;
        (void)bm::AISFrameDecoder::decode(bits, 'A', t0);
    };
    for (int i = 0; i < 400000; ++i) framer.process(static_cast<uint8_t>(rng()));
    // Without this, a framer that delivered nothing would let the first half pass with the decoder
    // never called.
    EXPECT_GT(frames, 0);
    for (int i = 0; i < 5000; ++i) {
        // Lengths run from 0 to 1199, so empty frames and those that are not a multiple of 8 are
        // included.
        std::vector<uint8_t> bits(rng() % 1200);
        for (auto& b : bits) b = static_cast<uint8_t>(rng() & 1);
        // A length of 40 leaves 3 payload bytes, as 16 bits go to the checksum; 1192 leaves 147.
        // The bound of 40 also keeps the subtraction of 2 from wrapping, which it would do for
        // lengths under 16.
        if (bits.size() >= 40 && bits.size() % 8 == 0) {
            // Give most frames a valid checksum so the field readers run on every length.
            std::vector<uint8_t> payload(bits.size() / 8 - 2);
            for (auto& b : payload) b = static_cast<uint8_t>(rng());
            bits = bmtest::frameBits(payload);
        }
        const auto m = bm::AISFrameDecoder::decode(bits, 'B', t0);
        if (m) {
            EXPECT_GE(m->messageType, 1);
            EXPECT_LE(m->messageType, 27);
        }
    }
}

}  // namespace
