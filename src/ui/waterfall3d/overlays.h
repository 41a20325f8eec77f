#pragma once
// The overlays of the 3-D and spherical waterfalls as models: the floor frequency labels and the
// camera read-out of the 3-D page, and the frequency ring of the spherical page (rim, age rings,
// graduations, labels, seam and demodulator arc). Positions are the view's points, origin top
// left, placed through the engine's camera maths so that they sit on the GPU picture.

#include "engine/camera.h"
#include "engine/theme.h"
#include "ui/imgui/label_fit.h"

#include <optional>
#include <string>
#include <vector>

namespace bm {

class AppState;

// "%.4f GHz", "%.4f MHz", "%.2f kHz" or "%.0f Hz", chosen by the magnitude, keeping the sign.
std::string formatFrequency(double hz);

// The box of a 9-pt mono overlay label centred on `centre` (DejaVu Sans Mono, regular or bold:
// 0.6 em a character, a line of 11 pt), and the least gap kept between two of them.
LabelFit::Box overlayLabelBox(const std::string& text, ViewPosition centre);
inline constexpr double overlayLabelGap = 6;

namespace Waterfall3DLabelOverlay {
struct Label {
    int index = 0;
    std::string text;
    ViewPosition centre;  // where the label's centre goes
    ThemeColor color;
};
// One label per division edge along the floor's front edge; those behind the eye are left out,
// and where they would crowd or be cut by the view's edge, every second (third …) is kept
// counting from the centre's.
std::vector<Label> labels(const AppState& a, double viewWidth, double viewHeight);
}  // namespace Waterfall3DLabelOverlay

namespace Waterfall3DHUDOverlay {
// "AZ %4d°  EL %2d°  DIST %.2f  H %.2f", the azimuth shown as 0 … 359.
std::string text(const AppState& a);
}  // namespace Waterfall3DHUDOverlay

namespace SphericalWFRingOverlay {
inline constexpr int ringSegments = 180;
inline constexpr float ageRingFractions[] = {0.25f, 0.5f, 0.75f};
inline constexpr int minorPerMajor = 5;
inline constexpr double minLabelSpacing = 74;
inline constexpr ThemeColor centerColor{1.0, 0.35, 0.35, 1.0};
inline constexpr ThemeColor seamColor{1.0, 0.35, 0.85, 1.0};
inline constexpr double demodBarWidth = 6;

struct Stroke {
    std::vector<std::vector<ViewPosition>> subpaths;  // polylines; a segment: two points
    ThemeColor color;
    double width = 1;
    bool roundCaps = false;
};
struct Label {
    int major = 0;  // −1 high-edge seam label, −2 low-edge seam label
    std::string text;
    ViewPosition centre;
    ThemeColor color;
    bool semibold = false;
};
struct Picture {
    std::vector<Stroke> strokes;  // back to front
    std::vector<Label> labels;    // tick labels, then the high and the low seam label; each set
                                  // kept apart and inside the view (the low seam label goes first)
};

float rimRadius(const AppState& a);
int majorCount(const AppState& a);  // M = 4 × max(1, numDivisions)
double majorFrequency(const AppState& a, int j);
// C: the projected rim's circumference in points, 0 when a quadrant point does not project.
double projectedRingCircumference(const AppState& a, double viewWidth, double viewHeight);
// The majors that get a label for a circumference C (before the occlusion test).
std::vector<int> labelledMajors(int majors, double circumference);
Picture draw(const AppState& a, double viewWidth, double viewHeight);
}  // namespace SphericalWFRingOverlay

}  // namespace bm
