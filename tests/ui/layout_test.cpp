/*
 * Checks the window layout and the display plan as plain calculations: nothing is drawn, and the
 * tests hand a window size or a set of inputs to computeLayout or displayPlan and compare what
 * comes back with expected values. The size tests rest on one sum: bands of 28, 28, 355 and 22
 * points take 433 of the height, and the display row gets the rest. The plan tests fix which
 * content, overlays and pass driver belong to a display mode. The last test drops exact numbers
 * and sweeps sizes on both sides of the points where the remainders reach zero.
 */
#include "ui/window/layout.h"

#include <gtest/gtest.h>

#include <cmath>

namespace bm {
namespace {

// At 1400x900 the display row gets 900 − 433 = 467, so the tab bar starts at 28 + 467 = 495, the
// front panel at 523 and the status bar at 878. Across, 52 for the left column and 78 for the
// toolbar leave 1270 for the stack. At height 300 the row gets nothing, the front panel is cut to
// 300 − 56 = 244 and the status bar has no height left.
TEST(WindowLayout, RectanglesForWindowSizes) {
    struct Case {
        double w, h;
        // The table below fills these by position, so reordering them changes what its numbers
        // mean without a compile error.
        UIRect strip, row, left, stack, toolbar, tabs, front, bar;
    };
    const Case cases[] = {
        {1400, 900, {0, 0, 1400, 28}, {0, 28, 1400, 467}, {0, 28, 52, 467}, {52, 28, 1270, 467}, {1322, 28, 78, 467},
         {0, 495, 1400, 28}, {0, 523, 1400, 355}, {0, 878, 1400, 22}},
        {1200, 957, {0, 0, 1200, 28}, {0, 28, 1200, 524}, {0, 28, 52, 524}, {52, 28, 1070, 524}, {1122, 28, 78, 524},
         {0, 552, 1200, 28}, {0, 580, 1200, 355}, {0, 935, 1200, 22}},
        // Shorter than the fixed bands: the display row is empty, never negative.
        {800, 300, {0, 0, 800, 28}, {0, 28, 800, 0}, {0, 28, 52, 0}, {52, 28, 670, 0}, {722, 28, 78, 0},
         {0, 28, 800, 28}, {0, 56, 800, 244}, {0, 300, 800, 0}},
    };
    for (const auto& c : cases) {
        const WindowLayout l = computeLayout(c.w, c.h, {});
        EXPECT_EQ(l.statusStrip, c.strip) << c.w << "x" << c.h;
        EXPECT_EQ(l.displayRow, c.row) << c.w << "x" << c.h;
        EXPECT_EQ(l.leftColumn, c.left);
        EXPECT_EQ(l.displayStack, c.stack);
        EXPECT_EQ(l.toolbar, c.toolbar);
        EXPECT_EQ(l.tabBar, c.tabs);
        EXPECT_EQ(l.frontPanel, c.front);
        EXPECT_EQ(l.statusBar, c.bar);
        // The panel column lies over the right end of the stack and takes no width from it: with
        // the stack ending at 1322 it starts at 1322 − 280 = 1042. It shares the row's top and
        // height, so it is empty whenever the row is.
        EXPECT_EQ(l.panelColumn, (UIRect{c.stack.right() - 280, c.row.y, 280, c.row.h}));
    }
}

// The frequency axis and a 1-point gap on either side of it take 24 points of the row; the panes
// split the rest 35 to 65. For a row of 467 that is 443, giving 155.05 and 287.95.
TEST(WindowLayout, ComboPanesShareTheRow) {
    struct Case {
        double rowHeight;
        double spectrum, waterfall;
    };
    const Case cases[] = {
        {524, 175, 325},  // 175 + 1 + 22 + 1 + 325
        {467, 155.05, 287.95},
        {24, 0, 0},
        {10, 0, 0},  // under the minimum: clamped, not negative
    };
    for (const auto& c : cases) {
        // The other bands add up to 433, so this window height makes the display row exactly
        // rowHeight.
        const WindowLayout l = computeLayout(1400, 433 + c.rowHeight, {DisplayMode::combo});
        // Fatal, because the panes are optionals and are dereferenced below.
        ASSERT_TRUE(l.spectrumPane && l.frequencyAxis && l.waterfallPane);
        EXPECT_NEAR(l.spectrumHeight, c.spectrum, 1e-9) << c.rowHeight;
        EXPECT_NEAR(l.waterfallHeight, c.waterfall, 1e-9);
        EXPECT_GE(l.spectrumPane->h, 0);
        EXPECT_GE(l.waterfallPane->h, 0);
        const double top = l.displayRow.y;
        EXPECT_NEAR(l.spectrumPane->y, top, 1e-9);
        EXPECT_NEAR(l.frequencyAxis->y, top + c.spectrum + 1, 1e-9);
        EXPECT_EQ(l.frequencyAxis->h, 22);
        EXPECT_NEAR(l.waterfallPane->y, top + c.spectrum + 24, 1e-9);
        // The left column's labels and legend line up with the panes.
        EXPECT_EQ(l.yAxisLabels->y, l.spectrumPane->y);
        EXPECT_EQ(l.yAxisLabels->h, l.spectrumPane->h);
        EXPECT_EQ(l.colormapLegend->y, l.waterfallPane->y);
        EXPECT_EQ(l.colormapLegend->h, l.waterfallPane->h);
        // A row of 10 cannot hold the 24 points around the axis: the empty waterfall pane then
        // starts 14 points below the row's end, so the two ends meet only from 24 up.
        if (c.rowHeight >= 24) {
            EXPECT_NEAR(l.waterfallPane->bottom(), l.displayRow.bottom(), 1e-9);
        }
    }
}

// The left column keeps its width of 52 in the listed modes, even where it holds neither labels
// nor a legend.
TEST(WindowLayout, LeftColumnByMode) {
    struct Case {
        DisplayMode mode;
        bool labels, legend;
        // Distances from the row's top down to the labels and from their foot to the row's foot.
        // Continuum's 4 and 44 leave 467 − 48 = 419 points of labels.
        double labelsTop, labelsBottomGap;
    };
    const Case cases[] = {
        {DisplayMode::spectrum, true, false, 0, 0},   {DisplayMode::waterfall, false, true, 0, 0},
        {DisplayMode::waterfall3D, false, true, 0, 0}, {DisplayMode::sphericalWF, false, true, 0, 0},
        {DisplayMode::continuum, true, false, 4, 44},  {DisplayMode::audio, false, false, 0, 0},
        {DisplayMode::df, false, false, 0, 0},         {DisplayMode::pavlix2ch, false, false, 0, 0},
    };
    for (const auto& c : cases) {
        const WindowLayout l = computeLayout(1400, 900, {c.mode});
        EXPECT_EQ(l.yAxisLabels.has_value(), c.labels) << rawValue(c.mode);
        EXPECT_EQ(l.colormapLegend.has_value(), c.legend) << rawValue(c.mode);
        EXPECT_EQ(l.leftColumn.w, 52);
        if (c.labels) {
            EXPECT_EQ(l.yAxisLabels->y - l.displayRow.y, c.labelsTop);
            EXPECT_EQ(l.displayRow.bottom() - l.yAxisLabels->bottom(), c.labelsBottomGap);
        }
        if (c.legend) {
            // With a single pane there is nothing to line up with, so the legend fills the whole
            // column, unlike in combo mode.
            EXPECT_EQ(*l.colormapLegend, l.leftColumn);
        }
    }
}

TEST(DisplayPlan, ContentAndPassDriverPerMode) {
    struct Case {
        DisplayMode mode;
        bool spectrum, waterfall, axis, underlay;
        double opacity;
        std::string_view page;
        PassDriver driver;
    };
    using P = PassDriver;
    // Pages with an underlay name the waterfall view as pass driver, and doppler does so even
    // though its underlay has opacity 0. The 3-D and spherical pages name their own views, and df
    // names none.
    const Case cases[] = {
        {DisplayMode::combo, true, true, true, false, 1, "", P::spectrumView},
        {DisplayMode::spectrum, true, false, false, false, 1, "", P::spectrumView},
        {DisplayMode::waterfall, false, true, false, false, 1, "", P::waterfallView},
        {DisplayMode::waterfall3D, false, false, false, false, 1, "WATERFALL 3D", P::waterfall3DView},
        {DisplayMode::sphericalWF, false, false, false, false, 1, "SPHERICAL WF", P::sphericalView},
        {DisplayMode::continuum, false, false, false, true, 1, "CONTINUUM", P::waterfallView},
        {DisplayMode::audio, false, false, false, true, 1, "AUDIO", P::waterfallView},
        {DisplayMode::iq, false, false, false, true, 1, "IQ", P::waterfallView},
        {DisplayMode::chirp, false, false, false, true, 1, "CHIRP", P::waterfallView},
        {DisplayMode::doppler, false, false, false, true, 0, "DOPPLER", P::waterfallView},
        {DisplayMode::tesmer4ch, false, false, false, true, 1, "4CH", P::waterfallView},
        {DisplayMode::xcorr, false, false, false, true, 1, "XCORR", P::waterfallView},
        {DisplayMode::df, false, false, false, false, 1, "DF", P::none},
        {DisplayMode::pavlix2ch, false, false, false, true, 1, "2CH", P::waterfallView},
    };
    for (const auto& c : cases) {
        const DisplayPlan p = displayPlan({c.mode});
        EXPECT_EQ(p.spectrum, c.spectrum) << rawValue(c.mode);
        EXPECT_EQ(p.waterfall, c.waterfall) << rawValue(c.mode);
        EXPECT_EQ(p.frequencyAxis, c.axis) << rawValue(c.mode);
        EXPECT_EQ(p.underlay, c.underlay) << rawValue(c.mode);
        // Opacity means something only with an underlay; the 1 in the other rows is a filler and
        // is not compared.
        if (c.underlay) {
            EXPECT_EQ(p.underlayOpacity, c.opacity) << rawValue(c.mode);
        }
        EXPECT_EQ(p.page, c.page);
        EXPECT_EQ(p.passDriver, c.driver) << rawValue(c.mode);
    }
}

// The logo and the marker readout come with the spectrum, whatever the cursor readout is. The box
// goes to the spectrum when there is one, so combo has none on the waterfall. The 3-D and
// continuum pages show no cursor line even when line is selected.
TEST(DisplayPlan, OverlaysFollowTheCursorReadoutAndSwitches) {
    struct Case {
        LayoutInputs in;
        bool logo, boxSpectrum, boxWaterfall, markers, line;
    };
    using C = CursorReadoutMode;
    const Case cases[] = {
        {{DisplayMode::combo, C::box}, true, true, false, true, false},
        {{DisplayMode::spectrum, C::off}, true, false, false, true, false},
        {{DisplayMode::waterfall, C::box}, false, false, true, false, false},
        {{DisplayMode::combo, C::line}, true, false, false, true, true},
        {{DisplayMode::waterfall, C::line}, false, false, false, false, true},
        {{DisplayMode::waterfall3D, C::line}, false, false, false, false, false},
        {{DisplayMode::continuum, C::line}, false, false, false, false, false},
    };
    for (const auto& c : cases) {
        const DisplayPlan p = displayPlan(c.in);
        EXPECT_EQ(p.logo, c.logo);
        EXPECT_EQ(p.cursorBoxOnSpectrum, c.boxSpectrum);
        EXPECT_EQ(p.cursorBoxOnWaterfall, c.boxWaterfall);
        EXPECT_EQ(p.markerReadout, c.markers);
        EXPECT_EQ(p.cursorLine, c.line);
    }
    // The 3-D and spherical layers, back to front.
    DisplayPlan p = displayPlan({DisplayMode::waterfall3D, C::box, false, false, true, false});
    // Index 0 is the rearmost layer, so a swap here would change what covers what.
    EXPECT_EQ(p.layers[0], "Waterfall3DMetalView");
    EXPECT_EQ(p.layers[1], "Waterfall3DNudgeCluster");
    EXPECT_EQ(p.layers[2], "Waterfall3DHUDOverlay");
    EXPECT_EQ(p.layers[3], "Waterfall3DResetOverlay");
    p = displayPlan({DisplayMode::sphericalWF, C::box, false, false, false, false});
    EXPECT_EQ(p.layers[1], "SphericalWFNudgeCluster");
    EXPECT_EQ(p.layers[2], "SphericalWFPresetOverlay");
    EXPECT_EQ(p.layers[3], "");
}

TEST(WindowLayout, LightBackgroundUnderTheCursorLine) {
    using C = CursorReadoutMode;
    // The window height of 957 gives a row of 524 and so a combo spectrum of 175, the height
    // expected for combo below. Spectrum mode has no lower edge to stop at and reports infinity; a
    // waterfall alone, or the last input switched off, gives 0.
    EXPECT_EQ(computeLayout(1400, 957, {DisplayMode::waterfall, C::line, true}).lightBackgroundHeight, 0);
    EXPECT_TRUE(std::isinf(computeLayout(1400, 957, {DisplayMode::spectrum, C::line, true}).lightBackgroundHeight));
    EXPECT_NEAR(computeLayout(1400, 957, {DisplayMode::combo, C::line, true}).lightBackgroundHeight, 175, 1e-9);
    EXPECT_EQ(computeLayout(1400, 957, {DisplayMode::combo, C::line, false}).lightBackgroundHeight, 0);
}

}  // namespace
}  // namespace bm

