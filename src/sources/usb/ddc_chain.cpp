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
// Input samples taken through all stages at a time: a whole number of anchor intervals, small
// enough that every stage's buffers stay in the core's caches.
constexpr std::size_t sliceLength = 16 * reanchorEvery;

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
// Blocks of outputs held in registers across all taps: several independent sums per tap keep the
// adders busy while the loads of the next tap are on their way. No fused multiply-add: every
// output is summed in the scalar form's order and rounds exactly as it does.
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

// `Lanes` vectors of 8 outputs at once.
template <int Lanes>
__attribute__((target("avx"), always_inline)) inline std::size_t halfbandAVXBlocks(const HalfbandKernel& k, float* y,
                                                                                  std::size_t j, std::size_t count) {
    const __m256 vc = _mm256_set1_ps(k.centre);
    for (; j + 8 * Lanes <= count; j += 8 * Lanes) {
        const float* cp = k.centreHalf + j + k.centreOffset;
        __m256 a[Lanes];
        for (int l = 0; l < Lanes; ++l) a[l] = _mm256_mul_ps(vc, _mm256_loadu_ps(cp + 8 * l));
        for (std::size_t p = 0; p < k.pairs; ++p) {
            const __m256 vh = _mm256_set1_ps(k.h[p]);
            const float* lo = k.tapHalf + j + k.low[p];
            const float* hi = k.tapHalf + j + k.high[p];
            for (int l = 0; l < Lanes; ++l)
                a[l] = _mm256_add_ps(a[l], _mm256_mul_ps(vh, _mm256_add_ps(_mm256_loadu_ps(lo + 8 * l),
                                                                          _mm256_loadu_ps(hi + 8 * l))));
        }
        for (int l = 0; l < Lanes; ++l) _mm256_storeu_ps(y + j + 8 * l, a[l]);
    }
    return j;
}

__attribute__((target("avx"))) std::size_t halfbandAVX(const HalfbandKernel& k, float* y, std::size_t count) {
    return halfbandAVXBlocks<1>(k, y, halfbandAVXBlocks<4>(k, y, 0, count), count);
}

template <int Lanes>
__attribute__((target("avx512f"), always_inline)) inline std::size_t halfbandAVX512Blocks(const HalfbandKernel& k,
                                                                                         float* y, std::size_t j,
                                                                                         std::size_t count) {
    const __m512 vc = _mm512_set1_ps(k.centre);
    for (; j + 16 * Lanes <= count; j += 16 * Lanes) {
        const float* cp = k.centreHalf + j + k.centreOffset;
        __m512 a[Lanes];
        for (int l = 0; l < Lanes; ++l) a[l] = _mm512_mul_ps(vc, _mm512_loadu_ps(cp + 16 * l));
        for (std::size_t p = 0; p < k.pairs; ++p) {
            const __m512 vh = _mm512_set1_ps(k.h[p]);
            const float* lo = k.tapHalf + j + k.low[p];
            const float* hi = k.tapHalf + j + k.high[p];
            for (int l = 0; l < Lanes; ++l)
                a[l] = _mm512_add_ps(a[l], _mm512_mul_ps(vh, _mm512_add_ps(_mm512_loadu_ps(lo + 16 * l),
                                                                          _mm512_loadu_ps(hi + 16 * l))));
        }
        for (int l = 0; l < Lanes; ++l) _mm512_storeu_ps(y + j + 16 * l, a[l]);
    }
    return j;
}

__attribute__((target("avx512f"))) std::size_t halfbandAVX512(const HalfbandKernel& k, float* y, std::size_t count) {
    return halfbandAVX512Blocks<1>(k, y, halfbandAVX512Blocks<4>(k, y, 0, count), count);
}
#endif

