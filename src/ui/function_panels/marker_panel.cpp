/*
 * Presents the spectrum markers as panel rows and turns taps into marker changes in AppState.
 * placeMarker takes no index, so the methods set activeMarkerIndex before they place anything.
 * Searches and nudges ask the MarkerEngine for a frequency and level, and a missing result leaves
 * the marker where it is. The marker at index 0 is the reference for delta readings. rows()
 * rebuilds everything from the state on each call, so a change shows the next time the list is
 * made.
 */
#include "ui/function_panels/marker_panel.h"
#include "platform/number_format.h"

#include "engine/display_engine.h"
#include "state/app_state.h"
#include "ui/panels/formatters.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace bm {

namespace {

// Passes marker queries on to the DisplayEngine. With a null engine each search gives no hit and
// dbAt gives a fixed -200, so the model needs no null checks.
class FacadeMarkerEngine : public MarkerEngine {
public:
    explicit FacadeMarkerEngine(DisplayEngine* e) : e_(e) {}
    float dbAt(double f, const AppState& a) const override { return e_ ? e_->getDbAtFrequency(f, a) : -200.0f; }
    Hit nudge(const AppState& a, int d) const override { return e_ ? hit(e_->nudgeMarker(a, d)) : Hit{}; }
    Hit peak(const AppState& a) const override { return e_ ? hit(e_->findPeak(a)) : Hit{}; }
    Hit nextPeak(const AppState& a) const override { return e_ ? hit(e_->findNextPeak(a)) : Hit{}; }
    Hit nextPeakLeft(const AppState& a) const override { return e_ ? hit(e_->findNextPeakLeft(a)) : Hit{}; }
    Hit nextPeakRight(const AppState& a) const override { return e_ ? hit(e_->findNextPeakRight(a)) : Hit{}; }
    Hit min(const AppState& a) const override { return e_ ? hit(e_->findMin(a)) : Hit{}; }

private:
    // The order is frequency, then level: callers pass first and second straight to placeMarker.
    static Hit hit(const std::optional<DisplayEngine::MarkerHit>& h) {
        if (!h) return std::nullopt;
        return std::pair{h->frequency, h->db};
    }
    // Not owned: unless null, the engine has to outlive this adapter.
    DisplayEngine* e_;
};

constexpr ThemeColor kFunctionBlue{0.4, 0.8, 1.0};

// Leaves the width at 0, so the buttons of a row share its width equally.
FButton mkrButton(std::string label, ThemeColor color, std::function<void()> action) {
    FButton b;
    b.label = std::move(label);
    b.color = color;
    b.fill = withOpacity(StandardColor::white, 0.06);
    b.outline = withOpacity(color, 0.3);
    b.action = std::move(action);
    return b;
}

FRow buttonRow(std::vector<FButton> buttons) {
    FRow r;
    r.kind = FRowKind::buttons;
    r.buttons = std::move(buttons);
    return r;
}

}  // namespace

std::unique_ptr<MarkerEngine> markerEngineFor(DisplayEngine* engine) { return std::make_unique<FacadeMarkerEngine>(engine); }

// Asks a throwaway marker for its colour, so the panel follows SpectrumMarker's own palette and
// needs no real marker at that index.
ThemeColor MKRPanelModel::markerColor(int index) {
    SpectrumMarker m;
    m.index = index;
    const auto c = m.displayColor();
    return {c[0], c[1], c[2]};
}

// The index has to be set first, or the marker that was active until now would be moved instead.
void MKRPanelModel::placeAtCenter(int index) {
    a_.activeMarkerIndex = index;
    const double cf = a_.centerFrequency.get();
    a_.placeMarker(cf, e_.dbAt(cf, a_));
}

// Gives a search a marker to move: the active one if it is on, else the first one if that is on,
// else the first one newly placed at the centre frequency.
void MKRPanelModel::ensureActiveMarker() {
    if (a_.activeMarker().enabled) return;
    if (a_.markers.get()[0].enabled)
        a_.activeMarkerIndex = 0;
    else
        placeAtCenter(0);
}

// Does not switch a marker on, unlike search(). The FREQ buttons that call it are listed only
// while some marker is enabled.
void MKRPanelModel::nudge(int direction) {
    if (auto h = e_.nudge(a_, direction)) a_.placeMarker(h->first, h->second);
}

// Goes back to the first marker with absolute readings. If it is already on it keeps its frequency
// and only becomes active.
void MKRPanelModel::normal() {
    if (!a_.markers.get()[0].enabled)
        placeAtCenter(0);
    else
        a_.activeMarkerIndex = 0;
    a_.markerDeltaMode = false;
}

