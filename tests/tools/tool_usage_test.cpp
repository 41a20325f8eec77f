// Every tool asked for help (--help or -h) prints its usage and ends with success, at once: it
// neither takes the word for an option's value nor runs as if given none.
#include "support/child_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

struct Tool {
    const char* path;  // under the build tree
    const char* name;  // as its usage line names it
};

const Tool kTools[] = {
    {"tools/ais_gen/ais_gen", "ais_gen"},
    {"tools/ais_gen/ais_snr_table", "ais_snr_table"},
    {"tools/adsb_gen/adsb_gen", "adsb_gen"},
    {"tools/adsb_gen/adsb_decode", "adsb_decode"},
    {"tools/fake_iiod/fake_iiod", "fake_iiod"},
    {"tools/hollowquest_sim/hollowquest_sim", "hollowquest_sim"},
    {"tools/iqconvert/bm-iqconvert", "bm-iqconvert"},
    {"tools/receiver_sim/bm-receiver-sim", "bm-receiver-sim"},
};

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

INSTANTIATE_TEST_SUITE_P(Tools, ToolUsage, ::testing::ValuesIn(kTools), [](const auto& info) {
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

}  // namespace
