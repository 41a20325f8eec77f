/*
 * Turns the camera and tuning values in AppState into positioned text and line models, painting
 * nothing and keeping no state between calls. World points go through the engine's projection,
 * which may give no position; such a point is dropped from a label set or leaves a gap in a line.
 * Label candidates get estimated boxes, and LabelFit::thin decides which survive. On the ring, the
 * projected circumference steers both the label step and the least length of the demodulator arc.
 */
#include "ui/waterfall3d/overlays.h"
#include "platform/number_format.h"

#include "state/app_state.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace bm {

// The unit is picked before rounding, so a value just under a limit keeps the smaller unit:
// 999999.9 Hz gives "1000.00 kHz", not MHz.
std::string formatFrequency(double f) {
    const double m = std::fabs(f);
    if (m >= 1e9) return fmt::format("{} GHz", formatFixed(f / 1e9, 4));
    if (m >= 1e6) return fmt::format("{} MHz", formatFixed(f / 1e6, 4));
    if (m >= 1e3) return fmt::format("{} kHz", formatFixed(f / 1e3, 2));
    return fmt::format("{} Hz", formatFixed(f, 0));
}

// --- 3-D floor labels and read-out --------------------------------------------------------------

LabelFit::Box overlayLabelBox(const std::string& text, ViewPosition centre) {
    // Counts characters, not bytes: a UTF-8 continuation byte (10xxxxxx) adds no width. "98.5000
    // MHz" has 11 characters, so its box is 60.5 by 11 points.
    std::size_t chars = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++chars;
    return LabelFit::centred(centre.x, centre.y, 5.5 * static_cast<double>(chars), 11);
}

namespace Waterfall3DLabelOverlay {
// `all` and `boxes` grow in step, one entry per division edge, because the indices from thin are
// used to pick from `all`. An edge that does not project therefore still needs an entry in both.
std::vector<Label> labels(const AppState& a, double w, double h) {
    std::vector<Label> all;
    std::vector<LabelFit::Box> boxes;
    const int n = static_cast<int>(a.numDivisions.get());
    // Keeps the divisions below defined when numDivisions is 0 or less; the loop then runs once,
    // for i = 0.
    const int d = std::max(n, 1);
    constexpr double kNoPlace = std::numeric_limits<double>::quiet_NaN();
    for (int i = 0; i <= std::max(n, 0); ++i) {
        const float x = (static_cast<float>(i) / static_cast<float>(d)) * 2.0f - 1.0f;
        const auto p = projectWorldToView({x, 0.002f, 1.0f}, a, w, h);
        if (!p) {
            // Behind the eye: holds its place in the count.
            all.push_back({i, {}, {}, {}});
            boxes.push_back({kNoPlace, kNoPlace, kNoPlace, kNoPlace});
            continue;
        }
        const double f = a.centerFrequency.get() - 0.5 * a.span.get() + a.span.get() * (static_cast<double>(i) / d);
        const ThemeColor color = i == n / 2 ? ThemeColor{1.0, 0.45, 0.45, 1.0} : ThemeColor{1, 1, 1, 0.65};
        all.push_back({i, formatFrequency(f), {p->x, p->y + 12}, color});
        boxes.push_back(overlayLabelBox(all.back().text, all.back().centre));
    }
    std::vector<Label> out;
    for (int k : LabelFit::thin(boxes, {0, 0, w, h}, overlayLabelGap, std::max(n, 0) / 2))
        out.push_back(std::move(all[static_cast<std::size_t>(k)]));
    return out;
}
}  // namespace Waterfall3DLabelOverlay

namespace Waterfall3DHUDOverlay {
std::string text(const AppState& a) {
    constexpr double kDegPerRad = 180.0 / 3.1415925;
    // Rounding comes before the wrap, so 359.6° reads 0 and not 360. C++ keeps the sign in %,
    // hence the correction below: −90 stays −90 and becomes 270.
    const long az = std::lround(static_cast<double>(a.wf3DAzimuth.get()) * kDegPerRad);  // halves away from zero
    long r = az % 360;
    if (r < 0) r += 360;
    const long el = std::lround(static_cast<double>(a.wf3DElevation.get()) * kDegPerRad);
    return fmt::format("AZ {:4d}°  EL {:2d}°  DIST {}  H {}", r, el, formatFixed(a.wf3DDistance.get(), 2), formatFixed(a.wf3DHeightScale.get(), 2));
}
}  // namespace Waterfall3DHUDOverlay

