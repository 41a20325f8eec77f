#include "engine/scale_up.h"

#include "engine/work_helpers.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace bm {
namespace {

// Where a destination pixel's centre falls on the source, as the first of two source pixels
// and the second's weight in 256ths.
void sourceOf(int d, int sn, int dn, int* first, int* second, uint16_t* weight) {
    const double at = std::clamp((d + 0.5) * sn / dn - 0.5, 0.0, static_cast<double>(sn - 1));
    const int i = static_cast<int>(at);
    *first = i;
    *second = std::min(i + 1, sn - 1);
    *weight = static_cast<uint16_t>(std::lround((at - i) * 256));
}

// One destination row from two rows scaled across (channels times 256) and the second's
// weight in 256ths; n channels.
void blendRows(const uint16_t* a, const uint16_t* b, uint32_t w1, uint8_t* out, size_t n) {
    size_t i = 0;
    if (w1 == 0 || w1 == 256) {
        const uint16_t* r = w1 == 0 ? a : b;
#if defined(__SSE2__)
        const __m128i half = _mm_set1_epi16(128);
        for (; i + 16 <= n; i += 16) {
            const __m128i lo = _mm_srli_epi16(_mm_adds_epu16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r + i)), half), 8);
            const __m128i hi =
                _mm_srli_epi16(_mm_adds_epu16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r + i + 8)), half), 8);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(lo, hi));
        }
#endif
        for (; i < n; ++i) out[i] = static_cast<uint8_t>((r[i] + 128u) >> 8);
        return;
    }
    const uint32_t w0 = 256 - w1;
#if defined(__SSE2__)
    // The high halves of the products: each row's share times 256, truncated (within two
    // 256ths of a level of the exact sum).
    const __m128i m0 = _mm_set1_epi16(static_cast<short>(w0 << 8)), m1 = _mm_set1_epi16(static_cast<short>(w1 << 8));
    const __m128i half = _mm_set1_epi16(128);
    auto eight = [&](size_t at) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + at));
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + at));
        const __m128i sum = _mm_add_epi16(_mm_mulhi_epu16(x, m0), _mm_mulhi_epu16(y, m1));
        return _mm_srli_epi16(_mm_adds_epu16(sum, half), 8);
    };
    for (; i + 16 <= n; i += 16)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(eight(i), eight(i + 8)));
#endif
    for (; i < n; ++i) out[i] = static_cast<uint8_t>((a[i] * w0 + b[i] * w1 + 32768) >> 16);
}

}  // namespace

void LinearScaler::scaleAcross(const uint8_t* row, uint16_t* out, int dw) const {
    int x = 0;
#if defined(__SSE2__)
    // Two pixels at a time: their channels widened to 16 bits, weighed and added (at most
    // 255 × 256, which 16 bits hold).
    const __m128i zero = _mm_setzero_si128();
    for (; x + 2 <= dw; x += 2) {
        const Tap& t0 = columns_[static_cast<size_t>(x)];
        const Tap& t1 = columns_[static_cast<size_t>(x) + 1];
        uint32_t p[4];
        std::memcpy(&p[0], row + t0.at0, 4);
        std::memcpy(&p[1], row + t1.at0, 4);
        std::memcpy(&p[2], row + t0.at1, 4);
        std::memcpy(&p[3], row + t1.at1, 4);
        const __m128i firsts = _mm_unpacklo_epi8(_mm_set_epi32(0, 0, static_cast<int>(p[1]), static_cast<int>(p[0])), zero);
        const __m128i seconds = _mm_unpacklo_epi8(_mm_set_epi32(0, 0, static_cast<int>(p[3]), static_cast<int>(p[2])), zero);
        const __m128i w1 = _mm_set_epi16(static_cast<short>(t1.w1), static_cast<short>(t1.w1), static_cast<short>(t1.w1),
                                         static_cast<short>(t1.w1), static_cast<short>(t0.w1), static_cast<short>(t0.w1),
                                         static_cast<short>(t0.w1), static_cast<short>(t0.w1));
        const __m128i w0 = _mm_sub_epi16(_mm_set1_epi16(256), w1);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + static_cast<size_t>(x) * 4),
                         _mm_add_epi16(_mm_mullo_epi16(firsts, w0), _mm_mullo_epi16(seconds, w1)));
    }
