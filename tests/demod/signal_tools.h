/*
 * Generates test tones and noise, and measures the frequency, level and signal-to-noise ratio of
 * what a demodulator returns. The functions keep no state between calls, and noise comes from an
 * explicit seed, so a test sees the same samples on each run with the same library.
 */
#pragma once
// Synthetic signals and measurements for the demodulator tests.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <random>
#include <span>
#include <vector>

namespace bmtest {

inline constexpr double kTwoPi = 2.0 * std::numbers::pi;

// Complex tone at `freqHz`, interleaved I/Q.
inline std::vector<float> toneIQ(std::size_t n, double rate, double freqHz, double amp = 0.5, double phase0 = 0) {
    std::vector<float> iq(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        // Phase is computed from the index, not accumulated, so rounding does not build up; a
        // negative frequency rotates the other way.
        const double ph = phase0 + kTwoPi * freqHz * static_cast<double>(i) / rate;
        iq[2 * i] = static_cast<float>(amp * std::cos(ph));
        iq[2 * i + 1] = static_cast<float>(amp * std::sin(ph));
    }
    return iq;
}

inline std::vector<float> tone(std::size_t n, double rate, double freqHz, double amp, double phase0 = 0) {
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i)
        x[i] = static_cast<float>(amp * std::sin(phase0 + kTwoPi * freqHz * static_cast<double>(i) / rate));
    return x;
}

// Adds white Gaussian noise of standard deviation `sigma` to every value.
inline void addNoise(std::vector<float>& x, double sigma, std::uint32_t seed = 1) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> nd(0.0, sigma);
    // On interleaved I/Q each component gets its own draw, so the noise power per complex sample
    // is 2*sigma^2.
    for (auto& v : x) v = static_cast<float>(v + nd(gen));
}

// Least-squares fit of a sinusoid at `freqHz`: amplitude and the power of what is left.
struct ToneFit {
    double amplitude = 0;
    double residualPower = 0;
    // A sine has power amplitude^2 / 2: amplitude 0.5 with residual 0.00125 gives 0.125 / 0.00125
    // = 100, or 20 dB. The floor keeps a perfect fit finite.
    double snrDb() const { return 10.0 * std::log10((amplitude * amplitude / 2.0) / std::max(residualPower, 1e-30)); }
};

inline ToneFit fitTone(std::span<const float> x, double rate, double freqHz) {
    double cc = 0, ss = 0, cs = 0, xc = 0, xs = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double ph = kTwoPi * freqHz * static_cast<double>(i) / rate;
        const double c = std::cos(ph), s = std::sin(ph);
        cc += c * c;
        ss += s * s;
        cs += c * s;
        xc += x[i] * c;
        xs += x[i] * s;
    }
    // Solving the full 2x2 system keeps the fit exact when the span is not a whole number of
    // periods. It needs a frequency strictly between 0 and rate / 2, otherwise the determinant
    // vanishes.
    const double det = cc * ss - cs * cs;
    const double a = (xc * ss - xs * cs) / det;
    const double b = (xs * cc - xc * cs) / det;
    double res = 0, mean = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double ph = kTwoPi * freqHz * static_cast<double>(i) / rate;
        const double e = x[i] - (a * std::cos(ph) + b * std::sin(ph));
        // Any offset or harmonic stays in the residual and lowers the ratio.
        res += e * e;
        mean += e;
    }
    (void)mean;
    ToneFit f;
    f.amplitude = std::hypot(a, b);
    f.residualPower = res / static_cast<double>(x.size());
    return f;
}

// Frequency of a clean real tone from its interpolated rising zero crossings.
inline double zeroCrossingFrequency(std::span<const float> x, double rate) {
    double first = -1, last = -1;
    int crossings = 0;
    for (std::size_t i = 1; i < x.size(); ++i) {
        if (x[i - 1] < 0 && x[i] >= 0) {
            // Linear interpolation: from -0.2 to 0.3 the crossing lies 0.4 of a sample after the
            // earlier one.
            const double t = static_cast<double>(i - 1) + x[i - 1] / (x[i - 1] - x[i]);
            if (first < 0) first = t;
            else ++crossings;
            last = t;
        }
    }
    // The first crossing only starts the clock, so fewer than two give 0; 10 periods over 480
    // samples at 48000 give 1000 Hz.
    if (crossings < 1) return 0;
    return crossings * rate / (last - first);
}

inline double rms(std::span<const float> x) {
    double s = 0;
    for (float v : x) s += static_cast<double>(v) * v;
    return x.empty() ? 0 : std::sqrt(s / static_cast<double>(x.size()));
}

inline double mean(std::span<const float> x) {
    double s = 0;
    for (float v : x) s += v;
    return x.empty() ? 0 : s / static_cast<double>(x.size());
}

}  // namespace bmtest
