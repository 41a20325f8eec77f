/*
 * Connects each camera page to its GPU coordinator, its input surface and its ImGui overlays. draw
 * rebuilds area_ from the page rectangle and the panels it paints, and pointerEvent tests presses
 * and wheel turns against it, so input is judged by the layout of the last draw. The camera
 * controls take the view's size from the same bounds. A page must have been drawn once before it
 * accepts a press or a wheel turn, since area_ starts out covered.
 */
#include "ui/waterfall3d/waterfall3d_pages.h"

#include "engine/display_engine.h"
#include "state/app_state.h"
#include "ui/imgui/fonts.h"
#include "ui/panels/formatters.h"
#include "ui/waterfall3d/camera_buttons.h"
#include "ui/waterfall3d/overlays.h"

#include <imgui.h>

namespace bm {
namespace {

ImVec2 v2(double x, double y) { return {f(x), f(y)}; }

ImFont* mono(double size, bool bold) { return Fonts::get(static_cast<float>(size), bold ? FontWeight::bold : FontWeight::regular, true); }

double textWidth(const std::string& text, double size) { return cameraTextWidth(text, size); }

void centredText(ImDrawList* list, ImFont* font, double cx, double cy, ImU32 col, const std::string& text) {
    const ImVec2 s = Fonts::measure(font, text);
    Fonts::draw(list, font, v2(cx - s.x / 2, cy - s.y / 2), col, text);
}

// Paints a button panel (its rectangles block the view's pointer input) and runs the action of
// a clicked button.
void paintPanel(ImDrawList* list, const CameraPanel& p, AppState& a, bool nudge, PageArea& area) {
    // Button ids restart at 0 in each panel; this outer id keeps the nudge and preset buttons
    // apart for ImGui.
    ImGui::PushID(nudge ? "nudge" : "presets");
    // A panel without width has no backing, so its buttons alone block the view and the gaps
    // between them stay free for dragging.
    if (p.panel.w > 0) area.blockers.push_back(p.panel);
    for (const CameraButton& b : p.buttons) area.blockers.push_back(b.rect);
    if (p.panel.w > 0) {
        list->AddRectFilled(v2(p.panel.x, p.panel.y), v2(p.panel.right(), p.panel.bottom()), Fonts::color(AppTheme::panelBgOpaque), 6);
        list->AddRect(v2(p.panel.x, p.panel.y), v2(p.panel.right(), p.panel.bottom()), Fonts::color(AppTheme::dividerColor), 6);
    }
    for (const UIRect& d : p.dividers)
        list->AddRectFilled(v2(d.x, d.y), v2(d.right(), d.bottom()),
                            Fonts::color(nudge ? AppTheme::dividerColor : withOpacity(AppTheme::dividerColor, 0.6)));
    for (const CameraCaption& c : p.captions)
        centredText(list, mono(8, false), c.rect.x + c.rect.w / 2, c.rect.y + c.rect.h / 2, Fonts::color(AppTheme::labelMuted), c.text);
    int id = 0;
    for (const CameraButton& b : p.buttons) {
        const ImVec2 lo = v2(b.rect.x, b.rect.y), hi = v2(b.rect.right(), b.rect.bottom());
        using Look = CameraButton::Look;
        const float radius = b.look == Look::nudge ? 3.0f : 4.0f;
        ThemeColor bg = AppTheme::panelBgOpaque, outline = AppTheme::dividerColor;
        if (b.look == Look::nudge) bg = AppTheme::gridAreaBg;
        if (b.look == Look::on) {
            bg = withOpacity(AppTheme::traceGold, 0.15);
            outline = withOpacity(AppTheme::traceGold, 0.6);
        }
        list->AddRectFilled(lo, hi, Fonts::color(bg), radius);
        if (b.outlined) list->AddRect(lo, hi, Fonts::color(outline), radius);
        centredText(list, mono(b.look == Look::nudge ? 12 : 10, true), b.rect.x + b.rect.w / 2, b.rect.y + b.rect.h / 2,
                    Fonts::color(b.textColor), b.text);
        // The button is painted by hand above; the invisible one laid over it supplies the click
        // and the hover.
        ImGui::SetCursorScreenPos(lo);
        ImGui::PushID(id++);
        // The action runs in the middle of painting, after this panel was laid out, so a changed
        // button look shows from the next draw on.
        if (ImGui::InvisibleButton("##camera", v2(b.rect.w, b.rect.h)) && b.action) b.action(a);
        // Passed through %s so that a percent sign in the help text is not read as a format.
        if (ImGui::IsItemHovered() && !b.help.empty()) ImGui::SetTooltip("%s", b.help.c_str());
        ImGui::PopID();
    }
    ImGui::PopID();
}

std::pair<double, double> sizeOf(const UIRect& r) { return {r.w, r.h}; }

// Has to run before paintPanel, which appends to the blockers; without the clear, the rectangles
// of earlier frames would pile up.
void beginArea(PageArea& area, const UIRect& r) {
    area.bounds = r;
    area.blockers.clear();
    // The flag keeps the page counted as hovered while an ImGui item is held down. With another
    // ImGui window under the pointer both tests normally fail, so input meant for that window does
    // not move the camera.
    area.uncovered = ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem) || !ImGui::GetIO().WantCaptureMouse;
}

}  // namespace

