// The engine operations behind the web server's routes: start and stop of the selected source,
// automatic scaling and a copy of the displayed spectrum.
#include "engine/control/file_playback_control.h"
#include "engine/display_engine.h"
#include "platform/log.h"
#include "state/app_state.h"

#include <algorithm>
#include <cmath>

namespace bm {

namespace {

// A connect under way: a second start must not run it again.
bool connectUnderWay(const AppState& appState) {
    const auto* state = appState.connectionStateOf(appState.source.get());
    if (!state) return false;
    const auto k = state->get().kind();
    return k == TesmerConnectionState::Kind::connecting || k == TesmerConnectionState::Kind::connected;
}

}  // namespace

std::optional<std::string> DisplayEngine::webStartSource(AppState& appState) {
    if (appState.sourceDelivers() || connectUnderWay(appState)) {
        appState.resumeRun();
        return std::nullopt;
    }
    return startSource(appState.source.get(), appState);  // its start turns isRunning on
}

void DisplayEngine::webStopSource(AppState& appState, bool startTakenUp) {
    const SourceType kind = appState.source.get();
    const auto* state = appState.connectionStateOf(kind);
    // A source being connected, or left in an error, is stopped too: its connect is taken back.
    // So is one whose start was taken up before this stop, though its connect posts `connecting`
    // only later. The file is held while its reader plays.
    const bool held = state ? startTakenUp || state->get().kind() != TesmerConnectionState::Kind::disconnected
                            : kind == SourceType::wavFile && filePlayback_ && filePlayback_->playing();
    if (!appState.isRunning.get() && !held) return;
    appState.isPaused = false;
    // As STOP: whatever reads the source's ring stops with it.
    if (state || held) stopSource(kind, appState);
    appState.isRunning = false;
}

void DisplayEngine::webAutoScale(AppState& appState) {
    if (!isSetUp || spectrumBuffer.empty() || spectrumWidth < 1) return;
    const auto count = std::min<std::size_t>(static_cast<std::size_t>(spectrumWidth), spectrumBuffer.size());
    float highest = -300, lowest = 300;
    for (std::size_t i = 0; i < count; ++i) {
        const float v = spectrumBuffer[i];
        if (!(v > -190.0f) || !std::isfinite(v)) continue;
        highest = std::max(highest, v);
        lowest = std::min(lowest, v);
    }
    if (!(highest > -190.0f)) return;
    const auto divisions = static_cast<float>(std::max<std::int64_t>(appState.numDivisions.get(), 1));
    const float needed = (highest - lowest) / divisions;
    float perDiv = 20;
    for (float step : {1.0f, 2.0f, 5.0f, 10.0f, 15.0f}) {
        if (step >= needed) {
            perDiv = step;
            break;
        }
    }
    appState.spectrumScalePerDiv = perDiv;
    float ref = perDiv * std::floor(lowest / perDiv) + perDiv * divisions;
    ref = std::max(ref, perDiv * divisions - 250.0f);
    ref = std::min(ref, 100.0f);
    appState.spectrumRefLevel = ref;
}

std::optional<std::vector<float>> DisplayEngine::getSpectrumSnapshot() const {
    if (spectrumBuffer.empty() || spectrumWidth < 1) return std::nullopt;
    const auto count = std::min<std::size_t>(static_cast<std::size_t>(spectrumWidth), spectrumBuffer.size());
    return std::vector<float>(spectrumBuffer.begin(), spectrumBuffer.begin() + static_cast<std::ptrdiff_t>(count));
}

}  // namespace bm
