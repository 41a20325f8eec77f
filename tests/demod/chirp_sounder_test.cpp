/*
 * Builds periodic frequency sweeps as sums of delayed, scaled copies, feeds them to a ChirpSounder
 * as interleaved I/Q and checks that each delay comes back as a peak in the bin of the same
 * number. The fixture configures the sounder and then enables it. The tests feed whole periods,
 * because a profile is made from a full period, and read the result through getChirpOutput or the
 * profile callback. Tests that reset the sounder enable it again before feeding more.
 */
#include "demod/chirp_sounder.h"
#include "platform/log.h"
#include "signal_tools.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace {

constexpr double kRate = 8000;
constexpr double kPrf = 2;     // N = 4000, not a power of two
constexpr double kBw = 3000;
// Must stay kRate / kPrf (8000 / 2): it is both the sweep's length in samples and the expected
// number of bins in a row.
constexpr std::size_t kN = 4000;

struct Echo {
    std::size_t delay;
    double amplitude;
};

// Periodic sweep −B/2 … +B/2 per period, received as the sum of delayed copies.
std::vector<float> echoes(const std::vector<Echo>& list, int periods) {
    // Sweep rate in Hz/s: 3000 * 2 = 6000, which covers 3000 Hz in the half-second period. The
    // phase below has the derivative k*t - B/2, so the frequency runs from -1500 to +1500 Hz.
    const double k = kBw * kPrf;
    std::vector<float> iq(2 * kN * static_cast<std::size_t>(periods));
    for (std::size_t n = 0; n < kN * static_cast<std::size_t>(periods); ++n) {
        double re = 0, im = 0;
        for (const auto& e : list) {
            // kN is added first because the subtraction is unsigned: n = 0 with a delay of 100
            // gives 3900. The copy is thus already running at the first sample, as if the sweep
            // had been repeating before it.
            const std::size_t j = (n + kN - e.delay % kN) % kN;
            const double t = static_cast<double>(j) / kRate;
            const double ph = 2 * std::numbers::pi * (k * t * t / 2 - kBw / 2 * t);
            re += e.amplitude * std::cos(ph);
            im += e.amplitude * std::sin(ph);
        }
        iq[2 * n] = static_cast<float>(re);
        iq[2 * n + 1] = static_cast<float>(im);
    }
    return iq;
}

class ChirpSounderTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sounder.configureChirp(kBw, kPrf, kRate));
        sounder.setChirpEnabled(true);
    }
    // Feeds in uneven pieces, as the tap delivers them.
    void feed(const std::vector<float>& iq) {
        // pos counts complex samples, hence the factor 2 on the pointer. The sizes run 333, 332,
        // 325, 276 and so on, and the + 1 keeps them from reaching 0, which would loop forever.
        std::size_t pos = 0, piece = 333;
        while (pos < iq.size() / 2) {
            const std::size_t n = std::min(piece, iq.size() / 2 - pos);
            sounder.feedChirpIQ(iq.data() + 2 * pos, n);
            pos += n;
            piece = piece * 7 % 1000 + 1;
        }
    }
    // Declared before the sounder, so it is constructed first and destroyed after it.
    bmtest::LogCapture quiet_;
    bm::ChirpSounder sounder;
};

TEST_F(ChirpSounderTest, EachEchoGivesOnePeakAtItsDelay) {
    // 0 and 3999 are the two ends of the period, where an off-by-one or a missing wrap would show.
    for (std::size_t d : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{1234}, std::size_t{3990}, std::size_t{3999}}) {
        sounder.resetChirpState();
        sounder.setChirpEnabled(true);
        feed(echoes({{d, 0.5}}, 2));
        const auto out = sounder.getChirpOutput();
        ASSERT_EQ(out.row.size(), kN) << d;
        const auto peak = static_cast<std::size_t>(std::max_element(out.row.begin(), out.row.end()) - out.row.begin());
        EXPECT_EQ(peak, d);
        EXPECT_DOUBLE_EQ(out.peakMs, static_cast<double>(d) / kRate * 1000.0);
        EXPECT_GT(out.peakSNR, 30.0) << d;
        // No second peak: everything more than a few bins from the delay is far below it.
        for (std::size_t i = 0; i < kN; ++i) {
            // Distance around the circle: for d = 0, bin 3999 is 1 away and not 3999, so a peak's
            // skirt across the edge is not taken for a second peak.
            const std::size_t dist = std::min((i + kN - d) % kN, (d + kN - i) % kN);
            if (dist > 8) {
                ASSERT_LT(out.row[i], out.row[peak] - 20.0f) << "delay " << d << " bin " << i;
            }
        }
    }
}

