#pragma once
// Pointer handling of the 2-D displays: turns mouse, wheel and trackpad events into callbacks
// carrying a position normalised to the view or a movement in points. Decides click, double
// click, Ctrl-click, drag (locked to one axis) and right-button drag, and cuts continuous
// (precise) scrolling into whole steps. The window's event loop feeds it; it knows no toolkit.

#include <functional>
#include <optional>

namespace bm {

struct ViewPoint {
    double x = 0, y = 0;  // points, origin bottom left, y up
};

enum class ScrollPhase { none, began, changed, ended };

class InteractiveView {
public:
    // Modifier bits of the callbacks (Ctrl plays the part of Command).
    static constexpr unsigned kCommand = 1;
    static constexpr unsigned kShift = 2;
    static constexpr unsigned kOption = 4;

    std::function<void(double delta, unsigned modifiers)> onScroll;
    std::function<void(double dx, double dy)> onDrag;
    std::function<void()> onDragEnd;
    std::function<void(double dx, double dy)> onRightDrag;
    std::function<void(double x)> onDoubleClick;
    std::function<void(double x)> onRightClick;
    std::function<void(double x)> onCmdClick;
    std::function<void(double x, double y)> onMouseMove;  // x from the left, y from the top, 0…1
    std::function<void()> onMouseExit;

    // The view's size in points; set by the layout every frame.
    double boundsWidth = 0, boundsHeight = 0;

    void mouseMoved(ViewPoint p);
    void mouseExited();
    void mouseDown(ViewPoint p, int clickCount, unsigned modifiers);
    void mouseDragged(ViewPoint p);
    void mouseUp(ViewPoint p);
    void rightMouseDown(ViewPoint p);
    void rightMouseDragged(ViewPoint p);
    void rightMouseUp(ViewPoint p);
    // precise: trackpad-like deltas (accumulated into steps); momentum events are ignored.
    void scrollWheel(double deltaX, double deltaY, bool precise, ScrollPhase phase, bool momentum, unsigned modifiers);

    bool isDragging() const { return isDragging_; }
    // Where the pointer was last seen over the view (0 … 1 from the left), moving or dragging;
    // none after it left.
    std::optional<double> pointerX() const { return pointerX_; }

private:
    void seen(ViewPoint p) {
        if (boundsWidth > 0) pointerX_ = p.x / boundsWidth;
    }

    enum class DragAxis { undecided, horizontal, vertical };
    static constexpr double kAxisLockThreshold = 5;

    bool isDragging_ = false;
    bool isRightDragging_ = false;
    ViewPoint lastDragPoint_;
    double accumulatedScroll_ = 0;
    DragAxis dragAxis_ = DragAxis::undecided;
    double cumulativeDx_ = 0, cumulativeDy_ = 0;
    std::optional<double> pointerX_;
};

}  // namespace bm
