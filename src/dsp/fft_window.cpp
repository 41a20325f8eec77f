/*
 * Computes FFT window coefficients. makeWindow picks the formula: three types go through a cosine
 * sum in double precision with divisor n, four through generalizedCosineWindow with a coefficient
 * table, and the rest are filled in place. Nothing is kept between calls, so each call returns a
 * fresh vector.
 */
#include "dsp/fft_window.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace bm {

namespace {

constexpr float kTwoPiF = 6.283185f;

// Periodic a0 − a1 cos(2πi/n) + a2 cos(4πi/n).
std::vector<float> periodicCosine(int n, double a0, double a1, double a2) {
    // n must be at least 1, which makeWindow checks first; a negative n would turn into a huge
    // size here.
    std::vector<float> w(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        // Dividing by n leaves out the point that would repeat the first: Hann with n = 4 gives 0,
        // 0.5, 1, 0.5.
        const double x = 2.0 * M_PI * double(i) / double(n);
        w[size_t(i)] = static_cast<float>(a0 - a1 * std::cos(x) + a2 * std::cos(2.0 * x));
    }
    return w;
}

// Modified Bessel function of order 0 by its power series, in single precision.
float besselI0(float x) {
    const float q = (x / 2.0f) * (x / 2.0f);
    float sum = 1.0f;
    float term = 1.0f;
    for (int k = 1; k <= 25; ++k) {
        // Term k is q^k/(k!)², made from the one before. For x = 9, q is 20.25, so terms grow up
        // to k = 4 and then shrink, ending the loop well before the cap of 25.
        term *= q / float(k * k);
        sum += term;
        if (term < 1e-10f * sum) break;
    }
    return sum;
}

}  // namespace

std::vector<float> generalizedCosineWindow(int n, std::span<const float> coeffs) {
    std::vector<float> w(static_cast<size_t>(std::max(n, 0)), 1.0f);
    // Returning here also keeps the divisor n − 1 from being 0.
    if (n < 2) return w;  // a single point has no shape
    const float denom = float(n - 1);
    for (int i = 0; i < n; ++i) {
        float v = 0.0f;
        for (size_t k = 0; k < coeffs.size(); ++k) {
            const float term = coeffs[k] * std::cos(kTwoPiF * float(k) * float(i) / denom);
            v += (k % 2 == 0) ? term : -term;
        }
        w[size_t(i)] = v;
    }
    return w;
}

std::vector<float> makeWindow(WindowType type, int n) {
    if (n < 1) return {};
    // Each table sums to about 1, the value at the middle of an odd-length window, where the
    // alternating signs and the cosines cancel.
    static constexpr std::array<float, 4> blackmanHarris{0.35875f, 0.48829f, 0.14128f, 0.01168f};
    static constexpr std::array<float, 4> blackmanNuttall{0.3635819f, 0.4891775f, 0.1365995f,
                                                          0.0106411f};
    static constexpr std::array<float, 4> nuttall{0.355768f, 0.487396f, 0.144232f, 0.012604f};
    static constexpr std::array<float, 5> flatTop{0.21557895f, 0.41663158f, 0.277263158f,
                                                  0.083578947f, 0.006947368f};
    switch (type) {
        case WindowType::rectangular: return std::vector<float>(size_t(n), 1.0f);
        case WindowType::hann: return periodicCosine(n, 0.5, 0.5, 0.0);
        case WindowType::hamming: return periodicCosine(n, 0.54, 0.46, 0.0);
        case WindowType::blackman: return periodicCosine(n, 0.42, 0.5, 0.08);
        case WindowType::blackmanHarris: return generalizedCosineWindow(n, blackmanHarris);
        case WindowType::blackmanNuttall: return generalizedCosineWindow(n, blackmanNuttall);
        case WindowType::nuttall: return generalizedCosineWindow(n, nuttall);
        case WindowType::flatTop: return generalizedCosineWindow(n, flatTop);
        case WindowType::kaiser: {
            std::vector<float> w(size_t(n), 1.0f);
            if (n < 2) return w;
            const float beta = 9.0f;
            const float i0Beta = besselI0(beta);
            for (int i = 0; i < n; ++i) {
                // t runs from −1 to 1, so the window rises from 1/I0(9), about 0.0009, to 1 in the
                // middle. The max keeps a rounding error below 0 out of the square root, which
                // would return NaN.
                const float t = 2.0f * float(i) / float(n - 1) - 1.0f;
                w[size_t(i)] = besselI0(beta * std::sqrt(std::max(0.0f, 1.0f - t * t))) / i0Beta;
            }
            return w;
        }
        case WindowType::gaussian: {
            std::vector<float> w(size_t(n), 1.0f);
            if (n < 2) return w;
            const float c = float(n - 1) / 2.0f;
            // The end points lie 2.5 sigma from the centre, where the window is exp(−3.125), about
            // 0.044.
            const float sigma = 0.4f * c;
            for (int i = 0; i < n; ++i) {
                const float z = (float(i) - c) / sigma;
                w[size_t(i)] = std::exp(-0.5f * z * z);
            }
            return w;
        }
    }
    return std::vector<float>(size_t(n), 1.0f);
}

}  // namespace bm
