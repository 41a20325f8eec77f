// The AUDIO and IQ pages' models and the NCO vernier: traces, labels, waterfall colours,
// smoothing, constellation scaling, the bar and the vernier's steps and limits.
#include "engine/colormap_cache.h"
#include "state/app_state.h"
#include "ui/panels/formatters.h"
#include "ui/signal_pages/audio_model.h"
#include "ui/signal_pages/iq_model.h"
#include "ui/signal_pages/waterfall_bitmap.h"
#include "../ui_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

namespace bm::signal_pages {
namespace {

// The page functions take the trace colour from the caller; this one is passed in so the tests can
// find it again on the line.
const ThemeColor kTrace{1, 0.5, 0};

// The texts come out in the order they were added to the scene, so comparisons with this list
// check the order as well as the wording.
std::vector<std::string> textsOf(const Scene& s) {
    std::vector<std::string> out;
    for (const auto& t : s.texts) out.push_back(t.text);
    return out;
}

// The stroked trace of a scene: the one path of its width (the grid lines are 1 pt).
const ScenePath* trace(const Scene& s, double width) {
    // The result points into the scene that was passed in, so that scene must outlive it. Exact
    // comparison of the widths works because both sides come from the same literal, such as 1.5.
    for (const auto& p : s.paths)
        if (!p.fillToBaseline && p.width == width) return &p;
    return nullptr;
}

// --- AUDIO -------------------------------------------------------------------------------------

TEST(AudioPage, ScopePeakPositions) {
    struct Row {
        std::vector<float> samples;
        std::size_t index;
        double x, y;  // of that sample, in a 100 × 80 view
    };
    // The gain is 32.73 here. Since y grows downwards, a sample lies at 40 - value / peak × gain:
    // -1 with a peak of 1 lands at 72.73, and 0.5 at 23.64. A peak below 0.001 is replaced by
    // 0.001, so 0.0005 reaches only half the gain and silence is not divided by zero.
    const double gain = 0.45 * 80 / 1.1;  // per unit of the peak
    for (const Row& r : {Row{{0, 0.5f, -1, 0.25f}, 2, 100.0 * 2 / 3, 40 + gain},
                         Row{{0, 0.5f, -1, 0.25f}, 1, 100.0 / 3, 40 - 0.5 * gain},
                         Row{{0.002f, -0.004f}, 1, 100, 40 + gain},          // scaled to its own peak
                         Row{{0, 0, 0}, 1, 50, 40},                          // silence: the centre line
                         Row{{0.0005f, 0}, 0, 0, 40 - 0.0005 / 0.001 * gain}}) {  // peak floor 0.001
        const Scene s = audioScope(r.samples, 100, 80, kTrace);
        const ScenePath* line = trace(s, 1.5);
        ASSERT_NE(line, nullptr);
        ASSERT_EQ(line->points.size(), r.samples.size());
        EXPECT_NEAR(line->points[r.index].x, r.x, 1e-6);
        EXPECT_NEAR(line->points[r.index].y, r.y, 1e-3) << r.index;
        EXPECT_EQ(line->color, kTrace);
        ASSERT_NE(s.find("SCOPE"), nullptr);
        EXPECT_EQ(s.find("SCOPE")->at, (Pt{28, 10}));
    }
}

TEST(AudioPage, OneValueOrNoneIsWaiting) {
    // A line needs two points, so a single value is treated like no data: the scene holds the
    // message, centred in the view, and no trace.
    for (const auto& data : {std::vector<float>{}, std::vector<float>{0.3f}}) {
        const Scene scope = audioScope(data, 200, 100, kTrace);
        EXPECT_EQ(textsOf(scope), std::vector<std::string>{"AUDIO SCOPE — waiting for demod data"});
        EXPECT_EQ(scope.texts[0].at, (Pt{100, 50}));
        const Scene scene = audioSpectrum(data, 15625, 200, 100, -80, -10, kTrace);
        EXPECT_NE(scene.find("AUDIO SPECTRUM — waiting for demod data"), nullptr);
        // The waiting text contains this word, so the lookup must match whole texts rather than
        // parts of them for this check and the one before it to hold.
        EXPECT_EQ(scene.find("SPECTRUM"), nullptr);
        EXPECT_EQ(trace(scene, 1.5), nullptr);
    }
}

TEST(AudioPage, SpectrumBinsMapToTheirDepth) {
    // 5 bins in a 248 × 122 view: plot 200 × 100 from (40, 4).
    const std::vector<float> s{-10, -45, -80, 0, -120};
    const Scene sc = audioSpectrum(s, 4000, 248, 122, -80, -10, kTrace);
    const ScenePath* line = trace(sc, 1.5);
    ASSERT_NE(line, nullptr);
    struct Row {
        std::size_t bin;
        double x, y;
    };
    for (const Row& r : {Row{0, 40, 4}, Row{1, 90, 54}, Row{2, 140, 104}, Row{3, 190, 4}, Row{4, 240, 104}}) {
        EXPECT_NEAR(line->points[r.bin].x, r.x, 1e-9) << r.bin;
        EXPECT_NEAR(line->points[r.bin].y, r.y, 1e-4) << r.bin;
    }
    // The fill under the trace reaches the plot's bottom edge.
    bool filled = false;
    for (const auto& p : sc.paths)
        if (p.fillToBaseline) {
            filled = true;
            EXPECT_DOUBLE_EQ(p.baseline, 104);
            EXPECT_DOUBLE_EQ(p.color.opacity, 0.15);
        }
    EXPECT_TRUE(filled);
    // Level labels: -10 at the top line, -80 at the bottom, right-aligned at x = 36.
    ASSERT_NE(sc.find("-10"), nullptr);
    EXPECT_EQ(sc.find("-10")->at, (Pt{36, 4}));
    EXPECT_EQ(sc.find("-10")->anchor, Anchor::rightMiddle);
    EXPECT_EQ(sc.find("-80")->at, (Pt{36, 104}));
    // Frequency labels under even grid lines, 10 pt below the plot; the last one's line is 8 pt
    // from the pane's right edge, so "4.0k" is held against that edge, still over its line.
    ASSERT_NE(sc.find("3.2k"), nullptr);
    // The plot spans 0 to 4000 Hz, so 3200 Hz lies at 40 + 200 × 0.8 = 200.
    EXPECT_EQ(sc.find("3.2k")->at, (Pt{200, 114}));
    EXPECT_NE(sc.find("800"), nullptr);
    ASSERT_NE(sc.find("4.0k"), nullptr);
    // Labels are centred on their position, so half the estimated width is the least distance from
    // the pane's right edge, 248, at which the text still fits.
    const double half40k = monoEstimate(sc.find("4.0k")->font, "4.0k") / 2;
    EXPECT_NEAR(sc.find("4.0k")->at.x, 248 - half40k, 1e-9);
}

TEST(AudioPage, FrequencyLabels) {
    struct Row {
        double hz;
        const char* text;
    };
    // Below 1000 the label is in whole hertz, and from 1000 on in thousands with one decimal, so
    // 15625 reads "15.6k".
    for (const Row& r : {Row{0, "0"}, Row{999, "999"}, Row{1000, "1.0k"}, Row{15625, "15.6k"}, Row{3125, "3.1k"}})
        EXPECT_EQ(audioFreqLabel(r.hz), r.text) << r.hz;
    // The waterfall's labels with the default top of 15,625 Hz.
    const AudioWaterfallScene wf = audioWaterfall(true, 15625, 548, 318);
    // "15.6k" on the last line is held inside the pane's right edge.
    EXPECT_EQ(textsOf(wf.scene), (std::vector<std::string>{"WATERFALL", "0", "3.1k", "6.2k", "9.4k", "12.5k", "15.6k"}));
    // The margins are those of the spectrum, 40 on the left, 8 on the right and 18 below, which
    // keeps both plots aligned: 548 - 48 = 500 and 318 - 18 = 300.
    EXPECT_EQ(wf.image, (UIRect{40, 0, 500, 300}));
    const AudioWaterfallScene none = audioWaterfall(false, 15625, 548, 318);
    EXPECT_NE(none.scene.find("AUDIO WATERFALL — waiting for demod data"), nullptr);
    // A width of zero marks that there is no place for the bitmap while the page waits for data.
    EXPECT_EQ(none.image.w, 0);
}

TEST(AudioPage, LayoutRows) {
    // At a height of 400 the three bands take 100, 120 and 180. The dividers are not taken out of
    // these heights but move what follows down by one each: 20 + 100 + 1 = 121, then 121 + 120 + 1
    // = 242.
    const AudioLayout l = audioLayout({10, 20, 800, 400});
    EXPECT_EQ(l.scope, (UIRect{10, 20, 800, 100}));
    EXPECT_EQ(l.divider1, (UIRect{10, 120, 800, 1}));
    EXPECT_EQ(l.spectrum, (UIRect{10, 121, 800, 120}));
    EXPECT_EQ(l.divider2, (UIRect{10, 241, 800, 1}));
    EXPECT_EQ(l.waterfall, (UIRect{10, 242, 800, 180}));
}

// The colour of one pixel as its table entry.
ColormapEntry entryOf(const ColormapTable& lut, int index) { return lut[static_cast<std::size_t>(index)]; }
// A pixel is four bytes, red, green, blue and alpha, stored row by row from the top. The expected
// bytes are truncated, not rounded, as in the bitmap, and the alpha is fully opaque. Row 0 is the
// newest row.
void expectPixel(const WaterfallBitmap& b, int row, int col, const ColormapEntry& e) {
    const auto* p = &b.pixels()[4 * (static_cast<std::size_t>(row) * static_cast<std::size_t>(b.width()) + static_cast<std::size_t>(col))];
    EXPECT_EQ(p[0], static_cast<int>(255 * e.r)) << row << "," << col;
    EXPECT_EQ(p[1], static_cast<int>(255 * e.g)) << row << "," << col;
    EXPECT_EQ(p[2], static_cast<int>(255 * e.b)) << row << "," << col;
    EXPECT_EQ(p[3], 255);
}

TEST(AudioPage, WaterfallRowColoursForKnownLevels) {
    const ColormapTable& lut = *colormapColors(ColormapType::magma);
    struct Row {
        float level;
        int index;
    };
    // The index is the level's share of the range times 255, truncated: -45 gives 35 / 70 × 255 =
    // 127.5 and so 127, and -73 gives 25.5 and so 25. Levels outside -80 to -10 take the first or
    // last entry.
    for (const Row& r : {Row{-80, 0}, Row{-200, 0}, Row{-10, 255}, Row{5, 255}, Row{-45, 127}, Row{-73, 25}}) {
        WaterfallBitmap b(512, 400);
        b.addRow({r.level}, lut, -80, -10);  // one value colours every column
        for (int col : {0, 255, 511}) expectPixel(b, 0, col, entryOf(lut, r.index));
        EXPECT_EQ(b.version(), 1);
    }
}

TEST(AudioPage, WaterfallSpreadsPeaksAndScrolls) {
    const ColormapTable& lut = *colormapColors(ColormapType::grayscale);
    WaterfallBitmap b(512, 400);
    // With half as many values as columns, value k fills columns 2k and 2k + 1. The neighbours 19
    // and 22 are checked too, since blending between values would colour them.
    std::vector<float> s(256, -80);
    s[10] = -10;  // columns 20 and 21
    b.addRow(s, lut, -80, -10);
    for (int col : {19, 22}) expectPixel(b, 0, col, lut[0]);
    for (int col : {20, 21}) expectPixel(b, 0, col, lut[255]);
    // 1024 values: a column shows the peak of its two.
    std::vector<float> wide(1024, -80);
    // Column 4 covers values 8 and 9. Taking the peak rather than the mean or the first value
    // keeps a narrow signal visible.
    wide[9] = -10;  // column 4
    b.addRow(wide, lut, -80, -10);
    expectPixel(b, 0, 4, lut[255]);
    expectPixel(b, 0, 20, lut[0]);
    expectPixel(b, 1, 20, lut[255]);  // the older row moved down
    b.addRow({}, lut, -80, -10);      // empty: nothing
    EXPECT_EQ(b.version(), 2);
    // The first row is already at row 1 after the second was added, so 398 more bring it to 1 +
    // 398 = 399, the last of the 400 rows.
    for (int k = 0; k < 398; ++k) b.addRow({-80}, lut, -80, -10);
    expectPixel(b, 399, 20, lut[255]);  // the first row is the oldest, at the bottom
    b.addRow({-80}, lut, -80, -10);
    expectPixel(b, 399, 4, lut[255]);   // it fell off; the second took its place
}

TEST(WaterfallBitmap, ColourIndexGuardsARangeThatIsNotPositive) {
    struct Row {
        float v, lo, hi;
        int index;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // A range that is empty, reversed, NaN or infinite gives index 0, and so does a NaN value.
    // These must be caught before the conversion to an integer, which C++ leaves undefined for NaN
    // and infinity. An infinite value in a good range is merely clamped to 255.
    for (const Row& r : {Row{-50, -100, 0, 127}, Row{0, 0, 0, 0}, Row{5, 0, -10, 0}, Row{nan, -100, 0, 0},
                         Row{-50, nan, 0, 0}, Row{-50, -inf, 0, 0}, Row{inf, -100, 0, 255}})
        EXPECT_EQ(WaterfallBitmap::colourIndex(r.v, r.lo, r.hi), r.index) << r.v << " " << r.lo << " " << r.hi;
}

// --- IQ ----------------------------------------------------------------------------------------

TEST(IQPage, SmoothFilter) {
    const std::vector<float> x{1, 2, 3, 4, 5, 6, 7};
    struct Row {
        int taps;
        std::vector<float> y;
    };
    // The mean reaches taps / 2 values to either side, so 4 taps act like 5, and 6 average all
    // seven values to 4. Near the ends, where the window does not fit, the nearest full mean is
    // repeated: with 3 taps, (1 + 2 + 3) / 3 = 2 fills the first two places. From as many taps as
    // there are values, the input comes back unchanged.
    for (const Row& r : {Row{3, {2, 2, 3, 4, 5, 6, 6}}, Row{4, {3, 3, 3, 4, 5, 5, 5}}, Row{5, {3, 3, 3, 4, 5, 5, 5}},
                         Row{7, x}, Row{51, x}, Row{6, {4, 4, 4, 4, 4, 4, 4}}}) {
        const auto y = smoothFilter(x, r.taps);
        ASSERT_EQ(y.size(), r.y.size()) << r.taps;
        for (std::size_t i = 0; i < y.size(); ++i) EXPECT_NEAR(y[i], r.y[i], 1e-5) << r.taps << " @" << i;
    }
}

TEST(IQPage, FilterButtonCycle) {
    struct Row {
        std::int64_t from, to;
    };
    // A count that is not in the cycle, such as 7 or -3, goes to 0, which is the filter's OFF
    // state.
    for (const Row& r : {Row{0, 3}, Row{3, 5}, Row{5, 9}, Row{9, 15}, Row{15, 25}, Row{25, 51}, Row{51, 0}, Row{7, 0},
                         Row{-3, 0}})
        EXPECT_EQ(nextIQFilterTaps(r.from), r.to) << r.from;
}

TEST(IQPage, PeakReadouts) {
    struct Row {
        float magnitude;
        const char* text;
        ThemeColor color;
    };
    const ThemeColor dim = withOpacity(StandardColor::white, 0.5);
    // The readout is the magnitude times 32768. Yellow begins just above 24000, so 24000 itself is
    // still dim, and full scale is red. An infinite magnitude reads as 0 in the dim colour instead
    // of reaching the integer conversion.
    for (const Row& r : {Row{1.0f, "pk 32768", StandardColor::red}, Row{32000.0f / 32768, "pk 32000", StandardColor::yellow},
                         Row{24001.0f / 32768, "pk 24001", StandardColor::yellow}, Row{24000.0f / 32768, "pk 24000", dim},
                         Row{0, "pk 0", dim}, Row{std::numeric_limits<float>::infinity(), "pk 0", dim}}) {
        const PeakReadout p = iqPeakReadout(r.magnitude);
        EXPECT_EQ(p.text, r.text);
        EXPECT_EQ(p.color, r.color) << r.text;
    }
}

TEST(IQPage, ConstellationScaling) {
    IQData d;
    d.i = {1, 0.5f, 0, -0.25f};
    // With Q at zero the points lie on the horizontal centre line, y = 60, and the magnitude is
    // simply the absolute value of I.
    d.q = {0, 0, 0, 0};
    d.n = 4;
    const ColormapTable& lut = *colormapColors(ColormapType::viridis);
    // 220 × 120: R = 50, scale = 50 / 1.1 per unit of the largest magnitude.
    const Scene s = iqConstellation(d, 220, 120, lut);
    std::vector<SceneCircle> dots;
    // The dots are the circles without a stroke width; the others in the scene are drawn as
    // outlines.
    for (const auto& c : s.circles)
        if (c.width == 0) dots.push_back(c);
    ASSERT_EQ(dots.size(), 4u);
    struct Row {
        std::size_t k;
        double x;
        int index;
    };
    const double scale = 50 / 1.1;
    // The colour follows the magnitude relative to the largest one. The indices agree with 0.85 ×
    // 255 = 216.75 times that share, truncated: 216, 108, 0 and 54. The last point is at -0.25, so
    // it lies left of the centre but is coloured by 0.25.
    for (const Row& r : {Row{0, 110 + scale, 216}, Row{1, 110 + 0.5 * scale, 108}, Row{2, 110, 0}, Row{3, 110 - 0.25 * scale, 54}}) {
        EXPECT_NEAR(dots[r.k].centre.x, r.x, 1e-4) << r.k;
        EXPECT_NEAR(dots[r.k].centre.y, 60, 1e-9);
        EXPECT_DOUBLE_EQ(dots[r.k].radius, 1.5);
        const ColormapEntry& e = lut[static_cast<std::size_t>(r.index)];
        EXPECT_EQ(dots[r.k].color, (ThemeColor{e.r, e.g, e.b, 0.8})) << r.k;
    }
    EXPECT_NE(s.find("CONSTELLATION"), nullptr);
}

TEST(IQPage, PhaseHeights) {
    IQData d;
    d.i = {-1, 1, 0, 0};
    d.q = {0, 0, -1, 1};
    d.n = 4;
    const Scene s = iqPhase(d, 300, 200);
    const ScenePath* line = trace(s, 1.2);
    ASSERT_NE(line, nullptr);
    struct Row {
        std::size_t k;
        double y;
    };
    // The height runs linearly from π at the top, 0, to -π at the bottom, 200, so a phase of -π/2
    // lies at 150. The point (-1, 0) is on the boundary between the two ends and counts as +π.
    for (const Row& r : {Row{0, 0}, Row{1, 100}, Row{2, 150}, Row{3, 50}}) EXPECT_NEAR(line->points[r.k].y, r.y, 1e-3) << r.k;
    EXPECT_EQ(textsOf(s), (std::vector<std::string>{"π", "π/2", "0", "-π/2", "-π", "PHASE (rad)"}));
}

TEST(IQPage, WaveformWaitsAndScales) {
    IQData empty;
    const Scene w = iqWaveform(empty, 400, 100);
    EXPECT_EQ(textsOf(w), std::vector<std::string>{"I/Q WAVEFORM — waiting for data"});
    IQData d;
    d.i = {0.5f, -0.25f};
    d.q = {0.1f, 0};
    d.n = 2;
    const Scene s = iqWaveform(d, 400, 100);
    // Q first, then I over it; the peak 0.5 reaches 0.45/1.1 of the height from the centre.
    ASSERT_GE(s.paths.size(), 2u);
    // The size check above must stop the test first, because with fewer than two paths this
    // unsigned subtraction would wrap round.
    const ScenePath& q = s.paths[s.paths.size() - 2];
    const ScenePath& i = s.paths.back();
    EXPECT_EQ(q.color, withOpacity(kQColor, 0.8));
    EXPECT_EQ(i.color, withOpacity(kIColor, 0.8));
    EXPECT_NEAR(i.points[0].y, 50 - 45 / 1.1, 1e-3);
    EXPECT_NEAR(i.points[1].x, 400, 1e-9);
    EXPECT_NE(s.find("pk 16384"), nullptr);
    EXPECT_NE(s.find("pk 3276"), nullptr);
}

class IQState : public UIStateTest {};

TEST_F(IQState, PlotDataFollowsSourceFilterAndShorterLength) {
    a.iqRawI = std::vector<float>{1, 2, 3, 4, 5};
    a.iqRawQ = std::vector<float>{1, 1, 1};
    a.auxIQScatterPoints = AppState::IQPoints{{0.5f, -0.5f}, {0.25f, 0.75f}};
    IQData d = iqPlotData(a);
    EXPECT_EQ(d.n, 3u);
    EXPECT_EQ(d.i, (std::vector<float>{1, 2, 3}));
    a.iqFilterTaps = 3;
    d = iqPlotData(a);
    // The order matters. Cutting to three values first would leave as many values as taps, the
    // filter would pass them through, and the first value would stay 1 instead of 2.
    EXPECT_EQ(d.i, (std::vector<float>{2, 2, 3}));  // smoothed over all five, then cut
    a.iqSourceIsDemod = true;
    a.iqFilterTaps = 0;
    d = iqPlotData(a);
    EXPECT_EQ(d.i, (std::vector<float>{0.5f, 0.25f}));
    EXPECT_EQ(d.q, (std::vector<float>{-0.5f, 0.75f}));
}

// Captions have no id, so their text stands in for it. An item with neither gives the empty entry
// in the expected lists.
std::vector<std::string> idsOf(const std::vector<BarItem>& items) {
    std::vector<std::string> out;
    for (const auto& b : items) out.push_back(b.id.empty() ? b.text : b.id);
    return out;
}

TEST_F(IQState, BarButtonsCaptionAndVernierBySource) {
    NCOVernier v;
    const UIRect bar{0, 500, 1000, 44};
    struct Row {
        SourceType source;
        bool vernier;
    };
    // The vernier is offered for the three tesmer sources alone. The caption must remain the last
    // item with or without it.
    for (const Row& r : {Row{SourceType::tesmer, true}, Row{SourceType::tesmer4CH, true},
                         Row{SourceType::tesmer4CHInterleaved, true}, Row{SourceType::testSignal, false},
                         Row{SourceType::pavlix2CH, false}}) {
        a.source = r.source;
        const auto items = iqBarItems(a, bar, v, monoEstimate);
        const auto ids = idsOf(items);
        EXPECT_EQ(std::find(ids.begin(), ids.end(), "nco") != ids.end(), r.vernier) << displayName(r.source);
        EXPECT_EQ(ids.back(), "Raw SDR IQ (decimated)");
    }
    a.source = SourceType::testSignal;
    auto items = iqBarItems(a, bar, v, monoEstimate);
    EXPECT_EQ(idsOf(items), (std::vector<std::string>{"SOURCE:", "raw", "demod", "", "FILTER:", "filter", "Raw SDR IQ (decimated)"}));
    EXPECT_EQ(items[1].textColor, StandardColor::green);
    EXPECT_EQ(items[2].textColor, AppTheme::labelMuted);
    EXPECT_EQ(items[5].text, "OFF");
    // The row's centre line lies 16 pt below the bar's top.
    EXPECT_DOUBLE_EQ(items[1].rect.y + items[1].rect.h / 2, 516);
    EXPECT_DOUBLE_EQ(items[0].rect.x, 10);

    iqBarTap(a, "demod");
    iqBarTap(a, "filter");
    iqBarTap(a, "filter");
    // The items are a snapshot of the state, so they have to be built again after the taps. Two
    // taps on the filter go from 0 over 3 to 5, hence the "5".
    items = iqBarItems(a, bar, v, monoEstimate);
    EXPECT_TRUE(a.iqSourceIsDemod.get());
    EXPECT_EQ(items[2].textColor, (ThemeColor{0, 1, 1}));  // the demod colour
    EXPECT_EQ(items[5].text, "5");
    EXPECT_EQ(items[5].textColor, StandardColor::yellow);
    EXPECT_EQ(items.back().text, "Demod filtered IQ");
    iqBarTap(a, "raw");
    EXPECT_FALSE(a.iqSourceIsDemod.get());
}

// --- NCO vernier ---------------------------------------------------------------------------------

TEST_F(IQState, VernierSwitchZeroAndItems) {
    NCOVernier v;
    // While the vernier is off it consists of its switch alone; the arrows, value, step and zero
    // buttons appear once it is on.
    auto items = v.items(a, 0, 20, monoEstimate);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].text, "NCO");
    EXPECT_EQ(items[0].textColor, AppTheme::labelMuted);
    NCOVernier::tapSwitch(a);
    EXPECT_TRUE(a.ncoVernierActive.get());
    items = v.items(a, 0, 20, monoEstimate);
    EXPECT_EQ(idsOf(items), (std::vector<std::string>{"nco", "down", "value", "up", "Hz", "step", "zero"}));
    EXPECT_EQ(items[2].text, "+0.000");
    // The value field has a set width of 72 plus 8 of padding, not one measured from the text, so
    // the buttons after it stay put as the digits change.
    EXPECT_DOUBLE_EQ(items[2].rect.w, 72 + 8);
    EXPECT_EQ(items[5].text, "0.1");
    EXPECT_EQ(items[0].textColor, StandardColor::cyan);
    a.ncoVernierHz = 3.25;
    // ZERO clears the offset but leaves the vernier on, whereas the switch further down clears the
    // offset as it turns off, so no hidden offset remains.
    NCOVernier::tapZero(a);
    EXPECT_EQ(a.ncoVernierHz.get(), 0.0);
    EXPECT_TRUE(a.ncoVernierActive.get());
    a.ncoVernierHz = 3.25;
    NCOVernier::tapSwitch(a);
    EXPECT_FALSE(a.ncoVernierActive.get());
    EXPECT_EQ(a.ncoVernierHz.get(), 0.0);
}

TEST(NCOVernierSteps, StepSelectorCyclesAndStepsAreUnlimited) {
    NCOVernier v;
    std::vector<std::string> seen;
    // The selector starts at 0.1, so the first tap gives 0.01. After 0.001 it wraps to 1, and the
    // fifth tap is back at the first result.
    for (int k = 0; k < 5; ++k) {
        v.tapStep();
        seen.push_back(NCOVernier::stepLabels[static_cast<std::size_t>(v.stepIndex())]);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"0.01", "0.001", "1", "0.1", "0.01"}));
}

