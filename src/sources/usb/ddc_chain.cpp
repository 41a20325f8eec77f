#include "sources/usb/ddc_chain.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace bm {

namespace {
constexpr double twoPi = 6.283185307179586;
// The oscillator runs as a rotating phasor in double precision, re-anchored to the exact
// (wrapped) phase at this interval so rounding never accumulates however long the stream runs.
constexpr std::size_t reanchorEvery = 256;

// The hot loops. Each is built for the baseline and, where the processor has them, for wider
// vector units (chosen once at load time); the results agree within float rounding.
// (Not in sanitizer builds: their runtimes are not up yet when the load-time choice runs.)
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define BM_DDC_CLONES
#else
#define BM_DDC_CLONES __attribute__((target_clones("avx2", "default")))
#endif

template <class Sample>
inline void mixBody(const Sample* x, std::size_t len, float offset, float cr, float ci, const float* tr,
                    const float* ti, float* mi, float* mq) {
    for (std::size_t i = 0; i < len; ++i) {
        const float v = static_cast<float>(x[i]) - offset;
        mi[i] = v * (cr * tr[i] - ci * ti[i]);
        mq[i] = v * (cr * ti[i] + ci * tr[i]);
    }
}

BM_DDC_CLONES void mixRun(const float* x, std::size_t len, float offset, float cr, float ci, const float* tr,
                          const float* ti, float* mi, float* mq) {
    mixBody(x, len, offset, cr, ci, tr, ti, mi, mq);
}

BM_DDC_CLONES void mixRun(const std::int16_t* x, std::size_t len, float offset, float cr, float ci, const float* tr,
                          const float* ti, float* mi, float* mq) {
    mixBody(x, len, offset, cr, ci, tr, ti, mi, mq);
}

BM_DDC_CLONES void splitEvenOdd(const float* b, std::size_t len, float* e, float* o) {
    const std::size_t pairs = len / 2;
    for (std::size_t k = 0; k < pairs; ++k) {
        e[k] = b[2 * k];
        o[k] = b[2 * k + 1];
    }
    if (len % 2) e[pairs] = b[len - 1];
}

// One half-band stage over the even/odd halves of its input: output j is
// centre·c[j + centreOffset] + Σp h[p]·(t[j + low[p]] + t[j + high[p]]), summed in that order
// (the direct form's order, so every vector width gives the same result).
struct HalfbandKernel {
    const float* centreHalf;
    const float* tapHalf;
    std::size_t centreOffset;
    const std::size_t* low;
    const std::size_t* high;
    const float* h;
    std::size_t pairs;
    float centre;
};

float halfbandOne(const HalfbandKernel& k, std::size_t j) {
    float acc = k.centre * k.centreHalf[j + k.centreOffset];
    for (std::size_t p = 0; p < k.pairs; ++p) acc += k.h[p] * (k.tapHalf[j + k.low[p]] + k.tapHalf[j + k.high[p]]);
    return acc;
}

#if defined(__x86_64__)
// Eight (SSE) or sixteen (AVX) outputs at a time, held in registers across all taps. No fused
// multiply-add: the sums round exactly as the scalar form does.
std::size_t halfbandSSE(const HalfbandKernel& k, float* y, std::size_t count) {
    std::size_t j = 0;
    const __m128 vc = _mm_set1_ps(k.centre);
    for (; j + 8 <= count; j += 8) {
        const float* cp = k.centreHalf + j + k.centreOffset;
        __m128 a0 = _mm_mul_ps(vc, _mm_loadu_ps(cp));
        __m128 a1 = _mm_mul_ps(vc, _mm_loadu_ps(cp + 4));
        for (std::size_t p = 0; p < k.pairs; ++p) {
            const __m128 vh = _mm_set1_ps(k.h[p]);
            const float* lo = k.tapHalf + j + k.low[p];
            const float* hi = k.tapHalf + j + k.high[p];
            a0 = _mm_add_ps(a0, _mm_mul_ps(vh, _mm_add_ps(_mm_loadu_ps(lo), _mm_loadu_ps(hi))));
            a1 = _mm_add_ps(a1, _mm_mul_ps(vh, _mm_add_ps(_mm_loadu_ps(lo + 4), _mm_loadu_ps(hi + 4))));
        }
        _mm_storeu_ps(y + j, a0);
        _mm_storeu_ps(y + j + 4, a1);
    }
    return j;
}

__attribute__((target("avx"))) std::size_t halfbandAVX(const HalfbandKernel& k, float* y, std::size_t count) {
    std::size_t j = 0;
    const __m256 vc = _mm256_set1_ps(k.centre);
    for (; j + 16 <= count; j += 16) {
        const float* cp = k.centreHalf + j + k.centreOffset;
        __m256 a0 = _mm256_mul_ps(vc, _mm256_loadu_ps(cp));
        __m256 a1 = _mm256_mul_ps(vc, _mm256_loadu_ps(cp + 8));
        for (std::size_t p = 0; p < k.pairs; ++p) {
            const __m256 vh = _mm256_set1_ps(k.h[p]);
            const float* lo = k.tapHalf + j + k.low[p];
            const float* hi = k.tapHalf + j + k.high[p];
            a0 = _mm256_add_ps(a0, _mm256_mul_ps(vh, _mm256_add_ps(_mm256_loadu_ps(lo), _mm256_loadu_ps(hi))));
            a1 = _mm256_add_ps(a1, _mm256_mul_ps(vh, _mm256_add_ps(_mm256_loadu_ps(lo + 8), _mm256_loadu_ps(hi + 8))));
        }
        _mm256_storeu_ps(y + j, a0);
        _mm256_storeu_ps(y + j + 8, a1);
    }
    return j;
}
#endif

void filterHalfband(const HalfbandKernel& k, float* y, std::size_t count) {
    std::size_t j = 0;
#if defined(__x86_64__)
    static const bool avx = __builtin_cpu_supports("avx");
    j = avx ? halfbandAVX(k, y, count) : halfbandSSE(k, y, count);
#endif
    for (; j < count; ++j) y[j] = halfbandOne(k, j);
}

}  // namespace

