#pragma once
// A receiver stand-in for the demodulation thread's tests: continuous complex baseband at a
// given rate, envelope and instantaneous frequency, cut into 16-bit I/Q packets as a back-end
// writes them into its ring.

#include <cmath>
#include <cstdint>
#include <functional>
#include <numbers>
#include <vector>

namespace bmtest {

class IQSource {
public:
    IQSource(double rate, std::function<double(double)> envelope, std::function<double(double)> frequencyHz)
        : rate_(rate), envelope_(std::move(envelope)), frequency_(std::move(frequencyHz)) {}

    // The next `complexCount` samples as interleaved int16 I/Q (full scale 32767).
    std::vector<std::int16_t> next(std::size_t complexCount) {
        std::vector<std::int16_t> out(2 * complexCount);
        for (std::size_t i = 0; i < complexCount; ++i, ++index_) {
            const double t = static_cast<double>(index_) / rate_;
            const double a = envelope_(t) * 32767.0;
            out[2 * i] = static_cast<std::int16_t>(std::lround(a * std::cos(phase_)));
            out[2 * i + 1] = static_cast<std::int16_t>(std::lround(a * std::sin(phase_)));
            phase_ = std::fmod(phase_ + 2 * std::numbers::pi * frequency_(t) / rate_, 2 * std::numbers::pi);
        }
        return out;
    }

private:
    double rate_;
    std::function<double(double)> envelope_, frequency_;
    double phase_ = 0;
    std::int64_t index_ = 0;
};

}  // namespace bmtest
