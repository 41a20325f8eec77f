// The direction finder's maths without its thread: the half-band tables, the ladder chosen per
// rate and what it passes, the array model, the Bartlett spectrum and the peak picking.
#include "decoders/doa/array_model.h"
#include "decoders/doa/bartlett_estimator.h"
#include "decoders/doa/doa_ladder.h"
#include "dsp/halfband_tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <numeric>

namespace bm::doa {
namespace {

// Checks the direction-finding maths on synthetic input, with no thread or ring buffers involved.
// Tones go through the decimating ladder and the output power is compared with the input. Plane
// waves built from the array's own phase model go through the estimator, whose spectrum is then
// handed to the peak search. The tests share no state, so they can run in any order.
constexpr int C = DOALadder::cic3;

TEST(DOALadder, HalfBandTablesHaveUnitDCGain) {
    for (int taps : {11, 15, 23, 35, 51}) {
        const auto t = halfBandTable(taps);
        ASSERT_EQ(static_cast<int>(t.size()), taps);
        EXPECT_NEAR(std::accumulate(t.begin(), t.end(), 0.0), 1.0, 2e-6) << taps;
        // The tap counts are odd, so integer division gives the centre tap: 11 / 2 = 5, with five
        // taps on either side. 0.5 has an exact float value, so equality is fair here.
        EXPECT_EQ(t[taps / 2], 0.5f) << taps;
    }
}

TEST(DOALadder, StagesFollowTheRateTable) {
    struct Case {
        double rate;
        std::vector<int> stages;
        int decimation;
        double output;
    };
    // Each stage halves the rate, the CIC included: eight stages give 2^8 = 256, and 20 MHz / 256
    // = 78125 Hz. The two lowest rates get an empty plan and pass through undecimated.
    const std::vector<Case> cases = {
        {2e6, {11, 11, 23, 35}, 16, 125000},
        {20e6, {C, 11, 11, 11, 11, 15, 23, 51}, 256, 78125},
        {1e6, {11, 23, 35}, 8, 125000},
        {100000, {}, 1, 100000},
        {149700, {}, 1, 149700},
        {300000, {23, 51}, 4, 75000},
        {40e6, {C, C, 11, 11, 11, 11, 15, 23, 51}, 512, 78125},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DOALadder::plan(c.rate), c.stages) << c.rate;
        DOALadder ladder;
        ladder.configure(c.rate, 4096);
        EXPECT_EQ(ladder.totalDecimation(), c.decimation) << c.rate;
        EXPECT_DOUBLE_EQ(c.rate / ladder.totalDecimation(), c.output) << c.rate;
    }
    EXPECT_EQ(DOALadder::describe(DOALadder::plan(20e6)), "CIC3 → HB11 → HB11 → HB11 → HB11 → HB15 → HB23 → HB51");
}

// Power gain (dB) of the ladder for a complex tone, measured after the filters have settled.
double toneGainDb(double rate, double toneHz) {
    DOALadder ladder;
    ladder.configure(rate, 4096);
    std::vector<float> block(2 * 4096);
    double inPower = 0, outPower = 0;
    int outCount = 0;
    for (int b = 0; b < 24; ++b) {
        for (int n = 0; n < 4096; ++n) {
            // The phase comes from the absolute sample index, so the tone runs on unbroken from
            // block to block. Restarting it at each block would add jumps that the filters spread
            // over other frequencies.
            const double a = 2 * std::numbers::pi * toneHz * (b * 4096.0 + n) / rate;
            block[2 * n] = static_cast<float>(std::cos(a));
            block[2 * n + 1] = static_cast<float>(std::sin(a));
        }
        const auto out = ladder.run(block.data(), 4096);
        // The first 8 of the 24 blocks still have to run through the ladder to fill its filters,
        // but their start-up transient is kept out of the average.
        if (b < 8) continue;
        // The tone has unit amplitude, so cos² + sin² makes its power 1 per complex sample,
        // matching the per-sample average of the output.
        inPower = 1;
        for (size_t i = 0; i + 1 < out.size(); i += 2) outPower += out[i] * out[i] + out[i + 1] * out[i + 1];
        outCount += static_cast<int>(out.size() / 2);
    }
    return 10 * std::log10(outPower / outCount / inPower);
}

TEST(DOALadder, PassesTheSignalAndRejectsWhatWouldAlias) {
    for (double rate : {2e6, 20e6, 1e6}) {
        EXPECT_NEAR(toneGainDb(rate, 0), 0, 0.05) << rate;       // DC gain 1 through every stage
        EXPECT_NEAR(toneGainDb(rate, 10000), 0, 0.5) << rate;    // inside the 25 kHz signal
        // At 2 MHz the tone is at 1,003,000 Hz; after halving to 1 MHz it reads as 3,000 Hz,
        // inside the wanted band. Only the first stage's filter can remove it, as later stages
        // cannot tell it from signal.
        EXPECT_LT(toneGainDb(rate, rate / 2 + 3000), -40) << rate;  // folds onto 3 kHz at the first halving
    }
}

TEST(DOALadder, BlocksInPiecesGiveTheSameOutput) {
    DOALadder whole, pieces;
    whole.configure(2e6, 4096);
    pieces.configure(2e6, 4096);
    std::vector<float> in(2 * 8192);
    // The frequency keeps changing along the input, so filter state lost or misplaced at a block
    // boundary shows up as a difference.
    for (size_t i = 0; i < in.size(); ++i) in[i] = std::sin(0.001f * i * i) * 0.5f;
    std::vector<float> a, b;
    for (int k = 0; k < 2; ++k) {
        const auto o = whole.run(in.data() + k * 8192, 4096);
        a.insert(a.end(), o.begin(), o.end());
    }
    // Eight calls of 1024 complex samples (2048 floats) cover the same input as the two calls of
    // 4096 above.
    for (int k = 0; k < 8; ++k) {
        const auto o = pieces.run(in.data() + k * 2048, 1024);
        b.insert(b.end(), o.begin(), o.end());
    }
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], 1e-5) << i;
}

