#pragma once
// The 2-D spectrum and waterfall views: each owns an InteractiveView for its pointer input, sets
// the engine up on its first frame, draws through the engine and turns gestures into AppState
// changes posted to the main queue (so they land after the event has been handled).

#include "engine/display_engine.h"
#include "engine/display_gpu.h"
#include "engine/views/interactive_view.h"

#include <optional>

namespace bm {

class AppState;

// Gesture rules shared by both views (pure, on the state as it is when called).
namespace Gestures {
void demodTune(AppState& a, double g);
void centerTune(AppState& a, double g);
// Next value on the 1…10, 15, 20 dB/div ladder: delta > 0 goes finer, otherwise coarser.
float scaleLadderStep(float current, double delta);
void stepTune(AppState& a, double delta);
void drag(AppState& a, double dx, double dy, double viewWidth, double viewHeight);
}  // namespace Gestures

// The frequencies a view showed when the cursor was last read under the pointer: when the
// centre or the span changes under a pointer that does not move, the cursor is read again, so
// the read-out never names a frequency the pointer no longer stands on.
struct PointerReading {
    double centre = 0, span = 0;
    // The pointer is over the view and what it shows moved under it since the last reading.
    bool stale(const InteractiveView& input, const AppState& a) const;
    void taken(const AppState& a);
};

class SpectrumView {
public:
    SpectrumView(DisplayEngine& engine, AppState& appState);
    SpectrumView(const SpectrumView&) = delete;
    SpectrumView& operator=(const SpectrumView&) = delete;

    // One frame into the given drawable rectangle (pixels); points give the gesture scale.
    void draw(const GpuViewport& drawable);
    void drawableSizeWillChange(int width);

    InteractiveView input;
    AppState* appState;
    bool needsSetup = true;

private:
    // The point drawn under the pointer at x (0 … 1 across the view), with its frequency and level.
    std::optional<DisplayEngine::MarkerHit> pointUnder(double x) const;
    // Reads the cursor at the pointer's place (0 … 1 across) for the frequencies shown now.
    void readPointer(double x);
    DisplayEngine& engine_;
    int paneColumns_ = 0;  // pixels across the pane as last drawn; until then one a point
    PointerReading pointer_;
};

class WaterfallView {
public:
    WaterfallView(DisplayEngine& engine, AppState& appState);
    WaterfallView(const WaterfallView&) = delete;
    WaterfallView& operator=(const WaterfallView&) = delete;

    void draw(const GpuViewport& drawable);
    // What draw does short of drawing: set-up, resize and, where it drives the frame, the
    // engine's pass. False while the engine is not set up.
    bool runFramePass(const GpuViewport& drawable);
    // The waterfall drives the frame (setup, resize, tick) in the modes without a spectrum or 3-D view.
    bool drivesFrame() const;

    InteractiveView input;
    AppState* appState;
    bool needsSetup = true;

private:
    void readPointer(double x);
    DisplayEngine& engine_;
    int paneColumns_ = 0;  // pixels across the pane as last drawn
    PointerReading pointer_;
};

}  // namespace bm
