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
    bool shown = true;  // whole on screen; one that is not is neither drawn nor clicked
};

// The whole column (13 buttons and their gaps) and the top inset fit the toolbar's height.
bool fits(const UIRect& toolbar);
double contentHeight();
// A column that does not fit shows whole buttons only, from the `first` on, and a cue at each
// end it cuts: an arrow in room of its own that no shown button reaches, which scrolls the
// column a button that way when clicked. The first button it may start at is
// 0 … lastFirst() (0 when it fits).
inline constexpr double cueHeight = 18;
int lastFirst(const UIRect& toolbar);
int clampFirst(const UIRect& toolbar, int first);
struct Cue {
    UIRect rect;
    bool up = false;  // at the top: the column scrolls back up
};
std::vector<Cue> cues(const UIRect& toolbar, int first);
// The buttons top to bottom with their rectangles inside `toolbar`, the column starting at button
// `first`; those before it stand above the toolbar and those past the room below, unshown.
std::vector<Button> buttons(const AppState& a, const UIRect& toolbar, bool photoFlash, int first = 0);
// "SRC — Shortcut: S"; the label alone when no key of the window opens it.
std::string tooltip(std::string_view label, std::string_view key);
}  // namespace Toolbar

// The toolbar's own state: the PHOTO highlight and where a short column starts.
class InstrumentToolbar {
public:
    // screenshot: saves the window; true when the file was written.
    explicit InstrumentToolbar(std::function<bool()> screenshot) : screenshot_(std::move(screenshot)) {}
    // A click on a button (by index of Toolbar::buttons); `now` in seconds of the UI clock.
    void click(AppState& a, const Toolbar::Button& b, double now);
    bool photoFlash(double now) const { return flashUntil_ && now < *flashUntil_; }
    // Draws the column and handles clicks, hover tooltips and the wheel over it (a notch moves
    // the column a button).
    void draw(ImDrawList* list, const UIRect& toolbar, AppState& a, double now);
    int first = 0;  // the first button shown

private:
    std::function<bool()> screenshot_;
    std::optional<double> flashUntil_;
    bool flashUnseen_ = false;  // set by a click, cleared by the first draw after it
    float wheel_ = 0;           // turns of a fine wheel short of a notch
};

}  // namespace bm