TEST(ArrayModel, NorthOffsetShiftsTheBins) {
    const auto plain = buildSteering(0.2, 0, DOAScanMode::azimuthOnly);
    const auto turned = buildSteering(0.2, 90, DOAScanMode::azimuthOnly);
    // Bin 300 covers the wrap: 300 + 90 = 390, which is bin 30 of the unturned table.
    for (int b : {0, 45, 200, 300}) {
        for (int k = 0; k < elements; ++k) {
            EXPECT_NEAR(turned.re[b][k], plain.re[(b + 90) % 360][k], 1e-5);
            EXPECT_NEAR(turned.im[b][k], plain.im[(b + 90) % 360][k], 1e-5);
        }
    }
    EXPECT_NEAR(radiusInWavelengths(0.5, 100e6), 0.5 / 2.99792458, 1e-9);
    // A zero frequency has no wavelength; the result must be 0, not a division by zero.
    EXPECT_EQ(radiusInWavelengths(0.5, 0), 0);
    // Element 0 stands toward 0°, element 1 toward 90°: a wave from 90° reaches element 1 first.
    EXPECT_NEAR(elementPhase(1, std::numbers::pi / 2, 0.25, DOAScanMode::fullSky), std::numbers::pi / 2, 1e-12);
    EXPECT_NEAR(elementPhase(0, std::numbers::pi / 2, 0.25, DOAScanMode::fullSky), 0, 1e-12);
}

// Snapshots of a plane wave with a slowly turning phase, summed into the estimator.
std::vector<float> spectrumOfWave(double azDeg, double radiusW, DOAScanMode mode, const SteeringTable& steering) {
    BartlettEstimator est;
    std::array<std::vector<float>, elements> x;
    for (int k = 0; k < elements; ++k) {
        const double psi = elementPhase(k, azDeg * std::numbers::pi / 180, radiusW, mode);
        x[k].resize(2 * 256);
        for (int n = 0; n < 256; ++n) {
            // The 0.1 * n turn is common to all elements and cancels in the covariance, leaving
            // just the phase differences that carry the bearing.
            x[k][2 * n] = static_cast<float>(std::cos(psi + 0.1 * n));
            x[k][2 * n + 1] = static_cast<float>(std::sin(psi + 0.1 * n));
        }
    }
    est.accumulate({x[0].data(), x[1].data(), x[2].data(), x[3].data()}, 256);
    EXPECT_EQ(est.snapshots(), 256);
    const auto cov = est.covariance();
    EXPECT_NEAR(cov.re[0][0], 1, 1e-4);
    // The covariance is Hermitian: swapping the two channels flips the sign of the imaginary part.
    EXPECT_NEAR(cov.im[2][1], -cov.im[1][2], 1e-6);
    auto s = est.estimate(steering);
    // Making an estimate also resets the snapshot count, so the next accumulation starts afresh.
    EXPECT_EQ(est.snapshots(), 0);
    return s;
}

