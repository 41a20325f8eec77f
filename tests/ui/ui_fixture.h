#pragma once
// A fresh AppState on a settings file of its own, for the view-model tests.
#include "platform/defaults_store.h"
#include "state/app_state.h"
#include "support/program.h"

#include <gtest/gtest.h>

namespace bm {

class UIStateTest : public ::testing::Test {
protected:
    UIStateTest() : store_(dir_.path() + "/settings.json"), a(store_) {}
    bmtest::TempDir dir_;
    DefaultsStore store_;
    AppState a;
};

}  // namespace bm