bool PageArea::free(double x, double y) const {
    if (!uncovered || !bounds.contains(x, y)) return false;
    for (const UIRect& b : blockers)
        if (b.contains(x, y)) return false;
    return true;
}

// Measures the regular weight, while paintPanel draws button texts in bold; the widths agree as
// long as both weights have the same advance.
double cameraTextWidth(const std::string& text, double size) { return Fonts::measure(mono(size, false), text).x; }

// --- 3-D page -----------------------------------------------------------------------------

Waterfall3DPage::Waterfall3DPage(AppState& appState, DisplayEngine* engine) : appState_(appState) {
    // Without an engine there is no coordinator and drawGpu returns false, but the overlays and
    // camera controls are still set up.
    if (engine) coordinator_ = std::make_unique<Waterfall3DCoordinator>(*engine, appState);
    // The size is looked up through area_ when it is asked for, because the bounds are not known
    // before the first draw. The lambda holds `this`, so the page must stay at its address while
    // view_ can call it.
    installCameraControls(view_, appState, [this] { return sizeOf(area_.bounds); });
}

bool Waterfall3DPage::drawGpu(const GpuViewport& drawable) {
    if (!coordinator_) return false;
    coordinator_->draw(drawable);
    return true;
}

bool Waterfall3DPage::keyDown(const KeyPress& key) { return view_.keyDown(key); }

void Waterfall3DPage::draw(const UIRect& r, double) {
    beginArea(area_, r);
    ImDrawList* list = ImGui::GetWindowDrawList();
    list->PushClipRect(v2(r.x, r.y), v2(r.right(), r.bottom()), true);
    AppState& a = appState_;
    if (a.wf3DFreqMarkersOn.get()) {
        ImFont* font = mono(9, false);
        for (const auto& l : Waterfall3DLabelOverlay::labels(a, r.w, r.h))
            centredText(list, font, r.x + l.centre.x, r.y + l.centre.y, Fonts::color(l.color), l.text);
    }
    paintPanel(list, Waterfall3DNudgeCluster::layout(r, textWidth), a, true, area_);
    if (a.wf3DShowHUD.get()) {
        ImFont* font = mono(10, false);
        const std::string text = Waterfall3DHUDOverlay::text(a);
        const ImVec2 s = Fonts::measure(font, text);
        // Padding of 10 points left and right and 6 above and below: a text of 200 by 12 gets a
        // box of 220 by 24. The box is not added to the blockers, so a drag can start on it.
        const ImVec2 lo = v2(r.x + 12, r.y + 12), hi = v2(r.x + 12 + s.x + 20, r.y + 12 + s.y + 12);
        list->AddRectFilled(lo, hi, Fonts::color(AppTheme::panelBgOpaque), 4);
        list->AddRect(lo, hi, Fonts::color(AppTheme::dividerColor), 4);
        Fonts::draw(list, font, v2(lo.x + 10, lo.y + 6), Fonts::color(AppTheme::labelMedium), text);
    }
    paintPanel(list, Waterfall3DResetOverlay::layout(a, r, textWidth), a, false, area_);
    list->PopClipRect();
}

