/*
 * Turns audio samples and spectrum levels into scenes of lines, paths and texts, in coordinates
 * that start at each pane's top-left corner. audioLayout divides the page, and the three scene
 * functions each take the size of one pane. Spectrum and waterfall share the same side margins and
 * frequencyLabels, so at equal width a frequency sits at the same x in both. Nothing is kept
 * between calls. With fewer than two values the scope and spectrum show their grid and a waiting
 * text.
 */
#include "ui/signal_pages/audio_model.h"

#include "engine/colormap_cache.h"
#include "platform/number_format.h"
#include "ui/imgui/label_fit.h"
#include "ui/panels/formatters.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace bm::signal_pages {

namespace {
constexpr ThemeColor kWhite = StandardColor::white;
const ThemeFont kLabel7{7, FontWeight::medium, true};
const ThemeFont kLabel8{8, FontWeight::medium, true};
const ThemeFont kWaiting{11, FontWeight::medium, true};
const ThemeFont kTitle{9, FontWeight::bold, true};
}  // namespace

// Estimates a width without asking the font, at 0.6 of the size per character. Bytes of the form
// 10xxxxxx continue a UTF-8 character and are not counted, so a dash of three bytes counts once.
// "10k" at size 7 gives 0.6 * 7 * 3 = 12.6.
double monoEstimate(const ThemeFont& f, std::string_view text) {
    std::size_t cps = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++cps;
    return 0.6 * f.size * static_cast<double>(cps);
}

ThemeColor analysisTraceColor(ColormapType colormap) {
    const ColormapEntry& e = (*colormapColors(colormap))[216];
    return {e.r, e.g, e.b, 1.0};
}

// The unit is chosen from the unrounded value: 950 gives "950" and 2400 gives "2.4k".
std::string audioFreqLabel(double hz) {
    if (hz < 1000) return formatFixed(hz, 0);
    return formatFixed(hz / 1000, 1) + "k";
}

namespace {
// The frequencies on every second of the ten divisions of a plot from x = 40 to w − 8, the last
// held inside the pane's right side and all thinned where they would crowd.
void frequencyLabels(Scene& sc, double maxFreq, double w, double y) {
    std::vector<LabelFit::Extent> extents;
    std::vector<std::string> texts;
    for (int i = 0; i <= 10; i += 2) {
        texts.push_back(audioFreqLabel(maxFreq * i / 10));
        // The same formula as the vertical grid lines in audioSpectrum; change both together or
        // labels and lines drift apart. For w = 448, i = 2 falls at 40 + 400 * 2 / 10 = 120.
        const double x = 40 + (w - 48) * i / 10, half = monoEstimate(kLabel7, texts.back()) / 2;
        // The last tick is only 8 from the edge. "20.0k" is estimated at 21 wide, so centred there
        // it would reach 2.5 past the pane.
        extents.push_back(LabelFit::heldInside({x - half, x + half}, {0, w}));
    }
    // The result holds indices of the labels to keep, valid for both vectors because they were
    // filled in step.
    for (int k : LabelFit::thin(extents, {0, w}, kLabel7.size)) {
        const LabelFit::Extent& e = extents[static_cast<std::size_t>(k)];
        sc.text(texts[static_cast<std::size_t>(k)], {(e.lo + e.hi) / 2, y}, kLabel7, AppTheme::labelMuted);
    }
}
}  // namespace

// For a page 400 high starting at 0, the scope takes 0 to 100, the spectrum 101 to 221 and the
// waterfall 222 to 402, with a divider of 1 before each of the last two.
AudioLayout audioLayout(const UIRect& p) {
    AudioLayout l;
    const double h = p.h;
    double y = p.y;
    l.scope = {p.x, y, p.w, 0.25 * h};
    y += l.scope.h;
    l.divider1 = {p.x, y, p.w, 1};
    y += 1;
    l.spectrum = {p.x, y, p.w, 0.30 * h};
    y += l.spectrum.h;
    l.divider2 = {p.x, y, p.w, 1};
    y += 1;
    l.waterfall = {p.x, y, p.w, 0.45 * h};
    return l;
}