// Makes sure the reference at index 0 is on, then hands control to the marker at index 1.
void MKRPanelModel::delta() {
    if (!a_.markers.get()[0].enabled)
        placeAtCenter(0);
    else
        a_.activeMarkerIndex = 0;
    a_.markerDeltaMode = true;
    a_.activeMarkerIndex = 1;
    // A new second marker starts on top of the reference, so the frequency difference begins at 0.
    // One that is already on keeps its place.
    if (!a_.markers.get()[1].enabled) {
        const SpectrumMarker ref = a_.markers.get()[0];
        a_.placeMarker(ref.frequency, ref.dbValue);
    }
}

// The tap depends on the marker's state: off places it at the centre, on but not active makes it
// active, and active switches it off. Tapping "3" repeatedly while it is off therefore places it,
// removes it, then places it again.
void MKRPanelModel::select(int i) {
    if (i < 0 || i > 3) return;
    const auto markers = a_.markers.get();
    const bool on = markers[static_cast<std::size_t>(i)].enabled;
    if (!on) {
        placeAtCenter(i);
    } else if (a_.activeMarkerIndex.get() == i) {
        // The array is edited as a copy and assigned back whole, since changing the copy alone
        // would not reach the state. The active index still points at the marker now off, which
        // ensureActiveMarker() copes with.
        auto m = markers;
        m[static_cast<std::size_t>(i)].enabled = false;
        a_.markers = m;
    } else {
        a_.activeMarkerIndex = i;
    }
}

void MKRPanelModel::search(Search which) {
    ensureActiveMarker();
    MarkerEngine::Hit h;
    switch (which) {
        case Search::peak: h = e_.peak(a_); break;
        case Search::nextPeak: h = e_.nextPeak(a_); break;
        case Search::peakLeft: h = e_.nextPeakLeft(a_); break;
        case Search::peakRight: h = e_.nextPeakRight(a_); break;
        case Search::min: h = e_.min(a_); break;
    }
    // Without a hit the marker stays put, though ensureActiveMarker() may already have switched
    // one on.
    if (h) a_.placeMarker(h->first, h->second);
}

void MKRPanelModel::markerToCenter() {
    const SpectrumMarker m = a_.activeMarker();
    if (!m.enabled) return;
    a_.centerFrequency = m.frequency;  // held by the state to what the source allows
    // Reads the centre back instead of using m.frequency, so the demodulator follows the value the
    // state accepted.
    if (a_.tuningMode.get() == TuningMode::center) a_.demodFrequency = a_.centerFrequency.get();
}

void MKRPanelModel::markerToRefLevel() {
    const SpectrumMarker m = a_.activeMarker();
    if (!m.enabled) return;
    const float s = a_.spectrumScalePerDiv.get();
    // Written as !(s > 0) so that a NaN scale is refused along with zero and negative ones.
    if (!(s > 0) || !m.hasLevel()) return;  // a scale that gives no division, or no level
    // Rounds up to a whole division so the marker lies at or below the reference level: at 10 dB
    // per division, -43 gives 10 * ceil(-4.3) = -40.
    a_.spectrumRefLevel = s * std::ceil(m.dbValue / s);
}

void MKRPanelModel::markerOff() { a_.disableActiveMarker(); }

void MKRPanelModel::allOff() {
    a_.disableAllMarkers();
    a_.markerDeltaMode = false;
}

// Moves by 1 and stays within 1 to 20, so a step at either end changes nothing. Any direction that
// is not negative counts as up.
void MKRPanelModel::stepExcursion(int direction) {
    const float e = a_.markerPeakExcursion.get();
    a_.markerPeakExcursion = direction < 0 ? std::max(e - 1.0f, 1.0f) : std::min(e + 1.0f, 20.0f);
}

MKRPanelModel::Readout MKRPanelModel::readout() const {
    Readout out;
    const SpectrumMarker act = a_.activeMarker();
    // Empty lines mean there is nothing to read; rows() tests line1 for that.
    if (!act.enabled) return out;
    const SpectrumMarker ref = a_.markers.get()[0];
    const ThemeColor c = markerColor(static_cast<int>(act.index));
    // A difference needs delta mode, a reference that is on and an active marker other than the
    // reference. Otherwise the reading is absolute.
    if (a_.markerDeltaMode.get() && ref.enabled && a_.activeMarkerIndex.get() != 0) {
        const double d = static_cast<double>(act.dbValue) - static_cast<double>(ref.dbValue);
        // White when either level is missing, since the sign then means nothing. With both
        // present, -30 against -50 gives +20 and green; a negative difference is red.
        const ThemeColor dc = !(act.hasLevel() && ref.hasLevel()) ? StandardColor::white
                              : d >= 0                            ? StandardColor::green
                                                                  : StandardColor::red;
        // The empty run in the middle is flexible: drawLine gives it the free space, which pushes
        // the level to the right edge.
        out.line1 = {{"\u0394" + act.label(), c, true}, {"", c, false, true}, {Format::markerDeltaLevel(act, ref, false), dc, true}};
        out.line2 = {{Format::markerDeltaFreq(act.frequency - ref.frequency), withOpacity(c, 0.8)}};
    } else {
        out.line1 = {{act.label(), c, true}, {"", c, false, true}, {Format::markerLevel(act), StandardColor::white, true}};
        out.line2 = {{Format::markerFreq(act.frequency), withOpacity(c, 0.8)}};
    }
    return out;
}

