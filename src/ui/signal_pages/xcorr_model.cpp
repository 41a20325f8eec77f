/*
 * Holds the logic of the XCORR page: sky pixels from the engine's image, the page as a scene, and
 * clicks and scrolling as changes to AppState. XCorrView::advance calls buildSkyBitmap when its
 * clock ticks and the image version has moved. xcorrScene works from the values xcorrInputs
 * gathers: it measures the baseline texts, asks xcorrLayout for places, then emits shapes and
 * button rectangles. XCorrView::click steps the setting of the button hit or calls xcorrReset,
 * which raises the version that advance watches.
 */
#include "ui/signal_pages/xcorr_model.h"

#include "engine/colormap.h"
#include "engine/display_engine.h"
#include "platform/log.h"
#include "platform/number_format.h"
#include "state/app_state.h"
#include "ui/panels/formatters.h"
#include "ui/signal_pages/channel_flush.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace bm::signal_pages {

namespace {
constexpr ThemeColor kWhite = StandardColor::white;
constexpr ThemeColor kCyan{0, 1, 1}, kGreen{0, 1, 0}, kOrange{1, 0.5, 0}, kResetRed{1.0, 0.3, 0.3};
ThemeFont menlo(float size) { return {size, FontWeight::regular, true}; }
ThemeFont menloBold(float size) { return {size, FontWeight::bold, true}; }

constexpr std::array<ThemeColor, 4> kElementColors{{{1.0, 0.3, 0.3}, {1.0, 0.6, 0.1}, {0.3, 0.7, 1.0}, {0.3, 1.0, 0.4}}};
constexpr std::array<ThemeColor, 6> kBaselineColors{
    {{1.0, 0.4, 0.4}, {1.0, 0.7, 0.2}, {0.4, 0.8, 1.0}, {0.5, 1.0, 0.3}, {0.8, 0.5, 1.0}, {1.0, 1.0, 0.3}}};

// The first entry of `cycle` within `tolerance` of v, as an index, or -1.
template <std::size_t N>
int matchIndex(const std::array<float, N>& cycle, float v, float tolerance) {
    // NaN matches nothing, and the tolerance is exclusive: with 1.0, 29.5 counts as 30 but 29 does
    // not.
    for (std::size_t k = 0; k < N; ++k)
        if (std::fabs(cycle[k] - v) < tolerance) return static_cast<int>(k);
    return -1;
}

// Element positions in wavelengths, on the corners of a square of side s; the index is the element
// number the baseline pairs refer to.
std::array<Pt, 4> positions(float s) { return {Pt{0, 0}, Pt{s, 0}, Pt{0, s}, Pt{s, s}}; }
}  // namespace

// Colours each pixel by its level below the image's own peak. Returns false and leaves the bitmap
// as it was when the image is not g by g or holds no positive finite value, so a caller keeps its
// last sky.
bool buildSkyBitmap(const std::vector<float>& image, int g, float dbRange, std::vector<std::uint8_t>& bitmap) {
    if (g < 2 || image.size() != static_cast<std::size_t>(g) * static_cast<std::size_t>(g)) return false;
    float peak = 0;
    for (float v : image)
        if (std::isfinite(v)) peak = std::max(peak, v);
    if (!(peak > 0)) return false;
    if (bitmap.size() != kSkyBytes) bitmap.assign(kSkyBytes, 0);
    static const ColormapTable lut = ColormapLUT::turbo();
    const auto at = [&](int row, int col) { return image[static_cast<std::size_t>(row * g + col)]; };
    const auto byte = [](float c) { return static_cast<std::uint8_t>(std::clamp(static_cast<int>(c * 255), 0, 255)); };
    for (int y = 0; y < kSkySize; ++y) {
        for (int x = 0; x < kSkySize; ++x) {
            std::uint8_t* p = &bitmap[4 * static_cast<std::size_t>(y * kSkySize + x)];
            // The disc is centred on pixel (128, 128); beyond the horizon radius the pixel is
            // opaque black and needs no interpolation.
            const double dx = x - 128.0, dy = y - 128.0;
            if (std::sqrt(dx * dx + dy * dy) > kSkyHorizon * 128) {
                p[0] = p[1] = p[2] = 0;
                p[3] = 255;
                continue;
            }
            // Bilinear interpolation between four grid points: with g = 65, x = 130 gives fx =
            // 32.5, so ix = 32 and ax = 0.5. Stopping at g - 2 keeps ix + 1 and iy + 1 inside the
            // grid, which is why g must be at least 2.
            const float fx = static_cast<float>(x * (g - 1)) / 256.0f, fy = static_cast<float>(y * (g - 1)) / 256.0f;
            const int ix = std::min(g - 2, static_cast<int>(fx)), iy = std::min(g - 2, static_cast<int>(fy));
            const float ax = fx - static_cast<float>(ix), ay = fy - static_cast<float>(iy);
            const float value = (1 - ay) * (1 - ax) * at(iy, ix) + (1 - ay) * ax * at(iy, ix + 1) +
                                ay * (1 - ax) * at(iy + 1, ix) + ay * ax * at(iy + 1, ix + 1);
            // t is 1 at the peak and 0 at dbRange below it: with a range of 20, a tenth of the
            // peak is -10 dB, so t = 0.5 and the entry is 127. The floor of 1e-10 keeps the
            // logarithm finite for zero or negative values.
            const float t = (dbRange + 10 * std::log10(std::max(value / peak, 1e-10f))) / dbRange;
            float c = 255;
            // NaN gets through the std::max above and is turned into entry 0 here, before the cast
            // to int.
            if (!(t >= 1)) c = std::max(std::isnan(t) ? 0.0f : t, 0.0f) * 255;
            const ColormapEntry& e = lut[static_cast<std::size_t>(std::clamp(static_cast<int>(c), 0, 255))];
            p[0] = byte(e.r);
            p[1] = byte(e.g);
            p[2] = byte(e.b);
            p[3] = 255;
        }
    }
    return true;
}