TEST_F(IQState, VernierStepsAndTypedText) {
    NCOVernier v;
    // Ten steps of 0.1 add up small rounding errors, so the result is compared as text with three
    // decimals rather than as an exact number.
    for (int k = 0; k < 10; ++k) v.stepOnce(a, -1);
    EXPECT_EQ(NCOVernier::valueText(a.ncoVernierHz.get()), "-1.000");
    v.tapStep();
    v.tapStep();
    v.tapStep();  // 1 Hz
    a.ncoVernierHz = -999.5;
    for (int k = 0; k < 3; ++k) v.stepOnce(a, -1);
    EXPECT_DOUBLE_EQ(a.ncoVernierHz.get(), -1002.5);  // no lower limit

    struct Row {
        const char* text;
        bool taken;
        double value;
    };
    a.ncoVernierHz = 7.0;
    // The whole text must be one finite decimal number. A comma, spaces, hex, infinities and
    // 1e999, which overflows a double, are refused, while a sign, an exponent and a leading point
    // are taken. There is no upper limit either.
    for (const Row& r : {Row{"-12.5", true, -12.5}, Row{"12,5", false, 0}, Row{"", false, 0}, Row{" 1", false, 0},
                         Row{"1 ", false, 0}, Row{"inf", false, 0}, Row{"nan", false, 0}, Row{"-inf", false, 0},
                         Row{"1e999", false, 0}, Row{"0x10", false, 0}, Row{"1e3", true, 1000}, Row{"+7", true, 7},
                         Row{".5", true, 0.5}, Row{"123456789.125", true, 123456789.125}}) {
        // A refused text must leave the offset that the previous row left behind, so that value is
        // kept for the comparison.
        const double before = a.ncoVernierHz.get();
        EXPECT_EQ(NCOVernier::typed(a, r.text), r.taken) << r.text;
        EXPECT_DOUBLE_EQ(a.ncoVernierHz.get(), r.taken ? r.value : before) << r.text;
        EXPECT_TRUE(std::isfinite(a.ncoVernierHz.get()));
    }
    a.ncoVernierHz = -12.5;
    EXPECT_EQ(NCOVernier::valueText(a.ncoVernierHz.get()), "-12.500");
}

