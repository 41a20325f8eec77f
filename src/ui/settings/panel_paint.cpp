/*
 * Paints buttons and steppers on the window's draw list and lays invisible ImGui items over the
 * same rectangles to take the input. Callers give positions in screen coordinates, and text is
 * measured and drawn through Fonts. buttonSize supplies the natural size that drawButton falls
 * back on. The two chevron functions draw nothing; they work out positions from the row kit's
 * metrics, so they have to follow its layout.
 */
#include "ui/settings/panel_paint.h"

#include "ui/imgui/fonts.h"
#include "ui/panels/panel_rows.h"
#include "ui/panels/scroll_host.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>

namespace bm {

UIRect lastItemRect() {
    // ImGui reports two corners while UIRect holds a size: (10, 20) to (40, 46) becomes 30 by 26.
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    return {a.x, a.y, b.x - a.x, b.y - a.y};
}

double textWidth(const ThemeFont& font, const std::string& text) { return Fonts::measure(Fonts::get(font), text).x; }

double drawText(ImDrawList* list, const ThemeFont& font, double x, double y, const ThemeColor& color,
                const std::string& text) {
    return Fonts::draw(list, Fonts::get(font), {f(x), f(y)}, Fonts::color(color), text);
}

UIRect buttonSize(const std::string& label, const ButtonStyle& s) {
    // The minimum applies after padding: text 30 wide with padX 8 takes 46, even if minWidth is
    // 40.
    const double w = std::max(s.minWidth, textWidth(s.font, label) + 2 * s.padX);
    const double h = std::max(s.minHeight, s.font.size + 2 * s.padY);
    // Only the size means anything here; the position is left at zero for the caller to choose.
    return {0, 0, w, h};
}

bool drawButton(const std::string& id, const std::string& label, const ButtonStyle& s, double x, double y, UIRect& rect,
                double width, double height) {
    const UIRect natural = buttonSize(label, s);
    // Width and height fall back separately, so a caller can fix one and leave the other natural.
    rect = {x, y, width > 0 ? width : natural.w, height > 0 ? height : natural.h};
    ImDrawList* list = ImGui::GetWindowDrawList();
    const ImVec2 a(f(rect.x), f(rect.y)), b(f(rect.right()), f(rect.bottom()));
    if (s.fill) list->AddRectFilled(a, b, Fonts::color(*s.fill), f(s.radius));
    if (s.stroke) list->AddRect(a, b, Fonts::color(*s.stroke), f(s.radius), 0, 1);
    const double tw = textWidth(s.font, label);
    // Nothing clips the label: one wider than a fixed width sticks out equally on both sides.
    drawText(list, s.font, rect.x + (rect.w - tw) / 2, rect.y + (rect.h - s.font.size) / 2 - 1, s.text, label);
    ImGui::SetCursorScreenPos(a);
    // All buttons share the "##btn" id, so the caller's id must be unique where it is used; labels
    // may repeat.
    ImGui::PushID(id.c_str());
    const bool clicked = ImGui::InvisibleButton("##btn", {f(rect.w), f(rect.h)});
    ImGui::PopID();
    return clicked;
}

void drawFilterStepper(const char* id, const UIRect& r, const FrontPanelModel::FilterStepper& s, const ThemeColor& color,
                       const std::function<void(int)>& step) {
    ImGui::PushID(id);
    ImGui::SetCursorScreenPos({f(r.x), f(r.y)});
    const bool clicked = ImGui::InvisibleButton("##fs", {f(r.w), f(r.h)});
    const bool hovered = ImGui::IsItemHovered();
    // The half is chosen by where the mouse went down, not where it was released.
    if (clicked && step) step(FrontPanelModel::clickStepsUp(r, ImGui::GetIO().MouseClickedPos[0].y) ? 1 : -1);
    // The notch is the stepper's whether or not it moves the value: the panel stays.
    if (const float wheel = takeWheel(); wheel != 0 && step) step(wheel > 0 ? 1 : -1);
    // Painted after the input is read, so the hover shade is right in the same frame. The text
    // comes from the state passed in, so a step shows once the caller passes a new one.
    ImDrawList* list = ImGui::GetWindowDrawList();
    list->AddRectFilled({f(r.x), f(r.y)}, {f(r.right()), f(r.bottom())},
                        Fonts::color(ThemeColor{1, 1, 1, hovered ? 0.08 : 0.04}), 3);
    const ThemeFont font{12, FontWeight::medium, true};
    const std::string text = s.text();
    drawText(list, font, r.x + (r.w - textWidth(font, text)) / 2, r.y + (r.h - font.size) / 2 - 1, color, text);
    ImGui::PopID();
}

UIRect stepperIncrementRect(const UIRect& row) {
    namespace M = PanelRowMetrics;
    const double right = row.right() - M::padX;
    return {right - M::chevronSize, row.y + (row.h - M::chevronSize) / 2, M::chevronSize, M::chevronSize};
}

UIRect stepperDecrementRect(const UIRect& row) {
    namespace M = PanelRowMetrics;
    // Goes left from the increment chevron over a gap, the value, a second gap and the chevron
    // itself. With, say, inc.x 280, gaps of 4, a value 50 wide and chevrons of 10, it starts at
    // 280 - 8 - 50 - 10 = 212.
    const UIRect inc = stepperIncrementRect(row);
    return {inc.x - 2 * M::stepperSpacing - M::stepperValueWidth - M::chevronSize, inc.y, M::chevronSize, M::chevronSize};
}

}  // namespace bm