void Waterfall3DPage::pointerEvent(const PointerEvent& e) {
    const CameraViewPoint p = area_.local(e.x, e.y);
    using Kind = PointerEvent::Kind;
    switch (e.kind) {
        case Kind::down:
            // A press must land on the free area, while moves and releases are passed on from
            // anywhere, so a drag can cross the buttons or leave the page and still be ended.
            if (!area_.free(e.x, e.y)) return;
            if (e.button == 0) view_.mouseDown(p, e.alt);
            else view_.rightMouseDown(p);
            break;
        case Kind::move: view_.mouseDragged(p); break;  // orbit, or pan with Alt or the right button
        case Kind::up: view_.mouseUp(); break;
        case Kind::wheel:
            // Ctrl is handed over as the `command` argument of scrollWheel.
            if (area_.free(e.x, e.y)) view_.scrollWheel(e.wheelX, e.wheelY, e.shift, e.ctrl);
            break;
    }
}

// --- spherical page -----------------------------------------------------------------------

SphericalWFPage::SphericalWFPage(AppState& appState, DisplayEngine* engine) : appState_(appState) {
    if (engine) coordinator_ = std::make_unique<SphericalWFCoordinator>(*engine, appState);
    installCameraControls(view_, appState, [this] { return sizeOf(area_.bounds); });
}

bool SphericalWFPage::drawGpu(const GpuViewport& drawable) {
    if (!coordinator_) return false;
    coordinator_->draw(drawable);
    return true;
}

bool SphericalWFPage::keyDown(const KeyPress& key) { return view_.keyDown(key); }

void SphericalWFPage::draw(const UIRect& r, double) {
    beginArea(area_, r);
    ImDrawList* list = ImGui::GetWindowDrawList();
    list->PushClipRect(v2(r.x, r.y), v2(r.right(), r.bottom()), true);
    AppState& a = appState_;
    if (a.sphereFreqLabelsOn.get()) {
        const auto pic = SphericalWFRingOverlay::draw(a, r.w, r.h);
        std::vector<ImVec2> pts;
        for (const auto& s : pic.strokes) {
            const ImU32 col = Fonts::color(s.color);
            for (const auto& path : s.subpaths) {
                // A point that is visible alone between two gaps arrives as a one-point path,
                // which has no segment to draw.
                if (path.size() < 2) continue;
                pts.clear();
                for (const auto& q : path) pts.push_back(v2(r.x + q.x, r.y + q.y));
                // Flags of 0 leave the line open; an unbroken ring still closes, because its last
                // point repeats the first.
                list->AddPolyline(pts.data(), static_cast<int>(pts.size()), col, 0, f(s.width));
                // AddPolyline has no round caps, so a disc of half the stroke's width goes on both
                // ends of each path: radius 3 for the 6-point demodulator arc.
                if (s.roundCaps)
                    for (const ImVec2& end : {pts.front(), pts.back()}) list->AddCircleFilled(end, f(s.width / 2), col);
            }
        }
        for (const auto& l : pic.labels)
            centredText(list, mono(9, l.semibold), r.x + l.centre.x, r.y + l.centre.y, Fonts::color(l.color), l.text);
    }
    paintPanel(list, SphericalWFNudgeCluster::layout(r, textWidth), a, true, area_);
    paintPanel(list, SphericalWFPresetOverlay::layout(a, r, textWidth), a, false, area_);
    list->PopClipRect();
}

void SphericalWFPage::pointerEvent(const PointerEvent& e) {
    const CameraViewPoint p = area_.local(e.x, e.y);
    using Kind = PointerEvent::Kind;
    switch (e.kind) {
        case Kind::down:
            // Only the left button starts or ends a drag here, so releasing another button
            // meanwhile does not reach mouseUp.
            if (e.button == 0 && area_.free(e.x, e.y)) view_.mouseDown(p);
            break;
        case Kind::move: view_.mouseDragged(p); break;
        case Kind::up:
            if (e.button == 0) view_.mouseUp();
            break;
        case Kind::wheel:
            if (area_.free(e.x, e.y)) view_.scrollWheel(e.wheelX, e.wheelY, e.shift, e.ctrl);
            break;
    }
}

}  // namespace bm
