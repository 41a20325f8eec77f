#pragma once
// The WATERFALL 3D and SPHERICAL WF pages: the GPU view at the back (drawn before the UI, it runs
// the engine's frame), then the overlays, the nudge cluster and the preset bar, painted with
// ImGui from their models; pointer input on the free area goes to the view's input surface.

#include "ui/waterfall3d/camera_views.h"
#include "ui/window/slot_views.h"

#include <memory>
#include <string>
#include <vector>

namespace bm {

// Width in points of a text in the pages' monospaced font (the button panels' layout).
double cameraTextWidth(const std::string& text, double size);

// The page's rectangle and what covers it, as of the last frame: the free area takes the view's
// pointer input (not the buttons, nor a settings panel over the page).
struct PageArea {
    UIRect bounds;
    std::vector<UIRect> blockers;
    bool uncovered = false;
    bool free(double x, double y) const;
    // A position in the page's points with y up.
    CameraViewPoint local(double x, double y) const { return {x - bounds.x, bounds.bottom() - y}; }
};

class Waterfall3DPage final : public SlotView {
public:
    Waterfall3DPage(AppState& appState, DisplayEngine* engine);
    void draw(const UIRect& rect, double dt) override;
    bool drawGpu(const GpuViewport& drawable) override;
    bool keyDown(const KeyPress& key) override;
    void pointerEvent(const PointerEvent& event) override;

private:
    AppState& appState_;
    std::unique_ptr<Waterfall3DCoordinator> coordinator_;
    Waterfall3DView view_;
    PageArea area_;
};

class SphericalWFPage final : public SlotView {
public:
    SphericalWFPage(AppState& appState, DisplayEngine* engine);
    void draw(const UIRect& rect, double dt) override;
    bool drawGpu(const GpuViewport& drawable) override;
    bool keyDown(const KeyPress& key) override;
    void pointerEvent(const PointerEvent& event) override;

private:
    AppState& appState_;
    std::unique_ptr<SphericalWFCoordinator> coordinator_;
    SphericalWFView view_;
    PageArea area_;
};

}  // namespace bm
