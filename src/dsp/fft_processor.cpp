#include "dsp/fft_processor.h"

#include "dsp/fft_window.h"
#include "dsp/simd_clones.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace bm {

namespace {

constexpr float kPowerFloor = 1e-20f;
constexpr int32_t kPowerFloorBits = std::bit_cast<int32_t>(kPowerFloor);

// 10·log10(p) for a normal positive float, within 2e-6 dB, without division or branches, so
// that the loops below vectorise: the library logarithm would cost more than the transform.
inline float powerDb(float p) {
    // p = m · 2^e with m in [√½, √2), split on the bits of √½; then
    // ln(m) = x − x²/2 + x³·P(x) with x = m − 1 and P fitted over that range.
    constexpr uint32_t kSqrtHalfBits = 0x3f3504f3u;
    const uint32_t bits = std::bit_cast<uint32_t>(p) - kSqrtHalfBits;
    const int32_t e = static_cast<int32_t>(bits) >> 23;
    const float x = std::bit_cast<float>((bits & 0x007fffffu) + kSqrtHalfBits) - 1.0f;
    const float z = x * x;
    float y = 0.111995515f;
    y = y * x - 0.183959847f;
    y = y * x + 0.205874082f;
    y = y * x - 0.249462921f;
    y = y * x + 0.333128530f;
    const float lnM = x + (y * x * z - 0.5f * z);
    return 4.3429448f * (float(e) * 0.69314718f + lnM);
}

// Levels of `count` bins into `out`.
BM_SIMD_CLONES("avx512f", "avx2", "default")
void binLevels(const float* __restrict bins, float* __restrict out, int count, float norm) {
    for (int k = 0; k < count; ++k) {
        const float p = bins[2 * k] * bins[2 * k] + bins[2 * k + 1] * bins[2 * k + 1];
        // The floor as an integer maximum (p >= 0, so the bit patterns order like the
        // values): a float comparison here would keep the loop from vectorising.
        int32_t bits = std::bit_cast<int32_t>(p);
        bits = bits < kPowerFloorBits ? kPowerFloorBits : bits;
        out[k] = powerDb(std::bit_cast<float>(bits)) - norm;
    }
}

BM_SIMD_CLONES("avx512f", "avx2", "default")
void applyWindow(const float* __restrict in, const float* __restrict win, float* __restrict out,
                 int count) {
    for (int i = 0; i < count; ++i) {
        out[2 * i] = in[2 * i] * win[i];
        out[2 * i + 1] = in[2 * i + 1] * win[i];
    }
}

}  // namespace

FFTProcessor::FFTProcessor(int fftSize) : random_(std::random_device{}()) {
    setupFFT(fftSize, WindowType::hann);
}

void FFTProcessor::setupFFT(int size, WindowType windowType) {
    fftSetup_ = FFTWPlan();
    fftSize_ = std::max(size, 0);
    log2n_ = fftSize_ > 0 ? unsigned(std::bit_width(unsigned(fftSize_)) - 1) : 0;
    currentWindowType_ = windowType;
    work_ = makeComplexBuffer(size_t(fftSize_));
    planMeasured_ = false;
    if (work_ && fftSize_ > 0) {
        wisdomSeen_ = FFTWWisdom::generation();
        fftSetup_ = FFTWWisdom::planFromWisdom(fftSize_, work_.get(), work_.get(), FFTW_FORWARD);
        planMeasured_ = static_cast<bool>(fftSetup_);
        if (!fftSetup_) {
            fftSetup_ = FFTWPlan(fftSize_, work_.get(), work_.get(), FFTW_FORWARD, plannerFlagsFor(fftSize_));
            FFTWWisdom::requestMeasure(fftSize_, FFTW_FORWARD, true);
        }
    }
    window_ = makeWindow(windowType, fftSize_);
    if (work_) std::memset(work_.get(), 0, sizeof(fftwf_complex) * size_t(fftSize_));
}

void FFTProcessor::takeMeasuredPlan() {
    const uint64_t g = FFTWWisdom::generation();
    if (planMeasured_ || g == wisdomSeen_ || !fftSetup_) return;
    switch (FFTWWisdom::upgrade(fftSetup_, fftSize_, work_.get(), work_.get(), FFTW_FORWARD)) {
        case FFTWWisdom::Upgrade::done: planMeasured_ = true; [[fallthrough]];
        case FFTWWisdom::Upgrade::notInWisdom: wisdomSeen_ = g; break;
        case FFTWWisdom::Upgrade::busy: break;  // a measurement runs: next block
    }
}