std::vector<float> halfbandTaps(int tapCount) {
    std::vector<double> h(static_cast<std::size_t>(tapCount));
    const double half = (tapCount - 1) / 2.0;
    double sum = 0;
    for (int k = 0; k < tapCount; ++k) {
        const double n = k - half;
        const double ideal = n == 0 ? 0.5 : std::sin(M_PI * n / 2) / (M_PI * n);
        const double w = tapCount > 1 ? 0.42 - 0.5 * std::cos(twoPi * k / (tapCount - 1)) +
                                            0.08 * std::cos(2 * twoPi * k / (tapCount - 1))
                                      : 1.0;
        h[static_cast<std::size_t>(k)] = ideal * w;
        sum += ideal * w;
    }
    std::vector<float> taps(h.size());
    for (std::size_t k = 0; k < h.size(); ++k) taps[k] = static_cast<float>(h[k] / sum);
    return taps;
}

DDCChain::DDCChain(double tune, double fs, int decim, int tapCount)
    : dphi_(-twoPi * tune / fs), fs_(fs), stages_(0), taps_(halfbandTaps(tapCount)), tapCount_(tapCount) {
    for (int d = decim; d > 1; d >>= 1) ++stages_;
    histI_.assign(static_cast<std::size_t>(stages_), 0);
    histQ_.assign(static_cast<std::size_t>(stages_), 0);
    const int c = (tapCount - 1) / 2;
    for (int d = 1; d <= c; d += 2) oddTaps_.push_back(taps_[static_cast<std::size_t>(c + d)]);
    // Output j is centred on input 2j + c: the centre sample and the taps at odd distances d
    // from it fall in opposite halves (even/odd indices), at these offsets from j.
    const auto cu = static_cast<std::size_t>(c);
    centreOdd_ = c % 2 == 1;
    centreOffset_ = cu / 2;
    for (std::size_t d = 1; d <= cu; d += 2) {
        lowOffset_.push_back((cu - d) / 2);
        highOffset_.push_back((cu + d) / 2);
    }
    setTune(tune);
}

void DDCChain::setTune(double tune) {
    dphi_ = -twoPi * tune / fs_;
    tabRe_.resize(reanchorEvery);
    tabIm_.resize(reanchorEvery);
    for (std::size_t i = 0; i < reanchorEvery; ++i) {
        tabRe_[i] = static_cast<float>(2.0 * std::cos(dphi_ * static_cast<double>(i)));
        tabIm_[i] = static_cast<float>(2.0 * std::sin(dphi_ * static_cast<double>(i)));
    }
}

