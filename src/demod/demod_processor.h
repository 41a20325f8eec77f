#pragma once
// The demodulation thread ("DemodProcessor"): reads whole blocks from its own cursor in the
// current source's sample ring, optionally Doppler-shifts them, runs the all-mode demodulator,
// measures the level, applies squelch and noise reduction, resamples to 48 kHz with the audio
// device's drift correction and writes the device ring; it also feeds the web-audio ring, the
// IQ-scatter, audio-scope and audio-spectrum taps and the chirp sounder.
//
// Control (start, stop, the update operations, the plain settings) comes from one control
// thread, normally the engine's main thread. Settings are handed to the thread and take effect
// at the next block boundary; `stop` joins the thread before it releases anything.

#include "demod/audio_noise_reduction.h"
#include "demod/audio_output.h"
#include "demod/audio_ring_buffer.h"
#include "demod/chirp_sounder.h"
#include "demod/fm_demodulator.h"
#include "demod/squelch.h"
#include "dsp/doppler_nco.h"
#include "dsp/fftw_plan.h"
#include "dsp/fract_resampler.h"
#include "dsp/iq_ring_buffer.h"
#include "dsp/parameter_handoff.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace bm {

class DemodProcessor {
public:
    struct Settings {
        double deviation = 5000;
        double bandwidth = 7500;
        double loCut = -7500;
        double hiCut = 7500;
        FMDemodulator::DemodType demodType = FMDemodulator::DemodType::fm;
        double cwPitch = 700;
    };

    DemodProcessor();
    ~DemodProcessor();
    DemodProcessor(const DemodProcessor&) = delete;
    DemodProcessor& operator=(const DemodProcessor&) = delete;

    // Returns false (and stays idle) when already running, without a ring, or for a rate or
    // setting the demodulator refuses; throws ThreadsRefused (and stays idle, with nothing
    // configured or logged) when no thread could be made for it.
    bool start(std::shared_ptr<IQRingBuffer> ringBuffer, double inputRate, double demodOffset, const Settings& settings,
               const std::string& audioDeviceUID);
    void stop();
    bool isRunning() const { return running_.load(std::memory_order_acquire); }

    // Mode, passband or deviation: handed to the thread and applied between blocks (the audio
    // rate may change; the resampler, squelch and web ring follow).
    void updateSettings(const Settings& settings);
    void updateOffset(double offsetHz);
    void updateSquelch(bool enabled, float threshold, float rawLevel) { squelch_.update(enabled, threshold, rawLevel); }
    void updateAGC(bool agcOn, bool useHang, int threshold, int manualGain, int slope, int decay);
    void updateNoiseBlanker(NBMode mode, float threshold, double sampleRate);
    void updateNR(bool on, float level, int mode) { noiseReduction_.update(on, level, mode); }

    // Plain settings written by the engine every frame.
    void setDoppler(bool enabled, double freqHz, double rateHzPerSec);
    void setAuxEnabled(bool on) { auxEnabled_.store(on, std::memory_order_relaxed); }
    // Before start.
    void setWebAudioBuffer(std::shared_ptr<WebAudioRingBuffer> ring) { webAudioBuffer_ = std::move(ring); }

    double demodOutputRate() const { return demodOutputRate_.load(std::memory_order_relaxed); }
    // The decimated channel rate (the chirp tap's), as last configured; any thread.
    double channelRate() const { return channelRate_.load(std::memory_order_relaxed); }
    // Chirp tap size for a channel rate and PRF: three periods, at least 65536 samples.
    static std::size_t chirpTapCapacity(double rate, double prf);
    float squelchSmoothedLevel() const { return squelch_.smoothedLevel(); }
    std::string rdsStationName() const { return demodulator_.rdsStationName(); }
    std::string rdsRadioText() const { return demodulator_.rdsRadioText(); }
    std::string rdsProgramType() const { return demodulator_.rdsProgramType(); }
    std::string rdsCallSign() const { return demodulator_.rdsCallSign(); }
    int blockSize() const { return blockSize_; }
    std::int64_t blocksProcessed() const { return blocksProcessed_.load(std::memory_order_relaxed); }

    std::vector<std::array<float, 2>> getIQScatterPoints() const;
    std::vector<float> getAudioFFTSpectrum() const;
    std::vector<float> getAudioScopeBuffer() const;

    // Chirp sounder: enables the demodulator's tap (max(3·⌊rate/prf⌋, 65536) samples) and
    // configures the receive path at the channel rate; stop disables both.
    bool startChirp(double bwHz, double prf);
    void stopChirp();
    // Delay offset of the chirp reference sweep. The replica is built from the receive path's
    // configuration, which the demodulation thread owns while running, so it is built there.
    void setChirpPhaseOffsetMs(double ms);
    // Outputs, counters and the profile callback (install that before startChirp); settings go
    // through the operations above.
    ChirpSounder& chirp() { return chirp_; }

