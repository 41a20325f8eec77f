#pragma once
// The camera rules of the 3-D and spherical waterfall pages: what a drag, scroll, gesture, key
// or preset does to the camera values in AppState. Each rule ends a running camera move first
// (except the preset jumps, which start one). Azimuths are kept within one turn of 0. Pure
// functions on the state as it is when they run (main thread).

#include "ui/window/key_router.h"

namespace bm {

class AppState;

// Clamp by the minimum with the upper bound first, then the maximum with the lower bound.
inline float clampMinMax(float v, float lo, float hi) { return v < hi ? (v > lo ? v : lo) : (hi > lo ? hi : lo); }

namespace Waterfall3DControls {
inline constexpr float minElevation = 0.08726645f;  // 5°
inline constexpr float maxElevation = 1.4835298f;   // 85°
inline constexpr float minDistance = 1.0f, maxDistance = 8.0f;
inline constexpr float minHeightScale = 0.05f, maxHeightScale = 1.0f;
inline constexpr float maxPan = 5.0f;

// Drag deltas in view points (y up), the view's size in points (each taken as at least 1).
void orbit(AppState& a, double dx, double dy, double viewWidth, double viewHeight);
// The pan step for the camera as it is now (azimuth and distance read when the drag arrives).
struct PanStep {
    float dX = 0, dZ = 0;
};
PanStep panStep(const AppState& a, double dx, double dy, double viewWidth);
void applyPan(AppState& a, PanStep step);
// Wheel: Shift the relief, else Ctrl (Command) the reference level, else the distance.
void scroll(AppState& a, double delta, bool shift, bool command);
void magnify(AppState& a, double magnification);
void rotate(AppState& a, double degrees);
// A key the window's router left over; true when the view used it.
bool key(AppState& a, const KeyPress& k);
// Starts a camera move to (azimuth, elevation, distance), relief and pan held.
void presetJump(AppState& a, float azimuth, float elevation, float distance);
// One frame of the camera: the running move, else auto-orbit.
void advance(AppState& a);
}  // namespace Waterfall3DControls

namespace SphericalWFControls {
void orbit(AppState& a, double dx, double dy, double viewWidth, double viewHeight);
void scroll(AppState& a, double delta, bool shift, bool command);
void magnify(AppState& a, double magnification);
void rotate(AppState& a, double degrees);
// Every key ends a running move; true when the view used it.
bool key(AppState& a, const KeyPress& k);
void advance(AppState& a);
}  // namespace SphericalWFControls

// `sphereSnapView`: an animated move of the spherical camera (azimuth by the nearest turn,
// elevation and distance clamped to their limits).
void sphereSnapView(AppState& a, float azim, float elev, float dist);

// The reference level step shared with the 2-D displays (Ctrl-scroll on both pages).
void stepReferenceLevel(AppState& a, double delta);

}  // namespace bm