namespace bm {
namespace {

// The sizes straddle two limits: widths 129 and 131 lie around the 130 that the left column and
// toolbar need, heights 432 and 434 around the 433 of the fixed bands.
TEST(WindowLayout, NoNegativeSizeAtAnyWindowSize) {
    for (double w : {0.0, 50.0, 129.0, 131.0, 400.0, 1400.0, 3000.0})
        for (double h : {0.0, 20.0, 100.0, 432.0, 434.0, 900.0, 2000.0})
            for (DisplayMode m : allCases<DisplayMode>()) {
                const WindowLayout l = computeLayout(w, h, {m});
                for (const UIRect& r : {l.statusStrip, l.displayRow, l.leftColumn, l.displayStack, l.toolbar, l.tabBar,
                                        l.frontPanel, l.statusBar, l.panelColumn, l.page}) {
                    EXPECT_GE(r.w, 0) << w << "x" << h;
                    EXPECT_GE(r.h, 0) << w << "x" << h;
                    // Below a width of 130 the two fixed columns may reach past the window, but no
                    // further than their own sum; the small term absorbs rounding.
                    EXPECT_LE(r.right(), std::max(w, 130.0) + 1e-9);
                }
                EXPECT_GE(l.spectrumHeight, 0);
                EXPECT_GE(l.waterfallHeight, 0);
                EXPECT_LE(l.statusBar.bottom(), std::max(h, 0.0) + 1e-9);
            }
}

}  // namespace
}  // namespace bm
