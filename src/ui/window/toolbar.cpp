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

constexpr int kButtons = 13;
constexpr double kPitch = buttonHeight + spacing;

double contentHeight() { return kButtons * buttonHeight + (kButtons - 1) * spacing; }

bool fits(const UIRect& toolbar) { return insetTop + contentHeight() <= toolbar.h; }

namespace {

// A cue's height: its own, or half of a toolbar too short for two.
double cueRoom(const UIRect& tb) { return std::min(cueHeight, std::max(0.0, tb.h) / 2); }

// Where the column of a toolbar that does not fit stands: its first button's top, and the line
// the shown buttons end above.
struct Column {
    int first = 0;
    double top = 0, limit = 0;
    bool up = false, down = false;  // cues
};

Column column(const UIRect& tb, int first) {
    if (fits(tb)) return {0, tb.y + insetTop, tb.bottom(), false, false};
    Column c;
    c.first = clampFirst(tb, first);
    c.up = c.first > 0;
    c.down = c.first < lastFirst(tb);
    c.top = tb.y + (c.up ? cueRoom(tb) : insetTop);
    c.limit = tb.bottom() - (c.down ? cueRoom(tb) : 0);
    return c;
}

}  // namespace

int lastFirst(const UIRect& tb) {
    if (fits(tb)) return 0;
    // The first start from which the rest stand whole under the top cue.
    for (int f = 1; f < kButtons - 1; ++f)
        if (cueRoom(tb) + (kButtons - f) * kPitch - spacing <= tb.h) return f;
    return kButtons - 1;
}

int clampFirst(const UIRect& tb, int first) { return std::clamp(first, 0, lastFirst(tb)); }

std::vector<Cue> cues(const UIRect& tb, int first) {
    std::vector<Cue> out;
    if (tb.w <= 0 || tb.h <= 0) return out;
    const Column c = column(tb, first);
    const double h = cueRoom(tb);
    if (c.up) out.push_back({{tb.x, tb.y, tb.w, h}, true});
    if (c.down) out.push_back({{tb.x, tb.bottom() - h, tb.w, h}, false});
    return out;
}

std::vector<Button> buttons(const AppState& a, const UIRect& tb, bool photoFlash, int first) {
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

    const Column c = column(tb, first);
    const double colX = tb.x + insetLeft, colW = std::max(0.0, tb.w - insetLeft - insetRight);
    for (int i = 0; i < kButtons; ++i) {
        Button& b = out[static_cast<std::size_t>(i)];
        b.rect = {colX + (colW - buttonWidth) / 2, c.top + (i - c.first) * kPitch, buttonWidth, buttonHeight};
        b.shown = i >= c.first && b.rect.bottom() <= c.limit;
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

    // A notch of the wheel over a cut column moves it a button; a fine wheel's turns add up to one.
    const ImGuiIO& io = ImGui::GetIO();
    if (Toolbar::fits(tb) || !tb.contains(io.MousePos.x, io.MousePos.y)) {
        wheel_ = 0;
    } else {
        wheel_ += io.MouseWheel;
        const float notches = std::trunc(wheel_);
        first -= static_cast<int>(notches);
        wheel_ -= notches;
    }
    first = Toolbar::clampFirst(tb, first);
    // Each cue in its own room, over no shown button.
    for (const auto& c : Toolbar::cues(tb, first)) {
        ImGui::SetCursorScreenPos({v(c.rect.x), v(c.rect.y)});
        if (ImGui::InvisibleButton(c.up ? "##tbCueUp" : "##tbCueDown", ImVec2(v(c.rect.w), v(c.rect.h)))) first += c.up ? -1 : 1;
    }
    first = Toolbar::clampFirst(tb, first);

    // The highlight lasts its time from the first frame that shows it: a frame held up after the
    // click (the screenshot is read at its end) does not use it up unseen.
    if (flashUnseen_) {
        flashUntil_ = now + Toolbar::flashSeconds;
        flashUnseen_ = false;
    }
    ImFont* font = Fonts::get(14, FontWeight::bold, true);
    list->PushClipRect({v(tb.x), v(tb.y)}, {v(tb.right()), v(tb.bottom())}, true);
    for (const auto& b : Toolbar::buttons(a, tb, photoFlash(now), first)) {
        if (!b.shown) continue;
        const ThemeColor text = b.isActive ? AppTheme::toolbarButtonActive : AppTheme::toolbarButtonInactive;
        const ImVec2 p0(v(b.rect.x), v(b.rect.y)), p1(v(b.rect.right()), v(b.rect.bottom()));
        list->AddRectFilled(p0, p1, Fonts::color(withOpacity(StandardColor::white, b.isActive ? 0.06 : 0.02)), 4);
        list->AddRect(p0, p1, Fonts::color(withOpacity(text, b.isActive ? 0.5 : 0.2)), 4, 0, 1);
        const ImVec2 size = Fonts::measure(font, b.label);
        Fonts::draw(list, font, {v(b.rect.x + (b.rect.w - size.x) / 2), v(b.rect.y + (b.rect.h - size.y) / 2)},
                    Fonts::color(text), b.label);
        ImGui::SetCursorScreenPos(p0);
        ImGui::PushID(b.label.c_str());
        if (ImGui::InvisibleButton("##tb", ImVec2(v(b.rect.w), v(b.rect.h)))) click(a, b, now);
        if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", b.tooltip.c_str());
        ImGui::PopID();
    }
    // Each cue: an arrow towards the cut end.
    for (const auto& c : Toolbar::cues(tb, first)) {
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
