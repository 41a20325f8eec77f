#include "sources/usb/ddc_chain.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#if defined(__x86_64__)
// (Its alignr intrinsics leave a source undefined on purpose, which GCC 12 warns of.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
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

// The hot loops are written once over vectors of W floats and built for each vector unit (63-tap
// stages have kernels of their own below); the operations and their order are the scalar form's
// (no fused multiply-add), so every width gives the same result bit for bit.
#define BM_DDC_INLINE __attribute__((always_inline)) inline
// Every helper taking or returning a vector is inlined, so no call passes one.
#pragma GCC diagnostic ignored "-Wpsabi"

template <int W>
struct Vec {
    typedef float F __attribute__((vector_size(4 * W)));
    typedef std::int32_t I __attribute__((vector_size(4 * W)));
};
template <int W>
using VF = typename Vec<W>::F;

template <int W>
BM_DDC_INLINE VF<W> load(const float* p) {
    VF<W> v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// (As a shuffle: the compiler makes a single broadcast of it.)
template <int W>
BM_DDC_INLINE VF<W> broadcast(float v) {
    return __builtin_shuffle(VF<W>{v}, typename Vec<W>::I{});
}

// Where a run of outputs goes: one array, or the next stage's input halves (outputs 0, 2, 4...
// to `to[0]`, outputs 1, 3, 5... to `to[1]`).
struct Dest {
    float* to[2];
    bool split;
};

// The next stage's halves, its input continuing at position `pos`.
Dest splitAt(float* even, float* odd, std::size_t pos) {
    if (pos % 2 == 0) return {{even + pos / 2, odd + pos / 2}, true};
    return {{odd + pos / 2, even + pos / 2 + 1}, true};
}

// Split `d` moved on by an even number of outputs.
Dest advance(const Dest& d, std::size_t k) {
    return {{d.to[0] + k / 2, d.to[1] + k / 2}, true};
}

BM_DDC_INLINE void put(const Dest& d, std::size_t k, float v) {
    if (d.split)
        d.to[k % 2][k / 2] = v;
    else
        d.to[0][k] = v;
}

// a and b (2W values in a row) apart into their even and odd entries.
template <int W, int... K>
BM_DDC_INLINE void deinterleave(const VF<W>& a, const VF<W>& b, VF<W>& even, VF<W>& odd,
                                std::integer_sequence<int, K...>) {
    using I = typename Vec<W>::I;
    even = __builtin_shuffle(a, b, I{(2 * K)...});
    odd = __builtin_shuffle(a, b, I{(2 * K + 1)...});
}

template <int W>
BM_DDC_INLINE void storeSplit(const Dest& d, std::size_t k, const VF<W>& a, const VF<W>& b) {
    VF<W> even, odd;
    deinterleave<W>(a, b, even, odd, std::make_integer_sequence<int, W>{});
    std::memcpy(d.to[0] + k / 2, &even, sizeof even);
    std::memcpy(d.to[1] + k / 2, &odd, sizeof odd);
}

// Outputs k .. k + 2W - 1 (k even).
template <int W, bool Split>
BM_DDC_INLINE void storePair(const Dest& d, std::size_t k, const VF<W>& a, const VF<W>& b) {
    if constexpr (Split) {
        storeSplit<W>(d, k, a, b);
    } else {
        std::memcpy(d.to[0] + k, &a, sizeof a);
        std::memcpy(d.to[0] + k + W, &b, sizeof b);
    }
}

// The phasor table 2·e^{j·dphi·i}, whole and its even and odd entries apart.
struct Phasors {
    const float *re, *im;
    const float* reHalf[2];
    const float* imHalf[2];
};

// Samples 0, 2, 4... and 1, 3, 5... of the 2W from x.
template <int W>
BM_DDC_INLINE void evenOdd(const float* x, VF<W>& even, VF<W>& odd) {
    deinterleave<W>(load<W>(x), load<W>(x + W), even, odd, std::make_integer_sequence<int, W>{});
}

template <int W>
BM_DDC_INLINE void evenOdd(const std::int16_t* x, VF<W>& even, VF<W>& odd) {
    // Each 32-bit lane holds a pair of samples: sign-extending its halves takes them apart.
    using I = typename Vec<W>::I;
    I v;
    std::memcpy(&v, x, sizeof v);
    const I low = (v << 16) >> 16, high = v >> 16;
    constexpr bool firstLow = std::endian::native == std::endian::little;
    even = __builtin_convertvector(firstLow ? low : high, VF<W>);
    odd = __builtin_convertvector(firstLow ? high : low, VF<W>);
}

// One anchor interval: x less `offset`, times (cr + j·ci)·(tr + j·ti), to `di`/`dq` (the next
// stage's halves), its even and odd samples mixed apart.
template <int W, class Sample>
BM_DDC_INLINE void mixBody(const Sample* x, std::size_t len, float offset, float cr, float ci, const Phasors& t,
                           const Dest& di, const Dest& dq) {
    const VF<W> vo = broadcast<W>(offset), vcr = broadcast<W>(cr), vci = broadcast<W>(ci);
    float* const out[2][2] = {{di.to[0], di.to[1]}, {dq.to[0], dq.to[1]}};
    std::size_t k = 0;
    for (; k + 2 * W <= len; k += 2 * W) {
        VF<W> v[2];
        evenOdd<W>(x + k, v[0], v[1]);
        const std::size_t h = k / 2;
        for (int p = 0; p < 2; ++p) {
            const VF<W> s = v[p] - vo, r = load<W>(t.reHalf[p] + h), m = load<W>(t.imHalf[p] + h);
            const VF<W> i = s * (vcr * r - vci * m), q = s * (vcr * m + vci * r);
            std::memcpy(out[0][p] + h, &i, sizeof i);
            std::memcpy(out[1][p] + h, &q, sizeof q);
        }
    }
    for (; k < len; ++k) {
        const float v = static_cast<float>(x[k]) - offset;
        put(di, k, v * (cr * t.re[k] - ci * t.im[k]));
        put(dq, k, v * (cr * t.im[k] + ci * t.re[k]));
    }
}

// One half-band stage, I and Q, over the even/odd halves of its input: output j is
// centre·c[j + centreOffset] + Σp h[p]·(t[j + low[p]] + t[j + high[p]]), summed in that order.
struct Halfband {
    const float* centreHalf[2];
    const float* tapHalf[2];
    Dest out[2];
    std::size_t centreOffset;
    const std::size_t* low;
    const std::size_t* high;
    const float* h;
    std::size_t pairs;
    float centre;
    bool taps63;  // the 63-tap layout (16 pairs), the halves 64-byte aligned
};

BM_DDC_INLINE float halfbandOne(const Halfband& k, int c, std::size_t j) {
    const float* t = k.tapHalf[c];
    float acc = k.centre * k.centreHalf[c][j + k.centreOffset];
    for (std::size_t p = 0; p < k.pairs; ++p) acc += k.h[p] * (t[j + k.low[p]] + t[j + k.high[p]]);
    return acc;
}

// Outputs j .. j + L·W - 1 of both channels, held in registers across all taps: several
// independent sums per tap keep the adders busy while the next tap's loads are on their way.
template <int W, int L, bool Split>
BM_DDC_INLINE void halfbandBlock(const Halfband& k, std::size_t j) {
    const VF<W> vc = broadcast<W>(k.centre);
    VF<W> a[2][L];
    for (int c = 0; c < 2; ++c)
        for (int l = 0; l < L; ++l) a[c][l] = vc * load<W>(k.centreHalf[c] + j + k.centreOffset + W * l);
    for (std::size_t p = 0; p < k.pairs; ++p) {
        const VF<W> vh = broadcast<W>(k.h[p]);
        for (int c = 0; c < 2; ++c) {
            const float* lo = k.tapHalf[c] + j + k.low[p];
            const float* hi = k.tapHalf[c] + j + k.high[p];
            for (int l = 0; l < L; ++l) a[c][l] = a[c][l] + vh * (load<W>(lo + W * l) + load<W>(hi + W * l));
        }
    }
    for (int c = 0; c < 2; ++c)
        for (int l = 0; l < L; l += 2) storePair<W, Split>(k.out[c], j + W * l, a[c][l], a[c][l + 1]);
}

#if defined(__x86_64__)
// 63 taps on AVX-512: each block loads its stretch of the tap half once, aligned, and cuts the
// low taps' windows out of those registers, since a load across a cache line costs about two.
template <int P>
__attribute__((target("avx512f"), always_inline)) inline void pairStep63(__m512 (&a)[2][4], const __m512 (&t)[2][5],
                                                                       const Halfband& k, std::size_t j) {
    const __m512 vh = _mm512_set1_ps(k.h[P]);
    for (int c = 0; c < 2; ++c) {
        const float* hi = k.tapHalf[c] + j + 16 + P;
        for (int l = 0; l < 4; ++l) {
            __m512 lo = t[c][l];
            if constexpr (P != 15)
                lo = _mm512_castsi512_ps(
                    _mm512_alignr_epi32(_mm512_castps_si512(t[c][l + 1]), _mm512_castps_si512(t[c][l]), 15 - P));
            a[c][l] = _mm512_add_ps(a[c][l], _mm512_mul_ps(vh, _mm512_add_ps(lo, _mm512_loadu_ps(hi + 16 * l))));
        }
    }
}

template <bool Split, int... P>
__attribute__((target("avx512f"), noinline)) std::size_t halfband63(const Halfband& k, std::size_t count,
                                                          std::integer_sequence<int, P...>) {
    const __m512 vc = _mm512_set1_ps(k.centre);
    std::size_t j = 0;
    for (; j + 64 <= count; j += 64) {
        __m512 a[2][4], t[2][5];
        for (int c = 0; c < 2; ++c) {
            for (int l = 0; l < 4; ++l) a[c][l] = _mm512_mul_ps(vc, _mm512_loadu_ps(k.centreHalf[c] + j + 15 + 16 * l));
            for (int m = 0; m < 5; ++m) t[c][m] = _mm512_load_ps(k.tapHalf[c] + j + 16 * m);
        }
        (pairStep63<P>(a, t, k, j), ...);
        for (int c = 0; c < 2; ++c)
            for (int l = 0; l < 4; l += 2) storePair<16, Split>(k.out[c], j + 16 * l, a[c][l], a[c][l + 1]);
    }
    return j;
}

// The same on AVX2, 16 outputs of each channel at a time: a window is one in-lane alignr of two
// aligned vectors or of one and its middle (the high half of it and the low half of the next).
template <int S>
__attribute__((target("avx2"), always_inline)) inline __m256 window8(const __m256& a, const __m256& mid,
                                                                     const __m256& b) {
    if constexpr (S == 0) {
        return a;
    } else if constexpr (S == 4) {
        return mid;
    } else if constexpr (S < 4) {
        return _mm256_castsi256_ps(_mm256_alignr_epi8(_mm256_castps_si256(mid), _mm256_castps_si256(a), 4 * S));
    } else {
        return _mm256_castsi256_ps(_mm256_alignr_epi8(_mm256_castps_si256(b), _mm256_castps_si256(mid), 4 * S - 16));
    }
}

template <int P>
__attribute__((target("avx2"), always_inline)) inline void pairStep63x8(__m256 (&a)[2][2], const __m256 (&t)[2][3],
                                                                        const __m256 (&mid)[2][2], const Halfband& k,
                                                                        std::size_t j) {
    const __m256 vh = _mm256_set1_ps(k.h[P]);
    for (int c = 0; c < 2; ++c) {
        const float* hi = k.tapHalf[c] + j + 16 + P;
        for (int l = 0; l < 2; ++l) {
            const __m256 lo = window8<(15 - P) % 8>(t[c][l], mid[c][l], t[c][l + 1]);
            a[c][l] = _mm256_add_ps(a[c][l], _mm256_mul_ps(vh, _mm256_add_ps(lo, _mm256_loadu_ps(hi + 8 * l))));
        }
    }
}

// Pairs P whose low taps lie in the block's vectors m0 .. m0 + 2 (m0 = 1 for pairs 0-7, 0 for 8-15).
template <int M0, int... P>
__attribute__((target("avx2"), always_inline)) inline void pairs63x8(__m256 (&a)[2][2], const Halfband& k,
                                                                     std::size_t j) {
    __m256 t[2][3], mid[2][2];
    for (int c = 0; c < 2; ++c) {
        for (int i = 0; i < 3; ++i) t[c][i] = _mm256_load_ps(k.tapHalf[c] + j + 8 * (M0 + i));
        for (int i = 0; i < 2; ++i) mid[c][i] = _mm256_permute2f128_ps(t[c][i], t[c][i + 1], 0x21);
    }
    (pairStep63x8<P>(a, t, mid, k, j), ...);
    // The next pairs use these windows and loads again one lane over; making them again costs
    // less than the spills of keeping them.
    __asm__ volatile("" ::: "memory");
}

template <bool Split>
__attribute__((target("avx2"), noinline)) std::size_t halfband63x8(const Halfband& k, std::size_t count) {
    const __m256 vc = _mm256_set1_ps(k.centre);
    std::size_t j = 0;
    for (; j + 16 <= count; j += 16) {
        __m256 a[2][2];
        for (int c = 0; c < 2; ++c)
            for (int l = 0; l < 2; ++l) a[c][l] = _mm256_mul_ps(vc, _mm256_loadu_ps(k.centreHalf[c] + j + 15 + 8 * l));
        pairs63x8<1, 0, 1, 2, 3, 4, 5, 6, 7>(a, k, j);
        pairs63x8<0, 8, 9, 10, 11, 12, 13, 14, 15>(a, k, j);
        for (int c = 0; c < 2; ++c) storePair<8, Split>(k.out[c], j, a[c][0], a[c][1]);
    }
    return j;
}
#endif

template <int W, bool Split>
BM_DDC_INLINE void halfbandBody(const Halfband& k, std::size_t count) {
    std::size_t j = 0;
#if defined(__x86_64__)
    if constexpr (W == 16)
        if (k.taps63) j = halfband63<Split>(k, count, std::make_integer_sequence<int, 16>{});
    if constexpr (W == 8)
        if (k.taps63) j = halfband63x8<Split>(k, count);
#endif
    for (; j + 4 * W <= count; j += 4 * W) halfbandBlock<W, 4, Split>(k, j);
    if (j + 2 * W <= count) {
        halfbandBlock<W, 2, Split>(k, j);
        j += 2 * W;
    }
    // The rest once more from an even start within reach: the outputs it repeats come out the same.
    if (j < count && count >= 2 * W) {
        const std::size_t s = (count - 2 * W) & ~std::size_t{1};
        halfbandBlock<W, 2, Split>(k, s);
        j = s + 2 * W;
    }
    for (; j < count; ++j)
        for (int c = 0; c < 2; ++c) put(k.out[c], j, halfbandOne(k, c, j));
}

// Sums of int16 in int32 lanes stay exact over this many samples.
constexpr std::size_t sumChunk = 65536;

template <int W>
BM_DDC_INLINE std::int64_t sumBody(const std::int16_t* x, std::size_t n) {
    using I = typename Vec<W>::I;
    std::int64_t total = 0;
    std::size_t k = 0;
    while (k + 2 * W <= n) {
        const std::size_t end = std::min(n, k + sumChunk);
        I acc{};
        for (; k + 2 * W <= end; k += 2 * W) {
            // Both samples of each 32-bit lane, sign-extended from its halves.
            I v;
            std::memcpy(&v, x + k, sizeof v);
            acc += ((v << 16) >> 16) + (v >> 16);
        }
        for (int l = 0; l < W; ++l) total += acc[l];
    }
    for (; k < n; ++k) total += x[k];
    return total;
}

// N doubles, and as many floats and 32-bit lanes.
template <int N>
struct VecD {
    typedef double D __attribute__((vector_size(8 * N)));
    typedef std::int64_t L __attribute__((vector_size(8 * N)));
    typedef float F __attribute__((vector_size(4 * N)));
    typedef std::int32_t I __attribute__((vector_size(4 * N)));
};

// v as floats, and where every value within 2^-40 of v (and 2^-70) rounds to the same float.
template <int N>
BM_DDC_INLINE typename VecD<N>::I settled(const typename VecD<N>::D& v, typename VecD<N>::F& f) {
    using D = typename VecD<N>::D;
    using L = typename VecD<N>::L;
    using F = typename VecD<N>::F;
    const D m = (D)((L)v & std::numeric_limits<std::int64_t>::max()) * 0x1p-40 + 0x1p-70;
    f = __builtin_convertvector(v, F);
    return (__builtin_convertvector(v - m, F) == f) & (__builtin_convertvector(v + m, F) == f);
}

template <int N>
BM_DDC_INLINE typename VecD<N>::D estrin(const typename VecD<N>::D& z, const typename VecD<N>::D& z2,
                                         const typename VecD<N>::D& z4, const double (&a)[7]) {
    return (a[0] + a[1] * z) + z2 * (a[2] + a[3] * z) + z4 * ((a[4] + a[5] * z) + z2 * a[6]);
}

// cos and sin of N phases at once, each rounded to float; `ok` is false where the float must come
// from libm instead. phase = r + k·π/2 with |r| <= π/4 (π/2 in two parts, the first with few
// enough bits that k times it is exact), then Taylor series summed in a tree rather than one long
// chain: within 2^-48 of the true values, and libm's within 2^-52. So where every value within
// 2^-40 of ours (and 2^-70 beside zero) rounds to one float, libm's rounds to it too; the few near
// a rounding boundary (about one in 2^15), and phases beyond ±7, go to libm.
template <int N>
BM_DDC_INLINE void cosSinBody(const double* phase, float* re, float* im, std::int32_t* ok) {
    using D = typename VecD<N>::D;
    using L = typename VecD<N>::L;
    using F = typename VecD<N>::F;
    using I = typename VecD<N>::I;
    D ph;
    std::memcpy(&ph, phase, sizeof ph);
    constexpr double pio2Head = 1.57079632673412561417e+00, pio2Tail = 6.07710050650619224932e-11;
    // Adding 1.5·2^52 rounds to an integer, which then sits in the low bits.
    const D shifted = ph * 0.63661977236758134308 + 0x1.8p52;
    const D k = shifted - 0x1.8p52;
    const D r = (ph - k * pio2Head) - k * pio2Tail;
    const D z = r * r, z2 = z * z, z4 = z2 * z2;
    static constexpr double sinTerms[7] = {-1. / 6,        1. / 120,        -1. / 5040,         1. / 362880,
                                           -1. / 39916800, 1. / 6227020800, -1. / 1307674368000};
    static constexpr double cosTerms[7] = {-1. / 2,       1. / 24,        -1. / 720,        1. / 40320,
                                           -1. / 3628800, 1. / 479001600, -1. / 87178291200};
    const D s = r + r * z * estrin<N>(z, z2, z4, sinTerms);
    const D c = 1 + z * estrin<N>(z, z2, z4, cosTerms);
    // Turned by k quarter turns: an odd k swaps them (negating sin), k & 2 negates both.
    L bits;
    std::memcpy(&bits, &shifted, sizeof bits);
    const L odd = (bits & 1) != 0, flip = (bits & 2) << 62;
    const L sign = L{} + std::numeric_limits<std::int64_t>::min();
    const D cr = odd ? (D)((L)s ^ sign) : c, ci = odd ? c : s;
    F fr, fi;
    const I inRange = __builtin_convertvector((D)((L)ph & ~sign) < 7.0, I);
    const I good = settled<N>((D)((L)cr ^ flip), fr) & settled<N>((D)((L)ci ^ flip), fi) & inRange;
    std::memcpy(re, &fr, sizeof fr);
    std::memcpy(im, &fi, sizeof fi);
    std::memcpy(ok, &good, sizeof good);
}

// Phasors of `anchorsPerSlice` phases (one slice's anchors).
constexpr std::size_t anchorsPerSlice = sliceLength / reanchorEvery;
struct CosSin {
    const double* phase;
    float *re, *im;
    std::int32_t* ok;
    template <int W>
    BM_DDC_INLINE void run() const {
        for (std::size_t j = 0; j < anchorsPerSlice; j += W / 2) cosSinBody<W / 2>(phase + j, re + j, im + j, ok + j);
    }
};

// Each operation below runs through `dispatch`, built for the chosen vector width.
template <class Sample>
struct Mix {
    const Sample* x;
    std::size_t len;
    float offset, cr, ci;
    const Phasors& t;
    Dest di, dq;
    template <int W>
    BM_DDC_INLINE void run() const { mixBody<W>(x, len, offset, cr, ci, t, di, dq); }
};

struct Filter {
    const Halfband& k;
    std::size_t count;
    template <int W>
    BM_DDC_INLINE void run() const {
        if (k.out[0].split)
            halfbandBody<W, true>(k, count);
        else
            halfbandBody<W, false>(k, count);
    }
};

struct SumInt16 {
    const std::int16_t* x;
    std::size_t n;
    std::int64_t& total;
    template <int W>
    BM_DDC_INLINE void run() const { total = sumBody<W>(x, n); }
};

int widestVectors() {
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx512f")) return 16;
    if (__builtin_cpu_supports("avx2")) return 8;
#endif
    return 4;
}

std::atomic<int>& vectorWidth() {
    static std::atomic<int> width{widestVectors()};
    return width;
}

#if defined(__x86_64__)
template <class Op>
__attribute__((target("avx512f"))) void run16(const Op& op) {
    op.template run<16>();
}
template <class Op>
__attribute__((target("avx2"))) void run8(const Op& op) {
    op.template run<8>();
}
#endif
template <class Op>
void run4(const Op& op) {
    op.template run<4>();
}

template <class Op>
void dispatch(const Op& op) {
#if defined(__x86_64__)
    switch (vectorWidth().load(std::memory_order_relaxed)) {
    case 16:
        return run16(op);
    case 8:
        return run8(op);
    default:
        break;
    }
#endif
    run4(op);
}

// std::fmod(x, twoPi) for the anchors, without its long division where one multiply-add gives the
// exact remainder: when the quotient's guess is off the result falls outside the range and
// std::fmod decides (as it does for a zero, whose sign it keeps).
double wrapPhase(double x) {
    const double r = std::fma(-std::trunc(x / twoPi), twoPi, x);
    const bool ok = x > 0 ? r > 0 && r < twoPi : r < 0 && r > -twoPi;
    return ok ? r : std::fmod(x, twoPi);
}
}  // namespace

