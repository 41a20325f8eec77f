// The analysis pages' models: the continuum history and chart, the 4-channel grid, the
// auxiliary column's views, the chirp page's texts, entries and actions, and the range-time
// picture's arithmetic.
#include "dsp/iq_ring_buffer.h"
#include "engine/colormap_cache.h"
#include "engine/display_engine.h"
#include "files/file_fixtures.h"
#include "platform/dispatch.h"
#include "support/log_capture.h"
#include "ui/analysis/aux_column.h"
#include "ui/analysis/chirp_page.h"
#include "ui/analysis/chirp_rti.h"
#include "ui/analysis/continuum_page.h"
#include "ui/analysis/continuum_picture.h"
#include "ui/analysis/tesmer4ch_grid_view.h"
#include "ui/panels/formatters.h"
#include "ui/window/layout.h"
#include "ui_fixture.h"

#include <cmath>
#include <limits>

namespace bm {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A colour table whose entry k is (k/255, 0, 0): a pixel's red byte is its entry.
ColormapTable rampTable() {
    ColormapTable t{};
    for (int k = 0; k < 256; ++k) t[static_cast<std::size_t>(k)] = {static_cast<float>(k) / 255.0f, 0, 0, 1};
    return t;
}

// ---- continuum page ---------------------------------------------------------------------------

using ContinuumTest = UIStateTest;

TEST_F(ContinuumTest, OnlyValuesAboveMinus199EnterTheHistoryAndTheExtremesFollowIt) {
    struct Case {
        float power;
        bool accepted;
    };
    for (const Case c : {Case{-199.0f, false}, Case{-198.9f, true}, Case{-200.0f, false}, Case{kNaN, false},
                         Case{12.5f, true}}) {
        FullContinuumState st([] { return 0.0; });
        a.continuumMinDB = 300.0f;
        a.continuumMaxDB = -300.0f;
        a.continuumPowerDB = c.power;
        EXPECT_EQ(ContinuumPage::intake(st, a), c.accepted) << c.power;
        EXPECT_EQ(st.samples.size(), c.accepted ? 1u : 0u);
        EXPECT_EQ(a.continuumMinDB.get(), c.accepted ? c.power : 300.0f);
        EXPECT_EQ(a.continuumMaxDB.get(), c.accepted ? c.power : -300.0f);
    }
}

TEST_F(ContinuumTest, ThePageTakesEveryPublicationOfTheEngine) {
    FullContinuumView page(a, nullptr, [] { return 0.0; });
    // The engine writes the power, then counts the version: equal values count again.
    for (float p : {-50.0f, -50.0f, -199.5f, -40.0f}) {
        a.continuumPowerDB = p;
        a.continuumVersion = a.continuumVersion.get() + 1;
    }
    EXPECT_EQ(page.state().samples, (std::vector<float>{-50, -50, -40}));
    EXPECT_EQ(a.continuumMaxDB.get(), -40.0f);
    EXPECT_EQ(a.continuumMinDB.get(), -50.0f);
}

TEST(ContinuumHistory, TheCapDropsTheOldestAndClearKeepsTheExtremes) {
    double now = 1000;
    FullContinuumState st([&] { return now; });
    st.addSample(-120);  // the lowest, soon dropped
    for (int i = 0; i < 4096; ++i) {
        now += 1;
        st.addSample(-50.0f + static_cast<float>(i % 7));
    }
    EXPECT_EQ(st.samples.size(), 4096u);
    EXPECT_EQ(st.timestamps.size(), 4096u);
    EXPECT_EQ(st.timestamps.front(), 1001.0);
    EXPECT_EQ(st.historyMin, -120.0f);
    EXPECT_EQ(st.version, 4097);
    st.clear();
    EXPECT_TRUE(st.samples.empty());
    EXPECT_TRUE(st.timestamps.empty());
    EXPECT_EQ(st.historyMin, -120.0f);
    EXPECT_EQ(st.historyMax, -44.0f);
    EXPECT_EQ(st.version, 4098);
}

TEST(ContinuumChart, WhatIsDrawnForEachHistoryAndSize) {
    struct Case {
        int samples;
        double w, h;
        float scale;
        bool waiting, drawn;
    };
    for (const Case c : {Case{0, 400, 300, 10, true, false}, Case{1, 400, 300, 10, true, false},
                         Case{2, 400, 300, 10, false, true}, Case{2, 400, 300, 0, false, false},
                         Case{2, 10, 300, 10, false, false}, Case{2, 400, 32, 10, false, false},
                         Case{2, 400, 33, 10, false, true}}) {
        FullContinuumState st([] { return 0.0; });
        for (int i = 0; i < c.samples; ++i) st.addSample(-20);
        const auto ch = ContinuumPage::chart(st, c.w, c.h, 0, c.scale);
        EXPECT_EQ(ch.waiting, c.waiting) << c.samples << " " << c.w << "x" << c.h;
        EXPECT_EQ(ch.drawn, c.drawn) << c.samples << " " << c.w << "x" << c.h << " scale " << c.scale;
    }
}

TEST(ContinuumChart, TwoSamplesEndAtTheRightEdgeClampedToThePlot) {
    double now = 3600.0 * 5 + 60;  // a second between the samples, so the newest's time is its own
    FullContinuumState st([&now] { return now++; });
    st.addSample(10);    // above the reference: top line
    st.addSample(-150);  // below the bottom: bottom line
    const auto ch = ContinuumPage::chart(st, 400, 322, 0, 10);  // plot height 300
    ASSERT_TRUE(ch.drawn);
    ASSERT_EQ(ch.trace.size(), 2u);
    EXPECT_DOUBLE_EQ(ch.trace[0].x, 399);
    EXPECT_DOUBLE_EQ(ch.trace[0].y, 4);
    EXPECT_DOUBLE_EQ(ch.trace[1].x, 400);
    EXPECT_DOUBLE_EQ(ch.trace[1].y, 304);
    EXPECT_EQ(ch.gridY.size(), 11u);
    EXPECT_EQ(ch.readout, "-150.0 dB");
    // The newest sample's label, held inside the right edge over its tick; the one before it
    // would crowd it.
    ASSERT_EQ(ch.timeLabels.size(), 1u);
    EXPECT_DOUBLE_EQ(ch.timeLabels[0].x, 400);
    EXPECT_DOUBLE_EQ(ch.timeLabels[0].textX, 400 - ContinuumPage::timeLabelWidth / 2);
    EXPECT_EQ(ch.timeLabels[0].text, ContinuumPage::clockText(3600.0 * 5 + 61));  // the newest sample's time
    EXPECT_EQ(ch.timeLabels[0].text.size(), 8u);
}

TEST(ContinuumChart, MoreSamplesThanPointsShowOnlyTheNewest) {
    FullContinuumState st([] { return 0.0; });
    for (int i = 0; i < 300; ++i) st.addSample(-20);
    const auto ch = ContinuumPage::chart(st, 100.5, 200, 0, 10);
    EXPECT_EQ(ch.trace.size(), 101u);  // x = 100.5, 99.5 … 0.5 from the newest back
    EXPECT_GE(ch.trace.front().x, 0);
    // Visible 100, candidates every sixth (16) from the newest (x 100.5 … 4.5), the end ones'
    // texts held inside the chart; every fifth keeps the 40-point texts 8 apart: the newest (its
    // text held against the right edge) and x 20.5.
    ASSERT_EQ(ch.timeLabels.size(), 2u);
    EXPECT_DOUBLE_EQ(ch.timeLabels[0].x, 100.5);
    EXPECT_DOUBLE_EQ(ch.timeLabels[0].textX, 100.5 - ContinuumPage::timeLabelWidth / 2);
    EXPECT_DOUBLE_EQ(ch.timeLabels[1].x, 20.5);
    EXPECT_DOUBLE_EQ(ch.timeLabels[1].textX, 20.5);
    // A wide chart keeps about six, the newest's included.
    FullContinuumState full([] { return 0.0; });
    for (int i = 0; i < 1200; ++i) full.addSample(-20);
    const auto wide = ContinuumPage::chart(full, 1200, 200, 0, 10).timeLabels;
    ASSERT_EQ(wide.size(), 6u);
    EXPECT_DOUBLE_EQ(wide.front().x, 1200);
    for (std::size_t i = 1; i < wide.size(); ++i) EXPECT_GE(wide[i - 1].x - wide[i].x, ContinuumPage::timeLabelPitch);
}

ContinuumPicture::Look pictureLook(int columns, int rows) {
    // Scale 0 … −100 dB over a canvas of `rows` points: plot height rows − 22.
    return {columns, rows, static_cast<double>(rows), 0, 10, ThemeColor{1, 0.5, 0}, withOpacity(ThemeColor{0, 0, 1}, 0.2)};
}
const std::uint8_t* pictureAt(const std::vector<std::uint8_t>& px, int columns, int x, int y) {
    return px.data() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(columns) + static_cast<std::size_t>(x)) * 4;
}

