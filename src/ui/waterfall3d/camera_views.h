#pragma once
// The GPU views of the 3-D and spherical waterfall pages: their input surfaces (mouse, wheel,
// gestures and keys turned into camera callbacks) and their frame coordinators (engine set-up,
// the per-frame tick, camera moves and auto-orbit, then the render pass). Main thread.

#include "engine/display_gpu.h"
#include "ui/window/key_router.h"

#include <functional>

namespace bm {

class AppState;
class DisplayEngine;

// A position in the view's points, origin bottom left, y up (dragging upward gives dy > 0).
struct CameraViewPoint {
    double x = 0, y = 0;
};

// The 3-D page's input surface: left drag orbits (pans with Alt), right drag pans.
class Waterfall3DView {
public:
    enum class DragMode { none, orbit, pan };
    std::function<void(double dx, double dy)> onOrbit, onPan;
    std::function<void(double delta, bool shift, bool command)> onScroll;
    std::function<void(double magnification)> onMagnify;
    std::function<void(double degrees)> onRotate;
    std::function<void(const KeyPress&)> onKey;
    DragMode dragMode = DragMode::none;
    CameraViewPoint lastDragPoint;

    void mouseDown(CameraViewPoint p, bool alt);
    void mouseDragged(CameraViewPoint p);
    void rightMouseDown(CameraViewPoint p);
    void rightMouseDragged(CameraViewPoint p);
    void mouseUp();
    // The vertical delta, or the horizontal one when the vertical is exactly 0; |delta| ≤ 0.01 dropped.
    void scrollWheel(double deltaX, double deltaY, bool shift, bool command);
    void magnify(double m);
    void rotate(double degrees);
    // True when a callback took the key (every key, once one is set).
    bool keyDown(const KeyPress& k);
};

// The spherical page's input surface: left drag orbits; no pan.
class SphericalWFView {
public:
    std::function<void(double dx, double dy)> onOrbit;
    std::function<void(double delta, bool shift, bool command)> onScroll;
    std::function<void(double magnification)> onMagnify;
    std::function<void(double degrees)> onRotate;
    std::function<void(const KeyPress&)> onKey;
    bool dragging = false;
    CameraViewPoint lastDragPoint;

    void mouseDown(CameraViewPoint p);
    void mouseDragged(CameraViewPoint p);
    void mouseUp();
    void scrollWheel(double deltaX, double deltaY, bool shift, bool command);
    void magnify(double m);
    void rotate(double degrees);
    bool keyDown(const KeyPress& k);
};

// The per-frame duties of a 3-D page while it is shown.
class Waterfall3DCoordinator {
public:
    Waterfall3DCoordinator(DisplayEngine& engine, AppState& appState) : engine(engine), appState(appState) {}
    // One frame into the drawable (pixels); nothing without width or set-up.
    void draw(const GpuViewport& drawable);
    DisplayEngine& engine;
    AppState& appState;
    bool needsSetup = true;
};

class SphericalWFCoordinator {
public:
    SphericalWFCoordinator(DisplayEngine& engine, AppState& appState) : engine(engine), appState(appState) {}
    void draw(const GpuViewport& drawable);
    void stepPresetTransition();
    void stepAutoOrbit();
    DisplayEngine& engine;
    AppState& appState;
    bool needsSetup = true;
};

// The input rules installed on the surfaces: each change is computed when the event arrives and
// applied in a task on the main queue. `bounds` gives the view's size in points.
void installCameraControls(Waterfall3DView& view, AppState& a, std::function<std::pair<double, double>()> bounds);
void installCameraControls(SphericalWFView& view, AppState& a, std::function<std::pair<double, double>()> bounds);

}  // namespace bm
