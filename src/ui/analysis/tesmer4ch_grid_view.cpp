/*
 * Paints four channels in a 2 × 2 grid, a spectrum trace over a waterfall in each cell, and keeps
 * the waterfalls fed. draw() adds up frame time and calls poll() when the interval has passed;
 * poll() adds a row wherever the engine's display version differs from the one that cell last
 * took. The trace is rebuilt from the engine's current spectra on each draw, while the waterfall's
 * history stays in the cell and reaches the screen through its texture. Both use the reference
 * level and scale of AppState, so a level means the same in either band.
 */
#include "ui/analysis/tesmer4ch_grid_view.h"

#include "dsp/iq_ring_buffer.h"
#include "engine/colormap_cache.h"
#include "engine/display_engine.h"
#include "state/app_state.h"
#include "ui/analysis/draw_kit.h"
#include "ui/imgui/fonts.h"
#include "ui/imgui/plot_layer.h"
#include "ui/panels/formatters.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>

namespace bm {
bool ChannelWaterfall::feed(const std::vector<float>& s, const ColormapTable& colors, float refLevel, float scalePerDiv) {
    if (s.empty()) return false;
    // Ten divisions, the same span as trace(): refLevel -20 with 10 per division colours -120 to
    // -20.
    addRow(s, colors, refLevel - 10 * scalePerDiv, refLevel);
    return true;
}

namespace GridPage {

std::array<UIRect, 4> cells(const UIRect& page) {
    // Two rows of two over a spacer of 20 … 60 points; padding 4, spacing 4.
    const double spacer = std::clamp(page.h / 2, 20.0, 60.0);
    // The 8 is the padding of 4 on both sides, and the max calls stop a tiny page giving negative
    // sizes. A page of 808 × 660 has a spacer of 60, a grid of 800 × 592 and cells of 398 × 294.
    const double gridH = std::max(0.0, page.h - spacer - 8), gridW = std::max(0.0, page.w - 8);
    const double cw = std::max(0.0, (gridW - 4) / 2), ch = std::max(0.0, (gridH - 4) / 2);
    std::array<UIRect, 4> r;
    // i % 2 is the column and i / 2 the row, so 0 and 1 are the upper pair and 2 and 3 the lower;
    // gaps() relies on this order.
    for (int i = 0; i < 4; ++i)
        r[static_cast<std::size_t>(i)] = {page.x + 4 + (i % 2) * (cw + 4), page.y + 4 + (i / 2) * (ch + 4), cw, ch};
    return r;
}

std::vector<UIRect> gaps(const UIRect& page) {
    // Taken from cells() instead of computed again, so that the gap edges meet the cell edges
    // exactly.
    const auto c = cells(page);
    const double top = c[0].y, mid = c[0].bottom(), below = c[2].bottom();
    const double left = c[0].x, centre = c[0].right(), right = c[1].right();
    // The centre column runs the full grid height and owns the crossing; the horizontal gap is
    // therefore split into a left and a right piece, which keeps the rectangles from overlapping.
    std::vector<UIRect> out{{page.x, page.y, page.w, top - page.y},
                            {page.x, top, left - page.x, below - top},
                            {centre, top, c[1].x - centre, below - top},
                            {right, top, page.right() - right, below - top},
                            {left, mid, c[0].w, c[2].y - mid},
                            {c[1].x, mid, c[1].w, c[3].y - mid},
                            {page.x, below, page.w, page.bottom() - below}};
    // A page smaller than the padding has cells of no size past its edge: keep to the page.
    for (UIRect& r : out) {
        // The far edges are worked out before x and y move, because right() and bottom() depend on
        // them.
        const double x1 = std::min(r.right(), page.right()), y1 = std::min(r.bottom(), page.bottom());
        r.x = std::max(r.x, page.x), r.y = std::max(r.y, page.y);
        r.w = x1 - r.x, r.h = y1 - r.y;
    }
    // The negated test also removes sizes that are NaN, which a plain <= 0 would let through.
    std::erase_if(out, [](const UIRect& r) { return !(r.w > 0 && r.h > 0); });
    return out;
}

CellBands bands(const UIRect& cell) {
    // The waterfall gets the remainder, so the two bands add up to the cell without a seam: a
    // height of 294 splits into 102.9 and 191.1.
    const double h = 0.35 * cell.h;
    return {{cell.x, cell.y, cell.w, h}, {cell.x, cell.y + h, cell.w, cell.h - h}};
}

std::vector<Pt> trace(const std::vector<float>& s, const UIRect& band, float refLevel, float scalePerDiv) {
    std::vector<Pt> out;
    const std::size_t n = s.size();
    // A single value would make the n - 1 below zero.
    if (n < 2) return out;
    const double span = 10.0 * scalePerDiv;
    for (std::size_t i = 0; i < n; ++i) {
        // refLevel lies at the top and lower levels further down: with refLevel -20 and 10 per
        // division, -70 falls at half the band's height.
        double y = band.h * (refLevel - s[i]) / span;
        // std::clamp does not catch NaN, so it is sent to the floor of the band first.
        y = std::isnan(y) ? band.h : std::clamp(y, 0.0, band.h);
        out.push_back({band.x + band.w * static_cast<double>(i) / static_cast<double>(n - 1), band.y + y});
    }
    return out;
}

Counters counters(std::int64_t received, std::int64_t dropped) {
    // A single drop is enough to turn the text red and add the second number.
    if (dropped >= 1) return {std::to_string(received) + "p " + std::to_string(dropped) + "d", StandardColor::red};
    return {std::to_string(received) + "p", withOpacity(StandardColor::white, 0.4)};
}

std::array<IQRingBuffer*, 4> channelRings(const AppState& appState, const DisplayEngine* engine) {
    // Value-initialised to null, so each early return below hands back four null entries; draw()
    // tests an entry before using it.
    std::array<IQRingBuffer*, 4> out{};
    if (!engine) return out;
    const auto& hook = appState.source.get() == SourceType::tesmer4CHInterleaved ? engine->tesmer4CHIRingsHook
                                                                                 : engine->tesmer4CHRingsHook;
    if (!hook) return out;
    const auto rings = hook(appState);
    if (!rings) return out;
    // Bounded by both sizes: with fewer than four rings the remaining entries stay null.
    for (std::size_t i = 0; i < 4 && i < rings->rings.size(); ++i) out[i] = rings->rings[i];
    return out;
}

}  // namespace GridPage

// The engine may be null, which leaves the cells without spectra; appState is held by reference
// and must outlive the view.
Tesmer4CHGridView::Tesmer4CHGridView(AppState& appState, DisplayEngine* engine) : a_(appState), engine_(engine) {}

int Tesmer4CHGridView::poll() {
    if (!engine_) return 0;
    // Read once, so that the four channels are compared with the same version.
    const std::int64_t v = engine_->tesmer4CHDisplayVersion;
    int added = 0;
    for (std::size_t ch = 0; ch < 4; ++ch) {
        Cell& c = cells_[ch];
        if (v == c.wf.lastSpectraVersion) continue;
        // Stored before the feed, so a version that came with an empty spectrum is used up and not
        // tried again on the next poll.
        c.wf.lastSpectraVersion = v;
        const auto table = colormapColors(a_.colormap.get());
        if (c.wf.feed(engine_->tesmer4CHDisplaySpectra[ch], *table, a_.spectrumRefLevel.get(), a_.spectrumScalePerDiv.get()))
            ++added;
    }
    return added;
}

namespace {
// Opaque fills as scissored clears (no texture read or blend a pixel).
void opaque(ImDrawList* list, const UIRect& r, const ThemeColor& c) {
    if (r.w > 0 && r.h > 0) ImGuiDraw::addFill(list, DrawKit::pt(r.x, r.y), DrawKit::pt(r.right(), r.bottom()), Fonts::color(c));
}
}  // namespace

void Tesmer4CHGridView::draw(const UIRect& rect, double dt) {
    using namespace DrawKit;
    sincePoll_ += dt;
    if (sincePoll_ >= GridPage::pollInterval) {
        // Keeps the remainder and drops whole missed intervals: 0.17 s leaves 0.02 s after one
        // poll, so a stall does not cause a burst of equal polls.
        sincePoll_ = std::fmod(sincePoll_, GridPage::pollInterval);
        poll();
    }
    ImDrawList* list = ImGui::GetWindowDrawList();
    // Each pixel filled once: the grey between the cells, black only where no picture covers it.
    for (const UIRect& g : GridPage::gaps(rect)) opaque(list, g, {0.08, 0.08, 0.08});
    const auto rings = GridPage::channelRings(a_, engine_);
    const auto table = colormapColors(a_.colormap.get());
    const ThemeColor traceColor = entryColor(*table, 216);
    static constexpr const char* labels[4] = {"CH0", "CH1", "CH2", "CH3"};
    const auto cellRects = GridPage::cells(rect);
    for (std::size_t ch = 0; ch < 4; ++ch) {
        const UIRect& r = cellRects[ch];
        if (r.w <= 0 || r.h <= 0) continue;
        Cell& c = cells_[ch];
        // Must be matched by the PopClipRect at the end of the loop body; a continue added in
        // between would leave the clip stack unbalanced.
        list->PushClipRect(pt(r.x, r.y), pt(r.right(), r.bottom()), true);
        const GridPage::CellBands b = GridPage::bands(r);
        opaque(list, b.spectrum, StandardColor::black);
        // The waterfall's rows not yet filled are transparent: black shows through them.
        const double filled = std::min<double>(static_cast<double>(c.wf.version()), ChannelWaterfall::height);
        // With version() at 50 the black starts a quarter of the way down the 200 rows; from 200
        // on its height is zero and opaque() skips it.
        const double unfilledTop = b.waterfall.y + b.waterfall.h * filled / ChannelWaterfall::height;
        opaque(list, {b.waterfall.x, unfilledTop, b.waterfall.w, b.waterfall.bottom() - unfilledTop}, StandardColor::black);
        // Gives the reference below something to bind to without an engine; trace() then returns
        // no points.
        static const std::vector<float> none;
        const std::vector<float>& s = engine_ ? engine_->tesmer4CHDisplaySpectra[ch] : none;
        const auto tr = GridPage::trace(s, b.spectrum, a_.spectrumRefLevel.get(), a_.spectrumScalePerDiv.get());
        if (!tr.empty()) {
            // Nine lines for ten divisions, as 0 and 10 would fall on the band's edges.
            for (int k = 1; k <= 9; ++k) {
                const double y = b.spectrum.y + b.spectrum.h * k / 10;
                line(list, r.x, y, r.right(), y, withOpacity(StandardColor::white, 0.1), 0.5);
            }
            std::vector<ImVec2> pts;
            for (const auto& p : tr) pts.push_back(pt(p.x, p.y));
            // The fill goes first so that the line lies on top of it.
            plotFillUnder(list, pts, b.spectrum.bottom(), withOpacity(traceColor, 0.3), r);
            plotLine(list, pts, traceColor, 1, r);
        }
        if (!c.texture) c.texture = std::make_unique<signal_pages::WaterfallTexture>(ChannelWaterfall::width, ChannelWaterfall::height);
        // Done before drawing, so that a row added by poll() above can show in this same frame.
        c.texture->sync(c.wf);
        // Kept and scrolled by a copy, black where no row came in yet.
        c.texture->drawKept(list, static_cast<float>(b.waterfall.x), static_cast<float>(b.waterfall.y),
                            static_cast<float>(b.waterfall.right()), static_cast<float>(b.waterfall.bottom()),
                            IM_COL32_BLACK);
        ImFont* lf = Fonts::get(10, FontWeight::bold, true);
        Fonts::draw(list, lf, pt(r.x + 4, r.y + 4), Fonts::color(withOpacity(StandardColor::white, 0.6)), labels[ch]);
        if (IQRingBuffer* ring = rings[ch]) {
            // The plain counters: reading the ring's statistics snapshot would reset the ADC
            // peak that the source panel shows.
            const GridPage::Counters k = GridPage::counters(ring->packetsReceived(), ring->packetsDropped());
            ImFont* cf = Fonts::get(9, FontWeight::regular, true);
            const ImVec2 sz = Fonts::measure(cf, k.text);
            Fonts::draw(list, cf, pt(r.right() - sz.x - 4, r.y + 4), Fonts::color(k.color), k.text);
        }
        list->PopClipRect();
    }
}

}  // namespace bm