// The picture shows what the chart places: the newest sample at the right edge, the trace at
// its level, the band under it down to the plot's bottom, black above, the grid where no
// sample is yet.
TEST(ContinuumPicture, TraceBandAndGridWhereTheChartPutsThem) {
    FullContinuumState st([] { return 0.0; });
    for (int i = 0; i < 50; ++i) st.addSample(-50);  // half way down: y = 4 + 100 / 2 = 54
    ContinuumPicture pic;
    ASSERT_TRUE(pic.update(st, pictureLook(200, 122)));  // plot height 100
    const auto px = pic.screenPixels();
    const auto chart = ContinuumPage::chart(st, 200, 122, 0, 10);
    ASSERT_DOUBLE_EQ(chart.trace.back().y, 54);
    // A column with samples on both sides: trace colour at its row, the band below, black above.
    const auto* line = pictureAt(px, 200, 180, 53);  // the row whose centre is 0.5 from the line
    EXPECT_GT(line[0], 180);
    EXPECT_GT(line[1], 80);
    const auto* band = pictureAt(px, 200, 180, 80);
    EXPECT_EQ(band[0], 0);
    EXPECT_NEAR(band[2], 0.2 * 255, 1);
    const auto* above = pictureAt(px, 200, 180, 30);
    EXPECT_EQ(above[0] + above[1] + above[2], 0);
    const auto* belowPlot = pictureAt(px, 200, 180, 110);  // under the plot's bottom (104): the time axis
    EXPECT_EQ(belowPlot[2], 0);
    // The grid (white at 0.15) on a bare column and through the band.
    const auto* grid = pictureAt(px, 200, 10, 4);  // first line at y = 4: row 4 (see the next test)
    EXPECT_EQ(grid[0], 38);
    EXPECT_EQ(grid[0], grid[2]);
    const auto* bare = pictureAt(px, 200, 10, 30);
    EXPECT_EQ(bare[0] + bare[1] + bare[2], 0);
    // 50 samples: the first one's column has no band (no segment before it), the one right of
    // it has.
    EXPECT_EQ(pictureAt(px, 200, 150, 80)[2], 0);
    EXPECT_NEAR(pictureAt(px, 200, 151, 80)[2], 0.2 * 255, 1);
    for (std::size_t i = 3; i < px.size(); i += 4) ASSERT_EQ(px[i], 255);
}

// A grid line lies where ImGui draws a 0.5-point line at its y: centred half a point below it,
// so a line at a whole y is that row at full strength (white at 0.15: 38) and the rows beside
// are black. Every line is put on a whole y: one that would fall half way between rows (two
// rows at half strength, 19) is on the row below, as bright as the others.
TEST(ContinuumPicture, AGridLineAtAWholeYIsOneRowAtFullStrength) {
    struct Case {
        const char* what;
        float refLevel;
        int rows;  // canvas height: plot height rows − 22
        std::vector<std::pair<int, int>> rowValues;
    };
    const Case cases[] = {
        {"0 dB, two divisions under a 20 dB reference: y = 32", 20, 162, {{30, 0}, {31, 0}, {32, 38}, {33, 0}}},
        {"the top line, y = 4", 0, 122, {{3, 0}, {4, 38}, {5, 0}}},
        {"the bottom line, y = 104", 0, 122, {{103, 0}, {104, 38}, {105, 0}}},
        {"a line due at y = 14.5: on row 15", 0, 127, {{13, 0}, {14, 0}, {15, 38}, {16, 0}}},
        {"a line due at y = 40.3: on row 40", 0, 143, {{39, 0}, {40, 38}, {41, 0}}},
    };
    for (const Case& c : cases) {
        FullContinuumState st([] { return 0.0; });
        st.addSample(-150);  // one sample at the right edge; column 10 shows the bare grid
        auto look = pictureLook(64, c.rows);
        look.refLevel = c.refLevel;
        ContinuumPicture pic;
        ASSERT_TRUE(pic.update(st, look)) << c.what;
        const auto px = pic.screenPixels();
        for (const auto& [row, value] : c.rowValues) {
            const auto* p = pictureAt(px, 64, 10, row);
            EXPECT_EQ(p[0], value) << c.what << ", row " << row;
            EXPECT_EQ(p[1], value) << c.what << ", row " << row;
            EXPECT_EQ(p[2], value) << c.what << ", row " << row;
        }
    }
}

// At every chart height each of the 11 lines is one row at full strength where the chart's
// own grid (drawn without the picture) puts it: the lines are equally bright.
TEST(ContinuumPicture, EveryGridLineIsOneRowAtFullStrengthAtAnyHeight) {
    for (int rows = 100; rows <= 160; ++rows) {
        SCOPED_TRACE("canvas " + std::to_string(rows) + " points high");
        FullContinuumState st([] { return 0.0; });
        st.addSample(-150);
        st.addSample(-150);
        ContinuumPicture pic;
        ASSERT_TRUE(pic.update(st, pictureLook(64, rows)));
        const auto px = pic.screenPixels();
        const auto chart = ContinuumPage::chart(st, 64, rows, 0, 10);
        ASSERT_EQ(chart.gridY.size(), 11u);
        int full = 0;
        for (const double y : chart.gridY) {
            ASSERT_EQ(y, std::floor(y)) << "a line between rows";
            const int row = static_cast<int>(y);
            EXPECT_EQ(pictureAt(px, 64, 10, row)[0], 38) << "row " << row;
            EXPECT_EQ(pictureAt(px, 64, 10, row - 1)[0], 0) << "row " << row - 1;
            EXPECT_EQ(pictureAt(px, 64, 10, row + 1)[0], 0) << "row " << row + 1;
            full += pictureAt(px, 64, 10, row)[0] == 38;
        }
        EXPECT_EQ(full, 11);
    }
}

