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

namespace {
double clampToBand(const AppState& a, double f) {
    const double cf = a.centerFrequency.get(), span = a.span.get();
    return std::max(std::min(f, cf + span / 2), cf - span / 2);
}
}  // namespace

void demodTune(AppState& a, double g) { a.demodFrequency = clampToBand(a, g); }

void centerTune(AppState& a, double g) {
    if (a.source.get() == SourceType::wavFile) return;
    a.centerFrequency = std::max(g, a.minCenterFrequency());
    a.demodFrequency = a.centerFrequency.get();
}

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

void stepTune(AppState& a, double delta) {
    const double step = a.currentTuneStep();
    if (!(step > 0)) return;
    const double s = delta > 0 ? step : -step;
    if (a.tuningMode.get() == TuningMode::demod)
        demodTune(a, s + step * std::round(a.demodFrequency.get() / step));
    else
        centerTune(a, s + step * std::round(a.centerFrequency.get() / step));
}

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
        float ref = a.spectrumRefLevel.get() + static_cast<float>(perDiv * 10.0 / h * dy);
        ref = std::min(std::max(ref, perDiv * static_cast<float>(a.numDivisions.get()) - 250.0f), 100.0f);
        a.spectrumRefLevel = ref;
    }
}

}  // namespace Gestures

namespace {

void post(std::function<void()> task) { MainQueue::shared().post(std::move(task)); }

double frequencyAt(const AppState& a, double x) { return a.centerFrequency.get() - a.span.get() / 2 + x * a.span.get(); }

// The actions the two views share, each posting its change to the main queue.
template <typename View>
void installSharedGestures(View& view) {
    InteractiveView& in = view.input;
    View* v = &view;
    in.onScroll = [v](double delta, unsigned modifiers) {
        post([v, delta, modifiers] {
            AppState& a = *v->appState;
            if (modifiers & InteractiveView::kCommand)
                a.spectrumScalePerDiv = Gestures::scaleLadderStep(a.spectrumScalePerDiv.get(), delta);
            else
                Gestures::stepTune(a, delta);
        });
    };
    in.onDoubleClick = [v](double x) {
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
        const double delta = dx * v->appState->span.get() / w;
        post([v, delta] {
            AppState& a = *v->appState;
            Gestures::demodTune(a, a.demodFrequency.get() + delta);
        });
    };
}

}  // namespace

SpectrumView::SpectrumView(DisplayEngine& engine, AppState& state) : appState(&state), engine_(engine) {
    installSharedGestures(*this);
    input.onMouseMove = [this](double x, double) {
        if (!engine_.isSetUp || engine_.spectrumBuffer.empty()) return;
        const double freq = frequencyAt(*appState, x);
        const float level = engine_.getDbAtFrequency(freq, *appState);
        post([this, freq, level] { appState->cursor.update(freq, level); });
    };
    input.onMouseExit = [this] { post([this] { appState->cursor.clear(); }); };
    input.onCmdClick = [this](double x) {
        const double freq = frequencyAt(*appState, x);
        const float level = engine_.getDbAtFrequency(freq, *appState);
        post([this, freq, level] { appState->placeMarker(freq, level); });
    };
}

void SpectrumView::draw(const GpuViewport& drawable) {
    if (drawable.width < 1) return;
    if (needsSetup && !engine_.isSetUp) {
        engine_.setup(drawable.width);
        engine_.updateColormap(*colormapColors(appState->colormap.get()));
        needsSetup = false;
    }
    engine_.renderSpectrum(drawable, *appState);
}

void SpectrumView::drawableSizeWillChange(int width) {
    if (width < 1) return;
    if (!engine_.isSetUp)
        needsSetup = true;
    else if (engine_.spectrumWidth != width)
        engine_.resize(width, *appState);
}

WaterfallView::WaterfallView(DisplayEngine& engine, AppState& state) : appState(&state), engine_(engine) {
    installSharedGestures(*this);
    input.onMouseMove = [this](double x, double) {
        const double freq = frequencyAt(*appState, x);
        post([this, freq] { appState->cursor.update(freq, -200.0f); });
    };
    input.onMouseExit = [this] { post([this] { appState->cursor.clear(); }); };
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
        default: return false;
    }
}

void WaterfallView::draw(const GpuViewport& drawable) {
    if (drawable.width < 1) return;
    const bool drives = drivesFrame();
    if (drives && needsSetup && !engine_.isSetUp) {
        engine_.setup(drawable.width);
        engine_.updateColormap(*colormapColors(appState->colormap.get()));
        needsSetup = false;
    }
    if (!engine_.isSetUp) return;
    if (drives) {
        if (engine_.spectrumWidth != drawable.width) engine_.resize(drawable.width, *appState);
        ++engine_.frameCounter;
        engine_.runComputePass(*appState);
    }
    engine_.renderWaterfall(drawable, *appState);
}

}  // namespace bm