TEST_F(ChirpSounderTest, SeveralEchoesLandInTheirBinsWithTheirLevels) {
    auto iq = echoes({{2, 0.4}, {900, 0.2}, {3100, 0.1}}, 3);
    bmtest::addNoise(iq, 0.2, 5);  // each echo well below the noise per sample
    std::vector<float> last;
    sounder.setOnNewProfile([&](const std::vector<float>& p, double, double, double) { last = p; });
    feed(iq);
    ASSERT_EQ(sounder.profileCount(), 3);
    ASSERT_EQ(last.size(), kN);
    // Searches 3 bins either side, wrapping: for d = 2 it starts at 3999. The largest must sit
    // exactly at d.
    const auto localPeak = [&](std::size_t d) {
        float best = -1000;
        std::size_t at = 0;
        for (std::size_t i = d + kN - 3; i <= d + kN + 3; ++i)
            if (last[i % kN] > best) { best = last[i % kN]; at = i % kN; }
        EXPECT_EQ(at, d);
        return best;
    };
    const float p2 = localPeak(2), p900 = localPeak(900), p3100 = localPeak(3100);
    // Each echo has half the amplitude of the one before, which is 20*log10(2), about 6 dB.
    EXPECT_NEAR(p2 - p900, 6.0, 1.0);
    EXPECT_NEAR(p900 - p3100, 6.0, 1.5);
    // Nearly all bins hold no echo, so the median stands for the noise floor.
    std::vector<float> sorted = last;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_GT(p3100 - sorted[kN / 2], 15.0);
}

TEST_F(ChirpSounderTest, PhaseOffsetMovesTheEcho) {
    sounder.setChirpPhaseOffsetMs(10.0);  // 80 samples later
    feed(echoes({{100, 0.5}}, 2));
    const auto out = sounder.getChirpOutput();
    const auto peak = std::max_element(out.row.begin(), out.row.end()) - out.row.begin();
    EXPECT_EQ(peak, 180);
    sounder.setChirpPhaseOffsetMs(-15.0);  // 120 samples earlier, across the period's start
    // The first feed was exactly two periods, so this one starts on a period boundary; 100 - 120
    // wraps to bin 3980.
    feed(echoes({{100, 0.5}}, 2));
    const auto back = sounder.getChirpOutput();
    EXPECT_EQ(std::max_element(back.row.begin(), back.row.end()) - back.row.begin(), static_cast<long>(kN) - 20);
}

TEST_F(ChirpSounderTest, ResetClearsTheOutputAndTheCollectedPeriod) {
    feed(echoes({{50, 0.5}}, 1));
    EXPECT_FALSE(sounder.getChirpOutput().row.empty());
    auto half = echoes({{50, 0.5}}, 1);
    sounder.feedChirpIQ(half.data(), kN / 2);
    sounder.resetChirpState();
    EXPECT_TRUE(sounder.getChirpOutput().row.empty());
    EXPECT_EQ(sounder.profileCount(), 0);
    sounder.setChirpEnabled(true);
    feed(echoes({{50, 0.5}}, 1));  // a whole fresh period, not the old half plus half of this
    const auto out = sounder.getChirpOutput();
    EXPECT_EQ(std::max_element(out.row.begin(), out.row.end()) - out.row.begin(), 50);
}

TEST(ChirpSounderConfig, RefusesBadValuesAndLogsTheSetUp) {
    std::vector<std::string> lines;
    // The sink refers to the local vector, so it has to be removed before this test returns.
    bm::setLogSink([&](std::string_view l) { lines.emplace_back(l); });
    bm::ChirpSounder s;
    EXPECT_FALSE(s.configureChirp(1000, 0, 8000));
    EXPECT_FALSE(s.configureChirp(1000, 1, NAN));
    // A negative bandwidth is accepted and gives a negative sweep rate.
    EXPECT_TRUE(s.configureChirp(-18381, 1, 125000));
    EXPECT_EQ(s.samplesPerPeriod(), 125000u);
    bm::setLogSink(nullptr);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "ChirpDechirp: Replica generated (125000 samples, chirpRate=-18381.000000 Hz/s)"),
              lines.end());
}

}  // namespace
