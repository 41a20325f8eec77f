// Direction-finding control: the processor on the 4-channel rings, the DF mode of the compute
// pass and the DF page's tick.
#include "engine/control/df_control.h"

#include "dsp/iq_ring_buffer.h"
#include "engine/display_engine.h"
#include "platform/dispatch.h"
#include "platform/log.h"
#include "state/app_state.h"

#include <cmath>

namespace bm {

namespace {

bool isFourChannel(SourceType s) { return s == SourceType::tesmer4CH || s == SourceType::tesmer4CHInterleaved; }

ArrayConfig arrayConfigOf(const AppState& s) {
    ArrayConfig c;
    c.radiusMeters = s.dfArrayRadiusM.get();
    c.northOffsetDeg = s.dfNorthOffsetDeg.get();
    c.elementCount = 4;
    c.scanMode = s.dfScanMode.get();
    return c;
}

}  // namespace

bool DFControl::Tried::same(const Tried& o) const {
    return source == o.source && (rate == o.rate || (std::isnan(rate) && std::isnan(o.rate)));
}

std::vector<std::shared_ptr<IQRingBuffer>> DFControl::arrayRings(const AppState& appState) const {
    const SourceType source = appState.source.get();
    const auto& hook = source == SourceType::tesmer4CH ? engine_.tesmer4CHRingsHook : engine_.tesmer4CHIRingsHook;
    const auto channels = isFourChannel(source) && hook ? hook(appState) : std::nullopt;
    std::vector<std::shared_ptr<IQRingBuffer>> rings;
    for (IQRingBuffer* ring : channels ? channels->rings : std::vector<IQRingBuffer*>{}) {
        // The interleaved receiver may have more channels: its first four are the array.
        if (source == SourceType::tesmer4CHInterleaved && rings.size() == 4) break;
        if (!ring) return {};
        rings.push_back(keepRing(*ring));
    }
    if (rings.size() != 4) return {};
    return rings;
}

void DFControl::startDOA(AppState& appState) {
    endDOA();
    const SourceType source = appState.source.get();
    std::vector<std::shared_ptr<IQRingBuffer>> rings = arrayRings(appState);
    if (rings.empty()) {
        // No receivers to read (not connected, or gone): nothing to try again.
        start_.clear();
        return;
    }
    auto processor = std::make_unique<DOAProcessor>();
    const double rate = appState.sampleRate.get();
    bool running = false;
    // No thread or memory now: said on the DF page and tried again once it is due.
    if (!start_.attempt([&] {
            running = processor->start(std::move(rings), rate, appState.demodOffset(), appState.centerFrequency.get(),
                                       arrayConfigOf(appState));
        }))
        return;
    if (!running) {
        // Its own log line says why; tried again once the source or its rate changed.
        settingsRefused_ = Tried{source, rate};
        return;
    }
    settingsRefused_.reset();
    processor_ = std::move(processor);
    processorSource_ = static_cast<int>(source);
    logLine("DisplayEngine: DOA started");
}

void DFControl::stopDOA() {
    endDOA();
    start_.clear();
    settingsRefused_.reset();
}

void DFControl::endDOA() {
    if (processor_) processor_->stop();
    processor_.reset();
    processorSource_ = -1;
}

bool DFControl::mayStart(const AppState& appState) {
    // A refused start ends with its source: the receivers gone, nothing is tried again.
    if (start_.refused() && arrayRings(appState).empty()) start_.clear();
    if (settingsRefused_ && settingsRefused_->same(Tried{appState.source.get(), appState.sampleRate.get()})) return false;
    return start_.mayTry();
}

void DFControl::update(AppState& appState) {
    if (appState.displayMode.get() != DisplayMode::df) {
        if (engine_.lastDFActive) {
            engine_.lastDFActive = false;
            stopDOA();
        }
        return;
    }
    const SourceType source = appState.source.get();
    const bool want = isFourChannel(source);
    if (want != engine_.lastDFActive) {
        engine_.lastDFActive = want;
        if (want) {
            // The DF page starts the finder when it is made; starting again would only restart it,
            // and a start it saw refused is tried again only once that is due.
            if (!runsFor(source) && mayStart(appState)) {
                logf("DisplayEngine: DF tab active, starting DOA (source={})", rawValue(source));
                startDOA(appState);
            }
        } else {
            stopDOA();
        }
    } else if (want && start_.refused() && mayStart(appState)) {
        startDOA(appState);
    }
    if (want) push(appState);
}

void DFControl::pageTick(AppState& appState) {
    const SourceType source = appState.source.get();
    if (!isFourChannel(source)) {
        if (processor_ || start_.refused()) stopDOA();
        return;
    }
    if (!runsFor(source) && mayStart(appState)) startDOA(appState);
    push(appState);
}

bool DFControl::runsFor(SourceType source) const {
    return processor_ && processor_->running() && processorSource_ == static_cast<int>(source);
}

void DFControl::push(AppState& appState) {
    if (!processor_) return;
    processor_->updateConfig(appState.demodOffset(), appState.centerFrequency.get(), arrayConfigOf(appState));
    DOAResult result = processor_->getResult();
    if (result.version < 1) return;
    const int count = result.signalCount;
    std::optional<std::pair<float, float>> strongest;
    if (!result.peaks.empty()) strongest = std::pair{result.peaks[0].azimuth, result.peaks[0].power};
    AppState* state = &appState;
    queue_.post([state, count, strongest] {
        state->dfSignalCount = count;
        state->dfPeakDOAText = AppState::dfPeakText(strongest);
    });
}

// ---- facade ------------------------------------------------------------------------------------

DFControl& DisplayEngine::dfControl() {
    if (!df_) df_ = std::make_shared<DFControl>(*this, MainQueue::shared(), readerClock);
    return *df_;
}

std::string DisplayEngine::dfStartRefusal() const { return df_ ? df_->startRefusal() : std::string(); }

void DisplayEngine::startDOA(AppState& appState) { dfControl().startDOA(appState); }
void DisplayEngine::stopDOA() {
    if (df_) df_->stopDOA();
}
DOAProcessor* DisplayEngine::doaProcessor() const { return df_ ? df_->processor() : nullptr; }
void DisplayEngine::updateDFState(AppState& appState) { dfControl().update(appState); }
void DisplayEngine::dfPageTick(AppState& appState) { dfControl().pageTick(appState); }

}  // namespace bm
