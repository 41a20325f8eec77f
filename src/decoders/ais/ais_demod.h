#pragma once
// One AIS channel: mix to zero, two decimating FIR stages, frequency discriminator, DC tracker,
// Gaussian matched filter, then eight timing phases each with NRZI decoding and an HDLC framer.
// GMSK 9600 bit/s, BT 0.4. Runs on the AIS processor's thread only; no lock.

#include "decoders/ais/ais_fir_decimator.h"
#include "decoders/ais/ais_hdlc_framer.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bm {

class AISDemod final {
public:
    static constexpr double baudRate = 9600;         // symbols per second
    static constexpr double channelSpacing = 25000;  // Hz
    static inline int phaseCount = 8;                // timing phases
    static inline double dcCornerHz = 20;            // DC tracker corner, Hz

    // inputRate in S/s (>= 96000 in use); offsetHz: the channel's offset from the tuned centre.
    AISDemod(double inputRate, double offsetHz, char channel);
    AISDemod(const AISDemod&) = delete;
    AISDemod& operator=(const AISDemod&) = delete;

    // Interleaved I, Q floats (scale ±1); calls onFrame for each completed frame, in order.
    void process(const float* iq, size_t complexSamples);

    // "195-tap pre, 137-tap channel, 75000 Hz, 7.8125 sps" for the processor's start log.
    std::string filterDescription() const;

    char channel;
    double workingRate;
    double samplesPerSymbol;
    double ncoPhase = 0.0;  // the mixer's phase at the next sample, radians in [-pi, pi]
    double ncoStep;
    std::optional<AISFIRDecimator> preDecim;
    AISFIRDecimator chanFilter;
    float lastI = 0.0f, lastQ = 0.0f;
    float dcEstimate = 0.0f;
    float dcAlpha;

    // Burst acquisition of the DC estimate. The tracker alone follows the noise between bursts
    // and the unbalanced runs of the data, so a burst would start with whatever offset the noise
    // left and drift on its own content: instead the estimate is set from the training sequence
    // (balanced, period four symbols) at each burst's start and held nearly still to its end.
    enum class BurstState : uint8_t { idle, training, inBurst };
    BurstState burstState = BurstState::idle;
    float burstPower = 0.0f;   // |z(n) z*(n-1)| averaged over about one symbol
    float floorPower = 0.0f;   // follows burstPower down within symbols, up only over many
    float onsetFloor = 0.0f;   // floorPower just before the current burst began
    float onsetPower = 0.0f;   // burstPower where the training was taken to begin, then its mean
    int64_t burstCountdown = 0;
    double trainingSum = 0.0, trainingWeight = 0.0;
    std::vector<float> mfTaps;
    std::vector<float> mfHist;
    size_t mfPos = 0;
    std::vector<double> phaseAcc;
    std::vector<uint8_t> prevBit;
    std::vector<bool> havePrev;
    std::vector<std::unique_ptr<AISHDLCFramer>> framers;
    int64_t symbolCount = 0;
    double frequencyOffsetHz = 0.0;
    std::function<void(const std::vector<uint8_t>&)> onFrame;

private:
    void slice(float a, float b);
    void trackBurst(float power, float v);
    void startTraining();

    // The mixer turns a unit phasor by ncoStep each sample (products instead of a sine and a
    // cosine), in chunks of kMixChunk samples; at the start of each chunk it is set back to unit
    // length, where the rounding of the products has moved it by far less than float resolution.
    static constexpr size_t kMixChunk = 1024;
    static constexpr size_t kMixLanes = 4;
    double phasorRe_ = 1.0, phasorIm_ = 0.0;
    double stepRe_, stepIm_;

    float powerAlpha, floorRise, floorFall;
    int64_t trainingSkip, trainingLength, maxBurstSamples;
};

}  // namespace bm
