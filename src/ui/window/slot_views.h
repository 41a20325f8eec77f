#pragma once
// The window's pluggable views: the page of a display mode (CONTINUUM, AUDIO, DF, …) and the
// front panel. Each issue that builds one replaces its placeholder line in view_registry.cpp.
// A page object is created when its display mode is entered and destroyed when it is left, so
// its own state (histories, scroll positions, timers) starts afresh on every return.

#include "state/settings_enums.h"
#include "ui/panels/ui_types.h"

#include <memory>

namespace bm {

class AppState;
class DisplayEngine;

class SlotView {
public:
    virtual ~SlotView() = default;
    // Draws (and takes the input of) the view inside `rect` (points) with ImGui; the caller has
    // opened an undecorated ImGui window exactly over `rect`. dt: seconds since the last frame.
    virtual void draw(const UIRect& rect, double dt) = 0;
};

// The page of `mode`, or null while it is not built (a placeholder names it then). Modes
// without a page of their own (COMBO, 2D, WATERFALL) give null too.
std::unique_ptr<SlotView> makePageView(DisplayMode mode, AppState& appState, DisplayEngine* engine);
// The front panel under the tab bar, or null while it is not built.
std::unique_ptr<SlotView> makeFrontPanel(AppState& appState, DisplayEngine* engine);

}  // namespace bm
