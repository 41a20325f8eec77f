// The real program, headless: it draws frames and exits cleanly on a termination signal.
#include "support/program.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>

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
// the 2-D display more than its drawing: the window's screen gets none, and the 3-D passes a
// screen of their own with two, whatever the starting page; the user's own choice stands for
// all. The log says which and why.
TEST(StartupOnSoftwareRenderer, RasteriserThreadsForTheThreeDPassesOnlyUnlessTheUserChose) {
    const int cores = static_cast<int>(std::min(std::thread::hardware_concurrency(), 2u));
    const std::string split =
        cores > 1 ? "Brindlemoor: software rasteriser threads: none for the 2-D passes, drawn on the main thread "
                    "(LP_NUM_THREADS=0); 2 for the 3-D passes, on a screen of their own (LP_NUM_THREADS=2)"
                  : "LP_NUM_THREADS=0";
    const struct {
        std::optional<std::string> chosen;
        const char* page;  // saved display mode, none: the first start
        int threads;
        std::string logged;
    } cases[] = {
        {std::nullopt, nullptr, cores > 1 ? 2 : 0, split},
        {std::nullopt, "WATERFALL 3D", cores > 1 ? 2 : 0, split},
        {std::nullopt, "SPHERICAL WF", cores > 1 ? 2 : 0, split},
        {"5", nullptr, 5, "Brindlemoor: software rasteriser threads: LP_NUM_THREADS=5 as set in the environment"},
        {"2", "WATERFALL 3D", 2, "LP_NUM_THREADS=2 as set in the environment"},
        {"0", "SPHERICAL WF", 0, "LP_NUM_THREADS=0 as set in the environment"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("LP_NUM_THREADS " + c.chosen.value_or("not set") + ", page " + (c.page ? c.page : "not saved"));
        if (c.chosen)
            setenv("LP_NUM_THREADS", c.chosen->c_str(), 1);
        else
            unsetenv("LP_NUM_THREADS");
        bmtest::TempDir home;
        if (c.page) {
            std::filesystem::create_directories(home.path() + "/config/brindlemoor");
            std::ofstream(home.path() + "/config/brindlemoor/settings.json") << "{\"displayMode\": \"" << c.page << "\"}";
        }
        bmtest::Program program({{"HOME", home.path()}, {"XDG_CONFIG_HOME", home.path() + "/config"}});
        ASSERT_TRUE(program.waitForLine("first frame drawn", kStartupBound)) << program.output();
        EXPECT_NE(program.output().find(c.logged), std::string::npos) << program.output();
        if (program.output().find("OpenGL device: llvmpipe") == std::string::npos)
            GTEST_SKIP() << "not on Mesa's software rasteriser: " << program.output();
        EXPECT_EQ(rasteriserThreads(program.pid()), c.threads);
        program.signal(SIGTERM);
        EXPECT_EQ(program.wait(kStartupBound), 0) << program.output();
    }
    unsetenv("LP_NUM_THREADS");
}

}  // namespace