// Column by column as samples come (one, a few, more than the width, past the history's cap),
// the picture equals one drawn whole from the same history; a sample changes two columns.
TEST(ContinuumPicture, SampleBySampleEqualsThePictureDrawnWhole) {
    for (const int columns : {64, 4200}) {
        FullContinuumState st([] { return 0.0; });
        ContinuumPicture kept;
        const auto look = pictureLook(columns, 60);
        int added = 0;
        for (const int step : {1, 2, 1, 5, 63, 1, 64, 3, 4000, 1, 7}) {
            for (int i = 0; i < step; ++i, ++added) st.addSample(static_cast<float>(-100 * std::fabs(std::sin(0.37 * added))));
            kept.update(st, look);
            const auto changes = kept.takeChanges();
            if (!changes.all) {
                EXPECT_LE(changes.columns.size(), static_cast<std::size_t>(step + 1 + (added > 4096 ? step + 1 : 0)));
            }
            ContinuumPicture whole;
            whole.update(st, look);
            ASSERT_TRUE(kept.screenPixels() == whole.screenPixels()) << columns << " columns after " << added << " samples";
        }
        EXPECT_FALSE(kept.update(st, look)) << "nothing new: nothing drawn";
        st.clear();
        st.addSample(-10);
        st.addSample(-20);
        kept.update(st, look);
        ContinuumPicture whole;
        whole.update(st, look);
        EXPECT_TRUE(kept.screenPixels() == whole.screenPixels()) << "after a clear";
        EXPECT_TRUE(kept.takeChanges().all);
    }
}

// Once the history spans the chart, a new sample changes only the bands of rows the trace
// crosses: the bands above and below it look the same whichever column is newest.
TEST(ContinuumPicture, ASampleChangesOnlyTheBandsTheTraceCrosses) {
    FullContinuumState st([] { return 0.0; });
    ContinuumPicture pic;
    const auto look = pictureLook(80, 222);  // plot height 200: 2 points a dB, bands of 16 rows
    for (int i = 0; i < 100; ++i) st.addSample(-50);  // y = 104
    pic.update(st, look);
    ASSERT_EQ(pic.strips(), 14);
    auto versions = [&] {
        std::vector<std::uint64_t> v;
        for (int b = 0; b < pic.strips(); ++b) v.push_back(pic.stripVersion(b));
        return v;
    };
    for (int b = 0; b < pic.strips(); ++b) EXPECT_TRUE(pic.stripUniform(b)) << "a level trace: band " << b;
    auto before = versions();
    st.addSample(-50);
    ASSERT_TRUE(pic.update(st, look));
    EXPECT_EQ(versions(), before) << "the same level again: nothing looks different";
    // A value 20 dB up (y = 64): the bands from 64 down to 104 change, those above and below
    // keep their versions.
    st.addSample(-30);
    pic.update(st, look);
    const auto after = versions();
    for (int b = 0; b < pic.strips(); ++b) {
        const int r0 = b * ContinuumPicture::stripRows, r1 = r0 + ContinuumPicture::stripRows;
        const bool crossed = r1 > 62 && r0 < 107;
        EXPECT_EQ(after[static_cast<std::size_t>(b)] != before[static_cast<std::size_t>(b)], crossed) << "band " << b;
        EXPECT_EQ(pic.stripUniform(b), !crossed) << "band " << b;
    }
    // While the history is shorter than the chart, the band under the trace ends at its start:
    // those rows change with each sample too.
    FullContinuumState young([] { return 0.0; });
    ContinuumPicture growing;
    for (int i = 0; i < 10; ++i) young.addSample(-50);
    growing.update(young, look);
    const std::uint64_t under = growing.stripVersion(10);
    young.addSample(-50);
    growing.update(young, look);
    EXPECT_NE(growing.stripVersion(10), under);
    EXPECT_FALSE(growing.stripUniform(10));
}

// A new scale, colour or size draws every column again.
TEST(ContinuumPicture, ANewLookDrawsItAllAgain) {
    FullContinuumState st([] { return 0.0; });
    for (int i = 0; i < 30; ++i) st.addSample(-30);
    ContinuumPicture pic;
    auto look = pictureLook(40, 80);
    pic.update(st, look);
    const auto before = pic.screenPixels();
    pic.takeChanges();
    look.refLevel = -20;
    ASSERT_TRUE(pic.update(st, look));
    EXPECT_TRUE(pic.takeChanges().all);
    EXPECT_FALSE(pic.screenPixels() == before);
    ContinuumPicture fresh;
    fresh.update(st, look);
    EXPECT_TRUE(pic.screenPixels() == fresh.screenPixels());
    EXPECT_FALSE(pic.update(st, {0, 80, 80, 0, 10, {}, {}})) << "no columns: nothing to draw";
}

TEST(ContinuumChart, DraggingMovesTheReferenceLevelWithinItsLimits) {
    struct Case {
        float start;
        double dy, height;
        float expected;
    };
    for (const Case c : {Case{0, 100, 400, 25}, Case{0, -100, 400, -25}, Case{90, 100, 400, 100},
                         Case{-140, -100, 400, -150}, Case{0, 10, 50, 10}}) {
        EXPECT_FLOAT_EQ(ContinuumPage::dragRefLevel(c.start, c.dy, 10, 10, c.height), c.expected)
            << c.start << " " << c.dy << " " << c.height;
    }
}

TEST(ContinuumChart, ControlBarTexts) {
    EXPECT_EQ(ContinuumPage::avgLabel(1).value, "OFF");
    EXPECT_EQ(ContinuumPage::avgLabel(1).color, AppTheme::labelMuted);
    EXPECT_EQ(ContinuumPage::avgLabel(2).value, "2");
    EXPECT_EQ(ContinuumPage::avgLabel(2).color, StandardColor::cyan);
    EXPECT_EQ(ContinuumPage::powerText(-200), "PWR: -200.0 dB");
}

// ---- 4-channel grid -------------------------------------------------------------------------------

