#include "ui/signal_pages/iq_model.h"

#include "platform/number_format.h"
#include "state/app_state.h"
#include "ui/imgui/label_fit.h"
#include "ui/panels/formatters.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace bm::signal_pages {

namespace {
constexpr ThemeColor kWhite = StandardColor::white;
const ThemeFont kWaiting{11, FontWeight::medium, true};
const ThemeFont kBold11{11, FontWeight::bold, true};
const ThemeFont kBold12{12, FontWeight::bold, true};
const ThemeFont kMedium9{9, FontWeight::medium, true};
const ThemeFont kBarLabel{9, FontWeight::bold, true};
const ThemeFont kButton{10, FontWeight::bold, true};
const ThemeFont kCaption{9, FontWeight::regular, true};

void grid(Scene& sc, double w, double h, std::initializer_list<double> faintRows) {
    sc.line({0, h / 2}, {w, h / 2}, withOpacity(kWhite, 0.15), 1);
    for (double y : faintRows) sc.line({0, y}, {w, y}, withOpacity(kWhite, 0.1), 1);
    for (int k = 1; k <= 9; ++k) sc.line({w * k / 10, 0}, {w * k / 10, h}, withOpacity(kWhite, 0.1), 1);
}

// Spreads n samples over the full width: with n = 5 and w = 100, k = 1 gives 25 and k = 4 gives
// 100. It divides by n - 1, so the plots return early when n is below 2.
double xOf(std::size_t k, std::size_t n, double w) { return w * static_cast<double>(k) / static_cast<double>(n - 1); }
}  // namespace

std::vector<float> smoothFilter(const std::vector<float>& x, int taps) {
    const std::size_t n = x.size();
    if (taps < 1 || static_cast<std::size_t>(taps) >= n) return x;
    // An even taps is widened by one so that the window has a middle: taps = 4 gives w = 5, with h
    // = 2 values on either side.
    const std::size_t w = static_cast<std::size_t>(taps | 1), h = static_cast<std::size_t>(taps / 2);
    if (w > n) return x;
    const std::size_t m = n - w + 1;
    std::vector<float> a(m);
    const float inv = 1.0f / static_cast<float>(w);
    // A sliding sum, as the vector routine keeps it (add the new value, drop the old).
    float sum = 0;
    for (std::size_t k = 0; k < w; ++k) sum += x[k];
    a[0] = sum * inv;
    for (std::size_t k = 1; k < m; ++k) {
        // With x = 1, 2, 3, 4 and w = 3 the sum goes from 6 to 6 + 4 - 1 = 9, a mean of 3, so the
        // cost per value doesn't grow with the window.
        sum += x[k + w - 1] - x[k - 1];
        a[k] = sum * inv;
    }
    // a[k] is the mean of the window starting at k, whose centre is k + h, so y[i] takes a[i - h].
    // For n = 6 and w = 3, y[1] to y[4] take a[0] to a[3], y[0] repeats a[0] and y[5] repeats
    // a[3]. Testing i < h first keeps the unsigned i - h from wrapping.
    std::vector<float> y(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (i < h)
            y[i] = a[0];
        else if (i - h < m)
            y[i] = a[i - h];
        else
            y[i] = a[m - 1];
    }
    return y;
}

IQData iqPlotData(const AppState& a) {
    IQData d;
    if (a.iqSourceIsDemod.get()) {
        for (const auto& p : a.auxIQScatterPoints.get()) {
            d.i.push_back(p[0]);
            d.q.push_back(p[1]);
        }
    } else {
        d.i = a.iqRawI.get();
        d.q = a.iqRawQ.get();
    }
    const std::int64_t taps = a.iqFilterTaps.get();
    if (taps >= 3) {
        // The 64-bit setting is capped before it is narrowed to int, so a huge value can't wrap to
        // a small or negative one.
        const int t = static_cast<int>(std::min<std::int64_t>(taps, 1 << 20));
        d.i = smoothFilter(d.i, t);
        d.q = smoothFilter(d.q, t);
    }
    // The scene builders index both lists with k < n, so the two must end up equally long.
    d.n = std::min(d.i.size(), d.q.size());
    d.i.resize(d.n);
    d.q.resize(d.n);
    return d;
}