void floatCosSin(std::span<const double> phase, std::span<float> re, std::span<float> im) {
    for (std::size_t j = 0; j < phase.size(); j += anchorsPerSlice) {
        const std::size_t n = std::min(phase.size() - j, anchorsPerSlice);
        double p[anchorsPerSlice] = {};
        float c[anchorsPerSlice], s[anchorsPerSlice];
        std::int32_t ok[anchorsPerSlice];
        std::copy_n(phase.begin() + static_cast<std::ptrdiff_t>(j), n, p);
        dispatch(CosSin{p, c, s, ok});
        for (std::size_t m = 0; m < n; ++m) {
            re[j + m] = ok[m] ? c[m] : static_cast<float>(std::cos(p[m]));
            im[j + m] = ok[m] ? s[m] : static_cast<float>(std::sin(p[m]));
        }
    }
}

int ddcVectorWidth() { return vectorWidth().load(std::memory_order_relaxed); }

void limitDDCVectorWidth(int floats) {
    const int widest = widestVectors();
    vectorWidth().store(floats >= 16 ? widest : floats >= 8 ? std::min(widest, 8) : 4, std::memory_order_relaxed);
}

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
    hist_.assign(static_cast<std::size_t>(stages_), 0);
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
    taps63_ = tapCount == 63;
    setTune(tune);
}

