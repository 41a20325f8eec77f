#pragma once
// The settings-panel container: shows the panel named by AppState.activePanel as a 280-pt column
// at the right edge of the display area, sliding in and out in 0.2 s. While a panel is open an
// invisible backdrop over the rest of the display area closes it on a click, and the panel
// closes by itself 3 s after the pointer has left it (unless it comes back).
//
// Panels plug in through the factory the application gives (ui/registry/), so this kit names no
// concrete panel. A panel object is created when its panel is opened and destroyed when it is
// closed or replaced, so its own view state (row edits, scroll position) starts afresh each time.

#include "state/settings_enums.h"
#include "ui/panels/panel_rows.h"
#include "ui/panels/scroll_host.h"
#include "ui/panels/ui_types.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace bm {

class AppState;
class DisplayEngine;

// One settings panel's content.
class PanelView {
public:
    virtual ~PanelView() = default;
    // Lays the panel's rows out top to bottom; called every frame while the panel is shown.
    virtual void draw(PanelRows& rows) = 0;
    // What the last draw showed, by name ("row:<label>", "button:<word>", "error", ...): where a
    // tap lands and what is new, so what a tap opens is scrolled into view (ui/panels/scroll_host.h).
    virtual const std::map<std::string, UIRect>& hitRects() const;
    // The roles of those rows that declare one (a pick among choices, an opened block's action);
    // the others open.
    virtual const std::map<std::string, RevealRole>& revealRoles() const;
};

// Makes the view of a panel case (a placeholder naming it for panels not built yet).
using PanelFactory = std::function<std::unique_ptr<PanelView>(SettingsPanel, AppState&, DisplayEngine*)>;

// The placeholder of a panel or page that is not there yet.
class PlaceholderPanel : public PanelView {
public:
    explicit PlaceholderPanel(std::string title) : title_(std::move(title)) {}
    void draw(PanelRows& rows) override;
    static bool isPlaceholder(const PanelView* v) { return dynamic_cast<const PlaceholderPanel*>(v) != nullptr; }

private:
    std::string title_;
};

class SettingsPanelContainer {
public:
    static constexpr double dismissDelay = 3.0, slideSeconds = 0.2;

    SettingsPanelContainer(AppState& appState, DisplayEngine* engine, PanelFactory makePanel);
    ~SettingsPanelContainer();

    // --- the rules (tested without drawing); `now` in seconds of the UI clock ---------------
    void backdropClick();
    void pointerEntered();
    void pointerLeft(double now);
    // Runs the auto-close when its time has come, follows activePanel (creating and dropping
    // panel objects) and moves the slide.
    void update(double now, double dt);
    bool dismissPending() const { return dismissAt_.has_value(); }
    // The panel whose content is shown (also while it slides out), if any.
    std::optional<SettingsPanel> shownPanel() const { return shown_; }
    PanelView* view() const { return view_.get(); }
    // The scroll area the shown panel is drawn in (its measurements and the "more" hint).
    const PanelScrollHost* scrollHost() const { return host_.get(); }
    // 0: hidden, 1: fully in.
    double slide() const { return slide_; }

    // --- drawing ---------------------------------------------------------------------------------
    // The column's rectangle at the current slide position.
    UIRect columnRect(const UIRect& column) const;
    // Backdrop over `displayArea` and the column (its full-in rectangle `column`).
    void draw(const UIRect& displayArea, const UIRect& column, double now);
    bool pointerInside() const { return pointerInside_; }

private:
    AppState& appState_;
    DisplayEngine* engine_;
    PanelFactory makePanel_;
    std::optional<SettingsPanel> shown_;
    std::unique_ptr<PanelView> view_;
    std::unique_ptr<PanelRows> rows_;
    std::unique_ptr<PanelScrollHost> host_;
    std::optional<double> dismissAt_;
    double slide_ = 0;
    double lastDt_ = 0;
    bool pointerInside_ = false;
};

}  // namespace bm
