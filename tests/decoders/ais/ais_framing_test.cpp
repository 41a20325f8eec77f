// CRC, bit reader and HDLC framer of the AIS decoder.

#include "ais_signal.h"
#include "decoders/ais/ais_bit_reader.h"
#include "decoders/ais/ais_crc.h"
#include "decoders/ais/ais_hdlc_framer.h"
#include "decoders/ais/ais_test_util.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using bm::AISBitReader;
using bm::AISHDLCFramer;

// Pins the three lowest decoding layers with small inputs whose results can be worked out by hand.
// The CRC and bit reader tests call the code directly, while most framer tests go through
// FramerRun, which collects whatever its framer delivers. Framer state carries over from one
// feed() to the next, and several tests depend on that: a flag fed in one call opens the frame
// completed by a later one.
TEST(AisCrc, CheckValueOf123456789) {
    const std::string s = "123456789";
    // 0x906E is the published check value of CRC-16/X-25, so initial value, bit order and final
    // inversion are all covered. With no bytes the initial 0xFFFF meets only the final inversion,
    // which gives 0.
    EXPECT_EQ(bm::AISCRC::compute(std::vector<uint8_t>(s.begin(), s.end())), 0x906E);
    EXPECT_EQ(bm::AISCRC::compute({}), 0x0000);
}

TEST(AisCrc, TableBuiltOnceFromTwoThreads) {
    // Each thread writes its own pointer and both are joined before the reads, so the test adds no
    // race of its own.
    const std::array<uint16_t, 256>* a = nullptr;
    const std::array<uint16_t, 256>* b = nullptr;
    std::thread t1([&] { a = &bm::AISCRC::table(); });
    std::thread t2([&] { b = &bm::AISCRC::table(); });
    t1.join();
    t2.join();
    EXPECT_EQ(a, b);
    // Eight shifts of 1 with 0x8408 folded in: 8408, 4204, 2102, 1081, 8C48, 4624, 2312, 1189. For
    // 128 the bit only falls out on the eighth shift, leaving the polynomial itself.
    EXPECT_EQ((*a)[1], 0x1189);  // 0x8408 table, entry 1
    EXPECT_EQ((*a)[128], 0x8408);
}

