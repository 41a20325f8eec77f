#include "dsp/fract_resampler.h"

#include "dsp/simd_clones.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace bm {

namespace {

constexpr int64_t kTableLength = int64_t(FractResampler::kernelTaps) * FractResampler::pointsPerSample;

// Blackman–Harris windowed sinc, zero crossings at whole input samples.
double kernelValue(int64_t i) {
    const int64_t centre = kTableLength / 2;
    if (i == centre) return 1.0;
    const double x = double(i - centre) * M_PI / FractResampler::pointsPerSample;
    const double a = 2.0 * M_PI * double(i) / double(kTableLength);
    const double w = 0.35875 - 0.48829 * std::cos(a) + 0.14128 * std::cos(2 * a) -
                     0.01168 * std::cos(3 * a);
    return w * std::sin(x) / x;
}

// One output: the 28 kernel values of its phase against the 28 window samples. Four partial
// sums, combined pairwise, break the chain of additions and map onto vector lanes without
// reordering any of them; built for AVX2 as well, picked by the loader.
BM_SIMD_CLONES("avx2", "default")
double dot28(const double* __restrict h, const float* __restrict x) {
    double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    for (int j = 0; j < FractResampler::kernelTaps; j += 4) {
        s0 += h[j] * double(x[j]);
        s1 += h[j + 1] * double(x[j + 1]);
        s2 += h[j + 2] * double(x[j + 2]);
        s3 += h[j + 3] * double(x[j + 3]);
    }
    return (s0 + s1) + (s2 + s3);
}

}  // namespace

FractResampler::FractResampler(int64_t maxInputSize)
    : sincTable(new double[size_t(pointsPerSample + 1) * kernelTaps]),
      inputBuf(new float[size_t(std::max<int64_t>(maxInputSize, 0) + kernelTaps + 1)]()),
      inputBufSize(std::max<int64_t>(maxInputSize, 0) + kernelTaps + 1) {
    for (int64_t p = 0; p <= pointsPerSample; ++p) {
        for (int64_t j = 1; j <= kernelTaps; ++j) {
            sincTable[size_t(p * kernelTaps + j - 1)] = kernelValue(j * pointsPerSample - p);
        }
    }
}

double FractResampler::kernelAt(int64_t offsetPoints) const {
    if (offsetPoints < 0 || offsetPoints > kTableLength) return 0.0;
    return kernelValue(offsetPoints);
}

void FractResampler::reset() {
    std::fill(inputBuf.get(), inputBuf.get() + inputBufSize, 0.0f);
    floatTime_ = 0.0;
}

int64_t FractResampler::resample(const float* input, int64_t inputCount, float* output,
                                 int64_t outputCapacity, double rate) {
    if (inputCount < 1 || !(rate > 0.0) || !std::isfinite(rate) || capacity() < 1) return 0;
    const int64_t n = std::min(inputCount, capacity());
    float* buf = inputBuf.get();
    std::memcpy(buf + kernelTaps, input, sizeof(float) * size_t(n));

    double t = floatTime_;
    int64_t out = 0;
    const double* table = sincTable.get();
    while (t < double(n)) {
        if (out >= outputCapacity) {
            // Caller's buffer full: skip the outputs left, keeping their timing.
            t += std::ceil((double(n) - t) / rate) * rate;
            if (t < double(n)) t += rate;  // rounding
            if (!(t >= double(n))) t = double(n);  // a rate too small to step past n
            break;
        }
        const int64_t k = static_cast<int64_t>(t);
        const double mu = t - double(k);  // 0 <= mu < 1
        const int64_t p = std::min<int64_t>(static_cast<int64_t>(std::ceil(mu * pointsPerSample)),
                                            pointsPerSample);
        output[out++] = static_cast<float>(dot28(table + p * kernelTaps, buf + k + 1));
        t += rate;
    }
    floatTime_ = std::isfinite(t) ? std::max(t - double(n), 0.0) : 0.0;
    // The newest 28 window samples become the history, also after a block shorter than that.
    std::memmove(buf, buf + n, sizeof(float) * kernelTaps);
    return out;
}

}  // namespace bm
