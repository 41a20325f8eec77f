/*
 * Sends lines under one mutex to the sink if one is set, otherwise to standard output.
 * logThrottled first asks its throttle how many events to report: zero writes nothing, one writes
 * the line as it is, and more add the count.
 */
#include "platform/log.h"
#include "platform/throttled_log.h"

#include <cstdio>
#include <mutex>

namespace bm {
namespace {
// Never destroyed, so objects destroyed at exit (the settings store) can still log.
std::mutex& logMutex() {
    static auto* m = new std::mutex;
    return *m;
}
LogSink& sink() {
    static auto* s = new LogSink;
    return *s;
}
}  // namespace

void logLine(std::string_view text) {
    std::lock_guard lock(logMutex());
    if (sink()) {
        // Runs with the mutex held, so a sink must not log or replace itself.
        sink()(text);
        return;
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
}

void setLogSink(LogSink s) {
    std::lock_guard lock(logMutex());
    sink() = std::move(s);
}

void logThrottled(LogThrottle& throttle, std::string_view line, LogThrottle::Clock::time_point now) {
    const std::size_t count = throttle.note(now);
    if (count == 1)
        logLine(line);
    else if (count > 1)
        logf("{} ({} times since it was last said)", line, count);
}

void makeStdoutLineBuffered() { std::setvbuf(stdout, nullptr, _IOLBF, 0); }

}  // namespace bm
