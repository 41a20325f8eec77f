/*
 * Collects the program's log lines in memory while an object lives, so tests can search them; a
 * mutex guards the list, since lines may arrive from other threads.
 */
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "platform/log.h"

namespace bmtest {

class LogCapture {
public:
    LogCapture() {
        bm::setLogSink([this](std::string_view s) {
            std::lock_guard l(m_);
            lines_.emplace_back(s);
        });
    }
    ~LogCapture() { bm::setLogSink(nullptr); }
    std::vector<std::string> lines() {
        std::lock_guard l(m_);
        return lines_;
    }
    bool has(const std::string& text) {
        // lines() returns a copy, so the search runs with the lock released.
        for (auto& s : lines())
            if (s.find(text) != std::string::npos) return true;
        return false;
    }
    int count(const std::string& text) {
        int n = 0;
        for (auto& s : lines())
            if (s.find(text) != std::string::npos) ++n;
        return n;
    }

private:
    std::mutex m_;
    std::vector<std::string> lines_;
};

}  // namespace bmtest
