#pragma once
// Plain log lines on standard output. Each line starts with its component's name and a
// colon ("DisplayEngine: ..."); success is marked "✓", warnings "⚠️". There are no levels.

#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace bm {

// Writes one whole line (a newline is added). Safe from any thread: lines never interleave.
void logLine(std::string_view text);

template <typename... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
    logLine(fmt::format(format, std::forward<Args>(args)...));
}

// Tests capture log lines here; while a sink is set nothing reaches standard output.
using LogSink = std::function<void(std::string_view)>;
void setLogSink(LogSink sink);

// Makes standard output line-buffered so lines reach pipes and files as they are written.
void makeStdoutLineBuffered();

// For an event a peer can repeat at will (a refused connection): its line is said at once, then
// at most once per interval, with how many there were. One thread only.
class LogThrottle {
public:
    using Clock = std::chrono::steady_clock;
    explicit LogThrottle(Clock::duration interval = std::chrono::minutes(1)) : interval_(interval) {}
    // How many events to report now (this one and those held back since the last report);
    // 0 while the line is held back.
    std::size_t note(Clock::time_point now = Clock::now()) {
        ++held_;
        if (reported_ && now - last_ < interval_) return 0;
        reported_ = true;
        last_ = now;
        return std::exchange(held_, std::size_t{0});
    }

private:
    Clock::duration interval_;
    Clock::time_point last_{};
    std::size_t held_ = 0;
    bool reported_ = false;
};

}  // namespace bm
