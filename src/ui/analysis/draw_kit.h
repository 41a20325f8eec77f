#pragma once
// Drawing helpers shared by the analysis pages' painters (ImDrawList, points).

#include "engine/colormap.h"
#include "engine/theme.h"
#include "ui/panels/ui_types.h"

#include <imgui.h>

#include <string_view>
#include <vector>

namespace bm::DrawKit {

inline ImVec2 pt(double x, double y) { return {static_cast<float>(x), static_cast<float>(y)}; }
// Entry k of a colormap table as an sRGB colour.
inline ThemeColor entryColor(const ColormapTable& t, int k) {
    const ColormapEntry& e = t[static_cast<std::size_t>(k < 0 ? 0 : k > 255 ? 255 : k)];
    return {e.r, e.g, e.b, 1.0};
}
void fillRect(ImDrawList* list, const UIRect& r, const ThemeColor& c, double rounding = 0);
void strokeRect(ImDrawList* list, const UIRect& r, const ThemeColor& c, double width, double rounding = 0);
void line(ImDrawList* list, double x0, double y0, double x1, double y1, const ThemeColor& c, double width);
void polyline(ImDrawList* list, const std::vector<ImVec2>& pts, const ThemeColor& c, double width);
// The area between the polyline and the horizontal line y = base, one quad per segment.
void fillUnder(ImDrawList* list, const std::vector<ImVec2>& pts, double base, const ThemeColor& c);
// Traces and scatters of many points, one plain GL draw each (ui/imgui/plot_layer.h) clipped
// to `clip`: a plot whose points did not change is not drawn again.
void plotLine(ImDrawList* list, const std::vector<ImVec2>& pts, const ThemeColor& c, double width, const UIRect& clip);
void plotFillUnder(ImDrawList* list, const std::vector<ImVec2>& pts, double base, const ThemeColor& c, const UIRect& clip);
// Round dots of `diameter`, each in `colors`' colour when given (one per point), else in `c`.
void plotDots(ImDrawList* list, const std::vector<ImVec2>& pts, double diameter, const ThemeColor& c, const UIRect& clip,
              const std::vector<ImU32>& colors = {});
// Text anchored at its centre, at its left-centre or at its right-centre.
void textCentred(ImDrawList* list, ImFont* font, double x, double y, const ThemeColor& c, std::string_view text);
void textLeft(ImDrawList* list, ImFont* font, double x, double y, const ThemeColor& c, std::string_view text);
void textRight(ImDrawList* list, ImFont* font, double x, double y, const ThemeColor& c, std::string_view text);
// An invisible button over `r`; true when clicked.
bool hitButton(const char* id, const UIRect& r);
// A pill: text in a padded rounded box; returns its rectangle (x, centre y given).
UIRect pill(ImDrawList* list, ImFont* font, double x, double cy, std::string_view text, const ThemeColor& textColor,
            const ThemeColor& fill, double padX, double padY);

}  // namespace bm::DrawKit
