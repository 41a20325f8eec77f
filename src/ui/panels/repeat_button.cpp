/*
 * Turns a held ImGui item into one action at the press and timed repeats after it. Drawing submits
 * an invisible button, feeds its held state to the clock, runs the action, then paints. The clock
 * relies on one call per frame.
 */
#include "ui/panels/repeat_button.h"

#include "ui/imgui/fonts.h"
#include "ui/panels/formatters.h"

#include <imgui.h>

#include <cmath>

namespace bm {

int RepeatClock::update(bool held, double now) {
    if (!held) {
        pressed_ = false;
        return 0;
    }
    if (!pressed_) {
        pressed_ = true;
        pressTime_ = now;
        repeatsDone_ = 0;
        return 1;
    }
    const double sinceDelay = now - pressTime_ - initialDelay_;
    // With a 0.4 s delay the first repeat comes 0.45 s after the press; the tolerance keeps
    // rounding from delaying a due tick.
    if (!(sinceDelay >= repeatInterval - 1e-9)) return 0;
    // The k-th repeat is due at initialDelay + k * repeatInterval.
    const long due = static_cast<long>(std::floor(sinceDelay / repeatInterval + 1e-9));
    if (due <= repeatsDone_) return 0;
    // Skips missed ticks: going from 2 to 5 due runs once, not three times.
    repeatsDone_ = due;
    return 1;
}

int RepeatClock::updateItem() {
    const int frame = ImGui::GetFrameCount();
    // A second call in the same frame also counts as a gap and restarts a held press.
    if (lastFrame_ != frame - 1) release();
    lastFrame_ = frame;
    return update(ImGui::IsItemActive(), ImGui::GetTime());
}

RepeatButton::RepeatButton(std::string label, ThemeColor color, std::function<void()> action)
    : label_(std::move(label)), color_(color), action_(std::move(action)) {}

void RepeatButton::draw(double width) {
    // Saved before the button moves the cursor.
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const float w = static_cast<float>(width), h = static_cast<float>(height);
    // The object's address keeps buttons with equal labels apart.
    ImGui::PushID(this);
    ImGui::InvisibleButton(label_.c_str(), {w, h});
    const int runs = clock_.updateItem();
    ImGui::PopID();
    for (int i = 0; i < runs; ++i)
        if (action_) action_();

    ImDrawList* list = ImGui::GetWindowDrawList();
    list->AddRectFilled(p, {p.x + w, p.y + h},
                        Fonts::color(withOpacity(StandardColor::white, clock_.isPressed() ? 0.12 : 0.06)), 4);
    list->AddRect(p, {p.x + w, p.y + h}, Fonts::color(withOpacity(color_, 0.3)), 4, 0, 1);
    ImFont* font = Fonts::get(10, FontWeight::bold, true);
    const ImVec2 size = Fonts::measure(font, label_);
    Fonts::draw(list, font, {p.x + (w - size.x) / 2, p.y + (h - size.y) / 2}, Fonts::color(color_), label_);
}

}  // namespace bm
