#pragma once
// Shared fixture for AppState tests: a settings store in a fresh folder and captured log lines.

#include "platform/defaults_store.h"
#include "platform/log.h"
#include "support/program.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace bm::test {

class LogCapture {
public:
    LogCapture() {
        setLogSink([this](std::string_view line) { lines.emplace_back(line); });
    }
    ~LogCapture() { setLogSink(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    int count(std::string_view text) const {
        return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find(text) != std::string::npos;
        }));
    }
    int warnings() const { return count("AppState: ⚠️"); }
    std::string all() const {
        std::string s;
        for (const auto& l : lines) s += l + "\n";
        return s;
    }
    std::vector<std::string> lines;
};

class StoreTest : public ::testing::Test {
protected:
    std::string path() const { return dir_.path() + "/brindlemoor/settings.json"; }
    DefaultsStore& store() {
        if (!store_) store_ = std::make_unique<DefaultsStore>(path());
        return *store_;
    }
    // Writes the store and opens it again from its file.
    DefaultsStore& reopen() {
        store().flush();
        store_.reset();
        return store();
    }

    bmtest::TempDir dir_;
    std::unique_ptr<DefaultsStore> store_;
};

}  // namespace bm::test
