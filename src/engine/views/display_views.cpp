/*
 * Turns pointer input into tuning, scale and cursor changes, and runs each view's part of a frame.
 * The constructors install callbacks that take what depends on the view at the moment of the
 * event, then post a task that writes the AppState. Drawing sets the shared engine up if nothing
 * has yet, renders, and reads the cursor again if the frequencies moved under a resting pointer.
 * Callbacks and posted tasks hold plain pointers to the view, so it must outlive any task still
 * queued.
 */
#include "engine/views/display_views.h"

#include "engine/colormap_cache.h"
#include "engine/display_engine.h"
#include "platform/dispatch.h"
#include "state/app_state.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace bm {

namespace Gestures {

// The state holds the demodulator to the band and the centre to what the source allows.
void demodTune(AppState& a, double g) { a.demodFrequency = g; }

// A wav file keeps its centre, so the call does nothing there. Otherwise the demodulator follows,
// taking the centre read back from the state rather than g, because the state may have limited it.
void centerTune(AppState& a, double g) {
    if (a.source.get() == SourceType::wavFile) return;
    a.centerFrequency = g;
    a.demodFrequency = a.centerFrequency.get();
}

// The strict comparisons move a value on a rung to the next one and a value between rungs to the
// nearest in that direction: 12 becomes 10 for a positive delta and 15 otherwise. Past either end
// no rung matches and current comes back unchanged.
float scaleLadderStep(float current, double delta) {
    static constexpr std::array<float, 12> kLadder{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 15, 20};
    if (delta > 0) {
        for (auto it = kLadder.rbegin(); it != kLadder.rend(); ++it)
            if (*it < current) return *it;
    } else {
        for (float v : kLadder)
            if (v > current) return v;
    }
    return current;
}

// Rounds to the nearest multiple of the step, then moves one step, so the result lies on the grid
// even when the start did not. With a step of 5, 1002 rounds to 1000 and goes to 1005 or 995.
void stepTune(AppState& a, double delta) {
    const double step = a.currentTuneStep();
    // Written as a negation so that NaN is refused along with zero and negative steps, before the
    // divisions below.
    if (!(step > 0)) return;
    const double s = delta > 0 ? step : -step;
    if (a.tuningMode.get() == TuningMode::demod)
        demodTune(a, s + step * std::round(a.demodFrequency.get() / step));
    else
        centerTune(a, s + step * std::round(a.centerFrequency.get() / step));
}

// A drag across the full width moves the frequency by one span. The demodulator goes with the
// pointer; the centre goes the opposite way, so the signal under the pointer stays under it. A
// non-zero dx wins and dy is then ignored.
void drag(AppState& a, double dx, double dy, double w, double h) {
    if (dx != 0) {
        if (w <= 0) return;
        const double span = a.span.get();
        if (a.tuningMode.get() == TuningMode::demod)
            demodTune(a, a.demodFrequency.get() + dx * span / w);
        else
            centerTune(a, a.centerFrequency.get() - dx * span / w);
    } else if (dy != 0) {
        if (h <= 0) return;
        const float perDiv = a.spectrumScalePerDiv.get();
        // A drag over the full height is worth ten divisions: at 10 dB per division and a height
        // of 400, moving up 40 raises the reference by 10 dB.
        float ref = a.spectrumRefLevel.get() + static_cast<float>(perDiv * 10.0 / h * dy);
        // Keeps the reference less all divisions at −250 or above: ten divisions of 10 dB allow
        // −150 at the lowest. The cap of 100 is applied last, so it wins if the two limits cross.
        ref = std::min(std::max(ref, perDiv * static_cast<float>(a.numDivisions.get()) - 250.0f), 100.0f);
        a.spectrumRefLevel = ref;
    }
}

}  // namespace Gestures

