// Chooses and runs the audio noise reduction.
#include "demod/audio_noise_reduction.h"

#include <cmath>

namespace bm {

// Settings cross threads through two atomics; each block then rereads them and goes through one
// reducer, or stays untouched while reduction is off.
void AudioNoiseReduction::update(bool on, float level, int mode) {
    nrMode_.store(mode, std::memory_order_relaxed);
    if (on && mode != kSpectralMode) {
        if (!noiseReduction_.isConfigured()) noiseReduction_.configure(kLmsTaps, kLmsDelay, level);
        else noiseReduction_.updateLevel(level);
    }
    // Stored last with release: a thread whose acquire load sees this value also sees the mode and
    // LMS setup above.
    nrEnabled_.store(on, std::memory_order_release);
}

void AudioNoiseReduction::process(float* audio, std::size_t count, double audioRate) {
    if (!enabled()) {
        spectralNR_.reset();
        return;
    }
    if (mode() == kSpectralMode) {
        // Whole hertz, so 44 100.5 matches a reducer built for 44 100 instead of rebuilding it
        // every block.
        const int rate = static_cast<int>(std::floor(audioRate));
        if (rate < 1) return;
        if (!spectralNR_ || spectralNR_->audioRate != rate) {
            spectralNR_ = std::make_unique<SpectralNR>(kSpectralFftSize, rate);
            spectralNR_->reset();
        }
        spectralNR_->process(audio, count);
    } else if (noiseReduction_.isConfigured()) {
        noiseReduction_.process(audio, count);
    }
}

}  // namespace bm
