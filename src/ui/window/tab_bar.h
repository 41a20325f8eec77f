#pragma once
// The display-mode tab bar: the modes the current source offers, the cells' rectangles, the tap
// and the reaction to a change of display mode (leaving CHIRP stops the chirp sounder).

#include "state/settings_enums.h"
#include "ui/panels/ui_types.h"

#include <vector>

struct ImDrawList;

namespace bm {

class AppState;

namespace TabBar {
inline constexpr double height = 28, cellHeight = 24, maxGroupWidth = 900;

// 4CH, XCORR and DF only with a 4-channel source; 2CH only with the 2-channel source.
bool isDisplayModeAvailable(DisplayMode mode, SourceType source);
std::vector<DisplayMode> availableModes(SourceType source);

struct Cell {
    DisplayMode mode;
    UIRect rect;       // the whole cell takes the tap
    bool selected;
};
// The cells inside the bar's rectangle, left to right.
std::vector<Cell> cells(const UIRect& bar, const AppState& a);
// The group's outline (the cells plus their padding).
UIRect groupRect(const UIRect& bar, std::size_t cellCount);

void onTabTap(AppState& a, DisplayMode mode);
void onDisplayModeChange(AppState& a, DisplayMode oldMode, DisplayMode newMode);

void draw(ImDrawList* list, const UIRect& bar, const AppState& a);
}  // namespace TabBar

}  // namespace bm