TEST(GridWaterfall, ValuesPerPixelAndLevelsToEntries) {
    const ColormapTable t = rampTable();
    struct Case {
        std::size_t n;
        int pixel;
        std::size_t loudBin;  // the only loud value
        int red;              // of the pixel
    };
    // ref 0, 10 dB/div: -100 … 0 dB; the loud value -50 dB → entry 127.
    for (const Case c : {Case{256, 7, 7, 127}, Case{256, 8, 7, 0}, Case{128, 14, 7, 127}, Case{128, 15, 7, 127},
                         Case{1024, 3, 15, 127}, Case{1024, 4, 15, 0}}) {
        ChannelWaterfall wf;
        std::vector<float> s(c.n, -150);
        s[c.loudBin] = -50;
        ASSERT_TRUE(wf.feed(s, t, 0, 10));
        EXPECT_EQ(wf.pixels()[static_cast<std::size_t>(c.pixel) * 4], c.red) << c.n << " px " << c.pixel;
        EXPECT_EQ(wf.pixels()[static_cast<std::size_t>(c.pixel) * 4 + 3], 255);
    }
    ChannelWaterfall wf;
    EXPECT_FALSE(wf.feed({}, t, 0, 10));
    ASSERT_TRUE(wf.feed(std::vector<float>(256, 5), t, 0, 10));  // above the reference
    EXPECT_EQ(wf.pixels()[0], 255);
    ASSERT_TRUE(wf.feed(std::vector<float>(256, -100), t, 0, 10));  // the bottom
    EXPECT_EQ(wf.pixels()[0], 0);
    EXPECT_EQ(wf.pixels()[256 * 4], 255);  // the older row moved down
}

TEST(GridPageLayout, FourEqualCellsInChannelOrder) {
    const auto c = GridPage::cells({100, 50, 808, 668});  // spacer 60
    EXPECT_EQ(c[0], (UIRect{104, 54, 398, 298}));
    EXPECT_EQ(c[1], (UIRect{506, 54, 398, 298}));
    EXPECT_EQ(c[2], (UIRect{104, 356, 398, 298}));
    EXPECT_EQ(c[3], (UIRect{506, 356, 398, 298}));
    const auto b = GridPage::bands(c[0]);
    EXPECT_DOUBLE_EQ(b.spectrum.h, 0.35 * 298);
    EXPECT_DOUBLE_EQ(b.waterfall.y, 54 + 0.35 * 298);
}

// The page's background is filled only outside the cells: the gaps and the cells together
// cover the page once, without overlapping, at any size.
TEST(GridPageLayout, GapsAndCellsTileThePage) {
    auto overlap = [](const UIRect& a, const UIRect& b) {
        return std::max(0.0, std::min(a.right(), b.right()) - std::max(a.x, b.x)) *
               std::max(0.0, std::min(a.bottom(), b.bottom()) - std::max(a.y, b.y));
    };
    for (const UIRect page : {UIRect{100, 50, 808, 668}, UIRect{0, 70, 1400, 781}, UIRect{3, 7.5, 3711.5, 1993.25},
                              UIRect{0, 0, 30, 24}, UIRect{0, 0, 6, 10}}) {
        const auto cells = GridPage::cells(page);
        const auto gaps = GridPage::gaps(page);
        std::vector<UIRect> all(cells.begin(), cells.end());
        all.insert(all.end(), gaps.begin(), gaps.end());
        double area = 0;
        for (std::size_t i = 0; i < all.size(); ++i) {
            area += all[i].w * all[i].h;
            if (!(all[i].w > 0 && all[i].h > 0)) continue;  // a cell of no size on a tiny page
            EXPECT_GE(all[i].x, page.x);
            EXPECT_GE(all[i].y, page.y);
            EXPECT_LE(all[i].right(), page.right() + 1e-9);
            EXPECT_LE(all[i].bottom(), page.bottom() + 1e-9);
            for (std::size_t j = i + 1; j < all.size(); ++j)
                EXPECT_EQ(overlap(all[i], all[j]), 0) << page.w << " x " << page.h << ": " << i << " and " << j;
        }
        EXPECT_NEAR(area, page.w * page.h, 1e-6) << page.w << " x " << page.h;
    }
}

TEST(GridPageLayout, TraceAndCounters) {
    EXPECT_TRUE(GridPage::trace({-10}, {0, 0, 100, 35}, 0, 10).empty());
    const auto tr = GridPage::trace({10, -50, -150}, {0, 0, 100, 35}, 0, 10);
    ASSERT_EQ(tr.size(), 3u);
    EXPECT_DOUBLE_EQ(tr[0].y, 0);  // above the reference: top edge
    EXPECT_DOUBLE_EQ(tr[1].x, 50);
    EXPECT_DOUBLE_EQ(tr[1].y, 17.5);
    EXPECT_DOUBLE_EQ(tr[2].y, 35);  // below the scale: bottom line
    EXPECT_EQ(GridPage::counters(12345, 0).text, "12345p");
    EXPECT_EQ(GridPage::counters(12345, 0).color, withOpacity(StandardColor::white, 0.4));
    EXPECT_EQ(GridPage::counters(12345, 3).text, "12345p 3d");
    EXPECT_EQ(GridPage::counters(12345, 3).color, StandardColor::red);
}

using GridPageTest = UIStateTest;

TEST_F(GridPageTest, ARowPerNewEngineVersionAndTheRingsOfTheSelectedSource) {
    DisplayEngine engine(nullptr);
    Tesmer4CHGridView page(a, &engine);
    EXPECT_EQ(page.poll(), 0);  // version 0: nothing yet
    for (auto& s : engine.tesmer4CHDisplaySpectra) s.assign(256, -30);
    engine.tesmer4CHDisplaySpectra[3].clear();  // a channel without data adds no row
    engine.tesmer4CHDisplayVersion = 1;
    EXPECT_EQ(page.poll(), 3);
    EXPECT_EQ(page.poll(), 0);  // same version
    engine.tesmer4CHDisplayVersion = 2;
    EXPECT_EQ(page.poll(), 3);

    IQRingBuffer r0(1024), r2(1024), ri(1024);
    engine.tesmer4CHRingsHook = [&](const AppState&) {
        return std::optional(DisplayEngine::ChannelRings{{&r0, nullptr, &r2, nullptr}, {true, false, true, false}});
    };
    engine.tesmer4CHIRingsHook = [&](const AppState&) {
        return std::optional(DisplayEngine::ChannelRings{{&ri, &ri, &ri, &ri}, {true, true, true, true}});
    };
    a.source = SourceType::tesmer4CH;
    EXPECT_EQ(GridPage::channelRings(a, &engine), (std::array<IQRingBuffer*, 4>{&r0, nullptr, &r2, nullptr}));
    a.source = SourceType::tesmer4CHInterleaved;
    EXPECT_EQ(GridPage::channelRings(a, &engine)[3], &ri);
    EXPECT_EQ(GridPage::channelRings(a, nullptr)[0], nullptr);
}

// ---- auxiliary column ---------------------------------------------------------------------------------

