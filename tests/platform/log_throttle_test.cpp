// The throttle of a line a peer can make the program repeat: said at once, then once a minute
// with how many there were.
#include "platform/log.h"
#include "platform/throttled_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bm {
namespace {

using namespace std::chrono_literals;

TEST(LogThrottle, SaysTheFirstAtOnceThenOnceAnIntervalWithTheCount) {
    LogThrottle throttle(60s);
    const LogThrottle::Clock::time_point t0{};
    const struct {
        std::chrono::seconds at;
        std::size_t report;
    } rows[] = {{0s, 1}, {1s, 0}, {30s, 0}, {59s, 0}, {60s, 4}, {61s, 0}, {200s, 2}, {400s, 1}};
    for (const auto& r : rows) EXPECT_EQ(throttle.note(t0 + r.at), r.report) << r.at.count() << " s";
}

TEST(LogThrottle, LogsTheLineWithTheCountOfThoseHeldBack) {
    std::vector<std::string> lines;
    setLogSink([&](std::string_view line) { lines.emplace_back(line); });
    LogThrottle throttle(60s);
    const LogThrottle::Clock::time_point t0{};
    for (const auto at : {0s, 1s, 2s, 61s, 200s}) logThrottled(throttle, "X: refused", t0 + at);
    setLogSink({});
    EXPECT_EQ(lines, (std::vector<std::string>{"X: refused", "X: refused (3 times since it was last said)", "X: refused"}));
}

}  // namespace
}  // namespace bm
