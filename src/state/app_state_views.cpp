// AppState members of the 3-D and spherical views, the continuum page and the markers.

#include "state/app_state.h"
#include "platform/number_format.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace bm {
namespace {

// π and 2π as the views use them: single precision, rounded down.
constexpr float kPi = 3.1415925f;
constexpr float kTwoPi = 6.283185f;

// Radians added per call. A full turn takes about 1800 calls at speed 1 and about 720 at speed 2;
// any other speed gives 0, which both callers take as "orbit off".
float orbitStep(AppState::Int speed) {
    if (speed == 1) return 0.00349f;
    if (speed == 2) return 0.00873f;
    return 0.0f;
}

// Corrects by one turn at most, which is enough for an angle already in range plus a small orbit
// step: 3.1415 + 0.00349 = 3.14499 becomes about -3.1382.
float wrapAzimuth(float a) {
    if (a > kPi) return a - kTwoPi;
    if (a < -kPi) return a + kTwoPi;
    return a;
}

}  // namespace

// ---- 3-D and spherical views ----------------------------------------------------------------

float AppState::wrappedAzimuth(float azimuth) {
    // An infinite angle would make std::remainder return NaN, which would then stay in the view
    // state. Finite angles end up within half a turn of zero: 7.0 gives about 0.7168.
    if (!std::isfinite(azimuth)) return 0.0f;
    return std::remainder(azimuth, kTwoPi);
}

void AppState::stepWF3DTransition() {
    if (!wf3DTransitionActive) return;
    Published<float>* values[] = {&wf3DAzimuth, &wf3DElevation, &wf3DDistance, &wf3DHeightScale, &wf3DPanX, &wf3DPanZ};
    const float targets[] = {wf3DTargetAzimuth, wf3DTargetElevation, wf3DTargetDistance,
                             wf3DTargetHeightScale, wf3DTargetPanX, wf3DTargetPanZ};
    float steps[6];
    bool settled = true;
    // All steps are worked out before anything is written, because one value that still has far to
    // go keeps the other five easing as well.
    for (int i = 0; i < 6; ++i) {
        // The azimuth takes the short way round: its remaining angle is at most half a turn.
        const float remaining = i == 0 ? std::remainder(targets[0] - values[0]->get(), kTwoPi) : targets[i] - values[i]->get();
        steps[i] = remaining * 0.2f;
        if (std::fabs(steps[i]) >= 0.001f) settled = false;
    }
    for (int i = 0; i < 6; ++i) *values[i] = settled ? targets[i] : values[i]->get() + steps[i];
    // Crossing the half-turn mark on the short way needs a wrap. From 3.0 to -3.0 the remaining
    // angle is about 0.283, so the azimuth climbs past pi and continues from the negative side.
    if (!settled) wf3DAzimuth = wrappedAzimuth(wf3DAzimuth.get());
    if (settled) wf3DTransitionActive = false;
}

// Same easing as stepWF3DTransition(), but the azimuth runs straight to its target; moveSphereTo()
// has already chosen the target turn that makes this the short way.
void AppState::stepSphereTransition() {
    if (!sphereTransitionActive) return;
    Published<float>* values[] = {&sphereAzimuth, &sphereElevation, &sphereDistance};
    const float targets[] = {sphereTargetAzimuth, sphereTargetElevation, sphereTargetDistance};
    float steps[3];
    bool settled = true;
    for (int i = 0; i < 3; ++i) {
        steps[i] = (targets[i] - values[i]->get()) * 0.2f;
        if (std::fabs(steps[i]) >= 0.001f) settled = false;
    }
    for (int i = 0; i < 3; ++i) *values[i] = settled ? targets[i] : values[i]->get() + steps[i];
    if (settled) sphereTransitionActive = false;
}

void AppState::stepWF3DAutoOrbit() {
    const float step = orbitStep(wf3DAutoOrbitSpeed.get());
    if (step == 0.0f) return;
    wf3DAzimuth = wrapAzimuth(wf3DAzimuth.get() + step);
}

void AppState::stepSphereAutoOrbit() {
    const float step = orbitStep(sphereAutoOrbitSpeed.get());
    // The orbit waits for a running transition. A wrap in the middle would put the azimuth a full
    // turn away from its target, and the easing would then go the long way back.
    if (step == 0.0f || sphereTransitionActive) return;
    sphereAzimuth = wrapAzimuth(sphereAzimuth.get() + step);
}

// Sets only the targets; stepWF3DTransition() does the moving. An omitted optional takes the
// current value as its target, so that value stays where it is, even if an earlier transition was
// still moving it.
void AppState::moveWF3DTo(float azimuth, float elevation, float distance, std::optional<float> heightScale,
                          std::optional<float> panX, std::optional<float> panZ) {
    wf3DTargetAzimuth = azimuth;
    wf3DTargetElevation = elevation;
    wf3DTargetDistance = distance;
    wf3DTargetHeightScale = heightScale.value_or(wf3DHeightScale.get());
    wf3DTargetPanX = panX.value_or(wf3DPanX.get());
    wf3DTargetPanZ = panZ.value_or(wf3DPanZ.get());
    wf3DTransitionActive = true;
}

