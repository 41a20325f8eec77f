// The real program, headless: it draws frames and exits cleanly on a termination signal.
#include "support/program.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <regex>

namespace {

// On a loaded machine the program's start (shaders, FFT plans, the first software-rendered frame)
// and its shutdown can each take well over the helper's default 20 s.
constexpr std::chrono::seconds kStartupBound{90};

class StartupTest : public ::testing::TestWithParam<int> {};

TEST_P(StartupTest, DrawsFramesAndExitsCleanlyOnSignal) {
    bmtest::TempDir home;
    bmtest::Program program({{"HOME", home.path()}, {"XDG_CONFIG_HOME", home.path() + "/config"}});
    ASSERT_TRUE(program.waitForLine("first frame drawn", kStartupBound)) << program.output();
    program.signal(GetParam());
    EXPECT_EQ(program.wait(kStartupBound), 0) << program.output();
    std::smatch m;
    const std::string out = program.output();
    ASSERT_TRUE(std::regex_search(out, m, std::regex("exiting after ([0-9]+) frames"))) << out;
    EXPECT_GE(std::stol(m[1]), 1);
    // The start-up lines name what runs here.
    EXPECT_TRUE(std::regex_search(out, std::regex("(^|\n)OpenGL device: [^\n]+"))) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("(^|\n)GLSL shaders compiled from /[^\n]+"))) << out;
    EXPECT_FALSE(std::regex_search(out, std::regex("Metal(?!Marrowlite)"))) << out;
}

INSTANTIATE_TEST_SUITE_P(Signals, StartupTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGTERM ? "SIGTERM" : "SIGINT"; });

}  // namespace

namespace {

TEST(StartupWithoutGpu, ShowsTheNoticeAndSavesNothing) {
    bmtest::TempDir home;
    // Mesa then offers no OpenGL 4.5 context, as on a machine whose GPU lacks it.
    bmtest::Program program({{"HOME", home.path()},
                             {"XDG_CONFIG_HOME", home.path() + "/config"},
                             {"MESA_GL_VERSION_OVERRIDE", "3.3"}});
    ASSERT_TRUE(program.waitForLine("first frame drawn", kStartupBound)) << program.output();
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(kStartupBound), 0) << program.output();
    const std::string out = program.output();
    const auto unsupported = out.find("OpenGL 4.5 is not supported on this device");
    const auto fatal = out.find("FATAL: Failed to initialize OpenGL DisplayEngine");
    ASSERT_NE(unsupported, std::string::npos) << out;
    ASSERT_NE(fatal, std::string::npos) << out;
    EXPECT_LT(unsupported, fatal);
    EXPECT_NE(out.find("AppDelegate: applicationWillTerminate"), std::string::npos);
    EXPECT_EQ(out.find("Settings saved"), std::string::npos);
}

}  // namespace