void DDCChain::setTune(double tune) {
    dphi_ = -twoPi * tune / fs_;
    // Each table twice: in order, then its even entries followed by its odd ones.
    tabRe_.resize(2 * reanchorEvery);
    tabIm_.resize(2 * reanchorEvery);
    for (std::size_t i = 0; i < reanchorEvery; ++i) {
        tabRe_[i] = static_cast<float>(2.0 * std::cos(dphi_ * static_cast<double>(i)));
        tabIm_[i] = static_cast<float>(2.0 * std::sin(dphi_ * static_cast<double>(i)));
        const std::size_t split = reanchorEvery + i % 2 * (reanchorEvery / 2) + i / 2;
        tabRe_[split] = tabRe_[i];
        tabIm_[split] = tabIm_[i];
    }
}

void DDCChain::resize(std::size_t n) {
    // The stages' buffers hold one slice whatever the block; only the block's output grows.
    const auto t = static_cast<std::size_t>(tapCount_);
    if (halves_.empty()) {
        constexpr std::size_t line = 16;  // floats in 64 bytes
        const std::size_t size = ((sliceLength + t) / 2 + 8 + line - 1) / line * line;
        const std::size_t count = static_cast<std::size_t>(stages_) * 4;
        store_.assign(count * size + line, 0.f);
        const auto misalign = reinterpret_cast<std::uintptr_t>(store_.data()) / sizeof(float) % line;
        float* base = store_.data() + (line - misalign) % line;
        for (std::size_t h = 0; h < count; ++h) halves_.push_back(base + h * size);
    }
    // Each stage keeps fewer than t samples back, so the last one yields at most n / 2^stages + t.
    cap_ = n;
    outI_.assign((n >> stages_) + t + 8, 0.f);
    outQ_.assign(outI_.size(), 0.f);
}

