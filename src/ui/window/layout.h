#pragma once
// The main window's geometry and what the display area holds in each display mode, as one pure
// function of the window size and a few settings. Every painter and the pointer routing read
// their rectangles from here (points, origin top left).

#include "state/settings_enums.h"
#include "ui/panels/ui_types.h"

#include <optional>
#include <string_view>

namespace bm {

class AppState;

namespace WindowMetrics {
inline constexpr double defaultWidth = 1400, defaultHeight = 900;
inline constexpr double statusStripHeight = 28;  // AppTheme::statusStripHeight
inline constexpr double tabBarHeight = 28;
inline constexpr double frontPanelHeight = 355;  // AppTheme::freqPanelHeight
inline constexpr double statusBarHeight = 22;    // AppTheme::statusHeight
inline constexpr double leftColumnWidth = 52;    // AppTheme::yAxisWidth
inline constexpr double toolbarWidth = 78;       // AppTheme::toolbarWidth
inline constexpr double xAxisHeight = 22;        // AppTheme::xAxisHeight
inline constexpr double panelWidth = 280;        // AppTheme::settingsPanelWidth
}  // namespace WindowMetrics

// Which view runs the engine's per-frame pass in a mode.
enum class PassDriver { spectrumView, waterfallView, waterfall3DView, sphericalView, none };

// What the display area holds (back to front) in one display mode.
struct DisplayPlan {
    bool spectrum = false;        // the spectrum view (combo: its pane; 2D: filling)
    bool waterfall = false;       // the waterfall view, visible (combo: its pane; WATERFALL: filling)
    bool frequencyAxis = false;   // the 22-pt frequency labels between the panes (combo)
    bool underlay = false;        // an engine waterfall beneath a page, taking no input
    double underlayOpacity = 1;   // 0 in DOPPLER
    std::string_view page;        // the page laid over it (empty: none), by its tab label
    PassDriver passDriver = PassDriver::none;
    // Overlays.
    bool logo = false;            // top left of the spectrum pane
    bool cursorBoxOnSpectrum = false;
    bool cursorBoxOnWaterfall = false;
    bool markerReadout = false;   // top right of the spectrum pane
    bool cursorLine = false;      // over the whole display stack
    // Extra layers of the 3-D and spherical pages, back to front, by name.
    std::string_view layers[5] = {};
    bool operator==(const DisplayPlan&) const = default;
};

struct LayoutInputs {
    DisplayMode displayMode = DisplayMode::combo;
    CursorReadoutMode cursorReadoutMode = CursorReadoutMode::box;
    bool spectrumWhiteBG = false;
    bool wf3DFreqMarkersOn = false;
    bool wf3DShowHUD = false;
    bool sphereFreqLabelsOn = false;
    bool showAuxPanel = false;
    bool settingsPanelOpen = false;
    static LayoutInputs of(const AppState& a);
};

struct WindowLayout {
    UIRect statusStrip, displayRow, leftColumn, displayStack, toolbar, tabBar, frontPanel, statusBar;
    // The geometry step: both heights H outside combo; never below 0.
    double spectrumHeight = 0, waterfallHeight = 0;
    // Left column: value labels and colormap legend where the mode has them.
    std::optional<UIRect> yAxisLabels, colormapLegend;
    // Display area: the panes of combo, or the one view or page that fills it.
    std::optional<UIRect> spectrumPane, frequencyAxis, waterfallPane;
    UIRect page;  // the whole display area
    // The settings-panel column at the display area's right edge (when a panel is open).
    UIRect panelColumn;
    // The auxiliary analysis column (while showAuxPanel is set): at the display area's right
    // edge, left of an open settings panel.
    std::optional<UIRect> auxColumn;
    // Height from the top of the display stack drawn on a light background (infinite: all).
    double lightBackgroundHeight = 0;
    DisplayPlan plan;
};

DisplayPlan displayPlan(const LayoutInputs& in);
WindowLayout computeLayout(double width, double height, const LayoutInputs& in);

}  // namespace bm
