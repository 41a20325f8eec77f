/*
 * Builds the camera panels as plain data: rectangles, texts and the actions to run on a click. The
 * two nudge layouts hand four orbit actions and a list of columns to nudgePanel, which sizes the
 * panel and fills it. The two preset layouts read AppState for the labels and lit states, build a
 * row of items with preset, toggle and divider, and let bar place them. Nothing in the state
 * changes during layout; the stored actions change it later, when they are called with an
 * AppState. Text widths come from the caller's function, so columns and bar buttons follow the
 * font.
 */
#include "ui/waterfall3d/camera_buttons.h"

#include "state/app_state.h"
#include "ui/waterfall3d/camera_controls.h"

#include <algorithm>

namespace bm {
namespace {

// The pad sizes follow from the faces and must change with them: 26 + 2 + 36 + 2 + 26 = 92 across
// (left arrow, ORBIT caption, right arrow) and 3 * 22 + 2 * 2 = 70 down for the three rows.
constexpr double kFace = 26, kFaceH = 22, kCaptionH = 10, kPadWidth = 92, kPadHeight = 70;
constexpr double kSeparatorH = 60;
constexpr double kBarHeight = 24, kDividerH = 18;
const char* kUp = "\u2191";
const char* kDown = "\u2193";
const char* kLeft = "\u2190";
const char* kRight = "\u2192";
const char* kMinus = "\u2212";

using Action = std::function<void(AppState&)>;

// Lays out the nudge panel's row: the orbit pad, then (separator, column) pairs.
struct Column {
    // The caption also sets the column's width. `up` runs from the "+" button above it and `down`
    // from the minus button below.
    std::string caption, upHelp, downHelp;
    Action up, down;
};

// The entries of `pad` are read by position as up, down, left, right, so a caller must keep that
// order. The panel hangs on the page's bottom-right corner, which is why the width of the whole
// row is summed before anything is placed. y grows downwards here.
CameraPanel nudgePanel(const UIRect& page, const TextWidth& width, bool outlined, const std::array<Action, 4>& pad,
                       const std::vector<Column>& columns) {
    CameraPanel out;
    std::vector<double> colW;
    double rowW = kPadWidth;
    for (const Column& c : columns) {
        // A column is as wide as its caption at size 8, but never narrower than a button face. The
        // width is kept because the placing loop below needs the same value again.
        colW.push_back(std::max(kFace, width(c.caption, 8)));
        // The gap, the one-point separator and the second gap must match the steps of x in the
        // placing loop, or the last column would miss the right padding.
        rowW += 14 + 1 + 14 + colW.back();
    }
    const double w = 8 + rowW + 8, h = 8 + kPadHeight + 8;
    // With two columns whose captions are narrower than 26, rowW is 92 + 2 * (29 + 26) = 202, so w
    // is 218 and h is 86. On a page whose right edge is 1000 and bottom edge 800 the panel starts
    // at x = 770, y = 702.
    out.panel = {page.right() - 12 - w, page.bottom() - 12 - h, w, h};
    const double top = out.panel.y + 8;
    double x = out.panel.x + 8;
    // Text, help and action arrive by value and are moved into the button, so the caller's pad and
    // columns stay untouched.
    auto button = [&](std::string text, std::string help, double bx, double by, Action act) {
        out.buttons.push_back({std::move(text), std::move(help), {bx, by, kFace, kFaceH}, CameraButton::Look::nudge,
                               AppTheme::labelBright, outlined, std::move(act)});
    };
    // Centres the up and down arrows over the pad: (92 - 26) / 2 puts them 33 points from its left
    // edge.
    const double cx = x + (kPadWidth - kFace) / 2;
    button(kUp, "Tilt camera up", cx, top, pad[0]);
    // The middle row starts one face and a 2-point gap below the up arrow, 24 points down. Left is
    // pad[2], not pad[1], because the vertical pair comes first in the array.
    button(kLeft, "Orbit left", x, top + kFaceH + 2, pad[2]);
    out.captions.push_back({"ORBIT", {x + kFace + 2, top + kFaceH + 2, 36, kFaceH}});
    button(kRight, "Orbit right", x + kFace + 2 + 36 + 2, top + kFaceH + 2, pad[3]);
    button(kDown, "Tilt camera down", cx, top + 2 * (kFaceH + 2), pad[1]);
    x += kPadWidth;
    for (size_t i = 0; i < columns.size(); ++i) {
        x += 14;
        // The separator is 10 points shorter than the pad and aligned to its bottom edge, so it
        // begins 10 points below `top`.
        out.dividers.push_back({x, top + kPadHeight - kSeparatorH, 1, kSeparatorH});
        x += 1 + 14;
        // Two faces, two 2-point gaps and the caption make 58. Measured up from the pad's bottom,
        // the column starts at top + 12, and its minus button ends level with the down arrow at
        // top + 70.
        const double colH = 2 * kFaceH + 4 + kCaptionH;
        // bx centres the face when the caption is wider: a 40-point caption shifts the buttons 7
        // points to the right of x.
        const double y0 = top + kPadHeight - colH, bx = x + (colW[i] - kFace) / 2;
        button("+", columns[i].upHelp, bx, y0, columns[i].up);
        out.captions.push_back({columns[i].caption, {x, y0 + kFaceH + 2, colW[i], kCaptionH}});
        button(kMinus, columns[i].downHelp, bx, y0 + kFaceH + 2 + kCaptionH + 2, columns[i].down);
        x += colW[i];
    }
    return out;
}

// The preset bar's items, right to left from the page's top-right corner.
struct BarItem {
    // When true, bar uses only a thin line for this item and ignores `button`.
    bool divider = false;
    CameraButton button;
};

// Takes the items in reading order, left to right, but measures them from the last to the first,
// since only the right edge is fixed. The buttons come out in the order given. The list is taken
// by value so that the buttons can be moved out of it.
CameraPanel bar(const UIRect& page, const TextWidth& width, std::vector<BarItem> items) {
    CameraPanel out;
    double x = page.right() - 10;
    const double y = page.y + 10;
    std::vector<UIRect> rects(items.size());
    // The test decrements k before the body uses it, so the unsigned counter covers size - 1 down
    // to 0 and an empty list skips the loop.
    for (size_t k = items.size(); k-- > 0;) {
        // With the page's right edge at 1000, a last button whose text measures 32 is 50 wide and
        // spans 940 to 990. The 6-point gap then puts the right edge of the item before it at 934.
        const double w = items[k].divider ? 1 : width(items[k].button.text, 10) + 18;
        x -= w;
        // A divider is 18 high in a 24-high bar, so it starts 3 points lower to sit in the middle.
        rects[k] = items[k].divider ? UIRect{x, y + (kBarHeight - kDividerH) / 2, 1, kDividerH} : UIRect{x, y, w, kBarHeight};
        x -= 6;
    }
    for (size_t k = 0; k < items.size(); ++k) {
        if (items[k].divider) {
            out.dividers.push_back(rects[k]);
        } else {
            // The rectangle is filled in only here; preset and toggle leave it empty because they
            // don't know the button's place.
            items[k].button.rect = rects[k];
            out.buttons.push_back(std::move(items[k].button));
        }
    }
    return out;
}

BarItem preset(std::string label, std::string help, ThemeColor accent, Action act) {
    return {false, {std::move(label), std::move(help), {}, CameraButton::Look::preset, accent, true, std::move(act)}};
}

// `on` picks both the look and the text colour, so the two can't disagree. It is fixed at layout
// time, and a changed setting shows only after a new layout.
BarItem toggle(std::string label, bool on, std::string help, Action act) {
    return {false, {std::move(label), std::move(help), {}, on ? CameraButton::Look::on : CameraButton::Look::off,
                    on ? AppTheme::traceGold : AppTheme::labelMedium, true, std::move(act)}};
}

BarItem divider() { return {true, {}}; }

// Indexed by the light mode from shownLight. The order must match the kLightHelp tables in both
// preset layouts, which use the same index.
const char* const kLightLabels[5] = {"LIGHT-OFF", "LIGHT-STUDIO", "LIGHT-DOME", "LIGHT-FOLLOW", "LIGHT-DRAMA"};
const char* const kOrbitLabels[3] = {"ORBIT", "ORBIT \u2022", "ORBIT \u2022\u2022"};

// The mode a light button shows (any other value shows as DRAMA) and the speed an orbit button shows.
int shownLight(AppState::Int mode) { return mode >= 0 && mode <= 3 ? static_cast<int>(mode) : 4; }
// Values other than 1 and 2 count as off, which keeps the index inside the three orbit labels and
// help texts. From such a value, the next click stores 1.
int shownOrbit(AppState::Int speed) { return speed == 1 || speed == 2 ? static_cast<int>(speed) : 0; }

}  // namespace

namespace Waterfall3DNudgeCluster {
// The actions read the camera when they run, so repeated clicks add up without a new layout. Each
// one clears wf3DTransitionActive first; otherwise the frame step would carry on with the running
// move after the nudge.
CameraPanel layout(const UIRect& page, const TextWidth& width) {
    // 5° and 85° in radians, the same limits as minElevation and maxElevation in
    // Waterfall3DControls; keep them equal so that buttons, drags and keys stop at the same
    // angles.
    constexpr float lo = 0.087266453f, hi = 1.4835298f;
    // In the order nudgePanel expects: up, down, left, right. Elevation stops at its limits, while
    // azimuth wraps around and has no end.
    const std::array<Action, 4> pad{
        [](AppState& a) { a.wf3DTransitionActive = false; a.wf3DElevation = clampMinMax(a.wf3DElevation.get() + elevationStep, lo, hi); },
        [](AppState& a) { a.wf3DTransitionActive = false; a.wf3DElevation = clampMinMax(a.wf3DElevation.get() - elevationStep, lo, hi); },
        [](AppState& a) { a.wf3DTransitionActive = false; a.wf3DAzimuth = AppState::wrappedAzimuth(a.wf3DAzimuth.get() - azimuthStep); },
        [](AppState& a) { a.wf3DTransitionActive = false; a.wf3DAzimuth = AppState::wrappedAzimuth(a.wf3DAzimuth.get() + azimuthStep); },
    };
    // Both columns scale by a factor, so steps are proportional: zooming in from 2.5 gives about
    // 2.27, and zooming out returns to about 2.5. A clamped step can't be undone that way: 1.05 /
    // 1.1 is held at 1.0, and the way back gives 1.1.
    const std::vector<Column> cols{
        {"ZOOM", "Zoom in (move closer)", "Zoom out (move farther)",
         [](AppState& a) { a.wf3DTransitionActive = false; a.wf3DDistance = clampMinMax(a.wf3DDistance.get() * (1.0f / zoomFactor), 1.0f, 8.0f); },
         [](AppState& a) { a.wf3DTransitionActive = false; a.wf3DDistance = clampMinMax(a.wf3DDistance.get() * zoomFactor, 1.0f, 8.0f); }},
        {"HEIGHT", "Increase vertical exaggeration", "Decrease vertical exaggeration",
         [](AppState& a) { a.wf3DTransitionActive = false; a.wf3DHeightScale = clampMinMax(a.wf3DHeightScale.get() * heightFactor, 0.05f, 1.0f); },
         [](AppState& a) { a.wf3DTransitionActive = false; a.wf3DHeightScale = clampMinMax(a.wf3DHeightScale.get() * (1.0f / heightFactor), 0.05f, 1.0f); }},
    };
    return nudgePanel(page, width, true, pad, cols);
}
}  // namespace Waterfall3DNudgeCluster

namespace SphericalWFNudgeCluster {
// Works like the 3-D cluster on the sphere's own values, with limits taken from AppState instead
// of literals.
CameraPanel layout(const UIRect& page, const TextWidth& width) {
    const std::array<Action, 4> pad{
        [](AppState& a) { a.sphereTransitionActive = false; a.sphereElevation = clampMinMax(a.sphereElevation.get() + elevationStep, AppState::sphereMinElevation, AppState::sphereMaxElevation); },
        [](AppState& a) { a.sphereTransitionActive = false; a.sphereElevation = clampMinMax(a.sphereElevation.get() - elevationStep, AppState::sphereMinElevation, AppState::sphereMaxElevation); },
        [](AppState& a) { a.sphereTransitionActive = false; a.sphereAzimuth = AppState::wrappedAzimuth(a.sphereAzimuth.get() - azimuthStep); },
        [](AppState& a) { a.sphereTransitionActive = false; a.sphereAzimuth = AppState::wrappedAzimuth(a.sphereAzimuth.get() + azimuthStep); },
    };
    // Relief and pole opening move by fixed amounts, because both may be 0 and a factor could
    // never lead away from 0. Relief goes from 0.15 to 0.17 in one click, and from 0.01 down it is
    // held at 0.
    const std::vector<Column> cols{
        {"ZOOM", "Zoom in (move closer)", "Zoom out (move farther)",
         [](AppState& a) { a.sphereTransitionActive = false; a.sphereDistance = clampMinMax(a.sphereDistance.get() * (1.0f / zoomFactor), AppState::sphereMinDistance, AppState::sphereMaxDistance); },
         [](AppState& a) { a.sphereTransitionActive = false; a.sphereDistance = clampMinMax(a.sphereDistance.get() * zoomFactor, AppState::sphereMinDistance, AppState::sphereMaxDistance); }},
        // Relief and pole opening are not camera moves: a running move goes on.
        {"RELIEF", "More radial relief", "Less relief (0 = smooth sphere)",
         [](AppState& a) { a.sphereHeightScale = clampMinMax(a.sphereHeightScale.get() + heightStep, 0.0f, AppState::sphereMaxHeightScale); },
         [](AppState& a) { a.sphereHeightScale = clampMinMax(a.sphereHeightScale.get() - heightStep, 0.0f, AppState::sphereMaxHeightScale); }},
        {"POLE", "Open the annulus wider", "Close toward a single point at the pole",
         [](AppState& a) { a.spherePoleDeg = clampMinMax(a.spherePoleDeg.get() + poleStep, 0.0f, AppState::sphereMaxPoleDeg); },
         [](AppState& a) { a.spherePoleDeg = clampMinMax(a.spherePoleDeg.get() - poleStep, 0.0f, AppState::sphereMaxPoleDeg); }},
    };
    return nudgePanel(page, width, false, pad, cols);
}
}  // namespace SphericalWFNudgeCluster

namespace Waterfall3DResetOverlay {
// The light and orbit actions capture the mode shown at layout time, so two clicks on the same
// panel store the same value; the panel has to be laid out again before the cycle moves on. The
// on/off toggles instead flip the value they find when clicked.
CameraPanel layout(const AppState& a, const UIRect& page, const TextWidth& width) {
    // Same order as kLightLabels. Each text also names the mode that the next click selects, so a
    // change to the cycle must be made here too.
    static const char* const kLightHelp[5] = {
        "Lighting off — flat colormap. Click for STUDIO.",
        "Fixed upper-front-right light — sculpted look. Click for DOME.",
        "Overhead dome light — symmetric, ideal with ORBIT. Click for FOLLOW.",
        "Headlight follows camera — visible side always lit. Click for DRAMA.",
        "Low side-light — long contrast on slopes. Click for OFF.",
    };
    static const char* const kOrbitHelp[3] = {
        "Click for slow auto-rotate (~30s/rev). Click again for fast (~12s/rev).",
        "Slow auto-rotate (~30s/rev). Click for FAST.",
        "Fast auto-rotate (~12s/rev). Click to turn off.",
    };
    const int light = shownLight(a.wf3DLightMode.get()), orbit = shownOrbit(a.wf3DAutoOrbitSpeed.get());
    // The inner lambda copies the three floats, so the action stays valid after this function has
    // returned.
    auto jump = [](float az, float el, float d) { return [=](AppState& s) { s.moveWF3DTo(az, el, d); }; };
    // The last item ends up nearest the corner. TOP, ISO, FRONT and SIDE use the same numbers as
    // keys 7, 5, 1 and 3 in Waterfall3DControls::key, with elevations of 85°, 30°, 8° and 45°. The
    // cycles wrap by remainder: from DRAMA, (4 + 1) % 5 gives 0, and from fast orbit, (2 + 1) % 3
    // gives 0.
    return bar(page, width,
               {preset("TOP", "Look straight down — same vantage as the 2D waterfall", AppTheme::labelBright, jump(0.0f, 1.4835298f, 2.4f)),
                preset("ISO", "Isometric — the daily-driver 3D view", AppTheme::labelBright, jump(0.45f, 0.5235987f, 2.8f)),
                preset("FRONT", "Look down the time axis from the front edge", AppTheme::labelBright, jump(0.0f, 0.13962634f, 3.0f)),
                preset("SIDE", "Look along the frequency axis from the right, tilted down 45°", AppTheme::labelBright,
                       jump(1.5707963f, 0.7853981f, 3.0f)),
                divider(),
                preset("RESET", "Snap orbit, zoom, height scale, and pan back to defaults", AppTheme::traceGold,
                       [](AppState& s) { s.moveWF3DTo(0.0f, 0.349f, 2.5f, 0.25f, 0.0f, 0.0f); }),
                divider(),
                toggle(kLightLabels[light], light != 0, kLightHelp[light],
                       [light](AppState& s) { s.wf3DLightMode = (light + 1) % 5; }),
                toggle("FREQ", a.wf3DFreqMarkersOn.get(), "Toggle floor frequency grid + labels (red center line stays accurate).",
                       [](AppState& s) { s.wf3DFreqMarkersOn = !s.wf3DFreqMarkersOn.get(); }),
                toggle("DEMOD", a.wf3DDemodMarkerOn.get(), "Toggle the cyan demod passband marker on the floor's front edge.",
                       [](AppState& s) { s.wf3DDemodMarkerOn = !s.wf3DDemodMarkerOn.get(); }),
                toggle("HUD", a.wf3DShowHUD.get(), "Toggle the camera state readout (azimuth, elevation, distance, height).",
                       [](AppState& s) { s.wf3DShowHUD = !s.wf3DShowHUD.get(); }),
                toggle(kOrbitLabels[orbit], orbit != 0, kOrbitHelp[orbit],
                       [orbit](AppState& s) { s.wf3DAutoOrbitSpeed = (orbit + 1) % 3; })});
}
}  // namespace Waterfall3DResetOverlay

namespace SphericalWFPresetOverlay {
// Follows the same scheme as the 3-D bar, with the same rule that light and orbit cycles need a
// new layout between clicks.
CameraPanel layout(const AppState& a, const UIRect& page, const TextWidth& width) {
    static const char* const kLightHelp[5] = {
        "Flat colormap, no shading. Click for STUDIO.",
        "Fixed upper-front-right key — sculpted. Sweeps a dark band when orbiting. Click for DOME.",
        "Overhead light — symmetric, the right choice with ORBIT on. Click for FOLLOW.",
        "Headlight tracks the camera — the face you're looking at is always lit. Click for DRAMA.",
        "Low side-light — long contrast across relief. Click for OFF.",
    };
    static const char* const kOrbitHelp[3] = {
        "Auto-rotate the dome. Click for slow (~30s/rev), again for fast (~12s/rev). Pairs with LIGHT-DOME.",
        "Slow auto-rotate (~30s/rev). Click for FAST.",
        "Fast auto-rotate (~12s/rev). Click to turn off.",
    };
    const int light = shownLight(a.sphereLightMode.get()), orbit = shownOrbit(a.sphereAutoOrbitSpeed.get());
    // Copies the target into the action, as the 3-D bar's `jump` does, but goes through
    // sphereSnapView.
    auto snap = [](float az, float el, float d) { return [=](AppState& s) { sphereSnapView(s, az, el, d); }; };
    // TOP reads azimuth and distance at click time and passes them back, so only the elevation
    // gets a new target. CF and SEAM share a 35° tilt and differ by half a turn; EDGE looks from
    // 12°.
    return bar(page, width,
               {preset("TOP", "Straight down on the pole — the polar-map view.", AppTheme::labelBright,
                       [](AppState& s) { sphereSnapView(s, s.sphereAzimuth.get(), AppState::sphereMaxElevation, s.sphereDistance.get()); }),
                preset("CF", "Center frequency toward you, tilted 35° — the daily driver.", AppTheme::labelBright,
                       snap(0.0f, 0.61086524f, 6.0f)),
                preset("SEAM", "Looks at the back of the dome, where the lowest and highest bin meet.", AppTheme::labelBright,
                       snap(3.1415925f, 0.61086524f, 6.0f)),
                preset("EDGE", "Nearly side-on — the most dramatic view of radial relief.", AppTheme::labelBright,
                       snap(0.0f, 0.20943952f, 5.5f)),
                divider(),
                preset("RESET", "Orbit, zoom, relief and pole opening back to defaults.", AppTheme::traceGold,
                       [](AppState& s) {
                           // Relief and pole opening are not part of sphereSnapView's arguments,
                           // so they are written at once, while the camera itself travels to its
                           // defaults.
                           s.sphereHeightScale = 0.15f;
                           s.spherePoleDeg = 8.0f;
                           sphereSnapView(s, 0.0f, 1.484f, 7.0f);
                       }),
                divider(),
                toggle(kLightLabels[light], light != 0, kLightHelp[light],
                       [light](AppState& s) { s.sphereLightMode = (light + 1) % 5; }),
                toggle("RING", a.sphereFreqLabelsOn.get(), "Toggle the frequency ring, its graduations, and the age rings.",
                       [](AppState& s) { s.sphereFreqLabelsOn = !s.sphereFreqLabelsOn.get(); }),
                toggle("DEMOD", a.sphereDemodBarOn.get(), "Toggle the demod passband arc on the frequency ring.",
                       [](AppState& s) { s.sphereDemodBarOn = !s.sphereDemodBarOn.get(); }),
                toggle("INSIDE", a.sphereShowInterior.get(),
                       "Draw the far half translucent underneath the near half — smoked glass instead of a solid shell. "
                       "Through the pole opening you see the oldest data from behind, mirrored.",
                       [](AppState& s) { s.sphereShowInterior = !s.sphereShowInterior.get(); }),
                toggle(kOrbitLabels[orbit], orbit != 0, kOrbitHelp[orbit],
                       [orbit](AppState& s) { s.sphereAutoOrbitSpeed = (orbit + 1) % 3; })});
}
}  // namespace SphericalWFPresetOverlay

}  // namespace bm
