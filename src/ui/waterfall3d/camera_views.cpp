/*
 * Connects window input and frame drawing to the camera rules. The view classes reduce raw pointer
 * events to deltas and pass them to callbacks, which installCameraControls fills with lambdas that
 * post the matching rule to the main queue. The coordinators draw a frame in a fixed order:
 * prepare the engine and run its compute pass, advance the camera, then render. Input and drawing
 * meet only in AppState, whose camera values the posted tasks change and draw reads.
 */
#include "ui/waterfall3d/camera_views.h"

#include "engine/colormap_cache.h"
#include "engine/display_engine.h"
#include "platform/dispatch.h"
#include "state/app_state.h"
#include "ui/waterfall3d/camera_controls.h"

#include <cmath>

namespace bm {
namespace {

// Sideways motion counts only when there is no vertical motion, so a wheel that the platform
// reports as horizontal while Shift is held still works.
double wheelDelta(double dx, double dy) { return dy != 0 ? dy : dx; }

void post(std::function<void()> task) { MainQueue::shared().post(std::move(task)); }

// Steps 1 to 5 of a frame, shared by both pages: false when the frame is skipped.
bool beginFrame(DisplayEngine& engine, AppState& a, bool& needsSetup, int width) {
    // Without a drawable width nothing is set up, counted or computed.
    if (width < 1) return false;
    // Skipped when the engine is already set up. The colormap is uploaded straight after the
    // set-up, before the first compute pass.
    if (needsSetup && !engine.isSetUp) {
        engine.setup(width);
        engine.updateColormap(*colormapColors(a.colormap.get()));
        needsSetup = false;  // a failed set-up is not tried again by this view
    }
    // Tested again because the set-up just above may have failed.
    if (!engine.isSetUp) return false;
    // The resize has to come before the compute pass, so that the pass works at the width about to
    // be drawn.
    if (engine.spectrumWidth != width) engine.resize(width, a);
    ++engine.frameCounter;
    engine.runComputePass(a);
    return true;
}

}  // namespace

// --- input surfaces -------------------------------------------------------------------------

void Waterfall3DView::mouseDown(CameraViewPoint p, bool alt) {
    // The first drag is measured from the point of the press.
    lastDragPoint = p;
    dragMode = alt ? DragMode::pan : DragMode::orbit;
}

void Waterfall3DView::mouseDragged(CameraViewPoint p) {
    if (dragMode == DragMode::none) return;
    const double dx = p.x - lastDragPoint.x, dy = p.y - lastDragPoint.y;
    // Moved on even if no callback is set, so each delta covers only the way since the last event:
    // x at 10, 14, 15 reports 4, then 1.
    lastDragPoint = p;
    // The mode was fixed at the press, so pressing or releasing Alt during a drag doesn't switch
    // between orbit and pan.
    auto& cb = dragMode == DragMode::orbit ? onOrbit : onPan;
    if (cb) cb(dx, dy);
}

void Waterfall3DView::rightMouseDown(CameraViewPoint p) {
    lastDragPoint = p;
    dragMode = DragMode::pan;
}

void Waterfall3DView::rightMouseDragged(CameraViewPoint p) {
    // Ignores right drags that arrive without a press or after the mode has been reset.
    if (dragMode != DragMode::pan) return;
    const double dx = p.x - lastDragPoint.x, dy = p.y - lastDragPoint.y;
    lastDragPoint = p;
    if (onPan) onPan(dx, dy);
}

void Waterfall3DView::mouseUp() { dragMode = DragMode::none; }

void Waterfall3DView::scrollWheel(double dx, double dy, bool shift, bool command) {
    const double d = wheelDelta(dx, dy);
    // The scroll rules take a full step per call whatever the size, so tiny deltas are dropped
    // here; a delta of 0 would otherwise count as a step down.
    if (std::fabs(d) > 0.01 && onScroll) onScroll(d, shift, command);
}

void Waterfall3DView::magnify(double m) {
    if (onMagnify) onMagnify(m);
}

void Waterfall3DView::rotate(double degrees) {
    if (onRotate) onRotate(degrees);
}

// True means that a handler is installed, not that the key had an effect: the rule runs later from
// the queue, when its result can no longer be returned.
bool Waterfall3DView::keyDown(const KeyPress& k) {
    if (!onKey) return false;
    onKey(k);
    return true;
}

// The sphere has no pan, so a flag is enough in place of a drag mode.
void SphericalWFView::mouseDown(CameraViewPoint p) {
    lastDragPoint = p;
    dragging = true;
}

void SphericalWFView::mouseDragged(CameraViewPoint p) {
    if (!dragging) return;
    const double dx = p.x - lastDragPoint.x, dy = p.y - lastDragPoint.y;
    lastDragPoint = p;
    if (onOrbit) onOrbit(dx, dy);
}

void SphericalWFView::mouseUp() { dragging = false; }

void SphericalWFView::scrollWheel(double dx, double dy, bool shift, bool command) {
    const double d = wheelDelta(dx, dy);
    // Same threshold as on the 3-D page, for the same reason.
    if (std::fabs(d) > 0.01 && onScroll) onScroll(d, shift, command);
}

void SphericalWFView::magnify(double m) {
    if (onMagnify) onMagnify(m);
}

void SphericalWFView::rotate(double degrees) {
    if (onRotate) onRotate(degrees);
}

// As on the 3-D page, true says only that a handler took the key.
bool SphericalWFView::keyDown(const KeyPress& k) {
    if (!onKey) return false;
    onKey(k);
    return true;
}

// --- coordinators ---------------------------------------------------------------------------

void Waterfall3DCoordinator::draw(const GpuViewport& drawable) {
    if (!beginFrame(engine, appState, needsSetup, drawable.width)) return;
    // Comes before the render call, so the frame shows the camera's new position. A skipped frame
    // doesn't move the camera either.
    Waterfall3DControls::advance(appState);
    engine.renderWaterfall3D(drawable, appState);
}

void SphericalWFCoordinator::draw(const GpuViewport& drawable) {
    if (!beginFrame(engine, appState, needsSetup, drawable.width)) return;
    // The orbit pauses while a move runs and resumes on the frame after it ends.
    const bool moving = appState.sphereTransitionActive;
    // The flag has been read before this call, because the step may end the move; reading it
    // afterwards would add an orbit step in the same frame.
    stepPresetTransition();
    if (!moving) stepAutoOrbit();
    engine.renderSphericalWF(drawable, appState);
}

void SphericalWFCoordinator::stepPresetTransition() { appState.stepSphereTransition(); }

void SphericalWFCoordinator::stepAutoOrbit() { appState.stepSphereAutoOrbit(); }

// --- input rules ----------------------------------------------------------------------------

void installCameraControls(Waterfall3DView& v, AppState& a, std::function<std::pair<double, double>()> bounds) {
    // The callbacks and the tasks they post keep this bare pointer, so the AppState must outlive
    // the view's callbacks and the tasks still queued.
    AppState* s = &a;
    // The view's size is taken when the event arrives, but the camera values are read when the
    // task runs, so queued drags build on one another.
    v.onOrbit = [s, bounds](double dx, double dy) {
        const auto [w, h] = bounds();
        post([s, dx, dy, w, h] { Waterfall3DControls::orbit(*s, dx, dy, w, h); });
    };
    v.onPan = [s, bounds](double dx, double dy) {
        // Computed at once, with the azimuth and distance the camera has during the drag; only the
        // addition to the pan waits in the queue.
        const auto step = Waterfall3DControls::panStep(*s, dx, dy, bounds().first);
        post([s, step] { Waterfall3DControls::applyPan(*s, step); });
    };
    v.onScroll = [s](double d, bool shift, bool command) {
        post([s, d, shift, command] { Waterfall3DControls::scroll(*s, d, shift, command); });
    };
    v.onMagnify = [s](double m) { post([s, m] { Waterfall3DControls::magnify(*s, m); }); };
    v.onRotate = [s](double r) { post([s, r] { Waterfall3DControls::rotate(*s, r); }); };
    // The key press is captured by copy, since the reference may be gone when the task runs. The
    // rule's return value is dropped.
    v.onKey = [s](const KeyPress& k) { post([s, k] { Waterfall3DControls::key(*s, k); }); };
}

// Same scheme and same lifetime rule as above, without a pan callback.
void installCameraControls(SphericalWFView& v, AppState& a, std::function<std::pair<double, double>()> bounds) {
    AppState* s = &a;
    v.onOrbit = [s, bounds](double dx, double dy) {
        const auto [w, h] = bounds();
        post([s, dx, dy, w, h] { SphericalWFControls::orbit(*s, dx, dy, w, h); });
    };
    v.onScroll = [s](double d, bool shift, bool command) {
        post([s, d, shift, command] { SphericalWFControls::scroll(*s, d, shift, command); });
    };
    v.onMagnify = [s](double m) { post([s, m] { SphericalWFControls::magnify(*s, m); }); };
    v.onRotate = [s](double r) { post([s, r] { SphericalWFControls::rotate(*s, r); }); };
    v.onKey = [s](const KeyPress& k) { post([s, k] { SphericalWFControls::key(*s, k); }); };
}

}  // namespace bm
