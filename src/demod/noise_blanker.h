#pragma once
// Impulse blankers on the raw input I/Q: NB1 zeroes a short window when one sample stands far
// above its recent average; NB2 fades out with a raised-cosine edge, holds at zero while
// impulses continue, and fades back in. Pure block processor, in place.

#include "state/processing_enums.h"

#include <cstddef>
#include <vector>

namespace bm {

class NoiseBlanker {
public:
    // Prepares and clears both blankers for I/Q at `sampleRate` (S/s); threshold 0…100, larger
    // blanks more readily. Logs the NB2 figures. A rate that is not positive and finite counts
    // as 0 (smallest blankers), a threshold that is not finite as 0.
    void setup(NBMode mode, float threshold, double sampleRate);

    NBMode mode() const { return nbMode; }

    // Runs the selected blanker (off: nothing; nb1: NB1; any other value: NB2) over `count` complex samples (interleaved I/Q) in place.
    void process(float* iq, std::size_t count);

    void processNB1(float* iq, std::size_t count);
    void processNB2(float* iq, std::size_t count);

    // Figures of the last set-up, for callers and tests.
    NBMode nbMode = NBMode::off;
    float nbThreshold = 50;
    float nb1Width = 2;  // µs
    int nb1WidthSamples = 1;
    int nb1DelaySamples = 1;
    int nb1MagSamples = 1;
    float nb1Ratio = 1;
    double nb2SampleRate = 0;
    int nb2DlineSize = 0;
    int nb2TransCount = 0;
    int nb2HangCount = 0;
    int nb2AdvCount = 0;
    float nb2Threshold = 5;
    double nb2BackMult = 0;
    double nb2OmBackMult = 0;

private:
    // NB1
    std::vector<float> nb1DelayBuf_;  // complex entries
    std::vector<float> nb1MagBuf_;
    int nb1Dptr_ = 0, nb1Mptr_ = 0;
    int nb1BlankCounter_ = 0;
    float nb1MagAveSum_ = 0;

    // NB2
    static constexpr std::size_t kNB2DlineEntries = 2048;
    std::vector<float> nb2Dline_;  // complex entries
    std::vector<float> nb2Wave_;
    int nb2State_ = 0;
    int nb2InIdx_ = 0, nb2OutIdx_ = 0;
    double nb2Avg_ = 1;
    float nb2Power_ = 1;
    int nb2Count_ = 0;
    int nb2Dtime_ = 0, nb2Htime_ = 0, nb2Itime_ = 0, nb2Atime_ = 0;
    float nb2Coef_ = 0;
};

}  // namespace bm
