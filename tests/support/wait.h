#pragma once
// Polling for a condition that another thread or process brings about.

#include <chrono>
#include <functional>
#include <thread>

namespace bmtest {

// Polls `done` until it holds or `timeout` of real time has passed. The default bounds a stuck
// test on a loaded machine; it is no timing check.
inline bool waitFor(const std::function<bool()>& done,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

}  // namespace bmtest
