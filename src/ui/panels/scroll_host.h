#pragma once
// The vertical scroll area every settings panel is shown in, with a "▾ more" hint at its foot
// while more of the panel lies below. What a panel opens or reveals is scrolled into view here,
// and the wheel scrolls it where no row takes the wheel, for every panel alike.

#include "ui/panels/ui_types.h"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace bm {

// The measurements and the hint rule, apart from drawing (tested as a table).
struct ScrollHostModel {
    // The hint's line (9-point text, 4 above, 3 below): a band of its own at the foot of a panel
    // that overflows, so it never lies over a row. It stays, empty, while the end is in view, so
    // the rows do not move as the hint comes and goes.
    static constexpr double hintBand = 9 + 4 + 3;

    double contentHeight = 0;
    double viewportHeight = 0;  // the whole area, the band included
    bool scrolledToBottom = false;
    double offset = 0;  // as last measured (below)

    // Content taller than the view by more than a point, once the view has a height.
    bool overflowing() const { return viewportHeight > 0 && contentHeight > viewportHeight + 1; }
    // The height the rows are seen in: the area less the hint's band while the content overflows.
    double rowsHeight() const { return overflowing() ? std::max(0.0, viewportHeight - hintBand) : viewportHeight; }
    // The offset: the content's top edge relative to the visible top (0 at the top, negative
    // when scrolled).
    void scrollOffsetChanged(double to) {
        offset = to;
        scrolledToBottom = overflowing() && offset + contentHeight <= rowsHeight() + 2;
    }
    bool hintShown() const { return overflowing() && !scrolledToBottom; }
};

// Keeps in view what a panel opens. A panel's rows are the named rectangles it drew this frame;
// a name not drawn the frame before is a new row. Rows may declare a role (RevealRole); a row
// that declares none is an opener. After a tap on an opener, new rows (a browser, a sub-panel, a
// row a toggle shows, results that come in later) are scrolled into view with the tapped row
// kept in view above them where there is room, until the person scrolls or taps again. A tap on
// a sub-panel's opener (a row of a list of them) shows its sub-panel, the rows below that list,
// new or not, through the sub-panel's action (the first action at or below its head), and later
// new rows through that action too. A tap on a choice keeps the tapped row where it is, whatever
// rows the pick adds or removes above or below it, until the person scrolls or taps again: the
// next pick is made where the pointer is. An error line (a name starting "error") is scrolled
// into view whenever it appears, the panel's first frame included, with the row above it (the
// button that failed).
class RevealTracker {
public:
    using Rects = std::map<std::string, UIRect>;
    // The roles rows declare, by name; a row without an entry is an opener.
    using Roles = std::map<std::string, RevealRole>;
    // This frame's rows and the visible band (screen points): how far to scroll (points, down
    // positive) to show what is new; 0 when nothing is.
    double update(const Rects& rows, double viewTop, double viewBottom, const Roles& roles = {});
    // A tap released at (x, y) on this frame's rows: the smallest row under it is kept in view;
    // the smallest under it that declares a role says what the tap was.
    void tapped(const Rects& rows, double x, double y, const Roles& roles = {});
    // The person scrolled the panel: what comes later stays where it is.
    void personScrolled() {
        armed_ = false;
        held_.reset();
    }
    bool armed() const { return armed_; }
    // A picked choice is kept where it was tapped.
    bool holding() const { return held_.has_value(); }

    // The scroll that brings [top, bottom] into [viewTop, viewBottom] with `keepTop` (above it)
    // in view too: the bottom at the view's foot, or `keepTop` at its head when both do not fit
    // (as long as a third of the view still shows what is new; else that from its own head).
    // `actionBottom`, when given, must be in view as well: the kept row goes first, then the
    // head of what is new; the action is never left below the view.
    static double scrollToShow(double keepTop, double top, double bottom, double viewTop, double viewBottom,
                               std::optional<double> actionBottom = std::nullopt);

private:
    // How far to scroll to show what is new (the reveal rules above); 0 when nothing is.
    double reveal(const Rects& rows, double viewTop, double viewBottom, const Roles& roles);
    struct Held {
        std::string row;
        std::optional<double> y;  // its top relative to the view's, from the frame of the tap
    };
    std::optional<Held> held_;
    std::set<std::string> last_;
    bool armed_ = false;
    bool throughAction_ = false;  // the tap opened a sub-panel
    int subPanelIn_ = -1;         // updates until the tapped opener's sub-panel is drawn (-1: none due)
    std::string anchor_;
};

// One wheel notch acts on one thing. A control in a panel that steps with the wheel takes the
// frame's notch through this, for the ImGui item just submitted: the notch while the pointer is
// on the item (0 otherwise), and the panel around it then does not scroll with it. The panel
// scrolls with a notch no control took.
float takeWheel();

class PanelScrollHost {
public:
    static constexpr double hintFadeSeconds = 0.15;
    // Draws `content` (which lays out rows `width` wide at the ImGui cursor, names what it drew
    // in `shown` and the roles of those that declare one in `roles`) scrolled inside `rect`;
    // `dt` is the frame's time for the hint's fade.
    using Content = std::function<void(double width, RevealTracker::Rects& shown, RevealTracker::Roles& roles)>;
    void draw(const UIRect& rect, const Content& content, double dt);
    const ScrollHostModel& model() const { return model_; }
    const RevealTracker& reveal() const { return reveal_; }
    // Another panel's rows from the next frame on: none of them was tapped or is new to it.
    void contentReplaced() {
        reveal_ = {};
        slack_ = 0;
    }
    double hintOpacity() const { return hintOpacity_; }

private:
    ScrollHostModel model_;
    RevealTracker reveal_;
    double lastOffset_ = 1;  // not a real offset: the first measurement counts as a change
    // Room below the content's end, so that a picked row stays put when the rows below it go;
    // it shrinks as the person scrolls up and does not come back.
    double slack_ = 0;
    double hintOpacity_ = 0;
};

}  // namespace bm