// Wraps from the last step to the first; a spacing that matches no step also goes to the first.
float nextSpacing(float lambda) {
    const auto& steps = AppState::xcorrSpacingSteps;
    const int k = matchIndex(steps, lambda, 0.01f);
    if (k < 0) return steps[0];
    return steps[static_cast<std::size_t>(k + 1) % steps.size()];
}

// Wraps from 60 to 10. Scrolling moves in fives, so the range can stand between entries: 35
// matches none and goes to 30.
float nextRange(float db) {
    static constexpr std::array<float, 6> cycle{10, 20, 30, 40, 50, 60};
    const int k = matchIndex(cycle, db, 1.0f);
    return k < 0 ? 30.0f : cycle[static_cast<std::size_t>(k + 1) % cycle.size()];
}

// Runs downwards and wraps from -30 to 0; a value off the cycle, such as -5 after scrolling, also
// returns to 0.
float nextRef(float db) {
    static constexpr std::array<float, 4> cycle{0, -10, -20, -30};
    const int k = matchIndex(cycle, db, 1.0f);
    return k < 0 ? 0.0f : cycle[static_cast<std::size_t>(k + 1) % cycle.size()];
}

// Ctrl changes the range, Alt the spacing and no modifier the reference; Ctrl wins when both are
// held.
void xcorrScroll(AppState& a, bool up, bool ctrl, bool alt) {
    if (ctrl) {
        a.xcorrDbRange = std::clamp(a.xcorrDbRange.get() + (up ? 5.0f : -5.0f), 5.0f, 60.0f);
    } else if (alt) {
        const auto& steps = AppState::xcorrSpacingSteps;
        const int k = matchIndex(steps, a.xcorrSpacingLambda.get(), 0.01f);
        if (k < 0) return;
        // Up moves towards the front of the list, and the ends hold instead of wrapping as a click
        // does.
        const int next = std::clamp(k + (up ? -1 : 1), 0, static_cast<int>(steps.size()) - 1);
        a.xcorrSpacingLambda = steps[static_cast<std::size_t>(next)];
    } else {
        a.xcorrDbRef = std::clamp(a.xcorrDbRef.get() + (up ? 5.0f : -5.0f), -60.0f, 30.0f);
    }
}