    // Sweep-slope measurement: three seconds of the chirp tap are captured on the demodulation
    // thread (while the chirp sounder runs) and analysed on the shared work queue; the result,
    // in kHz/s, reaches the callback on the main queue (not after the processor is gone).
    // Nothing happens before the receive path was configured by startChirp; false then. A
    // capture that finds no slope reports 0.
    bool startChirpMeasure();
    void setChirpMeasureCallback(std::function<void(double)> callback);
    // The analysis: per whole second of the capture (interleaved I/Q at `rate`), the peak
    // frequency of 512-point frames every 128 samples, fitted by a straight line. Mean slope
    // in kHz/s of the seconds that gave one, 0 when none did. Logs its measurements.
    static double analyseChirpSlope(const std::vector<float>& iq, double rate);

    AudioOutput& audioOutput() { return audioOutput_; }
    // For inspection; the spectral reducer is the demodulation thread's.
    AudioNoiseReduction& noiseReduction() { return noiseReduction_; }
    FMDemodulator& demodulator() { return demodulator_; }

    // Block size for an input rate: the smallest power of two ≥ 4096 covering 0.5 ms, then
    // halved while longer than 10 ms, never below 512.
    static int blockSizeFor(double inputRate);

    // The level is smoothed 0.9/0.1 once per block; a block longer than this (low input rates)
    // counts as that many steps, so the meter and the squelch react as fast at any rate.
    static constexpr double kLevelStepSeconds = 4096.0 / 2'000'000.0;
    static int levelStepsFor(int blockSize, double inputRate);

    // Runs one block of `blockSize` complex samples through the chain (what the thread does
    // per block); for benchmarks and tests without a thread. Demodulation thread only.
    void processBlock(const float* iq);

private:
    struct AGCSettings {
        bool agcOn, useHang;
        int threshold, manualGain, slope, decay;
    };
    struct BlankerSettings {
        NBMode mode;
        float threshold;
        double sampleRate;
    };
    struct ChirpSettings {
        bool on;
        double bwHz, prf;
    };
    // Shared with the analysis so that its result never reaches a destroyed processor.
    struct MeasureShared {
        std::mutex lock;
        bool alive = true;
        std::function<void(double)> callback;
    };
    void beginChirpMeasure();
    void feedChirpMeasure(const std::vector<float>& tap);
    void applyPending();
    void applyChirp(const ChirpSettings& c);
    // After the demodulator was (re)configured: its AGC is back at the defaults and its channel
    // rate may have moved, so the last AGC and chirp settings are applied again.
    void reapplyAfterConfigure(double previousDemodRate);
    void threadMain();
    void applyAudioRate(double r);
    void updateTaps();

    FMDemodulator demodulator_;
    AudioOutput audioOutput_;
    DopplerNCO dopplerNCO_;
    Squelch squelch_;
    AudioNoiseReduction noiseReduction_;
    ChirpSounder chirp_;

    std::atomic<bool> dopplerEnabled_{false};
    std::atomic<double> dopplerFreqHz_{0};
    std::atomic<double> dopplerRateHz_{0};
    std::atomic<bool> auxEnabled_{false};

    std::unique_ptr<FractResampler> resampler_;
    std::vector<float> resampleBuf_;
    std::shared_ptr<WebAudioRingBuffer> webAudioBuffer_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<double> demodOffset_{0};
    double inputSampleRate_ = 2'000'000;
    std::atomic<double> demodOutputRate_{0};
    std::atomic<double> channelRate_{0};
    std::shared_ptr<IQRingBuffer> ringBuffer_;
    int blockSize_ = 4096;
    int levelStepsPerBlock_ = 1;
    std::vector<float> iqBuffer_;
    std::vector<float> audioBuffer_;
    Settings settings_;
    ParameterHandoff<Settings> pendingSettings_;
    ParameterHandoff<AGCSettings> pendingAGC_;
    ParameterHandoff<BlankerSettings> pendingBlanker_;
    ParameterHandoff<ChirpSettings> pendingChirp_;
    ParameterHandoff<double> pendingChirpOffset_;
    std::atomic<bool> measureRequested_{false};
    double chirpRate_ = 0;  // tap rate the receive path was last configured for
    // Capture, demodulation thread only.
    std::vector<float> measureBuf_;
    std::size_t measureSamplesNeeded_ = 0;
    bool measureActive_ = false;
    std::shared_ptr<MeasureShared> measureShared_ = std::make_shared<MeasureShared>();
    // The settings last applied to the demodulator: by the control thread while idle, by the
    // demodulation thread while running.
    std::optional<AGCSettings> agcSettings_;
    ChirpSettings chirpSettings_{false, 0, 0};
    std::atomic<std::int64_t> blocksProcessed_{0};

    // Display taps.
    std::vector<float> auxIQBuf_;
    std::vector<float> auxAudioAccum_;
    int auxFrameCounter_ = 0;
    mutable std::mutex auxIQLock_, auxAudioFFTLock_, auxAudioScopeLock_;
    std::vector<std::array<float, 2>> auxIQPoints_;
    std::vector<float> auxAudioFFTResult_;
    std::vector<float> auxAudioScopeResult_;
    FFTWComplexBuffer auxFFTBuf_;
    FFTWPlan auxAudioFFTPlan_;
};

}  // namespace bm