void filterHalfband(const HalfbandKernel& k, float* y, std::size_t count) {
    std::size_t j = 0;
#if defined(__x86_64__)
    static const int width = __builtin_cpu_supports("avx512f") ? 16 : __builtin_cpu_supports("avx") ? 8 : 4;
    j = width == 16 ? halfbandAVX512(k, y, count) : 0;
    if (width >= 8) {
        const HalfbandKernel rest{k.centreHalf + j, k.tapHalf + j, k.centreOffset, k.low, k.high, k.h, k.pairs, k.centre};
        j += halfbandAVX(rest, y + j, count - j);
    } else {
        j = halfbandSSE(k, y, count);
    }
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
    // The stages' buffers hold one slice whatever the block; only the block's output grows.
    const auto t = static_cast<std::size_t>(tapCount_);
    if (workI_.empty()) {
        for (int s = 0; s < stages_; ++s) {
            workI_.emplace_back(sliceLength + t + 8, 0.f);
            workQ_.emplace_back(sliceLength + t + 8, 0.f);
        }
        even_.assign((sliceLength + t + 8) / 2 + 8, 0.f);
        odd_.assign((sliceLength + t + 8) / 2 + 8, 0.f);
    }
    // Each stage keeps fewer than t samples back, so the last one yields at most n / 2^stages + t.
    cap_ = n;
    outI_.assign((n >> stages_) + t + 8, 0.f);
    outQ_.assign(outI_.size(), 0.f);
}

std::size_t DDCChain::decimate(std::vector<float>& work, std::size_t& hist, std::size_t m, float* out) {
    const auto t = static_cast<std::size_t>(tapCount_);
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
    filterHalfband(k, out, count);
    hist = len - 2 * count;
    std::memmove(work.data(), work.data() + 2 * count, hist * sizeof(float));
    return count;
}

template <class Sample>
void DDCChain::mix(const Sample* x, std::size_t k0, std::size_t n, double p0, float* mi, float* mq) {
    const float* tr = tabRe_.data();
    const float* ti = tabIm_.data();
    // Anchored at the same block offsets whatever the slice, so the phases do not depend on it.
    for (std::size_t k = 0; k < n; k += reanchorEvery) {
        const std::size_t len = std::min(n - k, reanchorEvery);
        const double ph = std::fmod(p0 + static_cast<double>(k0 + k) * dphi_, twoPi);
        const auto cr = static_cast<float>(std::cos(ph));
        const auto ci = static_cast<float>(std::sin(ph));
        mixRun(x + k, len, offset_, cr, ci, tr, ti, mi + k, mq + k);
    }
}

std::size_t DDCChain::filterStages(std::size_t n, std::size_t done) {
    std::size_t m = n;
    for (std::size_t s = 0; s < static_cast<std::size_t>(stages_); ++s) {
        const bool last = s + 1 == static_cast<std::size_t>(stages_);
        float* toI = last ? outI_.data() + done : workI_[s + 1].data() + histI_[s + 1];
        float* toQ = last ? outQ_.data() + done : workQ_[s + 1].data() + histQ_[s + 1];
        const std::size_t mi = decimate(workI_[s], histI_[s], m, toI);
        decimate(workQ_[s], histQ_[s], m, toQ);
        if (mi == 0) return 0;
        m = mi;
    }
    return m;
}

template <class Sample>
void DDCChain::run(const Sample* x, std::size_t n, float offset, const Emit& emit) {
    if (n > cap_ || workI_.empty()) resize(std::max(n, cap_));
    offset_ = offset;
    const double p0 = phase_;
    std::size_t done = 0;
    for (std::size_t k0 = 0; k0 < n; k0 += sliceLength) {
        const std::size_t len = std::min(n - k0, sliceLength);
        mix(x + k0, k0, len, p0, workI_[0].data() + histI_[0], workQ_[0].data() + histQ_[0]);
        done += filterStages(len, done);
    }
    phase_ = std::fmod(p0 + dphi_ * static_cast<double>(n), twoPi);
    if (done > 0) emit(std::span<const float>(outI_.data(), done), std::span<const float>(outQ_.data(), done));
}

void DDCChain::process(std::span<const float> x, const Emit& emit) {
    if (x.empty()) return;
    run(x.data(), x.size(), 0.f, emit);
}

void DDCChain::processInt16(std::span<const std::int16_t> x, const Emit& emit) {
    const std::size_t n = x.size();
    if (n == 0) return;
    std::int64_t sum = 0;
    for (std::size_t k = 0; k < n; ++k) sum += x[k];
    run(x.data(), n, static_cast<float>(static_cast<double>(sum) / static_cast<double>(n)), emit);
}

}  // namespace bm