// Stage s with `m` new inputs behind its history; its outputs go to the next stage's halves, or
// from `done` on in the block's output.
std::size_t DDCChain::decimate(std::size_t s, std::size_t m, std::size_t done) {
    const auto t = static_cast<std::size_t>(tapCount_);
    const std::size_t len = hist_[s] + m;
    if (len < t) {
        hist_[s] = len;
        return 0;
    }
    const std::size_t count = (len - t) / 2 + 1;
    const bool last = s + 1 == static_cast<std::size_t>(stages_);
    const int cp = centreOdd_ ? 1 : 0;
    Halfband k{{half(s, 0, cp), half(s, 1, cp)},
               {half(s, 0, 1 - cp), half(s, 1, 1 - cp)},
               {},
               centreOffset_,
               lowOffset_.data(),
               highOffset_.data(),
               oddTaps_.data(),
               oddTaps_.size(),
               taps_[static_cast<std::size_t>((tapCount_ - 1) / 2)],
               taps63_};
    for (int c = 0; c < 2; ++c)
        k.out[c] = last ? Dest{{(c == 0 ? outI_ : outQ_).data() + done, nullptr}, false}
                        : splitAt(half(s + 1, c, 0), half(s + 1, c, 1), hist_[s + 1]);
    dispatch(Filter{k, count});
    // The 2·count samples used go; what is left keeps its parity.
    hist_[s] = len - 2 * count;
    for (int c = 0; c < 2; ++c)
        for (int p = 0; p < 2; ++p) {
            float* h = half(s, c, p);
            std::memmove(h, h + count, (hist_[s] + 1 - static_cast<std::size_t>(p)) / 2 * sizeof(float));
        }
    return count;
}

