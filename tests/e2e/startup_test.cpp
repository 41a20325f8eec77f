// The real program, headless: it draws frames and exits cleanly on a termination signal.
#include "support/program.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>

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

namespace {

// Threads of Mesa's software rasteriser in a running process.
int rasteriserThreads(int pid) {
    int n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name.rfind("llvmpipe-", 0) == 0) ++n;
    }
    return n;
}

// Woken for every render target of every frame, llvmpipe's threads (one a core by default) cost
// the 2-D display more than its drawing: the program draws on its main thread unless the user
// chose otherwise.
TEST(StartupOnSoftwareRenderer, RasterisesOnTheMainThreadUnlessTheUserChose) {
    const struct {
        std::optional<std::string> chosen;
        int threads;
    } cases[] = {{std::nullopt, 0}, {"5", 5}, {"2", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE("LP_NUM_THREADS " + c.chosen.value_or("not set"));
        if (c.chosen)
            setenv("LP_NUM_THREADS", c.chosen->c_str(), 1);
        else
            unsetenv("LP_NUM_THREADS");
        bmtest::TempDir home;
        bmtest::Program program({{"HOME", home.path()}, {"XDG_CONFIG_HOME", home.path() + "/config"}});
        ASSERT_TRUE(program.waitForLine("first frame drawn", kStartupBound)) << program.output();
        if (program.output().find("OpenGL device: llvmpipe") == std::string::npos)
            GTEST_SKIP() << "not on Mesa's software rasteriser: " << program.output();
        EXPECT_EQ(rasteriserThreads(program.pid()), c.threads);
        program.signal(SIGTERM);
        EXPECT_EQ(program.wait(kStartupBound), 0) << program.output();
    }
}

}  // namespace
