/*
 * Paints the axis labels, the colormap legend, the word mark and the cursor readouts straight into
 * an ImGui draw list. The window layout decides where each part goes and, by leaving a rectangle
 * empty, whether it is drawn at all; the label values and the cursor geometry come from
 * FrontPanelModel. Nothing here changes the state or creates an ImGui item, so the overlays cannot
 * catch the mouse. Later parts cover earlier ones, which puts the cursor line and its box on top.
 */
#include "ui/frontpanel/display_overlays.h"

#include "engine/colormap_cache.h"
#include "state/app_state.h"
#include "ui/frontpanel/front_panel_model.h"
#include "ui/imgui/fonts.h"
#include "ui/panels/formatters.h"
#include "ui/window/layout.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>

namespace bm::DisplayOverlays {
namespace M = FrontPanelModel;
namespace {

ImVec2 v2(double x, double y) { return {f(x), f(y)}; }

// x is the point alignX names within the text: 0 its left edge, 0.5 its middle, 1 its right edge.
// y is the vertical middle in each case. A text 30 wide at x 46 with alignX 1 covers 16 to 46.
void textAt(ImDrawList* l, const ThemeFont& font, double x, double y, const ThemeColor& c, std::string_view t,
            double alignX = 0.5) {
    ImFont* fo = Fonts::get(font);
    const ImVec2 s = Fonts::measure(fo, t);
    Fonts::draw(l, fo, v2(x - s.x * alignX, y - s.y / 2), Fonts::color(c), t);
}

// The measured digit height goes to the model along with the pane height, as the room a label
// needs. Labels end on one right edge, 46 into the strip.
void yAxis(ImDrawList* l, const UIRect& r, const AppState& a) {
    const double height = Fonts::measure(Fonts::get(AppTheme::axisFont), "0").y;
    for (const auto& lab : M::yAxisLabels(a.spectrumDbMax(), a.spectrumScalePerDiv.get(), static_cast<int>(a.numDivisions.get()), r.h, height))
        textAt(l, AppTheme::axisFont, r.x + 46, r.y + lab.pos, AppTheme::labelMedium, lab.text, 1.0);
}

void frequencyAxis(ImDrawList* l, const UIRect& r, const AppState& a) {
    l->AddRectFilled(v2(r.x, r.y), v2(r.right(), r.bottom()), Fonts::color(AppTheme::windowBg));
    const double charWidth = Fonts::measure(Fonts::get(AppTheme::axisFont), "0").x;
    for (const auto& lab : M::frequencyAxisLabels(a.centerFrequency.get(), a.span.get(), static_cast<int>(a.numDivisions.get()), r.w, charWidth))
        textAt(l, AppTheme::axisFont, r.x + lab.pos, r.y + r.h / 2, lab.centre ? AppTheme::centerRed : AppTheme::labelMedium, lab.text);
}

// Three level texts run down the left, with the first and last moved in by half a line so they
// stay inside the legend. The colour bar beside them has one row per colormap entry.
void legend(ImDrawList* l, const UIRect& r, const AppState& a) {
    const auto texts = M::legendTexts(a.waterfallDbMax(), a.waterfallDbMin());
    const ThemeFont font{8, FontWeight::regular, true};
    const double textCx = r.x + 2 + 11;
    ImFont* fo = Fonts::get(font);
    const double th = Fonts::measure(fo, "0").y;
    textAt(l, font, textCx, r.y + th / 2, AppTheme::labelMuted, texts[0]);
    textAt(l, font, textCx, r.y + r.h / 2, AppTheme::labelMuted, texts[1]);
    textAt(l, font, textCx, r.bottom() - th / 2, AppTheme::labelMuted, texts[2]);
    const auto table = colormapColors(a.colormap.get());
    const double sx = r.x + 2 + 22 + 2, h = r.h / 256.0;
    l->PushClipRect(v2(sx, r.y), v2(sx + 16, r.bottom()), true);
    for (int i = 255; i >= 0; --i) {
        const auto& e = (*table)[static_cast<std::size_t>(i)];
        // Entry 255 is at the top and entry 0 at the bottom. Each row is one pixel taller than its
        // share to close the seams, and the next row covers the excess. At a height of 512, entry
        // 0 runs from 510 to 513 and the clip cuts it at 512.
        const double y = r.y + (255 - i) * h;
        l->AddRectFilled(v2(sx, y), v2(sx + 16, y + h + 1), Fonts::color({e.r, e.g, e.b, 1}));
    }
    l->PopClipRect();
}

void logo(ImDrawList* l, const UIRect& pane) {
    const ThemeColor blue{0.29, 0.45, 0.6, 0.6}, yellow{0.93, 0.82, 0.22, 0.6};
    ImFont* fo = Fonts::get(11, FontWeight::bold, false);
    double x = pane.x + 6;
    const double y = pane.y + 4;
    x += Fonts::draw(l, fo, v2(x, y), Fonts::color(blue), "KOLV");
    // The triangle standing for the A, a little lower than the letters.
    const double s = 9, cx = x + s * 0.45, top = y + 3, bottom = y + 3 + s * 0.8;
    l->AddTriangleFilled(v2(cx, top), v2(cx + s * 0.45, bottom), v2(cx - s * 0.45, bottom), Fonts::color(yellow));
    x += s * 0.9;
    Fonts::draw(l, fo, v2(x, y), Fonts::color(blue), "NE");
}

// The readout box content; `stacked` puts the level under the frequency.
void readoutBox(ImDrawList* l, double x, double y, bool centred, const CursorState& c, bool stacked) {
    // Without `centred`, x and y are the box's top left corner; with it they are its middle, which
    // is why the size is worked out first. Texts 60 and 40 wide and 13 high make a box 76 by 35
    // when stacked and 124 by 21 side by side. An empty level takes its gap away too.
    const ThemeFont font{11, FontWeight::medium, true};
    ImFont* fo = Fonts::get(font);
    const std::string ft = M::cursorFormatFreq(c.frequency.get()), lt = M::cursorLevelText(c.db.get());
    const ImVec2 fs = Fonts::measure(fo, ft), ls = lt.empty() ? ImVec2(0, 0) : Fonts::measure(fo, lt);
    double w, h;
    if (stacked) {
        w = std::max(fs.x, ls.x) + 16;
        h = fs.y + (lt.empty() ? 0 : 1 + ls.y) + 8;
    } else {
        w = fs.x + (lt.empty() ? 0 : 8 + ls.x) + 16;
        h = std::max(fs.y, ls.y) + 8;
    }
    if (centred) {
        x -= w / 2;
        y -= h / 2;
    }
    l->AddRectFilled(v2(x, y), v2(x + w, y + h), Fonts::color({0, 0, 0, 0.75}), 4);
    l->AddRect(v2(x, y), v2(x + w, y + h), Fonts::color(withOpacity(AppTheme::traceGold, 0.3)), 4);
    Fonts::draw(l, fo, v2(x + 8, y + 4), Fonts::color(AppTheme::traceGold), ft);
    if (!lt.empty()) {
        const ImVec2 p = stacked ? v2(x + 8, y + 4 + fs.y + 1) : v2(x + 8 + fs.x + 8, y + 4);
        Fonts::draw(l, fo, p, Fonts::color(AppTheme::labelBright), lt);
    }
}

void dashed(ImDrawList* l, double x, double y0, double y1, ImU32 c) {
    for (double y = y0; y < y1; y += 6) l->AddLine(v2(x + 0.5, y), v2(x + 0.5, std::min(y + 3, y1)), c, 1);
}

}  // namespace

void draw(ImDrawList* l, const WindowLayout& w, const AppState& a) {
    const DisplayPlan& plan = w.plan;
    if (w.yAxisLabels) yAxis(l, *w.yAxisLabels, a);
    if (w.frequencyAxis) frequencyAxis(l, *w.frequencyAxis, a);
    if (w.colormapLegend) legend(l, *w.colormapLegend, a);
    if (plan.logo && w.spectrumPane) logo(l, *w.spectrumPane);
    const CursorState& c = a.cursor;
    if (c.active.get()) {
        if (plan.cursorBoxOnSpectrum && w.spectrumPane) readoutBox(l, w.spectrumPane->x + 6, w.spectrumPane->y + 6, false, c, false);
        if (plan.cursorBoxOnWaterfall && w.waterfallPane) readoutBox(l, w.waterfallPane->x + 6, w.waterfallPane->y + 6, false, c, false);
    }
    if (plan.cursorLine) {
        const UIRect& r = w.displayStack;
        // No line comes back when there is nothing to show. Otherwise it is drawn in two parts
        // that meet at whiteTo: above it in a shade suited to a light background, below it in the
        // user's colour. A part with no height is skipped.
        if (auto line = M::cursorLine(c.active.get(), c.frequency.get(), a.centerFrequency.get(), a.span.get(), r.w, r.h,
                                      w.lightBackgroundHeight)) {
            const RGBColor lc = a.cursorLineColor.get(), onWhite = M::strokeColorOnWhite(lc);
            if (line->whiteTo > 0) dashed(l, r.x + line->x, r.y, r.y + line->whiteTo, Fonts::color({onWhite.r, onWhite.g, onWhite.b, 0.8}));
            if (line->whiteTo < r.h) dashed(l, r.x + line->x, r.y + line->whiteTo, r.bottom(), Fonts::color({lc.r, lc.g, lc.b, 0.8}));
            readoutBox(l, r.x + line->labelCentreX, r.y + line->labelCentreY, true, c, true);
        }
    }
}

}  // namespace bm::DisplayOverlays