namespace {

void post(std::function<void()> task) { MainQueue::shared().post(std::move(task)); }

// x runs from 0 at the left edge, centre less half the span, to 1 at the right edge; 0.5 gives the
// centre.
double frequencyAt(const AppState& a, double x) { return a.centerFrequency.get() - a.span.get() / 2 + x * a.span.get(); }

// The pane columns under the pointer at x (0 … 1 across a view `points` wide, the middle of the
// pointer's point as the window hands it): one column, or several where a point spans more than
// one pixel. The quarter-pixel margins keep rounding from reaching a neighbour.
struct PointerColumns {
    // Both ends are inclusive.
    int first = 0, last = 0;
};
// For example, 200 columns on 100 points give 2 columns a point; x = 0.105 puts mid at 21, first
// at floor(20.25) = 20 and last at ceil(21.75) − 1 = 21.
PointerColumns pointerColumns(double x, double points, int columns) {
    // Zero, negative and NaN positions all fall to column 0.
    if (!(x > 0) || columns < 1) return {};
    const double perPoint = points > 0 ? std::max(columns / points, 1.0) : 1.0;
    const double mid = std::min(x, 1.0) * columns;
    const int first = static_cast<int>(std::floor(mid - perPoint / 2 + 0.25));
    const int last = static_cast<int>(std::ceil(mid + perPoint / 2 - 0.25)) - 1;
    // The clamped first is the lower bound of last, so the range holds at least one column, even
    // at x = 1, where mid lies just past the final column.
    return {std::clamp(first, 0, columns - 1), std::clamp(last, std::clamp(first, 0, columns - 1), columns - 1)};
}

// The actions the two views share, each posting its change to the main queue.
template <typename View>
void installSharedGestures(View& view) {
    InteractiveView& in = view.input;
    // The callbacks live in the view's own input and keep its address; the views cannot be copied,
    // so that address stays the right one.
    View* v = &view;
    in.onScroll = [v](double delta, unsigned modifiers) {
        // The state is read inside the task, so scroll steps queued together each build on the
        // result of the one before.
        post([v, delta, modifiers] {
            AppState& a = *v->appState;
            if (modifiers & InteractiveView::kCommand)
                a.spectrumScalePerDiv = Gestures::scaleLadderStep(a.spectrumScalePerDiv.get(), delta);
            else
                Gestures::stepTune(a, delta);
        });
    };
    in.onDoubleClick = [v](double x) {
        // Worked out before posting, so the click means the frequency shown at that moment even if
        // the centre changes before the task runs.
        const double f = frequencyAt(*v->appState, x);
        post([v, f] {
            AppState& a = *v->appState;
            if (a.tuningMode.get() == TuningMode::demod)
                Gestures::demodTune(a, f);
            else
                Gestures::centerTune(a, f);
        });
    };
    in.onRightClick = [v](double x) {
        const double f = frequencyAt(*v->appState, x);
        post([v, f] { Gestures::demodTune(*v->appState, f); });
    };
    in.onDrag = [v](double dx, double dy) {
        const double w = v->input.boundsWidth, h = v->input.boundsHeight;
        post([v, dx, dy, w, h] { Gestures::drag(*v->appState, dx, dy, w, h); });
    };
    in.onRightDrag = [v](double dx, double) {
        const double w = v->input.boundsWidth;
        if (w <= 0) return;
        // The distance uses the span at the time of the event, but is added to the demodulator's
        // frequency inside the task, so queued movements add up. This moves the demodulator in
        // either tuning mode.
        const double delta = dx * v->appState->span.get() / w;
        post([v, delta] {
            AppState& a = *v->appState;
            Gestures::demodTune(a, a.demodFrequency.get() + delta);
        });
    };
}

}  // namespace

// False without a pointer position, so a caller may dereference pointerX() once this returns true.
bool PointerReading::stale(const InteractiveView& input, const AppState& a) const {
    return input.pointerX() && (a.centerFrequency.get() != centre || a.span.get() != span);
}

void PointerReading::taken(const AppState& a) {
    centre = a.centerFrequency.get();
    span = a.span.get();
}

SpectrumView::SpectrumView(DisplayEngine& engine, AppState& state) : appState(&state), engine_(engine) {
    installSharedGestures(*this);
    // The readout and the marker take the point drawn in the column under the pointer: its
    // level and its frequency, so that the marker then stands on that point.
    input.onMouseMove = [this](double x, double) { readPointer(x); };
    input.onMouseExit = [this] { post([this] { appState->cursor.clear(); }); };
    input.onCmdClick = [this](double x) {
        // Before the engine has points the marker still goes where the pointer is, at −200 dB.
        const DisplayEngine::MarkerHit hit =
            pointUnder(x).value_or(DisplayEngine::MarkerHit{frequencyAt(*appState, x), -200.0f});
        post([this, hit] { appState->placeMarker(hit.frequency, hit.db); });
    };
}

