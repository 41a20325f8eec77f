/*
 * Turns the signal source and the current display mode into a row of tabs. The mode filter decides
 * which cells exist, the group rectangle gives them their room, and drawing asks for the same
 * cells again each time, so nothing is cached between frames. A tap only stores the new mode in
 * the state; stopping the chirp is left to the separate change handler, which needs both the old
 * and the new mode.
 */
#include "ui/window/tab_bar.h"

#include "state/app_state.h"
#include "ui/imgui/fonts.h"
#include "ui/panels/formatters.h"
#include "ui/window/layout.h"

#include <imgui.h>

#include <algorithm>

namespace bm::TabBar {

bool isDisplayModeAvailable(DisplayMode mode, SourceType source) {
    switch (mode) {
        case DisplayMode::tesmer4ch:
        case DisplayMode::xcorr:
        case DisplayMode::df: return source == SourceType::tesmer4CH || source == SourceType::tesmer4CHInterleaved;
        case DisplayMode::pavlix2ch: return source == SourceType::pavlix2CH;
        // A mode without a case above is offered with every source.
        default: return true;
    }
}

std::vector<DisplayMode> availableModes(SourceType source) {
    std::vector<DisplayMode> out;
    for (DisplayMode m : allCases<DisplayMode>())
        if (isDisplayModeAvailable(m, source)) out.push_back(m);
    return out;
}

UIRect groupRect(const UIRect& bar, std::size_t) {
    // 52-pt spacer, 12 pt outside the outline; the group is at most 900 wide and leaves the
    // flexible space to its right.
    const double x = bar.x + WindowMetrics::leftColumnWidth + 12;
    // A bar too narrow for the spacer and both margins gives width 0, never a negative one.
    const double w = std::max(0.0, std::min(maxGroupWidth, bar.right() - x - 12));
    return {x, bar.y + (bar.h - (cellHeight + 4)) / 2, w, cellHeight + 4};
}

std::vector<Cell> cells(const UIRect& bar, const AppState& a) {
    const auto modes = availableModes(a.source.get());
    std::vector<Cell> out;
    // Without this exit, the unsigned size() - 1 below would wrap and the share would divide by
    // zero.
    if (modes.empty()) return out;
    const UIRect g = groupRect(bar, modes.size());
    // 4 pt padding each side; 1-pt separators between cells; equal shares.
    const double inner = std::max(0.0, g.w - 8 - static_cast<double>(modes.size() - 1));
    // With 4 modes in a 900-wide group, inner is 900 - 8 - 3 = 889 and each cell 222.25; the last
    // ends 4 short of the group's right edge.
    const double cw = inner / static_cast<double>(modes.size());
    double x = g.x + 4;
    for (DisplayMode m : modes) {
        // If the current mode is not offered by the source, no cell is selected.
        out.push_back({m, {x, g.y + 2, cw, cellHeight}, m == a.displayMode.get()});
        x += cw + 1;
    }
    return out;
}

void onTabTap(AppState& a, DisplayMode mode) { a.displayMode = mode; }

void onDisplayModeChange(AppState& a, DisplayMode oldMode, DisplayMode newMode) {
    if (oldMode == DisplayMode::chirp && newMode != DisplayMode::chirp && a.chirpActive.get()) a.chirpActive = false;
}

void draw(ImDrawList* list, const UIRect& bar, const AppState& a) {
    auto v = [](double d) { return static_cast<float>(d); };
    list->AddRectFilled({v(bar.x), v(bar.y)}, {v(bar.right()), v(bar.bottom())}, Fonts::color(AppTheme::panelBg));
    const auto cs = cells(bar, a);
    if (cs.empty()) return;
    const UIRect g = groupRect(bar, cs.size());
    list->AddRect({v(g.x), v(g.y)}, {v(g.right()), v(g.bottom())}, Fonts::color(withOpacity(StandardColor::white, 0.15)), 4,
                  0, 1);
    ImFont* font = Fonts::get(9, FontWeight::bold, true);
    for (std::size_t i = 0; i < cs.size(); ++i) {
        const Cell& c = cs[i];
        // The separator fills the 1-pt gap that cells() left before this cell, so the first has
        // none.
        if (i > 0)
            list->AddRectFilled({v(c.rect.x - 1), v(g.y)}, {v(c.rect.x), v(g.bottom())},
                                Fonts::color(withOpacity(StandardColor::white, 0.2)));
        list->AddRectFilled({v(c.rect.x), v(c.rect.y)}, {v(c.rect.right()), v(c.rect.bottom())},
                            Fonts::color(withOpacity(StandardColor::white, c.selected ? 0.15 : 0.001)), 3);
        const std::string_view label = rawValue(c.mode);
        const ImVec2 size = Fonts::measure(font, label);
        // A label wider than its cell gets a negative centring offset and is cut equally on both
        // sides instead of running into its neighbours.
        list->PushClipRect({v(c.rect.x), v(c.rect.y)}, {v(c.rect.right()), v(c.rect.bottom())}, true);
        Fonts::draw(list, font, {v(c.rect.x + (c.rect.w - size.x) / 2), v(c.rect.y + (c.rect.h - size.y) / 2)},
                    Fonts::color(withOpacity(StandardColor::white, c.selected ? 1.0 : 0.4)), label);
        list->PopClipRect();
    }
}

}  // namespace bm::TabBar
