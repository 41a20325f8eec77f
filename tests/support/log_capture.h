#pragma once
// Collects the log lines said while it lives (and keeps them off standard output). Safe to read
// while other threads log.

#include "platform/log.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace bmtest {

class LogCapture {
public:
    LogCapture() {
        bm::setLogSink([this](std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        });
    }
    ~LogCapture() { bm::setLogSink(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

    // Lines holding `text` anywhere.
    bool contains(std::string_view text) const { return count(text) > 0; }
    int count(std::string_view text) const {
        return countIf([&](const std::string& l) { return l.find(text) != std::string::npos; });
    }

    // Lines that are `line` to the letter.
    bool has(std::string_view line) const { return countExact(line) > 0; }
    int countExact(std::string_view line) const {
        return countIf([&](const std::string& l) { return l == line; });
    }
    bool hasPrefix(std::string_view prefix) const {
        return countIf([&](const std::string& l) { return l.starts_with(prefix); }) > 0;
    }

    // Every line, one to a row: for failure messages.
    std::string all() const {
        std::lock_guard lock(mutex_);
        std::string s;
        for (const auto& l : lines_) s += l + "\n";
        return s;
    }

private:
    template <typename Pred>
    int countIf(Pred pred) const {
        std::lock_guard lock(mutex_);
        return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), pred));
    }

    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace bmtest