std::vector<FRow> MKRPanelModel::rows() {
    std::vector<FRow> out;
    out.push_back(Rows::section("MARKERS"));
    if (a_.anyMarkerEnabled()) {
        const Readout ro = readout();
        // Some marker can be on while the active one is off; then the arrows appear without a
        // readout.
        if (!ro.line1.empty()) {
            FRow r;
            r.kind = FRowKind::twoLines;
            r.label = "readout";
            r.line1 = ro.line1;
            r.line2 = ro.line2;
            out.push_back(std::move(r));
        }
        FRow arrows;
        arrows.kind = FRowKind::repeatPair;
        arrows.buttons = {mkrButton("\u25C0 FREQ", AppTheme::traceGold, [this] { nudge(-1); }),
                          mkrButton("FREQ \u25B6", AppTheme::traceGold, [this] { nudge(1); })};
        out.push_back(std::move(arrows));
        out.push_back(Rows::divider());
    }
    out.push_back(buttonRow({mkrButton("NORMAL", {1.0, 0.2, 0.2}, [this] { normal(); }),
                             mkrButton("DELTA", {1.0, 0.6, 0.2}, [this] { delta(); })}));
    out.push_back(Rows::divider());
    std::vector<FButton> select;
    const auto markers = a_.markers.get();
    for (int i = 0; i < 4; ++i) {
        const ThemeColor c = markerColor(i);
        const bool active = a_.activeMarkerIndex.get() == i, on = markers[static_cast<std::size_t>(i)].enabled;
        FButton b;
        // Captions count from 1 while the indices count from 0, so "1" is the delta reference.
        b.label = std::to_string(i + 1);
        b.width = 44;
        b.fontSize = 14;
        // Being active outranks being on: the active marker gets its full colour and a thicker
        // outline, and the others only show whether they are on.
        if (active) {
            b.color = c;
            b.fill = withOpacity(c, 0.15);
            b.outline = withOpacity(c, 0.6);
            b.outlineWidth = 2;
        } else {
            b.color = on ? withOpacity(c, 0.6) : AppTheme::labelMuted;
            b.fill = withOpacity(StandardColor::white, 0.04);
            b.outline = on ? withOpacity(c, 0.3) : withOpacity(StandardColor::white, 0.1);
        }
        // `this->` is needed because the local vector `select` hides the method of the same name.
        b.action = [this, i] { this->select(i); };
        b.reveal = RevealRole::choice;
        select.push_back(std::move(b));
    }
    out.push_back(buttonRow(std::move(select)));
    out.push_back(Rows::divider());
    out.push_back(Rows::section("PEAK SEARCH"));
    out.push_back(buttonRow({mkrButton("PEAK", StandardColor::yellow, [this] { search(Search::peak); }),
                             mkrButton("NEXT PK", StandardColor::yellow, [this] { search(Search::nextPeak); })}));
    out.push_back(buttonRow({mkrButton("PK LEFT", StandardColor::yellow, [this] { search(Search::peakLeft); }),
                             mkrButton("PK RIGHT", StandardColor::yellow, [this] { search(Search::peakRight); })}));
    out.push_back(buttonRow({mkrButton("MIN SEARCH", StandardColor::orange, [this] { search(Search::min); })}));
    out.push_back(Rows::divider());
    out.push_back(Rows::section("FUNCTIONS"));
    out.push_back(buttonRow({mkrButton("MKR\u2192CF", kFunctionBlue, [this] { markerToCenter(); }),
                             mkrButton("MKR\u2192RL", kFunctionBlue, [this] { markerToRefLevel(); })}));
    out.push_back(Rows::divider());
    out.push_back(buttonRow({mkrButton("MKR OFF", StandardColor::red, [this] { markerOff(); }),
                             mkrButton("ALL OFF", StandardColor::red, [this] { allOff(); })}));
    out.push_back(Rows::divider());
    // No commit is passed, so the value changes only through the two step actions.
    out.push_back(Rows::stepper("Peak Excursion", fmt::format("{} dB", formatFixed(a_.markerPeakExcursion.get(), 0)),
                                [this] { stepExcursion(-1); }, [this] { stepExcursion(1); }));
    return out;
}

// The base only stores the row source, so capturing `this` before model_ exists does no harm.
// engine_ has to be built before model_, which is given a reference to it.
MKRPanel::MKRPanel(AppState& a, DisplayEngine* engine)
    : FunctionPanelView([this] { return model_.rows(); }), engine_(markerEngineFor(engine)), model_(a, *engine_) {}

}  // namespace bm
