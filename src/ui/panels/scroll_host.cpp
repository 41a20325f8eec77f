#include "ui/panels/scroll_host.h"

#include "ui/imgui/fonts.h"
#include "ui/panels/formatters.h"

#include <imgui.h>

#include <algorithm>

namespace bm {

void PanelScrollHost::draw(const UIRect& rect, const std::function<void(double)>& content, double dt) {
    auto f = [](double d) { return static_cast<float>(d); };
    ImGui::SetCursorScreenPos({f(rect.x), f(rect.y)});
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarSize, 6);
    ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
    ImGui::BeginChild("##panelScroll", ImVec2(f(rect.w), f(rect.h)), false, ImGuiWindowFlags_NoBackground);
    const float startY = ImGui::GetCursorPosY();
    content(rect.w);
    const double measured = ImGui::GetCursorPosY() - startY;
    const double offset = -ImGui::GetScrollY();
    ImGui::EndChild();
    ImGui::PopStyleColor();
    ImGui::PopStyleVar(3);

    model_.viewportHeight = rect.h;
    model_.contentHeight = measured;
    if (offset != lastOffset_) {
        model_.scrollOffsetChanged(offset);
        lastOffset_ = offset;
    }

    // The hint fades in and out; it is drawn on the window's list and takes no input.
    const double target = model_.hintShown() ? 1 : 0;
    const double step = hintFadeSeconds > 0 ? dt / hintFadeSeconds : 1;
    hintOpacity_ = target > hintOpacity_ ? std::min(target, hintOpacity_ + step) : std::max(target, hintOpacity_ - step);
    if (!model_.overflowing()) hintOpacity_ = 0;  // content that fits loses the hint at once
    if (hintOpacity_ <= 0) return;
    ImDrawList* list = ImGui::GetWindowDrawList();
    ImFont* font = Fonts::get(9, FontWeight::bold, true);
    const double lineH = 9 + 4 + 3;
    const double y1 = rect.bottom(), y0 = y1 - lineH;
    const ThemeColor bg = AppTheme::panelBgOpaque;
    const ImU32 clear = Fonts::color(withOpacity(bg, 0)), solid = Fonts::color(withOpacity(bg, bg.opacity * hintOpacity_));
    list->AddRectFilledMultiColor({f(rect.x), f(y0 - fadeHeight)}, {f(rect.right()), f(y0)}, clear, clear, solid, solid);
    list->AddRectFilled({f(rect.x), f(y0)}, {f(rect.right()), f(y1)}, solid);
    const std::string text = "\u25BE more";
    const float w = Fonts::measure(font, text).x;
    Fonts::draw(list, font, {f(rect.x + (rect.w - w) / 2), f(y0 + 2)},
                Fonts::color(withOpacity(AppTheme::labelMuted, hintOpacity_)), text);
}

}  // namespace bm
