/*
 * Turns orbit angles, distances and pan from the application state into view-projection matrices,
 * and runs points through them to get view coordinates. Both cameras place the eye with one orbit
 * function and multiply a perspective matrix by a look-at matrix; the two projection functions
 * rebuild that product on each call and share one step that divides and flips. The sphere
 * visibility tests skip the matrices and work from the eye position alone.
 */
#include "engine/camera.h"

#include "state/app_state.h"

#include <cmath>

namespace bm {
namespace {

Float3 sub(Float3 a, Float3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Float3 add(Float3 a, Float3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Float3 scale(Float3 a, float k) { return {a.x * k, a.y * k, a.z * k}; }
float dot(Float3 a, Float3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Float3 cross(Float3 a, Float3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
// The length must not be zero: a zero vector would come out as NaN in each component.
Float3 normalise(Float3 a) { return scale(a, 1.0f / std::sqrt(dot(a, a))); }

float component(const Float4& v, int i) { return i == 0 ? v.x : i == 1 ? v.y : i == 2 ? v.z : v.w; }

// Unit direction of an orbit at (azimuth, elevation): azimuth 0 on +z, positive toward +x.
Float3 orbitDirection(float azimuth, float elevation) {
    return {std::cos(elevation) * std::sin(azimuth), std::sin(elevation), std::cos(elevation) * std::cos(azimuth)};
}

// Does not clip to the view: a point beyond its edges still gets coordinates. With w = 800 and h =
// 600, nx = 0 and ny = 1 give (400, 0), since y is flipped to run downward.
std::optional<ViewPosition> project(const Float4x4& m, Float3 p, float w, float h) {
    const Float4 clip = transform(m, p);
    // This has to come before the division: a point behind the camera would otherwise land
    // mirrored in the view.
    if (clip.w <= 0) return std::nullopt;
    const float nx = clip.x / clip.w, ny = clip.y / clip.w;
    return ViewPosition{static_cast<double>((nx * 0.5f + 0.5f) * w), static_cast<double>((1.0f - (ny * 0.5f + 0.5f)) * h)};
}

}  // namespace

Float4x4 multiply(const Float4x4& a, const Float4x4& b) {
    Float4x4 r;
    for (int c = 0; c < 4; ++c) {
        float out[4];
        for (int row = 0; row < 4; ++row) {
            float s = 0;
            for (int k = 0; k < 4; ++k) s += component(a.columns[k], row) * component(b.columns[c], k);
            out[row] = s;
        }
        r.columns[c] = {out[0], out[1], out[2], out[3]};
    }
    return r;
}

Float4 transform(const Float4x4& m, Float3 p) {
    const float in[4] = {p.x, p.y, p.z, 1.0f};
    float out[4];
    for (int row = 0; row < 4; ++row) {
        float s = 0;
        for (int k = 0; k < 4; ++k) s += component(m.columns[k], row) * in[k];
        out[row] = s;
    }
    return {out[0], out[1], out[2], out[3]};
}

Float4x4 perspectiveMatrix(float fovY, float aspect, float n, float f) {
    const float y = 1.0f / std::tan(fovY * 0.5f);
    const float x = y / aspect;
    Float4x4 m;
    m.columns[0] = {x, 0, 0, 0};
    m.columns[1] = {0, y, 0, 0};
    // The -1 copies the negated view z into clip.w, so the later division shrinks distant points
    // and the sign of w tells front from behind.
    m.columns[2] = {0, 0, f / (n - f), -1};
    m.columns[3] = {0, 0, n * f / (n - f), 0};
    return m;
}

// z points from the target back to the eye, so the camera looks along -z. The eye and target must
// differ and up must not be parallel to the line between them, or normalise gets a zero vector.
Float4x4 lookAtMatrix(Float3 eye, Float3 target, Float3 up) {
    const Float3 z = normalise(sub(eye, target));
    const Float3 x = normalise(cross(up, z));
    const Float3 y = cross(z, x);
    Float4x4 m;
    m.columns[0] = {x.x, y.x, z.x, 0};
    m.columns[1] = {x.y, y.y, z.y, 0};
    m.columns[2] = {x.z, y.z, z.z, 0};
    m.columns[3] = {-dot(x, eye), -dot(y, eye), -dot(z, eye), 1};
    return m;
}

namespace {
Float3 wf3DTarget(const AppState& a) { return {a.wf3DPanX.get(), a.wf3DHeightScale.get() * 0.5f, a.wf3DPanZ.get()}; }
}  // namespace

Float3 wf3DEye(const AppState& a) {
    return add(wf3DTarget(a), scale(orbitDirection(a.wf3DAzimuth.get(), a.wf3DElevation.get()), a.wf3DDistance.get()));
}

Float4x4 wf3DViewProjMatrix(const AppState& a, float aspect) {
    const Float4x4 view = lookAtMatrix(wf3DEye(a), wf3DTarget(a), {0, 1, 0});
    return multiply(perspectiveMatrix(CameraConstants::wf3DFovY, aspect, CameraConstants::nearZ, CameraConstants::farZ),
                    view);
}

std::optional<ViewPosition> projectWorldToView(Float3 p, const AppState& a, double width, double height) {
    if (width <= 0 || height <= 0) return std::nullopt;
    const float w = static_cast<float>(width), h = static_cast<float>(height);
    return project(wf3DViewProjMatrix(a, w / h), p, w, h);
}

Float3 sphereEye(const AppState& a) {
    return scale(orbitDirection(a.sphereAzimuth.get(), a.sphereElevation.get()), a.sphereDistance.get());
}

Float4x4 sphereViewProjMatrix(const AppState& a, float aspect) {
    // With the eye straight above the origin, z is (0, 1, 0) and cross(up, z) is 0.001 * (cos az,
    // 0, -sin az), so once normalised the picture's right side still follows the azimuth.
    const float az = a.sphereAzimuth.get();
    // Tilted a thousandth away from the camera's side: looking straight down stays defined.
    const Float3 up{-0.001f * std::sin(az), 1.0f, -0.001f * std::cos(az)};
    const Float4x4 view = lookAtMatrix(sphereEye(a), {0, 0, 0}, up);
    const float fovY = AppState::sphereFOVDegrees * CameraConstants::pi / 180.0f;
    return multiply(perspectiveMatrix(fovY, aspect, CameraConstants::nearZ, CameraConstants::farZ), view);
}

std::optional<ViewPosition> projectSphereWorldToView(Float3 p, const AppState& a, double width, double height) {
    if (width <= 0 || height <= 0) return std::nullopt;
    const float w = static_cast<float>(width), h = static_cast<float>(height);
    return project(sphereViewProjMatrix(a, w / h), p, w, h);
}

// On the unit sphere, p is its own surface normal. From eye (0, 0, 3), point (0, 0, 1) gives 2 and
// is near; (1, 0, 0) gives -1 and is not.
bool sphereIsNearSide(Float3 p, const AppState& a) { return dot(sub(sphereEye(a), p), normalise(p)) > 0; }

// Puts eye + t * d on the unit sphere and solves the quadratic for t, where 0 is the eye and 1 is
// p. Eye (0, 0.5, 3) and p (0, 0.5, -3) give roots near 0.36 and 0.64 at height 0.5, so p is
// hidden.
bool sphereIsOccluded(Float3 p, const AppState& a) {
    const Float3 eye = sphereEye(a);
    const Float3 d = sub(p, eye);
    const float qa = dot(d, d);
    if (qa <= 1e-9f) return false;
    const float qb = 2.0f * dot(eye, d);
    const float qc = dot(eye, eye) - 1.0f;
    const float disc = qb * qb - 4.0f * qa * qc;
    if (disc <= 0) return false;
    const float root = std::sqrt(disc);
    // Both crossings need the test: the nearer may lie below y = 0, where there is no dome, while
    // the farther lies on it.
    for (float t : {(-qb - root) / (2.0f * qa), (root - qb) / (2.0f * qa)})
        if (t > 0 && t < 1 && eye.y + t * d.y > 0) return true;
    return false;
}

}  // namespace bm
