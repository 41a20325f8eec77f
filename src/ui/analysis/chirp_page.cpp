/*
 * Runs and paints the chirp sounder page. Profiles from the engine reach Sink::take, which adds a
 * picture column and publishes the peak values; draw reads those back from the application state.
 * Buttons and fields call the action methods, most of which write that state, while changes of
 * offset and PRF only raise flags that frame settles at the start of the next draw. The ChirpPage
 * functions hold parsing, texts, limits and layout and keep no page state. The application state
 * must outlive the page and its queued tasks.
 */
#include "ui/analysis/chirp_page.h"

#include "engine/colormap_cache.h"
#include "engine/display_engine.h"
#include "platform/number_format.h"
#include "state/app_state.h"
#include "ui/analysis/draw_kit.h"
#include "ui/imgui/fonts.h"
#include "ui/imgui/plot_layer.h"
#include "ui/panels/formatters.h"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace bm {

// ---- model ----------------------------------------------------------------------------------

namespace ChirpPage {

std::string bwText(double bw) { return formatFixed(bw, 6); }

// Returns either a value with an empty refusal or no value with the reason to show. A negative
// width passes; zero is refused.
Parsed parseBW(std::string_view text) {
    const auto v = parseDouble(text);
    if (!v) return {std::nullopt, "NOT A NUMBER"};
    if (*v == 0) return {std::nullopt, "NOT 0"};
    return {v, ""};
}

Parsed parsePRF(std::string_view text, double maxPRF) {
    const auto v = parseDouble(text);
    if (!v) return {std::nullopt, "NOT A NUMBER"};
    // Written as a negated comparison so that a NaN is refused as well.
    if (!(*v > 0)) return {std::nullopt, "ABOVE 0 ONLY"};
    if (*v > maxPRF) return {std::nullopt, "AT MOST " + fmt::format("{}", maxPRF)};
    return {v, ""};
}

// The default format gives the shortest text that reads back as the same number, so 12.5 stays
// "12.5" and leaving the field untouched loses no digits.
std::string prfText(double prf) { return fmt::format("{}", prf); }

// A width of 100 kHz swept twice a second gives 200 kHz/s.
std::string slopeText(double bw, double prf) { return "Slope: " + formatFixed(bw * prf, 6) + " kHz/s"; }

Button startButton(bool active) {
    if (active) return {"STOP", StandardColor::white, withOpacity(StandardColor::red, 0.6)};
    return {"START", StandardColor::green, withOpacity(StandardColor::green, 0.15)};
}

Button measureButton(bool measuring) {
    return {measuring ? "MEASURING..." : "MEASURE", measuring ? StandardColor::gray : StandardColor::cyan,
            withOpacity(StandardColor::cyan, 0.15)};
}

std::string measuredSlopeText(double slope) { return formatFixed(slope, 6) + " kHz/s"; }
// A measured slope of 0 stands for "none yet" and hides both the value and the USE button.
bool useShown(double measuredSlope) { return measuredSlope != 0; }
bool useEnabled(double prf) { return prf > 0 && std::isfinite(prf); }

// Both limits are exclusive: exactly 10 is yellow and exactly 3 is grey. A NaN fails both tests
// and is grey too.
ThemeColor snrColor(double snr) {
    if (snr > 10) return StandardColor::green;
    if (snr > 3) return StandardColor::yellow;
    return StandardColor::gray;
}

// The distance is half the way light travels in the delay, as the signal goes out and back: 10 ms
// × 0.001 × 299792.458 km/s × 0.5 gives 1499 km.
Readout readout(double d, double level, double snr) {
    return {"Peak: " + formatFixed(d, 2) + " ms (" + formatFixed(d * 0.001 * 299792.458 * 0.5, 0) + " km)",
            formatFixed(level, 1) + " dB", "SNR: " + formatFixed(snr, 1) + " dB", snrColor(snr)};
}

// The factor 149.896 is the same half light speed in km per millisecond, so 10 ms reads 1499.0 km
// here. Change it together with the one in readout.
std::string peakLine(double d, double snr) {
    return formatFixed(d, 2) + " ms  " + formatFixed(d * 149.896, 1) + " km  SNR " + formatFixed(snr, 1) + " dB";
}

namespace {
// The repetition period in milliseconds: 50 Hz gives 20. The floor of 0.1 Hz avoids a division by
// zero and caps the period at 10,000 ms; a NaN also falls back to it.
double periodMs(double prf) { return 1000 / (prf > 0.1 ? prf : 0.1); }
}  // namespace

// Keeps the offset within one period either way. At 50 Hz, 25 becomes 20 and -30 becomes -20.
double clampOffset(double offsetMs, double prf) {
    const double t = periodMs(prf);
    return std::max(std::min(offsetMs, t), -t);
}

// Needs more than 10 bins above -190, so that an empty or nearly empty profile does not set the
// scale. A peak of -60 gives a reference of -55 and a range of 50, and Sink::take then maps -105
// to -55 onto the colours.
std::optional<Levels> autoLevels(const std::vector<float>& profile, double peakLevel) {
    const auto above = std::count_if(profile.begin(), profile.end(), [](float v) { return v > -190.0f; });
    if (above <= 10) return std::nullopt;
    return Levels{static_cast<float>(peakLevel) + 5, 50};
}

// Three repetition periods, so that a profile taken with the zeroed offset can arrive before
// center reads the peak. At 50 Hz this is 0.06 s; the floor on the PRF limits the wait to 30 s.
double centerWaitSeconds(double prf) { return 3.0 / (prf > 0.1 ? prf : 0.1); }

// The offset that takes a peak at d to 5 ms, valid only for a delay measured at offset 0. At 50 Hz
// a peak at 12 gives -7, while 0 or 25 lies outside the period and gives nothing.
std::optional<double> centerOffset(double d, double prf) {
    if (d > 0 && d < periodMs(prf)) return 5 - d;
    return std::nullopt;
}

namespace {
constexpr double kRowH = 20;
// Comes to 93. The sum mirrors the steps by which draw moves y through the title and the three
// control rows, so a change to a row there must be made here too.
constexpr double kControlBlockHeight = 4 + 18 + 3 * (kRowH + 2) + 5;  // title, BW, PRF, measure, separator
// Comes to 148: the top gap, the read-out line with its gap, five numeric rows and the PEAK row,
// and the bottom gap. It has to match the lower half of draw in the same way.
constexpr double kRowsBelow = 4 + 18 + 2 + kRowH * 6 + 4;
}  // namespace

namespace {
constexpr double kSideColumnWidth = 400, kLeastCanvasHeight = 120;
// A page too low for the controls, a canvas and the rows under it, but wide enough, puts those
// rows in a column at its right, beside the controls and the canvas.
bool rowsAtTheSide(const UIRect& page) {
    // The limits work out to a height under 361 and a width of at least 800. A 900 × 300 page uses
    // the side column; a 700 × 300 page keeps the rows below and lets the canvas shrink.
    return page.h < kControlBlockHeight + kLeastCanvasHeight + kRowsBelow && page.w >= 2 * kSideColumnWidth;
}
}  // namespace

// A 900 × 300 page gets a 500 × 203 canvas beside the rows, and a 900 × 500 page one of 900 × 259
// above them. The height stops at 0, so a very low page yields an empty canvas instead of a
// negative one.
UIRect canvasRect(const UIRect& page) {
    const double y = page.y + kControlBlockHeight;
    if (rowsAtTheSide(page)) return {page.x, y, page.w - kSideColumnWidth, std::max(0.0, page.bottom() - 4 - y)};
    return {page.x, y, page.w, std::max(0.0, page.bottom() - kRowsBelow - y)};
}

// Below the canvas the rows start at its bottom edge, so with an empty canvas they follow the
// controls directly and may run past the page, where the clip in draw cuts them.
UIRect rowsRect(const UIRect& page) {
    if (rowsAtTheSide(page)) return {page.right() - kSideColumnWidth, page.y, kSideColumnWidth, kRowsBelow};
    const UIRect c = canvasRect(page);
    return {page.x, c.bottom(), page.w, kRowsBelow};
}

// Lies 3 above the canvas and takes its width, so it ends where a side column begins.
UIRect separatorRect(const UIRect& page) { return {page.x, page.y + kControlBlockHeight - 3, canvasRect(page).w, 1}; }

// draw works out the same rectangle from the same margins on its own; keep the two in step. A
// canvas smaller than the margins gives a negative size.
UIRect plotRect(const UIRect& page) {
    const UIRect c = canvasRect(page);
    return {c.x + ChirpRTI::leftMargin, c.y + ChirpRTI::topMargin, c.w - ChirpRTI::leftMargin - ChirpRTI::rightMargin,
            c.h - ChirpRTI::topMargin - ChirpRTI::bottomMargin};
}

// Turns a height in the plot back into a delay. The top edge is stopMs and the bottom edge
// startMs: with 0 to 20 ms, a point a quarter of the way down is 15 ms. The span is at least 0.01,
// and plot.h must not be 0.
double delayAt(const UIRect& plot, double y, double startMs, double stopMs) {
    const double span = std::max(stopMs - startMs, 0.01);
    return startMs + (1 - (y - plot.y) / plot.h) * span;
}

}  // namespace ChirpPage

