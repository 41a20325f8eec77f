#pragma once
// The all-mode demodulator (FM, AM, USB, LSB, CW, SAM). From interleaved I/Q at the input rate
// it moves the channel to zero frequency, halves the rate through the CIC3/half-band ladder,
// filters the passband, applies AGC, detects, de-emphasises wide FM and halves the audio rate
// until it is at most 96 kHz. A pure block processor: `process` runs on the demodulation
// thread; the update operations may come from the main thread between or during blocks.

#include "demod/audio_halving.h"
#include "demod/decimation_ladder.h"
#include "demod/detectors.h"
#include "demod/frequency_shifter.h"
#include "demod/noise_blanker.h"
#include "demod/rds_decoder.h"
#include "dsp/agc.h"
#include "dsp/fast_fir.h"
#include "state/processing_enums.h"

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string_view>
#include <vector>

namespace bm {

class FMDemodulator {
public:
    enum class DemodType { fm = 0, am = 1, usb = 2, lsb = 3, cw = 4, sam = 5 };

    // nfm and wfm demodulate as fm; the other modes keep their name (off maps to fm).
    static DemodType typeFor(DemodMode mode);
    static std::string_view label(DemodType type);

    // Wide FM from this deviation (Hz): 75 µs de-emphasis.
    static constexpr double kWideFMDeviation = 50'000.0;

    // The channel filter hands on its output at least this often, so that audio and level
    // follow the input closely even in narrow channels (1024 samples at 15.6 kHz would be 65 ms).
    static constexpr double kMaxFilterBlockSeconds = 0.005;
    // Output block of the channel filter at `demodRate`: the largest power of two up to 1024
    // within kMaxFilterBlockSeconds (never below FastFIR::minOutputBlock).
    static int filterOutputBlockFor(double demodRate);

    FMDemodulator();

    // Chooses the ladder and sets every filter and detector. Rates in S/s, frequencies in Hz:
    // inputRate > 0; demodOffset of the channel from the input's centre; deviation (75 000 for
    // wide FM, 5 000 otherwise); bandwidth the ladder must keep (the larger of |loCut|, |hiCut|);
    // passband edges; CW pitch. A value that is not finite, or a rate or deviation that is not
    // positive, is refused (false) and the demodulator then yields no audio. Logs the set-up
    // line. Call before `process` runs.
    bool configure(double inputRate, double demodOffset, double deviation, double bandwidth, double loCut,
                   double hiCut, DemodType type, double cwPitch);

    // One block of `complexSampleCount` complex samples in; audio at outputSampleRate() out.
    // `into` must hold complexSampleCount / totalDecimation + maxAudioBurst() Floats. Returns
    // the number of audio samples written; 0 until the passband filter completes a block.
    std::size_t process(const float* iq, std::size_t complexSampleCount, float* into);

    // Any thread; the next block uses it.
    void updateOffset(double offsetHz) { demodOffset_.store(offsetHz, std::memory_order_relaxed); }

    // Any thread; never changes the AGC in the middle of a block.
    void updateAGC(bool agcOn, bool useHang, int threshold, int manualGain, int slope, int decay);

    // Any thread; prepares and clears both blankers for I/Q at `sampleRate`.
    void setupNoiseBlanker(NBMode mode, float threshold, double sampleRate);

    // Chirp tap: the passband-filtered channel at demodRate, before AGC. Any thread.
    void enableChirpTap(std::size_t capacity);
    void disableChirpTap();
    std::vector<float> chirpTapDrain();

    // Demodulation thread: the last block's filtered samples after AGC (interleaved), at most
    // maxComplexSamples of them; 0 before the first filter output.
    std::size_t copyLastFilteredIQ(float* into, std::size_t maxComplexSamples) const;

    // RDS texts (wide FM only; empty otherwise). Any thread.
    bool rdsEnabled() const { return rdsEnabled_; }
    std::string rdsStationName() const { return rds_.stationName(); }
    std::string rdsRadioText() const { return rds_.radioText(); }
    std::string rdsProgramType() const { return rds_.programType(); }
    std::string rdsCallSign() const { return rds_.callSign(); }
    const RdsDecoder& rds() const { return rds_; }

    static constexpr std::size_t maxAudioBurst() { return static_cast<std::size_t>(FastFIR::maxOutputBurst); }

    double inputSampleRate() const { return inputSampleRate_; }
    double outputSampleRate() const { return outputSampleRate_; }
    double demodRate() const { return demodRate_; }
    double demodOffset() const { return demodOffset_.load(std::memory_order_relaxed); }
    DemodType demodType() const { return demodType_; }
    float preAGCLevel() const { return preAGCLevel_; }
    std::size_t lastFIROutCount() const { return lastFIROutCount_; }
    int totalDecimation() const { return ladder_.totalDecimation(); }
    int audioDecimStages() const { return audioHalving_.stages(); }
    const std::vector<DecimStage>& stages() const { return ladder_.stages(); }
    bool deemphasisEnabled() const { return deemphasisEnabled_; }
    double ncoPhase() const { return shifter_.phase(); }
    const SamDetector& sam() const { return sam_; }

private:
    void detect(const float* iq, float* out, std::size_t k);

    bool configured_ = false;
    bool emptyPassband_ = false;  // LO at or past HI: the channel passes nothing
    double inputSampleRate_ = 2'000'000;
    double outputSampleRate_ = 62'500;
    std::atomic<double> demodOffset_{0};
    DemodType demodType_ = DemodType::fm;
    double maxDeviation_ = 5'000;
    double maxBandwidth_ = 7'500;
    double loCut_ = -7'500, hiCut_ = 7'500;
    double cwOffset_ = 700;
    double demodRate_ = 62'500;

    FrequencyShifter shifter_;
    DecimationLadder ladder_;
    AudioHalving audioHalving_;

    std::mutex blankerLock_;  // setupNoiseBlanker vs the blanker step of process
    NoiseBlanker blanker_;

    FastFIR fastFIR_;
    AGC agc_;  // updateAGC hands its parameters over at the next block
    std::vector<float> fastFIRBuf_;
    float preAGCLevel_ = 0;
    std::size_t lastFIROutCount_ = 0;

    std::mutex chirpLock_;
    bool chirpTapEnabled_ = false;
    std::vector<float> chirpTapBuf_;
    std::size_t chirpTapMaxSamples_ = 0;

    FmDiscriminator fm_;
    Deemphasis deemphasis_;
    bool rdsEnabled_ = false;
    RdsDecoder rds_;  // fed the discriminator output before de-emphasis
    bool deemphasisEnabled_ = false;
    AmDetector am_;
    SamDetector sam_;
};

}  // namespace bm
