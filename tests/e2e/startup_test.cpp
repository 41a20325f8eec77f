// The real program, headless: it draws frames and exits cleanly on a termination signal.
#include "support/program.h"

#include <gtest/gtest.h>

#include <csignal>
#include <regex>

namespace {

class StartupTest : public ::testing::TestWithParam<int> {};

TEST_P(StartupTest, DrawsFramesAndExitsCleanlyOnSignal) {
    bmtest::TempDir home;
    bmtest::Program program({{"HOME", home.path()}, {"XDG_CONFIG_HOME", home.path() + "/config"}});
    ASSERT_TRUE(program.waitForLine("first frame drawn")) << program.output();
    program.signal(GetParam());
    EXPECT_EQ(program.wait(), 0) << program.output();
    std::smatch m;
    const std::string out = program.output();
    ASSERT_TRUE(std::regex_search(out, m, std::regex("exiting after ([0-9]+) frames"))) << out;
    EXPECT_GE(std::stol(m[1]), 1);
}

INSTANTIATE_TEST_SUITE_P(Signals, StartupTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGTERM ? "SIGTERM" : "SIGINT"; });

}  // namespace