#endif
    for (; x < dw; ++x) {
        const Tap t = columns_[static_cast<size_t>(x)];
        const uint8_t* a = row + t.at0;
        const uint8_t* b = row + t.at1;
        const uint32_t w1 = t.w1, w0 = 256 - w1;
        for (int c = 0; c < 4; ++c) out[x * 4 + c] = static_cast<uint16_t>(a[c] * w0 + b[c] * w1);
    }
}

void LinearScaler::scale(const uint8_t* src, int sw, int sh, uint8_t* dst, int dw, int dh) {
    if (sw < 1 || sh < 1 || dw < 1 || dh < 1) return;
    if (columnsFor_[0] != sw || columnsFor_[1] != dw) {
        columns_.resize(static_cast<size_t>(dw));
        for (int x = 0; x < dw; ++x) {
            int i0 = 0, i1 = 0;
            uint16_t w = 0;
            sourceOf(x, sw, dw, &i0, &i1, &w);
            columns_[static_cast<size_t>(x)] = {static_cast<uint32_t>(i0) * 4, static_cast<uint32_t>(i1) * 4, w};
        }
        columnsFor_[0] = sw;
        columnsFor_[1] = dw;
    }
    // Bands of rows taken in turn by whoever is free (a helper that wakes late leaves its share
    // to the others), each worker with its own two rows scaled across; a band starting between
    // two source rows scales them across again.
    constexpr int kBandRows = 64;
    const int bands = (dh + kBandRows - 1) / kBandRows;
    const int workers = bands > 1 ? threads_ : 1;
    if (workers > 1 && !helpers_) helpers_ = std::make_unique<WorkHelpers>(threads_ - 1);
    if (held_.size() < static_cast<size_t>(workers) * 2) held_.resize(static_cast<size_t>(workers) * 2);
    for (auto& h : held_) h.resize(static_cast<size_t>(dw) * 4);
    const auto band = [&](int b, int worker) {
        scaleRows(src, sw, sh, dst, dw, dh, b * kBandRows, std::min(dh, (b + 1) * kBandRows),
                  &held_[static_cast<size_t>(worker) * 2]);
    };
    if (workers > 1) helpers_->run(bands, band);
    else
        for (int b = 0; b < bands; ++b) band(b, 0);
}

void LinearScaler::scaleRows(const uint8_t* src, int sw, int sh, uint8_t* dst, int dw, int dh, int y0, int y1,
                             std::vector<uint16_t>* held) const {
    // Two source rows scaled across (each channel times 256), and which rows they hold.
    int rowOf[2] = {-1, -1};
    const size_t srcStride = static_cast<size_t>(sw) * 4, dstStride = static_cast<size_t>(dw) * 4;
    // The slot holding source row r, scaled across first if neither does.
    auto across = [&](int r) -> const uint16_t* {
        for (int k = 0; k < 2; ++k)
            if (rowOf[k] == r) return held[k].data();
        // The slot of the lower row goes: rows are asked for in rising order.
        const int k = rowOf[0] < rowOf[1] ? 0 : 1;
        scaleAcross(src + static_cast<size_t>(r) * srcStride, held[k].data(), dw);
        rowOf[k] = r;
        return held[k].data();
    };
    for (int y = y0; y < y1; ++y) {
        int r0 = 0, r1 = 0;
        uint16_t w = 0;
        sourceOf(y, sh, dh, &r0, &r1, &w);
        const uint16_t* a = across(r0);
        const uint16_t* b = across(r1);
        blendRows(a, b, w, dst + static_cast<size_t>(y) * dstStride, dstStride);
    }
}

LinearScaler::LinearScaler() = default;
LinearScaler::~LinearScaler() = default;

void LinearScaler::setThreads(int threads) {
    // The helpers are started when a picture is first large enough to share.
    threads_ = std::max(threads, 1);
    if (helpers_ && helpers_->count() != threads_ - 1) helpers_.reset();
}

}  // namespace bm