// ---- page state and actions ---------------------------------------------------------------------

struct ChirpRTIWaterfall::Sink {
    AppState* a;
    ChirpRTIBitmap bitmap;
    // The profile hand-off on the main thread: a column, then the peak read-outs.
    void take(const ChirpProfile& p) {
        // A profile without a row adds no column but still updates the peak read-outs below.
        if (!p.row.empty()) {
            // Levels, delay range, PRF and colormap are read when the profile arrives, so a
            // changed setting is used from the next column on.
            const float ref = a->chirpDbRef.get();
            bitmap.addColumn(p.row, *colormapColors(a->colormap.get()), ref - a->chirpDbRange.get(), ref,
                             static_cast<float>(a->chirpRangeStartMs.get()), static_cast<float>(a->chirpRangeStopMs.get()),
                             static_cast<float>(a->chirpPRF.get()));
        }
        a->chirpPeakDelayMs = p.peakDelayMs;
        a->chirpPeakSNR = p.snrDb;
        a->chirpPeakLevel = p.peakDb;
    }
};

ChirpRTIWaterfall::ChirpRTIWaterfall(AppState& appState, DisplayEngine* engine, MainQueue& queue,
                                     ChirpRTIBitmap::Clock wallClock)
    : a_(appState), engine_(engine), queue_(queue), sink_(std::make_shared<Sink>(Sink{&appState, ChirpRTIBitmap(std::move(wallClock))})) {
    // The watchers only set flags, so several changes between two frames cost one clamp and one
    // call to the engine.
    offsetWatch_ = a_.chirpPhaseOffsetMs.subscribe([this](const double&) { offsetChanged_ = true; });
    prfWatch_ = a_.chirpPRF.subscribe([this](const double&) { prfChanged_ = true; });
    activeWatch_ = a_.chirpActive.subscribe([this](const bool& on) {
        if (!on) return;
        measureNote_.clear();
        // The sounder is configured 0.3 s after the start: install the hand-off after that.
        std::weak_ptr<int> alive = alive_;
        // alive_ goes with the page, so a task that fires after that finds the token expired and
        // does not touch the page. The 500 ms leave a margin of 200 ms over the sounder's own
        // delay.
        queue_.postAfter(std::chrono::milliseconds(500), [this, alive] {
            if (!alive.expired()) connectChirpCallback();
        });
    });
}

