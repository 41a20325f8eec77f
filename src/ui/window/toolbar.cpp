#include "ui/window/toolbar.h"

#include "state/app_state.h"
#include "ui/imgui/fonts.h"
#include "ui/panels/formatters.h"
#include "ui/window/key_router.h"

#include <imgui.h>

#include <algorithm>

namespace bm {
namespace Toolbar {

std::string tooltip(std::string_view label, std::string_view key) {
    std::string s(label);
    if (!key.empty()) s += std::string(" \u2014 Shortcut: ") + std::string(key);
    return s;
}

double contentHeight() { return 13 * buttonHeight + 12 * spacing; }

bool fits(const UIRect& toolbar) { return insetTop + contentHeight() <= toolbar.h; }

double scrollRange(const UIRect& toolbar) { return fits(toolbar) ? 0 : insetTop + contentHeight() - toolbar.h; }

double clampScroll(const UIRect& toolbar, double scroll) { return std::clamp(scroll, 0.0, scrollRange(toolbar)); }

std::vector<Cue> cues(const UIRect& tb, double scroll) {
    std::vector<Cue> out;
    if (fits(tb) || tb.w <= 0 || tb.h <= 0) return out;
    const double s = clampScroll(tb, scroll), h = std::min(cueHeight, tb.h / 2);
    if (s > 0) out.push_back({{tb.x, tb.y, tb.w, h}, true});
    if (s < scrollRange(tb)) out.push_back({{tb.x, tb.bottom() - h, tb.w, h}, false});
    return out;
}

std::vector<Button> buttons(const AppState& a, const UIRect& tb, bool photoFlash, double scroll) {
    const auto open = a.activePanel.get();
    std::vector<Button> out;
    auto add = [&](std::string label, std::string_view letter, bool active, std::optional<SettingsPanel> panel) {
        // Only a letter whose key does what this button does is named (no key opens AIS or DF).
        const char key = letter.empty() ? 0 : static_cast<char>(letter[0] - 'A' + 'a');
        const bool works = panel ? KeyRouter::panelForLetter(key) == panel : key == 'p';
        Button b{label, tooltip(label, works ? letter : ""), active, panel, {}};
        out.push_back(std::move(b));
    };
    for (SettingsPanel p : allCases<SettingsPanel>()) {
        if (p == SettingsPanel::adsb || p == SettingsPanel::ais || p == SettingsPanel::iqout || p == SettingsPanel::settings)
            continue;
        add(std::string(rawValue(p)), shortcut(p), open == p, p);
    }
    add("IQout", "I", open == SettingsPanel::iqout || a.forwardEnabled.get(), SettingsPanel::iqout);
    add("ADSB", "T", open == SettingsPanel::adsb || a.adsbActive.get(), SettingsPanel::adsb);
    add("AIS", "V", open == SettingsPanel::ais || a.aisActive.get(), SettingsPanel::ais);
    add("PHOTO", "P", photoFlash, std::nullopt);
    add("SET", "G", open == SettingsPanel::settings, SettingsPanel::settings);

    const double s = clampScroll(tb, scroll);
    const double colX = tb.x + insetLeft, colW = std::max(0.0, tb.w - insetLeft - insetRight);
    double y = tb.y + insetTop - s;
    for (Button& b : out) {
        b.rect = {colX + (colW - buttonWidth) / 2, y, buttonWidth, buttonHeight};
        y += buttonHeight + spacing;
    }
    return out;
}

}  // namespace Toolbar

void InstrumentToolbar::click(AppState& a, const Toolbar::Button& b, double now) {
    if (b.panel) {
        a.togglePanel(*b.panel);
        return;
    }
    if (screenshot_ && screenshot_()) {
        flashUntil_ = now + Toolbar::flashSeconds;
        flashUnseen_ = true;
    }
}

void InstrumentToolbar::draw(ImDrawList* list, const UIRect& tb, AppState& a, double now) {
    auto v = [](double d) { return static_cast<float>(d); };
    list->AddRectFilled({v(tb.x), v(tb.y)}, {v(tb.right()), v(tb.bottom())}, Fonts::color(AppTheme::toolbarBg));
    if (tb.w <= 0 || tb.h <= 0) return;

    const ImGuiIO& io = ImGui::GetIO();
    const bool overToolbar = tb.contains(io.MousePos.x, io.MousePos.y);
    if (!Toolbar::fits(tb) && overToolbar && io.MouseWheel != 0) scroll -= io.MouseWheel * 30;
    // The cues take their clicks before the buttons they lie over.
    const auto cues = Toolbar::cues(tb, scroll);
    for (const auto& c : cues) {
        ImGui::SetCursorScreenPos({v(c.rect.x), v(c.rect.y)});
        if (ImGui::InvisibleButton(c.up ? "##tbCueUp" : "##tbCueDown", ImVec2(v(c.rect.w), v(c.rect.h))))
            scroll += c.up ? -(Toolbar::buttonHeight + Toolbar::spacing) : Toolbar::buttonHeight + Toolbar::spacing;
    }
    scroll = Toolbar::clampScroll(tb, scroll);

    // The highlight lasts its time from the first frame that shows it: a frame held up after the
    // click (the screenshot is read at its end) does not use it up unseen.
    if (flashUnseen_) {
        flashUntil_ = now + Toolbar::flashSeconds;
        flashUnseen_ = false;
    }
    ImFont* font = Fonts::get(14, FontWeight::bold, true);
    list->PushClipRect({v(tb.x), v(tb.y)}, {v(tb.right()), v(tb.bottom())}, true);
    for (const auto& b : Toolbar::buttons(a, tb, photoFlash(now), scroll)) {
        const ThemeColor text = b.isActive ? AppTheme::toolbarButtonActive : AppTheme::toolbarButtonInactive;
        const ImVec2 p0(v(b.rect.x), v(b.rect.y)), p1(v(b.rect.right()), v(b.rect.bottom()));
        list->AddRectFilled(p0, p1, Fonts::color(withOpacity(StandardColor::white, b.isActive ? 0.06 : 0.02)), 4);
        list->AddRect(p0, p1, Fonts::color(withOpacity(text, b.isActive ? 0.5 : 0.2)), 4, 0, 1);
        const ImVec2 size = Fonts::measure(font, b.label);
        Fonts::draw(list, font, {v(b.rect.x + (b.rect.w - size.x) / 2), v(b.rect.y + (b.rect.h - size.y) / 2)},
                    Fonts::color(text), b.label);

        const bool visible = b.rect.y < tb.bottom() && b.rect.bottom() > tb.y;
        if (!visible) continue;
        ImGui::SetCursorScreenPos(p0);
        ImGui::PushID(b.label.c_str());
        if (ImGui::InvisibleButton("##tb", ImVec2(v(b.rect.w), v(b.rect.h)))) click(a, b, now);
        if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", b.tooltip.c_str());
        ImGui::PopID();
    }
    // Each cue: the toolbar's colour fading in towards the cut end, solid at the end, and an arrow.
    for (const auto& c : Toolbar::cues(tb, scroll)) {
        const ImU32 clear = Fonts::color(withOpacity(AppTheme::toolbarBg, 0)), solid = Fonts::color(AppTheme::toolbarBg);
        const ImVec2 p0(v(c.rect.x), v(c.rect.y)), p1(v(c.rect.right()), v(c.rect.bottom()));
        if (c.up)
            list->AddRectFilledMultiColor(p0, p1, solid, solid, clear, clear);
        else
            list->AddRectFilledMultiColor(p0, p1, clear, clear, solid, solid);
        const float cx = v(c.rect.x + c.rect.w / 2), cy = v(c.rect.y + c.rect.h / 2), r = v(std::min(6.0, c.rect.h / 3));
        const ImU32 arrow = Fonts::color(withOpacity(StandardColor::white, 0.85));
        if (c.up)
            list->AddTriangleFilled({cx, cy - r}, {cx + r * 1.4f, cy + r}, {cx - r * 1.4f, cy + r}, arrow);
        else
            list->AddTriangleFilled({cx - r * 1.4f, cy - r}, {cx + r * 1.4f, cy - r}, {cx, cy + r}, arrow);
    }
    list->PopClipRect();
}

}  // namespace bm
