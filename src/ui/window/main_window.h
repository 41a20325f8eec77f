#pragma once
// The main window's ImGui part: status strip, tab bar, toolbar, front-panel slot, status bar, the
// overlays of the display area (marker readout), placeholders for pages not built yet, and the
// settings-panel container; plus the key router. The GPU views are drawn by the application
// into the rectangles of the same WindowLayout before this runs.

#include "state/published.h"
#include "ui/panels/panel_container.h"
#include "ui/window/key_router.h"
#include "ui/window/layout.h"
#include "ui/window/slot_views.h"
#include "ui/window/toolbar.h"

#include <functional>
#include <memory>
#include <string>

struct ImDrawList;

namespace bm {

class AppState;
class DisplayEngine;

// The concrete views the window shows, given by the application (ui/registry/) so that this
// kit names no page or panel. Each factory is called when its view is (re)entered.
struct WindowViews {
    using SlotFactory = std::function<std::unique_ptr<SlotView>(AppState&, DisplayEngine*)>;
    // The page of a display mode, or null while it is not built (a placeholder names it then).
    // Modes without a page of their own (COMBO, 2D, WATERFALL) give null too.
    std::function<std::unique_ptr<SlotView>(DisplayMode, AppState&, DisplayEngine*)> page;
    // The front panel under the tab bar, or null while it is not built.
    SlotFactory frontPanel;
    // The auxiliary analysis column, made each time the column is shown.
    SlotFactory auxColumn;
    // The labels, legend and readouts over the signal displays (they take no input).
    std::function<void(ImDrawList*, const WindowLayout&, const AppState&)> overlays;
    // The content of each settings panel.
    PanelFactory panel;
};

class MainWindow {
public:
    // views: the concrete pages and panels; screenshot: saves the window (true on success);
    // clock: seconds, monotonic; version: the program's version for the status strip.
    MainWindow(AppState& appState, DisplayEngine* engine, WindowViews views, std::function<bool()> screenshot,
               std::function<double()> clock, std::string version = {});
    ~MainWindow();

    WindowLayout layout(double widthPoints, double heightPoints) const;
    // Everything ImGui draws, between NewFrame and Render; dt in seconds since the last frame.
    void draw(const WindowLayout& layout, double dt);
    // A key-down the router may take; true when consumed.
    bool keyDown(const KeyPress& key, bool textFieldFocused);

    SettingsPanelContainer& panels() { return panels_; }
    // The page object of the current display mode (null: none or a placeholder).
    SlotView* page() const { return page_.get(); }
    // The page of the display mode as it is now, made afresh when the mode changed.
    SlotView* currentPage();
    // The display mode whose page objects currently exist.
    DisplayMode pageMode() const { return pageMode_; }
    InstrumentToolbar& toolbar() { return toolbar_; }
    SlotView* frontPanel() const { return frontPanel_.get(); }

private:
    void drawPlaceholder(ImDrawList* list, const UIRect& r, std::string_view name, bool opaque);

    AppState& appState_;
    DisplayEngine* engine_;
    WindowViews views_;
    std::function<bool()> screenshot_;
    std::function<double()> clock_;
    InstrumentToolbar toolbar_;
    SettingsPanelContainer panels_;
    Subscription displayModeWatch_;
    std::string version_;
    std::unique_ptr<SlotView> page_;
    DisplayMode pageMode_;
    std::unique_ptr<SlotView> frontPanel_;
    std::unique_ptr<SlotView> aux_;
};

}  // namespace bm
