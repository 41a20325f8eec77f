// ChannelAligner on four rings filled packet by packet: the newest block of one moment for rings
// in lockstep, for separate receivers that started apart and stand at different points, and
// none where a block would hold a lost packet or a ring has no time yet.
#include "dsp/channel_aligner.h"
#include "dsp/iq_ring_buffer.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bm {
namespace {

constexpr int kPacket = 1024;               // complex samples a packet
constexpr int64_t kLen = 2 * 2 * kPacket;   // a block of two packets, in 16-bit values

struct Channel {
    int64_t first = 0, last = 0;  // packets [first, last) written
    int64_t lost = -1;            // a packet that never arrived
    bool timed = true;            // timestamps recorded
    uint64_t firstTimestamp = 5000;  // 0: packets carry no time
};

struct Case {
    const char* name;
    std::array<Channel, 4> channels;
    // The packet every block must start with, or -1 for no aligned block.
    int64_t startPacket;
    // Rings in lockstep have no timestamps to check by: the block starts are compared as positions.
    bool samePositions = false;
};

class ChannelAlignerTest : public ::testing::TestWithParam<Case> {};

TEST_P(ChannelAlignerTest, NewestBlockOfOneMoment) {
    const Case& c = GetParam();
    std::vector<std::unique_ptr<IQRingBuffer>> rings;
    std::vector<const IQRingBuffer*> view;
    for (const Channel& ch : c.channels) {
        rings.push_back(std::make_unique<IQRingBuffer>(1 << 16));
        view.push_back(rings.back().get());
        for (int64_t p = ch.first; p < ch.last; ++p) {
            if (p == ch.lost) continue;
            const std::vector<int16_t> samples(2 * kPacket, static_cast<int16_t>(p));
            rings.back()->writeIQ(samples.data(), 2 * kPacket);
            if (ch.timed) {
                const uint64_t t = ch.firstTimestamp == 0 ? 0 : ch.firstTimestamp + static_cast<uint64_t>(p * kPacket);
                rings.back()->recordPacketTimestamp(t, kPacket);
            }
        }
    }
    const ChannelAligner aligner(view);
    const auto starts = aligner.newestAlignedBlock(kLen);
    if (c.startPacket < 0) {
        EXPECT_FALSE(starts.has_value());
        return;
    }
    ASSERT_TRUE(starts.has_value());
    ASSERT_EQ(starts->size(), 4u);
    for (std::size_t k = 0; k < 4; ++k) {
        SCOPED_TRACE("channel " + std::to_string(k));
        // The first sample of the block is packet startPacket's (the samples carry their packet).
        float first[2];
        const int64_t at = (*starts)[k];
        rings[k]->seekToPosition(at);
        ASSERT_EQ(rings[k]->readDirect(1, first), 1);
        EXPECT_EQ(static_cast<int64_t>(first[0] * 32768.0f), c.startPacket);
        if (c.samePositions) {
            EXPECT_EQ(at, (*starts)[0]);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rings, ChannelAlignerTest,
    ::testing::Values(
        // One writer, the last rings a packet or two behind in its round: the newest block all hold.
        Case{"lockstep", {{{0, 10, -1, false}, {0, 10, -1, false}, {0, 9, -1, false}, {0, 8, -1, false}}}, 6, true},
        // Separate receivers: channel 1 started late, channel 3 is three packets behind the rest.
        Case{"separateReceivers", {{{0, 20}, {7, 20}, {0, 19}, {0, 17}}}, 15},
        // Channel 2 lost a packet after the newest common one: that block is still whole.
        Case{"lossAfterTheBlock", {{{0, 20}, {0, 20, 18}, {0, 20}, {0, 17}}}, 15},
        // Channel 2 lost the first packet of the newest common block: its block would reach a
        // packet further back than the others'.
        Case{"lossInsideTheBlock", {{{0, 20}, {0, 20, 15}, {0, 20}, {0, 17}}}, -1},
        // Channel 2 lost the newest common packet itself.
        Case{"lossOfTheNewestCommonPacket", {{{0, 20}, {0, 20, 16}, {0, 20}, {0, 17}}}, -1},
        // A ring with no timestamp yet among timed ones: no moment to match.
        Case{"oneRingNotTimedYet", {{{0, 20}, {0, 20}, {0, 20, -1, false}, {0, 20}}}, -1},
        // Packets without a time: matched by arrival, each ring at its newest block.
        Case{"packetsWithoutTime", {{{0, 12, -1, true, 0}, {0, 12, -1, true, 0}, {0, 12, -1, true, 0}, {0, 12, -1, true, 0}}}, 10},
        // Too little in a ring for a block.
        Case{"tooShort", {{{0, 1, -1, false}, {0, 10, -1, false}, {0, 10, -1, false}, {0, 10, -1, false}}}, -1}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace bm