std::int64_t nextIQFilterTaps(std::int64_t current) {
    for (std::size_t k = 0; k < kIQFilterChoices.size(); ++k)
        if (kIQFilterChoices[k] == current) return kIQFilterChoices[(k + 1) % kIQFilterChoices.size()];
    return 0;
}

PeakReadout iqPeakReadout(float largest) {
    const double product = static_cast<double>(largest) * 32768.0;
    long long count = 0;
    // Converting a double that isn't finite or doesn't fit long long is undefined behaviour, so
    // such a peak keeps the count 0.
    if (std::isfinite(product) && std::fabs(product) < 9e18) count = static_cast<long long>(product);
    ThemeColor c = withOpacity(kWhite, 0.5);
    // A peak of 0.8 gives 26214 and turns yellow, one of 0.98 gives 32112 and turns red; exactly
    // 24000 stays white.
    if (count > 32000)
        c = StandardColor::red;
    else if (count > 24000)
        c = StandardColor::yellow;
    return {"pk " + std::to_string(count), c};
}

Scene iqWaveform(const IQData& d, double w, double h) {
    Scene sc;
    grid(sc, w, h, {h * 1 / 8, h * 2 / 8, h * 3 / 8, h * 5 / 8, h * 6 / 8, h * 7 / 8});
    if (d.n < 2) {
        sc.text("I/Q WAVEFORM — waiting for data", {w / 2, h / 2}, kWaiting, AppTheme::labelMuted);
        return sc;
    }
    // The 0.001 floor serves the scale and keeps silence from dividing by zero. pi and pq start at
    // 0, so the readouts of a silent input say 0 and not 32.
    float peak = 0.001f, pi = 0, pq = 0;
    for (std::size_t k = 0; k < d.n; ++k) {
        pi = std::max(pi, std::fabs(d.i[k]));
        pq = std::max(pq, std::fabs(d.q[k]));
    }
    peak = std::max({peak, pi, pq});
    const float scale = static_cast<float>(0.45 * h) / (peak * 1.1f);
    ScenePath qLine{{}, withOpacity(kQColor, 0.8), 1.2}, iLine{{}, withOpacity(kIColor, 0.8), 1.2};
    for (std::size_t k = 0; k < d.n; ++k) {
        qLine.points.push_back({xOf(k, d.n, w), h / 2 - static_cast<double>(scale * d.q[k])});
        iLine.points.push_back({xOf(k, d.n, w), h / 2 - static_cast<double>(scale * d.i[k])});
    }
    sc.paths.push_back(std::move(qLine));
    sc.paths.push_back(std::move(iLine));
    sc.text("I", {12, 12}, kBold12, kIColor);
    sc.text("Q", {28, 12}, kBold12, kQColor);
    const PeakReadout ri = iqPeakReadout(pi), rq = iqPeakReadout(pq);
    sc.text(ri.text, {60, 8}, kMedium9, ri.color);
    sc.text(rq.text, {60, 18}, kMedium9, rq.color);
    return sc;
}