template <class Sample>
void DDCChain::mix(const Sample* x, std::size_t k0, std::size_t n, double p0) {
    const std::size_t odd = reanchorEvery + reanchorEvery / 2;
    const float* tr = tabRe_.data();
    const float* ti = tabIm_.data();
    const Phasors t{tr, ti, {tr + reanchorEvery, tr + odd}, {ti + reanchorEvery, ti + odd}};
    const Dest di = splitAt(half(0, 0, 0), half(0, 0, 1), hist_[0]);
    const Dest dq = splitAt(half(0, 1, 0), half(0, 1, 1), hist_[0]);
    // Anchored at the same block offsets whatever the slice, so the phases do not depend on it.
    // The slice's anchors first, their phasors a vector at a time.
    const std::size_t anchors = (n + reanchorEvery - 1) / reanchorEvery;
    double phase[anchorsPerSlice];
    float cr[anchorsPerSlice], ci[anchorsPerSlice];
    for (std::size_t a = 0; a < anchors; ++a)
        phase[a] = wrapPhase(p0 + static_cast<double>(k0 + a * reanchorEvery) * dphi_);
    floatCosSin({phase, anchors}, cr, ci);
    for (std::size_t k = 0; k < n; k += reanchorEvery) {
        const std::size_t len = std::min(n - k, reanchorEvery);
        const std::size_t a = k / reanchorEvery;
        dispatch(Mix<Sample>{x + k, len, offset_, cr[a], ci[a], t, advance(di, k), advance(dq, k)});
    }
}

std::size_t DDCChain::filterStages(std::size_t n, std::size_t done) {
    std::size_t m = n;
    for (std::size_t s = 0; s < static_cast<std::size_t>(stages_); ++s) {
        m = decimate(s, m, done);
        if (m == 0) return 0;
    }
    return m;
}

template <class Sample>
void DDCChain::run(const Sample* x, std::size_t n, float offset, const Emit& emit) {
    if (n > cap_ || halves_.empty()) resize(std::max(n, cap_));
    offset_ = offset;
    const double p0 = phase_;
    std::size_t done = 0;
    for (std::size_t k0 = 0; k0 < n; k0 += sliceLength) {
        const std::size_t len = std::min(n - k0, sliceLength);
        mix(x + k0, k0, len, p0);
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
    dispatch(SumInt16{x.data(), n, sum});
    run(x.data(), n, static_cast<float>(static_cast<double>(sum) / static_cast<double>(n)), emit);
}

}  // namespace bm