TEST(AudioWaterfall, ColumnsTakeTheLoudestOfTheirBins) {
    const ColormapTable t = rampTable();
    struct Case {
        std::vector<float> spectrum;
        int column;
        int red;
    };
    std::vector<float> s512(512, -90);
    s512[21] = -45;  // column 10 covers bins 20 and 21
    std::vector<float> s100(100, -90);
    s100[39] = -10;  // ⌊100·100/256⌋ = 39
    const std::vector<float> nans(256, kNaN), quiet(256, -250);
    for (const Case& c : {Case{s512, 10, 127}, Case{s512, 11, 0}, Case{s100, 100, 255}, Case{s100, 102, 255},
                          Case{s100, 103, 0}, Case{nans, 0, 0}, Case{quiet, 5, 0}, Case{std::vector<float>(256, -45), 0, 127}}) {
        AudioWaterfallBitmap b;
        b.addRow(c.spectrum, t, -80, -10);
        EXPECT_EQ(b.version(), 1);
        EXPECT_EQ(b.pixels()[static_cast<std::size_t>(c.column) * 4], c.red) << c.spectrum.size() << " col " << c.column;
        EXPECT_EQ(b.pixels()[static_cast<std::size_t>(c.column) * 4 + 3], 255);
    }
    AudioWaterfallBitmap b;
    b.addRow({}, t, -80, -10);
    EXPECT_EQ(b.version(), 0);
    EXPECT_EQ(b.pixels()[3], 0);
}

using AuxColumnTest = UIStateTest;

TEST_F(AuxColumnTest, EveryPublicationAddsARowAndEveryReadingAbove199APoint) {
    AuxPanel column(a, nullptr);
    const std::vector<float> spectrum(64, -30);
    a.auxAudioSpectrum = spectrum;
    a.auxAudioSpectrum = spectrum;  // equal value: a row again
    a.auxAudioSpectrum = std::vector<float>{};
    EXPECT_EQ(column.waterfall().version(), 2);
    for (float v : {-199.0f, -198.9f, -60.0f, -60.0f, kNaN}) a.demodSquelchSignalDB = v;
    EXPECT_EQ(column.levels().samples, (std::vector<float>{-198.9f, -60, -60}));
}

TEST(AuxColumnPlace, AtTheDisplaysRightEdgeLeftOfAnOpenPanelOnlyWhileShown) {
    struct Case {
        bool shown, panelOpen;
        DisplayMode mode;
        std::optional<double> right;  // of the column, with the display stack 52 … 1322
    };
    for (const Case& c : {Case{false, false, DisplayMode::combo, {}}, Case{true, false, DisplayMode::combo, 1322},
                          Case{true, true, DisplayMode::chirp, 1322 - 280}, Case{true, false, DisplayMode::waterfall3D, 1322}}) {
        LayoutInputs in;
        in.displayMode = c.mode;
        in.showAuxPanel = c.shown;
        in.settingsPanelOpen = c.panelOpen;
        const WindowLayout l = computeLayout(1400, 900, in);
        ASSERT_EQ(l.auxColumn.has_value(), c.right.has_value());
        if (!c.right) continue;
        EXPECT_DOUBLE_EQ(l.auxColumn->right(), *c.right);
        EXPECT_DOUBLE_EQ(l.auxColumn->w, 250);
        EXPECT_DOUBLE_EQ(l.auxColumn->y, l.displayStack.y);
        EXPECT_DOUBLE_EQ(l.auxColumn->h, l.displayStack.h);
    }
    const auto q = AuxViews::quarters({10, 20, 250, 400});
    EXPECT_EQ(q[0], (UIRect{10, 20, 250, 100}));
    EXPECT_EQ(q[3], (UIRect{10, 323, 250, 100}));  // three 1-pt dividers: 3 points past the column
}

TEST(AuxLevels, TheHistoryKeeps512AndTheTraceEndsAtTheRightEdge) {
    ContinuumState st;
    for (int i = 0; i < 513; ++i) st.addSample(static_cast<float>(-i));
    EXPECT_EQ(st.samples.size(), 512u);
    EXPECT_EQ(st.samples.front(), -1.0f);
    EXPECT_EQ(st.version, 513);

    ContinuumState two;
    two.addSample(-20);    // above -33: y = 14
    two.addSample(-200);   // below -130: bottom
    const auto tr = AuxViews::levelTrace(two, 200, 100);
    ASSERT_EQ(tr.size(), 2u);
    EXPECT_DOUBLE_EQ(tr[0].x, 199);
    EXPECT_DOUBLE_EQ(tr[0].y, 14);
    EXPECT_DOUBLE_EQ(tr[1].x, 200);
    EXPECT_DOUBLE_EQ(tr[1].y, 100);
    ContinuumState one;
    one.addSample(-50);
    EXPECT_TRUE(AuxViews::levelTrace(one, 200, 100).empty());
}

TEST(AuxViewsGeometry, ScopeScatterAndFrequencyLabel) {
    EXPECT_TRUE(AuxViews::scopeTrace({0.5f}, 100, 104).empty());
    const auto flat = AuxViews::scopeTrace({0, 0, 0}, 100, 104);
    ASSERT_EQ(flat.size(), 3u);
    EXPECT_DOUBLE_EQ(flat[1].y, 52);
    const auto quiet = AuxViews::scopeTrace({0.0005f, -0.0005f}, 100, 104);  // scaled as if the peak were 0.001
    EXPECT_NEAR(52 - quiet[0].y, 100 * 0.45 / 1.1 / 2, 1e-3);
    const auto loud = AuxViews::scopeTrace({1, -1}, 100, 104);
    EXPECT_NEAR(52 - loud[0].y, 100 * 0.45 / 1.1, 1e-3);
    EXPECT_DOUBLE_EQ(loud[1].x, 100);

    EXPECT_TRUE(AuxViews::scatter({}, 200, 100).empty());
    const auto one = AuxViews::scatter({{{0.6f, 0.8f}}}, 200, 100);  // wider than tall: R = 0.85 × 50
    ASSERT_EQ(one.size(), 1u);
    EXPECT_NEAR(std::hypot(one[0].x - 100, one[0].y - 50), 0.85 * 50 / 1.1, 1e-3);
    EXPECT_LT(one[0].y, 50);  // positive Q upwards
    EXPECT_EQ(one[0].colorIndex, 255);
    const auto withOrigin = AuxViews::scatter({{{0, 0}}, {{kNaN, 1}}, {{1, 0}}}, 100, 100);
    ASSERT_EQ(withOrigin.size(), 2u);  // the point that is not a number is skipped
    EXPECT_EQ(withOrigin[0].colorIndex, 0);
    EXPECT_DOUBLE_EQ(withOrigin[0].x, 50);

    for (const auto& [hz, text] : std::vector<std::pair<double, std::string>>{{24000, "24.0k"}, {999, "999"}, {1000, "1.0k"}, {15625, "15.6k"}})
        EXPECT_EQ(AuxViews::maxFreqLabel(hz), text);
}

// ---- chirp page ----------------------------------------------------------------------------------------

