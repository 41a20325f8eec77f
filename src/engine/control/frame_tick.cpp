// The per-frame tick of the engine control: what runs before and after the samples of each
// frame (in every display mode, around the display's read when a view runs one), in a fixed
// order, and what it restarts when the FFT size changes; and the one place a source's readers
// stop. The areas' own work sits behind the facade calls.
#include "dsp/iq_ring_buffer.h"
#include "engine/control/demod_control.h"
#include "engine/control/device_sources.h"
#include "engine/control/df_control.h"
#include "engine/control/recording_controller.h"
#include "engine/control/source_control_frame.h"
#include "engine/display_engine.h"
#include "state/app_state.h"
#include "state/doppler_ramp.h"

#include <chrono>

namespace bm {

class FrameTick {
public:
    explicit FrameTick(DisplayEngine& engine) : engine_(engine) {}

    // Server auto-start, client counts, the rigctld Doppler watchdog.
    void beforeSamples(AppState& s) { engine_.serviceControl().beforeSamples(s); }

    // The selected source's pollers; only in frames whose samples were read.
    void afterSamples(AppState& s) {
        engine_.deviceSourcesTick(s);
        engine_.networkSourcesTick(s);
        engine_.multiChannelSourcesTick(s);
        engine_.filesTick(s);
    }

    // Every frame, also while paused or stopped.
    void servicesAfterSamples(AppState& s) {
        engine_.sourceWatchdog(s);
        engine_.updateDemodState(s);
        engine_.dopplerRamp.step(s, std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count());
        engine_.demodControl().handOverDoppler(s);
        engine_.decodersTick(s);
        if (s.isRecording.get()) engine_.updateRecordingStats(s);
        const bool chirp = s.chirpActive.get();
        if (chirp != engine_.lastChirpActive) {
            engine_.lastChirpActive = chirp;
            if (chirp)
                engine_.startChirp(s);
            else
                engine_.stopChirp(s);
        }
        engine_.updateDFState(s);
        ServiceControl& services = engine_.serviceControl();
        if (services.forwarding()) engine_.updateForwardContext(s.centerFrequency.get(), s.sampleRate.get(), std::nullopt);
        services.afterSamples(s);
    }

    // The demodulator restarts on the same ring with the new block sizes.
    void fftSizeChanged(AppState& s) {
        const bool wasRunning = engine_.demodRunning();
        if (wasRunning) engine_.stopDemod(s);
        IQRingBuffer* ring = engine_.activeRingBufferHook ? engine_.activeRingBufferHook(s) : engine_.activeRingBuffer(s);
        if (ring) ring->skipTo(0);
        if (wasRunning && s.demodMode.get() != DemodMode::off && ring) engine_.startDemod(ring, s);
    }

private:
    DisplayEngine& engine_;
};

void DisplayEngine::stopSourceReaders(AppState& s) {
    ++sourceReaderStops;
    // A recorder that ended by itself has said why already: a second stop must not wipe that.
    if (recording_ && recording_->active()) stopRecording(s);
    stopDemod(s);
    stopADSB(s);
    stopAIS(s);
    if (serviceControl_ && serviceControl_->forwarding()) stopForward(s);
    // Direction finding reads the channel rings by plain pointer.
    stopDOA();
    lastDFActive = false;
    if (deviceSources_) deviceSources_->stopRemoteAudio();
}

void DisplayEngine::takeSourceDown(SourceType kind, AppState& s, const std::function<void()>& stopTheSource) {
    stopSourceReaders(s);
    stopTheSource();
    clearDisplayTextures();
    AppState* state = &s;
    controlFrame().mainQueue().post([state, kind] { state->resetAfterDisconnect(kind); });
}

ServiceControl& DisplayEngine::serviceControl() {
    if (!serviceControl_)
        serviceControl_ = std::make_shared<ServiceControl>(serviceFactories, [this](const AppState& s) {
            return activeRingBufferHook ? activeRingBufferHook(s) : activeRingBuffer(s);
        });
    return *serviceControl_;
}

void DisplayEngine::installControlHooks() {
    if (frameTick_) return;
    frameTick_ = std::make_shared<FrameTick>(*this);
    FrameTick* tick = frameTick_.get();
    activeRingBufferHook = [this](const AppState& s) { return activeRingBuffer(s); };
    servicesBeforeSamplesHook = [tick](AppState& s) { tick->beforeSamples(s); };
    afterSamplesHook = [tick](AppState& s) { tick->afterSamples(s); };
    servicesAfterSamplesHook = [tick](AppState& s) { tick->servicesAfterSamples(s); };
    fftSizeChangedHook = [tick](AppState& s) { tick->fftSizeChanged(s); };
    installMultiChannelHooks();
}

}  // namespace bm
