// The main loop's schedule under frames that run long, on a clock of the test's own.
#include "app/frame_pacer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace bm {
namespace {

using namespace std::chrono_literals;
using Clock = FramePacer::Clock;

constexpr Clock::duration kPeriod = 16667us;

// Runs frames of the given lengths (cycled) from time 0, each starting when the pacer says,
// until `until`; returns their start times from 0.
std::vector<Clock::duration> frameStarts(const std::vector<Clock::duration>& lengths, Clock::duration until) {
    const Clock::time_point zero{};
    FramePacer pacer(zero, kPeriod);
    std::vector<Clock::duration> starts;
    Clock::time_point t = zero;
    for (size_t i = 0; t - zero < until; ++i) {
        starts.push_back(t - zero);
        const auto ended = t + lengths[i % lengths.size()];
        t = std::max(ended, pacer.next(ended));
    }
    return starts;
}

TEST(FramePacer, FramesThatFitStartOnTheGrid) {
    const auto starts = frameStarts({5ms, 16ms, 1ms}, 1s);
    ASSERT_EQ(starts.size(), 60u);
    for (size_t k = 0; k < starts.size(); ++k) EXPECT_EQ(starts[k], static_cast<int>(k) * kPeriod) << "frame " << k;
}

TEST(FramePacer, ALateFrameDelaysTheNextOnlyByItsOverrun) {
    // The third frame overruns its period by 3 ms.
    const auto starts = frameStarts({1ms, 1ms, kPeriod + 3ms, 1ms, 1ms}, 5 * kPeriod);
    ASSERT_GE(starts.size(), 5u);
    EXPECT_EQ(starts[2], 2 * kPeriod);
    EXPECT_EQ(starts[3], 3 * kPeriod + 3ms);  // at once, late by the overrun
    EXPECT_EQ(starts[4], 4 * kPeriod);        // back on the grid
}

TEST(FramePacer, UnevenFramesShorterThanAPeriodOnAverageKeepSixtyAFrameSecond) {
    // Every other frame runs 4 ms long: restarting the schedule from each late frame's end
    // would lose 4 ms a pair, about two frames a second.
    const auto starts = frameStarts({10ms, kPeriod + 4ms}, 10s);
    EXPECT_EQ(starts.size(), 600u);
}

TEST(FramePacer, AStallSkipsTheSlotsItMissedAndKeepsThePhase) {
    // One frame stalls for 240 ms: the next starts at once, then the grid resumes at its phase,
    // with no burst of frames to catch up.
    const auto starts = frameStarts({1ms, 1ms, 240ms, 1ms, 1ms, 1ms}, 20 * kPeriod);
    ASSERT_GE(starts.size(), 6u);
    EXPECT_EQ(starts[3], 2 * kPeriod + 240ms);
    for (size_t k = 4; k < 6; ++k) {
        EXPECT_EQ(starts[k].count() % kPeriod.count(), 0) << "frame " << k << " off the grid";
        EXPECT_GT(starts[k], starts[k - 1]);
        EXPECT_LE(starts[k] - starts[k - 1], kPeriod);
    }
    EXPECT_EQ(starts[4], 17 * kPeriod);  // the first slot after the stall (16.4 periods in)
    EXPECT_EQ(starts[5], 18 * kPeriod);
}

TEST(FramePacer, FramesLongerThanAPeriodRunBackToBack) {
    const auto starts = frameStarts({20ms}, 200ms);
    for (size_t k = 1; k < starts.size(); ++k) EXPECT_EQ(starts[k] - starts[k - 1], 20ms) << "frame " << k;
}

}  // namespace
}  // namespace bm