// --- spherical frequency ring -------------------------------------------------------------------

namespace SphericalWFRingOverlay {
namespace {

constexpr double kTwoPi = 2 * 3.14159265358979323846;

// A point in the plane y = 0: angle 0 faces +z, a quarter turn reaches +x. The callers put the
// centre frequency at angle 0 and both edges of the span at half a turn, the seam.
Float3 ringPoint(double theta, double radius) {
    return {static_cast<float>(radius * std::sin(theta)), 0.0f, static_cast<float>(radius * std::cos(theta))};
}

Float3 spherePoint(double theta, double latitude) {
    return {static_cast<float>(std::cos(latitude) * std::sin(theta)), static_cast<float>(std::sin(latitude)),
            static_cast<float>(std::cos(latitude) * std::cos(theta))};
}

struct Ctx {
    const AppState& a;
    double w, h;
    std::optional<ViewPosition> project(Float3 p) const { return projectSphereWorldToView(p, a, w, h); }
};

// Points tested and projected in order; a failing point leaves a gap.
template <typename PointAt, typename Visible>
Stroke polyline(const Ctx& c, int n, PointAt pointAt, Visible visible, ThemeColor color, double width) {
    // k runs from 0 to n inclusive, so a closed ring repeats its first point and needs no closing
    // flag. A lone visible point between two gaps leaves a subpath of one point, which the painter
    // has to skip.
    Stroke s{{}, color, width};
    bool open = false;
    for (int k = 0; k <= n; ++k) {
        const Float3 p = pointAt(k);
        const auto v = visible(p) ? c.project(p) : std::nullopt;
        if (!v) {
            open = false;
            continue;
        }
        if (!open) s.subpaths.emplace_back();
        s.subpaths.back().push_back(*v);
        open = true;
    }
    return s;
}

// Occlusion is judged at the inner end alone, but both ends must project, or the tick is left out
// whole.
void tick(const Ctx& c, Stroke& s, double theta, double r0, double r1) {
    const Float3 inner = ringPoint(theta, r0);
    if (sphereIsOccluded(inner, c.a)) return;
    const auto p0 = c.project(inner), p1 = c.project(ringPoint(theta, r1));
    if (p0 && p1) s.subpaths.push_back({*p0, *p1});
}

// The rim point decides whether the label is hidden; the text itself sits 0.19 farther out, beyond
// the longest tick (0.085).
std::optional<Label> labelAt(const Ctx& c, double theta, int major, std::string text, ThemeColor color, bool semibold) {
    const double r = rimRadius(c.a);
    if (sphereIsOccluded(ringPoint(theta, r), c.a)) return std::nullopt;
    const auto p = c.project(ringPoint(theta, r + 0.19));
    if (!p) return std::nullopt;
    return Label{major, std::move(text), *p, color, semibold};
}

}  // namespace

float rimRadius(const AppState& a) { return std::max(1.0f + a.sphereHeightScale.get() + 0.08f, 1.2f); }

// A multiple of 4 by construction, so the seam at m / 2 falls exactly on a major: 10 divisions
// give 40 majors with the seam at 20.
int majorCount(const AppState& a) { return 4 * std::max<int>(1, static_cast<int>(a.numDivisions.get())); }

double majorFrequency(const AppState& a, int j) {
    // The offset climbs from the centre to the seam, then jumps to the low edge. With 40 majors, j
    // = 10 gives +0.25 span, j = 20 wraps 1.0 to 0 and gives −0.5, and j = 30 gives −0.25.
    const double x = static_cast<double>(j) / majorCount(a) + 0.5;
    return a.centerFrequency.get() + ((x - std::trunc(x)) - 0.5) * a.span.get();
}

double projectedRingCircumference(const AppState& a, double w, double h) {
    const Ctx c{a, w, h};
    const double r = rimRadius(a);
    std::optional<ViewPosition> p[4];
    for (int i = 0; i < 4; ++i) {
        p[i] = c.project(ringPoint(i * kTwoPi / 4, r));
        if (!p[i]) return 0;
    }
    double perimeter = 0;
    for (int i = 0; i < 4; ++i) perimeter += std::hypot(p[(i + 1) % 4]->x - p[i]->x, p[(i + 1) % 4]->y - p[i]->y);
    // Scales the perimeter of the four projected points by π / (2√2), the ratio of a circle to its
    // inscribed square: for a radius of 100 points, 565.7 becomes 628.3. For a tilted ring this is
    // an estimate.
    return perimeter * 3.14159265358979323846 / 2.8284271247461903;
}

std::vector<int> labelledMajors(int m, double c) {
    std::vector<int> out;
    // The ring does not project whole: every 4th major, seam included, with no filter.
    if (c <= 1) {
        for (int j = 0; j < m; j += 4) out.push_back(j);
        return out;
    }
    // The number of labels that fit at the least spacing. A circumference of 1000 gives 13; for m
    // = 40 that selects step 4, and the seam filter below leaves 0, 4, 8, 12, 28, 32 and 36.
    const int l = std::max(1, static_cast<int>(std::trunc(c / minLabelSpacing)));
    // A step is taken only if it divides m, so the spacing stays even across the wrap from the
    // last major to 0.
    int step = 0;
    if (m <= l) step = 1;
    else if (l >= m / 2) step = 2;
    else if (l >= m / 4) step = 4;
    else if (m % 5 == 0 && l >= m / 5) step = 5;
    else if (m % 10 == 0 && l >= m / 10) step = 10;
    else if (m % 20 == 0 && l >= m / 20) step = 20;
    if (step == 0) return {0};
    // A label more than one step from the seam survives; this can leave none, the centre too,
    // and then only the two seam labels are drawn.
    for (int j = 0; j < m; j += step)
        if (std::abs(2 * j - m) > 2 * step) out.push_back(j);
    return out;
}

Picture draw(const AppState& a, double w, double h) {
    Picture pic;
    const Ctx c{a, w, h};
    const double r = rimRadius(a);
    // spherePoleDeg is measured down from the pole: 10 gives a latitude of 80°, and the age rings
    // fall at 20°, 40° and 60°.
    const double poleLat = 3.14159265358979323846 / 2 - a.spherePoleDeg.get() * 3.14159265358979323846 / 180;
    auto near = [&](Float3 p) { return sphereIsNearSide(p, a); };
    auto unoccluded = [&](Float3 p) { return !sphereIsOccluded(p, a); };
    auto latitudeRing = [&](double lat) {
        return [lat](int k) { return spherePoint(kTwoPi * k / ringSegments, lat); };
    };

    for (float f : ageRingFractions)
        pic.strokes.push_back(polyline(c, ringSegments, latitudeRing(f * poleLat), near, {1, 1, 1, 0.13}, 0.8));
    if (a.spherePoleDeg.get() > 0.5f)
        pic.strokes.push_back(polyline(c, ringSegments, latitudeRing(poleLat), near, {1, 1, 1, 0.22}, 0.9));
    pic.strokes.push_back(polyline(c, ringSegments, [&](int k) { return ringPoint(kTwoPi * k / ringSegments, r); },
                                   unoccluded, {1, 1, 1, 0.35}, 1.2));

    const int m = majorCount(a), t = m * minorPerMajor;
    Stroke minor{{}, {1, 1, 1, 0.22}, 0.7};
    for (int i = 0; i < t; ++i) {
        // Skips the majors and the three positions around the seam. With t = 200 these are 99, 100
        // and 101; the seam's own ticks stand at 99 and 101.
        if (i % minorPerMajor == 0 || std::abs(2 * i - t) <= 2) continue;
        tick(c, minor, kTwoPi * i / t, r, r + 0.03);
    }
    pic.strokes.push_back(std::move(minor));
    Stroke centre{{}, {centerColor.red, centerColor.green, centerColor.blue, 0.95}, 1.8};
    Stroke major{{}, {1, 1, 1, 0.42}, 1.0};
    for (int j = 0; j < m; ++j) {
        if (j == m / 2) continue;
        if (j == 0) tick(c, centre, 0, r, r + 0.085);
        else tick(c, major, kTwoPi * j / m, r, r + 0.06);
    }
    pic.strokes.push_back(std::move(major));
    pic.strokes.push_back(std::move(centre));
    Stroke seam{{}, {seamColor.red, seamColor.green, seamColor.blue, 0.95}, 1.6};
    for (double th : {kTwoPi * (0.5 - 1.0 / t), kTwoPi * (0.5 + 1.0 / t)}) tick(c, seam, th, r, r + 0.085);
    pic.strokes.push_back(std::move(seam));

    // Demodulator arc along the inside of the rim.
    const double span = a.span.get();
    double lo = a.demodPassbandLow(), hi = a.demodPassbandHigh();
    if (a.sphereDemodBarOn.get() && a.demodMode.get() != DemodMode::off && lo < hi && span > 0) {
        const double circ = projectedRingCircumference(a, w, h);
        if (circ > 1 && (hi - lo) / span < demodBarWidth / circ) {
            // A passband shorter than the bar is thick is widened about its middle. On a 600-point
            // ring the least share is 6 / 600 = 0.01, so with a 1 MHz span a 3 kHz passband is
            // drawn 10 kHz wide.
            const double mid = (lo + hi) / 2, half = span * demodBarWidth / circ / 2;
            lo = mid - half;
            hi = mid + half;
        }
        // Half a degree a step, but at least 8 and at most 240 steps, so a passband wider than a
        // third of the span gets longer ones.
        const int n = std::clamp(static_cast<int>(std::trunc((hi - lo) / span * 720)), 8, 240);
        const double cf = a.centerFrequency.get();
        const RGBColor dc = a.demodFreqColor.get();
        Stroke arc{{}, {dc.r, dc.g, dc.b, 0.9}, demodBarWidth, true};
        bool open = false;
        for (int k = 0; k <= n; ++k) {
            const double f = lo + (hi - lo) * k / n, d = (f - cf) / span;
            std::optional<ViewPosition> v;
            // Frequencies outside the span become gaps, so the arc stops at the seam instead of
            // running on into the other edge's frequencies.
            if (std::fabs(d) <= 0.5) {
                const Float3 p = ringPoint(kTwoPi * d, r - 0.045);
                if (!sphereIsOccluded(p, a)) v = c.project(p);
            }
            if (!v) {
                open = false;
                continue;
            }
            if (!open) arc.subpaths.emplace_back();
            arc.subpaths.back().push_back(*v);
            open = true;
        }
        pic.strokes.push_back(std::move(arc));
    }

    // Labels: the selected majors, then the seam's two edges, each set kept apart and inside the
    // view by the one rule (where the ring is seen flat, or runs off the view).
    const LabelFit::Box view{0, 0, w, h};
    // Moves the surviving labels into the picture, so the vector passed in must not be read again.
    auto keep = [&](std::vector<Label>& labels) {
        std::vector<LabelFit::Box> boxes;
        for (const Label& l : labels) boxes.push_back(overlayLabelBox(l.text, l.centre));
        for (int k : LabelFit::thin(boxes, view, overlayLabelGap)) pic.labels.push_back(std::move(labels[static_cast<std::size_t>(k)]));
    };
    std::vector<Label> ticks;
    for (int j : labelledMajors(m, projectedRingCircumference(a, w, h))) {
        const ThemeColor color = j == 0 ? ThemeColor{1.0, 0.45, 0.45, 1} : ThemeColor{1, 1, 1, 0.65};
        if (auto l = labelAt(c, kTwoPi * j / m, j, formatFrequency(majorFrequency(a, j)), color, j == 0))
            ticks.push_back(std::move(*l));
    }
    keep(ticks);
    // The seam's two labels stand 0.1π apart: on a small ring they meet, and the high one stays.
    const double cf = a.centerFrequency.get();
    std::vector<Label> seamLabels;
    // 0.948π lies just before the seam, on the high-frequency side, and 1.052π just after it, on
    // the low side. The loop variable is a copy, since the elements of an initialiser list are
    // const and could not be moved from.
    for (auto l : {labelAt(c, 0.948 * kTwoPi / 2, -1, formatFrequency(cf + 0.5 * span), seamColor, true),
                   labelAt(c, 1.052 * kTwoPi / 2, -2, formatFrequency(cf - 0.5 * span), seamColor, true)})
        if (l) seamLabels.push_back(std::move(*l));
    keep(seamLabels);
    return pic;
}

}  // namespace SphericalWFRingOverlay

}  // namespace bm
