/*
 * Builds, follows and tears down the single demodulation processor so that it matches the settings
 * held in AppState. Each tick updateDemodState compares those settings with mirrors of what was
 * last handed over: most changes are passed to the running processor, while a new mode, passband
 * or CW pitch ends it and startDemod builds another. Meters, RDS texts and display taps travel the
 * other way, from the processor into AppState. The chirp sounder works on the same processor, so
 * it needs a demodulator first, and its delayed or threaded results come back through the main
 * queue. Tasks put on that queue hold a plain pointer to AppState, which therefore has to outlive
 * them. The DisplayEngine methods at the end forward to one control made on first use.
 */
#include "engine/control/demod_control.h"

#include "dsp/iq_ring_buffer.h"
#include "engine/display_engine.h"
#include "platform/log.h"
#include "platform/number_format.h"
#include "state/app_state.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace bm {
namespace {

// Seconds since the steady clock's own epoch, which has no calendar meaning: only differences
// between two readings count. Changing the system time does not move it, so deadlines and pacing
// built on it hold.
double steadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Narrows the 64-bit settings of AppState to the int the backend takes. A value out of range ends
// at the nearest limit instead of wrapping: 3000000000 becomes 2147483647.
int toInt(std::int64_t v) {
    return static_cast<int>(std::clamp<std::int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

bool finite(double v) { return std::isfinite(v); }

// The DemodBackend that drives a real DemodProcessor, held by value and so living exactly as long
// as the adapter. Calls are passed straight on, to the processor itself or to its audio output or
// chirp sounder; decisions belong in DemodControl, where a fake backend can exercise them.
class ProcessorBackend final : public DemodBackend {
public:
    bool start(IQRingBuffer& ring, double inputRate, double demodOffset, const DemodProcessor::Settings& settings,
               const std::string& audioDeviceUID) override {
        return p_.start(keepRing(ring), inputRate, demodOffset, settings, audioDeviceUID);
    }
    void stop() override { p_.stop(); }
    // The method is const while the audio output is reached through the accessor that also serves
    // the setters, hence the cast; nothing is changed here.
    bool audioPlaying() const override { return const_cast<DemodProcessor&>(p_).audioOutput().isPlaying(); }
    void setWebAudioBuffer(std::shared_ptr<WebAudioRingBuffer> ring) override { p_.setWebAudioBuffer(std::move(ring)); }
    void updateOffset(double offsetHz) override { p_.updateOffset(offsetHz); }
    void updateSquelch(bool enabled, float threshold, float rawLevel) override {
        p_.updateSquelch(enabled, threshold, rawLevel);
    }
    void updateAGC(bool agcOn, bool useHang, int threshold, int manualGain, int slope, int decay) override {
        p_.updateAGC(agcOn, useHang, threshold, manualGain, slope, decay);
    }
    void updateNoiseBlanker(NBMode mode, float threshold, double sampleRate) override {
        p_.updateNoiseBlanker(mode, threshold, sampleRate);
    }
    void updateNR(bool on, float level, int mode) override { p_.updateNR(on, level, mode); }
    void setVolume(float volume) override { p_.audioOutput().setVolume(volume); }
    void setMuted(bool muted) override { p_.audioOutput().setMuted(muted); }
    void setAuxEnabled(bool on) override { p_.setAuxEnabled(on); }
    void setDoppler(bool enabled, double freqHz, double rateHzPerSec) override {
        p_.setDoppler(enabled, freqHz, rateHzPerSec);
    }
    float squelchSmoothedLevel() const override { return p_.squelchSmoothedLevel(); }
    RdsTexts rdsTexts() const override {
        // Filled by position, so the order has to follow the fields of RdsTexts. All four are
        // strings, and a swapped pair would still compile.
        return {p_.rdsStationName(), p_.rdsRadioText(), p_.rdsProgramType(), p_.rdsCallSign()};
    }
    std::vector<std::array<float, 2>> iqScatterPoints() const override { return p_.getIQScatterPoints(); }
    std::vector<float> audioFFTSpectrum() const override { return p_.getAudioFFTSpectrum(); }
    std::vector<float> audioScopeBuffer() const override { return p_.getAudioScopeBuffer(); }
    double demodOutputRate() const override { return p_.demodOutputRate(); }
    double channelRate() const override { return p_.channelRate(); }
    bool startChirp(double bwHz, double prf) override { return p_.startChirp(bwHz, prf); }
    void stopChirp() override { p_.stopChirp(); }
    void setOutputDevice(const std::string& uid) override { p_.audioOutput().setOutputDevice(uid); }
    void setChirpProfileCallback(ChirpSounder::ProfileCallback cb) override { p_.chirp().setOnNewProfile(std::move(cb)); }
    void setChirpPhaseOffsetMs(double ms) override { p_.setChirpPhaseOffsetMs(ms); }
    ChirpSounder::Output chirpOutput() const override { return const_cast<DemodProcessor&>(p_).chirp().getChirpOutput(); }
    void setChirpMeasureCallback(std::function<void(double)> cb) override { p_.setChirpMeasureCallback(std::move(cb)); }
    bool startChirpMeasure() override { return p_.startChirpMeasure(); }

private:
    DemodProcessor p_;
};

}  // namespace

// Also the factory the constructor falls back on when it is given none.
std::unique_ptr<DemodBackend> makeDemodProcessorBackend() { return std::make_unique<ProcessorBackend>(); }

// --- tables -------------------------------------------------------------------------------------

std::optional<DemodControl::ModeSetup> DemodControl::modeSetup(DemodMode mode) {
    using T = FMDemodulator::DemodType;
    // Narrow and wide FM share one demodulator type and differ only in deviation, 5000 against
    // 75000. A mode added to the enum needs a case here, or startDemod treats it like off.
    switch (mode) {
    case DemodMode::off: return std::nullopt;
    case DemodMode::am: return ModeSetup{T::am, 5000};
    case DemodMode::usb: return ModeSetup{T::usb, 5000};
    case DemodMode::lsb: return ModeSetup{T::lsb, 5000};
    case DemodMode::cw: return ModeSetup{T::cw, 5000};
    case DemodMode::nfm: return ModeSetup{T::fm, 5000};
    case DemodMode::wfm: return ModeSetup{T::fm, 75000};
    case DemodMode::sam: return ModeSetup{T::sam, 5000};
    }
    // Reached only by a value outside the listed modes; it gets no setup, so nothing is started
    // for it.
    return std::nullopt;
}

// Keeps the spectrum up to 1.2 times the outer passband edge, so a narrow mode fills the plot.
// With 512 bins at 48000 Hz and cuts of -5000 and 5000, half the rate is 24000, the top is 6000 Hz
// and floor(6000 * 512 / 24000) = 128 bins are kept.
DemodControl::AudioCrop DemodControl::audioSpectrumCrop(std::size_t bins, double outputRate, double loCut,
                                                        double hiCut) {
    const double nyq = outputRate * 0.5;
    // Without bins or a usable rate there is nothing to scale by: the bin count goes back
    // unchanged, and the top frequency is never negative or non-finite. Written as !(nyq > 0) so
    // that a NaN rate is caught too.
    if (bins == 0 || !(nyq > 0) || !finite(nyq)) return {bins, finite(nyq) ? std::max(nyq, 0.0) : 0.0};
    const double bw = std::max(std::fabs(loCut), std::fabs(hiCut));
    // When the widened edge would pass half the output rate, the whole spectrum is kept: at 48000
    // Hz a cut of 22000 asks for 26400, above 24000, so the top is 24000.
    const double f = finite(bw) && bw * 1.2 <= nyq ? bw * 1.2 : nyq;
    const double k = std::floor(f * static_cast<double>(bins) / nyq);
    const auto keep = static_cast<std::size_t>(std::clamp(k, 8.0, static_cast<double>(bins)));
    return {std::min(keep, bins), f};
}

// Thins the block to at most 1024 points. 4096 samples give step 4 and 1024 points, 3000 give step
// 2 and 1024, 512 give step 1 and all 512. Since count * step never exceeds fftSize, the caller's
// reads stay inside the block.
DemodControl::RawIQPick DemodControl::rawIQPick(int fftSize) {
    // Step 1 with no points, so a caller can still multiply or divide by the step.
    if (fftSize <= 0) return {1, 0};
    const int step = std::max(fftSize, 1024) / 1024;
    return {step, std::min(fftSize / step, 1024)};
}

// --- life -----------------------------------------------------------------------------------------

DemodControl::DemodControl(DisplayEngine& engine, Factory factory, MainQueue& queue, Seconds now)
    : engine_(engine),
      factory_(factory ? std::move(factory) : Factory(makeDemodProcessorBackend)),
      queue_(queue),
      now_(now ? std::move(now) : Seconds(steadySeconds)),
      start_("Demodulation", now_) {}

// Stops the processor while the other members still exist. Nothing is posted to AppState, unlike
// in endDemod. Once alive_ goes with the members, a delayed chirp start still waiting in the queue
// finds its weak pointer expired and returns.
DemodControl::~DemodControl() {
    if (processor_) processor_->stop();
}

// A hook set on the engine takes precedence over the engine's own choice of ring. The result may
// be null, and the callers in this control check for that.
IQRingBuffer* DemodControl::activeRing(const AppState& appState) const {
    return engine_.activeRingBufferHook ? engine_.activeRingBufferHook(appState) : engine_.activeRingBuffer(appState);
}

// --- start and stop -------------------------------------------------------------------------------

namespace {
// The offset held within the band, with a line when it had to be (and `say`).
double bandedOffset(double offset, double rate, bool say = true) {
    // With an unusable rate there is no band to hold the offset in, and it passes unchanged.
    // Otherwise an offset of 30000 Hz at a rate of 48000 Hz becomes 24000 Hz.
    const double tuned = finite(rate) && rate > 0 ? DemodControl::offsetInBand(offset, rate) : offset;
    if (tuned != offset && say)
        logf("DisplayEngine: ⚠️ demodulator offset {} Hz lies outside the band of ±{} Hz; using {} Hz", offset, rate / 2,
             tuned);
    return tuned;
}
}  // namespace

// Replaces whatever runs with a processor for the current settings. The new backend stays in a
// local until its start has succeeded, so processor_ is either null or a backend that was started.
// Each way out decides through lastDemodMode_ and start_ whether updateDemodState will try again.
void DemodControl::startDemod(IQRingBuffer* ring, AppState& appState) {
    // Before any check, so that a start that cannot go ahead also leaves the former demodulator
    // stopped. It sets lastDemodMode_ to off, which is why the paths below that count as a try
    // write the mode again.
    endDemod(appState);
    const DemodMode mode = appState.demodMode.get();
    const auto setup = modeSetup(mode);
    if (!setup || !appState.demodAvailable() || ring == nullptr) {
        // With no start wanted or possible, a refusal kept from an earlier try must not go on
        // triggering retries.
        start_.clear();
        return;
    }

    const double rate = appState.sampleRate.get(), offset = appState.demodOffset();
    // Tested before the factory is called. A NaN rate would slip past the <= 0 comparison, hence
    // the separate finite check.
    if (!finite(rate) || rate <= 0 || !finite(offset)) {
        logf("DisplayEngine: Demodulation not started: sample rate {} Hz or offset {} Hz is not usable", rate, offset);
        start_.clear();
        lastDemodMode_ = mode;  // tried; retried when the mode changes
        return;
    }
    // A retry of a refused start says nothing the first try said.
    const double tuned = bandedOffset(offset, rate, !start_.refused());
    DemodProcessor::Settings s;
    s.demodType = setup->type;
    s.deviation = setup->deviation;
    s.loCut = appState.demodLoCut.get();
    s.hiCut = appState.demodHiCut.get();
    // The half width is the edge farther from the carrier, whichever side it is on: cuts of -3000
    // and -200 give 3000.
    s.bandwidth = std::max(std::fabs(s.loCut), std::fabs(s.hiCut));
    s.cwPitch = appState.cwPitch.get();

    std::unique_ptr<DemodBackend> p = factory_();
    if (!p) {
        start_.clear();
        return;
    }
    // The ring is fetched anew for each start and reset before the processor gets it, and both
    // happen before the demodulation thread runs.
    if (webAudioRing) {
        if (auto web = webAudioRing()) {
            web->reset();
            p->setWebAudioBuffer(std::move(web));
        }
    }
    // Stays false when the start throws, because the assignment inside the attempt is then never
    // completed. Afterwards !running covers both failures, and `answered` tells settings that were
    // turned down from a lack of thread or memory.
    bool running = false;
    // No thread or memory to be had now: said under the buttons, and tried again while the mode
    // stays on (updateDemodState).
    const bool answered = start_.attempt([&] { running = p->start(*ring, rate, tuned, s, appState.audioOutputDeviceUID.get()); });
    if (!running) {
        // Nothing plays: say so, and do not try again every frame with the same settings.
        if (answered) logLine("DisplayEngine: ⚠️ Demodulation failed to start; no audio");
        // Recording the mode keeps the mode check in updateDemodState from firing on the next
        // tick. A further try then comes from a changed mode, or from start_ when it holds a
        // refusal.
        lastDemodMode_ = mode;
        lastDemodOffset_ = offset;
        lastDemodLoCut_ = s.loCut;
        lastDemodHiCut_ = s.hiCut;
        lastCwPitch_ = s.cwPitch;
        AppState* state = &appState;
        queue_.post([state] { state->demodIsPlaying = false; });
        return;
    }
    p->setVolume(static_cast<float>(appState.demodVolume.get()));
    p->setMuted(appState.demodMuted.get());
    const double level = appState.demodSquelchLevel.get();
    // The backend gets the threshold in dB as well as the raw level: a level of 30 gives 30 * 1.6
    // - 160 = -112 dB.
    p->updateSquelch(appState.demodSquelchOn.get(), squelchThresholdDb(level), static_cast<float>(level));
    processor_ = std::move(p);

    // From here the mirrors take what the new processor was given, so that the next tick finds no
    // difference and does not send it all again. A setting added to updateDemodState needs its
    // mirror set here too.
    lastDemodMode_ = mode;
    // The offset as asked for, not the one held within the band; updateDemodState compares with
    // the same unbanded value.
    lastDemodOffset_ = offset;
    lastDemodVolume_ = appState.demodVolume.get();
    lastDemodMuted_ = appState.demodMuted.get();
    lastDemodLoCut_ = s.loCut;
    lastDemodHiCut_ = s.hiCut;
    lastCwPitch_ = s.cwPitch;
    lastDemodSquelchOn_ = appState.demodSquelchOn.get();
    lastDemodSquelchLevel_ = level;

    lastAGCOn_ = appState.demodAGCOn.get();
    lastAGCHang_ = appState.demodAGCHang.get();
    lastAGCThreshold_ = appState.demodAGCThreshold.get();
    lastAGCManualGain_ = appState.demodAGCManualGain.get();
    lastAGCSlope_ = appState.demodAGCSlope.get();
    lastAGCDecay_ = appState.demodAGCDecay.get();
    processor_->updateAGC(lastAGCOn_, lastAGCHang_, toInt(lastAGCThreshold_), toInt(lastAGCManualGain_),
                          toInt(lastAGCSlope_), toInt(lastAGCDecay_));

    lastNBMode_ = appState.demodNBMode.get();
    lastNBThreshold_ = static_cast<float>(appState.demodNBThreshold.get());
    // Takes the input sample rate, the same one the processor was started with, and not the audio
    // rate.
    processor_->updateNoiseBlanker(lastNBMode_, lastNBThreshold_, rate);

    lastNROn_ = appState.demodNROn.get();
    lastNRLevel_ = static_cast<float>(appState.demodNRLevel.get());
    lastNRMode_ = appState.demodNRMode.get();
    processor_->updateNR(lastNROn_, lastNRLevel_, toInt(lastNRMode_));

    // Demodulation and sound are separate: without an audio device the processor stays, and the
    // meters and taps go on, but demodIsPlaying is reported false. This task is queued after the
    // false that endDemod posted.
    const bool audio = processor_->audioPlaying();
    if (!audio) logLine("DisplayEngine: ⚠️ No audio output could be opened; demodulation runs silent");
    AppState* state = &appState;
    queue_.post([state, audio] { state->demodIsPlaying = audio; });
}

// The final stop: clearing the refusal ends the retries too, which endDemod alone would leave
// going.
void DemodControl::stopDemod(AppState& appState) {
    endDemod(appState);
    start_.clear();
}

// Shared by stopping and restarting. The RDS texts are emptied as well, so a station name from the
// former signal does not stay on display. The AppState changes are queued, not made here, so a
// caller still sees the old values on return.
void DemodControl::endDemod(AppState& appState) {
    if (processor_) processor_->stop();
    processor_.reset();
    // Makes any mode that is on count as changed at the next tick, unless startDemod records it
    // again first.
    lastDemodMode_ = DemodMode::off;
    AppState* state = &appState;
    queue_.post([state] {
        state->demodIsPlaying = false;
        state->rdsStationName = std::string();
        state->rdsRadioText = std::string();
        state->rdsProgramType = std::string();
        state->rdsCallSign = std::string();
    });
}

// --- per tick -------------------------------------------------------------------------------------

void DemodControl::updateDemodState(AppState& appState) {
    // A slope capture that never reported (demodulator gone, no input) ends here.
    if (chirpMeasureDeadline_ > 0 && ((now_ ? now_() : steadySeconds()) >= chirpMeasureDeadline_ || !processor_)) {
        // Zero means that no capture is awaited, so the timeout is handled once. The callback of
        // startChirpMeasure and stopChirp clear it in the same way.
        chirpMeasureDeadline_ = 0;
        if (appState.chirpMeasuring.get()) {
            logLine("ChirpMeasure: No result in time, measurement ended");
            appState.chirpMeasuring = false;
        }
    }
    // The rest of the tick is skipped for this source, restarts and meters included. The capture
    // deadline above is checked whatever the source, so a measurement cannot stay pending because
    // the source changed.
    if (appState.source.get() == SourceType::hollowquest) return;

    // Mode.
    const DemodMode mode = appState.demodMode.get();
    if (mode != lastDemodMode_) {
        // Goes through stopDemod rather than startDemod because off needs no ring, which may
        // already be gone.
        if (mode == DemodMode::off) {
            stopDemod(appState);
        } else if (IQRingBuffer* ring = activeRing(appState)) {
            startDemod(ring, appState);
        } else {
            lastDemodMode_ = mode;
        }
    }
    // A start refused for want of a thread or memory, tried again while the mode stays on and the
    // source streams: it starts once they are free.
    if (!processor_ && start_.refused()) {
        // Looked up again for each try, since the source may have changed since the refusal. If it
        // no longer streams, the refusal is dropped and the retries end; otherwise mayTry paces
        // them.
        IQRingBuffer* ring = activeRing(appState);
        if (!ring)
            start_.clear();
        else if (start_.mayTry())
            startDemod(ring, appState);
    }

    // Offset: retuned in place.
    const double offset = appState.demodOffset();
    // Differences up to 0.1 Hz are ignored. The mirror keeps the requested offset: if it kept the
    // banded one, an offset outside the band would differ on every tick and be retuned and logged
    // each time.
    if (processor_ && finite(offset) && std::fabs(offset - lastDemodOffset_) > 0.1) {
        processor_->updateOffset(bandedOffset(offset, appState.sampleRate.get()));
        lastDemodOffset_ = offset;
    }

    // Centre frequency: the demodulator skips what was taken before the retune.
    const double center = appState.centerFrequency.get();
    // Followed even with no processor, so the mirror is current when one starts. A non-finite
    // frequency is passed over and the last good one stays for comparison.
    if (finite(center) && std::fabs(center - lastDemodCenterFreq_) > 0.1) {
        lastDemodCenterFreq_ = center;
        if (IQRingBuffer* ring = activeRing(appState)) ring->flushDemodReader();
    }

    if (processor_) {
        if (appState.demodVolume.get() != lastDemodVolume_) {
            lastDemodVolume_ = appState.demodVolume.get();
            processor_->setVolume(static_cast<float>(lastDemodVolume_));
        }
        if (appState.demodMuted.get() != lastDemodMuted_) {
            lastDemodMuted_ = appState.demodMuted.get();
            processor_->setMuted(lastDemodMuted_);
        }

        const bool sqOn = appState.demodSquelchOn.get();
        const double sqLevel = appState.demodSquelchLevel.get();
        if (sqOn != lastDemodSquelchOn_ || sqLevel != lastDemodSquelchLevel_) {
            // The backend takes switch, threshold and level together, so a change of either
            // setting sends all three.
            processor_->updateSquelch(sqOn, squelchThresholdDb(sqLevel), static_cast<float>(sqLevel));
            lastDemodSquelchOn_ = sqOn;
            lastDemodSquelchLevel_ = sqLevel;
        }

        const double now = now_();
        // The signal meter reaches AppState at most ten times a second, however fast the ticks
        // come.
        if (now - lastSMeterPublish_ >= 0.1) {
            lastSMeterPublish_ = now;
            appState.demodSquelchSignalDB = processor_->squelchSmoothedLevel();
        }

        // One backend call carries all six AGC values, so a change in any of them sends the whole
        // set. The mirrors are 64-bit and compared before toInt narrows them.
        if (appState.demodAGCOn.get() != lastAGCOn_ || appState.demodAGCDecay.get() != lastAGCDecay_ ||
            appState.demodAGCThreshold.get() != lastAGCThreshold_ || appState.demodAGCHang.get() != lastAGCHang_ ||
            appState.demodAGCSlope.get() != lastAGCSlope_ || appState.demodAGCManualGain.get() != lastAGCManualGain_) {
            lastAGCOn_ = appState.demodAGCOn.get();
            lastAGCDecay_ = appState.demodAGCDecay.get();
            lastAGCThreshold_ = appState.demodAGCThreshold.get();
            lastAGCHang_ = appState.demodAGCHang.get();
            lastAGCSlope_ = appState.demodAGCSlope.get();
            lastAGCManualGain_ = appState.demodAGCManualGain.get();
            processor_->updateAGC(lastAGCOn_, lastAGCHang_, toInt(lastAGCThreshold_), toInt(lastAGCManualGain_),
                                  toInt(lastAGCSlope_), toInt(lastAGCDecay_));
        }

        // Narrowed before the comparison because the mirror is a float. A double such as 0.1
        // differs from its float copy, and comparing the two directly would report a change on
        // every tick.
        const auto nbThreshold = static_cast<float>(appState.demodNBThreshold.get());
        if (appState.demodNBMode.get() != lastNBMode_ || nbThreshold != lastNBThreshold_) {
            const double rate = appState.sampleRate.get();
            // The mirrors move only together with the call. While the rate is unusable the change
            // stays pending, and a later tick with a good rate hands it over.
            if (finite(rate) && rate > 0) {
                lastNBMode_ = appState.demodNBMode.get();
                lastNBThreshold_ = nbThreshold;
                processor_->updateNoiseBlanker(lastNBMode_, lastNBThreshold_, rate);
            }
        }

        const auto nrLevel = static_cast<float>(appState.demodNRLevel.get());
        if (appState.demodNROn.get() != lastNROn_ || nrLevel != lastNRLevel_ ||
            appState.demodNRMode.get() != lastNRMode_) {
            lastNROn_ = appState.demodNROn.get();
            lastNRLevel_ = nrLevel;
            lastNRMode_ = appState.demodNRMode.get();
            processor_->updateNR(lastNROn_, lastNRLevel_, toInt(lastNRMode_));
        }

        // Read once, so the four comparisons work on one set of copies. An AppState text is
        // written only when it differs, not on every tick.
        const DemodBackend::RdsTexts rds = processor_->rdsTexts();
        if (rds.stationName != appState.rdsStationName.get()) appState.rdsStationName = rds.stationName;
        if (rds.radioText != appState.rdsRadioText.get()) appState.rdsRadioText = rds.radioText;
        if (rds.programType != appState.rdsProgramType.get()) appState.rdsProgramType = rds.programType;
        if (rds.callSign != appState.rdsCallSign.get()) appState.rdsCallSign = rds.callSign;

        publishTaps(appState);
    }

    const DisplayMode page = appState.displayMode.get();
    const bool paused = appState.isPaused.get();

    // Raw IQ for the IQ page, from the block the display transformed this tick.
    if (page == DisplayMode::iq && !appState.iqSourceIsDemod.get() && !paused) {
        // Bounded at 16777216 before the narrowing, so a large or negative setting cannot wrap in
        // the int.
        int n = static_cast<int>(std::clamp<std::int64_t>(appState.fftSize.get(), 0, 1 << 24));
        const SourceType src = appState.source.get();
        // For these three sources at most 4096 samples of the block are used: a setting of 16384
        // then gives step 4 and 1024 points, where the full length would give step 16.
        if (src == SourceType::tesmer4CH || src == SourceType::tesmer4CHInterleaved || src == SourceType::pavlix2CH)
            n = std::min(n, 4096);
        const std::vector<float>& block = engine_.iqConversionBlock();
        const RawIQPick pick = rawIQPick(n);
        if (!block.empty() && n > 0 && block.size() >= 2 * static_cast<std::size_t>(n)) {
            std::vector<float> i(static_cast<std::size_t>(pick.count)), q(static_cast<std::size_t>(pick.count));
            for (int k = 0; k < pick.count; ++k) {
                const std::size_t at = 2 * static_cast<std::size_t>(k) * static_cast<std::size_t>(pick.step);
                i[static_cast<std::size_t>(k)] = block[at];
                q[static_cast<std::size_t>(k)] = block[at + 1];
            }
            appState.iqRawI = std::move(i);
            appState.iqRawQ = std::move(q);
            appState.auxDataVersion = appState.auxDataVersion.get() + 1;
        }
    }

    // Activity row, one every 12th qualifying tick.
    const bool tapsWanted = appState.showAuxPanel.get() || page == DisplayMode::audio || page == DisplayMode::iq;
    if (tapsWanted && engine_.peakDecayInitialized && engine_.minDecayInitialized &&
        !engine_.peakDecayBuffer.empty() && !engine_.minDecayBuffer.empty()) {
        // Counts only ticks on which the taps are wanted and both decay buffers are filled; other
        // ticks leave the count where it was.
        if (++auxActivityFrameCount_ > 11) {
            auxActivityFrameCount_ = 0;
            // The two buffers and the width can disagree, so the row takes the shortest of the
            // three. A negative width counts as 0 instead of turning into a huge unsigned number.
            const std::size_t w = std::min({static_cast<std::size_t>(std::max(engine_.spectrumWidth, 0)),
                                            engine_.peakDecayBuffer.size(), engine_.minDecayBuffer.size()});
            std::vector<float> row(w);
            for (std::size_t i = 0; i < w; ++i)
                row[i] = std::max(engine_.peakDecayBuffer[i] - engine_.minDecayBuffer[i], 0.0f);
            appState.auxActivityRow = std::move(row);
            appState.auxActivityCounter = appState.auxActivityCounter.get() + 1;
        }
    }

    // Passband or CW pitch: the processor is rebuilt.
    if (processor_ && mode != DemodMode::off) {
        const double lo = appState.demodLoCut.get(), hi = appState.demodHiCut.get(), pitch = appState.cwPitch.get();
        // These settings reach a backend only through its start; DemodBackend has no call to
        // change them later. Moves up to 0.5 Hz do not cost a rebuild. The pitch counts only in
        // CW, and a switch to CW restarts with the current pitch anyway.
        if (std::fabs(lo - lastDemodLoCut_) > 0.5 || std::fabs(hi - lastDemodHiCut_) > 0.5 ||
            (mode == DemodMode::cw && std::fabs(pitch - lastCwPitch_) > 0.5)) {
            lastDemodLoCut_ = lo;
            lastDemodHiCut_ = hi;
            lastCwPitch_ = pitch;
            if (IQRingBuffer* ring = activeRing(appState)) startDemod(ring, appState);
        }
    }
}

// Needs a processor: it is called only from the branch of updateDemodState that has checked for
// one.
void DemodControl::publishTaps(AppState& appState) {
    const DisplayMode page = appState.displayMode.get();
    const bool wanted = appState.showAuxPanel.get() || page == DisplayMode::audio || page == DisplayMode::iq;
    // Told on every tick and before the return below, so the taps are switched off as soon as no
    // page wants them. A pause leaves them on and only holds back publishing.
    processor_->setAuxEnabled(wanted);
    if (!wanted || appState.isPaused.get()) return;

    auto points = processor_->iqScatterPoints();
    if (!points.empty()) appState.auxIQScatterPoints = std::move(points);

    const double rate = processor_->demodOutputRate();
    std::vector<float> spectrum = processor_->audioFFTSpectrum();
    // Half the output rate is the top frequency when no spectrum has come yet; otherwise the crop
    // replaces it, so that the axis matches the bins kept.
    double top = rate * 0.5;
    if (!spectrum.empty()) {
        const AudioCrop crop = audioSpectrumCrop(spectrum.size(), rate, appState.demodLoCut.get(), appState.demodHiCut.get());
        top = crop.topHz;
        // The crop keeps no more bins than there are, so this only cuts off the upper end.
        spectrum.resize(crop.keep);
        appState.auxAudioSpectrum = std::move(spectrum);
    }
    appState.auxAudioMaxFreq = top;
    appState.auxDemodOutputRate = rate;
    auto scope = processor_->audioScopeBuffer();
    if (!scope.empty()) appState.auxAudioScopeBuffer = std::move(scope);
    appState.auxDataVersion = appState.auxDataVersion.get() + 1;
}

void DemodControl::handOverDoppler(const AppState& appState) {
    if (!processor_) return;
    const double f = appState.dopplerOffsetHz.get(), r = appState.dopplerRateHzPerSec.get();
    // A value that is not a number never reaches the oscillator.
    const bool usable = finite(f) && finite(r);
    // If either value is unusable, both go out as 0 with the correction switched off, so a good
    // offset is never paired with a bad rate.
    processor_->setDoppler(appState.dopplerEnabled.get() && usable, usable ? f : 0.0, usable ? r : 0.0);
}

// --- chirp sounder and audio device -----------------------------------------------------------------

void DemodControl::startChirp(AppState& appState) {
    // The reason belongs to the latest START only, so an earlier one goes before anything is
    // checked.
    chirpStartRefusal_.clear();
    if (!appState.beginChirp(processor_ != nullptr)) {
        chirpStartRefusal_ = "NO DEMODULATOR - TURN DEMODULATION ON";
        return;
    }
    std::weak_ptr<int> alive = alive_;
    AppState* state = &appState;
    // The sounder starts 300 ms later from the main queue. The weak pointer is tested before
    // `this` is touched, because the control may be gone by then.
    queue_.postAfter(std::chrono::milliseconds(300), [this, alive, state] {
        if (alive.expired()) return;
        delayedChirpStart(*state);
    });
}

void DemodControl::delayedChirpStart(AppState& appState) {
    // Runs on the main thread: the processor takes the chirp settings over at a block boundary
    // of its own thread, so the replica is never rebuilt under the correlation.
    if (!processor_ || !appState.chirpActive.get()) return;
    // Read only now, from the processor present after the delay; it may not be the one that ran
    // when START was pressed. STOP within the delay clears the way through the chirpActive check
    // above.
    const double rate = processor_->channelRate();
    if (rate > 0 && finite(rate)) logf("DisplayEngine: Chirp — actual demod rate = {} Hz", formatDescription(rate));
    if (!appState.finishChirpStart(rate)) {
        // The refusal is explained from the rate: an unusable one is named as the cause, and with
        // a good rate the repetition frequency is.
        chirpStartRefusal_ = rate > 0 && finite(rate) ? "PRF NOT ABOVE 0" : "DEMOD RATE IS 0";
        return;
    }
    const double bw = appState.chirpBW.get(), prf = appState.chirpPRF.get();
    // The bandwidth setting is in kHz and the backend takes Hz, so 20 is passed as 20000.
    if (!processor_->startChirp(bw * 1000.0, prf)) {
        logLine("DisplayEngine: ⚠️ Chirp — the sweep settings were refused");
        chirpStartRefusal_ = "SWEEP SETTINGS REFUSED";
        appState.chirpActive = false;
        return;
    }
    logf("DisplayEngine: Chirp started (BW={} kHz, PRF={} Hz, demodRate={} Hz)", formatDescription(bw),
         formatDescription(prf), formatDescription(rate));
}

void DemodControl::stopChirp(AppState& appState) {
    if (processor_) {
        processor_->stopChirp();
        // Empty callbacks release the page's sink and the capture's hold on AppState. After a stop
        // the page has to connect its sink again.
        processor_->setChirpProfileCallback({});
        processor_->setChirpMeasureCallback({});
    }
    // A capture needs the running sounder: none will report now.
    if (appState.chirpMeasuring.get()) appState.chirpMeasuring = false;
    // Cleared along with the flag, so the next tick does not take the ended capture for one that
    // timed out.
    chirpMeasureDeadline_ = 0;
    appState.endChirp();
    logLine("DisplayEngine: Chirp stopped, demod restored");
}

// The sink is held by the present backend only. startDemod builds a new one without it, so after a
// restart, a passband change included, the caller has to connect again.
bool DemodControl::connectChirpProfiles(std::function<void(ChirpProfile)> sink) {
    if (!processor_ || !sink) return false;
    MainQueue* queue = &queue_;
    processor_->setChirpProfileCallback(
        [queue, sink = std::move(sink)](const std::vector<float>& row, double peakMs, double snr, double peakDb) {
            // Runs on the demodulation thread. The row is copied because the reference belongs to
            // the sounder, and only the queue is used, not the control. The sink itself is called
            // later on the main queue, with a profile of its own.
            queue->post([sink, p = ChirpProfile{row, peakMs, snr, peakDb}]() mutable { sink(std::move(p)); });
        });
    return true;
}

bool DemodControl::startChirpMeasure(AppState& appState) {
    if (appState.chirpMeasuring.get() || !appState.chirpActive.get()) return false;
    if (!processor_) {
        logLine("ChirpMeasure: No demodulator, nothing to measure");
        return false;
    }
    AppState* state = &appState;
    std::weak_ptr<int> alive = alive_;
    // Set before the capture starts, so no result can go unheard. It reports on the main queue, so
    // it cannot run before chirpMeasuring is set further down. A result that comes after a stop or
    // a timeout finds the flag false and is dropped.
    processor_->setChirpMeasureCallback([this, alive, state](double slope) {
        if (alive.expired() || !state->chirpMeasuring.get()) return;
        // A slope of 0 or a non-finite one means that none was found: the earlier measured slope
        // stays, but the measurement still ends.
        if (slope != 0 && finite(slope)) state->chirpMeasuredSlope = slope;
        state->chirpMeasuring = false;
        chirpMeasureDeadline_ = 0;
    });
    if (!processor_->startChirpMeasure()) {
        logLine("ChirpMeasure: The sounder is not running yet, nothing to measure");
        return false;
    }
    appState.chirpMeasuring = true;
    // Checked by updateDemodState: started at 100 s on the clock, the capture is given up at the
    // first tick from 110 s on.
    chirpMeasureDeadline_ = (now_ ? now_() : steadySeconds()) + measureTimeoutSeconds;
    return true;
}

void DemodControl::setChirpPhaseOffset(double ms) {
    if (processor_ && finite(ms)) processor_->setChirpPhaseOffsetMs(ms);
}

std::optional<std::vector<float>> DemodControl::latestChirpProfile() const {
    if (!processor_) return std::nullopt;
    return processor_->chirpOutput().row;
}

void DemodControl::applyAudioDevice(const std::string& uid) {
    if (!processor_) return;
    if (!uid.empty())
        processor_->setOutputDevice(uid);
    else
        logLine("DisplayEngine: Audio output → System Default");
}

// --- engine facade --------------------------------------------------------------------------------

DemodControl& DisplayEngine::demodControl() {
    if (!demodControl_) {
        demodControl_ = std::make_shared<DemodControl>(*this, demodBackendFactory, MainQueue::shared(), readerClock);
        // The web server sets its audio ring while it runs; a demodulator started then feeds it.
        demodControl_->webAudioRing = [this] { return webAudioRing; };
    }
    return *demodControl_;
}

void DisplayEngine::startDemod(IQRingBuffer* ringBuffer, AppState& appState) {
    demodControl().startDemod(ringBuffer, appState);
}
void DisplayEngine::stopDemod(AppState& appState) { demodControl().stopDemod(appState); }
void DisplayEngine::updateDemodState(AppState& appState) { demodControl().updateDemodState(appState); }
void DisplayEngine::startChirp(AppState& appState) { demodControl().startChirp(appState); }
void DisplayEngine::stopChirp(AppState& appState) { demodControl().stopChirp(appState); }
void DisplayEngine::applyAudioDevice(const std::string& uid) { demodControl().applyAudioDevice(uid); }
// Asks without creating the control, as demodStartRefusal does: before first use there is no
// demodulator and no refusal to report.
bool DisplayEngine::demodRunning() const { return demodControl_ && demodControl_->processor() != nullptr; }
bool DisplayEngine::connectChirpProfiles(std::function<void(ChirpProfile)> sink) {
    return demodControl().connectChirpProfiles(std::move(sink));
}
bool DisplayEngine::startChirpMeasure(AppState& appState) { return demodControl().startChirpMeasure(appState); }
void DisplayEngine::setChirpPhaseOffset(double ms) { demodControl().setChirpPhaseOffset(ms); }
std::optional<std::vector<float>> DisplayEngine::latestChirpProfile() { return demodControl().latestChirpProfile(); }
std::string DisplayEngine::chirpStartRefusal() { return demodControl().chirpStartRefusal(); }
std::string DisplayEngine::demodStartRefusal() const { return demodControl_ ? demodControl_->startRefusal() : std::string(); }

}  // namespace bm
