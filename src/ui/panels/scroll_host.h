#pragma once
// The vertical scroll area every settings panel is shown in, with a fade and a "▾ more" hint
// over the bottom edge while more of the panel lies below. What a panel opens or reveals is
// scrolled into view here, for every panel alike.

#include "ui/panels/ui_types.h"

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace bm {

// The measurements and the hint rule, apart from drawing (tested as a table).
struct ScrollHostModel {
    double contentHeight = 0;
    double viewportHeight = 0;
    bool scrolledToBottom = false;

    // Content taller than the view by more than a point, once the view has a height.
    bool overflowing() const { return viewportHeight > 0 && contentHeight > viewportHeight + 1; }
    // offset: the content's top edge relative to the visible top (0 at the top, negative when scrolled).
    void scrollOffsetChanged(double offset) {
        scrolledToBottom = overflowing() && offset + contentHeight <= viewportHeight + 2;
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
// new rows through that action too. A tap on a choice moves nothing: the next pick is made where
// the pointer is. An error line (a name starting "error") is scrolled into view whenever it appears, the
// panel's first frame included, with the row above it (the button that failed).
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
    void personScrolled() { armed_ = false; }
    bool armed() const { return armed_; }

    // The scroll that brings [top, bottom] into [viewTop, viewBottom] with `keepTop` (above it)
    // in view too: the bottom at the view's foot, or `keepTop` at its head when both do not fit
    // (as long as a third of the view still shows what is new; else that from its own head).
    // `actionBottom`, when given, must be in view as well: the kept row goes first, then the
    // head of what is new; the action is never left below the view.
    static double scrollToShow(double keepTop, double top, double bottom, double viewTop, double viewBottom,
                               std::optional<double> actionBottom = std::nullopt);

private:
    std::set<std::string> last_;
    bool armed_ = false;
    bool throughAction_ = false;  // the tap opened a sub-panel
    int subPanelIn_ = -1;         // updates until the tapped opener's sub-panel is drawn (-1: none due)
    std::string anchor_;
};

class PanelScrollHost {
public:
    static constexpr double fadeHeight = 22, hintFadeSeconds = 0.15;
    static constexpr double hintLineHeight = 9 + 4 + 3;  // the hint's solid strip at the foot
    // Draws `content` (which lays out rows `width` wide at the ImGui cursor, names what it drew
    // in `shown` and the roles of those that declare one in `roles`) scrolled inside `rect`;
    // `dt` is the frame's time for the hint's fade.
    using Content = std::function<void(double width, RevealTracker::Rects& shown, RevealTracker::Roles& roles)>;
    void draw(const UIRect& rect, const Content& content, double dt);
    const ScrollHostModel& model() const { return model_; }
    const RevealTracker& reveal() const { return reveal_; }
    // Another panel's rows from the next frame on: none of them was tapped or is new to it.
    void contentReplaced() { reveal_ = {}; }
    double hintOpacity() const { return hintOpacity_; }

private:
    ScrollHostModel model_;
    RevealTracker reveal_;
    double lastOffset_ = 1;  // not a real offset: the first measurement counts as a change
    double hintOpacity_ = 0;
};

}  // namespace bm
