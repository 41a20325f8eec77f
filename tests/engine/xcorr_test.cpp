// The 4-channel cross-correlation image: baseline phases and magnitudes, where the baselines
// land on the grid, silence, and a plane wave whose image peak sits where the array geometry
// puts it.
#include "engine/control/xcorr_control.h"
#include "engine/display_engine.h"

#include "state/app_state.h"
#include "state/state_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

namespace bm {
namespace {

using Bins = FFTProcessor::ComplexBins;
using cf = std::complex<double>;

struct Fields {
    std::vector<float> image;
    std::int64_t version = 0;
    std::vector<float> phases = std::vector<float>(6, 0.0f);
    std::vector<float> mags = std::vector<float>(6, 0.0f);
    XCorrControl::Result result() { return {image, version, phases, mags}; }
};

Bins randomBins(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> d;
    Bins b;
    for (int i = 0; i < n; ++i) {
        b.real.push_back(d(rng));
        b.imag.push_back(d(rng));
    }
    return b;
}

// Element positions in units of the spacing (channel 0, 1 along x, 2 along y, 3 diagonal).
constexpr double kPos[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};

// The image from its definition: every baseline's mean cross-spectrum at its cell, its conjugate
// mirrored, the mean channel power at the centre, the Gaussian weight of each cell, and the
// magnitude of the inverse transform at each pixel (zero direction at the centre pixel).
std::vector<double> expectedImage(const std::vector<Bins>& x, int n, int cellsPerSpacing) {
    struct Cell {
        int u, v;
        cf value;
    };
    std::vector<Cell> cells;
    double power = 0;
    for (const Bins& c : x)
        for (int i = 0; i < n; ++i) power += (c.real[i] * c.real[i] + c.imag[i] * c.imag[i]) / n;
    cells.push_back({0, 0, 0.25 * power});
    for (auto [a, b] : DisplayEngine::baselinePairs(4)) {
        cf sum = 0;
        for (int i = 0; i < n; ++i) sum += cf(x[a].real[i], x[a].imag[i]) * std::conj(cf(x[b].real[i], x[b].imag[i]));
        const cf v = sum / double(n);
        const int u = int(kPos[b][0] - kPos[a][0]) * cellsPerSpacing, w = int(kPos[b][1] - kPos[a][1]) * cellsPerSpacing;
        cells.push_back({u, w, v});
        cells.push_back({-u, -w, std::conj(v)});
    }
    std::vector<double> image(XCorrControl::cellCount);
    for (int y = 0; y < 128; ++y)
        for (int xx = 0; xx < 128; ++xx) {
            cf f = 0;
            for (const Cell& c : cells) {
                const double taper = std::exp(-double(c.u * c.u + c.v * c.v) / 3640.8892);
                f += c.value * taper * std::polar(1.0, 2 * std::numbers::pi * ((xx - 64) * c.u + (y - 64) * c.v) / 128.0);
            }
            image[std::size_t(y * 128 + xx)] = std::abs(f);
        }
    return image;
}

TEST(XCorr, BaselinePairsListEveryPairInOrder) {
    EXPECT_EQ(DisplayEngine::baselinePairs(4),
              (std::vector<std::pair<int, int>>{{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}}));
    EXPECT_TRUE(DisplayEngine::baselinePairs(0).empty());
}

TEST(XCorr, IdenticalChannelsGiveZeroPhasesAndUnitMagnitudes) {
    const Bins same = randomBins(512, 7);
    XCorrControl x;
    Fields f;
    x.compute({same, same, same, same}, 512, 0.5f, f.result());
    for (int k = 0; k < 6; ++k) {
        EXPECT_FLOAT_EQ(f.phases[k], 0.0f) << k;
        EXPECT_FLOAT_EQ(f.mags[k], 1.0f) << k;
    }
    EXPECT_EQ(f.version, 1);
    EXPECT_EQ(f.image.size(), 16384u);
}

TEST(XCorr, BaselinesLandOnTheirGridCells) {
    struct Case {
        double dx, dy;
        float spacing;
        int u, v;
    };
    // Any spacing from 0.1 puts one spacing 43 cells out (nearest to 42.67); below 0.1 the
    // scale stays at 0.1's, so 0.05 lands 21 cells out.
    const Case cases[] = {
        {0.5, 0, 0.5f, 43, 0},     {0, 0.5, 0.5f, 0, 43},      {0.5, 0.5, 0.5f, 43, 43},
        {-0.5, 0.5, 0.5f, -43, 43}, {0.65, 0, 0.65f, 43, 0},   {0.05, 0, 0.05f, 21, 0},
        {0.05, 0.05, 0.05f, 21, 21}, {-0.05, 0.05, 0.05f, -21, 21},
    };
    for (const Case& c : cases)
        EXPECT_EQ(XCorrControl::gridOffset(c.dx, c.dy, c.spacing), std::make_pair(c.u, c.v))
            << c.dx << "," << c.dy << " at " << c.spacing;

    // The whole image matches its definition with the baselines at those cells.
    std::vector<Bins> x;
    for (unsigned c = 0; c < 4; ++c) x.push_back(randomBins(256, 11 + c));
    for (auto [spacing, cells] : {std::pair{0.5f, 43}, std::pair{0.05f, 21}}) {
        XCorrControl xc;
        Fields f;
        xc.compute(x, 256, spacing, f.result());
        const auto want = expectedImage(x, 256, cells);
        const double top = *std::max_element(want.begin(), want.end());
        ASSERT_EQ(f.image.size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i)
            ASSERT_NEAR(f.image[i], want[i], 1e-4 * top) << "pixel " << i << " at spacing " << spacing;
    }
}

TEST(XCorr, SilenceGivesZerosAndStillAdvancesTheVersion) {
    Bins zero;
    zero.real.assign(128, 0.0f);
    zero.imag.assign(128, 0.0f);
    XCorrControl x;
    Fields f;
    f.phases.assign(6, 12.0f);
    f.mags.assign(6, 0.5f);
    for (int round = 1; round <= 2; ++round) {
        x.compute({zero, zero, zero, zero}, 128, 0.5f, f.result());
        EXPECT_EQ(f.version, round);
    }
    EXPECT_EQ(f.phases, std::vector<float>(6, 0.0f));
    EXPECT_EQ(f.mags, std::vector<float>(6, 0.0f));
    EXPECT_TRUE(std::all_of(f.image.begin(), f.image.end(), [](float v) { return v == 0.0f; }));
}

TEST(XCorr, MalformedInputChangesNothing) {
    const Bins b = randomBins(64, 3);
    XCorrControl x;
    Fields f;
    x.compute({b, b, b}, 64, 0.5f, f.result());               // three channels
    x.compute({b, b, b, b}, 128, 0.5f, f.result());           // channel 0 of another length
    EXPECT_EQ(f.version, 0);
    EXPECT_TRUE(f.image.empty());
    EXPECT_EQ(f.phases, std::vector<float>(6, 0.0f));
}

TEST(XCorr, APlaneWavePeaksWhereTheArrayGeometryPutsIt) {
    // A wave with direction cosines (l, m) reaches element p with phase 2π (l·x + m·y), positions
    // in wavelengths. One spacing spans 43 cells, so at spacing s the image moves one pixel per
    // 43 / (128 s) of direction cosine: l = +1 and m = -2 of those pixels lands at column 65,
    // row 62.
    constexpr float s = 0.5f;
    const double step = 43.0 / (128.0 * s);
    for (auto [px, py] : {std::pair{1, -2}, std::pair{-1, 0}, std::pair{0, 1}}) {
        const double l = px * step, m = py * step;
        const Bins source = randomBins(256, 5);
        std::vector<Bins> x(4);
        for (int c = 0; c < 4; ++c) {
            const cf turn = std::polar(1.0, 2 * std::numbers::pi * (l * kPos[c][0] * s + m * kPos[c][1] * s));
            for (int i = 0; i < 256; ++i) {
                const cf v = cf(source.real[i], source.imag[i]) * turn;
                x[c].real.push_back(float(v.real()));
                x[c].imag.push_back(float(v.imag()));
            }
        }
        XCorrControl xc;
        Fields f;
        xc.compute(x, 256, s, f.result());
        const auto peak = std::max_element(f.image.begin(), f.image.end()) - f.image.begin();
        EXPECT_EQ(peak % 128, 64 + px) << "column for " << px << "," << py;
        EXPECT_EQ(peak / 128, 64 + py) << "row for " << px << "," << py;
    }
}

class XCorrEngineTest : public test::StoreTest {};

TEST_F(XCorrEngineTest, TheEngineCallUsesTheComplexSpectraAndTheSpacingSetting) {
    AppState s(store());
    DisplayEngine engine(nullptr);
    std::vector<Bins> x;
    for (unsigned c = 0; c < 4; ++c) x.push_back(randomBins(128, 21 + c));
    engine.tesmer4CHComplexFFT = x;
    s.xcorrSpacingLambda = 0.05f;
    engine.computeXCorr(128, s);
    EXPECT_EQ(engine.tesmer4CHXCorrVersion, 1);
    const auto want = expectedImage(x, 128, 21);
    const double top = *std::max_element(want.begin(), want.end());
    ASSERT_EQ(engine.tesmer4CHXCorrImage.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(engine.tesmer4CHXCorrImage[i], want[i], 1e-4 * top) << i;
    EXPECT_FLOAT_EQ(*std::max_element(engine.tesmer4CHBaselineMags.begin(), engine.tesmer4CHBaselineMags.end()), 1.0f);
}

}  // namespace
}  // namespace bm