TEST(AisBitReader, ReadsFieldsMostSignificantFirst) {
    const AISBitReader r({0b1010'0000, 0xFF, 0x01});
    EXPECT_EQ(r.uint(0, 3), 0b101u);
    // Crosses a byte boundary: 0000 from the first byte, then 1111 from the second.
    EXPECT_EQ(r.uint(4, 8), 0x0Fu);
    EXPECT_EQ(r.uint(0, 0), 0u);
    EXPECT_EQ(r.int_(8, 8), -1);
    EXPECT_EQ(r.int_(0, 3), -3);   // 101
    EXPECT_EQ(r.int_(1, 3), 2);    // 010
    EXPECT_EQ(r.uint(20, 8), 0x10u);  // 0001 then four missing bits read as 0
    EXPECT_EQ(r.uint(30, 70), 0u);    // 64 or more missing bits
}

TEST(AisBitReader, UintPastEndOfTwentyOneBytes) {
    std::vector<uint8_t> bytes(21, 0);
    bytes[20] = 0xA5;
    const AISBitReader r(bytes);
    // 21 bytes hold 168 bits and the field ends at 172, so 0xA5 is followed by four zero bits.
    EXPECT_EQ(r.uint(160, 12), 0xA50u);
}

TEST(AisBitReader, SixBitText) {
    bm::aisgen::PayloadWriter w;
    // 60 bits are ten characters, so four "@" follow the six of the text and must be cut.
    w.text("AB C-9", 60);  // padded with "@"
    w.text("@@@@", 24);
    const AISBitReader r(w.bytes());
    EXPECT_EQ(AISBitReader::text(r, 0, 60), "AB C-9");
    EXPECT_EQ(AISBitReader::text(r, 60, 24), std::nullopt);  // all "@"
    bm::aisgen::PayloadWriter sp;
    sp.text("X   ", 24);  // trailing spaces go too
    EXPECT_EQ(AISBitReader::text(AISBitReader(sp.bytes()), 0, 24), "X");
    // Values 27..31 and 32..63 map to "[\]^_" and " !..?".
    bm::aisgen::PayloadWriter all;
    // 37 values of 6 bits make 222 bits, which end inside a byte. The space (value 32) stays
    // because it is not at the end.
    for (int v = 27; v < 64; ++v) all.uint(static_cast<uint64_t>(v), 6);
    EXPECT_EQ(AISBitReader::text(AISBitReader(all.bytes()), 0, 37 * 6), "[\\]^_ !\"#$%&'()*+,-./0123456789:;<=>?");
}

struct FramerRun {
    std::vector<std::vector<uint8_t>> frames;
    AISHDLCFramer framer;
    FramerRun() {
        // The callback captures this, so a FramerRun must stay where it was built; a copy would
        // still deliver into the original.
        framer.onFrame = [this](const std::vector<uint8_t>& f) { frames.push_back(f); };
    }
    void feed(const std::vector<uint8_t>& bits) {
        for (uint8_t b : bits) framer.process(b);
    }
};

std::vector<uint8_t> payload(size_t bytes, uint8_t fill) { return std::vector<uint8_t>(bytes, fill); }

TEST(AisHdlcFramer, DeliversDestuffedFramesBackToBack) {
    FramerRun run;
    // 0xFF bytes force stuffing after every five 1s.
    const auto a = payload(21, 0xFF), b = payload(10, 0x3C);
    run.feed(bm::aisgen::hdlcBits(a));
    run.feed(bm::aisgen::hdlcBits(b));
    ASSERT_EQ(run.frames.size(), 2u);
    EXPECT_EQ(run.frames[0], bmtest::frameBits(a));
    EXPECT_EQ(run.frames[1], bmtest::frameBits(b));
}

TEST(AisHdlcFramer, FlagsAndShortFramesGiveNothing) {
    FramerRun run;
    std::vector<uint8_t> bits;
    // 0x7E reads the same from either end, so the bit order chosen here makes no difference.
    const auto flag = [&bits] { for (int k = 0; k < 8; ++k) bits.push_back((0x7E >> k) & 1); };
    flag();
    flag();  // back-to-back flags
    // A 1 at every third place never makes a run, so there is nothing to destuff and the raw
    // length is the frame length.
    for (int i = 0; i < 39; ++i) bits.push_back(static_cast<uint8_t>(i % 3 == 0));  // 39 bits
    flag();
    run.feed(bits);
    EXPECT_TRUE(run.frames.empty());
    // 40 bits between flags is the shortest accepted.
    bits.clear();
    // No opening flag is pushed: the one that closed the 39-bit run also opens this frame.
    for (int i = 0; i < 40; ++i) bits.push_back(static_cast<uint8_t>(i % 3 == 0));
    flag();
    run.feed(bits);
    ASSERT_EQ(run.frames.size(), 1u);
    EXPECT_EQ(run.frames[0].size(), 40u);
}

TEST(AisHdlcFramer, SevenOnesDropFrameAndNextFlagStartsAgain) {
    FramerRun run;
    std::vector<uint8_t> bits;
    const auto flag = [&bits] { for (int k = 0; k < 8; ++k) bits.push_back((0x7E >> k) & 1); };
    flag();
    // 30 + 7 + 30 bits lie between the flags, well above the 40-bit minimum, so length cannot be
    // why the frame is dropped.
    for (int i = 0; i < 30; ++i) bits.push_back(0);
    for (int i = 0; i < 6; ++i) bits.push_back(1);  // six 1s then a 0: a flag-like abort pattern...
    bits.push_back(1);                               // ...made seven 1s: invalid stuffing
    for (int i = 0; i < 30; ++i) bits.push_back(0);
    flag();
    run.feed(bits);
    EXPECT_TRUE(run.frames.empty());
    const auto good = payload(8, 0x81);
    run.feed(bm::aisgen::hdlcBits(good));
    ASSERT_EQ(run.frames.size(), 1u);
    EXPECT_EQ(run.frames[0], bmtest::frameBits(good));
}

TEST(AisHdlcFramer, OverlongFrameAbandoned) {
    FramerRun run;
    std::vector<uint8_t> bits;
    for (int k = 0; k < 8; ++k) bits.push_back((0x7E >> k) & 1);
    // Alternating bits contain neither a flag nor a run to destuff, so only the length limit can
    // end this frame.
    for (size_t i = 0; i < AISHDLCFramer::maxRawBits + 10; ++i) bits.push_back(static_cast<uint8_t>(i % 2));
    run.feed(bits);
    EXPECT_FALSE(run.framer.inFrame);
    bits.clear();
    for (int k = 0; k < 8; ++k) bits.push_back((0x7E >> k) & 1);
    run.feed(bits);  // this flag only opens a frame
    EXPECT_TRUE(run.frames.empty());
    EXPECT_TRUE(run.framer.inFrame);
}

TEST(AisHdlcFramer, Destuff) {
    using V = std::vector<uint8_t>;
    // The 0 after five 1s is removed, so eight bits become seven; a sixth 1 in a row makes the
    // whole input invalid.
    EXPECT_EQ(AISHDLCFramer::destuff(V{1, 1, 1, 1, 1, 0, 1, 0}), (V{1, 1, 1, 1, 1, 1, 0}));
    EXPECT_EQ(AISHDLCFramer::destuff(V{0, 1, 1, 1, 1, 1}), (V{0, 1, 1, 1, 1, 1}));  // nothing follows
    EXPECT_EQ(AISHDLCFramer::destuff(V{1, 1, 1, 1, 1, 1}), std::nullopt);
}

}  // namespace
