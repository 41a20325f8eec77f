// Measured plans through the wisdom worker: a processor starts estimated and takes the measured plan
// between blocks with the same output; a later start loads the saved wisdom so the plan is measured
// at once; a damaged file is ignored; without the worker nothing is measured.
// (FFTW's wisdom is process-wide: this file has a test binary of its own.)

#include "dsp/fft_processor.h"
#include "dsp/fftw_wisdom.h"

#include "dsp/signal_test_util.h"
#include "platform/thread.h"
#include "support/program.h"

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace bm {
namespace {

class FFTWWisdomTest : public ::testing::Test {
protected:
    void SetUp() override {
        FFTWWisdom::stop();
        fftwf_forget_wisdom();
    }
    void TearDown() override {
        FFTWWisdom::stop();
        fftwf_forget_wisdom();
    }
    // Processes blocks until the processor runs on a measured plan (the bound only keeps a
    // broken worker from hanging the test). The transforms are the smallest FFTW makes from one
    // codelet: the worker keeps the estimated plan when a measurement does not fit its last
    // time limit (4 s), and under ThreadSanitizer on a loaded machine ones of 256 points and
    // more did not.
    static bool runUntilMeasured(FFTProcessor& fft, const std::vector<float>& block) {
        for (int i = 0; i < 12000 && !fft.planIsMeasured(); ++i) {
            (void)fft.processIQ(block.data(), fft.fftSize(), WindowType::hann);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return fft.planIsMeasured();
    }
    bmtest::TempDir dir_;
    std::string path() const { return dir_.path() + "/cache/brindlemoor/fftw-wisdom"; }
};

TEST_F(FFTWWisdomTest, EstimatedFirstThenMeasuredWithTheSameSpectrum) {
    const int n = 64;
    const auto tone = testsignal::complexTone(n, 5, n);
    FFTWWisdom::start(path());
    FFTProcessor fft(n);
    EXPECT_FALSE(fft.planIsMeasured());
    const std::vector<float> before = fft.processIQ(tone.data(), n, WindowType::hann);
    ASSERT_TRUE(runUntilMeasured(fft, tone));
    const std::vector<float> after = fft.processIQ(tone.data(), n, WindowType::hann);
    ASSERT_EQ(before.size(), after.size());
    for (size_t i = 0; i < before.size(); ++i) {
        if (before[i] > -120) {
            EXPECT_NEAR(after[i], before[i], 1e-3) << "bin " << i;
        }
    }
    std::ifstream saved(path());
    EXPECT_TRUE(saved.good()) << "wisdom not saved to " << path();
}

TEST_F(FFTWWisdomTest, ALaterStartLoadsTheSavedWisdom) {
    const int n = 32;
    const auto tone = testsignal::complexTone(n, 10, n);
    FFTWWisdom::start(path());
    {
        FFTProcessor fft(n);
        ASSERT_TRUE(runUntilMeasured(fft, tone));
    }
    // As a new process: the wisdom in memory is gone, the file stays.
    FFTWWisdom::stop();
    fftwf_forget_wisdom();
    FFTProcessor cold(n);
    EXPECT_FALSE(cold.planIsMeasured());
    FFTWWisdom::start(path());
    FFTProcessor warm(n);
    EXPECT_TRUE(warm.planIsMeasured());
}

// FFTW keeps no wisdom from a measurement that ran out of time: the worker tries again with more
// time instead of leaving the processor on its estimated plan for good.
TEST_F(FFTWWisdomTest, AMeasurementOutOfTimeIsTriedAgainWithMoreTime) {
    const int n = 64;
    const auto tone = testsignal::complexTone(n, 7, n);
    FFTWWisdom::start(path(), /*firstTimeLimitSeconds=*/1e-7);
    FFTProcessor fft(n);
    ASSERT_TRUE(runUntilMeasured(fft, tone));
}

TEST_F(FFTWWisdomTest, ADamagedFileIsIgnoredAndReplaced) {
    const std::vector<std::string> damaged = {"not wisdom at all\n", "(fftw-3.3.10 fftwf_wisdom\n  (fftwf_codelet_n1_64 0 #x1040"};
    for (const std::string& text : damaged) {
        std::filesystem::create_directories(std::filesystem::path(path()).parent_path());
        std::ofstream(path()) << text;
        FFTWWisdom::start(path());
        FFTProcessor fft(32);
        const auto tone = testsignal::complexTone(32, 3, 32);
        const std::vector<float> db = fft.processIQ(tone.data(), 32, WindowType::hann);
        EXPECT_EQ(std::max_element(db.begin(), db.end()) - db.begin(), 16 + 3);
        ASSERT_TRUE(runUntilMeasured(fft, tone));
        std::ifstream in(path());
        std::stringstream s;
        s << in.rdbuf();
        EXPECT_NE(s.str().find("fftwf_wisdom"), std::string::npos);
        FFTWWisdom::stop();
        fftwf_forget_wisdom();
    }
}

TEST_F(FFTWWisdomTest, WithoutTheWorkerPlansStayEstimated) {
    FFTProcessor fft(256);
    const auto tone = testsignal::complexTone(256, 3, 256);
    for (int i = 0; i < 5; ++i) (void)fft.processIQ(tone.data(), 256, WindowType::hann);
    EXPECT_FALSE(fft.planIsMeasured());
    EXPECT_FALSE(FFTWWisdom::running());
    // Nowhere to keep wisdom: no worker either.
    FFTWWisdom::start("");
    EXPECT_FALSE(FFTWWisdom::running());
}

// No thread to be had for the worker: the start goes on without it, plans stay estimated, and a
// later start (threads to be had again) has its worker.
TEST_F(FFTWWisdomTest, AWorkerThatCannotBeMadeLeavesThePlansEstimated) {
    refuseThreadsForTesting(true);
    FFTWWisdom::start(path());
    refuseThreadsForTesting(false);
    EXPECT_FALSE(FFTWWisdom::running());
    FFTProcessor fft(64);
    const auto tone = testsignal::complexTone(64, 5, 64);
    for (int i = 0; i < 5; ++i) (void)fft.processIQ(tone.data(), 64, WindowType::hann);
    EXPECT_FALSE(fft.planIsMeasured());
    FFTWWisdom::start(path());
    EXPECT_TRUE(FFTWWisdom::running());
}

}  // namespace
}  // namespace bm