TEST(ChirpPageModel, TypedBandwidthAndPRF) {
    struct Case {
        const char* text;
        std::optional<double> bw;
    };
    for (const Case& c : {Case{"0", {}}, Case{"0.0", {}}, Case{"12.5 ", {}}, Case{" 12.5", {}}, Case{"12,5", {}},
                          Case{"1e1", 10}, Case{"-", {}}, Case{"-18.", -18}, Case{"inf", {}}, Case{"nan", {}},
                          Case{"1e999", {}}, Case{"-0.000001", -0.000001}}) {
        const auto r = ChirpPage::parseBW(c.text);
        EXPECT_EQ(r.value, c.bw) << c.text;
        EXPECT_EQ(r.refusal.empty(), c.bw.has_value()) << c.text;
    }
    struct PrfCase {
        const char* text;
        std::optional<double> prf;
    };
    for (const PrfCase& c : {PrfCase{"2", 2}, PrfCase{"0.5", 0.5}, PrfCase{"0", {}}, PrfCase{"-1", {}}, PrfCase{"inf", {}},
                             PrfCase{"1e9", {}}, PrfCase{"15625", 15625}, PrfCase{"abc", {}}})
        EXPECT_EQ(ChirpPage::parsePRF(c.text, 15625).value, c.prf) << c.text;
}

TEST(ChirpPageModel, TextsOfTheControlsAndReadouts) {
    EXPECT_EQ(ChirpPage::bwText(-18.381), "-18.381000");
    EXPECT_EQ(ChirpPage::prfText(1), "1");
    EXPECT_EQ(ChirpPage::slopeText(-18.381, 1), "Slope: -18.381000 kHz/s");
    EXPECT_EQ(ChirpPage::startButton(false).text, "START");
    EXPECT_EQ(ChirpPage::startButton(false).textColor, StandardColor::green);
    EXPECT_EQ(ChirpPage::startButton(true).text, "STOP");
    EXPECT_EQ(ChirpPage::startButton(true).fill, withOpacity(StandardColor::red, 0.6));
    EXPECT_EQ(ChirpPage::measureButton(false).text, "MEASURE");
    EXPECT_EQ(ChirpPage::measureButton(true).text, "MEASURING...");
    EXPECT_EQ(ChirpPage::measuredSlopeText(-36.762), "-36.762000 kHz/s");
    EXPECT_FALSE(ChirpPage::useShown(0));
    EXPECT_TRUE(ChirpPage::useShown(-1e-9));
    EXPECT_FALSE(ChirpPage::useEnabled(0));
    EXPECT_FALSE(ChirpPage::useEnabled(kInf));

    const auto start = ChirpPage::readout(0, -200, 0);
    EXPECT_EQ(start.peak, "Peak: 0.00 ms (0 km)");
    EXPECT_EQ(start.level, "-200.0 dB");
    EXPECT_EQ(start.snr, "SNR: 0.0 dB");
    EXPECT_EQ(start.snrColor, StandardColor::gray);
    EXPECT_EQ(ChirpPage::readout(100, -60, 12).peak, "Peak: 100.00 ms (14990 km)");
    EXPECT_EQ(ChirpPage::peakLine(100, 12), "100.00 ms  14989.6 km  SNR 12.0 dB");
    EXPECT_EQ(ChirpPage::peakLine(0, 0), "0.00 ms  0.0 km  SNR 0.0 dB");
    for (const auto& [snr, color] : std::vector<std::pair<double, ThemeColor>>{
             {10.0, StandardColor::yellow}, {10.01, StandardColor::green}, {3.0, StandardColor::gray}, {3.01, StandardColor::yellow}})
        EXPECT_EQ(ChirpPage::snrColor(snr), color) << snr;
}

TEST(ChirpPageModel, OffsetClampAutoLevelsAndCentre) {
    struct Clamp {
        double offset, prf, expected;
    };
    for (const Clamp c : {Clamp{1001, 1, 1000}, Clamp{2500, 1, 1000}, Clamp{-2500, 1, -1000}, Clamp{-20000, 0.05, -10000},
                          Clamp{12, 250, 4}, Clamp{3, 250, 3}})
        EXPECT_DOUBLE_EQ(ChirpPage::clampOffset(c.offset, c.prf), c.expected) << c.offset << " @ " << c.prf;

    std::vector<float> profile(100, -195);
    for (int i = 0; i < 11; ++i) profile[static_cast<std::size_t>(i)] = -80;
    const auto levels = ChirpPage::autoLevels(profile, -60);
    ASSERT_TRUE(levels);
    EXPECT_EQ(levels->ref, -55.0f);
    EXPECT_EQ(levels->range, 50.0f);
    profile[10] = -190;  // exactly 10 above -190 dB
    EXPECT_FALSE(ChirpPage::autoLevels(profile, -60));
    EXPECT_FALSE(ChirpPage::autoLevels({}, -60));

    EXPECT_DOUBLE_EQ(ChirpPage::centerWaitSeconds(1), 3);
    EXPECT_DOUBLE_EQ(ChirpPage::centerWaitSeconds(250), 0.012);
    EXPECT_DOUBLE_EQ(ChirpPage::centerWaitSeconds(0.01), 30);
    EXPECT_EQ(ChirpPage::centerOffset(12.5, 1), -7.5);
    EXPECT_EQ(ChirpPage::centerOffset(0, 1), std::nullopt);
    EXPECT_EQ(ChirpPage::centerOffset(1000, 1), std::nullopt);
    EXPECT_EQ(ChirpPage::centerOffset(0.5, 250), 4.5);
}

class ChirpPageTest : public UIStateTest {
protected:
    ChirpPageTest() { queue.setClock(clock); }
    ManualClock clock;
    MainQueue queue{clock};
};

TEST_F(ChirpPageTest, ButtonsAndEntriesChangeOnlyWhatTheyShould) {
    ChirpRTIWaterfall page(a, nullptr, queue);
    page.stepBW(-1);
    EXPECT_NEAR(a.chirpBW.get(), -18.481, 1e-12);
    for (int i = 0; i < 5; ++i) page.cycleStep();
    EXPECT_EQ(page.stepIndex(), 5);
    page.cycleStep();
    EXPECT_EQ(page.stepIndex(), 0);
    a.chirpBW = 0.05;
    page.stepBW(-1);
    EXPECT_NEAR(a.chirpBW.get(), -0.05, 1e-12);  // through 0, sign kept

    // Typing -18.5 one character at a time.
    a.chirpBW = 7.0;
    std::vector<double> seen;
    for (const char* t : {"-", "-1", "-18", "-18.", "-18.5"}) {
        page.editBW(t);
        seen.push_back(a.chirpBW.get());
    }
    EXPECT_EQ(seen, (std::vector<double>{7, -1, -18, -18, -18.5}));
    EXPECT_EQ(page.editBW("inf"), "NOT A NUMBER");
    EXPECT_EQ(page.editBW("0"), "NOT 0");
    EXPECT_EQ(a.chirpBW.get(), -18.5);

    EXPECT_FALSE(page.commitPRF("0").empty());
    EXPECT_FALSE(page.commitPRF("-3").empty());
    EXPECT_FALSE(page.commitPRF("inf").empty());
    EXPECT_EQ(a.chirpPRF.get(), 1.0);
    EXPECT_EQ(page.commitPRF("2"), "");
    EXPECT_EQ(a.chirpPRF.get(), 2.0);

    a.chirpMeasuredSlope = 50.0;
    page.use();
    EXPECT_EQ(a.chirpBW.get(), 25.0);
    a.chirpMeasuredSlope = -36.762;
    page.use();
    EXPECT_DOUBLE_EQ(a.chirpBW.get(), -18.381);
    a.chirpPRF = 0.0;  // however it got there, USE does not divide by it
    page.use();
    EXPECT_DOUBLE_EQ(a.chirpBW.get(), -18.381);

    for (const auto& [from, dir, to] : std::vector<std::tuple<float, int, float>>{{8, -1, 5}, {5, -1, 5}, {3, -1, 5}, {60, 1, 65}}) {
        a.chirpDbRange = from;
        page.stepDbRange(dir);
        EXPECT_EQ(a.chirpDbRange.get(), to) << from;
    }
    a.chirpDbRef = 20.0f;
    page.stepDbRef(-1);
    page.stepDbRef(-1);
    EXPECT_EQ(a.chirpDbRef.get(), 10.0f);
    EXPECT_EQ(page.commitField(ChirpRTIWaterfall::Field::dbRange, "3"), "");
    EXPECT_EQ(a.chirpDbRange.get(), 3.0f);
    EXPECT_EQ(page.commitField(ChirpRTIWaterfall::Field::rangeHigh, "nan"), "NOT A NUMBER");
    EXPECT_EQ(a.chirpRangeStopMs.get(), 500.0);
}

