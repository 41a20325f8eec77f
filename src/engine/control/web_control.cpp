// The engine operations behind the web server's routes: start and stop of the selected source,
// automatic scaling and a copy of the displayed spectrum.
#include "engine/display_engine.h"
#include "platform/log.h"
#include "state/app_state.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace bm {

namespace {

using SourceCall = void (DisplayEngine::*)(AppState&);

// What a web start and stop do for each kind of source. A null connect with `runFlagOnly`
// false is a source whose connect the engine does not offer yet.
struct WebSourceRow {
    SourceType kind;
    SourceCall connect;
    SourceCall disconnect;
    bool runFlagOnly;  // start only sets isRunning (test signal, file, the 4-channel modes)
};

constexpr std::array<WebSourceRow, 16> kWebSources{{
    {SourceType::testSignal, nullptr, nullptr, true},
    {SourceType::tesmer, &DisplayEngine::connectTesmer, &DisplayEngine::disconnectTesmer, false},
    {SourceType::tesmer4CH, nullptr, nullptr, true},
    {SourceType::tesmer4CHInterleaved, nullptr, nullptr, true},
    {SourceType::pavlix, &DisplayEngine::connectPavlix, &DisplayEngine::disconnectPavlix, false},
    {SourceType::pavlix2CH, nullptr, nullptr, false},
    {SourceType::wenhart, nullptr, nullptr, false},
    {SourceType::trummock, nullptr, nullptr, false},
    {SourceType::wavFile, nullptr, nullptr, true},
    {SourceType::hollowquest, &DisplayEngine::connectHollowquest, &DisplayEngine::disconnectHollowquest, false},
    {SourceType::plutoSDR, &DisplayEngine::connectPluto, &DisplayEngine::disconnectPluto, false},
    {SourceType::b210, &DisplayEngine::connectB210, &DisplayEngine::disconnectB210, false},
    {SourceType::rtlSDR, &DisplayEngine::connectRTLSDR, &DisplayEngine::disconnectRTLSDR, false},
    {SourceType::icR8600, &DisplayEngine::connectR8600, &DisplayEngine::disconnectR8600, false},
    {SourceType::krelby, &DisplayEngine::connectKrelby, &DisplayEngine::disconnectKrelby, false},
    {SourceType::vrtReceiver, &DisplayEngine::connectVRT, &DisplayEngine::disconnectVRT, false},
}};

const WebSourceRow& webSourceRow(SourceType kind) {
    const auto& row = kWebSources[static_cast<std::size_t>(kind)];
    return row.kind == kind ? row : kWebSources[0];
}

// A connect already under way or done: a second start must not run it again.
bool connectInProgressOrDone(const AppState& appState, SourceType kind) {
    const auto* state = appState.connectionStateOf(kind);
    if (!state) return false;
    const auto k = state->get().kind();
    using Kind = TesmerConnectionState::Kind;
    return k == Kind::connecting || k == Kind::connected || k == Kind::streaming;
}

}  // namespace

void DisplayEngine::webStartSource(AppState& appState) {
    const SourceType kind = appState.source.get();
    const WebSourceRow& row = webSourceRow(kind);
    if (row.runFlagOnly) {
        appState.isRunning = true;
        return;
    }
    if (connectInProgressOrDone(appState, kind)) return;
    if (!row.connect) {
        logf("WebServer: ⚠️ {} cannot be started from the browser in this build", rawValue(kind));
        return;
    }
    (this->*row.connect)(appState);  // its completion sets isRunning
}

void DisplayEngine::webStopSource(AppState& appState) {
    appState.isPaused = false;
    const WebSourceRow& row = webSourceRow(appState.source.get());
    if (row.disconnect) (this->*row.disconnect)(appState);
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
