#pragma once
// Camera maths of the 3-D and spherical waterfalls: the one source of the view-projection
// matrices that the render passes hand to the shaders and of the projections and visibility
// tests that the overlays use, so that labels sit exactly on the picture. Pure functions of
// the AppState camera values; 32-bit floats as the GPU has them. Main thread (AppState).

#include "engine/gpu_uniforms.h"

#include <optional>

namespace bm {

class AppState;

struct Float3 {
    float x = 0, y = 0, z = 0;
};

// A position in a view's own points, origin top left, y down.
struct ViewPosition {
    double x = 0, y = 0;
};

// Column-major product a × b, and a × (p, 1).
Float4x4 multiply(const Float4x4& a, const Float4x4& b);
Float4 transform(const Float4x4& m, Float3 p);

// Maps view z = −near to depth 0 and z = −far to depth 1 (clip control zero-to-one).
Float4x4 perspectiveMatrix(float fovYRadians, float aspect, float nearZ, float farZ);
Float4x4 lookAtMatrix(Float3 eye, Float3 target, Float3 up);

// 3-D waterfall: target (panX, heightScale / 2, panZ), eye at wf3DDistance from it.
Float3 wf3DEye(const AppState& a);
Float4x4 wf3DViewProjMatrix(const AppState& a, float aspect);
// None when the view is empty or the point lies at or behind the camera plane.
std::optional<ViewPosition> projectWorldToView(Float3 p, const AppState& a, double viewWidth, double viewHeight);

// Spherical waterfall: the camera orbits the origin; the dome is the upper half of the unit sphere.
Float3 sphereEye(const AppState& a);
Float4x4 sphereViewProjMatrix(const AppState& a, float aspect);
std::optional<ViewPosition> projectSphereWorldToView(Float3 p, const AppState& a, double viewWidth, double viewHeight);
// The unit-sphere point p faces the camera.
bool sphereIsNearSide(Float3 p, const AppState& a);
// The straight line from the eye to p enters the dome strictly between the two.
bool sphereIsOccluded(Float3 p, const AppState& a);

namespace CameraConstants {
inline constexpr float pi = 3.1415925f;  // as the views use it: single precision, rounded down
inline constexpr float wf3DFovY = 3.1415925f / 3.0f;
inline constexpr float nearZ = 0.1f;
inline constexpr float farZ = 100.0f;
}  // namespace CameraConstants

}  // namespace bm