TEST_F(IQState, HeldArrowStepsAtOnceThenEveryFiftiethOfASecondOnlyWhileHeld) {
    // The clock only returns how many steps are due at a given time; it does not touch the offset.
    // The caller applies them with stepOnce, as the loop near the end does.
    NCOVernier v;
    // A click released within 0.05 s: one step.
    int steps = v.upClock.update(true, 10.0) + v.upClock.update(true, 10.03) + v.upClock.update(false, 10.04);
    EXPECT_EQ(steps, 1);
    // Held for one second at 60 frames a second: the press and 20 repeats.
    steps = 0;
    // The 61 frames run from 20.0 to 21.0. One step comes with the press and 1 / 0.05 = 20 follow,
    // although a frame lasts only a third of the repeat interval.
    for (int f = 0; f <= 60; ++f) steps += v.upClock.update(true, 20.0 + f / 60.0);
    steps += v.upClock.update(false, 21.02);
    EXPECT_EQ(steps, 21);
    for (int k = 0; k < steps; ++k) v.stepOnce(a, +1);
    // 21 steps of the initial 0.1 give 2.1.
    EXPECT_EQ(NCOVernier::valueText(a.ncoVernierHz.get()), "+2.100");
    // Released: nothing more.
    EXPECT_EQ(v.upClock.update(false, 22.0) + v.upClock.update(false, 23.0), 0);
}

}  // namespace
}  // namespace bm::signal_pages
