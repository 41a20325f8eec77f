#pragma once
// When the main loop starts its next frame. Frames start on a fixed grid of periods: a frame
// that runs long lets the next one start at once, late only by what it overran, and the one after
// it is back on the grid. A stall longer than a period skips the slots it missed (no burst of
// frames to catch up) and keeps the grid's phase.

#include <chrono>

namespace bm {

class FramePacer {
public:
    using Clock = std::chrono::steady_clock;

    FramePacer(Clock::time_point start, Clock::duration period) : deadline_(start), period_(period) {}

    // Called when a frame has ended at `now`: the time the next frame starts (now itself when it
    // is already due).
    Clock::time_point next(Clock::time_point now) {
        deadline_ += period_;
        if (now < deadline_) return deadline_;
        const auto behind = now - deadline_;
        if (behind >= period_) deadline_ += (behind / period_) * period_;
        return now;
    }

private:
    Clock::time_point deadline_;
    const Clock::duration period_;
};

}  // namespace bm
