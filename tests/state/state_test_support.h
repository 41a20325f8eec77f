#pragma once
// Shared fixture for AppState tests: a settings store in a fresh folder and captured log lines.

#include "platform/defaults_store.h"
#include "support/log_capture.h"
#include "support/program.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace bm::test {

using bmtest::LogCapture;

// AppState's warnings among the captured lines.
inline int appStateWarnings(const LogCapture& log) { return log.count("AppState: ⚠️"); }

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
