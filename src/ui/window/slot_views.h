#pragma once
// The window's pluggable views: the page of a display mode (CONTINUUM, AUDIO, DF, …), the
// front panel and the auxiliary column. The application names the concrete ones
// (ui/registry/) and hands them to MainWindow. A page object is created when its display mode
// is entered and destroyed when it is left, so its own state (histories, scroll positions,
// timers) starts afresh on every return.

#include "engine/display_gpu.h"
#include "state/settings_enums.h"
#include "ui/panels/ui_types.h"
#include "ui/window/key_router.h"

#include <memory>

namespace bm {

class AppState;
class DisplayEngine;

// A pointer event as the window received it (positions in window points, origin top left).
struct PointerEvent {
    enum class Kind { down, up, move, wheel };
    Kind kind = Kind::move;
    int button = 0;  // 0 left, 1 right
    double x = 0, y = 0;
    double wheelX = 0, wheelY = 0;
    bool shift = false, ctrl = false, alt = false;
};

class SlotView {
public:
    virtual ~SlotView() = default;
    // Draws (and takes the input of) the view inside `rect` (points) with ImGui; the caller has
    // opened an undecorated ImGui window exactly over `rect`. dt: seconds since the last frame.
    virtual void draw(const UIRect& rect, double dt) = 0;
    // Pages with a GPU view of their own (the 3-D waterfalls) draw it into the page's drawable
    // (pixels) before the UI and run the engine's frame there; true when this page does.
    virtual bool drawGpu(const GpuViewport& drawable) {
        (void)drawable;
        return false;
    }
    // Every pointer event of the window, before ImGui's own handling of its widgets; pages with
    // a GPU view take drags and wheel turns on their free area from here.
    virtual void pointerEvent(const PointerEvent& event) { (void)event; }
    // A key the window's router left over (never while a text field is edited); true when used.
    virtual bool keyDown(const KeyPress& key) {
        (void)key;
        return false;
    }
    // The space bar asked for a run (the router has acted on it): the front panel says there why
    // a source that does not start stays stopped.
    virtual void runAsked() {}
};

}  // namespace bm