Scene audioScope(const std::vector<float>& s, double w, double h, ThemeColor trace) {
    Scene sc;
    sc.line({0, h / 2}, {w, h / 2}, withOpacity(kWhite, 0.15), 1);
    // 4 is left out because the stronger centre line is already at h / 2.
    for (int k : {1, 2, 3, 5, 6, 7}) sc.line({0, h * k / 8}, {w, h * k / 8}, withOpacity(kWhite, 0.10), 1);
    for (int k = 1; k <= 9; ++k) sc.line({w * k / 10, 0}, {w * k / 10, h}, withOpacity(kWhite, 0.10), 1);
    const std::size_t n = s.size();
    // One sample would make the n - 1 below zero, and it divides every x.
    if (n < 2) {
        sc.text("AUDIO SCOPE — waiting for demod data", {w / 2, h / 2}, kWaiting, AppTheme::labelMuted);
        return sc;
    }
    // The floor keeps silence from dividing by zero and stops very faint noise from being blown up
    // to full height.
    float peak = 0.001f;
    // An infinite sample would otherwise become the peak and flatten the whole trace.
    for (float v : s)
        if (std::isfinite(v)) peak = std::max(peak, std::fabs(v));
    // The peak lands 0.45 / 1.1, about 41%, of the height from the centre. With h = 200 and a peak
    // of 0.5 the gain is 90 / 0.55, about 164, which puts the peak about 82 from the middle.
    const float gain = static_cast<float>(0.45 * h) / (1.1f * peak);
    ScenePath line{{}, trace, 1.5};
    line.points.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        line.points.push_back({w * static_cast<double>(i) / static_cast<double>(n - 1), h / 2 - gain * s[i]});
    sc.paths.push_back(std::move(line));
    sc.text("SCOPE", {28, 10}, kTitle, AppTheme::labelMuted);
    return sc;
}

Scene audioSpectrum(const std::vector<float>& s, double maxFreq, double w, double h, float dbMin, float dbMax,
                    ThemeColor trace) {
    Scene sc;
    // Leaves 40 at the left for the levels and 8 at the right, 4 above the plot and 18 below it
    // for the frequencies.
    const double pw = w - 48, ph = h - 22;
    // A level on every line, or every second (third …) where they would crowd.
    std::vector<LabelFit::Extent> levels;
    for (int i = 0; i <= 8; ++i) {
        const double y = 4 + ph * i / 8;
        sc.line({40, y}, {40 + pw, y}, withOpacity(kWhite, 0.10), 1);
        levels.push_back({y - kLabel8.size / 2, y + kLabel8.size / 2});
    }
    for (int i : LabelFit::thin(levels, {0, h}, 2)) {
        const float level = dbMax - (dbMax - dbMin) * static_cast<float>(i) / 8.0f;
        sc.text(formatFixed(level, 0), {36, 4 + ph * i / 8}, kLabel8, AppTheme::labelMuted, Anchor::rightMiddle);
    }
    for (int i = 0; i <= 10; ++i) {
        const double x = 40 + pw * i / 10;
        sc.line({x, 4}, {x, 4 + ph}, withOpacity(kWhite, 0.10), 1);
    }
    frequencyLabels(sc, maxFreq, w, h - 8);
    const std::size_t n = s.size();
    if (n < 2) {
        sc.text("AUDIO SPECTRUM — waiting for demod data", {w / 2, h / 2}, kWaiting, AppTheme::labelMuted);
        return sc;
    }
    ScenePath line{{}, trace, 1.5};
    line.points.reserve(n);
    const float span = dbMax - dbMin;
    for (std::size_t i = 0; i < n; ++i) {
        // An empty or reversed range would divide badly, so it puts every point on the floor
        // instead.
        const float r = span > 0 ? (s[i] - dbMin) / span : 0.0f;
        // Screen y grows downwards, so the fraction is turned over: -45 within -80 to -10 gives r
        // = 0.5 and d = 0.5, while -10 gives d = 0, the top.
        float d = 1 - r;
        // Written as a negated test because NaN fails every comparison: r < 0 would let it
        // through.
        if (!(r >= 0)) d = 1;  // below the floor, or not a number
        if (r >= 1) d = 0;
        line.points.push_back({40 + pw * static_cast<double>(i) / static_cast<double>(n - 1), 4 + ph * d});
    }
    // Copies the points, so it must be built before the line is moved away below. 4 + ph is the
    // plot's bottom edge.
    ScenePath fill{line.points, withOpacity(trace, 0.15), 0, true, 4 + ph};
    sc.paths.push_back(std::move(line));
    sc.paths.push_back(std::move(fill));
    sc.text("SPECTRUM", {72, 12}, kTitle, AppTheme::labelMuted);
    return sc;
}

// The title and frequencies are added with or without a picture. The picture spans the same 40 to
// w - 8 as the spectrum plot and stops 18 above the bottom, leaving a strip for the labels at h -
// 6.
AudioWaterfallScene audioWaterfall(bool hasImage, double maxFreq, double w, double h) {
    AudioWaterfallScene out;
    if (!hasImage)
        out.scene.text("AUDIO WATERFALL — waiting for demod data", {w / 2, h / 2}, kWaiting, AppTheme::labelMuted);
    else
        out.image = {40, 0, w - 48, h - 18};
    out.scene.text("WATERFALL", {72, 10}, kTitle, AppTheme::labelMuted);
    frequencyLabels(out.scene, maxFreq, w, h - 6);
    return out;
}

}  // namespace bm::signal_pages
