// Every tool asked for help (--help or -h) prints its usage and ends with success, at once: it
// neither takes the word for an option's value nor runs as if given none.
#include "support/child_process.h"
#include "tools/user_tools.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using Tool = bmtest::UserTool;

class ToolUsage : public ::testing::TestWithParam<Tool> {};

TEST_P(ToolUsage, HelpPrintsTheUsageAndSucceeds) {
    for (const char* word : {"--help", "-h"}) {
        SCOPED_TRACE(word);
        bmtest::ChildProcess tool({std::string(BM_BINARY_DIR) + "/" + GetParam().path, word});
        ASSERT_GT(tool.pid(), 0);
        // The bound is for a tool that runs instead of answering; an answer takes milliseconds.
        const int code = tool.waitExit(std::chrono::seconds(30));
        EXPECT_EQ(code, 0) << tool.output();
        EXPECT_NE(tool.output().find(std::string("usage: ") + GetParam().name), std::string::npos) << tool.output();
        EXPECT_EQ(tool.output().find("missing value"), std::string::npos) << tool.output();
    }
}

INSTANTIATE_TEST_SUITE_P(Tools, ToolUsage, ::testing::ValuesIn(bmtest::kUserTools), [](const auto& info) {
    std::string n = info.param.name;
    for (char& c : n)
        if (c == '-') c = '_';
    return n;
});

// A port that is not a number is refused, not taken as port 0 (a port the system picks).
TEST(ToolUsage, SimulatorsRefuseAPortThatIsNotANumber) {
    for (const char* path : {"tools/fake_iiod/fake_iiod", "tools/hollowquest_sim/hollowquest_sim"}) {
        SCOPED_TRACE(path);
        bmtest::ChildProcess tool({std::string(BM_BINARY_DIR) + "/" + path, "abc"});
        ASSERT_GT(tool.pid(), 0);
        EXPECT_EQ(tool.waitExit(std::chrono::seconds(30)), 2) << tool.output();
        EXPECT_NE(tool.output().find("usage: "), std::string::npos) << tool.output();
    }
}

// The perf tools' tone checker under a Python without NumPy says what it needs and ends with
// its own exit status, not a traceback; given a number it cannot read it says which.
TEST(ToolUsage, ToneCheckSaysWhatItNeeds) {
    const std::string script = std::string(BM_SOURCE_DIR) + "/tools/perf/tone_check.py";
    // NumPy hidden from this interpreter, the script then run as its own main program.
    const std::string withoutNumpy = "import runpy, sys; sys.modules['numpy'] = None; sys.argv = ['tone_check.py', "
                                     "'--self-test']; runpy.run_path('" + script + "', run_name='__main__')";
    bmtest::ChildProcess bare({"/usr/bin/python3", "-c", withoutNumpy});
    ASSERT_GT(bare.pid(), 0);
    EXPECT_EQ(bare.waitExit(std::chrono::seconds(30)), 3) << bare.output();
    EXPECT_NE(bare.output().find("tone_check.py needs NumPy"), std::string::npos) << bare.output();
    EXPECT_NE(bare.output().find("python3-numpy"), std::string::npos) << bare.output();
    EXPECT_EQ(bare.output().find("Traceback"), std::string::npos) << bare.output();

    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    const Case cases[] = {{{"x.f32", "--tone"}, "--tone takes a number, not None"},
                          {{"x.f32", "--seconds", "ten"}, "--seconds takes a number, not 'ten'"}};
    for (const Case& c : cases) {
        std::vector<std::string> argv{"/usr/bin/python3", script};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        bmtest::ChildProcess tool(argv);
        ASSERT_GT(tool.pid(), 0);
        EXPECT_EQ(tool.waitExit(std::chrono::seconds(30)), 2) << tool.output();
        EXPECT_NE(tool.output().find(c.says), std::string::npos) << tool.output();
        EXPECT_EQ(tool.output().find("Traceback"), std::string::npos) << tool.output();
    }
}

}  // namespace
