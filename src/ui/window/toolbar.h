#pragma once
// The instrument toolbar: thirteen buttons down the right of the display row (eight panels, IQ
// output, ADS-B, AIS, PHOTO, SET), their looks, rectangles and tooltips.

#include "state/settings_enums.h"
#include "ui/panels/ui_types.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

struct ImDrawList;

namespace bm {

class AppState;

namespace Toolbar {
inline constexpr double buttonWidth = 66, buttonHeight = 44, spacing = 4, insetTop = 4, insetLeft = 6, insetRight = 3;
inline constexpr double flashSeconds = 0.3;

struct Button {
    std::string label;
    std::string tooltip;
    bool isActive = false;
    std::optional<SettingsPanel> panel;  // none: PHOTO
    UIRect rect;
};

// The buttons top to bottom with their rectangles inside `toolbar`, scrolled up by `scroll`
// points when the column does not fit (see fits()).
std::vector<Button> buttons(const AppState& a, const UIRect& toolbar, bool photoFlash, double scroll = 0);
// The whole column (13 buttons and their gaps) and the top inset fit the toolbar's height.
bool fits(const UIRect& toolbar);
double contentHeight();
// How far a column that does not fit scrolls (0 when it fits), and a scroll held inside that.
double scrollRange(const UIRect& toolbar);
double clampScroll(const UIRect& toolbar, double scroll);
// A column that does not fit shows where it is cut: a fade with an arrow across each end that
// hides buttons, which scrolls the column a button's pitch that way when clicked.
inline constexpr double cueHeight = 18;
struct Cue {
    UIRect rect;
    bool up = false;  // at the top: the column scrolls back up
};
std::vector<Cue> cues(const UIRect& toolbar, double scroll);
// "SRC — Shortcut: S"; the label alone when no key of the window opens it.
std::string tooltip(std::string_view label, std::string_view key);
}  // namespace Toolbar

// The toolbar's own state: the PHOTO highlight and the scroll position of a short column.
class InstrumentToolbar {
public:
    // screenshot: saves the window; true when the file was written.
    explicit InstrumentToolbar(std::function<bool()> screenshot) : screenshot_(std::move(screenshot)) {}
    // A click on a button (by index of Toolbar::buttons); `now` in seconds of the UI clock.
    void click(AppState& a, const Toolbar::Button& b, double now);
    bool photoFlash(double now) const { return flashUntil_ && now < *flashUntil_; }
    // Draws the column and handles clicks, hover tooltips and the wheel over it.
    void draw(ImDrawList* list, const UIRect& toolbar, AppState& a, double now);
    double scroll = 0;

private:
    std::function<bool()> screenshot_;
    std::optional<double> flashUntil_;
    bool flashUnseen_ = false;  // set by a click, cleared by the first draw after it
};

}  // namespace bm
