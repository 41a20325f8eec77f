/*
 * Shifts a block of int16 samples in frequency, in place: they become floats within ±1, pass
 * through the oscillator and are scaled back. The oscillator is kept between calls, so blocks must
 * come in stream order.
 */
#include "files/iq_doppler_corrector.h"

#include <algorithm>
#include <cmath>

namespace bm {

IQDopplerCorrector::IQDopplerCorrector(double sampleRate, std::weak_ptr<const DopplerSettings> settings)
    : sampleRate_(sampleRate), settings_(std::move(settings)) {}

void IQDopplerCorrector::process(int16_t* samples, int64_t complexSamples) {
    auto settings = settings_.lock();
    if (!settings) return;
    const double offset = settings->offsetHz.load(std::memory_order_relaxed);
    const double rate = settings->rateHzPerSec.load(std::memory_order_relaxed);
    // A NaN or infinite setting would spoil the samples, so the block passes unchanged.
    if (!std::isfinite(offset) || !std::isfinite(rate)) return;
    if ((offset == 0 && rate == 0) || !(sampleRate_ > 0) || complexSamples <= 0) return;
    const size_t values = static_cast<size_t>(complexSamples) * 2;
    if (floatScratch_.size() < values) floatScratch_.resize(values);
    float* f = floatScratch_.data();
    for (size_t i = 0; i < values; ++i) f[i] = static_cast<float>(samples[i]) * (1.0f / 32768.0f);
    nco_.apply(f, complexSamples, sampleRate_, offset, rate);
    for (size_t i = 0; i < values; ++i) {
        // A value rotated to +1.0 would become 32768, one more than int16 holds.
        const float v = std::clamp(f[i] * 32768.0f, -32768.0f, 32767.0f);
        samples[i] = static_cast<int16_t>(v);  // truncation toward zero
    }
}

}  // namespace bm
