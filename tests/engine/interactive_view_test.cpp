// Pointer gestures: the input state machine of the 2-D views, driven with synthetic events.
#include "engine/views/interactive_view.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bm {
namespace {

// Installs a handler for every callback that appends one line of text, so a test compares the
// order and the arguments of all calls with a single vector. Positions reach the handlers as
// fractions of the view: with the default 800 by 400, x = 600 is recorded as 0.75. The handlers
// capture `this`, so a copied or moved Recorder would still write into the first one's list.
struct Recorder {
    InteractiveView view;
    std::vector<std::string> calls;
    Recorder(double w = 800, double h = 400) {
        view.boundsWidth = w;
        view.boundsHeight = h;
        view.onScroll = [this](double d, unsigned m) { calls.push_back("scroll " + fmt(d) + " " + std::to_string(m)); };
        view.onDrag = [this](double dx, double dy) { calls.push_back("drag " + fmt(dx) + " " + fmt(dy)); };
        view.onDragEnd = [this] { calls.push_back("dragEnd"); };
        view.onRightDrag = [this](double dx, double dy) { calls.push_back("rdrag " + fmt(dx) + " " + fmt(dy)); };
        view.onDoubleClick = [this](double x) { calls.push_back("double " + fmt(x)); };
        view.onRightClick = [this](double x) { calls.push_back("right " + fmt(x)); };
        view.onCmdClick = [this](double x) { calls.push_back("cmd " + fmt(x)); };
        view.onMouseMove = [this](double x, double y) { calls.push_back("move " + fmt(x) + " " + fmt(y)); };
        view.onMouseExit = [this] { calls.push_back("exit"); };
    }
    static std::string fmt(double v) {
        char b[32];
        std::snprintf(b, sizeof b, "%g", v);
        return b;
    }
};

using EventLog = std::vector<std::string>;

TEST(InteractiveView, DragLocksToAnAxisAfterFivePoints) {
    Recorder r;
    r.view.mouseDown({100, 100}, 1, 0);
    r.view.mouseDragged({102, 100});
    r.view.mouseDragged({104, 100});
    // The first two moves bring the total to 2 and then 4 points, which reports nothing. This one
    // reaches 6 and locks the axis, and what is reported is the step since the last event (2), not
    // the 6 points since the press.
    r.view.mouseDragged({106, 100});
    r.view.mouseDragged({106, 120});  // vertical movement after a horizontal lock is dropped
    r.view.mouseUp({106, 120});
    EXPECT_EQ(r.calls, (EventLog{"drag 2 0", "drag 0 0", "dragEnd"}));
}

TEST(InteractiveView, EqualTotalsLockHorizontalAndVerticalWins) {
    Recorder r;
    r.view.mouseDown({0, 0}, 1, 0);
    // Neither direction alone passes five points, but 3 + 3 = 6 does. The tie goes to horizontal,
    // so the vertical 3 is reported as 0.
    r.view.mouseDragged({3, 3});
    Recorder v;
    v.view.mouseDown({0, 0}, 1, 0);
    v.view.mouseDragged({1, 6});
    EXPECT_EQ(r.calls, (EventLog{"drag 3 0"}));
    EXPECT_EQ(v.calls, (EventLog{"drag 0 6"}));
}

TEST(InteractiveView, ClicksDoubleClicksAndCommandClicks) {
    Recorder r;
    r.view.mouseDown({200, 10}, 1, 0);
    // A plain press counts as a drag from the start, so its release reports dragEnd even though
    // the pointer never moved.
    r.view.mouseUp({200, 10});
    r.view.mouseDown({400, 10}, 2, 0);
    r.view.mouseDown({400, 10}, 2, InteractiveView::kCommand);  // a double click wins over Ctrl
    r.view.mouseDown({600, 10}, 1, InteractiveView::kCommand);
    r.view.mouseUp({600, 10});                                   // no drag was started
    r.view.mouseDown({200, 10}, 3, 0);                            // third click: a plain press
    r.view.mouseUp({200, 10});
    EXPECT_EQ(r.calls, (EventLog{"dragEnd", "double 0.5", "double 0.5", "cmd 0.75", "dragEnd"}));
}

TEST(InteractiveView, RightClickOnlyWithoutRightDrag) {
    Recorder r;
    r.view.rightMouseDown({80, 5});
    r.view.rightMouseUp({80, 5});
    r.view.rightMouseDown({80, 5});
    // Right drags have no threshold and no axis lock: one step of (1, 2) is reported whole, and it
    // turns the release below into no click.
    r.view.rightMouseDragged({81, 7});
    r.view.rightMouseUp({81, 7});
    EXPECT_EQ(r.calls, (EventLog{"right 0.1", "rdrag 1 2"}));
}

TEST(InteractiveView, PreciseScrollAccumulatesWholeSteps) {
    Recorder r;
    r.view.scrollWheel(0, 0.6, true, ScrollPhase::began, false, 0);
    // 0.6 + 0.6 = 1.2 gives one step and leaves 0.2; the next 0.9 makes 1.1, a second step.
    r.view.scrollWheel(0, 0.6, true, ScrollPhase::changed, false, 0);
    r.view.scrollWheel(0, 0.9, true, ScrollPhase::changed, false, 0);
    r.view.scrollWheel(0, 5.0, true, ScrollPhase::changed, true, 0);  // momentum: ignored
    r.view.scrollWheel(0, 2.5, true, ScrollPhase::began, false, 1);  // new gesture starts from 0
    EXPECT_EQ(r.calls, (EventLog{"scroll 1 0", "scroll 1 0", "scroll 1 1", "scroll 1 1"}));
}

TEST(InteractiveView, WheelEventsPassThroughAndHorizontalUsesDeltaX) {
    Recorder r;
    r.view.scrollWheel(0, 3, false, ScrollPhase::none, false, 0);
    r.view.scrollWheel(0, 0.005, false, ScrollPhase::none, false, 0);
    r.view.scrollWheel(-2, 0, false, ScrollPhase::none, false, 0);
    EXPECT_EQ(r.calls, (EventLog{"scroll 3 0", "scroll -2 0"}));
}

TEST(InteractiveView, ZeroSizedViewReportsNoPositions) {
    Recorder r(0, 0);
    r.view.mouseMoved({1, 1});
    r.view.mouseDown({1, 1}, 2, 0);  // no double click: starts a drag instead
    r.view.rightMouseDown({1, 1});
    r.view.rightMouseUp({1, 1});
    EXPECT_TRUE(r.view.isDragging());
    EXPECT_TRUE(r.calls.empty());
    Recorder m(200, 100);
    // x is 50 / 200 = 0.25; y is 1 - 25 / 100 = 0.75, so y is counted from the opposite edge.
    m.view.mouseMoved({50, 25});
    m.view.mouseExited();
    EXPECT_EQ(m.calls, (EventLog{"move 0.25 0.75", "exit"}));
}

}  // namespace
}  // namespace bm