ChirpRTIWaterfall::~ChirpRTIWaterfall() = default;

const ChirpRTIBitmap& ChirpRTIWaterfall::bitmap() const { return sink_->bitmap; }

// The engine gets only a weak reference to the sink: a profile delivered after the page has gone
// is dropped, and the callback does not keep the bitmap alive.
void ChirpRTIWaterfall::connectChirpCallback() {
    if (!engine_) return;
    std::weak_ptr<Sink> sink = sink_;
    engine_->connectChirpProfiles([sink](ChirpProfile p) {
        if (auto s = sink.lock()) s->take(p);
    });
}

void ChirpRTIWaterfall::frame() {
    // The first frame installs the hand-off at once, so a page opened while the sounder already
    // runs receives profiles without a new start.
    if (!shown_) {
        shown_ = true;
        connectChirpCallback();
    }
    if (prfChanged_) {
        prfChanged_ = false;
        ChirpRTI::followPRF(a_);
    }
    if (offsetChanged_) {
        offsetChanged_ = false;
        // The phase buttons and the phase field store their value unclamped; here it is limited to
        // one period before it goes to the engine.
        const double off = ChirpPage::clampOffset(a_.chirpPhaseOffsetMs.get(), a_.chirpPRF.get());
        if (off != a_.chirpPhaseOffsetMs.get()) {
            a_.chirpPhaseOffsetMs = off;
            offsetChanged_ = false;  // our own write needs no second clamp
        }
        if (engine_) engine_->setChirpPhaseOffset(a_.chirpPhaseOffsetMs.get());
    }
}

void ChirpRTIWaterfall::toggleStart() { a_.chirpActive = !a_.chirpActive.get(); }

// Wraps from 5 back to 0. The index selects from both bwSteps and bwStepLabels, so the 6 must fit
// the two tables.
void ChirpRTIWaterfall::cycleStep() { bwStepIndex_ = (bwStepIndex_ + 1) % 6; }

void ChirpRTIWaterfall::stepBW(int direction) {
    a_.chirpBW = a_.chirpBW.get() + direction * ChirpPage::bwSteps[static_cast<std::size_t>(bwStepIndex_)];
}