bool FFTProcessor::transform(const float* samples, int count, WindowType windowType) {
    if (count != fftSize_ || windowType != currentWindowType_) setupFFT(count, windowType);
    if (!fftSetup_) return false;
    takeMeasuredPlan();
    applyWindow(samples, window_.data(), reinterpret_cast<float*>(work_.get()), fftSize_);
    fftSetup_.execute();
    return true;
}

std::vector<float> FFTProcessor::processIQ(const float* samples, int count,
                                           WindowType windowType) {
    if (!transform(samples, count, windowType)) {
        return std::vector<float>(size_t(fftSize_), emptyLevelDb);
    }
    const int n = fftSize_;
    std::vector<float> result(static_cast<size_t>(n));
    const int64_t nn = int64_t(n) * int64_t(n);
    const float norm = 10.0f * std::log10(float(nn));
    const float* bins = reinterpret_cast<const float*>(work_.get());
    // Bin k goes to index (k + n/2) mod n: the negative frequencies first.
    const int half = n / 2;
    const int firstPart = n - half;
    binLevels(bins, result.data() + half, firstPart, norm);
    binLevels(bins + 2 * firstPart, result.data(), half, norm);
    return result;
}

FFTProcessor::ComplexBins FFTProcessor::processIQComplex(const float* samples, int count,
                                                         WindowType windowType) {
    ComplexBins bins;
    const bool ok = transform(samples, count, windowType);
    bins.real.assign(size_t(fftSize_), 0.0f);
    bins.imag.assign(size_t(fftSize_), 0.0f);
    if (!ok) return bins;
    const fftwf_complex* w = work_.get();
    for (int k = 0; k < fftSize_; ++k) {
        bins.real[size_t(k)] = w[k][0];
        bins.imag[size_t(k)] = w[k][1];
    }
    return bins;
}

std::vector<float> FFTProcessor::generateTestSpectrum(int fftSize, double sampleRate,
                                                      double centerFreq, double& phase,
                                                      WindowType windowType) {
    (void)centerFreq;
    if (fftSize != fftSize_ || windowType != currentWindowType_) setupFFT(fftSize, windowType);
    const int n = std::max(fftSize, 0);
    testBlock_.resize(size_t(2 * n));
    const double w1 = 2.0 * M_PI * 100000.0 / sampleRate;
    const double w2 = 2.0 * M_PI * 200000.0 / sampleRate;
    std::uniform_real_distribution<float> noise(-0.001f, std::nextafter(0.001f, 1.0f));
    // Two phasors turned a step a sample in place of two sincos a sample (those were most of the
    // main thread's time on the test signal), set exactly again every kAnchor samples so that
    // rounding cannot build up: the samples match the sincos ones to about 1e-13.
    constexpr int kAnchor = 512;
    const double s1 = std::sin(w1), c1 = std::cos(w1), s2 = std::sin(-w2), c2 = std::cos(-w2);
    for (int i0 = 0; i0 < n; i0 += kAnchor) {
        const double t1 = phase + w1 * double(i0);
        const double t2 = 2.1 * phase - w2 * double(i0);
        double re1 = std::cos(t1), im1 = std::sin(t1), re2 = std::cos(t2), im2 = std::sin(t2);
        for (int i = i0; i < std::min(n, i0 + kAnchor); ++i) {
            const float u1 = noise(random_);
            const float u2 = noise(random_);
            testBlock_[size_t(2 * i)] = u1 + static_cast<float>(0.707 * re1 + 0.05 * re2);
            testBlock_[size_t(2 * i + 1)] = u2 + static_cast<float>(0.707 * im1 + 0.05 * im2);
            const double r1 = re1 * c1 - im1 * s1, r2 = re2 * c2 - im2 * s2;
            im1 = re1 * s1 + im1 * c1;
            im2 = re2 * s2 + im2 * c2;
            re1 = r1;
            re2 = r2;
        }
    }
    phase = std::fmod(phase + w1 * double(n), 2.0 * M_PI);
    return processIQ(testBlock_.data(), n, windowType);
}

}  // namespace bm