// Drops the correlation results and the per-channel spectra, then flushes the channel rings. With
// another source, no hook or no rings the first part still happens, and the log line leaves the
// buffers out.
void xcorrReset(DisplayEngine& e, AppState& a) {
    e.tesmer4CHXCorrBlankFrames = 120;
    e.tesmer4CHXCorrImage.clear();
    // Tells code that compares versions, such as XCorrView::advance, that the image has changed.
    e.tesmer4CHXCorrVersion += 1;
    // Six values, one for each pair of four channels.
    e.tesmer4CHBaselinePhases.assign(6, 0.0f);
    e.tesmer4CHBaselineMags.assign(6, 0.0f);
    for (std::size_t c = 0; c < e.tesmer4CHComplexFFT.size() && c < 4; ++c) {
        e.tesmer4CHComplexFFT[c].real.clear();
        e.tesmer4CHComplexFFT[c].imag.clear();
    }
    // The channel rings of the 4-channel mode in use (coherent or interleaved).
    int flushed = 0;
    const SourceType src = a.source.get();
    const auto& hook = src == SourceType::tesmer4CHInterleaved ? e.tesmer4CHIRingsHook : e.tesmer4CHRingsHook;
    if ((src == SourceType::tesmer4CH || src == SourceType::tesmer4CHInterleaved) && hook)
        if (auto rings = hook(a)) flushed = flushChannelRings(rings->rings);
    if (flushed > 0)
        logLine("XCORR: Manual reset — blanking 120 frames, buffers flushed");
    else
        logLine("XCORR: Manual reset — blanking 120 frames");
}

ThemeColor coherencyColor(float m) {
    if (m > 0.9f) return {0.2, 0.9, 0.3};
    if (m > 0.7f) return {1.0, 0.8, 0.2};
    return {1.0, 0.3, 0.3};
}

std::string coherencyText(int a, int b, float m, float phase) {
    return std::to_string(a) + "×" + std::to_string(b) + ": |V|=" + formatFixed(m, 2) + "  φ=" +
           formatSignedFixed(phase, 1) + "°";
}

XCorrInputs xcorrInputs(const AppState& a, const DisplayEngine& e) {
    XCorrInputs in;
    in.spacing = a.xcorrSpacingLambda.get();
    in.dbRange = a.xcorrDbRange.get();
    in.dbRef = a.xcorrDbRef.get();
    in.centerFrequency = a.centerFrequency.get();
    in.mags = e.tesmer4CHBaselineMags;
    in.phases = e.tesmer4CHBaselinePhases;
    // Padded with zeros to six, because xcorrScene indexes both vectors by pair without checking
    // their size.
    in.mags.resize(6, 0.0f);
    in.phases.resize(6, 0.0f);
    return in;
}

// listRight is the right edge of the baseline texts. For 1000 by 600 the list top is 504, p = 238
// and the sky starts 500 wide at x = 250; that meets the panels, so left = 254, side = 492 and x0
// = 258.
XCorrLayout xcorrLayout(double w, double h, double listRight) {
    XCorrLayout l;
    // The list starts 96 above the bottom; the panels stand in a column above it (ARRAY at 10,
    // UV 10 below it, 8 clear of the list), at most 240 a side, none where they would be too
    // small to read.
    const double listTop = h - 96;
    // What remains of the height after the gaps of 10, 10 and 8 is halved; pages lower than 244
    // get no panels.
    double p = std::min(240.0, (listTop - 8 - 20) / 2);
    if (p < 60) p = 0;
    l.arrayPanel = {4, 10, p, p};
    l.uvPanel = {4, 20 + p, p, p};
    // The sky: the widest square above the list, centred. Its letters and degree labels reach 4
    // beyond its sides and 8 below it; where they would meet the panels or the list, it moves
    // right of the panels and keeps clear of the list.
    double side = std::max(0.0, std::min(h - 100, w));
    double x0 = (w - side) / 2;
    const bool meetsPanels = p > 0 && x0 - 4 < 4 + p + 8;
    const bool meetsList = side + 8 > listTop && x0 - 4 < listRight + 8;
    if (meetsPanels || meetsList) {
        const double left = p > 0 ? 4 + p + 12 : 0;
        side = std::max(0.0, std::min({side, w - left - 8, listTop - 12}));
        // Centred again at its new width, but kept right of the panels.
        x0 = std::max((w - side) / 2, left + 4);
    }
    l.square = {x0, 0, side, side};
    return l;
}

