#pragma once
// The status strip (top), the status bar (bottom) and the marker readout: models that turn the
// state into styled texts, and their painters.

#include "ui/panels/ui_types.h"

#include <cstdint>
#include <string>
#include <vector>

struct ImDrawList;

namespace bm {

class AppState;

namespace StatusStrip {
inline constexpr double padX = 10, padY = 4;
// The children left to right (`version` follows the title); the flexible item pushes the
// source label to the right edge.
std::vector<TextItem> items(const AppState& a, const std::string& version);
void draw(ImDrawList* list, const UIRect& rect, const AppState& a, const std::string& version);
}  // namespace StatusStrip

namespace StatusBar {
inline constexpr double padX = 10, padY = 3, spacing = 16;
std::vector<TextItem> items(const AppState& a);
std::string recordingProgressText(const AppState& a);
void draw(ImDrawList* list, const UIRect& rect, const AppState& a);
}  // namespace StatusBar

struct MarkerReadoutRow {
    std::int64_t index = 0;
    bool isActive = false;
    bool isDelta = false;
    TextItem label, frequency, level;
};

namespace MarkerReadout {
// One row per enabled marker in the order of AppState.markers; empty: no box at all.
std::vector<MarkerReadoutRow> rows(const AppState& a);
// The box's rectangle at the top-right corner of `pane` (6 pt in from the top and the right).
UIRect boxRect(const std::vector<MarkerReadoutRow>& rows, const UIRect& pane);
void draw(ImDrawList* list, const UIRect& pane, const AppState& a);
}  // namespace MarkerReadout

}  // namespace bm
