#pragma once
// Demodulation and chirp-sounder control: starts, stops and follows the one demodulation
// processor from the settings in AppState, copies its meters, RDS texts and display taps back,
// and switches the chirp sounder and the audio device. Main thread only.
//
// The processor is reached through DemodBackend, so the control's decisions can be checked
// against a fake that records its calls; the program's backend is the DemodProcessor.

#include "demod/audio_ring_buffer.h"
#include "demod/demod_processor.h"
#include "engine/control/reader_start.h"
#include "platform/dispatch.h"
#include "state/processing_enums.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bm {

class AppState;
class DisplayEngine;
class IQRingBuffer;
struct ChirpProfile;  // display_engine.h

class DemodBackend {
public:
    struct RdsTexts {
        std::string stationName, radioText, programType, callSign;
    };
    virtual ~DemodBackend() = default;
    // True when the demodulation thread runs; false for settings it refuses. Throws (ThreadsRefused,
    // std::bad_alloc) when what it needs could not be had now.
    virtual bool start(IQRingBuffer& ring, double inputRate, double demodOffset, const DemodProcessor::Settings& settings,
                       const std::string& audioDeviceUID) = 0;
    virtual void stop() = 0;
    // The audio device opened at start (or after a fallback) and plays.
    virtual bool audioPlaying() const = 0;
    virtual void setWebAudioBuffer(std::shared_ptr<WebAudioRingBuffer> ring) = 0;
    virtual void updateOffset(double offsetHz) = 0;
    virtual void updateSquelch(bool enabled, float threshold, float rawLevel) = 0;
    virtual void updateAGC(bool agcOn, bool useHang, int threshold, int manualGain, int slope, int decay) = 0;
    virtual void updateNoiseBlanker(NBMode mode, float threshold, double sampleRate) = 0;
    virtual void updateNR(bool on, float level, int mode) = 0;
    virtual void setVolume(float volume) = 0;
    virtual void setMuted(bool muted) = 0;
    virtual void setAuxEnabled(bool on) = 0;
    virtual void setDoppler(bool enabled, double freqHz, double rateHzPerSec) = 0;
    virtual float squelchSmoothedLevel() const = 0;
    virtual RdsTexts rdsTexts() const = 0;
    virtual std::vector<std::array<float, 2>> iqScatterPoints() const = 0;
    virtual std::vector<float> audioFFTSpectrum() const = 0;
    virtual std::vector<float> audioScopeBuffer() const = 0;
    virtual double demodOutputRate() const = 0;
    // The decimated channel rate the chirp tap runs at.
    virtual double channelRate() const = 0;
    // Handed to the demodulation thread and applied at its next block boundary.
    virtual bool startChirp(double bwHz, double prf) = 0;
    virtual void stopChirp() = 0;
    virtual void setOutputDevice(const std::string& uid) = 0;
    // The chirp page's links. The profile callback runs on the demodulation thread and may be
    // replaced while it runs (empty: none); the offset's replica reaches the correlation at a
    // period boundary; the measurement reports on the main queue and is false when no capture
    // can start (the sounder not configured yet).
    virtual void setChirpProfileCallback(ChirpSounder::ProfileCallback cb) { (void)cb; }
    virtual void setChirpPhaseOffsetMs(double ms) { (void)ms; }
    virtual ChirpSounder::Output chirpOutput() const { return {}; }
    virtual void setChirpMeasureCallback(std::function<void(double)> cb) { (void)cb; }
    virtual bool startChirpMeasure() { return false; }
};

// The program's backend.
std::unique_ptr<DemodBackend> makeDemodProcessorBackend();

class DemodControl {
public:
    using Factory = std::function<std::unique_ptr<DemodBackend>()>;
    // Seconds on a monotonic clock (level-meter pacing and the Doppler ramp).
    using Seconds = std::function<double()>;

    // The mode table: the demodulator type and FM deviation of each mode (none for off).
    struct ModeSetup {
        FMDemodulator::DemodType type;
        double deviation;
    };
    static std::optional<ModeSetup> modeSetup(DemodMode mode);
    // Carrier-squelch threshold in dB for a level of 0 … 100.
    static float squelchThresholdDb(double level) { return static_cast<float>(level * 1.6 - 160.0); }
    // The published part of an n-bin audio spectrum (0 … rate/2): bins kept and the top frequency.
    struct AudioCrop {
        std::size_t keep;
        double topHz;
    };
    static AudioCrop audioSpectrumCrop(std::size_t bins, double outputRate, double loCut, double hiCut);
    // The offset the demodulator is given: within ± rate/2, the band the samples hold (further
    // out it would only hear what aliases there).
    static double offsetInBand(double offset, double rate) { return std::clamp(offset, -rate / 2, rate / 2); }
    // The IQ page's raw points for an FFT of n samples: every `step`th sample, `count` of them.
    struct RawIQPick {
        int step, count;
    };
    static RawIQPick rawIQPick(int fftSize);

