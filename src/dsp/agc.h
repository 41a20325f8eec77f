#pragma once
// Automatic gain control of the demodulator: keeps a complex channel's level constant, with a
// 15 ms look-ahead so the gain falls before a sudden strong signal reaches the output. Levels
// are log10 amplitudes (20 × value = dB relative to 1.0).

#include "dsp/parameter_handoff.h"

#include <cstdint>
#include <memory>

namespace bm {

struct AGCParameters {
    bool agcOn = true;
    bool useHang = false;
    int threshold = -100;  // knee [dB]
    int manualGain = 30;   // [dB], used when agcOn is false
    int slope = 0;         // slope above the knee [%]
    int decay = 200;       // decay time [ms], >= 0
    float sampleRate = 100;  // [samples/s], > 0 and finite
    bool operator==(const AGCParameters&) const = default;
};

class AGC {
public:
    static constexpr int bufferSize = 2048;

    AGC();

    // Processing thread (or before processing starts). Returns false, logs and changes nothing
    // for a sample rate that is not positive and finite or a negative decay time. Identical
    // values are a no-op; a new sample rate clears the running state.
    bool setParameters(bool agcOn, bool useHang, int threshold, int manualGain, int slope,
                       int decay, float sampleRate);
    bool setParameters(const AGCParameters& p);
    // Any thread: applied at the start of the next processData.
    void requestParameters(const AGCParameters& p) { handoff_.post(p); }

    // `length` interleaved complex samples in and out; inData may equal outData.
    void processData(int64_t length, const float* inData, float* outData);

    // Read by tests and status displays (processing thread).
    int delaySamples() const { return delaySamples_; }
    int windowSamples() const { return windowSamples_; }
    int hangTime() const { return hangTime_; }
    float manualAgcGain() const { return manualAgcGain_; }
    float fixedGain() const { return fixedGain_; }
    float knee() const { return knee_; }
    float attackAve() const { return attackAve_; }
    float decayAve() const { return decayAve_; }
    float peak() const { return peak_; }
    AGCParameters parameters() const { return params_; }

private:
    void clearRunningState();

    AGCParameters params_;
    bool configured_ = false;
    float manualAgcGain_ = 0;
    float decayAve_ = -5;
    float attackAve_ = -5;
    float attackRiseAlpha_ = 0;
    float attackFallAlpha_ = 0;
    float decayRiseAlpha_ = 0;
    float decayFallAlpha_ = 0;
    float fixedGain_ = 0;
    float knee_ = 0;
    float gainSlope_ = 0;
    float peak_ = -8;
    std::unique_ptr<float[]> sigDelayBufI_;
    std::unique_ptr<float[]> sigDelayBufQ_;
    std::unique_ptr<float[]> magBuf_;
    int sigDelayPtr_ = 0;
    int magBufPos_ = 0;
    int delaySamples_ = 0;
    int windowSamples_ = 0;
    int hangTime_ = 0;
    int hangTimer_ = 0;
    ParameterHandoff<AGCParameters> handoff_;
};

}  // namespace bm
