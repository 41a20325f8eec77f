// `make run` builds what the program needs and the tools a user runs, not the test programs: its
// build step, as make would run it, drawn by ninja as the graph of what it builds.
#include "files/file_fixtures.h"
#include "tools/user_tools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// The targets of the `cmake --build` line that `make run` would run; "all" when it names none.
std::vector<std::string> makeRunBuildTargets() {
    const auto make = bmtest::runPeer({"/usr/bin/make", "-n", "-C", BM_SOURCE_DIR, "run", "BUILD=" BM_BINARY_DIR});
    EXPECT_EQ(make.exitCode, 0) << make.output;
    std::vector<std::string> targets;
    int buildLines = 0;
    std::istringstream lines(make.output);
    for (std::string line; std::getline(lines, line);) {
        const auto w = words(line);
        if (w.size() < 2 || w[0] != "cmake" || w[1] != "--build") continue;
        ++buildLines;
        for (size_t i = 2; i + 1 < w.size(); ++i)
            if (w[i] == "--target" || w[i] == "-t") targets.push_back(w[i + 1]);
    }
    EXPECT_EQ(buildLines, 1) << make.output;
    if (targets.empty()) targets.push_back("all");
    return targets;
}

// Test programs, the helpers only tests link, the sanitizer builds and the benchmarks.
bool isTestOnly(const std::string& path) {
    for (const char* mark : {"tests/", "tests_", "bench/", "bench_", "_tsan", "_asan", "gtest", "gmock", "benchmark"})
        if (path.find(mark) != std::string::npos) return true;
    return false;
}

}  // namespace

TEST(MakeRun, BuildsTheProgramItsResourcesAndToolsOnly) {
    if (std::string(BM_GENERATOR) != "Ninja") GTEST_SKIP() << "the build tree is not Ninja's, as make's is";
    // Every file and rule the build of those targets reaches, as ninja draws its graph.
    std::vector<std::string> args{BM_NINJA, "-C", BM_BINARY_DIR, "-t", "graph"};
    const auto targets = makeRunBuildTargets();
    args.insert(args.end(), targets.begin(), targets.end());
    const auto ninja = bmtest::runPeer(args);
    ASSERT_EQ(ninja.exitCode, 0) << ninja.output;

    std::set<std::string> nodes;
    // Sources by their place in the tree, whatever folder holds the checkout.
    const std::string sourceDir = std::string(BM_SOURCE_DIR) + "/";
    const std::regex label(R"re(label="([^"]*)")re");
    for (auto it = std::sregex_iterator(ninja.output.begin(), ninja.output.end(), label); it != std::sregex_iterator(); ++it) {
        const std::string node = (*it)[1].str();
        nodes.insert(node.rfind(sourceDir, 0) == 0 ? node.substr(sourceDir.size()) : node);
    }
    std::vector<std::string> testOnly;
    std::copy_if(nodes.begin(), nodes.end(), std::back_inserter(testOnly), isTestOnly);
    EXPECT_TRUE(testOnly.empty()) << testOnly.size() << " test-only steps, the first: " << testOnly.front();

    // What the program reads at run time beside its executable, and every user tool.
    std::vector<std::string> wanted{"src/app/brindlemoor", "src/app/resources/WebClient.html",
                                    "src/app/resources/shaders/common.glsl"};
    for (const auto& tool : bmtest::kUserTools) wanted.push_back(tool.path);
    for (const auto& w : wanted) EXPECT_TRUE(nodes.count(w)) << w << " is not built by `make run`";
}
