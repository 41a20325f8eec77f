// Geometry and texts of the direction-of-arrival polar display.
#include "ui/df/doa_polar_model.h"
#include "platform/number_format.h"

#include "decoders/doa/array_model.h"
#include "state/app_state.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace bm {

PolarPoint polarPoint(double cx, double cy, double rho, double thetaDeg) {
    // Compass convention: 0° points up and angles grow clockwise. Screen y grows downwards, hence
    // the minus before the cosine. With rho 100, 90° lands at (cx + 100, cy) and 180° at (cx, cy +
    // 100).
    const double t = thetaDeg * std::numbers::pi / 180;
    return {cx + rho * std::sin(t), cy - rho * std::cos(t)};
}

DOAPolarInputs DOAPolarInputs::of(const AppState* s, std::string refusal) {
    DOAPolarInputs in;
    in.refusal = std::move(refusal);
    // Without an AppState the other fields keep their defaults, but the refusal text is still
    // passed on.
    if (!s) return in;
    in.dbRange = s->dfDbRange.get();
    in.centerFrequency = s->centerFrequency.get();
    in.radiusM = s->dfArrayRadiusM.get();
    in.northOffsetDeg = s->dfNorthOffsetDeg.get();
    return in;
}

DOAPolarModel buildDOAPolar(const DOAResult& result, const DOAPolarInputs& in, const UIRect& bounds) {
    DOAPolarModel m;
    m.bounds = bounds;
    // An empty, negative or NaN side leaves no disc to draw.
    // 0.4 of the smaller side, less where the cardinal letters (r + 24 out) would reach the
    // status line at the foot (or the parameter line at the top); at least 0.2 of it.
    if (bounds.w > 0 && bounds.h > 0) {
        const double side = std::min(bounds.w, bounds.h);
        // In a shallow pane the middle term can fall below zero; the outer max then decides the
        // radius.
        m.radius = std::max(std::min(0.4 * side, bounds.h / 2 - kDOACompassReach - kDOAStatusReach - 2), 0.2 * side);
    }
    if (m.radius > 0)
        for (int k = 1; k <= 3; ++k) m.compassRings.push_back(m.radius * k / 3);
    m.cx = bounds.x + bounds.w / 2;
    m.cy = bounds.y + bounds.h / 2;
    m.statusBox = {bounds.x, bounds.bottom() - kDOAStatusReach, bounds.w, 10};
    for (int k = 0; k < 4; ++k) {
        // Clockwise from the top, 18 outside the disc; each 10 × 12 box is centred on its point.
        const PolarPoint p = polarPoint(m.cx, m.cy, m.radius + 18, 90.0 * k);
        m.cardinals[static_cast<std::size_t>(k)] = {p.x - 5, p.y - 6, 10, 12};
    }
    const auto& azimuths = result.azSpectrum;
    // At least 1, because the levels are divided by it below.
    m.range = std::max(static_cast<double>(in.dbRange), 1.0);
    m.refused = !in.refusal.empty();
    m.waitingText = m.refused ? in.refusal : kDOAWaitingText;
    // One value per degree is required, as the loop and max_element rely on it. Everything set so
    // far is what the waiting or refused display gets.
    if (azimuths.size() != 360) return m;
    m.waiting = false;

    m.top = *std::max_element(azimuths.begin(), azimuths.end());
    m.bottom = m.top - m.range;
    const double r = m.radius;
    m.outline.reserve(360);
    for (int i = 0; i < 360; ++i) {
        const double t = (azimuths[i] - m.bottom) / m.range;
        // With the top at -20 and a range of 30 the bottom is -50, so a level of -35 gives t 0.5
        // and index 127.
        m.colorIndex[i] = t < 0 ? 0 : t >= 1 ? 255 : static_cast<int>(t * 255);
        // The outline stays between 0.05 r and 0.95 r, so weak bearings do not collapse onto the
        // centre; t 0.5 gives 0.5 r.
        m.outlineRadius[i] = 0.05 * r + 0.9 * r * std::clamp(t, 0.0, 1.0);
        m.outline.push_back(polarPoint(m.cx, m.cy, m.outlineRadius[i], i));
    }
    for (const DOAPeak& p : result.peaks) {
        DOAPolarModel::PeakMark mark;
        // Marks sit at a fixed 0.85 r: only the azimuth moves them, not the power.
        mark.center = polarPoint(m.cx, m.cy, 0.85 * r, p.azimuth);
        mark.label = fmt::format("{}°", formatFixed(p.azimuth, 0));
        mark.labelPos = {mark.center.x + 6, mark.center.y - 6};
        m.peaks.push_back(mark);
    }

    // Only the first peak is quoted, so the order of result.peaks decides which; the empty test
    // guards the index.
    m.statusLine = result.peaks.empty()
                       ? std::string("No peaks")
                       : fmt::format("PEAK: {}° az, {} dB", formatFixed(result.peaks[0].azimuth, 0), formatFixed(result.peaks[0].power, 1));
    m.statusLine += fmt::format("  |  Signals: {}  |  Floor: {} dB", result.signalCount, formatFixed(result.noiseFloor, 0));

    const double lambda = doa::speedOfLight / in.centerFrequency;
    const double ratio = in.radiusM / lambda;
    m.parameterLine = fmt::format("UCA r={}m  λ={}m  r/λ={}  range={} dB", formatFixed(in.radiusM, 3), formatFixed(lambda, 2), formatFixed(ratio, 3),
                                  formatFixed(m.range, 0));

    // 200 pt square, smaller in a lower pane so that it ends 8 pt above the foot.
    const double sketch = std::clamp(bounds.h - 32, 80.0, 200.0);
    // The 32 above is the 24 at the top plus 8 at the foot: a height of 180 gives a sketch of 148,
    // ending at 172. Below a height of 112 the minimum of 80 takes over.
    m.sketchBox = {bounds.x + 8, bounds.y + 24, sketch, sketch};
    // A sketch of 200 leaves a plot of 164 × 162 and an array radius of 64.8.
    const UIRect plot{m.sketchBox.x + 18, m.sketchBox.y + 20, sketch - 36, sketch - 38};
    m.sketchPlot = plot;
    m.sketchCenter = {plot.x + plot.w / 2, plot.y + plot.h / 2};
    m.sketchRadius = 0.4 * plot.h;
    for (int k = 0; k < 4; ++k) {
        // Element 0 lies at the north offset and the others follow clockwise in quarter turns, so
        // changing the offset turns the whole sketch.
        const double theta = in.northOffsetDeg + 90.0 * k;
        m.elements[k] = polarPoint(m.sketchCenter.x, m.sketchCenter.y, m.sketchRadius, theta);
        const PolarPoint l = polarPoint(m.sketchCenter.x, m.sketchCenter.y, m.sketchRadius + 4, theta);
        m.elementLabels[k] = {l.x - 3, l.y - 6};
    }
    m.ratioText = fmt::format("r/λ={}", formatFixed(ratio, 3));
    return m;
}

}  // namespace bm
