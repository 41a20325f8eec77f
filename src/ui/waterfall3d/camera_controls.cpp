/*
 * Translates drags, wheel steps, gestures and keys into new camera values in AppState, with one
 * set of functions for the 3-D page and one for the sphere. An input function clears the page's
 * transition flag, computes from the current value, then clamps or wraps the result before storing
 * it. Presets go the other way and hand a target to AppState's move functions. The advance
 * functions then carry the camera on by one frame, choosing between a running move and auto-orbit
 * by that same flag.
 */
#include "ui/waterfall3d/camera_controls.h"

#include "state/app_state.h"

#include <algorithm>
#include <cmath>

namespace bm {
namespace {

// This literal lies just below π, and kHalfPi is half of it.
constexpr float kPi = 3.1415925f;
constexpr float kHalfPi = 1.5707963f;
constexpr float kKeyAzimuthStep = 0.08726646f;     // 5°
constexpr float kKeyElevationStep = 0.04363323f;   // 2.5°

// Keeps the divisions below defined when a view has no size yet: 0 or a negative size counts as 1.
float atLeastOne(double v) { return static_cast<float>(v < 1 ? 1 : v); }

// Takes the published value by reference so that both cameras can use it. Wrapping on each change
// keeps the angle from growing with repeated turns.
void addAzimuth(Published<float>& azimuth, float delta) { azimuth = AppState::wrappedAzimuth(azimuth.get() + delta); }

// Folds A to Z to lower case by code point, without regard to locale; other characters pass
// unchanged.
char32_t plainCharacter(const KeyPress& k) {
    char32_t c = k.character;
    if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
    return c;
}

}  // namespace

// Moves by half a division whatever the size of delta; only its sign counts, and 0 counts as down.
// The lower bound keeps the bottom of the scale at -250 or above: with 10 per division and 10
// divisions the step is 5 and the reference level stays between -150 and 100. The lower bound is
// applied last, so it wins if it exceeds 100.
void stepReferenceLevel(AppState& a, double delta) {
    const float perDiv = a.spectrumScalePerDiv.get();
    const float step = 0.5f * perDiv;
    const float ref = a.spectrumRefLevel.get() + (delta > 0 ? step : -step);
    a.spectrumRefLevel = std::max(std::min(ref, 100.0f), perDiv * static_cast<float>(a.numDivisions.get()) - 250.0f);
}

namespace Waterfall3DControls {

// A drag across the full width turns the camera by half a turn, and one over the full height by a
// quarter turn. In a view of 800 by 600, 80 points to the right lower the azimuth by 18° and 60
// points up raise the elevation by 9°.
void orbit(AppState& a, double dx, double dy, double w, double h) {
    a.wf3DTransitionActive = false;
    addAzimuth(a.wf3DAzimuth, static_cast<float>(-dx / atLeastOne(w)) * kPi);
    a.wf3DElevation = clampMinMax(a.wf3DElevation.get() + static_cast<float>(dy / atLeastOne(h)) * kHalfPi,
                                  minElevation, maxElevation);
}

// Only computes, so that a caller can take the step now and apply it later. The drag is turned by
// the azimuth to follow the screen's axes: at azimuth 0, dx drives X and dy drives Z; at 90° they
// swap.
PanStep panStep(const AppState& a, double dx, double dy, double w) {
    const float az = a.wf3DAzimuth.get();
    // Scales with distance, so a drag across the whole width pans by the camera distance. At
    // distance 2.5 and width 1000, 100 points to the right at azimuth 0 give dX = -0.25. The width
    // serves both axes, which keeps their scale equal.
    const float k = a.wf3DDistance.get() / atLeastOne(w);
    const float fx = static_cast<float>(dx), fy = static_cast<float>(dy);
    return {-(std::cos(az) * fx + std::sin(az) * fy) * k, (std::sin(az) * fx - std::cos(az) * fy) * k};
}

// Adds to the pan as it is now, and holds each axis within maxPan on its own.
void applyPan(AppState& a, PanStep s) {
    a.wf3DTransitionActive = false;
    a.wf3DPanX = clampMinMax(a.wf3DPanX.get() + s.dX, -maxPan, maxPan);
    a.wf3DPanZ = clampMinMax(a.wf3DPanZ.get() + s.dZ, -maxPan, maxPan);
}

// Each call is one fixed step; delta gives only the direction, and 0 counts as negative. Shift is
// tested first and wins when both modifiers are held. A positive delta raises the relief or brings
// the camera closer, by 8 % per step.
void scroll(AppState& a, double delta, bool shift, bool command) {
    a.wf3DTransitionActive = false;
    if (shift)
        a.wf3DHeightScale = clampMinMax(a.wf3DHeightScale.get() * (delta > 0 ? 1.1f : 0.91f), minHeightScale, maxHeightScale);
    else if (command)
        stepReferenceLevel(a, delta);
    else
        a.wf3DDistance = clampMinMax(a.wf3DDistance.get() * (delta > 0 ? 0.92f : 1.08f), minDistance, maxDistance);
}

// Spreading by 0.25 gives a factor of 0.8 and takes distance 2.5 to 2.0. A value of -1 makes the
// factor infinite, which the clamp turns into maxDistance.
void magnify(AppState& a, double m) {
    a.wf3DTransitionActive = false;
    const float factor = 1.0f / (1.0f + static_cast<float>(m));
    a.wf3DDistance = clampMinMax(a.wf3DDistance.get() * factor, minDistance, maxDistance);
}

void rotate(AppState& a, double degrees) {
    a.wf3DTransitionActive = false;
    addAzimuth(a.wf3DAzimuth, static_cast<float>(degrees) * kPi / 180.0f);
}

void presetJump(AppState& a, float azimuth, float elevation, float distance) { a.moveWF3DTo(azimuth, elevation, distance); }

// An arrow takes precedence over the character. Keys the view doesn't use return false before
// anything is written, so they leave a running move alone, unlike on the sphere.
bool key(AppState& a, const KeyPress& k) {
    using Arrow = KeyPress::Arrow;
    if (k.arrow != Arrow::none) {
        a.wf3DTransitionActive = false;
        switch (k.arrow) {
            case Arrow::left: addAzimuth(a.wf3DAzimuth, -kKeyAzimuthStep); break;
            case Arrow::right: addAzimuth(a.wf3DAzimuth, kKeyAzimuthStep); break;
            case Arrow::down:
                a.wf3DElevation = clampMinMax(a.wf3DElevation.get() - kKeyElevationStep, minElevation, maxElevation);
                break;
            case Arrow::up:
                a.wf3DElevation = clampMinMax(a.wf3DElevation.get() + kKeyElevationStep, minElevation, maxElevation);
                break;
            case Arrow::none: break;
        }
        return true;
    }
    switch (plainCharacter(k)) {
        case U'+':
        case U'=':
            a.wf3DTransitionActive = false;
            // A factor below 1 can only cross the lower limit, so one bound is enough for a
            // distance already in range; the keys below use the same reasoning for the limit on
            // their side.
            a.wf3DDistance = std::max(a.wf3DDistance.get() * 0.92f, minDistance);
            return true;
        case U'-':
        case U'_':
            a.wf3DTransitionActive = false;
            a.wf3DDistance = std::min(a.wf3DDistance.get() * 1.1f, maxDistance);
            return true;
        case U'[':
            a.wf3DTransitionActive = false;
            a.wf3DHeightScale = std::max(a.wf3DHeightScale.get() * 0.92f, minHeightScale);
            return true;
        case U']':
            a.wf3DTransitionActive = false;
            a.wf3DHeightScale = std::min(a.wf3DHeightScale.get() * 1.1f, maxHeightScale);
            return true;
        // These four views repeat the numbers of the FRONT, SIDE, ISO and TOP buttons in
        // camera_buttons.cpp; change both places together.
        case U'1': presetJump(a, 0.0f, 0.13962634f, 3.0f); return true;         // front
        case U'3': presetJump(a, 1.5707963f, 0.7853981f, 3.0f); return true;    // side, from the right
        case U'5': presetJump(a, 0.45f, 0.5235987f, 2.8f); return true;         // isometric
        case U'7': presetJump(a, 0.0f, 1.4835298f, 2.4f); return true;          // top
        default: return false;
    }
}

void advance(AppState& a) {
    // Auto-orbit waits while a move runs and resumes on the frame after it ends.
    const bool moving = a.wf3DTransitionActive;
    if (moving) a.stepWF3DTransition();
    else a.stepWF3DAutoOrbit();
}

}  // namespace Waterfall3DControls

void sphereSnapView(AppState& a, float azim, float elev, float dist) { a.moveSphereTo(azim, elev, dist); }

namespace SphericalWFControls {

// Same scale as the 3-D orbit and the same sign for azimuth, but the opposite sign for elevation:
// dragging up by a tenth of the height lowers it by 9°.
void orbit(AppState& a, double dx, double dy, double w, double h) {
    a.sphereTransitionActive = false;
    addAzimuth(a.sphereAzimuth, static_cast<float>(dx / atLeastOne(w)) * -kPi);
    a.sphereElevation = clampMinMax(a.sphereElevation.get() + static_cast<float>(dy / atLeastOne(h)) * -kHalfPi,
                                    AppState::sphereMinElevation, AppState::sphereMaxElevation);
}

void scroll(AppState& a, double delta, bool shift, bool command) {
    a.sphereTransitionActive = false;
    // Relief may be 0 here, and scaling 0 would stay at 0, so the factor is applied to at least
    // 0.01: the first step up from a smooth sphere gives 0.011. The wheel therefore doesn't reach
    // 0, while the `[` key does.
    if (shift)
        a.sphereHeightScale = std::min(std::max(a.sphereHeightScale.get(), 0.01f) * (delta > 0 ? 1.1f : 0.91f),
                                       AppState::sphereMaxHeightScale);
    else if (command)
        stepReferenceLevel(a, delta);
    else
        a.sphereDistance = clampMinMax(a.sphereDistance.get() * (delta > 0 ? 0.92f : 1.08f), AppState::sphereMinDistance,
                                       AppState::sphereMaxDistance);
}

// The pinch rule of the 3-D page: a magnification of 1 halves the distance, within the sphere's
// limits.
void magnify(AppState& a, double m) {
    a.sphereTransitionActive = false;
    a.sphereDistance = clampMinMax(a.sphereDistance.get() * (1.0f / (1.0f + static_cast<float>(m))),
                                   AppState::sphereMinDistance, AppState::sphereMaxDistance);
}

void rotate(AppState& a, double degrees) {
    a.sphereTransitionActive = false;
    addAzimuth(a.sphereAzimuth, static_cast<float>(degrees) * kPi / 180.0f);
}

bool key(AppState& a, const KeyPress& k) {
    using Arrow = KeyPress::Arrow;
    // Cleared before the key is examined, so even a key that ends in `return false` stops a
    // running move.
    a.sphereTransitionActive = false;
    const float minEl = AppState::sphereMinElevation, maxEl = AppState::sphereMaxElevation;
    const float minD = AppState::sphereMinDistance, maxD = AppState::sphereMaxDistance;
    switch (k.arrow) {
        case Arrow::left: addAzimuth(a.sphereAzimuth, -kKeyAzimuthStep); return true;
        case Arrow::right: addAzimuth(a.sphereAzimuth, kKeyAzimuthStep); return true;
        case Arrow::down: a.sphereElevation = clampMinMax(a.sphereElevation.get() - kKeyElevationStep, minEl, maxEl); return true;
        case Arrow::up: a.sphereElevation = clampMinMax(a.sphereElevation.get() + kKeyElevationStep, minEl, maxEl); return true;
        case Arrow::none: break;
    }
    switch (plainCharacter(k)) {
        case U'+':
        case U'=': a.sphereDistance = clampMinMax(a.sphereDistance.get() * 0.92f, minD, maxD); return true;
        case U'-':
        case U'_': a.sphereDistance = clampMinMax(a.sphereDistance.get() * 1.1f, minD, maxD); return true;
        // Steps by addition rather than by a factor, so the relief can reach 0 and also leave it.
        case U'[': a.sphereHeightScale = std::max(a.sphereHeightScale.get() - 0.01f, 0.0f); return true;
        case U']': a.sphereHeightScale = std::min(a.sphereHeightScale.get() + 0.01f, AppState::sphereMaxHeightScale); return true;
        case U',':
        // The shifted character is accepted with the plain one. The opening shrinks by 2 per press
        // and stops at 0; the next pair widens it up to AppState's limit.
        case U'<': a.spherePoleDeg = std::max(a.spherePoleDeg.get() - 2.0f, 0.0f); return true;
        case U'.':
        case U'>': a.spherePoleDeg = std::min(a.spherePoleDeg.get() + 2.0f, AppState::sphereMaxPoleDeg); return true;
        default: return false;
    }
}

// Does either a move step or an orbit step, never both, so auto-orbit can't push the azimuth while
// a move is steering it.
void advance(AppState& a) {
    const bool moving = a.sphereTransitionActive;
    if (moving) a.stepSphereTransition();
    else a.stepSphereAutoOrbit();
}

}  // namespace SphericalWFControls

}  // namespace bm
