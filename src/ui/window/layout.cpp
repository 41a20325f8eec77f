/*
 * Computes where each part of the main window goes and what the display area shows, from a size
 * and a small copy of the settings. LayoutInputs::of takes the copy, displayPlan turns it into the
 * views, page, overlays and pass driver of the mode, and computeLayout calls displayPlan and then
 * cuts the window into bands, columns and panes. Nothing is kept between calls. Later rectangles
 * are built from earlier ones, so the order of the steps matters.
 */
#include "ui/window/layout.h"

#include "state/app_state.h"

#include <algorithm>
#include <limits>

namespace bm {

LayoutInputs LayoutInputs::of(const AppState& a) {
    // The values fill the struct by position, in the order its fields are declared. Six of them
    // are bool, so two in the wrong order would still compile.
    return {a.displayMode.get(),    a.cursorReadoutMode.get(), a.spectrumWhiteBG.get(),
            a.wf3DFreqMarkersOn.get(), a.wf3DShowHUD.get(),    a.sphereFreqLabelsOn.get(),
            a.showAuxPanel.get(),   a.activePanel.get().has_value()};
}

DisplayPlan displayPlan(const LayoutInputs& in) {
    DisplayPlan p;
    const bool box = in.cursorReadoutMode == CursorReadoutMode::box;
    const bool line = in.cursorReadoutMode == CursorReadoutMode::line;
    // Shared by the pages that lie over an engine waterfall, which also runs the engine's pass for
    // them. The name is stored as a view, so callers pass string literals, which outlive the plan.
    auto page = [&](std::string_view name, double underlayOpacity) {
        p.underlay = true;
        p.underlayOpacity = underlayOpacity;
        p.page = name;
        p.passDriver = PassDriver::waterfallView;
    };
    switch (in.displayMode) {
        case DisplayMode::combo:
            p.spectrum = p.waterfall = p.frequencyAxis = true;
            p.passDriver = PassDriver::spectrumView;
            p.logo = p.markerReadout = true;
            p.cursorBoxOnSpectrum = box;
            p.cursorLine = line;
            break;
        case DisplayMode::spectrum:
            p.spectrum = true;
            p.passDriver = PassDriver::spectrumView;
            p.logo = p.markerReadout = true;
            p.cursorBoxOnSpectrum = box;
            p.cursorLine = line;
            break;
        case DisplayMode::waterfall:
            p.waterfall = true;
            p.passDriver = PassDriver::waterfallView;
            p.cursorBoxOnWaterfall = box;
            p.cursorLine = line;
            break;
        case DisplayMode::waterfall3D: {
            p.page = "WATERFALL 3D";
            p.passDriver = PassDriver::waterfall3DView;
            // The index packs the optional layers without gaps. With both options on, all five
            // slots of the array are filled, so a further layer needs a larger array; unused slots
            // stay empty.
            int i = 0;
            p.layers[i++] = "Waterfall3DMetalView";
            if (in.wf3DFreqMarkersOn) p.layers[i++] = "Waterfall3DLabelOverlay";
            p.layers[i++] = "Waterfall3DNudgeCluster";
            if (in.wf3DShowHUD) p.layers[i++] = "Waterfall3DHUDOverlay";
            p.layers[i++] = "Waterfall3DResetOverlay";
            break;
        }
        case DisplayMode::sphericalWF: {
            p.page = "SPHERICAL WF";
            p.passDriver = PassDriver::sphericalView;
            int i = 0;
            p.layers[i++] = "SphericalWFMetalView";
            if (in.sphereFreqLabelsOn) p.layers[i++] = "SphericalWFRingOverlay";
            p.layers[i++] = "SphericalWFNudgeCluster";
            p.layers[i++] = "SphericalWFPresetOverlay";
            break;
        }
        case DisplayMode::continuum: page("CONTINUUM", 1); break;
        case DisplayMode::audio: page("AUDIO", 1); break;
        case DisplayMode::iq: page("IQ", 1); break;
        case DisplayMode::chirp: page("CHIRP", 1); break;
        case DisplayMode::doppler: page("DOPPLER", 0); break;
        case DisplayMode::tesmer4ch: page("4CH", 1); break;
        case DisplayMode::xcorr: page("XCORR", 1); break;
        case DisplayMode::pavlix2ch: page("2CH", 1); break;
        case DisplayMode::df:
            p.page = "DF";
            p.passDriver = PassDriver::none;
            break;
    }
    return p;
}

WindowLayout computeLayout(double width, double height, const LayoutInputs& in) {
    namespace M = WindowMetrics;
    WindowLayout l;
    l.plan = displayPlan(in);
    const double w = std::max(0.0, width), h = std::max(0.0, height);

    // Top to bottom; the display row takes what the others leave (never negative).
    const double fixed = M::statusStripHeight + M::tabBarHeight + M::frontPanelHeight + M::statusBarHeight;
    // With the default height of 900 the four fixed bands take 28 + 28 + 355 + 22 = 433 and the
    // row gets 467.
    const double rowH = std::max(0.0, h - fixed);
    double y = 0;
    l.statusStrip = {0, y, w, std::min(M::statusStripHeight, h)};
    y += l.statusStrip.h;
    l.displayRow = {0, y, w, rowH};
    y += rowH;
    // Each lower band is cut to the height still left, so a short window loses them from the
    // bottom: at a height of 300 the row is 0, the tab bar keeps 28, the front panel gets 244 and
    // the status bar 0.
    l.tabBar = {0, y, w, std::max(0.0, std::min(M::tabBarHeight, h - y))};
    y += l.tabBar.h;
    l.frontPanel = {0, y, w, std::max(0.0, std::min(M::frontPanelHeight, h - y))};
    y += l.frontPanel.h;
    l.statusBar = {0, y, w, std::max(0.0, std::min(M::statusBarHeight, h - y))};

    // The row: left column, display stack, toolbar.
    const double top = l.displayRow.y;
    l.leftColumn = {0, top, std::min(M::leftColumnWidth, w), rowH};
    // At the default width of 1400 this is 1400 - 52 - 78 = 1270. Once it is down to 0 the toolbar
    // shrinks too: a width of 100 leaves it 48 of its 78.
    const double stackW = std::max(0.0, w - M::leftColumnWidth - M::toolbarWidth);
    l.displayStack = {l.leftColumn.right(), top, stackW, rowH};
    l.toolbar = {l.displayStack.right(), top, std::max(0.0, std::min(M::toolbarWidth, w - l.displayStack.right())), rowH};
    l.page = l.displayStack;

    // The geometry step: in combo the row less the axis and its two gaps, split 0.35 / 0.65.
    if (in.displayMode == DisplayMode::combo) {
        const double avail = std::max(0.0, rowH - (M::xAxisHeight + 2));
        l.spectrumHeight = avail * 0.35;
        l.waterfallHeight = avail * 0.65;
    } else {
        l.spectrumHeight = l.waterfallHeight = rowH;
    }

    switch (in.displayMode) {
        case DisplayMode::combo: {
            l.spectrumPane = UIRect{l.displayStack.x, top, stackW, l.spectrumHeight};
            l.frequencyAxis = UIRect{l.displayStack.x, top + l.spectrumHeight + 1, stackW, M::xAxisHeight};
            // In a row of 467 starting at 28, the 443 points left by the axis and its gaps split
            // into 155.05 and 287.95. The chain 28 + 155.05 + 1 + 22 + 1 + 287.95 ends at 495, the
            // row's bottom.
            l.waterfallPane = UIRect{l.displayStack.x, l.frequencyAxis->bottom() + 1, stackW, l.waterfallHeight};
            l.yAxisLabels = UIRect{l.leftColumn.x, top, l.leftColumn.w, l.spectrumHeight};
            l.colormapLegend = UIRect{l.leftColumn.x, l.waterfallPane->y, l.leftColumn.w, l.waterfallHeight};
            break;
        }
        case DisplayMode::spectrum:
            l.spectrumPane = l.displayStack;
            l.yAxisLabels = l.leftColumn;
            break;
        case DisplayMode::waterfall:
            l.waterfallPane = l.displayStack;
            l.colormapLegend = l.leftColumn;
            break;
        case DisplayMode::waterfall3D:
        case DisplayMode::sphericalWF: l.colormapLegend = l.leftColumn; break;
        case DisplayMode::continuum:
            l.yAxisLabels = UIRect{l.leftColumn.x, top + 4, l.leftColumn.w, std::max(0.0, rowH - 48)};
            break;
        default: break;
    }

    // The settings panel stands against the display area's right edge, left of the toolbar.
    const double pw = std::min(M::panelWidth, stackW);
    l.panelColumn = {l.displayStack.right() - pw, top, pw, rowH};
    if (in.showAuxPanel) {
        // An open settings panel moves this column left by the panel's width: in a window 1400
        // wide its right edge goes from 1322 to 1042, and 250 points put its left edge at 792. In
        // a narrow stack the width shrinks to what remains, down to 0.
        const double right = in.settingsPanelOpen ? l.panelColumn.x : l.displayStack.right();
        const double aw = std::min(250.0, std::max(0.0, right - l.displayStack.x));  // AppTheme.auxPanelWidth
        l.auxColumn = UIRect{right - aw, top, aw, rowH};
    }

    // Set just for the line cursor on a white spectrum. In combo the light part ends with the
    // spectrum pane; waterfall mode keeps the default 0.
    if (l.plan.cursorLine && in.spectrumWhiteBG) {
        if (in.displayMode == DisplayMode::combo) l.lightBackgroundHeight = l.spectrumHeight;
        if (in.displayMode == DisplayMode::spectrum) l.lightBackgroundHeight = std::numeric_limits<double>::infinity();
    }
    return l;
}

}  // namespace bm