// Called on every change of the text, not only on Return. Half-typed text that does not parse
// leaves the last good width in force and returns the reason.
std::string ChirpRTIWaterfall::editBW(std::string_view text) {
    const ChirpPage::Parsed r = ChirpPage::parseBW(text);
    if (r.value) a_.chirpBW = *r.value;
    return r.refusal;
}

std::string ChirpRTIWaterfall::commitPRF(std::string_view text) {
    // The demodulator rate is the upper limit for the PRF; while it is zero, negative or not
    // finite, 125000 takes its place.
    const double rate = a_.chirpDemodRate.get();
    const ChirpPage::Parsed r = ChirpPage::parsePRF(text, rate > 0 && std::isfinite(rate) ? rate : 125000.0);
    if (r.value) a_.chirpPRF = *r.value;
    return r.refusal;
}

// Does nothing while a measurement runs or the sounder is off, and then leaves the earlier note as
// it is.
void ChirpRTIWaterfall::measure() {
    if (a_.chirpMeasuring.get() || !a_.chirpActive.get()) return;
    const bool started = engine_ && engine_->startChirpMeasure(a_);
    // Read from left to right: a successful start clears the note, a running demodulator that
    // still refused blames the sounder, and the remaining cases, a missing engine among them,
    // report no demodulator.
    measureNote_ = started ? "" : engine_ && engine_->demodRunning() ? "SOUNDER NOT READY" : "NO DEMODULATOR";
}

void ChirpRTIWaterfall::use() { a_.useMeasuredChirpSlope(); }

void ChirpRTIWaterfall::stepDbRef(int direction) { a_.chirpDbRef = a_.chirpDbRef.get() + 5.0f * static_cast<float>(direction); }

void ChirpRTIWaterfall::stepDbRange(int direction) {
    const float r = a_.chirpDbRange.get();
    // Only the way down has a limit: 7 steps to 5 and stays there.
    a_.chirpDbRange = direction < 0 ? std::max(r - 5.0f, 5.0f) : r + 5.0f;
}

// One step is a whole millisecond. The write raises offsetChanged_, so the next frame clamps the
// sum and passes it on.
void ChirpRTIWaterfall::stepPhase(int direction) { a_.chirpPhaseOffsetMs = a_.chirpPhaseOffsetMs.get() + direction; }

void ChirpRTIWaterfall::zeroPhase() { a_.chirpPhaseOffsetMs = 0.0; }

// Zeroes the offset, waits for profiles taken with it, then derives the new offset from the
// published peak. centerPending_ blocks a second run, which would zero the offset in the middle of
// the first.
void ChirpRTIWaterfall::center() {
    if (*centerPending_) return;
    a_.chirpPhaseOffsetMs = 0.0;
    // Sent at once instead of by the next frame, because the wait starts now.
    if (engine_) engine_->setChirpPhaseOffset(0);
    *centerPending_ = true;
    const auto wait = std::chrono::duration<double>(ChirpPage::centerWaitSeconds(a_.chirpPRF.get()));
    // The wait ends also when the page has gone; it then still sets the offset.
    queue_.postAfter(std::chrono::duration_cast<Clock::Duration>(wait),
                     [a = &a_, engine = engine_, pending = centerPending_] {
                         // The task holds the state, the engine and the shared flag but not the
                         // page, so those two must still exist when it fires. A peak outside the
                         // period leaves the offset at 0.
                         if (const auto off = ChirpPage::centerOffset(a->chirpPeakDelayMs.get(), a->chirpPRF.get())) {
                             a->chirpPhaseOffsetMs = *off;
                             if (engine) engine->setChirpPhaseOffset(a->chirpPhaseOffsetMs.get());
                         }
                         *pending = false;
                     });
}

// Leaves both levels alone when there is no engine, no profile yet or too little signal in it.
void ChirpRTIWaterfall::autoLevels() {
    if (!engine_) return;
    const auto profile = engine_->latestChirpProfile();
    if (!profile) return;
    if (const auto l = ChirpPage::autoLevels(*profile, a_.chirpPeakLevel.get())) {
        a_.chirpDbRef = l->ref;
        a_.chirpDbRange = l->range;
    }
}

