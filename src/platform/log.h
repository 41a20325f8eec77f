#pragma once
// Plain log lines on standard output. Each line starts with its component's name and a
// colon ("DisplayEngine: ..."); success is marked "✓", warnings "⚠️". There are no levels.

#include <fmt/format.h>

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

}  // namespace bm