namespace {
void insetPanel(Scene& sc, const UIRect& r) {
    sc.rects.push_back({r.x, r.y, r.w, r.h, withOpacity(StandardColor::black, 0.7), 4, 0});
    sc.rects.push_back({r.x, r.y, r.w, r.h, withOpacity(kWhite, 0.2), 4, 0.5});
}

// Title centred on the panel with its top at panel top + 2 (the scene centres texts, so the
// anchor is the box's middle).
void panelTitle(Scene& sc, const std::string& t, ThemeColor c, const UIRect& r) {
    sc.text(t, {r.x + r.w / 2, r.y + 2 + 12 * 1.2 / 2}, menloBold(12), c);
}

// A panel's plot area: 14 in from its sides, 20 below its top, 14 above its bottom.
UIRect plotOf(const UIRect& panel) { return {panel.x + 14, panel.y + 20, panel.w - 28, panel.h - 34}; }
}  // namespace

// measure must use the faces that will draw the scene, since notes, buttons and the sky's place
// depend on its widths.
XCorrScene xcorrScene(const XCorrInputs& in, double w, double h, const MeasureText& measure) {
    XCorrScene out;
    Scene& sc = out.scene;
    const auto pairs = DisplayEngine::baselinePairs(4);
    std::vector<std::string> rows;
    double listRight = 0;
    // The texts are made before the layout, which needs their right edge to keep the sky clear of
    // them.
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        rows.push_back(coherencyText(pairs[k].first, pairs[k].second, in.mags[k], in.phases[k]));
        listRight = std::max(listRight, (k < 3 ? 12 : 232) + measure(menlo(10), rows.back()));
    }
    const XCorrLayout layout = xcorrLayout(w, h, listRight);
    out.square = layout.square;
    out.arrayPanel = layout.arrayPanel;
    out.uvPanel = layout.uvPanel;
    const double side = layout.square.w, x0 = layout.square.x;
    const float s = in.spacing;
    const auto pos = positions(s);
    const auto footnote = [&](const std::string& t, const UIRect& panel) {
        sc.text(t, {panel.right() - measure(menlo(11), t) - 2, panel.bottom() - 12}, menlo(11),
                withOpacity(kWhite, 0.35), Anchor::topLeft);
    };

    // ARRAY
    if (const UIRect& panel = layout.arrayPanel; panel.w > 0) {
        insetPanel(sc, panel);
        panelTitle(sc, "ARRAY", withOpacity(kCyan, 0.8), panel);
        const UIRect plot = plotOf(panel);
        const double px = plot.x, py = plot.y, pw = plot.w, ph = plot.h, pcx = px + pw / 2, pcy = py + ph / 2;
        sc.line({px, pcy}, {px + pw, pcy}, withOpacity(kWhite, 0.12), 0.5);
        sc.line({pcx, py}, {pcx, py + ph}, withOpacity(kWhite, 0.12), 0.5);
        const double mx = s / 2.0, my = s / 2.0;
        // The 0.01 floor avoids dividing by zero at spacing 0. At spacing 0.5, e = 0.5 and r =
        // 0.7, so element 1 lies 0.25 / 0.7 = 0.36 of the half width right of the centre.
        double e = 0.01;
        for (const Pt& p : pos) e = std::max({e, std::fabs(p.x), std::fabs(p.y)});
        const double r = 1.4 * e;
        const auto at = [&](const Pt& p) { return Pt{pcx + (p.x - mx) / r * pw / 2, pcy + (p.y - my) / r * ph / 2}; };
        for (std::size_t k = 0; k < pairs.size(); ++k)
            sc.line(at(pos[static_cast<std::size_t>(pairs[k].first)]), at(pos[static_cast<std::size_t>(pairs[k].second)]),
                    withOpacity(kBaselineColors[k], 0.4), 1.5);
        for (std::size_t i = 0; i < 4; ++i) {
            const Pt c = at(pos[i]);
            sc.circles.push_back({c, 8, kElementColors[i], 0});
            sc.text(std::to_string(i), {c.x + 9, c.y - 5}, menloBold(11), kElementColors[i], Anchor::topLeft);
        }
        footnote(formatFixed(s, 2) + "λ", panel);
    }

    // UV
    if (const UIRect& panel = layout.uvPanel; panel.w > 0) {
        insetPanel(sc, panel);
        panelTitle(sc, "UV", ThemeColor{0.4, 0.8, 1.0, 0.8}, panel);
        const UIRect plot = plotOf(panel);
        const double px = plot.x, py = plot.y, pw = plot.w, ph = plot.h, pcx = px + pw / 2, pcy = py + ph / 2;
        sc.line({px, pcy}, {px + pw, pcy}, withOpacity(kWhite, 0.12), 0.5);
        sc.line({pcx, py}, {pcx, py + ph}, withOpacity(kWhite, 0.12), 0.5);
        sc.text("u", {px + pw - 8, pcy - 12}, menlo(11), withOpacity(kWhite, 0.35), Anchor::topLeft);
        sc.text("v", {pcx + 2, py}, menlo(11), withOpacity(kWhite, 0.35), Anchor::topLeft);
        sc.circles.push_back({{pcx, pcy}, 4, withOpacity(kWhite, 0.5), 0});
        // Half the plot stands for 1.3 times the longest baseline component, so the outermost
        // points sit 77 % of the way to its edge. The floor guards the division at spacing 0.
        double m = 0.01;
        for (const auto& [a, b] : pairs) {
            const Pt& pa = pos[static_cast<std::size_t>(a)];
            const Pt& pb = pos[static_cast<std::size_t>(b)];
            m = std::max({m, std::fabs(pb.x - pa.x), std::fabs(pb.y - pa.y)});
        }
        const double u0 = 1.3 * m;
        for (std::size_t k = 0; k < pairs.size(); ++k) {
            const Pt& pa = pos[static_cast<std::size_t>(pairs[k].first)];
            const Pt& pb = pos[static_cast<std::size_t>(pairs[k].second)];
            const double u = pb.x - pa.x, v = pb.y - pa.y;
            sc.circles.push_back({{pcx + u / u0 * pw / 2, pcy + v / u0 * ph / 2}, 6, withOpacity(kBaselineColors[k], 0.9), 0});
            // The same baseline taken the other way round, (-u, -v), drawn dimmer.
            sc.circles.push_back({{pcx - u / u0 * pw / 2, pcy - v / u0 * ph / 2}, 6, withOpacity(kBaselineColors[k], 0.5), 0});
        }
        footnote("±" + formatFixed(m, 2) + "λ", panel);
    }

    // Sky overlay: the ring 24 inside the square, room for "N" above it and the degree labels
    // round it; the picture's horizon on the ring, so its colours stay inside it.
    {
        const double cx = x0 + side / 2, cy = side / 2, r = (side - 48) / 2;
        // The bitmap's horizon lies at kSkyHorizon of its half side, so dividing r by that sizes
        // the picture for its horizon to fall on the ring.
        const double half = std::max(r, 0.0) / kSkyHorizon;
        out.sky = {cx - half, cy - half, 2 * half, 2 * half};
        // A square of 48 or less has no room for a ring, so the overlay is left out.
        if (r > 0) {
            sc.circles.push_back({{cx, cy}, r, withOpacity(kWhite, 0.4), 1.5});
            sc.circles.push_back({{cx, cy}, r * 30 / 90, withOpacity(kWhite, 0.15), 0.5});
            sc.circles.push_back({{cx, cy}, r * 60 / 90, withOpacity(kWhite, 0.15), 0.5});
            sc.line({cx - r, cy}, {cx + r, cy}, withOpacity(kWhite, 0.1), 0.5);
            sc.line({cx, cy - r}, {cx, cy + r}, withOpacity(kWhite, 0.1), 0.5);
            for (int az = 0; az < 360; az += 10) {
                // Taking off a quarter turn puts 0 at the top; with y growing downwards the angle
                // runs clockwise, so 90 falls on E at the right.
                const double th = az * std::numbers::pi / 180 - std::numbers::pi / 2;
                const double c = std::cos(th), sn = std::sin(th);
                const bool major = az % 30 == 0;
                sc.line({cx + (r - 4) * c, cy + (r - 4) * sn}, {cx + (r + 4) * c, cy + (r + 4) * sn},
                        withOpacity(kWhite, major ? 0.35 : 0.15), major ? 1.5 : 0.5);
                // Centred beyond the ticks, clear of the ring and the picture inside it.
                if (major && az % 90 != 0)
                    sc.text(std::to_string(az) + "°", {cx + (r + 18) * c, cy + (r + 18) * sn}, menloBold(11),
                            withOpacity(kWhite, 0.4));
            }
            sc.text("N", {cx - 6, cy - r - 24}, menloBold(16), {1.0, 0.4, 0.4}, Anchor::topLeft);
            sc.text("E", {cx + r + 10, cy - 9}, menloBold(16), withOpacity(kWhite, 0.7), Anchor::topLeft);
            sc.text("S", {cx - 5, cy + r + 8}, menloBold(16), withOpacity(kWhite, 0.7), Anchor::topLeft);
            sc.text("W", {cx - r - 24, cy - 9}, menloBold(16), withOpacity(kWhite, 0.7), Anchor::topLeft);
        }
    }

    // Baseline list
    sc.text("BASELINE COHERENCY", {12, h - 96}, menloBold(11), withOpacity(kWhite, 0.7), Anchor::topLeft);
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        // Three rows to a column: k = 4 goes to x = 232, y = h - 62.
        const double x = k < 3 ? 12 : 232, y = h - 78 + 16.0 * static_cast<double>(k % 3);
        sc.text(rows[k], {x, y}, menlo(10),
                coherencyColor(in.mags[k]), Anchor::topLeft);
    }

    // Control row
    double x = 12;
    // Returns the right end of the text, and the caller adds the gap. The box reaches 4 beyond the
    // text on both sides, so a gap of 20 leaves 12 between two boxes.
    const auto button = [&](XCorrButton tag, const std::string& t, ThemeColor c) {
        const double tw = measure(menloBold(10), t), th = 10 * 1.2;
        const UIRect r{x - 4, h - 28, tw + 8, th + 4};
        // Stored under the button's enum value, the index that click turns back into a button.
        out.buttons[static_cast<std::size_t>(tag)] = r;
        sc.rects.push_back({r.x, r.y, r.w, r.h, withOpacity(c, 0.1), 3, 0});
        sc.rects.push_back({r.x, r.y, r.w, r.h, withOpacity(c, 0.3), 3, 1});
        sc.text(t, {x, h - 26}, menloBold(10), c, Anchor::topLeft);
        return x + tw;
    };
    const auto plain = [&](const std::string& t, ThemeColor c) {
        sc.text(t, {x, h - 23}, menlo(10), c, Anchor::topLeft);
        return x + measure(menlo(10), t);
    };
    x = button(XCorrButton::spacing, "SPACING: " + formatFixed(s, 2) + "λ", kCyan) + 16;
    // The wavelength in metres: 100 MHz gives 2.998, so a spacing of 0.50 reads 1.5m.
    const float lambda = static_cast<float>(299.792458 / (in.centerFrequency / 1e6));
    x = plain("(" + formatFixed(static_cast<double>(s * lambda), 1) + "m)", withOpacity(kWhite, 0.3)) + 12;
    x = button(XCorrButton::range, "RANGE: " + formatFixed(in.dbRange, 0) + " dB", kGreen) + 20;
    x = button(XCorrButton::ref, "REF: " + formatFixed(in.dbRef, 0) + " dB", kOrange) + 20;
    x = button(XCorrButton::reset, "RESET", kResetRed) + 20;
    plain("@ " + formatFixed(in.centerFrequency / 1e6, 3) + " MHz", withOpacity(kWhite, 0.35));
    return out;
}