// Returns an empty text on success. Refused text changes no setting, and the reason goes to the
// row's entry for draw to show.
std::string ChirpRTIWaterfall::commitField(Field field, std::string_view text) {
    switch (field) {
        case Field::rangeLow:
        case Field::rangeHigh: {
            const auto v = parseDouble(text);
            if (!v) return "NOT A NUMBER";
            (field == Field::rangeLow ? a_.chirpRangeStartMs : a_.chirpRangeStopMs) = *v;
            return "";
        }
        case Field::dbRef:
        case Field::dbRange: {
            // The level settings hold floats, so the text is parsed as a float here instead of
            // being narrowed from a double.
            const auto v = parseFloat(text);
            if (!v) return "NOT A NUMBER";
            (field == Field::dbRef ? a_.chirpDbRef : a_.chirpDbRange) = *v;
            return "";
        }
        case Field::phase: {
            const auto v = parseDouble(text);
            if (!v) return "NOT A NUMBER";
            // Stored as typed; the watcher on the offset makes the next frame clamp it.
            a_.chirpPhaseOffsetMs = *v;
            return "";
        }
    }
    return "";
}

// ---- painter -------------------------------------------------------------------------------------

namespace {
using namespace DrawKit;
using ChirpPage::kRowH;

// A borderless one-line field on white at 0.1 opacity. Returns true when the text changed
// (`changed`) or was committed (Return or leaving it).
struct FieldResult {
    bool changed = false, committed = false;
};
FieldResult field(const char* id, const UIRect& r, std::string& text, bool& editing, const std::string& shown) {
    // While the field is not in use it follows the setting, so changes made elsewhere show up;
    // during typing the user's text is kept. After a refused commit the next frame therefore shows
    // the old value again.
    if (!editing) text = shown;
    char buf[64];
    // Longer text is cut to the 63 characters that fit beside the terminator.
    std::snprintf(buf, sizeof buf, "%s", text.c_str());
    ImGui::SetCursorScreenPos(pt(r.x, r.y));
    ImGui::PushFont(Fonts::get(11, FontWeight::medium, true));
    ImGui::PushStyleColor(ImGuiCol_FrameBg, ImGui::ColorConvertU32ToFloat4(Fonts::color(withOpacity(StandardColor::white, 0.1))));
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(Fonts::color(StandardColor::white)));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 3);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(4, 2));
    ImGui::SetNextItemWidth(static_cast<float>(r.w));
    FieldResult out;
    out.changed = ImGui::InputText(id, buf, sizeof buf);
    // Both queries refer to the item submitted last, so nothing may come between them and
    // InputText.
    editing = ImGui::IsItemActive();
    out.committed = ImGui::IsItemDeactivatedAfterEdit();
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor(2);
    ImGui::PopFont();
    // Copied back on every call, so that the caller parses the new text in this frame and typing
    // carries over to the next.
    text = buf;
    return out;
}

ImFont* mono(float size, FontWeight w = FontWeight::regular) { return Fonts::get(size, w, true); }

}  // namespace