Scene iqConstellation(const IQData& d, double w, double h, const ColormapTable& lut) {
    Scene sc;
    const double cx = w / 2, cy = h / 2, r = (std::min(w, h) - 20) / 2;
    sc.line({cx - r, cy}, {cx + r, cy}, withOpacity(kWhite, 0.15), 1);
    sc.line({cx, cy - r}, {cx, cy + r}, withOpacity(kWhite, 0.15), 1);
    for (double f : {0.25, 0.5, 0.75, 1.0}) sc.circles.push_back({{cx, cy}, f * r, withOpacity(kWhite, 0.06), 0.5});
    sc.text("I", {cx + r - 6, cy - 10}, kBold11, withOpacity(kIColor, 0.6));
    sc.text("Q", {cx + 10, cy - r + 6}, kBold11, withOpacity(kQColor, 0.6));
    if (d.n < 2) {
        sc.text("IQ CONSTELLATION — waiting for data", {cx, cy}, kWaiting, AppTheme::labelMuted);
        return sc;
    }
    std::vector<float> mag(d.n);
    float maxMag = 0.001f;
    for (std::size_t k = 0; k < d.n; ++k) {
        mag[k] = std::sqrt(d.i[k] * d.i[k] + d.q[k] * d.q[k]);
        maxMag = std::max(maxMag, mag[k]);
    }
    const float scale = static_cast<float>(r) / (maxMag * 1.1f);
    for (std::size_t k = 0; k < d.n; ++k) {
        const float t = mag[k] / maxMag;
        // Colour follows the magnitude relative to the largest in this list: t = 0.5 gives 108.
        // The largest point has t = 1 and keeps 216, which is 0.85 × 255 cut to a whole number. A
        // NaN also fails the t < 1 test and keeps 216, so it is not converted to int.
        int index = 216;
        if (t < 1) index = static_cast<int>(std::max(t, 0.0f) * 0.85f * 255.0f);
        index = std::clamp(index, 0, 255);
        const ColormapEntry& e = lut[static_cast<std::size_t>(index)];
        sc.circles.push_back({{cx + static_cast<double>(scale * d.i[k]), cy - static_cast<double>(scale * d.q[k])},
                              1.5,
                              {e.r, e.g, e.b, 0.8},
                              0});
    }
    sc.text("CONSTELLATION", {56, 12}, kBold11, AppTheme::labelMuted);
    return sc;
}

Scene iqPhase(const IQData& d, double w, double h) {
    Scene sc;
    grid(sc, w, h, {h / 4, 3 * h / 4, 2, h - 2});
    // The ends' labels held inside the pane (their lines are 2 pt in), the rest on their lines;
    // thinned where they would crowd.
    const std::pair<const char*, double> labels[] = {{"π", 0}, {"π/2", h / 4}, {"0", h / 2}, {"-π/2", 3 * h / 4}, {"-π", h}};
    // std::clamp needs a lower bound no greater than the upper one. In a very low pane edge
    // becomes h / 2, so both bounds meet in the middle.
    const double half = kMedium9.size / 2, edge = std::min(half + 1, h / 2);
    std::vector<double> ys;
    std::vector<LabelFit::Extent> extents;
    for (const auto& label : labels) {
        ys.push_back(std::clamp(label.second, edge, h - edge));
        extents.push_back({ys.back() - half, ys.back() + half});
    }
    for (int k : LabelFit::thin(extents, {0, h}, 2)) {
        const auto i = static_cast<std::size_t>(k);
        sc.text(labels[i].first, {w - 16, ys[i]}, kMedium9, AppTheme::labelMuted, Anchor::rightMiddle);
    }
    if (d.n < 2) {
        sc.text("PHASE — waiting for data", {w / 2, h / 2}, kWaiting, AppTheme::labelMuted);
        return sc;
    }
    constexpr float pi = std::numbers::pi_v<float>, twoPi = 2 * std::numbers::pi_v<float>;
    ScenePath line{{}, kPhaseColor, 1.2};
    for (std::size_t k = 0; k < d.n; ++k) {
        // atan2 gives -π to π, which frac maps to 0 to 1 with π at the top: I = 0, Q = 1 gives
        // π/2, frac 0.75 and y = h / 4. Amplitude drops out, so this plot needs no scale.
        const float phi = std::atan2(d.q[k], d.i[k]);
        const float frac = (phi + pi) / twoPi;
        line.points.push_back({xOf(k, d.n, w), h * static_cast<double>(1 - frac)});
    }
    sc.paths.push_back(std::move(line));
    sc.text("PHASE (rad)", {48, 12}, kBold11, withOpacity(kPhaseColor, 0.7));
    return sc;
}

