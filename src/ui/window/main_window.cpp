/*
 * Builds one frame of the window's ImGui layer and passes keys to the router or the page. The
 * constructor makes the first page and the front panel and subscribes to the display mode. After
 * that the caller gets the rectangles from layout and hands them to draw, which updates the
 * panels, brings the page object in step with the mode, paints the background overlays and then
 * opens one undecorated ImGui window per region. Page, front panel and auxiliary column are owned
 * here and made by the factories in views_.
 */
#include "ui/window/main_window.h"

#include "state/app_state.h"
#include "ui/imgui/fonts.h"
#include "ui/panels/formatters.h"
#include "ui/window/status_views.h"
#include "ui/window/tab_bar.h"

#include <imgui.h>

namespace bm {
namespace {
// An undecorated ImGui window exactly over `r` that draws nothing itself.
bool beginRegion(const char* name, const UIRect& r) {
    ImGui::SetNextWindowPos({f(r.x), f(r.y)});
    ImGui::SetNextWindowSize({f(r.w), f(r.h)});
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
    const bool open = ImGui::Begin(name, nullptr,
                                   ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground |
                                       ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoMove |
                                       ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoBringToFrontOnFocus);
    // Begin reads the padding and border when it is called, so both can be popped right after it.
    // ImGui needs a matching End even when Begin returns false, which is why the callers put End
    // outside their if.
    ImGui::PopStyleVar(2);
    return open;
}
}  // namespace

// Members are initialised in the order the header declares them. screenshot_ and views_ come
// before toolbar_, panels_, page_ and frontPanel_, which read them instead of the parameters
// already moved from. The page and front-panel factories are called here, so both must be set.
MainWindow::MainWindow(AppState& appState, DisplayEngine* engine, WindowViews views, std::function<bool()> screenshot,
                       std::function<double()> clock, std::string version)
    : appState_(appState),
      engine_(engine),
      views_(std::move(views)),
      screenshot_(std::move(screenshot)),
      clock_(std::move(clock)),
      toolbar_(screenshot_),
      panels_(appState, engine, views_.panel),
      version_(std::move(version)),
      page_(views_.page(appState.displayMode.get(), appState, engine)),
      pageMode_(appState.displayMode.get()),
      frontPanel_(views_.frontPanel(appState, engine)) {
    // Every change of display mode, whoever writes it: leaving CHIRP stops the chirp sounder.
    // (Delivered before the new value is stored, so get() is still the old mode.)
    displayModeWatch_ = appState_.displayMode.subscribe([this](const DisplayMode& next) {
        const DisplayMode old = appState_.displayMode.get();
        // Writing the same mode again is not a change and does nothing here.
        if (old != next) TabBar::onDisplayModeChange(appState_, old, next);
    });
}

MainWindow::~MainWindow() = default;

WindowLayout MainWindow::layout(double w, double h) const { return computeLayout(w, h, LayoutInputs::of(appState_)); }

bool MainWindow::keyDown(const KeyPress& key, bool textFieldFocused) {
    // Read before the router runs, because the space bar may change it. runAsked then goes out
    // just for a press that asked for a start, not for one that stopped a run.
    const bool wasRunning = appState_.isRunning.get();
    if (KeyRouter::handleKeyDown(appState_, key, textFieldFocused, screenshot_)) {
        if (key.character == U' ' && !wasRunning && frontPanel_) frontPanel_->runAsked();
        return true;
    }
    // What the router leaves goes on to the page (the 3-D views take their keys there).
    SlotView* p = textFieldFocused ? nullptr : currentPage();
    return p && p->keyDown(key);
}

SlotView* MainWindow::currentPage() {
    // A change of display mode replaces the page object (its state starts afresh).
    if (pageMode_ != appState_.displayMode.get()) {
        // The old page is destroyed before the new one is made, so the two never exist together.
        // pageMode_ is stored even when the factory returns null, so the factory is not called
        // again on each frame.
        page_.reset();
        pageMode_ = appState_.displayMode.get();
        page_ = views_.page(pageMode_, appState_, engine_);
    }
    return page_.get();
}

void MainWindow::drawPlaceholder(ImDrawList* list, const UIRect& r, std::string_view name, bool opaque) {
    if (r.w <= 0 || r.h <= 0) return;
    if (opaque) list->AddRectFilled({f(r.x), f(r.y)}, {f(r.right()), f(r.bottom())}, Fonts::color(AppTheme::gridAreaBg));
    ImFont* title = Fonts::get(16, FontWeight::bold, false);
    ImFont* body = Fonts::get(11, FontWeight::regular, false);
    const std::string line2 = "not available yet";
    const ImVec2 ts = Fonts::measure(title, name), bs = Fonts::measure(body, line2);
    // Padding: 16 on either side of the wider text; 10 above, 8 between the lines and 10 below
    // make the 28.
    const double boxW = std::max(ts.x, bs.x) + 32, boxH = ts.y + bs.y + 28;
    const double bx = r.x + (r.w - boxW) / 2, by = r.y + (r.h - boxH) / 2;
    list->PushClipRect({f(r.x), f(r.y)}, {f(r.right()), f(r.bottom())}, true);
    list->AddRectFilled({f(bx), f(by)}, {f(bx + boxW), f(by + boxH)}, Fonts::color(withOpacity(AppTheme::panelBg, 0.9)), 6);
    list->AddRect({f(bx), f(by)}, {f(bx + boxW), f(by + boxH)}, Fonts::color(AppTheme::dividerColor), 6);
    Fonts::draw(list, title, {f(bx + (boxW - ts.x) / 2), f(by + 10)}, Fonts::color(AppTheme::traceGold), name);
    Fonts::draw(list, body, {f(bx + (boxW - bs.x) / 2), f(by + 18 + ts.y)}, Fonts::color(AppTheme::labelMuted), line2);
    list->PopClipRect();
}

void MainWindow::draw(const WindowLayout& l, double dt) {
    const double now = clock_ ? clock_() : 0;
    panels_.update(now, dt);
    const DisplayPlan& plan = l.plan;
    // Must come before the first use of page_ below, which could otherwise be the page of the mode
    // just left.
    currentPage();

    // Display-area overlays and page placeholders sit on the background list: above the GPU
    // views, below every window, and they take no input.
    ImDrawList* bg = ImGui::GetBackgroundDrawList();
    if (l.spectrumPane && plan.markerReadout) MarkerReadout::draw(bg, *l.spectrumPane, appState_);
    views_.overlays(bg, l, appState_);
    if (!plan.page.empty() && !page_) {
        // Pages over a live underlay let it show around their notice; the others stand alone.
        drawPlaceholder(bg, l.page, plan.page, !plan.underlay || plan.underlayOpacity == 0);
    }
    if (page_) {
        if (beginRegion("##page", l.page)) page_->draw(l.page, dt);
        ImGui::End();
    }
    // The auxiliary column lives while it is shown; its histories start afresh each time.
    if (!l.auxColumn) {
        aux_.reset();
    } else {
        // The result is used without a test for null, so this factory has to return a view.
        if (!aux_) aux_ = views_.auxColumn(appState_, engine_);
        if (beginRegion("##auxColumn", *l.auxColumn)) aux_->draw(*l.auxColumn, dt);
        ImGui::End();
    }

    if (beginRegion("##statusStrip", l.statusStrip))
        StatusStrip::draw(ImGui::GetWindowDrawList(), l.statusStrip, appState_, version_);
    ImGui::End();

    if (beginRegion("##tabBar", l.tabBar)) {
        ImDrawList* list = ImGui::GetWindowDrawList();
        TabBar::draw(list, l.tabBar, appState_);
        for (const auto& c : TabBar::cells(l.tabBar, appState_)) {
            ImGui::SetCursorScreenPos({f(c.rect.x), f(c.rect.y)});
            // All tabs use the same button label, so the mode is pushed to keep their IDs apart.
            // The width is tested first because InvisibleButton asserts on a zero size; the pop
            // stands outside that test to keep the ID stack balanced.
            ImGui::PushID(static_cast<int>(c.mode));
            if (c.rect.w > 0 && ImGui::InvisibleButton("##tab", {f(c.rect.w), f(c.rect.h)})) TabBar::onTabTap(appState_, c.mode);
            ImGui::PopID();
        }
    }
    ImGui::End();

    if (beginRegion("##frontPanel", l.frontPanel)) {
        ImDrawList* list = ImGui::GetWindowDrawList();
        // Painted here because the region itself draws nothing; the placeholder is then called
        // with opaque false and keeps this colour.
        list->AddRectFilled({f(l.frontPanel.x), f(l.frontPanel.y)}, {f(l.frontPanel.right()), f(l.frontPanel.bottom())},
                            Fonts::color(AppTheme::panelBg));
        if (frontPanel_)
            frontPanel_->draw(l.frontPanel, dt);
        else
            drawPlaceholder(list, l.frontPanel, "FRONT PANEL", false);
    }
    ImGui::End();

    if (beginRegion("##statusBar", l.statusBar)) StatusBar::draw(ImGui::GetWindowDrawList(), l.statusBar, appState_);
    ImGui::End();

    if (beginRegion("##toolbar", l.toolbar)) toolbar_.draw(ImGui::GetWindowDrawList(), l.toolbar, appState_, now);
    ImGui::End();

    // Called after the last End, so the panels do not nest in the toolbar's region.
    panels_.draw(l.displayStack, l.panelColumn, now);
}

}  // namespace bm
