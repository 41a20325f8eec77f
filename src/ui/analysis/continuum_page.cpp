/*
 * Collects band-power readings into a bounded history and draws them each frame as a scrolling
 * chart above a control bar. A change of continuumVersion runs intake(), which filters the reading
 * and appends it; draw() later has chart() turn the history into plain coordinates and texts. The
 * grid, band and trace come from the picture and its texture, or from ImGui lines when there is no
 * texture. Reference level, scale and colormap live in AppState and are read again on every frame.
 */
#include "ui/analysis/continuum_page.h"

#include "engine/colormap_cache.h"
#include "platform/number_format.h"
#include "state/app_state.h"
#include "ui/analysis/draw_kit.h"
#include "ui/imgui/fonts.h"
#include "ui/imgui/label_fit.h"
#include "ui/panels/formatters.h"

#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>

namespace bm {

FullContinuumState::FullContinuumState(WallClock clock) : clock_(std::move(clock)) {}

// samples and timestamps grow and shrink together, so one index serves both, as chart() needs for
// its time labels.
void FullContinuumState::addSample(float value) {
    const double now = clock_ ? clock_()
                              : std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    samples.push_back(value);
    timestamps.push_back(now);
    if (samples.size() > maxSamples) {
        samples.erase(samples.begin());
        timestamps.erase(timestamps.begin());
    }
    if (value < historyMin) historyMin = value;
    if (value > historyMax) historyMax = value;
    ++added;
    ++version;
}

// version advances without added; from that difference ContinuumPicture::update() learns that its
// columns are stale.
void FullContinuumState::clear() {
    samples.clear();
    timestamps.clear();
    ++version;
}

namespace ContinuumPage {

bool intake(FullContinuumState& state, AppState& appState) {
    const float p = appState.continuumPowerDB.get();
    // Negated because a comparison with NaN is false: NaN is turned away here, where p <= -199
    // would let it through.
    if (!(p > -199.0f)) return false;
    state.addSample(p);
    appState.continuumMinDB = state.historyMin;
    appState.continuumMaxDB = state.historyMax;
    return true;
}

std::string clockText(double epochSeconds) {
    if (!std::isfinite(epochSeconds)) return "";
    const auto t = static_cast<std::time_t>(std::floor(epochSeconds));
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
    return buf;
}

double gridLineY(double plotHeight, int i) { return 4 + std::round(plotHeight * i / 10); }

// Gives one of three results: waiting with fewer than two samples, neither flag set when the scale
// or size leaves no plot, or drawn with everything filled in.
Chart chart(const FullContinuumState& state, double width, double height, float refLevel, float scalePerDiv) {
    Chart c;
    const auto n = state.samples.size();
    if (n < 2) {
        c.waiting = true;
        return c;
    }
    const float top = refLevel, bottom = top - 10 * scalePerDiv, range = top - bottom;
    // 4 points stay free above the plot and 18 below it for the time axis, so a canvas 400 high
    // has a plot of 378. ContinuumPicture repeats these numbers and must change with them.
    const double h = height - 4 - 18;
    // The range divides below, so zero must not pass; the negated test stops NaN too.
    if (!(range > 0) || width <= 10 || h <= 10) return c;
    c.drawn = true;
    c.plotHeight = h;
    for (int i = 0; i <= 10; ++i) c.gridY.push_back(gridLineY(h, i));
    // The newest sample sits at x = width: three samples on a chart 100 wide land at 98, 99 and
    // 100. Those that fall left of 0 are skipped.
    const double x0 = width - static_cast<double>(n - 1);
    for (std::size_t i = 0; i < n; ++i) {
        const double x = x0 + static_cast<double>(i);
        if (x < 0) continue;
        // Values beyond the scale are pinned to its edges. With refLevel 0 and 10 dB a division,
        // -50 gives t = 0.5 and, in a plot 378 high, y = 382 - 189 = 193.
        const float t = std::clamp((state.samples[i] - bottom) / range, 0.0f, 1.0f);
        c.trace.push_back({x, (h + 4) - h * t});
    }
    c.readout = formatFixed(state.samples.back(), 1) + " dB";
    if (state.timestamps.size() >= 2) {
        const auto visible = static_cast<long>(std::min<double>(static_cast<double>(n), std::trunc(width)));
        // About six from the newest back (a point a sample), thinned where they would crowd; the
        // newest's text is held inside the right edge, over its tick, so it is whole.
        const long step = std::max(1L, visible / 6);
        std::vector<long> ks;
        std::vector<LabelFit::Extent> extents;
        // k counts among the visible samples from the left. With 600 visible the step is 100 and k
        // runs 599, 499 … 99.
        for (long k = visible - 1; k >= 0; k -= step) {
            const double x = width - static_cast<double>(visible - 1 - k);
            ks.push_back(k);
            extents.push_back(LabelFit::heldInside({x - timeLabelWidth / 2, x + timeLabelWidth / 2}, {0, width}));
        }
        for (int i : LabelFit::thin(extents, {0, width}, timeLabelPitch - timeLabelWidth)) {
            const long k = ks[static_cast<std::size_t>(i)];
            // From the visible index back to the history's: with 4096 samples and 600 visible, k =
            // 599 is sample 4095.
            const long idx = static_cast<long>(n) - visible + k;
            if (idx < 0 || idx >= static_cast<long>(state.timestamps.size())) continue;
            const LabelFit::Extent& e = extents[static_cast<std::size_t>(i)];
            c.timeLabels.push_back({width - static_cast<double>(visible - 1 - k), clockText(state.timestamps[static_cast<std::size_t>(idx)]), (e.lo + e.hi) / 2});
        }
    }
    return c;
}

// At 10 dB by 10 divisions on a chart 400 high a point is worth 0.25 dB, so 40 points down add 10
// dB, and the floor is 100 - 250 = -150. The upper limit is applied last, so 100 wins if the floor
// exceeds it.
float dragRefLevel(float start, double translationY, float scalePerDiv, std::int64_t numDivisions, double viewHeight) {
    const double d = static_cast<double>(scalePerDiv) * static_cast<double>(numDivisions) / std::max(viewHeight, 100.0);
    double r = start + d * translationY;
    r = std::max(r, static_cast<double>(scalePerDiv) * static_cast<double>(numDivisions) - 250);
    r = std::min(r, 100.0);
    return static_cast<float>(r);
}

AvgLabel avgLabel(std::int64_t averaging) {
    if (averaging == 1) return {"OFF", AppTheme::labelMuted};
    return {std::to_string(averaging), averaging >= 2 ? StandardColor::cyan : AppTheme::labelMuted};
}

std::string powerText(float powerDB) { return "PWR: " + formatFixed(powerDB, 1) + " dB"; }

}  // namespace ContinuumPage

// Samples come in through the callback, not through draw(), so the history grows with version
// changes and not with frames. The callback holds this, so the view must keep its address while
// subscribed.
FullContinuumView::FullContinuumView(AppState& appState, DisplayEngine* engine, FullContinuumState::WallClock clock)
    : a_(appState), state_(std::move(clock)) {
    (void)engine;
    // The engine stores the power before it counts the version, so the value read here is the new one.
    versionWatch_ = a_.continuumVersion.subscribe([this](const std::int64_t&) { ContinuumPage::intake(state_, a_); });
}

void FullContinuumView::draw(const UIRect& rect, double dt) {
    (void)dt;
    namespace C = ContinuumPage;
    using namespace DrawKit;
    ImDrawList* list = ImGui::GetWindowDrawList();
    const UIRect canvas{rect.x, rect.y, rect.w, std::max(0.0, rect.h - C::barHeight)};
    const UIRect bar{rect.x, canvas.bottom(), rect.w, std::min(C::barHeight, rect.h)};
    viewHeight_ = canvas.h;

    // Drag on the chart: the reference level.
    ImGui::SetCursorScreenPos(pt(canvas.x, canvas.y));
    if (canvas.w > 0 && canvas.h > 0) {
        ImGui::InvisibleButton("##continuumChart", pt(canvas.w, canvas.h));
        if (ImGui::IsItemActive() && ImGui::IsMouseDragging(ImGuiMouseButton_Left, 2)) {
            // The drag delta is the total since the press, so it is applied to the level held at
            // the drag's start; added to the current level each frame, it would make the level run
            // away.
            if (!dragStartRefLevel_) dragStartRefLevel_ = a_.spectrumRefLevel.get();
            const float r = C::dragRefLevel(*dragStartRefLevel_, ImGui::GetMouseDragDelta(ImGuiMouseButton_Left, 2).y,
                                            a_.spectrumScalePerDiv.get(), a_.numDivisions.get(), viewHeight_);
            if (r != a_.spectrumRefLevel.get()) a_.spectrumRefLevel = r;
        } else if (!ImGui::IsItemActive()) {
            dragStartRefLevel_.reset();
        }
    }

    list->PushClipRect(pt(canvas.x, canvas.y), pt(canvas.right(), canvas.bottom()), true);
    const C::Chart c = C::chart(state_, canvas.w, canvas.h, a_.spectrumRefLevel.get(), a_.spectrumScalePerDiv.get());
    // The grid, band and trace are a picture of whole points at the right (newest) edge; black
    // fills what it leaves of the canvas.
    bool pictured = false;
    if (c.drawn) {
        const auto table = colormapColors(a_.colormap.get());
        // Columns and rows are cut to whole pixels, but canvasHeight keeps its fraction so that
        // the picture's plot matches the one from chart().
        const ContinuumPicture::Look look{static_cast<int>(canvas.w), static_cast<int>(canvas.h), canvas.h,
                                          a_.spectrumRefLevel.get(), a_.spectrumScalePerDiv.get(),
                                          entryColor(*table, 216), withOpacity(entryColor(*table, 128), 0.2)};
        // update() has to come before sync(), which takes over the columns that update() marked as
        // changed.
        picture_.update(state_, look);
        pictured = texture_.sync(picture_);
    }
    if (pictured) {
        const double w = picture_.look().columns, h = picture_.look().rows, x = canvas.right() - w;
        fillRect(list, {canvas.x, canvas.y, x - canvas.x, canvas.h}, StandardColor::black);
        fillRect(list, {x, canvas.y + h, w, canvas.h - h}, StandardColor::black);
        texture_.draw(list, picture_, static_cast<float>(x), static_cast<float>(canvas.y), static_cast<float>(canvas.right()),
                      static_cast<float>(canvas.y + h));
    } else {
        fillRect(list, canvas, StandardColor::black);
    }
    if (c.waiting) {
        textCentred(list, Fonts::get(14, FontWeight::medium, true), canvas.x + canvas.w / 2, canvas.y + canvas.h / 2,
                    AppTheme::labelMuted, C::waitingText);
    } else if (c.drawn) {
        const auto table = colormapColors(a_.colormap.get());
        const ThemeColor trace = entryColor(*table, 216);
        const double base = canvas.y + c.plotHeight + 4;
        if (!pictured) {
            const ThemeColor fill = withOpacity(entryColor(*table, 128), 0.2);
            for (double y : c.gridY)
                line(list, canvas.x, canvas.y + y, canvas.right(), canvas.y + y, withOpacity(StandardColor::white, 0.15), 0.5);
            std::vector<ImVec2> pts;
            for (const auto& p : c.trace) pts.push_back(pt(canvas.x + p.x, canvas.y + p.y));
            fillUnder(list, pts, base, fill);
            polyline(list, pts, trace, 1.5);
        }
        // The read-out and the time axis each in a clip rectangle of their own: a draw command
        // of their own, whose change the window's redraw region bounds apart from the other's
        // (together they spanned the chart, which was then drawn again whole with each sample).
        ImFont* big = Fonts::get(18, FontWeight::bold, true);
        const ImVec2 s = Fonts::measure(big, c.readout);
        list->PushClipRect(pt(canvas.x, canvas.y), pt(canvas.right(), base), true);
        Fonts::draw(list, big, pt(canvas.right() - 10 - s.x, canvas.y + 18 - s.y / 2), Fonts::color(trace), c.readout);
        list->PopClipRect();
        list->PushClipRect(pt(canvas.x, base), pt(canvas.right(), canvas.bottom()), true);
        ImFont* small = Fonts::get(8, FontWeight::medium, true);
        for (const auto& t : c.timeLabels) {
            line(list, canvas.x + t.x, base, canvas.x + t.x, base + 3, withOpacity(StandardColor::white, 0.15), 1);
            textCentred(list, small, canvas.x + t.textX, base + 11, withOpacity(StandardColor::white, 0.5), t.text);
        }
        list->PopClipRect();
    }
    // Popped before the control bar, which lies below the canvas and would otherwise be clipped
    // away.
    list->PopClipRect();

    // Control bar.
    fillRect(list, bar, AppTheme::panelBg);
    ImFont* f = Fonts::get(11, FontWeight::medium, true);
    ImFont* fb = Fonts::get(11, FontWeight::bold, true);
    const double cy = bar.y + bar.h / 2;
    double x = bar.x + 10;
    // Draws a label and its value as one click target, then moves x past them, so the calls must
    // run from left to right. Each id must differ, as ImGui tells buttons apart by it.
    auto pair = [&](const char* id, const std::string& label, const std::string& value, const ThemeColor& vc) {
        const double w = Fonts::measure(f, label).x + 4 + Fonts::measure(fb, value).x;
        const bool hit = hitButton(id, {x, bar.y, w, bar.h});
        textLeft(list, f, x, cy, AppTheme::labelMuted, label);
        textLeft(list, fb, x + Fonts::measure(f, label).x + 4, cy, vc, value);
        x += w + 16;
        return hit;
    };
    if (pair("##cbw", "BW", a_.continuumBWLabel(), AppTheme::traceGold)) a_.cycleContinuumBW();
    const C::AvgLabel avg = C::avgLabel(a_.continuumAveraging.get());
    if (pair("##cavg", "AVG", avg.value, avg.color)) a_.cycleContinuumAveraging();
    textLeft(list, fb, x, cy, StandardColor::green, C::powerText(a_.continuumPowerDB.get()));
    const double cw = Fonts::measure(f, "CLEAR").x;
    const double cx = bar.right() - 10 - cw;
    // The chart above is already drawn, so it empties on the next frame. The picture stays
    // untouched until two samples have come in again; update() then notices the clear and redraws
    // it whole.
    if (hitButton("##cclear", {cx, bar.y, cw, bar.h})) state_.clear();
    textLeft(list, f, cx, cy, AppTheme::labelMuted, "CLEAR");
}

}  // namespace bm
