/*
 * Turns rectangles, points and text given in doubles and theme colours into draw calls on the
 * caller's ImDrawList. The plain shapes go straight to ImDrawList, while the plot functions hand
 * the whole point vector to ImGuiDraw::addPlot with a clip rectangle. The text helpers measure
 * first, then shift the origin so that the anchor lands where the caller asked. No state is kept
 * here between calls; hitButton alone works on the current ImGui window instead of a list.
 */
#include "ui/analysis/draw_kit.h"

#include "ui/imgui/fonts.h"
#include "ui/imgui/plot_layer.h"

namespace bm::DrawKit {

void fillRect(ImDrawList* list, const UIRect& r, const ThemeColor& c, double rounding) {
    // Callers may pass a rectangle whose sides came from a subtraction: zero or negative sides
    // draw nothing.
    if (r.w <= 0 || r.h <= 0) return;
    list->AddRectFilled(pt(r.x, r.y), pt(r.right(), r.bottom()), Fonts::color(c), static_cast<float>(rounding));
}

void strokeRect(ImDrawList* list, const UIRect& r, const ThemeColor& c, double width, double rounding) {
    list->AddRect(pt(r.x, r.y), pt(r.right(), r.bottom()), Fonts::color(c), static_cast<float>(rounding), 0,
                  static_cast<float>(width));
}

void line(ImDrawList* list, double x0, double y0, double x1, double y1, const ThemeColor& c, double width) {
    list->AddLine(pt(x0, y0), pt(x1, y1), Fonts::color(c), static_cast<float>(width));
}

void polyline(ImDrawList* list, const std::vector<ImVec2>& pts, const ThemeColor& c, double width) {
    if (pts.size() < 2) return;
    // Without the closed flag the path stays open, so the last point is not joined to the first.
    list->AddPolyline(pts.data(), static_cast<int>(pts.size()), Fonts::color(c), ImDrawFlags_None, static_cast<float>(width));
}

void fillUnder(ImDrawList* list, const std::vector<ImVec2>& pts, double base, const ThemeColor& c) {
    const ImU32 col = Fonts::color(c);
    const auto b = static_cast<float>(base);
    // Starting at 1 keeps i - 1 valid and makes zero or one point draw nothing. Points (0,5) and
    // (10,3) with base 20 give the corners (0,5), (10,3), (10,20), (0,20).
    for (std::size_t i = 1; i < pts.size(); ++i)
        list->AddQuadFilled(pts[i - 1], pts[i], {pts[i].x, b}, {pts[i - 1].x, b}, col);
}

namespace {
// The four values are two corners, not a position and a size: x 10 with w 100 gives 110 as the
// third.
ImVec4 clipOf(const UIRect& r) {
    return {static_cast<float>(r.x), static_cast<float>(r.y), static_cast<float>(r.right()), static_cast<float>(r.bottom())};
}
}  // namespace

void plotLine(ImDrawList* list, const std::vector<ImVec2>& pts, const ThemeColor& c, double width, const UIRect& clip) {
    ImGuiDraw::addPlot(list, pts, {ImGuiDraw::PlotMode::lineStrip, Fonts::color(c), static_cast<float>(width), 0},
                       clipOf(clip));
}

void plotFillUnder(ImDrawList* list, const std::vector<ImVec2>& pts, double base, const ThemeColor& c, const UIRect& clip) {
    // The base is a y in the same coordinates as the points, not a level in dB.
    ImGuiDraw::addPlot(list, pts, {ImGuiDraw::PlotMode::fillToBaseline, Fonts::color(c), 1, static_cast<float>(base)},
                       clipOf(clip));
}

void plotDots(ImDrawList* list, const std::vector<ImVec2>& pts, double diameter, const ThemeColor& c, const UIRect& clip,
              const std::vector<ImU32>& colors) {
    ImGuiDraw::addPlot(list, pts, {ImGuiDraw::PlotMode::roundPoints, Fonts::color(c), static_cast<float>(diameter), 0},
                       clipOf(clip), colors);
}

void textCentred(ImDrawList* list, ImFont* font, double x, double y, const ThemeColor& c, std::string_view text) {
    // Text measuring 40 × 12 centred on (100, 50) starts at (80, 44).
    const ImVec2 s = Fonts::measure(font, text);
    Fonts::draw(list, font, pt(x - s.x / 2, y - s.y / 2), Fonts::color(c), text);
}

void textLeft(ImDrawList* list, ImFont* font, double x, double y, const ThemeColor& c, std::string_view text) {
    const ImVec2 s = Fonts::measure(font, text);
    Fonts::draw(list, font, pt(x, y - s.y / 2), Fonts::color(c), text);
}

void textRight(ImDrawList* list, ImFont* font, double x, double y, const ThemeColor& c, std::string_view text) {
    const ImVec2 s = Fonts::measure(font, text);
    Fonts::draw(list, font, pt(x - s.x, y - s.y / 2), Fonts::color(c), text);
}

bool hitButton(const char* id, const UIRect& r) {
    // ImGui asserts on an invisible button with a zero side, so a collapsed rectangle counts as
    // not clicked.
    if (r.w <= 0 || r.h <= 0) return false;
    // The button moves the layout cursor; putting it back keeps later widgets where they would
    // have been without it.
    const ImVec2 keep = ImGui::GetCursorScreenPos();
    ImGui::SetCursorScreenPos(pt(r.x, r.y));
    const bool clicked = ImGui::InvisibleButton(id, pt(r.w, r.h));
    ImGui::SetCursorScreenPos(keep);
    return clicked;
}

UIRect pill(ImDrawList* list, ImFont* font, double x, double cy, std::string_view text, const ThemeColor& textColor,
            const ThemeColor& fill, double padX, double padY) {
    const ImVec2 s = Fonts::measure(font, text);
    // Text of 30 × 10 with padX 6 and padY 2 at x 100, cy 50 gives the box {100, 43, 42, 14} and
    // text starting at (106, 45).
    const UIRect r{x, cy - s.y / 2 - padY, s.x + 2 * padX, s.y + 2 * padY};
    fillRect(list, r, fill, 3);
    Fonts::draw(list, font, pt(x + padX, r.y + padY), Fonts::color(textColor), text);
    return r;
}

}  // namespace bm::DrawKit
