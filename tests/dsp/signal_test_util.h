#pragma once
// Small signal helpers shared by the DSP tests.

#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

namespace bm::testsignal {

// Interleaved complex tone amplitude·e^(j(2π f n / fs + phase)).
inline std::vector<float> complexTone(int64_t count, double freqHz, double sampleRate,
                                      double amplitude = 1.0, double phase = 0.0) {
    std::vector<float> v(static_cast<size_t>(2 * count));
    for (int64_t n = 0; n < count; ++n) {
        const double a = 2.0 * M_PI * freqHz * double(n) / sampleRate + phase;
        v[size_t(2 * n)] = static_cast<float>(amplitude * std::cos(a));
        v[size_t(2 * n + 1)] = static_cast<float>(amplitude * std::sin(a));
    }
    return v;
}

// RMS magnitude of complex samples [from, to) of an interleaved buffer.
inline double rmsMagnitude(const std::vector<float>& v, int64_t from, int64_t to) {
    double sum = 0;
    for (int64_t n = from; n < to; ++n) {
        const double i = v[size_t(2 * n)], q = v[size_t(2 * n + 1)];
        sum += i * i + q * q;
    }
    return std::sqrt(sum / double(to - from));
}

inline double magnitudeAt(const std::vector<float>& v, int64_t n) {
    return std::hypot(double(v[size_t(2 * n)]), double(v[size_t(2 * n + 1)]));
}

inline double toDb(double amplitude) { return 20.0 * std::log10(amplitude); }

}  // namespace bm::testsignal
