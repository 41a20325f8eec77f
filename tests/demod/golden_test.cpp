// Ladder and LMS against golden vectors made by tests/data/demod/make_golden.py, an independent
// double-precision rendering of the same arithmetic.
#include "demod/decimation_ladder.h"
#include "demod/lms_noise_reduction.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace bm {
namespace {

// Skips the leading comment line, so callers start at the data. A file that cannot be opened gives
// a stream in a failed state, which callers must test before reading.
std::ifstream openData(const std::string& name) {
    std::ifstream f(std::string(BM_SOURCE_DIR) + "/tests/data/demod/" + name);
    std::string comment;
    std::getline(f, comment);
    return f;
}

TEST(GoldenVectors, LadderMatchesTheReference) {
    for (const char* name : {"ladder_wfm.txt", "ladder_cic3.txt"}) {
        SCOPED_TRACE(name);
        auto f = openData(name);
        ASSERT_TRUE(f.good());
        std::string stageLine;
        // Taken as a whole line before the numbers, because >> would split it at the spaces.
        std::getline(f, stageLine);
        double rate = 0, bw = 0;
        std::size_t n = 0, outCount = 0;
        f >> rate >> bw >> n >> outCount;
        std::vector<float> in(2 * n), expected(2 * outCount);
        for (auto& v : in) f >> v;
        for (auto& v : expected) f >> v;
        // Also false once end of file is reached, so the last number needs a character after it,
        // such as a newline.
        ASSERT_TRUE(f.good());

        DecimationLadder ladder;
        ladder.configure(rate, bw);
        std::string kinds;
        // Spells the ladder as tap counts, with 0 for a CIC3 stage: a CIC3 followed by a 15-tap
        // stage gives "0 15".
        for (const auto& st : ladder.stages()) kinds += (kinds.empty() ? "" : " ") + std::to_string(st.isCIC3 ? 0 : st.tapCount);
        EXPECT_EQ(kinds, stageLine);
        std::copy(in.begin(), in.end(), ladder.prepare(n));
        auto out = ladder.run(n);
        ASSERT_EQ(out.size(), expected.size());
        for (std::size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], expected[i], 2e-6) << i;
    }
}

TEST(GoldenVectors, LmsMatchesTheReference) {
    auto f = openData("lms.txt");
    ASSERT_TRUE(f.good());
    std::size_t n = 0;
    f >> n;
    std::vector<float> in(n), expected(n);
    for (std::size_t i = 0; i < n; ++i) f >> in[i] >> expected[i];
    ASSERT_TRUE(f.good());
    LMSNoiseReduction nr;
    nr.configure(64, 16, 70);
    auto out = in;
    // One filter object runs through all blocks, so its state carries over; the last block may be
    // short: n = 600 gives 256, 256 and 88.
    for (std::size_t off = 0; off < n; off += 256) nr.process(out.data() + off, std::min<std::size_t>(256, n - off));
    for (std::size_t i = 0; i < n; ++i) ASSERT_NEAR(out[i], expected[i], 1e-4) << i;
}

}  // namespace
}  // namespace bm
