#pragma once
// The one list of every concrete page and settings panel. The application hands it to the
// main window at start-up, so the window and panel kits below the views name none of them.

#include "ui/window/main_window.h"

#include <memory>

namespace bm {

class AppState;
class DisplayEngine;

// The content of each settings panel (panel_registry.cpp).
std::unique_ptr<PanelView> makePanelView(SettingsPanel panel, AppState& appState, DisplayEngine* engine);

// Every page, the front panel, the auxiliary column, the display overlays and the panels.
WindowViews registeredViews();

}  // namespace bm