TEST_F(ChirpPageTest, MeasureStartsNothingWithoutARunningSounder) {
    ChirpRTIWaterfall page(a, nullptr, queue);
    page.measure();  // sounder off
    EXPECT_FALSE(a.chirpMeasuring.get());
    EXPECT_TRUE(page.measureNote().empty());
    a.chirpActive = true;
    page.measure();  // no demodulator: no capture, so not "MEASURING..."
    EXPECT_FALSE(a.chirpMeasuring.get());
    EXPECT_EQ(page.measureNote(), "NO DEMODULATOR");
}

TEST_F(ChirpPageTest, TheOffsetIsClampedOnChangeAndThePRFCutsTheWindow) {
    ChirpRTIWaterfall page(a, nullptr, queue);
    page.frame();
    EXPECT_EQ(page.commitField(ChirpRTIWaterfall::Field::phase, "2500"), "");
    page.frame();
    EXPECT_EQ(a.chirpPhaseOffsetMs.get(), 1000.0);
    a.chirpPhaseOffsetMs = -2500.0;
    page.frame();
    EXPECT_EQ(a.chirpPhaseOffsetMs.get(), -1000.0);
    page.stepPhase(-1);
    page.frame();
    EXPECT_EQ(a.chirpPhaseOffsetMs.get(), -1000.0);
    // A lower PRF alone does not re-clamp.
    a.chirpPRF = 0.05;
    page.frame();
    EXPECT_EQ(a.chirpPhaseOffsetMs.get(), -1000.0);

    a.chirpPRF = 1.0;
    a.chirpRangeStopMs = 500.0;
    a.chirpRangeStartMs = 300.0;
    a.chirpPRF = 4.0;
    page.frame();
    EXPECT_EQ(a.chirpRangeStopMs.get(), 250.0);
    EXPECT_EQ(a.chirpRangeStartMs.get(), 0.0);
}

TEST_F(ChirpPageTest, CenterWaitsThreePeriodsAndMovesThePeakTo5ms) {
    a.chirpPRF = 250.0;
    ChirpRTIWaterfall page(a, nullptr, queue);
    page.frame();
    a.chirpPhaseOffsetMs = 2.0;
    page.frame();
    page.center();
    EXPECT_EQ(a.chirpPhaseOffsetMs.get(), 0.0);
    EXPECT_TRUE(page.centerPending());
    a.chirpPeakDelayMs = 0.5;
    page.center();  // a second click while waiting does nothing
    clock.advance(std::chrono::milliseconds(11));
    queue.drain();
    EXPECT_TRUE(page.centerPending());
    clock.advance(std::chrono::milliseconds(2));
    queue.drain();
    EXPECT_FALSE(page.centerPending());
    EXPECT_EQ(a.chirpPhaseOffsetMs.get(), 4.5);
    page.frame();
    EXPECT_EQ(a.chirpPhaseOffsetMs.get(), 4.0);  // the clamp at T = 4 ms

    // No valid peak: the offset stays 0.
    a.chirpPeakDelayMs = 0.0;
    page.center();
    clock.advance(std::chrono::milliseconds(20));
    queue.drain();
    EXPECT_EQ(a.chirpPhaseOffsetMs.get(), 0.0);
}

// ---- range-time picture ------------------------------------------------------------------------------------

TEST(ChirpRTIWindow, BinWindowAndRowsForEveryWindow) {
    struct Case {
        std::size_t count;
        float start, stop, prf;
        long startBin, stopBin;
    };
    const float big = 1e30f;
    for (const Case c : {Case{1000, 0, 500, 1, 0, 500}, Case{1000, 0, 0, 1, 0, 1}, Case{1000, 0, 2000, 1, 0, 1000},
                         Case{1000, 300, 100, 1, 300, 301}, Case{1000, -50, 100, 1, 0, 100}, Case{1000, big, big, 1, 999, 1000},
                         Case{1000, -big, -big, 1, 0, 1}, Case{1000, kNaN, kNaN, 1, 0, 1}, Case{100, 0, 1e9f, 1e-6f, 0, 100},
                         Case{1000, 0, 250, 4, 0, 1000}}) {
        const auto w = ChirpRTIBitmap::window(c.count, c.start, c.stop, c.prf);
        EXPECT_EQ(w.startBin, c.startBin) << c.start << "…" << c.stop << " @ " << c.prf;
        EXPECT_EQ(w.stopBin, c.stopBin) << c.start << "…" << c.stop << " @ " << c.prf;
    }
    const auto w = ChirpRTIBitmap::window(1000, 0, 500, 1);
    EXPECT_EQ(ChirpRTIBitmap::rowBins(w, 1000, 0).first, 499);     // top row: the upper end
    EXPECT_EQ(ChirpRTIBitmap::rowBins(w, 1000, 4095).first, 0);    // bottom row: the lower end
    EXPECT_EQ(ChirpRTIBitmap::rowBins(w, 1000, 4095).second, 1);
    const auto wide = ChirpRTIBitmap::window(8192, 0, 1000, 1);    // two bins a row
    EXPECT_EQ(ChirpRTIBitmap::rowBins(wide, 8192, 0), (std::pair<long, long>{8190, 8192}));
}

