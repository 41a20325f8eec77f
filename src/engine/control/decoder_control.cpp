// ADS-B and AIS control: the decoders follow the switches and the active ring, take live
// settings and publish their tables and counters once a second.
#include "engine/control/decoder_control.h"

#include "dsp/iq_ring_buffer.h"
#include "engine/display_engine.h"
#include "platform/dispatch.h"
#include "platform/log.h"
#include "state/app_state.h"

#include <algorithm>

namespace bm {

namespace {

// Limits a port setting before narrowing it: 70000 becomes 65535 and -1 becomes 0, where a bare
// cast would wrap 70000 to 4464.
uint16_t clampedPort(std::int64_t port) { return static_cast<uint16_t>(std::clamp<std::int64_t>(port, 0, 65535)); }

}  // namespace

DecoderControl::~DecoderControl() { shutdown(); }

DecoderControl::RingRef DecoderControl::refTo(IQRingBuffer& ring) {
    RingRef ref;
    ref.raw = &ring;
    // A ring that no shared_ptr manages yields an empty weak pointer here, so owned becomes false
    // and raw is its only identity.
    ref.weak = ring.weak_from_this();
    ref.owned = !ref.weak.expired();
    return ref;
}

IQRingBuffer* DecoderControl::activeRing(const AppState& appState) {
    return engine_.activeRingBufferHook ? engine_.activeRingBufferHook(appState) : engine_.activeRingBuffer(appState);
}

// Works without an AppState, so unlike stopADSB and stopAIS it posts no stopped notice. The null
// checks let it run again from the destructor after an explicit call.
void DecoderControl::shutdown() {
    if (adsb_) adsb_->stop();
    adsb_.reset();
    adsbRing_ = {};
    adsbStart_.clear();
    if (ais_) ais_->stop();
    ais_.reset();
    lastAisAttemptedRB_ = {};
    aisStart_.clear();
}

// ---- ADS-B ------------------------------------------------------------------------------------

void DecoderControl::startADSB(IQRingBuffer& ring, AppState& appState) {
    // endADSB rather than stopADSB: the latter also clears adsbStart_, which would forget an
    // earlier refusal in the middle of its retries.
    endADSB(appState);
    adsbRing_ = refTo(ring);  // tried on this ring, also when refused
    auto processor = std::make_unique<ADSBProcessor>();
    // The Beast settings are read only here, while updateADSBState refreshes just the decoder mode
    // and the filter.
    processor->beastEnabled = appState.adsbBeastEnabled.get();
    processor->beastPort = clampedPort(appState.adsbBeastPort.get());
    processor->decoderMode = appState.adsbDecoderMode.get();
    processor->filterEnabled = appState.adsbFilterEnabled.get();
    const bool onNetwork = appState.servicesOpenToNetwork.get();
    processor->beastServer.listenAddress = onNetwork ? INADDR_ANY : INADDR_LOOPBACK;
    // No thread or memory now: the switch stays on and updateADSBState tries again.
    if (!adsbStart_.attempt([&] { processor->start(keepRing(ring), appState.sampleRate.get()); })) return;
    if (onNetwork && processor->beastServer.running())
        logf("DisplayEngine: Beast feed open to the network on port {}", processor->beastServer.port());
    // Kept even when it did not run (no ring): it reports nothing and is stopped normally later.
    adsb_ = std::move(processor);
}

void DecoderControl::stopADSB(AppState& appState) {
    endADSB(appState);
    adsbStart_.clear();
}

// Shared by a stop and a restart, so a restart posts adsbStopped too. The task holds a plain
// pointer, so the AppState must outlive the queue's pending work.
void DecoderControl::endADSB(AppState& appState) {
    if (adsb_) adsb_->stop();
    adsb_.reset();
    adsbRing_ = {};
    engine_.lastAdsbActive = false;
    AppState* state = &appState;
    queue_.post([state] { state->adsbStopped(); });
}

void DecoderControl::updateADSBState(AppState& appState) {
    const bool on = appState.adsbActive.get();
    if (!on) {
        // Any trace of an earlier run or refusal leads to one full stop; after that, ticks with
        // the switch off post nothing more.
        if (engine_.lastAdsbActive || adsb_ || adsbStart_.refused()) stopADSB(appState);
        engine_.lastAdsbActive = false;
        return;
    }
    engine_.lastAdsbActive = true;
    // The decoder follows the active ring: it starts on a new one, and again on the same one
    // after a reset switched its cursor off (a restarted file, a reconnected receiver). A
    // refused start is tried again once it is due.
    IQRingBuffer* ring = activeRing(appState);
    if (!ring) {
        if (adsb_ || adsbStart_.refused()) {
            stopADSB(appState);
            // stopADSB cleared the flag, but the switch is still on and the decoder is only
            // waiting for a ring.
            engine_.lastAdsbActive = true;
        }
    } else if (adsb_ ? !adsbRing_.is(ring) || (adsb_->running() && !ring->adsbReaderEnabled()) : adsbStart_.mayTry()) {
        // With a decoder present, a different ring or a switched-off cursor leads here. The cursor
        // counts only while the decoder runs, so one that never ran is not restarted on every
        // tick. With no decoder, mayTry() alone decides, even for a new ring.
        startADSB(*ring, appState);
        engine_.lastAdsbActive = true;
    }
    if (!adsb_) return;

    ADSBProcessor& p = *adsb_;
    if (p.decoderMode.load() != appState.adsbDecoderMode.get()) p.decoderMode = appState.adsbDecoderMode.get();
    if (p.filterEnabled.load() != appState.adsbFilterEnabled.get()) p.filterEnabled = appState.adsbFilterEnabled.get();

    // Counts only ticks that have a decoder, and a start does not reset it, so the first snapshot
    // can come before a full interval has passed.
    if (++adsbUpdateCounter_ < snapshotInterval) return;
    adsbUpdateCounter_ = 0;
    ADSBAircraft::observerLat = appState.adsbObserverLat.get();
    ADSBAircraft::observerLon = appState.adsbObserverLon.get();
    AppState::ADSBRefresh r;
    r.aircraft = p.getAircraft();
    r.messageRate = p.messageRate();
    r.messageCount = p.messageCount();
    r.beastClients = p.beastServer.clientCount();
    r.preambleOnlyMsgs = p.preambleOnlyCount();
    r.crcOnlyMsgs = p.crcOnlyCount();
    r.bothMsgs = p.bothCount();
    r.crcScanMsgs = p.decoder.debugCRCScanMessages();
    AppState* state = &appState;
    // The snapshot is complete before it is posted, so the task never touches the decoder, which
    // may be gone by then. mutable allows r to be moved out of the closure.
    queue_.post([state, r = std::move(r)]() mutable { state->publishADSBRefresh(std::move(r)); });
}

// ---- AIS --------------------------------------------------------------------------------------

void DecoderControl::startAIS(IQRingBuffer& ring, AppState& appState) {
    endAIS(appState);
    // Must follow endAIS, which clears this reference. It is kept when the start fails, so
    // updateAISState can tell that this ring was already tried.
    lastAisAttemptedRB_ = refTo(ring);
    AISRunConfig config;
    config.channelAOffsetHz = appState.aisChannelAOffsetHz.get();
    config.channelBOffsetHz = appState.aisChannelBOffsetHz.get();
    config.serverEnabled = appState.aisServerEnabled.get();
    config.serverPort = clampedPort(appState.aisServerPort.get());
    config.serverOpenToNetwork = appState.servicesOpenToNetwork.get();
    // The feed listens only once the processor runs, so a refused start leaves no port open. No
    // thread or memory now: the switch stays on and updateAISState tries again.
    if (!aisStart_.attempt([&] { ais_ = AISRun::start(keepRing(ring), appState.sampleRate.get(), config); })) return;
    if (!ais_) {
        // Settings it cannot run with (a rate below both channels): the switch turns itself off.
        AppState* state = &appState;
        // Until this task runs the switch still reads on; the remembered ring keeps ticks in
        // between from starting again.
        queue_.post([state] { state->aisActive = false; });
        return;
    }
    if (config.serverOpenToNetwork && ais_->server())
        logf("DisplayEngine: AIVDM feed open to the network on port {}", ais_->server()->port());
}

void DecoderControl::stopAIS(AppState& appState) {
    endAIS(appState);
    aisStart_.clear();
}

// Leaves aisStart_ alone so that startAIS can pass through here between retries; stopAIS clears it
// as well.
void DecoderControl::endAIS(AppState& appState) {
    if (ais_) ais_->stop();
    ais_.reset();
    lastAisAttemptedRB_ = {};
    engine_.lastAisActive = false;
    AppState* state = &appState;
    queue_.post([state] { state->aisStopped(); });
}

void DecoderControl::updateAISState(AppState& appState) {
    const bool on = appState.aisActive.get();
    IQRingBuffer* ring = activeRing(appState);
    if (!on) {
        if (ais_ || aisStart_.refused()) stopAIS(appState);
        // Needed after settings that could not run: ais_ is null and nothing was refused, so
        // stopAIS is skipped. Without this, switching on again with the same ring would not start.
        lastAisAttemptedRB_ = {};
        engine_.lastAisActive = false;
        return;
    }
    if (!ring) {
        if (ais_ || aisStart_.refused()) stopAIS(appState);
        lastAisAttemptedRB_ = {};
    } else if (aisStart_.refused() ? aisStart_.mayTry() : !lastAisAttemptedRB_.is(ring)) {
        // After a refusal only mayTry() decides; otherwise each newly active ring gets one
        // attempt. Unlike ADS-B, no reader cursor is checked.
        startAIS(*ring, appState);
    }
    // Set after the start because endAIS, which startAIS runs first, clears it.
    engine_.lastAisActive = true;
    if (!ais_) return;

    if (++aisUpdateCounter_ < snapshotInterval) return;
    aisUpdateCounter_ = 0;
    const AISProcessor::Snapshot snap = ais_->processor().snapshot();
    AppState::AISRefresh r;
    // Limits the published list to 60 vessels, while vesselCount below comes from the statistics:
    // a snapshot of 75 vessels publishes its first 60.
    const size_t shown = std::min<size_t>(snap.vessels.size(), 60);
    r.vessels.reserve(shown);
    // Each entry is a fresh copy, so the published list shares nothing with the local snapshot.
    for (size_t i = 0; i < shown; ++i) r.vessels.push_back(std::make_shared<AISVessel>(snap.vessels[i]));
    r.vesselCount = snap.stats.vesselCount;
    r.messageCount = snap.stats.messageCount;
    r.messagesA = snap.stats.messagesA;
    r.messagesB = snap.stats.messagesB;
    r.serverClients = ais_->clientCount();
    AppState* state = &appState;
    queue_.post([state, r = std::move(r)] { state->publishAISRefresh(r); });
}

// ---- facade -----------------------------------------------------------------------------------

DecoderControl& DisplayEngine::decoderControl() {
    // Created on first use. The refusal getters below test decoders_ directly, so asking for a
    // reason does not create the control.
    if (!decoders_) decoders_ = std::make_shared<DecoderControl>(*this, MainQueue::shared(), readerClock);
    return *decoders_;
}

std::string DisplayEngine::adsbStartRefusal() const { return decoders_ ? decoders_->adsbStartRefusal() : std::string(); }
std::string DisplayEngine::aisStartRefusal() const { return decoders_ ? decoders_->aisStartRefusal() : std::string(); }

void DisplayEngine::startADSB(IQRingBuffer* ringBuffer, AppState& appState) {
    // A null ring is ignored before the control is created, and a running decoder is left as it
    // is.
    if (ringBuffer) decoderControl().startADSB(*ringBuffer, appState);
}
void DisplayEngine::stopADSB(AppState& appState) { decoderControl().stopADSB(appState); }
void DisplayEngine::updateADSBState(AppState& appState) { decoderControl().updateADSBState(appState); }
void DisplayEngine::startAIS(IQRingBuffer* ringBuffer, AppState& appState) {
    if (ringBuffer) decoderControl().startAIS(*ringBuffer, appState);
}
void DisplayEngine::stopAIS(AppState& appState) { decoderControl().stopAIS(appState); }
void DisplayEngine::updateAISState(AppState& appState) { decoderControl().updateAISState(appState); }

void DisplayEngine::decodersTick(AppState& appState) {
    // Each decoder keeps its own snapshot counter, so the two need not publish on the same tick.
    updateADSBState(appState);
    updateAISState(appState);
}

}  // namespace bm