IQLayout iqLayout(const UIRect& p) {
    IQLayout l;
    const double a = p.h - 44;
    const double row1 = 0.33 * a + 12;
    l.waveform = {p.x + 6, p.y + 6, p.w - 12, 0.33 * a};
    l.hDivider = {p.x + 6, p.y + row1, p.w - 12, 1};
    const double row3y = p.y + row1 + 1, row3h = 0.67 * a - 1;
    // One unit goes to the vertical divider: a page 801 wide has half = 400, so both panes are 388
    // wide and the phase pane starts at 407.
    const double half = (p.w - 1) / 2;
    l.constellation = {p.x + 6, row3y + 6, half - 12, row3h - 12};
    l.vDivider = {p.x + half, row3y + 6, 1, row3h - 12};
    l.phase = {p.x + half + 1 + 6, row3y + 6, half - 12, row3h - 12};
    // The rows above end at a + 12, so the bar starts 32 above the page's bottom edge. iqBarItems
    // centres its row 16 below the bar's top, the middle of that strip.
    l.bar = {p.x, row3y + row3h, p.w, 44};
    return l;
}

bool sourceHasVernier(SourceType s) {
    return s == SourceType::tesmer || s == SourceType::tesmer4CH || s == SourceType::tesmer4CHInterleaved;
}

namespace {
// A label with margins (mx, my) and its rectangle, centred on yc, starting at x.
BarItem boxed(std::string id, std::string text, const ThemeFont& f, ThemeColor textColor, double mx, double my,
              double x, double yc, const MeasureText& measure, double textWidth = -1) {
    BarItem b;
    b.id = std::move(id);
    b.text = std::move(text);
    b.font = f;
    b.textColor = textColor;
    // A fixed width keeps the items after the box from shifting as its digits change; a negative
    // one means the text is measured.
    const double tw = textWidth >= 0 ? textWidth : measure(f, b.text);
    const double th = f.size * 1.2;
    b.rect = {x, yc - th / 2 - my, tw + 2 * mx, th + 2 * my};
    b.textX = x + mx;
    b.textY = yc - th / 2;
    return b;
}
}  // namespace

void NCOVernier::tapSwitch(AppState& a) {
    a.ncoVernierActive = !a.ncoVernierActive.get();
    // Reads the state again after the write, so it sees the new position: switching on leaves the
    // offset alone.
    if (!a.ncoVernierActive.get()) a.ncoVernierHz = 0.0;
}

void NCOVernier::tapZero(AppState& a) { a.ncoVernierHz = 0.0; }

void NCOVernier::stepOnce(AppState& a, int direction) const {
    const double next = a.ncoVernierHz.get() + (direction < 0 ? -step() : step());
    if (std::isfinite(next)) a.ncoVernierHz = next;
}

bool NCOVernier::typed(AppState& a, std::string_view text) {
    const std::optional<double> v = parseDouble(text);
    if (!v) return false;
    a.ncoVernierHz = *v;
    return true;
}

std::string NCOVernier::valueText(double hz) { return Format::signedFixed(hz, 3); }