TEST(ChirpRTIBitmapTest, ColumnsScrollRightWithColoursFromTheLevelWindow) {
    double wall = 1000;
    ChirpRTIBitmap b([&] { return wall; }, [] { return 0.0; });
    const ColormapTable t = rampTable();
    std::vector<float> profile(1000, -200);
    profile[0] = 50;     // at or above dbMax: entry 255 (bottom row)
    profile[499] = -10;  // halfway: entry 127 (top row)
    profile[250] = kNaN;
    ASSERT_TRUE(b.addColumn(profile, t, -30, 10, 0, 500, 1));
    EXPECT_EQ(b.pixel(0, 4095)[0], 255);
    EXPECT_EQ(b.pixel(0, 0)[0], 127);
    EXPECT_EQ(b.pixel(0, 2048)[0], 0);
    EXPECT_EQ(b.pixel(0, 2048)[3], 255);
    EXPECT_EQ(b.pixel(1, 0)[3], 0);  // nothing yet in column 1
    wall = 1001;
    std::vector<float> flat(1000, -20);
    ASSERT_TRUE(b.addColumn(flat, t, -20, -20, 0, 500, 1));  // range 0 divides by 1
    EXPECT_EQ(b.pixel(0, 10)[0], 0);
    EXPECT_EQ(b.pixel(1, 0)[0], 127);  // the first column moved right
    EXPECT_EQ(b.timestamps()[0], 1001.0);
    EXPECT_EQ(b.timestamps()[1], 1000.0);
    EXPECT_EQ(b.timestamps()[2], ChirpRTIBitmap::noTime);
    EXPECT_EQ(b.version(), 2);
}

TEST(ChirpRTIBitmapTest, RefusedProfilesChangeNothingAndSayWhy) {
    bmtest::LogCapture log;
    ChirpRTIBitmap b([] { return 0.0; }, [] { return 0.0; });
    const ColormapTable t = rampTable();
    const std::vector<float> p(100, -10);
    struct Case {
        std::size_t bins;
        float prf;
        const char* line;
    };
    for (const Case& c : {Case{0, 1, "RTI: guard failed bins=0 prf=1.0"}, Case{100, 0, "RTI: guard failed bins=100 prf=0.0"},
                          Case{100, kInf, "RTI: guard failed bins=100 prf=inf"}, Case{100, kNaN, "RTI: guard failed bins=100 prf=nan"}}) {
        EXPECT_FALSE(b.addColumn(std::span(p.data(), c.bins), t, -30, 10, 0, 500, c.prf));
        EXPECT_TRUE(log.has(c.line)) << c.line;
    }
    EXPECT_EQ(b.version(), 0);
    EXPECT_EQ(b.timestamps()[0], ChirpRTIBitmap::noTime);
}

TEST(ChirpRTIBitmapTest, TheDiagnosticLineComesEveryTenthColumnAtMostOnceASecond) {
    bmtest::LogCapture log;
    double steady = 0;
    ChirpRTIBitmap b([] { return 0.0; }, [&] { return steady; });
    const ColormapTable t = rampTable();
    const std::vector<float> p(1000, -10);
    for (int i = 0; i < 100; ++i) b.addColumn(p, t, -30, 10, 0, 500, 1000);  // a fast PRF: 100 columns at once
    auto lines = [&] {
        int n = 0;
        for (const auto& l : log.lines()) n += l.rfind("RTI: bins=", 0) == 0;
        return n;
    };
    EXPECT_EQ(lines(), 1);
    EXPECT_TRUE(log.has("RTI: bins=1000 start=0 stop=1000 msPerBin=0.001 maxRange=1.0ms rng=0.0...500.0ms"));
    for (int i = 0; i < 30; ++i) {
        steady += 0.5;
        b.addColumn(p, t, -30, 10, 0, 500, 1000);
    }
    EXPECT_EQ(lines(), 3);  // columns 110 and 120; 100 came within a second of the first line
}

TEST(ChirpRTIAxes, DelayLabelsTimeLabelsAndLegend) {
    const auto eight = ChirpRTI::delayAxis(0, 8, 400);
    ASSERT_EQ(eight.size(), 9u);
    EXPECT_EQ(eight[0].text, "0.00 ms\n0.0 km");
    EXPECT_EQ(eight[1].text, "1.0 ms\n150 km");
    EXPECT_DOUBLE_EQ(eight[0].y, 412);
    EXPECT_DOUBLE_EQ(eight[8].y, 12);
    // A plot with room for fewer two-line labels gets the next wider step: 2 ms, 25 pt apart.
    const auto low = ChirpRTI::delayAxis(0, 8, 100);
    ASSERT_EQ(low.size(), 5u);
    EXPECT_EQ(low[1].text, "2.0 ms\n300 km");
    EXPECT_DOUBLE_EQ(low[0].y - low[1].y, 25);
    EXPECT_EQ(ChirpRTI::delayAxis(0, 8, 30).size(), 1u);  // one step fills it: 0 ms only
    const auto eighty = ChirpRTI::delayAxis(0, 80, 400);
    ASSERT_EQ(eighty.size(), 9u);
    EXPECT_EQ(eighty[1].text, "10 ms\n1499 km");
    EXPECT_DOUBLE_EQ(ChirpRTI::delayStep(0.001), 0.001);  // span under 0.01 ms uses 0.01: step 0.001
    EXPECT_EQ(ChirpRTI::delayAxis(5, 5, 100).size(), 1u);
    EXPECT_LE(ChirpRTI::delayAxis(0, 1e9, 100).size(), 200u);

    ChirpRTIBitmap b([] { return 86400.0 + 3723; }, [] { return 0.0; });
    const std::vector<float> p(100, -10);
    for (int i = 0; i < 120; ++i) b.addColumn(p, rampTable(), -30, 10, 0, 500, 1);
    const auto times = ChirpRTI::timeAxis(b.timestamps());
    ASSERT_EQ(times.size(), 2u);
    EXPECT_EQ(times[0].column, 50);
    EXPECT_EQ(times[0].text, "01:02:03");
    EXPECT_EQ(ChirpRTI::legendLabels(20, 60), (std::array<std::string, 5>{"20", "5", "-10", "-25", "-40"}));
}

// The legend strip: every row of the plot in exactly one band, in order, each with the entry
// its row shows (top 255, bottom 0), whatever the plot's height.
TEST(ChirpRTIAxes, LegendBandsCoverEveryRowWithItsEntry) {
    for (int rows : {0, 1, 2, 3, 100, 255, 256, 257, 511, 1727}) {
        const auto bands = ChirpRTI::legendBands(rows);
        int next = 0;
        for (std::size_t k = 0; k < bands.size(); ++k) {
            const auto& b = bands[k];
            ASSERT_EQ(b.row0, next) << rows << " rows, band " << k;
            ASSERT_GT(b.row1, b.row0);
            if (k > 0) {
                EXPECT_LT(b.entry, bands[k - 1].entry) << "bands of one entry are joined";
            }
            for (int i = b.row0; i < b.row1; ++i) {
                EXPECT_EQ(b.entry, static_cast<int>((1 - static_cast<double>(i) / (std::max(rows, 2) - 1)) * 255))
                    << rows << " rows, row " << i;
            }
            next = b.row1;
        }
        EXPECT_EQ(next, rows);
        if (rows >= 2) {
            EXPECT_EQ(bands.front().entry, 255);
            EXPECT_EQ(bands.back().entry, 0);
        }
        EXPECT_LE(bands.size(), 256u);
    }
}

}  // namespace
}  // namespace bm