void SpectrumView::readPointer(double x) {
    // Recorded before the lookup, so a resting pointer that finds no point is not read again on
    // every frame, only after the centre or span changes.
    pointer_.taken(*appState);
    const auto hit = pointUnder(x);
    if (!hit) return;
    post([this, hit] { appState->cursor.update(hit->frequency, hit->db); });
}

std::optional<DisplayEngine::MarkerHit> SpectrumView::pointUnder(double x) const {
    const int columns = paneColumns_ > 0 ? paneColumns_ : engine_.spectrumWidth;
    const PointerColumns under = pointerColumns(x, input.boundsWidth, columns);
    return engine_.pointUnder(under.first, under.last, columns, *appState);
}

void SpectrumView::draw(const GpuViewport& drawable) {
    if (drawable.width < 1) return;
    paneColumns_ = drawable.width;
    // The other view may have set the shared engine up already; needsSetup then stays true here
    // without effect.
    if (needsSetup && !engine_.isSetUp) {
        engine_.setup(drawable.width);
        engine_.updateColormap(*colormapColors(appState->colormap.get()));
        needsSetup = false;
    }
    engine_.renderSpectrum(drawable, *appState);
    if (pointer_.stale(input, *appState)) readPointer(*input.pointerX());
}

void SpectrumView::drawableSizeWillChange(int width) {
    if (width < 1) return;
    paneColumns_ = width;
    // Before set-up there is nothing to resize: the next draw passes its own width to setup.
    if (!engine_.isSetUp)
        needsSetup = true;
    else if (engine_.spectrumWidth != width)
        engine_.resize(width, *appState);
}

WaterfallView::WaterfallView(DisplayEngine& engine, AppState& state) : appState(&state), engine_(engine) {
    installSharedGestures(*this);
    // The frequency of the point the column shows once the engine has points; no level here.
    input.onMouseMove = [this](double x, double) { readPointer(x); };
    input.onMouseExit = [this] { post([this] { appState->cursor.clear(); }); };
}

void WaterfallView::readPointer(double x) {
    pointer_.taken(*appState);
    double freq = frequencyAt(*appState, x);
    if (engine_.isSetUp && paneColumns_ > 0 && engine_.spectrumWidth > 0) {
        const DisplayPoints points = engine_.displayPoints(*appState);
        const PointerColumns under = pointerColumns(x, input.boundsWidth, paneColumns_);
        // Takes the middle column, rounded down: columns 20 and 21 give 20. Without a set-up
        // engine the linear estimate above stands.
        freq = points.frequencyOf(points.pointShownIn((under.first + under.last) / 2, paneColumns_));
    }
    post([this, freq] { appState->cursor.update(freq, -200.0f); });
}

bool WaterfallView::drivesFrame() const {
    switch (appState->displayMode.get()) {
        case DisplayMode::waterfall:
        case DisplayMode::continuum:
        case DisplayMode::audio:
        case DisplayMode::iq:
        case DisplayMode::chirp:
        case DisplayMode::doppler:
        case DisplayMode::tesmer4ch:
        case DisplayMode::xcorr:
        case DisplayMode::pavlix2ch: return true;
        // A mode not listed gets no set-up, resize or compute pass from this view, which then
        // draws only once the engine has been set up elsewhere.
        default: return false;
    }
}

void WaterfallView::draw(const GpuViewport& drawable) {
    if (runFramePass(drawable)) engine_.renderWaterfall(drawable, *appState);
    if (pointer_.stale(input, *appState)) readPointer(*input.pointerX());
}

bool WaterfallView::runFramePass(const GpuViewport& drawable) {
    if (drawable.width < 1) return false;
    // Kept even when this view does not drive the frame, since readPointer needs the width in
    // those modes too.
    paneColumns_ = drawable.width;
    const bool drives = drivesFrame();
    if (drives && needsSetup && !engine_.isSetUp) {
        engine_.setup(drawable.width);
        engine_.updateColormap(*colormapColors(appState->colormap.get()));
        needsSetup = false;
    }
    if (!engine_.isSetUp) return false;
    if (drives) {
        // The resize comes before the pass, so that the pass runs at the width about to be drawn.
        if (engine_.spectrumWidth != drawable.width) engine_.resize(drawable.width, *appState);
        ++engine_.frameCounter;
        engine_.runComputePass(*appState);
    }
    return true;
}

}  // namespace bm
