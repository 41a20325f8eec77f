#pragma once
// The 2-D spectrum and waterfall views: each owns an InteractiveView for its pointer input, sets
// the engine up on its first frame, draws through the engine and turns gestures into AppState
// changes posted to the main queue (so they land after the event has been handled).

#include "engine/display_engine.h"
#include "engine/display_gpu.h"
#include "engine/views/interactive_view.h"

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
    DisplayEngine& engine_;
    int paneColumns_ = 0;  // pixels across the pane as last drawn; until then one a point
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
    DisplayEngine& engine_;
    int paneColumns_ = 0;  // pixels across the pane as last drawn
};

}  // namespace bm