void AppState::moveSphereTo(float azimuth, float elevation, float distance) {
    // Picks the turn of the requested azimuth that lies nearest the current one. With 3.0 now and
    // -3.0 requested, 6.0 / 6.283185 rounds to 1 and the target becomes about 3.283, a move of
    // 0.283 instead of 6.0. The target may therefore lie beyond pi.
    const float turns = std::round((sphereAzimuth.get() - azimuth) / kTwoPi);  // halves away from zero
    sphereTargetAzimuth = azimuth + kTwoPi * turns;
    sphereTargetElevation = std::clamp(elevation, sphereMinElevation, sphereMaxElevation);
    sphereTargetDistance = std::clamp(distance, sphereMinDistance, sphereMaxDistance);
    sphereTransitionActive = true;
}

// ---- Continuum and IQ view ------------------------------------------------------------------

void AppState::cycleContinuumAveraging() {
    const Int current = continuumAveraging.get();
    const auto it = std::find(continuumAvgSteps.begin(), continuumAvgSteps.end(), current);
    // A value that is not one of the steps has no successor, so the cycle restarts at 1.
    if (it == continuumAvgSteps.end()) {
        continuumAveraging = 1;
        return;
    }
    const auto p = static_cast<std::size_t>(it - continuumAvgSteps.begin());
    continuumAveraging = continuumAvgSteps[(p + 1) % continuumAvgSteps.size()];
}

void AppState::cycleContinuumBW() {
    const double current = continuumBW.get();
    // Exact comparison of doubles works for values this method took from the same table; anything
    // else falls back to 10000.
    const auto it = std::find(continuumBWSteps.begin(), continuumBWSteps.end(), current);
    if (it == continuumBWSteps.end()) {
        continuumBW = 10000.0;
        return;
    }
    const auto p = static_cast<std::size_t>(it - continuumBWSteps.begin());
    // The modulo leads from the last step back to the first.
    continuumBW = continuumBWSteps[(p + 1) % continuumBWSteps.size()];
}

// Zero stands for the full bandwidth. Otherwise 500 gives "500 Hz", 10000 gives "10 kHz" and 2500
// gives "2.5 kHz"; the decimal appears only when the kHz value is not whole.
std::string AppState::continuumBWLabel() const {
    const double bw = continuumBW.get();
    if (bw == 0) return "FULL";
    const double k = bw / 1000;
    if (k < 1) return fmt::format("{} Hz", formatFixed(bw, 0));
    if (k == std::round(k)) return fmt::format("{} kHz", formatFixed(k, 0));
    return fmt::format("{} kHz", formatFixed(k, 1));
}

// Steps through the table and from 51 back to 0; a count not in the table, such as 7, also gives
// 0.
AppState::Int AppState::nextIQFilterTaps(Int taps) {
    static constexpr std::array<Int, 7> kSteps{0, 3, 5, 9, 15, 25, 51};
    const auto it = std::find(kSteps.begin(), kSteps.end(), taps);
    if (it == kSteps.end()) return 0;
    return kSteps[(static_cast<std::size_t>(it - kSteps.begin()) + 1) % kSteps.size()];
}

// ---- Markers --------------------------------------------------------------------------------

namespace {
// The system keeps the index within 0 … 3; anything else is taken as marker 0.
std::size_t markerSlot(AppState::Int index) {
    return (index >= 0 && index < 4) ? static_cast<std::size_t>(index) : 0;
}
}  // namespace

SpectrumMarker AppState::activeMarker() const { return markers.get()[markerSlot(activeMarkerIndex.get())]; }

// Enabled is set last, so a marker that was off is not switched on before its frequency and level
// are in place.
void AppState::placeMarker(double frequency, float dbValue) {
    markers.modify([&](Markers& m) { m[markerSlot(activeMarkerIndex.get())].frequency = frequency; });
    markers.modify([&](Markers& m) { m[markerSlot(activeMarkerIndex.get())].dbValue = dbValue; });
    markers.modify([&](Markers& m) { m[markerSlot(activeMarkerIndex.get())].enabled = true; });
}

// Frequency and level stay stored; only the flag changes.
void AppState::disableActiveMarker() {
    markers.modify([&](Markers& m) { m[markerSlot(activeMarkerIndex.get())].enabled = false; });
}

// Delta mode ends too, while the active index is kept.
void AppState::disableAllMarkers() {
    for (std::size_t i = 0; i < markers.get().size(); ++i) markers.modify([&](Markers& m) { m[i].enabled = false; });
    markerDeltaMode = false;
}

bool AppState::anyMarkerEnabled() const {
    const auto& m = markers.get();
    return std::any_of(m.begin(), m.end(), [](const SpectrumMarker& k) { return k.enabled; });
}

}  // namespace bm
