/*
 * Feeds and paints four stacked live views. The constructor's two subscriptions fill the waterfall
 * picture and the level history as values are published, apart from any drawing; draw reads the
 * scope samples and scatter points straight from the application state. scopeTrace, scatter and
 * levelTrace turn data into coordinates relative to a canvas's top left corner, and draw moves
 * them into place and shows a marker text where there is nothing to plot.
 */
#include "ui/analysis/aux_column.h"

#include "engine/colormap_cache.h"
#include "platform/number_format.h"
#include "state/app_state.h"
#include "ui/analysis/draw_kit.h"
#include "ui/imgui/fonts.h"
#include "ui/panels/formatters.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>

namespace bm {
void ContinuumState::addSample(float value) {
    samples.push_back(value);
    // One value enters per call, so dropping the single oldest one is enough to hold the limit.
    if (samples.size() > maxSamples) samples.erase(samples.begin());
    ++version;
}

namespace AuxViews {

// Scales the trace to its own loudest sample, which lands at 0.45 / 1.1 of h - 4 from the middle:
// for h = 104 that is about 40.9. The floor of 0.001 keeps k finite for silence, which draws a
// flat line at h / 2. Fewer than two samples give no trace, which also keeps n - 1 from being 0.
std::vector<Pt> scopeTrace(const std::vector<float>& s, double w, double h) {
    std::vector<Pt> out;
    const std::size_t n = s.size();
    if (n < 2) return out;
    float p = 0.001f;
    for (float v : s)
        if (std::fabs(v) > p) p = std::fabs(v);
    const float k = static_cast<float>((h - 4) * 0.45) / (p * 1.1f);
    for (std::size_t i = 0; i < n; ++i)
        out.push_back({w * static_cast<double>(i) / static_cast<double>(n - 1), h / 2 - static_cast<double>(k * s[i])});
    return out;
}

std::vector<Dot> scatter(const std::vector<std::array<float, 2>>& points, double w, double h) {
    std::vector<Dot> out;
    if (points.empty()) return out;
    const double cx = w / 2, cy = h / 2, r = 0.85 * std::min(cx, cy);
    float m = 0.001f;
    for (const auto& p : points) {
        const float mag = std::sqrt(p[0] * p[0] + p[1] * p[1]);
        if (mag > m) m = mag;  // a non-finite point never sets the scale
    }
    const double k = r / static_cast<double>(m * 1.1f);
    for (const auto& p : points) {
        if (!std::isfinite(p[0]) || !std::isfinite(p[1])) continue;  // no place and no colour
        const float mag = std::sqrt(p[0] * p[0] + p[1] * p[1]);
        const int c = std::clamp(static_cast<int>(mag / m * 255.0f), 0, 255);
        out.push_back({cx + k * p[0], cy - k * p[1], c});
    }
    return out;
}

std::string maxFreqLabel(double hz) {
    if (hz >= 1000) return formatFixed(hz / 1000, 1) + "k";
    return formatFixed(hz, 0);
}

// Places one sample per unit of width with the newest at the right edge. With 512 samples and w =
// 250, x0 is -261, so the 261 oldest are skipped. The divisor 97 is rangeMax - rangeMin and must
// follow them: -81.5 gives t = 0.5, and values outside the range stick to its ends. The 14 taken
// from h stays free above the highest point.
std::vector<Pt> levelTrace(const ContinuumState& state, double w, double h) {
    std::vector<Pt> out;
    const std::size_t n = state.samples.size();
    if (n < 2) return out;
    const double plotH = h - 14;
    const double x0 = w - static_cast<double>(n - 1);
    for (std::size_t i = 0; i < n; ++i) {
        const double x = x0 + static_cast<double>(i);
        if (x < 0) continue;
        const float t = std::clamp((state.samples[i] - ContinuumState::rangeMin) / 97.0f, 0.0f, 1.0f);
        out.push_back({x, h - plotH * t});
    }
    return out;
}

std::array<UIRect, 4> quarters(const UIRect& column) {
    const double q = column.h / 4;
    std::array<UIRect, 4> r;
    // The extra 1 per step leaves the gap in which draw paints the divider: a column 400 high puts
    // the tops at 0, 101, 202 and 303.
    for (int i = 0; i < 4; ++i) r[static_cast<std::size_t>(i)] = {column.x, column.y + i * (q + 1), column.w, q};
    return r;
}

}  // namespace AuxViews

AuxPanel::AuxPanel(AppState& appState, DisplayEngine* engine) : a_(appState) {
    (void)engine;
    // Every assignment counts, also of an equal value: one waterfall row per publication.
    spectrumWatch_ = a_.auxAudioSpectrum.subscribe([this](const std::vector<float>& v) {
        if (v.empty()) return;
        // The colormap is looked up at each publication, so a new choice applies from the next row
        // on.
        waterfall_.addRow(v, *colormapColors(a_.colormap.get()), -80, -10);
    });
    levelWatch_ = a_.demodSquelchSignalDB.subscribe([this](const float& v) {
        // Readings at or below -199 stay out of the history, and so does a NaN, for which the
        // comparison is false.
        if (v > -199.0f) levels_.addSample(v);
    });
}

void AuxPanel::draw(const UIRect& rect) {
    using namespace DrawKit;
    namespace V = AuxViews;
    ImDrawList* list = ImGui::GetWindowDrawList();
    list->PushClipRect(pt(rect.x, rect.y), pt(rect.right(), rect.bottom()), true);
    fillRect(list, rect, AppTheme::panelBg);
    const auto table = colormapColors(a_.colormap.get());
    ImFont* title = Fonts::get(9, FontWeight::bold, true);
    ImFont* noData = Fonts::get(10, FontWeight::medium, true);
    const auto q = V::quarters(rect);
    static constexpr const char* titles[4] = {"AUDIO SCOPE", "IQ SCATTER", "AUDIO WF", "CONTINUUM"};
    for (std::size_t i = 0; i < 4; ++i) {
        const UIRect& r = q[i];
        if (i > 0) fillRect(list, {r.x, r.y - 1, r.w, 1}, AppTheme::dividerColor);
        const double titleH = Fonts::measure(title, titles[i]).y + 4;
        Fonts::draw(list, title, pt(r.x + 6, r.y + 4), Fonts::color(AppTheme::labelMuted), titles[i]);
        // Only the waterfall gives up 10 at its foot, as room for the frequency labels.
        const double axisH = i == 2 ? 10 : 0;
        const UIRect c{r.x, r.y + titleH, r.w, std::max(0.0, r.h - titleH - axisH)};
        list->PushClipRect(pt(c.x, c.y), pt(c.right(), c.bottom()), true);
        auto marker = [&] { textCentred(list, noData, c.x + c.w / 2, c.y + c.h / 2, AppTheme::labelMuted, V::noData); };
        if (i == 0) {
            const ThemeColor g = withOpacity(StandardColor::white, 0.1);
            for (double y : {c.h / 2, c.h / 2 - (c.h - 4) / 4, c.h / 2 + (c.h - 4) / 4}) line(list, c.x, c.y + y, c.right(), c.y + y, g, 1);
            for (double x : {c.w / 4, c.w / 2, 3 * c.w / 4}) line(list, c.x + x, c.y + 2, c.x + x, c.bottom() - 2, g, 1);
            const auto tr = V::scopeTrace(a_.auxAudioScopeBuffer.get(), c.w, c.h);
            if (tr.empty()) marker();
            std::vector<ImVec2> pts;
            for (const auto& p : tr) pts.push_back(pt(c.x + p.x, c.y + p.y));
            polyline(list, pts, entryColor(*table, 216), 1);
        } else if (i == 1) {
            const ThemeColor g = withOpacity(StandardColor::white, 0.15);
            line(list, c.x + c.w / 2, c.y + 4, c.x + c.w / 2, c.bottom() - 4, g, 1);
            line(list, c.x + 4, c.y + c.h / 2, c.right() - 4, c.y + c.h / 2, g, 1);
            ImFont* lf = Fonts::get(8, FontWeight::regular, true);
            textCentred(list, lf, c.x + c.w - 8, c.y + c.h / 2 - 8, AppTheme::labelMuted, "I");
            textCentred(list, lf, c.x + c.w / 2 + 8, c.y + 10, AppTheme::labelMuted, "Q");
            const auto dots = V::scatter(a_.auxIQScatterPoints.get(), c.w, c.h);
            // Asks the source list, not the dots: points that are all non-finite leave the canvas
            // without dots and without the marker.
            if (a_.auxIQScatterPoints.get().empty()) marker();
            for (const auto& d : dots)
                list->AddCircleFilled(pt(c.x + d.x, c.y + d.y), 1, Fonts::color(withOpacity(entryColor(*table, d.colorIndex), 0.7)));
        } else if (i == 2) {
            // The fresh picture is transparent; "NO DATA" only where no picture can be made.
            if (!texture_) texture_ = std::make_unique<signal_pages::WaterfallTexture>(AudioWaterfallBitmap::width, AudioWaterfallBitmap::height);
            if (texture_->valid()) {
                texture_->sync(waterfall_);
                texture_->draw(list, static_cast<float>(c.x), static_cast<float>(c.y), static_cast<float>(c.right()),
                               static_cast<float>(c.bottom()));
            } else {
                marker();
            }
        } else {
            const auto tr = V::levelTrace(levels_, c.w, c.h);
            if (tr.empty()) {
                marker();
            } else {
                std::vector<ImVec2> pts;
                for (const auto& p : tr) pts.push_back(pt(c.x + p.x, c.y + p.y));
                // Filled first so that the line stays on top.
                fillUnder(list, pts, c.bottom(), withOpacity(entryColor(*table, 127), 0.3));
                polyline(list, pts, entryColor(*table, 216), 1);
            }
            ImFont* lf = Fonts::get(7, FontWeight::medium, true);
            textLeft(list, lf, c.x + 16, c.y + 20, withOpacity(StandardColor::white, 0.6), formatFixed(ContinuumState::rangeMax, 0));
            textLeft(list, lf, c.x + 16, c.bottom() - 10, withOpacity(StandardColor::white, 0.6), formatFixed(ContinuumState::rangeMin, 0));
        }
        // The frequency labels lie below c, so the canvas clip has to end before they are drawn.
        list->PopClipRect();
        if (i == 2) {
            ImFont* af = Fonts::get(7, FontWeight::medium, true);
            const double ay = c.bottom() + 5;
            textLeft(list, af, r.x + 4, ay, AppTheme::labelMuted, "0");
            textRight(list, af, r.right() - 4, ay, AppTheme::labelMuted, V::maxFreqLabel(a_.auxAudioMaxFreq.get()));
        }
    }
    list->PopClipRect();
}

}  // namespace bm