void ChirpRTIWaterfall::draw(const UIRect& rect, double dt) {
    (void)dt;
    // Runs before any painting, so the rows below show the offset after clamping.
    frame();
    namespace P = ChirpPage;
    ImDrawList* list = ImGui::GetWindowDrawList();
    fillRect(list, rect, StandardColor::black);
    list->PushClipRect(pt(rect.x, rect.y), pt(rect.right(), rect.bottom()), true);
    double x0 = rect.x + 6;
    double y = rect.y + 4;
    ImFont* label = mono(10, FontWeight::bold);
    ImFont* unit = mono(9);
    // The helpers capture by reference: when x0 moves to the side column further down, rowLabel
    // follows it.
    auto rowLabel = [&](double cy, const char* text) { textLeft(list, label, x0, cy, AppTheme::labelMuted, text); };
    auto refusal = [&](double x, double cy, const std::string& why) {
        if (!why.empty()) textLeft(list, unit, x, cy, StandardColor::orange, why);
    };
    // Returns the right edge for the next element. The invisible button remains ImGui's last item,
    // so the caller must ask for its clicks before it submits another.
    auto arrow = [&](const char* id, double x, double cy, bool down, const ThemeColor& c) {
        const UIRect r{x, cy - 9, 16, 18};
        ImGui::SetCursorScreenPos(pt(r.x, r.y));
        ImGui::InvisibleButton(id, pt(r.w, r.h));
        textCentred(list, Fonts::get(14, FontWeight::regular, false), x + 8, cy, c, down ? "◀" : "▶");
        return r.right();
    };

    // Title row.
    {
        const double cy = y + 8;
        ImFont* t = mono(9, FontWeight::bold);
        textLeft(list, t, x0, cy, AppTheme::traceGold, "CHIRP DECHIRPER");
        const double bx = x0 + Fonts::measure(t, "CHIRP DECHIRPER").x + 8;
        const P::Button b = P::startButton(a_.chirpActive.get());
        const UIRect r = pill(list, t, bx, cy, b.text, b.textColor, b.fill, 10, 3);
        if (hitButton("##chirpStart", r)) toggleStart();
        // The reason why a start would be refused is only asked for while the sounder is stopped.
        if (!a_.chirpActive.get() && engine_) {
            const std::string why = engine_->chirpStartRefusal();
            if (!why.empty()) textLeft(list, t, r.right() + 8, cy, StandardColor::orange, why);
        }
        y += 18;
    }
    // BW row.
    {
        const double cy = y + kRowH / 2;
        rowLabel(cy, "BW");
        double x = x0 + 70 + 6;
        x = arrow("##bwDown", x, cy, true, StandardColor::cyan);
        // updateItem gives a number of steps, and the width moves once for each. It has to follow
        // its own arrow directly.
        for (int i = 0, n = downArrow_.updateItem(); i < n; ++i) stepBW(-1);
        x += 6;
        Entry& e = entries_[0];
        const auto r = field("##bw", {x, cy - 9, 100, 18}, e.text, e.editing, P::bwText(a_.chirpBW.get()));
        if (r.changed) e.refusal = editBW(e.text);
        // The width is checked while typing, so its refusal goes as soon as the field is left. The
        // other fields are checked on commit and keep theirs until the next commit.
        if (!e.editing && !r.changed) e.refusal.clear();
        x += 100 + 6;
        x = arrow("##bwUp", x, cy, false, StandardColor::cyan);
        for (int i = 0, n = upArrow_.updateItem(); i < n; ++i) stepBW(1);
        x += 6;
        textLeft(list, unit, x, cy, AppTheme::labelMuted, "kHz");
        x += Fonts::measure(unit, "kHz").x + 6;
        ImFont* sf = mono(11, FontWeight::bold);
        const std::string step = P::bwStepLabels[static_cast<std::size_t>(bwStepIndex_)];
        const ImVec2 ss = Fonts::measure(sf, step);
        const UIRect sr{x, cy - ss.y / 2 - 2, ss.x + 12, ss.y + 4};
        strokeRect(list, sr, withOpacity(StandardColor::yellow, 0.3), 1, 3);
        textLeft(list, sf, x + 6, cy, StandardColor::yellow, step);
        if (hitButton("##bwStep", sr)) cycleStep();
        refusal(sr.right() + 8, cy, e.refusal);
        y += kRowH + 2;
    }
    // PRF row.
    {
        const double cy = y + kRowH / 2;
        rowLabel(cy, "PRF");
        double x = x0 + 76;
        Entry& e = entries_[1];
        const auto r = field("##prf", {x, cy - 9, 50, 18}, e.text, e.editing, P::prfText(a_.chirpPRF.get()));
        if (r.committed) e.refusal = commitPRF(e.text);
        x += 56;
        textLeft(list, unit, x, cy, AppTheme::labelMuted, "Hz");
        x += Fonts::measure(unit, "Hz").x + 6;
        const std::string slope = P::slopeText(a_.chirpBW.get(), a_.chirpPRF.get());
        textLeft(list, unit, x, cy, withOpacity(StandardColor::white, 0.4), slope);
        refusal(x + Fonts::measure(unit, slope).x + 8, cy, e.refusal);
        y += kRowH + 2;
    }
    // Measure row.
    {
        const double cy = y + kRowH / 2;
        ImFont* f = mono(10, FontWeight::bold);
        const P::Button m = P::measureButton(a_.chirpMeasuring.get());
        const UIRect r = pill(list, f, x0, cy, m.text, m.textColor, m.fill, 6, 2);
        if (hitButton("##measure", r)) measure();
        double x = r.right() + 6;
        const double slope = a_.chirpMeasuredSlope.get();
        if (P::useShown(slope)) {
            const std::string s = P::measuredSlopeText(slope);
            textLeft(list, f, x, cy, StandardColor::cyan, s);
            x += Fonts::measure(f, s).x + 6;
            const bool usable = P::useEnabled(a_.chirpPRF.get());
            const UIRect u = pill(list, mono(9, FontWeight::bold), x, cy, "USE", usable ? StandardColor::green : StandardColor::gray,
                                  withOpacity(StandardColor::green, 0.15), 4, 1);
            // The pill is drawn and tested for clicks even when greyed; the second condition is
            // what stops the action.
            if (hitButton("##use", u) && usable) use();
            x = u.right() + 6;
        }
        refusal(x + 2, cy, measureNote_);
        y += kRowH + 2;
    }
    // Separator, picture, rows under it.
    fillRect(list, P::separatorRect(rect), withOpacity(StandardColor::gray, 0.3));
    const UIRect canvas = P::canvasRect(rect);
    {
        namespace R = ChirpRTI;
        const double plotW = canvas.w - R::leftMargin - R::rightMargin, plotH = canvas.h - R::topMargin - R::bottomMargin;
        const UIRect plot{canvas.x + R::leftMargin, canvas.y + R::topMargin, plotW, plotH};
        // A canvas no larger than its margins draws nothing, which also keeps the axis code from
        // getting a zero or negative size.
        if (plotW > 0 && plotH > 0) {
            list->PushClipRect(pt(canvas.x, canvas.y), pt(canvas.right(), canvas.bottom()), true);
            if (texture_.sync(sink_->bitmap)) {
                // The ring of columns starts at head (newest, left edge).
                const ImTextureID tex = texture_.imguiId();
                const double w = ChirpRTIBitmap::width, h0 = texture_.head();
                // The ring is unrolled in two pieces. With head at a quarter of the width, the
                // left three quarters of the plot show texture columns 0.25 to 1 and the right
                // quarter shows 0 to 0.25. With head at 0 the first piece fills the plot and the
                // second is left out.
                const double split = plot.x + plotW * (w - h0) / w;
                // Drawn again only when a profile came in.
                const std::uint64_t v = texture_.version();
                ImGuiDraw::addImage(list, tex, pt(plot.x, plot.y), pt(split, plot.bottom()), pt(h0 / w, 0), pt(1, 1), v);
                if (h0 > 0) ImGuiDraw::addImage(list, tex, pt(split, plot.y), pt(plot.right(), plot.bottom()), pt(0, 0), pt(h0 / w, 1), v);
            }
            const ThemeColor grid = withOpacity(StandardColor::white, 0.25), labels = withOpacity(StandardColor::white, 0.7);
            ImFont* f9 = mono(9);
            // Each delay label has two lines, one above and one below its grid line, so neighbours
            // need the height of both plus a gap of 4.
            const double pitch = 2 * Fonts::measure(f9, "0").y + 4;
            for (const auto& l : R::delayAxis(a_.chirpRangeStartMs.get(), a_.chirpRangeStopMs.get(), plotH, pitch)) {
                // The label's y counts from the top of the canvas, not of the plot, unlike the
                // time columns further down.
                const double ly = canvas.y + l.y;
                line(list, plot.x, ly, plot.right(), ly, grid, 0.5);
                const auto nl = l.text.find('\n');
                const std::string a = l.text.substr(0, nl), b = l.text.substr(nl + 1);
                const double lh = Fonts::measure(f9, a).y;
                textRight(list, f9, canvas.x + 54, ly - lh / 2, labels, a);
                textRight(list, f9, canvas.x + 54, ly + lh / 2, labels, b);
            }
            const auto times = R::timeAxis(sink_->bitmap.timestamps(), plotW, Fonts::measure(f9, "00:00:00").x + 8);
            // Grid lines stand at every 50th column, whether or not a time label is shown there.
            for (int c = 50; c < ChirpRTIBitmap::width; c += 50) {
                const double lx = plot.x + plotW * c / ChirpRTIBitmap::width;
                line(list, lx, plot.y, lx, plot.bottom(), grid, 0.5);
            }
            for (const auto& t : times)
                textCentred(list, f9, plot.x + plotW * t.column / ChirpRTIBitmap::width, plot.bottom() + 10, labels, t.text);
            strokeRect(list, plot, withOpacity(StandardColor::white, 0.4), 1);
            const auto table = colormapColors(a_.colormap.get());
            const double lx = plot.right() + 10;
            // One filled band per colour, not a line per row: a tall plot had thousands.
            for (const auto& band : R::legendBands(static_cast<int>(plotH)))
                fillRect(list, {lx, plot.y + band.row0, R::legendWidth, static_cast<double>(band.row1 - band.row0)},
                         entryColor(*table, band.entry));
            strokeRect(list, {lx, plot.y, R::legendWidth, plotH}, withOpacity(StandardColor::white, 0.4), 1);
            const auto legend = R::legendLabels(a_.chirpDbRef.get(), a_.chirpDbRange.get());
            // k counts quarters of the plot height from the top, so 2 is the middle. legendShown
            // picks the labels by plot height and text height.
            for (int k : R::legendShown(plotH, Fonts::measure(mono(7), "0").y))
                textLeft(list, mono(7), lx + 14, plot.y + plotH * k / 4, labels, legend[static_cast<std::size_t>(k)]);
            list->PopClipRect();
        }
    }
    // From here on x0 and y run through the rows block, either under the canvas or at the top of
    // the side column.
    const UIRect rows = P::rowsRect(rect);
    x0 = rows.x + 6;
    y = rows.y + 4;
    // Read-out line.
    {
        const double cy = y + 9;
        const P::Readout r = P::readout(a_.chirpPeakDelayMs.get(), a_.chirpPeakLevel.get(), a_.chirpPeakSNR.get());
        ImFont* f = mono(11, FontWeight::bold);
        double x = x0;
        textLeft(list, f, x, cy, StandardColor::cyan, r.peak);
        x += Fonts::measure(f, r.peak).x + 10;
        textLeft(list, f, x, cy, StandardColor::white, r.level);
        x += Fonts::measure(f, r.level).x + 10;
        textLeft(list, f, x, cy, r.snrColor, r.snr);
        y += 18 + 2;
    }
    // Numeric rows: label, ◀, field, ▶ (where the row has them), unit, extras.
    auto numberRow = [&](int slot, const char* name, Field which, double width, const std::string& shown, const char* unitText,
                         const std::function<void(int)>& step) {
        const double cy = y + kRowH / 2;
        rowLabel(cy, name);
        double x = x0 + 76;
        // The rows share the names "##down", "##value" and "##up"; the slot number keeps their
        // ImGui identities apart.
        ImGui::PushID(slot);
        // An empty step function, as both range rows pass, leaves out the arrows.
        if (step) {
            x = arrow("##down", x, cy, true, StandardColor::orange);
            if (ImGui::IsItemClicked()) step(-1);
            x += 6;
        }
        // Slots 0 and 1 belong to the BW and PRF rows, so the numeric rows use 2 to 6 and entries_
        // needs at least seven places.
        Entry& e = entries_[static_cast<std::size_t>(slot)];
        const auto r = field("##value", {x, cy - 9, width, 18}, e.text, e.editing, shown);
        if (r.committed) e.refusal = commitField(which, e.text);
        x += width + 6;
        if (step) {
            x = arrow("##up", x, cy, false, StandardColor::orange);
            if (ImGui::IsItemClicked()) step(1);
            x += 6;
        }
        ImGui::PopID();
        textLeft(list, unit, x, cy, AppTheme::labelMuted, unitText);
        x += Fonts::measure(unit, unitText).x + 6;
        refusal(x, cy, e.refusal);
        // The returned x lies beyond the refusal text, so the AUTO, 0 and CENTER buttons move
        // right instead of covering it.
        return x + (e.refusal.empty() ? 0 : Fonts::measure(unit, e.refusal).x + 6);
    };
    auto plain = [](double v) { return fmt::format("{}", v); };
    numberRow(2, "RANGE LOW", Field::rangeLow, 70, plain(a_.chirpRangeStartMs.get()), "ms", {});
    y += kRowH;
    numberRow(3, "RANGE HIGH", Field::rangeHigh, 70, plain(a_.chirpRangeStopMs.get()), "ms", {});
    y += kRowH;
    double x = numberRow(4, "dB REF", Field::dbRef, 50, plain(a_.chirpDbRef.get()), "dB", [this](int d) { stepDbRef(d); });
    {
        const UIRect r = pill(list, mono(10, FontWeight::bold), x, y + kRowH / 2, "AUTO", StandardColor::green,
                              withOpacity(StandardColor::green, 0.15), 6, 2);
        if (hitButton("##auto", r)) autoLevels();
    }
    y += kRowH;
    numberRow(5, "dB RANGE", Field::dbRange, 50, plain(a_.chirpDbRange.get()), "dB", [this](int d) { stepDbRange(d); });
    y += kRowH;
    x = numberRow(6, "PHASE", Field::phase, 70, plain(a_.chirpPhaseOffsetMs.get()), "ms", [this](int d) { stepPhase(d); });
    {
        ImFont* f = mono(10, FontWeight::bold);
        const UIRect z = pill(list, f, x, y + kRowH / 2, "0", StandardColor::cyan, withOpacity(StandardColor::cyan, 0.15), 4, 2);
        if (hitButton("##zero", z)) zeroPhase();
        const UIRect c = pill(list, f, z.right() + 6, y + kRowH / 2, "CENTER", StandardColor::green,
                              withOpacity(StandardColor::green, 0.15), 4, 2);
        if (hitButton("##center", c)) center();
    }
    y += kRowH;
    {
        const double cy = y + kRowH / 2;
        rowLabel(cy, "PEAK");
        textLeft(list, mono(10, FontWeight::medium), x0 + 76, cy, StandardColor::yellow,
                 P::peakLine(a_.chirpPeakDelayMs.get(), a_.chirpPeakSNR.get()));
    }
    list->PopClipRect();
}

}  // namespace bm
