#include "ui/panels/scroll_host.h"

#include "ui/imgui/fonts.h"
#include "ui/panels/formatters.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <optional>

namespace bm {

namespace {
// A row of the panel being drawn took this frame's wheel (main thread only).
bool wheelTaken = false;
}  // namespace

float takeWheel() {
    const float wheel = ImGui::GetIO().MouseWheel;
    if (wheel == 0 || !ImGui::IsItemHovered()) return 0;
    wheelTaken = true;
    return wheel;
}

double RevealTracker::scrollToShow(double keepTop, double top, double bottom, double viewTop, double viewBottom,
                                   std::optional<double> actionBottom) {
    if (top >= viewTop && bottom <= viewBottom) return 0;
    // Whole points: the scroll is kept in whole points, and a fraction lost would leave the
    // foot a point below the view.
    const auto toHead = [&](double y) { return std::floor(y - viewTop + 1e-6); };
    const auto toFoot = [&](double y) { return std::ceil(y - viewBottom - 1e-6); };
    const double room = viewBottom - viewTop;
    // What must show: the head of what is new through its action.
    const double need = actionBottom.value_or(top);
    const auto actionShown = [&](double by) { return need - by <= viewBottom + 0.5; };
    // Above the view: from its head, or from the kept row's when both fit.
    if (top < viewTop) {
        const double by = toHead(keepTop < top && bottom - keepTop <= room ? keepTop : top);
        return actionShown(by) ? by : toFoot(need);
    }
    // Below: its foot at the view's foot, the kept row (when still in view) at the head at most,
    // unless that leaves too little of what is new in view (a third of the view, or all of it)
    // or its action below the view.
    const double foot = toFoot(bottom);
    const double withKept = std::min(foot, toHead(keepTop >= viewTop ? std::min(keepTop, top) : top));
    const double shown = std::min(bottom - withKept, viewBottom) - std::max(top - withKept, viewTop);
    if (shown >= std::min(bottom - top, room / 3) - 0.5 && actionShown(withKept)) return withKept;
    const double fromTop = std::min(foot, toHead(top));
    // Taller than the view through its action: the action at the foot, its head above the view.
    return actionShown(fromTop) ? fromTop : toFoot(need);
}

double RevealTracker::update(const Rects& rows, double viewTop, double viewBottom, const Roles& roles) {
    // What is shown moves the panel on purpose: the picked row is then no longer held.
    if (const double by = reveal(rows, viewTop, viewBottom, roles); by != 0) {
        held_.reset();
        return by;
    }
    if (!held_) return 0;
    const auto row = rows.find(held_->row);
    if (row == rows.end() || row->second.h <= 0) {
        held_.reset();  // the pick took its own row away: nothing to keep
        return 0;
    }
    const double y = row->second.y - viewTop;
    if (!held_->y) held_->y = y;  // the frame of the tap: where the pointer found it
    return y - *held_->y;
}

double RevealTracker::reveal(const Rects& rows, double viewTop, double viewBottom, const Roles& roles) {
    std::optional<double> top, bottom;
    bool opened = false;
    for (const auto& [name, r] : rows) {
        if (last_.count(name) || r.h <= 0) continue;
        const bool error = name.rfind("error", 0) == 0;
        if (!armed_ && !error) continue;
        opened = opened || !error;
        top = std::min(top.value_or(r.y), r.y);
        bottom = std::max(bottom.value_or(r.bottom()), r.bottom());
    }
    last_.clear();
    for (const auto& entry : rows) last_.insert(entry.first);
    // The frame after a tap on a sub-panel's opener (the first drawn after the tap took effect):
    // the sub-panel, new or not, is what it opened; it is the rows below the list of openers.
    const bool subPanelDue = armed_ && subPanelIn_ == 0;
    if (subPanelIn_ >= 0) --subPanelIn_;
    std::optional<double> subBottom;
    if (subPanelDue) {
        std::optional<double> listFoot;
        for (const auto& [name, r] : rows)
            if (const auto role = roles.find(name); role != roles.end() && role->second == RevealRole::subPanel)
                listFoot = std::max(listFoot.value_or(r.bottom()), r.bottom());
        for (const auto& [name, r] : rows) {
            if (!listFoot || r.h <= 0 || r.y < *listFoot - 0.5) continue;
            top = std::min(top.value_or(r.y), r.y);
            subBottom = std::max(subBottom.value_or(r.bottom()), r.bottom());
            opened = true;
        }
    }
    if (!top) return 0;
    // A sub-panel ends with its action: the first one at or below its head.
    std::optional<UIRect> action;
    if (opened && throughAction_)
        for (const auto& [name, r] : rows) {
            const auto role = roles.find(name);
            if (role == roles.end() || role->second != RevealRole::action || r.h <= 0 || r.y < *top - 0.5) continue;
            if (!action || r.y < action->y) action = r;
        }
    if (const auto foot = action ? std::optional<double>(action->bottom()) : subBottom)
        bottom = std::max(bottom.value_or(*foot), *foot);
    // Kept above what is new: the tapped row, else the row just above (an error's button).
    double keep = *top;
    if (const auto a = rows.find(anchor_); armed_ && a != rows.end()) {
        keep = std::min(keep, a->second.y);
    } else {
        std::optional<double> aboveBottom;
        for (const auto& entry : rows) {
            const UIRect& r = entry.second;
            if (r.h > 0 && r.bottom() <= *top + 0.5 && (!aboveBottom || r.bottom() > *aboveBottom)) {
                aboveBottom = r.bottom();
                keep = std::min(*top, r.y);
            }
        }
    }
    return scrollToShow(keep, *top, *bottom, viewTop, viewBottom,
                        action ? std::optional<double>(action->bottom()) : std::nullopt);
}

void RevealTracker::tapped(const Rects& rows, double x, double y, const Roles& roles) {
    anchor_.clear();
    double area = 0, declaredArea = 0;
    RevealRole role = RevealRole::opener;
    bool declared = false;
    for (const auto& [name, r] : rows) {
        if (!r.contains(x, y)) continue;
        if (anchor_.empty() || r.w * r.h < area) {
            anchor_ = name;
            area = r.w * r.h;
        }
        if (const auto d = roles.find(name); d != roles.end() && (!declared || r.w * r.h < declaredArea)) {
            role = d->second;
            declaredArea = r.w * r.h;
            declared = true;
        }
    }
    // A pick among choices leaves the list where it is, and what it shows later too.
    armed_ = role != RevealRole::choice;
    held_.reset();
    if (!armed_ && !anchor_.empty()) held_ = Held{anchor_, std::nullopt};
    throughAction_ = role == RevealRole::subPanel;
    subPanelIn_ = throughAction_ ? 1 : -1;
}

void PanelScrollHost::draw(const UIRect& rect, const Content& content, double dt) {
    auto f = [](double d) { return static_cast<float>(d); };
    // The rows' part of the area: all of it, or all but the hint's band (by last frame's content).
    model_.viewportHeight = rect.h;
    const double rowsHeight = model_.rowsHeight();
    ImGui::SetCursorScreenPos({f(rect.x), f(rect.y)});
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarSize, 6);
    ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
    // The wheel scrolls the panel here, once its rows have said whether one of them took it.
    ImGui::BeginChild("##panelScroll", ImVec2(f(rect.w), f(rowsHeight)), false,
                      ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoScrollWithMouse);
    const float startY = ImGui::GetCursorPosY();
    RevealTracker::Rects shown;
    RevealTracker::Roles roles;
    wheelTaken = false;
    content(rect.w, shown, roles);
    const double measured = ImGui::GetCursorPosY() - startY;
    const double scroll = ImGui::GetScrollY();
    // What this frame's rows opened is scrolled into view; the person's own scroll (wheel or
    // scroll bar) stops what comes later from moving the panel.
    const ImGuiIO& io = ImGui::GetIO();
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const bool hovered = ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
    double by = 0;
    if (hovered && io.MouseWheel != 0 && !wheelTaken) {
        // ImGui's own step: five lines, at most two thirds of the view.
        by = -io.MouseWheel * std::floor(std::min(5.0 * ImGui::GetFontSize(), 0.67 * rowsHeight));
        reveal_.personScrolled();
    }
    if (ImGui::GetActiveID() == ImGui::GetWindowScrollbarID(window, ImGuiAxis_Y)) reveal_.personScrolled();
    // A tap first: a panel may act on it while it draws, and what it opened is then drawn already.
    if (ImGui::IsMouseReleased(ImGuiMouseButton_Left) && rect.contains(io.MousePos.x, io.MousePos.y) &&
        rect.contains(io.MouseClickedPos[0].x, io.MouseClickedPos[0].y))
        reveal_.tapped(shown, io.MousePos.x, io.MousePos.y, roles);
    by += reveal_.update(shown, rect.y, rect.y + rowsHeight, roles);
    const double next = std::max(0.0, scroll + by);
    // A held row whose rows below went keeps its place over blank room at the end, in this
    // frame's view and in the next (whose band this frame's rows decide); the room goes as the
    // person scrolls up, as far as it is no longer needed.
    model_.contentHeight = measured;
    const double needed = std::max(0.0, next + std::max(rowsHeight, model_.rowsHeight()) - measured);
    slack_ = reveal_.holding() ? needed : std::min(slack_, needed);
    if (slack_ > 0) ImGui::Dummy({1, f(slack_)});
    if (next != scroll) ImGui::SetScrollY(f(next));
    ImGui::EndChild();
    ImGui::PopStyleColor();
    ImGui::PopStyleVar(3);

    if (-scroll != lastOffset_) {
        model_.scrollOffsetChanged(-scroll);
        lastOffset_ = -scroll;
    }

    // The hint fades in and out in its band; it is drawn on the window's list and takes no input.
    const double target = model_.hintShown() ? 1 : 0;
    const double step = hintFadeSeconds > 0 ? dt / hintFadeSeconds : 1;
    hintOpacity_ = target > hintOpacity_ ? std::min(target, hintOpacity_ + step) : std::max(target, hintOpacity_ - step);
    if (!model_.overflowing()) hintOpacity_ = 0;  // content that fits loses the hint at once
    if (hintOpacity_ <= 0) return;
    ImFont* font = Fonts::get(9, FontWeight::bold, true);
    const std::string text = "\u25BE more";
    const float w = Fonts::measure(font, text).x;
    Fonts::draw(ImGui::GetWindowDrawList(), font,
                {f(rect.x + (rect.w - w) / 2), f(rect.bottom() - ScrollHostModel::hintBand + 2)},
                Fonts::color(withOpacity(AppTheme::labelMuted, hintOpacity_)), text);
}

}  // namespace bm