    DemodControl(DisplayEngine& engine, Factory factory = {}, MainQueue& queue = MainQueue::shared(),
                 Seconds now = {});
    ~DemodControl();
    DemodControl(const DemodControl&) = delete;
    DemodControl& operator=(const DemodControl&) = delete;

    void startDemod(IQRingBuffer* ring, AppState& appState);
    void stopDemod(AppState& appState);
    void updateDemodState(AppState& appState);
    // Doppler values of the frame for the demodulation thread.
    void handOverDoppler(const AppState& appState);

    void startChirp(AppState& appState);
    void stopChirp(AppState& appState);
    void applyAudioDevice(const std::string& uid);

    // The chirp page: installs `sink` as the profile hand-off (it runs on the main queue, once
    // per profile); false without a demodulator.
    bool connectChirpProfiles(std::function<void(ChirpProfile)> sink);
    // MEASURE: starts a slope capture when the sounder runs and none is running. chirpMeasuring
    // becomes true only once the capture really starts, and false again with the result, on
    // no slope, on STOP or after measureTimeoutSeconds. False (with the reason logged) when
    // nothing started.
    bool startChirpMeasure(AppState& appState);
    static constexpr double measureTimeoutSeconds = 10;
    // The delay offset into the running demodulator (nothing without one).
    void setChirpPhaseOffset(double ms);
    // The latest profile, none without a demodulator.
    std::optional<std::vector<float>> latestChirpProfile() const;
    // Why the last START did not run the sounder ("" after a start that did).
    const std::string& chirpStartRefusal() const { return chirpStartRefusal_; }
    // Why the demodulator of the mode that is on could not have what it needs (no thread, no
    // memory): "" while it runs, once stopped, and for a start that was not refused.
    const std::string& startRefusal() const { return start_.reason(); }
    // Such a start is tried again this often while its mode stays on and its source streams,
    // so that it starts by itself once the system has what it needs again.
    static constexpr double startRetrySeconds = ReaderStart::retrySeconds;

    // The web server's audio ring, when one runs (empty: the processor gets none).
    std::function<std::shared_ptr<WebAudioRingBuffer>()> webAudioRing;

    DemodBackend* processor() const { return processor_.get(); }
    DemodMode lastDemodMode() const { return lastDemodMode_; }
    double lastDemodCenterFreq() const { return lastDemodCenterFreq_; }

private:
    IQRingBuffer* activeRing(const AppState& appState) const;
    // The processor stopped and dropped, a kept refusal left as it is (a start follows).
    void endDemod(AppState& appState);
    void delayedChirpStart(AppState& appState);
    void publishTaps(AppState& appState);

    DisplayEngine& engine_;
    Factory factory_;
    MainQueue& queue_;
    Seconds now_;
    std::unique_ptr<DemodBackend> processor_;
    // Lets a delayed task notice that the control is gone.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);

    // What was last handed to the processor (the settings mirrors).
    DemodMode lastDemodMode_ = DemodMode::off;
    double lastDemodOffset_ = 0;
    double lastDemodCenterFreq_ = 0;
    double lastDemodVolume_ = 0.8;
    bool lastDemodMuted_ = false;
    double lastDemodLoCut_ = 0;
    double lastDemodHiCut_ = 0;
    double lastCwPitch_ = 700;
    bool lastDemodSquelchOn_ = false;
    double lastSMeterPublish_ = 0;
    double lastDemodSquelchLevel_ = 30;
    bool lastAGCOn_ = true;
    std::int64_t lastAGCDecay_ = 200;
    std::int64_t lastAGCThreshold_ = -100;
    bool lastAGCHang_ = false;
    std::int64_t lastAGCSlope_ = 0;
    std::int64_t lastAGCManualGain_ = 30;
    NBMode lastNBMode_ = NBMode::off;
    float lastNBThreshold_ = 50;
    bool lastNROn_ = false;
    float lastNRLevel_ = 50;
    std::int64_t lastNRMode_ = 1;
    int auxActivityFrameCount_ = 0;
    double chirpMeasureDeadline_ = 0;
    std::string chirpStartRefusal_;
    ReaderStart start_;
};

}  // namespace bm