TEST(BartlettEstimator, PeakAtThePlaneWavesAzimuth) {
    struct Case {
        double az, radiusW, north;
        DOAScanMode mode;
        float expectedBin, elevation;
    };
    const std::vector<Case> cases = {
        {120, 0.33, 0, DOAScanMode::azimuthOnly, 120, 45},
        {45, 0.33, 0, DOAScanMode::azimuthOnly, 45, 45},
        {300, 0.2, 0, DOAScanMode::fullSky, 300, 0},
        {120, 0.33, 30, DOAScanMode::azimuthOnly, 90, 45},  // array turned by 30°: bin 90 looks at 120°
    };
    for (const Case& c : cases) {
        const auto steering = buildSteering(c.radiusW, c.north, c.mode);
        // The wave keeps its true azimuth; the north offset enters through the steering table
        // alone.
        const auto s = spectrumOfWave(c.az, c.radiusW, c.mode, steering);
        ASSERT_EQ(s.size(), 360u);
        const auto peaks = findPeaks(s, c.mode);
        ASSERT_FALSE(peaks.empty()) << c.az;
        EXPECT_EQ(peaks[0].azimuth, c.expectedBin) << c.az;
        EXPECT_EQ(peaks[0].elevation, c.elevation) << c.az;
        // Four unit channels in phase with the steering: 10 log10(16).
        EXPECT_NEAR(peaks[0].power, 10 * std::log10(16.0), 0.05) << c.az;
    }
}

TEST(PeakPicking, Cases) {
    auto base = [] { return std::vector<float>(360, -30.0f); };
    // Keeps the order findPeaks returned, so the comparisons check the ranking as well as the
    // selection.
    auto bins = [](const std::vector<DOAPeak>& p) {
        std::vector<int> b;
        for (const auto& x : p) b.push_back(static_cast<int>(x.azimuth));
        return b;
    };
    // A flat spectrum: every bin is a peak; the five first in bin order.
    EXPECT_EQ(bins(findPeaks(std::vector<float>(360, -7.0f), DOAScanMode::azimuthOnly)), (std::vector<int>{0, 1, 2, 3, 4}));
    struct Case {
        const char* name;
        std::vector<std::pair<int, float>> set;
        std::vector<int> expected;
    };
    // A peak is hidden by a larger one up to 10 bins away, counted around the circle: 355 to 5 is
    // 10 bins, 344 to 355 is 11. Equal values do not hide each other, so the flat -30 floor stays
    // out of the results because of the threshold.
    const std::vector<Case> cases = {
        {"equal maxima 10 apart", {{100, 0}, {110, 0}}, {100, 110}},
        {"larger 10 away suppresses", {{100, -1}, {110, 0}}, {110}},
        {"larger 11 away does not", {{100, -1}, {111, 0}}, {111, 100}},
        {"wraps around north", {{355, 0}, {5, 1}}, {5}},
        {"355 is not hidden by 344", {{355, 0}, {344, 1}}, {344, 355}},
        {"below the threshold", {{100, 0}, {200, -20}}, {100}},
        {"strongest first", {{10, -5}, {100, 0}, {200, -3}, {300, -4}}, {100, 200, 300, 10}},
    };
    for (const Case& c : cases) {
        auto s = base();
        for (auto [bin, v] : c.set) s[bin] = v;
        EXPECT_EQ(bins(findPeaks(s, DOAScanMode::azimuthOnly)), c.expected) << c.name;
    }
    // One bin short of the full circle gives an empty result.
    EXPECT_TRUE(findPeaks(std::vector<float>(359, 0), DOAScanMode::azimuthOnly).empty());
    auto s = base();
    s[7] = 0;
    // The same spectrum is searched twice: the reported elevation follows from the scan mode, not
    // from the data.
    EXPECT_EQ(findPeaks(s, DOAScanMode::fullSky)[0].elevation, 0.0f);
    EXPECT_EQ(findPeaks(s, DOAScanMode::azimuthOnly)[0].elevation, 45.0f);
}

}  // namespace
}  // namespace bm::doa
