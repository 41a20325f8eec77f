#pragma once
// Removes the current satellite Doppler shift from each recorded block before it is written, so
// a recording of a moving transmitter stays centred. Runs on the recorder's writer thread.

#include "dsp/doppler_nco.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace bm {

// The two Doppler settings as the main thread publishes them for worker threads.
struct DopplerSettings {
    std::atomic<double> offsetHz{0};      // Hz
    std::atomic<double> rateHzPerSec{0};  // Hz/s
};

class IQDopplerCorrector {
public:
    // sampleRate: the recording's rate in S/s. The settings are held weakly: once they are gone
    // blocks pass unchanged.
    IQDopplerCorrector(double sampleRate, std::weak_ptr<const DopplerSettings> settings);

    // Corrects complexSamples interleaved (I, Q) pairs in place; full scale ±32768, clipped.
    void process(int16_t* samples, int64_t complexSamples);
    void resetPhase() { nco_.resetPhase(); }

private:
    DopplerNCO nco_;
    double sampleRate_;
    std::weak_ptr<const DopplerSettings> settings_;
    std::vector<float> floatScratch_;  // grows to the largest block seen
};

}  // namespace bm