void DDCChain::resize(std::size_t n) {
    cap_ = n;
    mixI_.assign(n, 0.f);
    mixQ_.assign(n, 0.f);
    workI_.clear();
    workQ_.clear();
    outI_.clear();
    outQ_.clear();
    const auto t = static_cast<std::size_t>(tapCount_);
    std::size_t m = n;
    for (int s = 0; s < stages_; ++s) {
        workI_.emplace_back(m + t + 8, 0.f);
        workQ_.emplace_back(m + t + 8, 0.f);
        outI_.emplace_back((m + t + 8) / 2 + 8, 0.f);
        outQ_.emplace_back((m + t + 8) / 2 + 8, 0.f);
        m = t + m / 2;
    }
    even_.assign((n + t + 8) / 2 + 8, 0.f);
    odd_.assign((n + t + 8) / 2 + 8, 0.f);
    std::fill(histI_.begin(), histI_.end(), 0);
    std::fill(histQ_.begin(), histQ_.end(), 0);
}

std::size_t DDCChain::decimate(std::vector<float>& work, std::size_t& hist, const float* in, std::size_t m,
                               std::vector<float>& out) {
    const auto t = static_cast<std::size_t>(tapCount_);
    std::memcpy(work.data() + hist, in, m * sizeof(float));
    const std::size_t len = hist + m;
    if (len < t) {
        hist = len;
        return 0;
    }
    const std::size_t count = (len - t) / 2 + 1;
    const float* b = work.data();
    float* e = even_.data();
    float* o = odd_.data();
    splitEvenOdd(b, len, e, o);
    const HalfbandKernel k{centreOdd_ ? o : e, centreOdd_ ? e : o, centreOffset_, lowOffset_.data(), highOffset_.data(),
                           oddTaps_.data(), oddTaps_.size(),
                           taps_[static_cast<std::size_t>((tapCount_ - 1) / 2)]};
    filterHalfband(k, out.data(), count);
    hist = len - 2 * count;
    std::memmove(work.data(), work.data() + 2 * count, hist * sizeof(float));
    return count;
}

template <class Sample>
void DDCChain::mix(const Sample* x, std::size_t n, float offset) {
    const double p0 = phase_;
    const float* tr = tabRe_.data();
    const float* ti = tabIm_.data();
    for (std::size_t k0 = 0; k0 < n; k0 += reanchorEvery) {
        const std::size_t len = std::min(n - k0, reanchorEvery);
        const double ph = std::fmod(p0 + static_cast<double>(k0) * dphi_, twoPi);
        const auto cr = static_cast<float>(std::cos(ph));
        const auto ci = static_cast<float>(std::sin(ph));
        mixRun(x + k0, len, offset, cr, ci, tr, ti, mixI_.data() + k0, mixQ_.data() + k0);
    }
    phase_ = std::fmod(p0 + dphi_ * static_cast<double>(n), twoPi);
}

void DDCChain::filterStages(std::size_t n, const Emit& emit) {
    const float* ci = mixI_.data();
    const float* cq = mixQ_.data();
    std::size_t m = n;
    for (std::size_t s = 0; s < static_cast<std::size_t>(stages_); ++s) {
        const std::size_t mi = decimate(workI_[s], histI_[s], ci, m, outI_[s]);
        decimate(workQ_[s], histQ_[s], cq, m, outQ_[s]);
        if (mi == 0) return;
        ci = outI_[s].data();
        cq = outQ_[s].data();
        m = mi;
    }
    emit(std::span<const float>(ci, m), std::span<const float>(cq, m));
}

void DDCChain::process(std::span<const float> x, const Emit& emit) {
    const std::size_t n = x.size();
    if (n == 0) return;
    if (n > cap_) resize(n);
    mix(x.data(), n, 0.f);
    filterStages(n, emit);
}

void DDCChain::processInt16(std::span<const std::int16_t> x, const Emit& emit) {
    const std::size_t n = x.size();
    if (n == 0) return;
    if (n > cap_) resize(n);
    std::int64_t sum = 0;
    for (std::size_t k = 0; k < n; ++k) sum += x[k];
    const auto mean = static_cast<float>(static_cast<double>(sum) / static_cast<double>(n));
    mix(x.data(), n, mean);
    filterStages(n, emit);
}

}  // namespace bm
