/*
 * Computes what the 2CH page shows without drawing it: strip texts, channel scenes and rectangles
 * from plain values, and a waterfall per channel fed from the engine. channelScene maps a spectrum
 * onto the LevelScale it is given, while feedWaterfall works out its own with twoChannelScale.
 * ChannelView::advance takes elapsed time and adds a row when its clock ticks and the engine's
 * version has moved.
 */
#include "ui/signal_pages/two_channel_model.h"

#include "engine/colormap_cache.h"
#include "engine/display_engine.h"
#include "platform/number_format.h"
#include "sources/network/ascp_protocol.h"
#include "state/app_state.h"
#include "ui/panels/formatters.h"

#include <algorithm>
#include <cmath>

namespace bm::signal_pages {

LevelScale twoChannelScale(float ref, float perDiv) {
    // The negated >= also catches NaN. With ref -20 and perDiv 0 the step becomes 0.1 and the
    // bottom -21.
    if (!(perDiv >= kMinScalePerDiv) || !std::isfinite(perDiv)) perDiv = kMinScalePerDiv;
    return {ref, ref - 10 * perDiv};
}

// The limits are exclusive, and NaN ends up red.
ThemeColor qualityColor(float m) {
    if (m > 0.9f) return StandardColor::green;
    if (m > 0.7f) return StandardColor::yellow;
    return StandardColor::red;
}

BaselineStrip baselineStrip(float mag, float phase, double cf, std::int64_t rateIndex) {
    BaselineStrip s;
    const ThemeColor q = qualityColor(mag);
    s.left.push_back({"BASELINE 0×1:", withOpacity(StandardColor::white, 0.5), true});
    s.left.push_back({"|V|=" + formatFixed(mag, 2), q, true});
    s.left.push_back({"φ=" + formatSignedFixed(phase, 1) + "°", q, true});
    const auto& rates = ASCPProtocol::pavlix2CHSampleRates;
    // Keeps the index inside the table: -1 picks the first rate.
    const std::size_t idx = static_cast<std::size_t>(std::clamp<std::int64_t>(rateIndex, 0, static_cast<std::int64_t>(rates.size()) - 1));
    s.right = {formatFixed(cf / 1e6, 3) + " MHz  " + ASCPProtocol::formatSampleRate(rates[idx]),
               withOpacity(StandardColor::white, 0.3)};
    return s;
}

ChannelScene channelScene(const std::vector<float>& s, const std::string& label, LevelScale scale, double w, double h,
                          ThemeColor trace) {
    ChannelScene out;
    const double sh = 0.35 * h;
    const std::size_t n = s.size();
    if (n >= 2) {
        for (int k = 1; k <= 9; ++k)
            out.scene.line({0, sh * k / 10}, {w, sh * k / 10}, withOpacity(StandardColor::white, 0.1), 0.5);
        const double span = static_cast<double>(scale.top) - static_cast<double>(scale.bottom);
        std::vector<Pt> pts;
        pts.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            double y = span > 0 ? sh * (scale.top - s[i]) / span : sh;
            // NaN goes to the bottom, levels above the scale to the top edge. With a scale of 0 to
            // -100 and sh = 140, a level of -25 lands at y = 35.
            if (!(y >= 0)) y = std::isnan(y) ? sh : 0;
            y = std::min(y, sh);
            pts.push_back({w * static_cast<double>(i) / static_cast<double>(n - 1), y});
        }
        // Fill before line, so the line lies on top.
        out.scene.paths.push_back({pts, withOpacity(trace, 0.3), 0, true, sh});
        out.scene.paths.push_back({std::move(pts), trace, 1});
    }
    out.waterfall = {0, sh, w, h - sh};
    out.scene.text(label, {4, 4}, {10, FontWeight::bold, true}, withOpacity(StandardColor::white, 0.6), Anchor::topLeft);
    return out;
}

bool ChannelView::advance(double dt, const DisplayEngine& e, const AppState& a) {
    sinceTick_ += dt;
    if (sinceTick_ < tickInterval) return false;
    // Keeps the remainder, yet a long pause gives one tick: 0.12 s leaves 0.02.
    sinceTick_ = std::fmod(sinceTick_, tickInterval);
    if (e.pavlix2CHDisplayVersion == lastVersion_) return false;
    // Noted before feeding, so an empty spectrum is not tried again until the version moves.
    lastVersion_ = e.pavlix2CHDisplayVersion;
    const std::int64_t before = bitmap_.version();
    feedWaterfall(e, a);
    return bitmap_.version() != before;
}

void ChannelView::feedWaterfall(const DisplayEngine& e, const AppState& a) {
    if (channel_ < 0 || channel_ > 1) return;
    const std::vector<float>& s = e.pavlix2CHDisplaySpectra[static_cast<std::size_t>(channel_)];
    if (s.empty()) return;
    const LevelScale sc = twoChannelScale(a.spectrumRefLevel.get(), a.spectrumScalePerDiv.get());
    bitmap_.addRow(s, *colormapColors(a.colormap.get()), sc.bottom, sc.top);
}

TwoChannelLayout twoChannelLayout(const UIRect& p, double stripHeight) {
    TwoChannelLayout l;
    const double rowH = std::max(0.0, p.h - stripHeight - 8);
    // A page 1000 wide gives 494 each, with 4 at both sides and between.
    const double each = std::max(0.0, (p.w - 8 - 4) / 2);
    l.channel0 = {p.x + 4, p.y + 4, each, rowH};
    l.channel1 = {p.x + 4 + each + 4, p.y + 4, each, rowH};
    l.strip = {p.x, p.bottom() - stripHeight, p.w, stripHeight};
    return l;
}

}  // namespace bm::signal_pages
