#pragma once
// The frame loop of the engine tests: the test's frame (its main-queue drain and the engine's
// per-frame calls) again and again until a condition holds.

#include <chrono>
#include <functional>
#include <thread>

namespace bmtest {

// Runs `frame` until `done` holds or `timeout` passes, with a short pause between frames; the
// last answer of `done`. One frame more runs before a verdict on time-out, so what the last
// (perhaps slow) frame posted is seen.
inline bool runFrames(const std::function<void()>& frame, const std::function<bool()>& done,
                      std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        frame();
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    frame();
    return done();
}

}  // namespace bmtest
