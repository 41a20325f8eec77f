/*
 * Works out from raw events which gesture is under way and reports it through whichever callbacks
 * are set. A left press starts a drag that later moves and the release consult; left and right
 * drags share lastDragPoint_, so each press sets it anew.
 */
#include "engine/views/interactive_view.h"

#include <cmath>

namespace bm {

void InteractiveView::mouseMoved(ViewPoint p) {
    seen(p);
    if (boundsWidth > 0 && boundsHeight > 0 && onMouseMove) onMouseMove(p.x / boundsWidth, 1.0 - p.y / boundsHeight);
}

void InteractiveView::mouseExited() {
    pointerX_.reset();
    if (onMouseExit) onMouseExit();
}

void InteractiveView::mouseDown(ViewPoint p, int clickCount, unsigned modifiers) {
    seen(p);
    // A third click in a row has count 3 and is handled as an ordinary press.
    if (clickCount == 2 && boundsWidth > 0) {
        if (onDoubleClick) onDoubleClick(p.x / boundsWidth);
        // Ends the drag the first click began, so the coming release does not call onDragEnd.
        isDragging_ = false;
        return;
    }
    if ((modifiers & kCommand) && boundsWidth > 0) {
        if (onCmdClick) onCmdClick(p.x / boundsWidth);
        isDragging_ = false;
        return;
    }
    isDragging_ = true;
    lastDragPoint_ = p;
    dragAxis_ = DragAxis::undecided;
    cumulativeDx_ = cumulativeDy_ = 0;
}

void InteractiveView::mouseDragged(ViewPoint p) {
    seen(p);
    if (!isDragging_) return;
    const double dx = p.x - lastDragPoint_.x, dy = p.y - lastDragPoint_.y;
    lastDragPoint_ = p;
    // Sums absolute movement, so going back and forth also counts towards the threshold.
    cumulativeDx_ += std::fabs(dx);
    cumulativeDy_ += std::fabs(dy);
    if (dragAxis_ == DragAxis::undecided) {
        // Small jitter at the start of a drag must not pick an axis or move anything.
        if (cumulativeDx_ + cumulativeDy_ < kAxisLockThreshold) return;
        // A tie goes to horizontal. Movement before the lock is dropped: horizontal moves of 2, 2
        // and 2 reach 6 on the third, which reports only its own 2.
        dragAxis_ = cumulativeDy_ > cumulativeDx_ ? DragAxis::vertical : DragAxis::horizontal;
    }
    if (!onDrag) return;
    if (dragAxis_ == DragAxis::horizontal)
        onDrag(dx, 0);
    else
        onDrag(0, dy);
}

void InteractiveView::mouseUp(ViewPoint) {
    if (!isDragging_) return;
    isDragging_ = false;
    if (onDragEnd) onDragEnd();
}

void InteractiveView::rightMouseDown(ViewPoint p) {
    seen(p);
    isRightDragging_ = false;
    lastDragPoint_ = p;
}

void InteractiveView::rightMouseDragged(ViewPoint p) {
    seen(p);
    const double dx = p.x - lastDragPoint_.x, dy = p.y - lastDragPoint_.y;
    lastDragPoint_ = p;
    isRightDragging_ = true;
    if (onRightDrag) onRightDrag(dx, dy);
}

void InteractiveView::rightMouseUp(ViewPoint p) {
    // There is no threshold here: a single right-drag event, however small, rules out the click.
    if (!isRightDragging_ && boundsWidth > 0 && onRightClick) onRightClick(p.x / boundsWidth);
    isRightDragging_ = false;
}

void InteractiveView::scrollWheel(double deltaX, double deltaY, bool precise, ScrollPhase phase, bool momentum,
                                  unsigned modifiers) {
    const double delta = deltaY != 0 ? deltaY : deltaX;
    if (!precise) {
        if (std::fabs(delta) > 0.01 && onScroll) onScroll(delta, modifiers);
        return;
    }
    if (momentum) return;
    if (phase == ScrollPhase::began) accumulatedScroll_ = 0;
    // The remainder carries over: three deltas of 0.4 make 1.2, which gives one step and leaves
    // 0.2.
    accumulatedScroll_ += delta;
    while (accumulatedScroll_ >= 1) {
        accumulatedScroll_ -= 1;
        if (onScroll) onScroll(1, modifiers);
    }
    while (accumulatedScroll_ <= -1) {
        accumulatedScroll_ += 1;
        if (onScroll) onScroll(-1, modifiers);
    }
}

}  // namespace bm
