#include "ui/panels/panel_container.h"

#include "state/app_state.h"
#include "ui/imgui/fonts.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace bm {

const std::map<std::string, UIRect>& PanelView::hitRects() const {
    static const std::map<std::string, UIRect> none;
    return none;
}

const std::map<std::string, RevealRole>& PanelView::revealRoles() const {
    static const std::map<std::string, RevealRole> none;
    return none;
}

void PlaceholderPanel::draw(PanelRows& rows) {
    rows.section(title_);
    rows.info("Status", "not available yet");
    rows.note("This panel is not part of this build yet.");
}

SettingsPanelContainer::SettingsPanelContainer(AppState& appState, DisplayEngine* engine, PanelFactory makePanel)
    : appState_(appState), engine_(engine), makePanel_(std::move(makePanel)) {}

SettingsPanelContainer::~SettingsPanelContainer() = default;

void SettingsPanelContainer::backdropClick() {
    dismissAt_.reset();
    appState_.activePanel = std::nullopt;
}

void SettingsPanelContainer::pointerEntered() { dismissAt_.reset(); }

void SettingsPanelContainer::pointerLeft(double now) { dismissAt_ = now + dismissDelay; }

void SettingsPanelContainer::update(double now, double dt) {
    lastDt_ = dt;
    // The auto-close closes whatever panel is open when it runs.
    if (dismissAt_ && now >= *dismissAt_) {
        dismissAt_.reset();
        appState_.activePanel = std::nullopt;
    }
    const auto active = appState_.activePanel.get();
    if (active) {
        if (shown_ != active) {
            // Closed to open slides in; open to open swaps the content in place.
            if (!shown_) host_ = std::make_unique<PanelScrollHost>();
            host_->contentReplaced();
            shown_ = active;
            view_ = makePanel_(*active, appState_, engine_);
            rows_ = std::make_unique<PanelRows>();
        }
        slide_ = std::min(1.0, slide_ + dt / slideSeconds);
    } else if (shown_) {
        slide_ = std::max(0.0, slide_ - dt / slideSeconds);
        if (slide_ <= 0) {
            shown_.reset();
            view_.reset();
            rows_.reset();
            host_.reset();
            pointerInside_ = false;
            // A timer armed while the panel was open ends with it: the next opening starts clean.
            dismissAt_.reset();
        }
    }
}

UIRect SettingsPanelContainer::columnRect(const UIRect& column) const {
    // Ease in and out over the slide.
    const double t = slide_;
    const double eased = t * t * (3 - 2 * t);
    UIRect r = column;
    r.x += (1 - eased) * column.w;
    return r;
}

void SettingsPanelContainer::draw(const UIRect& area, const UIRect& column, double now) {
    // Too small to hold a row (a window shrunk to nothing): nothing to draw or click.
    if (!shown_ || area.w < 1 || area.h < 1 || column.w < 1) return;
    auto f = [](double d) { return static_cast<float>(d); };
    ImGui::SetNextWindowPos({f(area.x), f(area.y)});
    ImGui::SetNextWindowSize({f(area.w), f(area.h)});
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
    ImGui::Begin("##settingsPanel", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoScrollWithMouse);
    const UIRect col = columnRect(column);
    // The backdrop: everything of the display area left of the column takes the click.
    if (appState_.activePanel.get()) {
        const double bw = std::max(0.0, col.x - area.x);
        if (bw > 0) {
            ImGui::SetCursorScreenPos({f(area.x), f(area.y)});
            if (ImGui::InvisibleButton("##backdrop", {f(bw), f(area.h)})) backdropClick();
        }
    }
    ImDrawList* list = ImGui::GetWindowDrawList();
    list->AddRectFilled({f(col.x), f(col.y)}, {f(col.right()), f(col.bottom())}, Fonts::color(AppTheme::panelBgOpaque));
    host_->draw(col, [&](double width, RevealTracker::Rects& shown, RevealTracker::Roles& roles) {
        rows_->begin(width);
        view_->draw(*rows_);
        shown = rows_->shownRows();
        for (const auto& entry : view_->hitRects()) shown.insert_or_assign(entry.first, entry.second);
        roles = view_->revealRoles();
    }, lastDt_);
    ImGui::End();
    ImGui::PopStyleVar(2);

    // Hover of the column arms and disarms the auto-close. Only the part of the sliding column
    // inside its full-in place counts: the rest lies under the toolbar, and the pointer that
    // just opened the panel from there is on the toolbar, not on the panel (it would otherwise
    // "leave" the panel as it slides past and close it 3 s later).
    const ImVec2 m = ImGui::GetIO().MousePos;
    const bool inside = col.contains(m.x, m.y) && column.contains(m.x, m.y);
    if (inside && !pointerInside_) pointerEntered();
    if (!inside && pointerInside_) pointerLeft(now);
    pointerInside_ = inside;
}

}  // namespace bm
