#pragma once
// The direction-of-arrival polar display as data: the scale of the azimuth spectrum, the colour
// index of each one-degree wedge, the white outline, the peak marks, the status and parameter
// lines and the array sketch, for a result and a rectangle (points, y down). North is at the
// top; azimuths grow clockwise. The painter (doa_polar_page.h) draws it.

#include "decoders/doa/doa_types.h"
#include "ui/panels/ui_types.h"

#include <array>
#include <string>
#include <vector>

namespace bm {

class AppState;

struct PolarPoint {
    double x = 0, y = 0;
};

// The point at distance rho from (cx, cy) in the direction thetaDeg clockwise from the top.
PolarPoint polarPoint(double cx, double cy, double rho, double thetaDeg);

// The settings the display reads; the defaults stand in when the state object is gone.
struct DOAPolarInputs {
    float dbRange = 30;
    double centerFrequency = 10'000'000;
    double radiusM = 0.5;
    double northOffsetDeg = 0;
    // Why the finder could not start (no thread, no memory); "" when it was not refused.
    std::string refusal;
    static DOAPolarInputs of(const AppState* s, std::string refusal = {});
};

struct DOAPolarModel {
    UIRect bounds;
    double cx = 0, cy = 0, radius = 0;  // R = 0.4 × the smaller side; 0 for a pane with no room
    std::vector<double> compassRings;    // at a third, two thirds and the whole of R; none at R = 0
    bool waiting = true;                 // no 360-bin spectrum: compass and waitingText
    std::string waitingText;             // "Waiting for DOA data...", or why the finder did not start
    bool refused = false;                // waitingText is a refused start's reason (shown in red)
    double top = 0, bottom = 0, range = 0;
    std::array<int, 360> colorIndex{};   // turbo table entry of wedge i (i° … i+1°)
    std::array<double, 360> outlineRadius{};
    std::vector<PolarPoint> outline;     // closed line through the 360 outline points
    struct PeakMark {
        PolarPoint center;   // of the yellow dot, diameter 8
        std::string label;   // "%.0f°"
        PolarPoint labelPos; // top-left corner
    };
    std::vector<PeakMark> peaks;
    std::string statusLine;
    std::string parameterLine;
    // The boxes of the cardinal letters N, E, S, W (12 pt, centred r + 18 out) and of the
    // status line (10 pt, 18 pt above the foot).
    std::array<UIRect, 4> cardinals{};
    UIRect statusBox;
    // The array sketch: its box, the plot inside it, the ring, the four element dots and the r/λ text.
    UIRect sketchBox, sketchPlot;
    PolarPoint sketchCenter;
    double sketchRadius = 0;
    std::array<PolarPoint, 4> elements{};
    std::array<PolarPoint, 4> elementLabels{};  // top-left corners of the digits
    std::string ratioText;
};

inline constexpr const char* kDOAWaitingText = "Waiting for DOA data...";
inline constexpr double kDOACompassReach = 24;  // the cardinal letters' outer edge beyond the disc
inline constexpr double kDOAStatusReach = 18;   // the status line's top above the pane's foot

DOAPolarModel buildDOAPolar(const DOAResult& result, const DOAPolarInputs& in, const UIRect& bounds);

}  // namespace bm