// Each item starts 4 past the right edge of the one before, so the order of the pushes is the
// order on screen.
std::vector<BarItem> NCOVernier::items(const AppState& a, double x, double yc, const MeasureText& measure) const {
    std::vector<BarItem> out;
    const bool on = a.ncoVernierActive.get();
    const ThemeColor cyan = StandardColor::cyan, yellow = StandardColor::yellow;
    BarItem sw = boxed("nco", "NCO", {9, FontWeight::bold, true}, on ? cyan : AppTheme::labelMuted, 6, 3, x, yc, measure);
    sw.outline = on ? cyan : withOpacity(AppTheme::labelMuted, 0.3);
    x = sw.rect.right() + 4;
    out.push_back(sw);
    if (!on) return out;
    const ThemeFont arrowFont{12, FontWeight::regular, false};
    BarItem down = boxed("down", "◀", arrowFont, cyan, 0, 0, x, yc, measure);
    x = down.rect.right() + 4;
    out.push_back(down);
    BarItem value = boxed("value", valueText(a.ncoVernierHz.get()), {11, FontWeight::medium, true}, cyan, 4, 2, x, yc,
                          measure, valueFieldWidth);
    value.fill = withOpacity(StandardColor::white, 0.1);
    x = value.rect.right() + 4;
    out.push_back(value);
    BarItem up = boxed("up", "▶", arrowFont, cyan, 0, 0, x, yc, measure);
    x = up.rect.right() + 4;
    out.push_back(up);
    BarItem unit = boxed("", "Hz", {9, FontWeight::regular, true}, AppTheme::labelMuted, 0, 0, x, yc, measure);
    x = unit.rect.right() + 4;
    out.push_back(unit);
    BarItem st = boxed("step", stepLabels[static_cast<std::size_t>(stepIndex_)], {10, FontWeight::bold, true}, yellow, 5, 2,
                       x, yc, measure);
    st.outline = withOpacity(yellow, 0.3);
    x = st.rect.right() + 4;
    out.push_back(st);
    const ThemeColor zc{1.0, 0.5, 0.3};
    BarItem zero = boxed("zero", "ZERO", {9, FontWeight::bold, true}, zc, 5, 2, x, yc, measure);
    zero.outline = withOpacity(zc, 0.3);
    out.push_back(zero);
    return out;
}

std::vector<BarItem> iqBarItems(const AppState& a, const UIRect& bar, const NCOVernier& vernier, const MeasureText& measure) {
    std::vector<BarItem> out;
    const double yc = bar.y + 16;
    double x = bar.x + 10;
    // x is the running left edge; boxed reads it before add moves it on for the next item.
    const auto add = [&](BarItem b) {
        x = b.rect.right() + 12;
        out.push_back(std::move(b));
    };
    const auto button = [&](std::string id, std::string label, bool active, ThemeColor activeColor) {
        BarItem b = boxed(std::move(id), std::move(label), kButton, active ? activeColor : AppTheme::labelMuted, 8, 3, x, yc,
                          measure);
        b.outline = active ? activeColor : withOpacity(AppTheme::labelMuted, 0.3);
        add(std::move(b));
    };
    const auto separator = [&] {
        BarItem s;
        s.rect = {x, yc - 9, 1, 18};
        s.textColor = withOpacity(StandardColor::white, 0.15);
        s.separator = true;
        add(std::move(s));
    };
    const bool demod = a.iqSourceIsDemod.get();
    add(boxed("", "SOURCE:", kBarLabel, AppTheme::labelMuted, 0, 0, x, yc, measure));
    button("raw", "RAW", !demod, StandardColor::green);
    const RGBColor dc = a.demodFreqColor.get();
    button("demod", "DEMOD", demod, ThemeColor{dc.r, dc.g, dc.b});
    separator();
    add(boxed("", "FILTER:", kBarLabel, AppTheme::labelMuted, 0, 0, x, yc, measure));
    const std::int64_t taps = a.iqFilterTaps.get();
    button("filter", taps == 0 ? "OFF" : std::to_string(taps), taps >= 1, StandardColor::yellow);
    if (sourceHasVernier(a.source.get())) {
        separator();
        // These items arrive already placed, with their own spacing of 4, so they bypass add. x
        // stays where the vernier began, and the caption is placed from the right edge instead.
        for (BarItem& b : vernier.items(a, x, yc, measure)) out.push_back(std::move(b));
    }
    const std::string caption = demod ? "Demod filtered IQ" : "Raw SDR IQ (decimated)";
    const double cw = measure(kCaption, caption);
    out.push_back(boxed("", caption, kCaption, withOpacity(AppTheme::labelMuted, 0.6), 0, 0, bar.right() - 10 - cw, yc,
                        measure));
    return out;
}

void iqBarTap(AppState& a, std::string_view id) {
    // An id without a match changes nothing, so a new button needs a test here as well as an item.
    if (id == "raw") a.iqSourceIsDemod = false;
    if (id == "demod") a.iqSourceIsDemod = true;
    if (id == "filter") a.iqFilterTaps = nextIQFilterTaps(a.iqFilterTaps.get());
}

}  // namespace bm::signal_pages
