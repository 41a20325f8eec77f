// Each source kind's start, stop and leave, from one table: the source panel's CONNECT, the front
// panel's RUN and STOP and the web run route all start and stop a source through these. Beside
// them, whether the selected source streams: what every reader of its samples starts on.
#include "engine/control/device_sources.h"
#include "engine/control/file_playback_control.h"
#include "engine/control/multichannel_sources.h"
#include "engine/control/network_sources.h"
#include "engine/control/vrt_listener_control.h"
#include "engine/display_engine.h"
#include "platform/log.h"
#include "platform/start_refusal.h"
#include "state/app_state.h"
#include "state/iq_ring_sources.h"

#include <array>

namespace bm {

namespace {

using SourceCall = void (DisplayEngine::*)(AppState&);

struct SourceCalls {
    SourceType kind;
    const char* name;  // in log lines
    SourceCall start;  // the connect; the IQ file: playback start
    // Each stops whatever reads the source's ring itself, once (DisplayEngine::stopSourceReaders).
    SourceCall stop;   // the disconnect; the IQ file: playback stop
    SourceCall leave;  // a switch to another source: the disconnect; the IQ file: close
    bool needsDriverLibrary;
};

// The test signal has no calls: it always runs.
constexpr std::array<SourceCalls, 15> kSourceCalls{{
    {SourceType::tesmer, "Tesmer", &DisplayEngine::connectTesmer, &DisplayEngine::disconnectTesmer,
     &DisplayEngine::disconnectTesmer, false},
    {SourceType::tesmer4CH, "Tesmer 4CH", &DisplayEngine::connectTesmer4CH, &DisplayEngine::disconnectTesmer4CH,
     &DisplayEngine::disconnectTesmer4CH, false},
    {SourceType::tesmer4CHInterleaved, "Tesmer 4CHI", &DisplayEngine::connectTesmer4CHInterleaved,
     &DisplayEngine::disconnectTesmer4CHInterleaved, &DisplayEngine::disconnectTesmer4CHInterleaved, false},
    {SourceType::pavlix, "Pavlix", &DisplayEngine::connectPavlix, &DisplayEngine::disconnectPavlix,
     &DisplayEngine::disconnectPavlix, false},
    {SourceType::pavlix2CH, "Pavlix 2CH", &DisplayEngine::connectPavlix2CH, &DisplayEngine::disconnectPavlix2CH,
     &DisplayEngine::disconnectPavlix2CH, false},
    {SourceType::wenhart, "Wenhart", &DisplayEngine::connectWenhart, &DisplayEngine::disconnectWenhart,
     &DisplayEngine::disconnectWenhart, false},
    {SourceType::trummock, "Trummock", &DisplayEngine::connectWenhart, &DisplayEngine::disconnectWenhart,
     &DisplayEngine::disconnectWenhart, false},
    {SourceType::wavFile, "IQ file", &DisplayEngine::startWAVPlayback, &DisplayEngine::stopWAVPlayback,
     &DisplayEngine::closeWAVFile, false},
    {SourceType::hollowquest, "Hollowquest", &DisplayEngine::connectHollowquest, &DisplayEngine::disconnectHollowquest,
     &DisplayEngine::disconnectHollowquest, false},
    {SourceType::plutoSDR, "PlutoSDR", &DisplayEngine::connectPluto, &DisplayEngine::disconnectPluto,
     &DisplayEngine::disconnectPluto, false},
    {SourceType::b210, "B210", &DisplayEngine::connectB210, &DisplayEngine::disconnectB210, &DisplayEngine::disconnectB210,
     true},
    {SourceType::rtlSDR, "RTL-SDR", &DisplayEngine::connectRTLSDR, &DisplayEngine::disconnectRTLSDR,
     &DisplayEngine::disconnectRTLSDR, true},
    {SourceType::icR8600, "IC-R8600", &DisplayEngine::connectR8600, &DisplayEngine::disconnectR8600,
     &DisplayEngine::disconnectR8600, false},
    {SourceType::krelby, "Krelby", &DisplayEngine::connectKrelby, &DisplayEngine::disconnectKrelby,
     &DisplayEngine::disconnectKrelby, false},
    {SourceType::vrtReceiver, "VRT Receiver", &DisplayEngine::connectVRT, &DisplayEngine::disconnectVRT,
     &DisplayEngine::disconnectVRT, false},
}};

const SourceCalls* callsOf(SourceType kind) {
    for (const auto& c : kSourceCalls)
        if (c.kind == kind) return &c;
    return nullptr;
}

}  // namespace

bool DisplayEngine::hasSourceCalls(SourceType kind) const { return callsOf(kind) != nullptr; }

std::optional<std::string> DisplayEngine::startSource(SourceType kind, AppState& appState) {
    const SourceCalls* calls = callsOf(kind);
    if (!calls) return std::nullopt;
    std::optional<std::string> refusal;
    if (calls->needsDriverLibrary && !usbLibrary(kind).available) {
        // The connection state says why, where the sub-panel shows it.
        appState.beginConnect(kind, false);
        refusal = appState.connectionStateOf(kind)->get().message();
    } else if (kind == SourceType::wavFile && !wavFilePlayer()) {
        refusal = "No IQ file open";
    }
    if (refusal) {
        logf("DisplayEngine: ⚠️ {} not started — {}", calls->name, *refusal);
        return refusal;
    }
    try {
        (this->*calls->start)(appState);
    } catch (...) {
        // Its sample ring could not be mapped, a queue or thread it needs could not be made (an
        // address-space or thread limit), no memory left: a refusal like any other, and the
        // program runs on.
        refusal = startRefusalText(std::current_exception());
        logf("DisplayEngine: ⚠️ {} not started — {}", calls->name, *refusal);
        appState.connectFailed(kind, *refusal);
    }
    return refusal;
}

void DisplayEngine::stopSource(SourceType kind, AppState& appState) {
    const SourceCalls* calls = callsOf(kind);
    if (!calls) return;
    (this->*calls->stop)(appState);
    // The stop has taken the source down: its state says so now, not only once the posted reset
    // lands, so a start right after it is not taken for one under way (or a source that streams).
    if (auto* state = appState.connectionStateOf(kind)) *state = TesmerConnectionState::disconnected();
}

void DisplayEngine::leaveSource(SourceType kind, AppState& appState) {
    const SourceCalls* calls = callsOf(kind);
    if (!calls) return;
    (this->*calls->leave)(appState);
}

// The control's own truth, not AppState's: a stop or a loss posts its state, and a reader must
// not start on the source in the frames before that lands.
bool DisplayEngine::sourceStreams(const AppState& appState) const {
    const SourceType source = appState.source.get();
    switch (source) {
        case SourceType::testSignal: return false;
        case SourceType::tesmer:
        case SourceType::pavlix:
            return networkSources_ && networkSources_->phase(source) == NetworkSourceControl::Phase::streaming &&
                   networkSources_->runningRing(source);
        case SourceType::wavFile: return filePlayback_ && filePlayback_->playing();
        case SourceType::vrtReceiver: return vrtListener_ && vrtListener_->ring();
        case SourceType::tesmer4CH:
        case SourceType::tesmer4CHInterleaved:
        case SourceType::pavlix2CH:
        case SourceType::wenhart:
        case SourceType::trummock:
            return multiChannelSources_ &&
                   multiChannelSources_->phase(source) == MultiChannelSourceControl::Phase::streaming;
        case SourceType::hollowquest:
            return deviceSources_ && deviceSources_->phase(source) == DeviceSourceControl::Phase::streaming;
        case SourceType::plutoSDR:
        case SourceType::b210:
        case SourceType::rtlSDR:
        case SourceType::icR8600:
        case SourceType::krelby: return deviceSources_ && deviceSources_->runningRing(source);
    }
    return false;
}

IQRingBuffer* DisplayEngine::activeRingBuffer(const AppState& appState) {
    const SourceType source = appState.source.get();
    if (!hasOneIQRing(source) || !sourceStreams(appState)) return nullptr;
    // Which control holds the ring of a source that has one.
    switch (source) {
        case SourceType::tesmer:
        case SourceType::pavlix: return networkSources().runningRing(source);
        case SourceType::wavFile: return filePlayerRing();
        case SourceType::vrtReceiver: return vrtRing();
        case SourceType::wenhart:
        case SourceType::trummock: return multiChannelSources_ ? multiChannelSources_->compactRing() : nullptr;
        case SourceType::plutoSDR:
        case SourceType::b210:
        case SourceType::rtlSDR:
        case SourceType::icR8600:
        case SourceType::krelby: return deviceSources().runningRing(source);
        default: return nullptr;
    }
}

}  // namespace bm