// True when the bitmap was rewritten. A change of range alone does not recolour the sky; it waits
// for the next image version.
bool XCorrView::advance(double dt, const DisplayEngine& e, const AppState& a) {
    sinceTick_ += dt;
    if (sinceTick_ < tickInterval) return false;
    sinceTick_ = std::fmod(sinceTick_, tickInterval);
    if (e.tesmer4CHXCorrVersion == lastVersion_) return false;
    // Noted even if the build then fails, so an unusable image is tried once.
    lastVersion_ = e.tesmer4CHXCorrVersion;
    return buildSkyBitmap(e.tesmer4CHXCorrImage, DisplayEngine::xcorrGridSize, a.xcorrDbRange.get(), bitmap_);
}

bool XCorrView::click(double x, double y, DisplayEngine* engine, AppState& a) {
    if (!hasButtons_) return false;
    for (std::size_t tag = 0; tag < buttons_.size(); ++tag) {
        if (!buttons_[tag].contains(x, y)) continue;
        switch (static_cast<XCorrButton>(tag)) {
            case XCorrButton::spacing: a.xcorrSpacingLambda = nextSpacing(a.xcorrSpacingLambda.get()); break;
            case XCorrButton::range: a.xcorrDbRange = nextRange(a.xcorrDbRange.get()); break;
            case XCorrButton::ref: a.xcorrDbRef = nextRef(a.xcorrDbRef.get()); break;
            case XCorrButton::reset:
                // Without an engine nothing is reset, but the click still counts as handled.
                if (engine) xcorrReset(*engine, a);
                break;
        }
        return true;
    }
    return false;
}

}  // namespace bm::signal_pages
