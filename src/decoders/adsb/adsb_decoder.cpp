// Mode S detection (preamble template and sliding-CRC scan), parity and DF 17/18 field decoding.
#include "decoders/adsb/adsb_decoder.h"

#include "dsp/simd_clones.h"
#include "platform/log.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numeric>

namespace bm {

namespace {

constexpr uint32_t kParityPoly = 0xFFF409;  // G(x) without its x^24 term

// floor and ceil to whole samples without a call into the maths library (the baseline x86-64
// has no rounding instruction for them); the same results for finite values.
long floorToLong(double x) {
    const long t = static_cast<long>(x);
    return static_cast<double>(t) > x ? t - 1 : t;
}

long ceilToLong(double x) {
    const long t = static_cast<long>(x);
    return static_cast<double>(t) < x ? t + 1 : t;
}

// Halves away from zero, as everywhere in the sample layout.
int roundHalfAway(double x) { return static_cast<int>(std::lround(x)); }

using U16x8 = uint16_t __attribute__((vector_size(16)));

U16x8 load8(const uint16_t* p) {
    U16x8 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// ceil((a + b) / 2) without overflow.
U16x8 ceilMean(U16x8 a, U16x8 b) { return (a >> 1) + (b >> 1) + ((a | b) & 1); }

// Bit k set when position m + k (k < 64) may pass the preamble test with one of the templates
// (offsets p0 p1 p2 p3 g01 g12 gMid1 gMid2 gMid3 g23 gAfter gTrail). Clear bits surely fail: the
// five pulse/gap comparisons come first in the test, and the pulse mean it compares with the
// quiet samples is at most the rounded-up mean of means taken here.
uint64_t positionsThatMayPass(const uint16_t* m, const int* const* templates, int count) {
    uint64_t bits = 0;
    for (int g = 0; g < 64; g += 8, m += 8) {
        U16x8 any{};
        for (int t = 0; t < count; ++t) {
            const int* o = templates[t];
            const U16x8 p0 = load8(m + o[0]), p1 = load8(m + o[1]), p2 = load8(m + o[2]), p3 = load8(m + o[3]);
            const U16x8 g01 = load8(m + o[4]);
            auto pass = (p0 > g01) & (p1 > load8(m + o[5])) & (p2 > load8(m + o[9])) & (p3 > load8(m + o[10])) &
                        (p1 > g01);
            const U16x8 mean = ceilMean(ceilMean(p0, p1), ceilMean(p2, p3));
            pass &= (mean >= load8(m + o[5])) & (mean >= load8(m + o[6])) & (mean >= load8(m + o[7])) &
                    (mean >= load8(m + o[8]));
            any |= reinterpret_cast<U16x8>(pass);
        }
        uint64_t lanes = 0;  // one bit per lane
        if constexpr (std::endian::native == std::endian::little) {
            uint64_t half[2];  // lanes 0-3 and 4-7, each 0 or 0xFFFF
            std::memcpy(half, &any, sizeof half);
            // Gathers bit 16 * l of each half to bit 48 + l.
            constexpr uint64_t kOnes = 0x0001000100010001, kGather = (1ull << 48) | (1ull << 33) | (1ull << 18) | 8;
            lanes = (((half[0] & kOnes) * kGather) >> 48) | ((((half[1] & kOnes) * kGather) >> 48) << 4);
        } else {
            for (int k = 0; k < 8; ++k) lanes |= uint64_t{any[k] != 0} << k;
        }
        bits |= lanes << g;
    }
    return bits;
}

// Scratch sized for this block. Blocks differ a little in length (the first has no carry):
// room to spare, and nothing copied over, keeps one allocation for the whole stream.
template <class T>
T* fitScratch(std::vector<T>& v, size_t n) {
    if (v.capacity() < n) {
        v.clear();
        v.reserve(n + n / 8);
    }
    v.resize(n);
    return v.data();
}


// Zeroes the 14 bytes of a long frame (two overlapping word stores: a call to memset costs
// more than the stores).
void clearBytes(std::vector<uint8_t>& bytes) {
    constexpr uint64_t kZero = 0;
    std::memcpy(bytes.data(), &kZero, sizeof kZero);
    std::memcpy(bytes.data() + 6, &kZero, sizeof kZero);
}

uint8_t levelFromMean(uint64_t mean) {
    const float root = std::sqrt(static_cast<float>(mean));
    return static_cast<uint8_t>(std::min(static_cast<uint32_t>(root), 255u));
}

}  // namespace

ADSBDecoder::ADSBDecoder() {
    // DO-260 6-bit identification alphabet, '#' where unassigned.
    aisCharset.fill('#');
    for (int i = 1; i <= 26; ++i) aisCharset[i] = static_cast<char>('A' + i - 1);
    aisCharset[32] = ' ';
    for (int i = 48; i <= 57; ++i) aisCharset[i] = static_cast<char>('0' + i - 48);

    // Entry j: x^(111 - j) mod G(x), the parity a single set bit j contributes; the 24 parity
    // bits themselves contribute nothing.
    uint32_t r = kParityPoly;  // x^24 mod G
    for (int j = 87; j >= 0; --j) {
        crcTable_[j] = r;
        r <<= 1;
        if (r & 0x1000000) r ^= crcPoly;
    }

    for (size_t b = 0; b < crcByteTable_.size(); ++b) {
        for (int v = 0; v < 256; ++v) {
            uint32_t c = 0;
            for (int k = 0; k < 8; ++k) {
                if (v & (0x80 >> k)) c ^= crcTable_[8 * b + static_cast<size_t>(k)];
            }
            crcByteTable_[b][static_cast<size_t>(v)] = c;
        }
    }

    // A flipped data bit j changes the checksum by crcTable[j]; a flipped parity bit by its own
    // bit. The DF field is never repaired: a wrong DF would turn noise into a message type.
    for (int j = 5; j < 112; ++j) {
        const uint32_t syndrome = j < 88 ? crcTable_[j] : (1u << (111 - j));
        singleBitSyndromes_.emplace_back(syndrome, j);
    }
    std::sort(singleBitSyndromes_.begin(), singleBitSyndromes_.end());

    // Latitudes where the number of longitude zones drops (DO-260A Annex A, NL table).
    nlThresholds = {
        {10.47047130, 59}, {14.82817437, 58}, {18.18626357, 57}, {21.02939493, 56},
        {23.54504487, 55}, {25.82924707, 54}, {27.93898710, 53}, {29.91135686, 52},
        {31.77209708, 51}, {33.53993436, 50}, {35.22899598, 49}, {36.85025108, 48},
        {38.41241892, 47}, {39.92256684, 46}, {41.38651832, 45}, {42.80914012, 44},
        {44.19454951, 43}, {45.54626723, 42}, {46.86733252, 41}, {48.16039128, 40},
        {49.42776439, 39}, {50.67150166, 38}, {51.89342469, 37}, {53.09516153, 36},
        {54.27817472, 35}, {55.44378444, 34}, {56.59318756, 33}, {57.72747354, 32},
        {58.84763776, 31}, {59.95459277, 30}, {61.04917774, 29}, {62.13216659, 28},
        {63.20427479, 27}, {64.26616523, 26}, {65.31845310, 25}, {66.36171008, 24},
        {67.39646774, 23}, {68.42322022, 22}, {69.44242631, 21}, {70.45451075, 20},
        {71.45986473, 19}, {72.45884545, 18}, {73.45177442, 17}, {74.43893416, 16},
        {75.42056257, 15}, {76.39684391, 14}, {77.36789461, 13}, {78.33374083, 12},
        {79.29428225, 11}, {80.24923213, 10}, {81.19801349, 9},  {82.13956981, 8},
        {83.07199445, 7},  {83.99173563, 6},  {84.89166191, 5},  {85.75541621, 4},
        {86.53536998, 3},  {87.00000000, 2}};

    setLayout(2'000'000.0);  // a default layout; the owner configures (and logs) the real one
}

void ADSBDecoder::configure(double sampleRate) {
    setLayout(sampleRate);
    logf("ADSBDecoder: configured for {:.1f} MS/s — {} samples/bit, preamble {} samples, frame {} "
         "samples",
         samplesPerBitExact_, samplesPerBit_, preambleSamples_, fullFrameSamples_);
    logf("ADSBDecoder: pulse positions [{}, {}, {}, {}], gaps [{}, {}, {}, {}, {}, {}, {}, {}]",
         p0Idx, p1Idx, p2Idx, p3Idx, g01Idx, g12Idx, gMid1Idx, gMid2Idx, gMid3Idx, g23Idx,
         gAfterIdx, gTrailIdx);
    logf("ADSBDecoder: CRC undo constant = 0x{:06X}", crcUndoConstant_);
}

void ADSBDecoder::setLayout(double sampleRate) {
    const double r = sampleRate / 1'000'000.0;
    samplesPerBitExact_ = r;
    samplesPerBit_ = std::max(roundHalfAway(r), 1);
    preambleSamples_ = roundHalfAway(8.0 * r);
    fullFrameSamples_ = preambleSamples_ + static_cast<int>(std::ceil(112.0 * r)) + samplesPerBit_;

    // Preamble pulses at 0, 1.0, 3.5 and 4.5 us; the gaps between and after them.
    p0Idx = roundHalfAway(0.0 * r);
    p1Idx = roundHalfAway(1.0 * r);
    p2Idx = roundHalfAway(3.5 * r);
    p3Idx = roundHalfAway(4.5 * r);
    g01Idx = roundHalfAway(0.5 * r);
    g12Idx = roundHalfAway(1.5 * r);
    gMid1Idx = roundHalfAway(2.0 * r);
    gMid2Idx = roundHalfAway(2.5 * r);
    gMid3Idx = roundHalfAway(3.0 * r);
    g23Idx = roundHalfAway(4.0 * r);
    gAfterIdx = roundHalfAway(5.0 * r);
    gTrailIdx = roundHalfAway(5.5 * r);

    for (int k = 0; k < 112; ++k) frameBitOffsets_[k] = roundHalfAway(k * r);
    for (auto& cached : layouts_) cached.valid = false;
    const double lateAt[12] = {0.0, 1.0, 3.5, 4.5, 0.5, 1.5, 2.0, 2.5, 3.0, 4.0, 5.0, 5.5};
    for (int t = 0; t < 2; ++t) {
        for (int k = 0; k < 12; ++k) lateTemplates_[t][k] = roundHalfAway(lateAt[k] * r + kLateStarts[t]);
    }

    // Exact units: quarter samples (late starts, retry offsets), half bits, and the CRC scan's
    // phases. The rate is taken in whole hertz.
    const int64_t hz = std::max<int64_t>(std::llround(sampleRate), 1);
    auto unitFor = [hz](int64_t per) { return per / std::gcd(hz, per); };  // makes hz / per whole
    auto stepsFor = [hz](int64_t unit) {
        FracSteps st;
        st.unit = unit;
        st.bit = fracPos(hz * unit / 1'000'000, unit);
        st.half = fracPos(hz * unit / 2'000'000, unit);
        st.tieLimit = unit / 100;
        return st;
    };
    retrySteps_ = stepsFor(std::lcm(int64_t{4}, unitFor(2'000'000)));
    const int64_t unit = retrySteps_.unit, halfUnits = hz * unit / 2'000'000;
    const int preambleHalves[8] = {0, 1, 2, 3, 7, 8, 9, 10};  // in half microseconds
    for (size_t l = 0; l < 3; ++l) {
        const double late = l == 0 ? 0.0 : kLateStarts[l - 1];
        for (size_t o = 0; o < std::size(kRetryOffsets); ++o) {
            RetryLayout& at = retryLayouts_[l][o];
            const int64_t frameStart = std::llround((late + kRetryOffsets[o]) * 4) * (unit / 4);
            at.frameStartSample = fracPos(frameStart, unit).j;
            for (size_t k = 0; k < 8; ++k) at.preamble[k] = fracPos(frameStart + preambleHalves[k] * halfUnits, unit);
            at.dataStart = fracPos(frameStart + 16 * halfUnits, unit);
        }
    }
    scanPhases_ = std::max(samplesPerBit_, static_cast<int>(std::ceil(r / 0.4)));
    scanSteps_ = stepsFor(std::lcm(unitFor(2'000'000), unitFor(1'000'000 * int64_t{scanPhases_})));
    scanSteps_.phaseUnits = hz * scanSteps_.unit / (1'000'000 * int64_t{scanPhases_});
    scanLatticeUnits_ = std::gcd(scanSteps_.phaseUnits, scanSteps_.half.j * scanSteps_.unit + scanSteps_.half.rem);

    // x^135 mod G(x): what the oldest bit of a 112-bit window leaves in the scan register.
    uint32_t c = crcPoly;
    for (int i = 0; i < 111; ++i) {
        const bool top = (c & 0x800000) != 0;
        c = (c & 0x7FFFFF) << 1;
        if (top) c ^= crcPoly;
    }
    crcUndoConstant_ = c;

    // Half a sample late, pulse k covers the samples from round(k's start) on by half each;
    // one sample of each pair is tested against a quiet sample between the pulses.
    // (order: p0 p1 p2 p3 g01 g12 gMid1 gMid2 gMid3 g23 gAfter gTrail)
    const double halfAt[12] = {0.0, 1.0 + 0.5, 3.5, 4.5 + 0.5, 2.0, 2.5, 2.0, 2.5, 3.0, 3.0, 5.5, 6.0};
    for (int k = 0; k < 12; ++k) halfTemplate_[k] = static_cast<int>(std::floor(halfAt[k] * r + 0.5));
}

int ADSBDecoder::bitOffset(int k) const { return roundHalfAway(k * samplesPerBitExact_); }

// PPM: a 1 puts the pulse in the first half of the bit, a 0 in the second.
int ADSBDecoder::sliceBit(const uint16_t* mag, int position) const {
    const int h = std::max(samplesPerBit_ / 2, 1);
    uint32_t a = 0, b = 0;
    for (int j = 0; j < h; ++j) {
        a += mag[position + j];
        b += mag[position + h + j];
    }
    return a > b ? 1 : 0;
}

void ADSBDecoder::buildPrefix(const uint16_t* mag, int count) {
    fitScratch(prefix_, static_cast<size_t>(count) + 1);
    prefix_[0] = 0;
    for (int j = 0; j < count; ++j) prefix_[j + 1] = prefix_[j] + mag[j];
}

ADSBDecoder::FracPos ADSBDecoder::fracPos(int64_t units, int64_t unit) {
    int64_t j = units / unit, rem = units % unit;
    if (rem < 0) {
        rem += unit;
        --j;
    }
    return {static_cast<long>(j), rem};
}

bool ADSBDecoder::sliceRetry(const uint16_t* mag, long i, const RetryLayout& at, double start,
                             std::vector<uint8_t>& bytes) const {
    const FracSteps& st = retrySteps_;
    const double r = samplesPerBitExact_, half = r / 2.0;
    std::fill(bytes.begin(), bytes.end(), 0);
    FracPos edge{i + at.dataStart.j, at.dataStart.rem};
    int64_t edgeSum = sumAt(mag, edge, st.unit);
    for (int k = 0; k < 112; ++k) {
        const FracPos mid = st.advance(edge, st.half), end = st.advance(edge, st.bit);
        const int64_t midSum = sumAt(mag, mid, st.unit), endSum = sumAt(mag, end, st.unit);
        const int64_t d = 2 * midSum - edgeSum - endSum;  // first half less second half
        edgeSum = endSum;
        bool one = d > 0;
        if (st.nearTie(d)) {  // as sliceFrameAt decides it
            const double t = start + k * r;
            const double edgeD = k == 0 ? sumTo(mag, start) : sumTo(mag, start + (k - 1) * r + r);
            const double midD = sumTo(mag, t + half), endD = sumTo(mag, t + r);
            one = midD - edgeD > endD - midD;
        }
        edge = end;
        if (one) bytes[k / 8] |= 0x80 >> (k % 8);
        if (k == 4) {
            const int df = bytes[0] >> 3;
            if (df != 17 && df != 18) return false;
        }
    }
    return true;
}

bool ADSBDecoder::retryPreambleLooksReal(const uint16_t* mag, long i, const RetryLayout& at,
                                         double frameStart) const {
    if (i + at.frameStartSample < 0) return true;  // preamble before the block
    const FracSteps& st = retrySteps_;
    auto sum = [&](size_t k) { return sumAt(mag, {i + at.preamble[k].j, at.preamble[k].rem}, st.unit); };
    // Edges 0..7: pulse starts and ends; the quiet stretch runs from edge 3 to edge 4.
    const int64_t e3 = sum(3), e4 = sum(4);
    const int64_t d = sum(1) - sum(0) + e3 - sum(2) + sum(5) - e4 + sum(7) - sum(6) - 2 * (e4 - e3);
    if (st.nearTie(d)) return preambleLooksReal(mag, frameStart);
    return d > 0;
}

bool ADSBDecoder::sliceFrameAt(const uint16_t* mag, double start, std::vector<uint8_t>& bytes,
                               std::array<double, 112>& margins) const {
    const double r = samplesPerBitExact_, half = r / 2.0;
    auto at = [&](double x) { return sumTo(mag, x); };
    std::fill(bytes.begin(), bytes.end(), 0);
    double edge = at(start);
    for (int k = 0; k < 112; ++k) {
        const double t = start + k * r;
        const double mid = at(t + half), end = at(t + r);
        const double a = mid - edge, b = end - mid;
        edge = end;
        if (a > b) bytes[k / 8] |= 0x80 >> (k % 8);
        margins[k] = std::fabs(a - b);
        if (k == 4) {
            const int df = bytes[0] >> 3;
            if (df != 17 && df != 18) return false;
        }
    }
    return true;
}

std::vector<ADSBMessage> ADSBDecoder::detectAndDecode(const uint16_t* magnitude, int count, int firstStart,
                                                      const float* iq) {
    std::vector<ADSBMessage> out;
    carryOverStart_ = 0;
    if (magnitude == nullptr || fullFrameSamples_ >= count) return out;
    debugSamplesScanned_.fetch_add(count, std::memory_order_relaxed);

    const int h = std::max(samplesPerBit_ / 2, 1);
    const int needed = preambleSamples_ + bitOffset(111) + 2 * h + 1;
    const int frameAdvance = preambleSamples_ + bitOffset(112);
    std::vector<uint8_t> bytes(14);

    // The rounded slice reads bit k at round(k * r) from a whole-sample data start: exact at
    // whole samples per bit when the frame is sample-aligned. Otherwise (2.4 MS/s, or a frame
    // starting between samples) it misreads bits, so a frame that fails is sliced again at
    // fractional data starts around the true 8 us point before it counts as failed.
    const double exactStart = 8.0 * samplesPerBitExact_;
    const bool wholeRate = samplesPerBitExact_ == std::floor(samplesPerBitExact_);
    struct Trial {
        std::vector<uint8_t> bytes = std::vector<uint8_t>(14);
        std::array<double, 112> margins{};
        double start = 0.0;
    };
    std::array<Trial, std::size(kRetryOffsets)> trials;

    bool havePrefix = false;

    std::array<const int*, 3> templates{};
    std::array<int, 12> baseTemplate{p0Idx,  p1Idx,  p2Idx,  p3Idx, g01Idx,    g12Idx,
                                     gMid1Idx, gMid2Idx, gMid3Idx, g23Idx, gAfterIdx, gTrailIdx};
    templates[0] = baseTemplate.data();
    int templateCount = 1;
    if (!wholeRate) {
        for (const auto& t : lateTemplates_) templates[templateCount++] = t.data();
    } else {
        templates[templateCount++] = halfTemplate_.data();
    }
    const bool sequenceSlicing = wholeRate && samplesPerBitExact_ >= 2.0;
    std::vector<uint8_t> sequenceBytes(14);

    int i = std::max(firstStart, 0);
    const int end = count - fullFrameSamples_;
    int maskStart = -64;  // positions maskStart... whose pre-test result is in mask
    double failedSequenceStart = -1e9;  // the last frame start a sequence slice read in vain
    uint64_t mask = 0;
    int64_t candidates = 0;  // counted here, published once (an atomic add each is dear)
    while (i < end) {
        // Most positions fail every template: skip them 64 at a time (every template offset
        // lies within a frame, so the reads stay inside the block). The last few positions get
        // the full test alone.
        if (i + 64 <= end) {
            if (i < maskStart || i >= maskStart + 64) {
                maskStart = i;
                mask = positionsThatMayPass(magnitude + i, templates.data(), templateCount);
            }
            const uint64_t ahead = mask >> (i - maskStart);  // bit 0: position i
            if (ahead == 0) {
                i = maskStart + 64;
                continue;
            }
            i += std::countr_zero(ahead);
        }
        const uint16_t* m = magnitude + i;
        // Template test (pulses at 0, 1, 3.5, 4.5 us against the quiet between and after).
        auto passes = [m](int p0, int p1, int p2, int p3, int g01, int g12, int gm1, int gm2, int gm3, int g23,
                          int gAfter, int gTrail, uint32_t& avgOut) {
            if (!(m[p0] > m[g01]) || !(m[p1] > m[g12]) || !(m[p2] > m[g23]) || !(m[p3] > m[gAfter]) ||
                !(m[p1] > m[g01]))
                return false;
            const uint32_t total = uint32_t{m[p0]} + m[p1] + m[p2] + m[p3];
            const uint32_t mean = total / 4;
            const uint32_t quietMax = std::max({m[g12], m[gm1], m[gm2], m[gm3]});
            if (mean < quietMax || (mean < m[gTrail] && mean < m[gAfter]) || total < 40) return false;
            avgOut = mean;
            return true;
        };
        uint32_t avg = 0;
        double late = 0.0;  // the frame is taken to start `late` samples after i
        size_t lateIndex = 0;  // 0, or 1 + the index of late in kLateStarts
        if (!passes(p0Idx, p1Idx, p2Idx, p3Idx, g01Idx, g12Idx, gMid1Idx, gMid2Idx, gMid3Idx, g23Idx, gAfterIdx,
                    gTrailIdx, avg)) {
            // Between samples at 2.4 MS/s the rounded template misses frames that start
            // 0.1 to 0.4 sample in; test the templates for later starts before moving on.
            for (int k = 0; k < 2 && late == 0.0 && !wholeRate; ++k) {
                const auto& t = lateTemplates_[k];
                if (passes(t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7], t[8], t[9], t[10], t[11], avg)) {
                    late = kLateStarts[k];
                    lateIndex = static_cast<size_t>(k) + 1;
                }
            }
            const auto& t = halfTemplate_;
            if (late == 0.0 && wholeRate &&
                passes(t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7], t[8], t[9], t[10], t[11], avg)) {
                late = kLateStarts[0];  // half a sample: the retries' layouts for it exist
                lateIndex = 1;
            }
            if (late == 0.0) {
                ++i;
                continue;
            }
        }

        ++candidates;
        if (count - i < needed) {
            ++i;
            continue;
        }

        const int s = i + preambleSamples_;
        clearBytes(bytes);
        int df = -1;
        if (late == 0.0) {
            auto bit = [&](int k) {
                const uint16_t* p = magnitude + s + frameBitOffsets_[k];
                uint32_t a = 0, b = 0;
                for (int j = 0; j < h; ++j) {
                    a += p[j];
                    b += p[h + j];
                }
                return uint64_t{a > b};
            };
            uint64_t head = 0;
            for (int k = 0; k < 5; ++k) head = (head << 1) | bit(k);
            df = static_cast<int>(head);
            if (df >= 16 && df <= 21) {  // else a short frame: the rest cannot matter
                for (int k = 5; k < 64; ++k) head = (head << 1) | bit(k);
                uint64_t tail = 0;
                for (int k = 64; k < 112; ++k) tail = (tail << 1) | bit(k);
                for (size_t b = 0; b < 8; ++b) bytes[b] = static_cast<uint8_t>(head >> (56 - 8 * b));
                for (size_t b = 8; b < 14; ++b) bytes[b] = static_cast<uint8_t>(tail >> (40 - 8 * (b - 8)));
            } else {
                bytes[0] = static_cast<uint8_t>(head << 3);
            }
        }
        bool intact = df >= 16 && df <= 21 && modesChecksum(bytes, 112) == 0;
        int tried = 0;  // fractional slices that read an extended squitter, kept for repair
        // Read coherently, the sequence slice below finds what the fractional slices would
        // (within a frame in a thousand), for less than they cost: they are left out there.
        const bool coherent = iq != nullptr && sequenceSlicing;
        for (size_t o = 0; o < std::size(kRetryOffsets) && !intact && !coherent; ++o) {
            const double offset = kRetryOffsets[o];
            if (offset == 0.0 && wholeRate) continue;  // the rounded slice already read there
            if (!havePrefix) {
                buildPrefix(magnitude, count);
                havePrefix = true;
            }
            // A slice here is accepted, intact or repaired, only behind a clear preamble:
            // without one it is not worth reading.
            const RetryLayout& layout = retryLayouts_[lateIndex][o];
            if (!retryPreambleLooksReal(magnitude, i, layout, i + late + offset)) continue;
            Trial& trial = trials[static_cast<size_t>(tried)];
            trial.start = i + late + exactStart + offset;
            if (!sliceRetry(magnitude, i, layout, trial.start, trial.bytes)) continue;
            if (modesChecksum(trial.bytes, 112) == 0) {
                bytes = trial.bytes;
                intact = true;
            } else {
                ++tried;
            }
        }
        auto needPrefix = [&] {  // the block's running sums, for the magnitude checks below
            if (!havePrefix) buildPrefix(magnitude, count);
            havePrefix = true;
            return true;
        };
        if (!intact && !coherent) needPrefix();
        // Between samples the slices above misread bits: read the frame as a sequence, from the
        // start the preamble fits best within a sample of the candidate's.
        // (The pulse-to-quiet check at the candidate first: most candidates are noise.)
        double fitStart = 0.0, amplitude = 0.0, noisePower = 0.0;
        // With the complex samples, the preamble is checked where it may lie between samples and
        // for one carrier across its pulses. (A half-sample template can pass half a sample off
        // the frame; trying half a sample either side as well found 1 to 2 % more frames at
        // 12 dB for a seventh more work in noise: the neighbouring candidates mostly find them.)
        // The coherent checks read the candidate's samples with the carrier's rotation taken
        // out (transponders are up to 100 kHz off: many turns across a frame), measured once.
        // A first measure of the rotation serves the preamble check; the frame is turned back,
        // with a finer measure, only for reading.
        std::optional<CarrierTurn> turn;
        // (Most candidates are noise and are turned away by the steadiness alone: the rotation
        // itself is measured only for those that pass, or when asked for.)
        auto turnAt = [&](bool needRotation) {
            if (!turn || (needRotation && std::isnan(turn->perSample)))
                turn = carrierTurn(iq, count, i + late, needRotation ? 0.0 : kSteadyCarrier);
            return *turn;
        };
        SampleSpan steady;
        auto steadyIq = [&] {
            if (steady.data == nullptr) steady = removeCarrierRotation(iq, count, i + late, turnAt(true).perSample);
            return steady;
        };
        auto coherentTurn = [&] {
            const CarrierTurn t = turnAt(false);
            return t.steadiness >= kSteadyCarrier ? t.perSample : std::nan("");
        };
        auto preambleFits = [&](double t) {
            if (iq == nullptr) return preambleLooksReal(magnitude, t);
            const PreambleLayout& layout = preambleLayout(t);
            // (The pulses' magnitudes are checked once they could pass in phase: that turns more
            // noise away first.)
            return preambleCoherent(iq, count, t, layout, coherentTurn,
                                    [&] { return preamblePulsesStandOut(magnitude, count, t, layout); });
        };
        if (!intact && sequenceSlicing &&
            preambleFits(i + late) &&
            fitPreamble(magnitude, count, i + late - 0.75, i + late + 0.75, fitStart, amplitude, noisePower) &&
            std::fabs(fitStart - failedSequenceStart) > 0.1 && preambleFits(fitStart)) {
            // Neighbouring candidates of one frame mostly fit the same start: a start that was
            // read in vain is not read again.
            failedSequenceStart = fitStart;
            // Coherently when the complex samples are at hand.
            auto slice = [&](double start, double level) {
                return iq ? sliceSequenceCoherent(steadyIq(), start, sequenceBytes, retryMargins_)
                          : sliceSequence(magnitude, count, start, level, noisePower, sequenceBytes, retryMargins_);
            };
            bool readSquitter = false;
            for (double shift : {0.0, -0.125, 0.125}) {
                if (!slice(fitStart + shift, amplitude)) continue;
                readSquitter = true;
                if (modesChecksum(sequenceBytes, 112) == 0 || repairLeastCertain(sequenceBytes, retryMargins_)) {
                    bytes = sequenceBytes;
                    intact = true;
                    break;
                }
            }
            // In noise the four preamble pulses give a rough start and amplitude; the bits just
            // read, mostly right, give the whole frame's pulses to fit them again. Read once more.
            double refitStart = fitStart, refitAmplitude = amplitude;
            // (Read coherently, the first reading's start is seldom off enough for this to help.)
            if (!intact && readSquitter && !coherent &&
                refitFromBits(magnitude, count, sequenceBytes, 0.2, refitStart, refitAmplitude) &&
                slice(refitStart, refitAmplitude) &&
                (modesChecksum(sequenceBytes, 112) == 0 || repairLeastCertain(sequenceBytes, retryMargins_))) {
                bytes = sequenceBytes;
                intact = true;
            }
        }
        // Last resort: one wrong bit, repaired from the syndrome of a slice that read an
        // extended squitter, the rounded one first.
        if (!intact && (df == 17 || df == 18) && syndromeNamesOneBit(bytes) && needPrefix() && preambleLooksReal(magnitude, i)) {
            for (int k = 0; k < 112; ++k) {  // the certainty of each bit, for the repair
                const uint16_t* p = magnitude + s + frameBitOffsets_[k];
                uint32_t a = 0, b = 0;
                for (int j = 0; j < h; ++j) {
                    a += p[j];
                    b += p[h + j];
                }
                margins_[k] = std::fabs(static_cast<double>(a) - static_cast<double>(b));
            }
            intact = repairSingleBit(bytes, margins_);
        }
        for (int t = 0; t < tried && !intact; ++t) {
            Trial& trial = trials[static_cast<size_t>(t)];
            if (!syndromeNamesOneBit(trial.bytes)) continue;
            // The repair weighs the certainty of each bit: slice again keeping the margins.
            sliceFrameAt(magnitude, trial.start, trial.bytes, trial.margins);
            if (repairSingleBit(trial.bytes, trial.margins)) {
                bytes = trial.bytes;
                intact = true;
            }
        }
        if (!intact) {
            // A late candidate counts when a slice behind a clear preamble read an extended
            // squitter that failed.
            if ((df >= 16 && df <= 21) || (late != 0.0 && tried > 0))
                debugCRCFailed_.fetch_add(1, std::memory_order_relaxed);
            ++i;  // a short frame (DF 0..15, 22..) is not ours and counts nowhere
            continue;
        }
        const int dfFound = bytes[0] >> 3;
        debugCRCPassed_.fetch_add(1, std::memory_order_relaxed);
        auto message = decodeModeSMessage(bytes, dfFound, 112);
        if (!message) {
            ++i;
            continue;
        }
        message->signalLevel = levelFromMean(avg);
        out.push_back(std::move(*message));
        i += frameAdvance;
    }
    carryOverStart_ = std::max(i - (count - fullFrameSamples_), 0);
    debugPreambleCandidates_.fetch_add(candidates, std::memory_order_relaxed);
    return out;
}

// The windows of the CRC scan that can hold an extended squitter: 112 bits that start with DF
// 17 or 18 and whose checksum is zero, in order. Every other window is skipped after a look at
// its five DF bits; a window with the right DF is checksummed a byte at a time from the packed
// bits. (The same windows as sliding a CRC register along the bits and stopping where it is
// zero with the right DF, for a fraction of the work.)
const uint64_t* ADSBDecoder::SquitterWindows::pack(const uint8_t* bits, int n, std::vector<uint64_t>& words) {
    const size_t count = static_cast<size_t>(n) / 64 + 3;
    uint64_t* out = fitScratch(words, count);
    std::fill(out, out + count, 0);
    for (int k0 = 0; k0 < n; k0 += 64) {
        const int end = std::min(k0 + 64, n);
        uint64_t v = 0;
        for (int k = k0; k < end; ++k) v = (v << 1) | bits[k];
        out[k0 >> 6] = v << (64 - (end - k0));
    }
    return out;
}

void ADSBDecoder::SquitterWindows::bytesAt(int w, std::vector<uint8_t>& bytes) const {
    const uint64_t head = bitsAt(w), tail = bitsAt(w + 64);
    for (int b = 0; b < 8; ++b) bytes[static_cast<size_t>(b)] = static_cast<uint8_t>(head >> (56 - 8 * b));
    for (int b = 8; b < 14; ++b) bytes[static_cast<size_t>(b)] = static_cast<uint8_t>(tail >> (56 - 8 * (b - 8)));
}

uint32_t ADSBDecoder::SquitterWindows::syndrome(int w, const ADSBDecoder& decoder) const {
    const uint64_t head = bitsAt(w), tail = bitsAt(w + 64);
    uint32_t crc = 0;
    for (int b = 0; b < 8; ++b) crc ^= decoder.crcByteTable_[static_cast<size_t>(b)][(head >> (56 - 8 * b)) & 0xFF];
    for (int b = 8; b < 11; ++b)
        crc ^= decoder.crcByteTable_[static_cast<size_t>(b)][(tail >> (56 - 8 * (b - 8))) & 0xFF];
    return static_cast<uint32_t>((tail >> 16) & 0xFFFFFF) ^ crc;
}

int ADSBDecoder::SquitterWindows::scanFrom(int w) {
    const int last = n_ - 112;
    if (w > last) return -1;
    // Sixty-four window starts at a time: bit 63 - j of the mask is set when the window at
    // 64 * i + j starts with 10001 or 10010.
    auto squitterStarts = [&](int i) {
        const uint64_t a = words_[i], b = words_[i + 1];
        auto from = [&](int j) { return (a << j) | (b >> (64 - j)); };
        return a & ~from(1) & ~from(2) & (from(3) ^ from(4));
    };
    int i = w >> 6;
    uint64_t mask = squitterStarts(i) & (~uint64_t{0} >> (w & 63));
    while (true) {
        while (mask != 0) {
            const int j = std::countl_zero(mask);
            const int candidate = 64 * i + j;
            if (candidate > last) return -1;
            if (syndrome(candidate, *decoder_) == 0) return candidate;
            mask &= ~(uint64_t{1} << (63 - j));
        }
        if (64 * ++i > last) return -1;
        mask = squitterStarts(i);
    }
}

std::vector<ADSBMessage> ADSBDecoder::detectByCRC(const uint16_t* magnitude, int count, int endStart,
                                                  int beginStart) {
    std::vector<ADSBMessage> out;
    const double r = samplesPerBitExact_;
    if (magnitude == nullptr || samplesPerBit_ + static_cast<int>(std::ceil(112.0 * r)) >= count)
        return out;
    if (r != std::floor(r)) return detectByCRCFractional(magnitude, count, endStart, beginStart);

    const int h = std::max(samplesPerBit_ / 2, 1);
    std::vector<uint8_t> bytes(14);

    for (int phase = 0; phase < samplesPerBit_; ++phase) {
        const int n = static_cast<int>(static_cast<double>(count - phase - (2 * h + 1)) / r);
        if (n < 113) continue;
        fitScratch(scanBits_, static_cast<size_t>(n));
        uint8_t* bits = scanBits_.data();
        // A whole number of samples per bit: bit k at phase + k * r exactly.
        for (int k = 0; k < n; ++k) bits[k] = static_cast<uint8_t>(sliceBit(magnitude, phase + k * samplesPerBit_));

        SquitterWindows windows(SquitterWindows::pack(bits, n, scanWords_), n, *this);
        for (int w = windows.first(); w >= 0; w = windows.next(w)) {
            windows.bytesAt(w, bytes);
            const int df = bytes[0] >> 3;
            const double frameStart = phase + roundHalfAway(r * w) - 8.0 * r;
            const bool inRange = frameStart >= beginStart && frameStart < endStart;
            if (inRange && modesChecksum(bytes, 112) == 0) {
                if (auto message = decodeModeSMessage(bytes, df, 112)) {
                    const int start = phase + roundHalfAway(r * w);
                    const int end = std::min(start + roundHalfAway(r * 112), count);
                    const int len = end - start;
                    const int step = len > 27 ? len / 28 : 1;
                    uint64_t total = 0, taken = 0;
                    for (int p = start; p < end; p += step) {
                        total += magnitude[p];
                        ++taken;
                    }
                    message->signalLevel = taken ? levelFromMean(total / taken) : 0;
                    out.push_back(std::move(*message));
                    debugCRCScanMessages_.fetch_add(1, std::memory_order_relaxed);
                    windows.skipFrame(w);  // the next window starts after this frame
                }
            }
        }
    }
    return out;
}

// At a rate that is not a whole number of samples per bit, rounded bit positions drift across
// each bit and most frames slice wrongly. Here bits are sliced at exact fractional times, from
// phases spaced at most 0.4 sample apart over one bit, so every frame has a phase within 0.2
// sample of its true start. A frame found again from a neighbouring phase is reported once.
std::vector<ADSBMessage> ADSBDecoder::detectByCRCFractional(const uint16_t* magnitude, int count, int endStart,
                                                            int beginStart) {
    std::vector<ADSBMessage> out;
    const double r = samplesPerBitExact_, half = r / 2.0;
    const int phases = scanPhases_;
    buildPrefix(magnitude, count);
    std::vector<uint8_t> bytes(14);
    std::vector<std::pair<double, std::vector<uint8_t>>> hits;

    // Every edge the phases slice at lies on one lattice of times; the running sum at each
    // lattice point, exact in scan units, turns each bit into one comparison. The lattice is
    // walked in chunks that stay in cache, slicing the bits of every phase that start in each.
    const FracSteps& st = scanSteps_;
    const int64_t g = scanLatticeUnits_;
    const long phaseStep = static_cast<long>(st.phaseUnits / g);
    const long halfStep = static_cast<long>((st.half.j * st.unit + st.half.rem) / g), bitStep = 2 * halfStep;
    std::vector<int> bitCount(static_cast<size_t>(phases));
    long lastPoint = 0;  // the last lattice point any bit reads
    for (int p = 0; p < phases; ++p) {
        const double phase = p * r / phases;
        const int n = static_cast<int>((count - 1 - phase - r) / r);
        bitCount[static_cast<size_t>(p)] = n;
        if (n >= 113) lastPoint = std::max(lastPoint, p * phaseStep + n * bitStep);
    }
    // Each phase's bits packed 64 to a word, with two words of zeros after them.
    const size_t stride = static_cast<size_t>(std::max(bitCount[0], 0)) / 64 + 3;
    uint64_t* allWords = fitScratch(scanWords_, stride * static_cast<size_t>(phases));
    std::fill(allWords, allWords + stride * static_cast<size_t>(phases), 0);
    std::vector<uint64_t> pending(static_cast<size_t>(phases), 0);  // a phase's bits not yet stored
    constexpr long kChunk = 4096;
    int64_t* sums = fitScratch(scanSums_, static_cast<size_t>(kChunk + bitStep + 1));
    const FracPos step = fracPos(g, st.unit);
    for (long c0 = 0; c0 <= lastPoint; c0 += kChunk) {
        const long c1 = std::min(c0 + kChunk, lastPoint + 1);  // bits starting in [c0, c1)
        FracPos x = fracPos(c0 * g, st.unit);
        for (long q = c0; q <= std::min(c1 - 1 + bitStep, lastPoint); ++q) {
            sums[q - c0] = static_cast<int64_t>(prefix_[static_cast<size_t>(x.j)]) * st.unit + x.rem * magnitude[x.j];
            x = st.advance(x, step);
        }
        for (int p = 0; p < phases; ++p) {
            const int n = bitCount[static_cast<size_t>(p)];
            if (n < 113) continue;
            const double phase = p * r / phases;
            const long first = p * phaseStep;
            const long kLo = std::max<long>(0, (c0 - first + bitStep - 1) / bitStep);
            const long kHi = std::min<long>(n, c1 - first <= 0 ? 0 : (c1 - first + bitStep - 1) / bitStep);
            uint64_t* words = allWords + static_cast<size_t>(p) * stride;
            uint64_t acc = pending[static_cast<size_t>(p)];
            for (long k = kLo; k < kHi; ++k) {
                const int64_t* edge = sums + (first + k * bitStep - c0);
                const int64_t d = 2 * edge[halfStep] - edge[0] - edge[bitStep];
                bool one = d > 0;
                if (st.nearTie(d)) {  // decided in floating point, as the retries do
                    const double t = phase + static_cast<int>(k) * r;
                    const double edgeD =
                        k == 0 ? sumTo(magnitude, phase) : sumTo(magnitude, phase + static_cast<int>(k - 1) * r + r);
                    const double mid = sumTo(magnitude, t + half), end = sumTo(magnitude, t + r);
                    one = mid - edgeD > end - mid;
                }
                acc = (acc << 1) | (one ? 1 : 0);
                if ((k & 63) == 63) words[k >> 6] = acc;
                else if (k == n - 1) words[k >> 6] = acc << (63 - (k & 63));
            }
            pending[static_cast<size_t>(p)] = acc;
        }
    }

    for (int p = 0; p < phases; ++p) {
        const double phase = p * r / phases;
        const int n = bitCount[static_cast<size_t>(p)];
        if (n < 113) continue;
        SquitterWindows windows(allWords + static_cast<size_t>(p) * stride, n, *this);
        for (int w = windows.first(); w >= 0; w = windows.next(w)) {
            windows.bytesAt(w, bytes);
            const int df = bytes[0] >> 3;
            const double start = phase + w * r;
            const double frameStart = start - 8.0 * r;
            if (frameStart >= beginStart && frameStart < endStart && modesChecksum(bytes, 112) == 0) {
                const bool repeat = std::any_of(hits.begin(), hits.end(), [&](const auto& h) {
                    return std::fabs(h.first - start) <= r && h.second == bytes;
                });
                std::optional<ADSBMessage> message;
                if (!repeat && preambleLooksReal(magnitude, frameStart)) message = decodeModeSMessage(bytes, df, 112);
                if (message) {
                    hits.emplace_back(start, bytes);
                    const int s0 = roundHalfAway(start);
                    const int end = std::min(s0 + roundHalfAway(r * 112), count);
                    const int len = end - s0;
                    const int step = len > 27 ? len / 28 : 1;
                    uint64_t total = 0, taken = 0;
                    for (int q = s0; q < end; q += step) {
                        total += magnitude[q];
                        ++taken;
                    }
                    message->signalLevel = taken ? levelFromMean(total / taken) : 0;
                    out.push_back(std::move(*message));
                    debugCRCScanMessages_.fetch_add(1, std::memory_order_relaxed);
                }
                if (message || repeat) windows.skipFrame(w);
            }
        }
    }
    return out;
}

namespace {

// Overlap of the sample [j, j + 1) with [a, b).
double cover(long j, double a, double b) {
    return std::max(0.0, std::min(static_cast<double>(j + 1), b) - std::max(static_cast<double>(j), a));
}

}  // namespace

bool ADSBDecoder::fitPreamble(const uint16_t* mag, int count, double from, double to, double& start,
                              double& amplitude, double& noisePower) const {
    const double r = samplesPerBitExact_;
    double bestScore = 0.0;
    bool found = false;
    auto tryStart = [&](double t) {
        if (t < from - 1e-9 || t > to + 1e-9 || t < 0.0) return;
        const long base = floorToLong(t);
        if (ceilToLong(t + 8.0 * r) >= count) return;
        const PreambleLayout& l = preambleLayout(t);
        double mc = 0.0, cc = 0.0;
        for (size_t k = 0; k < l.pulses; ++k) {
            const auto [j, c] = l.pulse[k];
            mc += mag[base + j] * c;
            cc += c * c;
        }
        // The least-squares amplitude is mc / cc; the best start removes the most energy.
        const double score = cc > 0.0 ? mc * mc / cc : 0.0;
        if (score > bestScore) {
            bestScore = score;
            start = t;
            amplitude = mc / cc;
            found = true;
        }
    };
    // The fit changes smoothly with the start: quarter samples, then twentieths around the best
    // (the sequence slice tolerates an error of a tenth of a sample).
    const double first = std::max(from, 0.0);
    for (double t = first; t <= to + 1e-9; t += 0.25) tryStart(t);
    if (found) {
        const double best = start;
        for (double d : {-0.2, -0.15, -0.1, -0.05, 0.05, 0.1, 0.15, 0.2}) tryStart(best + d);
    }
    if (!found || amplitude <= 0.0) return false;
    // Noise from the samples wholly within the quiet stretches (1.5-3.5 and 5-8 us).
    double squares = 0.0;
    int quiet = 0;
    for (auto [a, b] : {std::pair{1.5, 3.5}, std::pair{5.0, 8.0}}) {
        for (long j = ceilToLong(start + a * r); j + 1 <= start + b * r; ++j) {
            squares += static_cast<double>(mag[j]) * mag[j];
            ++quiet;
        }
    }
    noisePower = quiet > 0 ? squares / quiet : 0.0;
    return true;
}

namespace {

// The best bit sequence for a frame whose data start at dataStart (r samples per bit, at least
// two), with sample(j) what sample j reads and level(on) what it reads when it holds `on`
// samples' worth of pulse (each sample costs its squared distance from that). Fills bytes, and
// margins with how much worse the best sequence with each bit flipped fits; false when the
// samples run past count or the DF is not 17 or 18.
template <class Sample, class Level>
bool bestSequence(double r, double dataStart, int count, Sample sample, Level level, std::vector<uint8_t>& bytes,
                  std::array<double, 112>& margins) {
    const double w = r / 2.0;
    if (r < 2.0 || dataStart < 0.0) return false;
    const long jFirst = floorToLong(dataStart);
    const long jEnd = ceilToLong(dataStart + 112.0 * r);  // exclusive
    if (jEnd >= count) return false;
    // cost[k][2 * prev + b]: how badly bit k = b (after bit k - 1 = prev) explains its samples.
    // A sample belongs to the last bit it overlaps; with a half bit at least one sample long it
    // overlaps at most two half bits.
    std::array<std::array<double, 4>, 112> cost{};
    // Where a sample lies among the half bits: the bit it belongs to and what it reads for each
    // pair of that bit and the one before. At a whole number of samples per bit this repeats
    // from bit to bit: it is worked out once per sample of a bit (only samples near the frame's
    // ends, where half bits are cut off, are worked out one by one).
    // reads[2 * prev + b]: when bit k - 1 = prev and bit k = b (a 1 puts the pulse in the first
    // half, a 0 in the second).
    struct Place {
        int hLo = 0, hHi = 0, k = 0;
        std::array<double, 4> reads{};
    };
    auto place = [&](long j) {
        Place p;
        const double rel = (static_cast<double>(j) - dataStart) / w;  // in half bits
        p.hLo = static_cast<int>(floorToLong(rel));
        p.hHi = static_cast<int>(ceilToLong(rel + 1.0 / w)) - 1;
        p.k = std::min(std::max(p.hHi, 0) / 2, 111);
        double halves[2][2] = {};  // [in bit k][second half]
        for (int h = std::max(p.hLo, 0); h <= std::min(p.hHi, 223); ++h)
            halves[h / 2 == p.k][h % 2] += cover(j, dataStart + h * w, dataStart + (h + 1) * w);
        p.reads = {level(halves[0][1] + halves[1][1]), level(halves[0][1] + halves[1][0]),
                   level(halves[0][0] + halves[1][1]), level(halves[0][0] + halves[1][0])};
        return p;
    };
    using D2 = double __attribute__((vector_size(16)));
    auto load = [](const double* p) {
        D2 v;
        std::memcpy(&v, p, sizeof v);
        return v;
    };
    // Sample j's costs under the four pairs, added to c01 (pairs 0, 1) and c23 (pairs 2, 3).
    auto costs = [&](long j, const std::array<double, 4>& reads, D2& c01, D2& c23) {
        const double x = sample(j);
        const D2 xx = {x, x}, e01 = xx - load(&reads[0]), e23 = xx - load(&reads[2]);
        c01 += e01 * e01;
        c23 += e23 * e23;
    };
    auto add = [&](long j, const std::array<double, 4>& reads, std::array<double, 4>& c) {
        D2 c01 = load(&c[0]), c23 = load(&c[2]);
        costs(j, reads, c01, c23);
        std::memcpy(&c[0], &c01, sizeof c01);
        std::memcpy(&c[2], &c23, sizeof c23);
    };
    const int period = r == std::floor(r) && r <= 8.0 ? static_cast<int>(r) : 0;
    std::array<Place, 8> repeating{};
    std::array<int, 8> lastBit;  // repeating[m] holds up to this many bits on from the first
    lastBit.fill(-1);
    int lastWhole = -1;  // every sample of a bit holds its pattern up to this many bits on
    bool sameBit = false;  // and all of them belong to that bit
    long j = jFirst;
    for (int q = 0; j < jEnd; ++q) {  // q: bits on from the first (with period > 0)
        if (q <= lastWhole && j + period <= jEnd) {
            if (sameBit) {  // the bit's sums stay in registers across its samples
                const Place* first = repeating.data();
                std::array<double, 4>& c = cost[static_cast<size_t>(first->k + q)];
                D2 c01 = load(&c[0]), c23 = load(&c[2]);
                for (int m = 0; m < period; ++m, ++j, ++first) costs(j, first->reads, c01, c23);
                std::memcpy(&c[0], &c01, sizeof c01);
                std::memcpy(&c[2], &c23, sizeof c23);
                continue;
            }
            for (int m = 0; m < period; ++m, ++j) {
                const Place& first = repeating[static_cast<size_t>(m)];
                add(j, first.reads, cost[static_cast<size_t>(first.k + q)]);
            }
            continue;
        }
        for (int m = 0; m < std::max(period, 1) && j < jEnd; ++m, ++j) {
            if (period > 0 && q <= lastBit[static_cast<size_t>(m)]) {
                const Place& first = repeating[static_cast<size_t>(m)];
                add(j, first.reads, cost[static_cast<size_t>(first.k + q)]);
                continue;
            }
            const Place here = place(j);
            if (period > 0 && here.hLo >= 0 && here.hHi <= 223 && here.k == here.hHi / 2) {
                Place first = here;  // as for the same sample of the first bit
                first.hLo -= 2 * q;
                first.hHi -= 2 * q;
                first.k -= q;
                repeating[static_cast<size_t>(m)] = first;
                // Later bits while their half bits stay within the frame.
                lastBit[static_cast<size_t>(m)] = std::min((223 - first.hHi) / 2, 111 - first.k);
                lastWhole = *std::min_element(lastBit.begin(), lastBit.begin() + period);
                sameBit = std::all_of(repeating.begin(), repeating.begin() + period,
                                      [&](const Place& p) { return p.k == repeating[0].k; });
            }
            add(j, here.reads, cost[static_cast<size_t>(here.k)]);
        }
    }
    // Two states (the last bit), searched forwards and backwards: the best sequence through
    // bit k = b costs ahead[k][b] + behind[k][b]. The first bit has no predecessor in the data.
    // (Pairs of doubles as vectors: the same sums and minima, two at a time.)
    auto least = [](D2 a, D2 b) { return b < a ? b : a; };  // std::min, lane by lane
    // Both directions in one loop: two chains of dependent steps run side by side.
    std::array<D2, 112> ahead, behind;
    ahead[0] = least(load(&cost[0][0]), load(&cost[0][2]));
    behind[111] = D2{};
    for (size_t k = 1; k < 112; ++k) {
        const D2 a = ahead[k - 1];
        ahead[k] = least(D2{a[0], a[0]} + load(&cost[k][0]), D2{a[1], a[1]} + load(&cost[k][2]));
        const size_t back = 111 - k;
        const D2 b = behind[back + 1], c01 = load(&cost[back + 1][0]), c23 = load(&cost[back + 1][2]);
        // behind[back][x] = min(behind[back + 1][0] + cost[back + 1][2x], behind[back + 1][1] + cost[back + 1][2x + 1])
        behind[back] = least(D2{b[0], b[0]} + __builtin_shufflevector(c01, c23, 0, 2),
                             D2{b[1], b[1]} + __builtin_shufflevector(c01, c23, 1, 3));
    }
    for (size_t b = 0; b < 14; ++b) {  // (no branch per bit: the bits of noise are a coin toss)
        unsigned byte = 0;
        for (size_t k = 8 * b; k < 8 * b + 8; ++k) {
            const D2 through = ahead[k] + behind[k];
            const double one = through[1], zero = through[0];
            byte = (byte << 1) | unsigned{one < zero};
            margins[k] = std::fabs(one - zero);
        }
        bytes[b] = static_cast<uint8_t>(byte);
    }
    const int df = bytes[0] >> 3;
    return df == 17 || df == 18;
}

}  // namespace

bool ADSBDecoder::sliceSequence(const uint16_t* mag, int count, double frameStart, double amplitude,
                                double noisePower, std::vector<uint8_t>& bytes,
                                std::array<double, 112>& margins) const {
    // The magnitude of signal plus noise: noise alone does not read as zero.
    auto sample = [&](long j) { return static_cast<double>(mag[j]); };
    auto level = [&](double on) {
        const double pulse = amplitude * on;
        return std::sqrt(pulse * pulse + noisePower);
    };
    return bestSequence(samplesPerBitExact_, frameStart + 8.0 * samplesPerBitExact_, count, sample, level, bytes,
                        margins);
}

bool ADSBDecoder::sliceSequenceCoherent(const SampleSpan& steady, double frameStart, std::vector<uint8_t>& bytes,
                                        std::array<double, 112>& margins) const {
    const double r = samplesPerBitExact_;
    if (frameStart < 0.0) return false;
    // Preamble and data: 116 pulses of half a bit, wholly inside the samples summed (the frame
    // has quiet before and after it).
    const long j0 = floorToLong(frameStart);
    const long j1 = ceilToLong(frameStart + 120.0 * r);  // exclusive
    if (j0 < steady.first || j1 >= steady.end) return false;  // (sample j1 is read in the last pair)
    const float* iq = steady.data;  // sample j at iq[2 * (j - first)]
    const long first = steady.first;
    // (Four running sums, each of I and Q, so that the adds need not wait for each other.)
    using D2 = double __attribute__((vector_size(16)));
    std::array<D2, 4> sums{};
    long at = j0;
    for (; at + 4 <= j1; at += 4) {
        for (size_t k = 0; k < 4; ++k) sums[k] += D2{iq[2 * (at - first + k)], iq[2 * (at - first + k) + 1]};
    }
    for (; at < j1; ++at) sums[0] += D2{iq[2 * (at - first)], iq[2 * (at - first) + 1]};
    const D2 sum = (sums[0] + sums[1]) + (sums[2] + sums[3]);
    const double sumI = sum[0], sumQ = sum[1];
    const double total = 116.0 * r / 2.0;  // samples' worth of pulse in the frame
    const double amplitude = std::hypot(sumI, sumQ) / total;
    if (!(amplitude > 0.0)) return false;
    const double ci = sumI / total / amplitude, cq = sumQ / total / amplitude;  // the carrier's phase
    // Each sample's part along the carrier, two at a time: the data's samples, from jFirst.
    const long jFirst = floorToLong(frameStart + 8.0 * r);
    std::array<double, 512> along;
    if (j1 - jFirst + 1 > static_cast<long>(along.size())) return false;
    {
        const D2 c2 = {ci, ci}, q2 = {cq, cq};
        for (long j = jFirst; j < j1; j += 2) {  // j1 < steady.end: the last pair stays inside
            const float* z = iq + 2 * (j - first);
            const D2 x = D2{z[0], z[2]} * c2 + D2{z[1], z[3]} * q2;
            std::memcpy(&along[static_cast<size_t>(j - jFirst)], &x, sizeof x);
        }
    }
    auto sample = [&](long j) { return along[static_cast<size_t>(j - jFirst)]; };
    auto level = [&](double on) { return amplitude * on; };
    return bestSequence(r, frameStart + 8.0 * r, static_cast<int>(steady.end), sample, level, bytes, margins);
}

// The stretch of samples the carrier is measured and turned back over: the frame and room for
// the starts tried around the candidate's (within a sample and a bit).
std::pair<long, long> ADSBDecoder::carrierSpan(int count, double frameStart) const {
    const long j0 = std::max(floorToLong(frameStart) - 2, 0L);
    const long j1 = std::min(ceilToLong(frameStart + 120.0 * samplesPerBitExact_) + 3,
                             static_cast<long>(count));
    return {j0, std::max(j1, j0)};
}

namespace {

// Sums z(j) z*(j - 1) (lag one), z(j) z*(j - 2) (lag two) and |z(j)|^2 (power) for j from
// `from` (at least 2), four at a time while they last; returns where it stopped. Built for wider
// vector units too.
struct NeighbourSums {
    double re1 = 0.0, im1 = 0.0, re2 = 0.0, im2 = 0.0, power = 0.0;
    void add(const float* iq, long j) {
        const double i = iq[2 * j], q = iq[2 * j + 1];
        const double i1 = iq[2 * j - 2], q1 = iq[2 * j - 1], i2 = iq[2 * j - 4], q2 = iq[2 * j - 3];
        re1 += i * i1 + q * q1;
        im1 += q * i1 - i * q1;
        re2 += i * i2 + q * q2;
        im2 += q * i2 - i * q2;
        power += i * i + q * q;
    }
};

BM_SIMD_CLONES("avx2", "default")
long neighbourProducts(const float* iq, long from, long to, NeighbourSums& sums) {
    using F8 = float __attribute__((vector_size(32)));
    F8 re1{}, im1{}, re2{}, im2{}, pw{};
    long j = from;
    for (; j + 4 <= to; j += 4) {  // I1 Q1 .. I4 Q4 against I0 Q0 .. I3 Q3, and one further back
        F8 now, one, two;
        std::memcpy(&now, iq + 2 * j, sizeof now);
        std::memcpy(&one, iq + 2 * j - 2, sizeof one);
        std::memcpy(&two, iq + 2 * j - 4, sizeof two);
        re1 += now * one;  // I1 I0, Q1 Q0, ...
        im1 += now * __builtin_shufflevector(one, one, 1, 0, 3, 2, 5, 4, 7, 6);  // I1 Q0, Q1 I0, ...
        re2 += now * two;
        im2 += now * __builtin_shufflevector(two, two, 1, 0, 3, 2, 5, 4, 7, 6);
        pw += now * now;
    }
    for (int k = 0; k < 8; k += 2) {
        sums.re1 += static_cast<double>(re1[k] + re1[k + 1]);
        sums.im1 += static_cast<double>(im1[k + 1] - im1[k]);
        sums.re2 += static_cast<double>(re2[k] + re2[k + 1]);
        sums.im2 += static_cast<double>(im2[k + 1] - im2[k]);
        sums.power += static_cast<double>(pw[k] + pw[k + 1]);
    }
    return j;
}

}  // namespace

ADSBDecoder::CarrierTurn ADSBDecoder::carrierTurn(const float* iq, int count, double frameStart,
                                                 double measureFrom) const {
    // The carrier turns by w per sample under every pulse, and a PPM frame has pulses in every
    // bit whatever the bits: the products of neighbouring samples all turn by w, so their sum
    // gives w (unambiguous within half the sample rate). In noise the products point anywhere
    // and their sum stays small against the samples' power. A frame on the sample grid has
    // neighbouring samples in pulses only from a 0 to a 1; samples a bit apart share pulses
    // wherever two bits are equal: those give 2w, taken at the half nearer the first measure.
    const auto [j0, j1] = carrierSpan(count, frameStart);
    NeighbourSums sums;
    const long from = std::min(j0 + 2, j1);
    for (long j = neighbourProducts(iq, from, j1, sums); j < j1; ++j) sums.add(iq, j);
    CarrierTurn turn;
    if (!(sums.power > 0.0)) return turn;
    // (No overflow nor underflow to fear in these sums: a plain root, not std::hypot's care.)
    const double one = std::sqrt(sums.re1 * sums.re1 + sums.im1 * sums.im1);
    const double two = std::sqrt(sums.re2 * sums.re2 + sums.im2 * sums.im2);
    turn.steadiness = std::max(one, two) / sums.power;
    if (turn.steadiness < measureFrom) {
        turn.perSample = std::nan("");
        return turn;
    }
    const double w1 = one > 0.0 ? std::atan2(sums.im1, sums.re1) : 0.0;
    turn.perSample = w1;
    if (two > one) {
        double w2 = std::atan2(sums.im2, sums.re2) / 2.0;
        if (std::fabs(std::remainder(w2 - w1, 2.0 * M_PI)) > M_PI / 2.0) w2 += w2 > 0.0 ? -M_PI : M_PI;
        turn.perSample = w2;
    }
    return turn;
}

namespace {

// Complex numbers as two doubles: the library's products check for NaN at every step.
struct Turning {
    double re = 1.0, im = 0.0;
    void turn(double cr, double ci) {
        const double r = re * cr - im * ci;
        im = re * ci + im * cr;
        re = r;
    }
};

using F8 = float __attribute__((vector_size(32)));  // four complex samples, interleaved

// Lane by lane product of four complex numbers by four others (arguments by reference: wide
// vectors are not passed in registers without AVX).
[[gnu::always_inline]] inline void timesF8(const F8& a, const F8& b, F8& product) {
    const F8 re = __builtin_shufflevector(b, b, 0, 0, 2, 2, 4, 4, 6, 6);
    const F8 im = __builtin_shufflevector(b, b, 1, 1, 3, 3, 5, 5, 7, 7);
    const F8 swapped = __builtin_shufflevector(a, a, 1, 0, 3, 2, 5, 4, 7, 6);
    const F8 sign = {-1.0f, 1.0f, -1.0f, 1.0f, -1.0f, 1.0f, -1.0f, 1.0f};
    product = a * re + swapped * im * sign;
}

// e^(-i w k) for k = 0..3, and e^(-4 i w): the phasors that turn four samples back at once.
struct TurnBack4 {
    F8 now, step;
    explicit TurnBack4(double w) {
        Turning p;
        const double cr = std::cos(w), ci = -std::sin(w);
        for (int k = 0; k < 4; ++k, p.turn(cr, ci)) {
            now[2 * k] = static_cast<float>(p.re);
            now[2 * k + 1] = static_cast<float>(p.im);
        }
        for (int k = 0; k < 4; ++k) {
            step[2 * k] = static_cast<float>(p.re);
            step[2 * k + 1] = static_cast<float>(p.im);
        }
    }
};

// re[m] + i im[m]: the sum of samples 4m to 4m + 3 of iq, each turned back by w per sample
// (sample 0 not turned), for m < groups.
BM_SIMD_CLONES("avx2", "default")
void turnedSumsOfFour(const float* iq, long groups, double w, double* re, double* im) {
    TurnBack4 p(w);
    for (long m = 0; m < groups; ++m) {
        F8 z;
        std::memcpy(&z, iq + 8 * m, sizeof z);
        timesF8(z, p.now, z);
        re[m] = static_cast<double>(z[0] + z[2] + z[4] + z[6]);
        im[m] = static_cast<double>(z[1] + z[3] + z[5] + z[7]);
        timesF8(p.now, p.step, p.now);
    }
}

// out = iq turned back by w per sample (sample 0 not turned), n samples.
BM_SIMD_CLONES("avx2", "default")
void turnedBack(const float* iq, long n, double w, float* out) {
    TurnBack4 p(w);
    long j = 0;
    for (; j + 4 <= n; j += 4) {
        F8 z;
        std::memcpy(&z, iq + 2 * j, sizeof z);
        timesF8(z, p.now, z);
        std::memcpy(out + 2 * j, &z, sizeof z);
        timesF8(p.now, p.step, p.now);
    }
    for (int k = 0; j < n; ++j, ++k) {
        const float x = iq[2 * j], y = iq[2 * j + 1], c = p.now[2 * k], s = p.now[2 * k + 1];
        out[2 * j] = x * c - y * s;
        out[2 * j + 1] = x * s + y * c;
    }
}

}  // namespace

ADSBDecoder::SampleSpan ADSBDecoder::removeCarrierRotation(const float* iq, int count, double frameStart,
                                                           double turn) {
    const auto [j0, j1] = carrierSpan(count, frameStart);
    float* out = fitScratch(steadyIq_, 2 * static_cast<size_t>(j1 - j0));  // sample j at out[2 * (j - j0)]
    // Sums over a whole number of bits hold that many pulses whatever the bits, so they keep
    // the carrier's phase with more signal per sum: what is left of the rotation after `turn`
    // shows as a turn from one sum to the next. First over two bits (coarse, far from
    // ambiguity), then a straight line through the phases of sums over eight bits.
    constexpr long kShort = 4, kLong = 16;  // samples per sum at 2 samples per bit
    static_assert(kShort == 4, "the short sums are taken four samples at a time");
    std::array<double, 128> shortRe{}, shortIm{};
    const long nShort = std::min<long>((j1 - j0) / kShort, static_cast<long>(shortRe.size()));
    turnedSumsOfFour(iq + 2 * j0, nShort, turn, shortRe.data(), shortIm.data());
    double betweenRe = 0.0, betweenIm = 0.0;  // sum of each short sum times the previous one's conjugate
    for (size_t m = 1; m < static_cast<size_t>(nShort); ++m) {
        betweenRe += shortRe[m] * shortRe[m - 1] + shortIm[m] * shortIm[m - 1];
        betweenIm += shortIm[m] * shortRe[m - 1] - shortRe[m] * shortIm[m - 1];
    }
    const double coarse = betweenRe == 0.0 && betweenIm == 0.0 ? 0.0 : std::atan2(betweenIm, betweenRe) / kShort;
    // The long sums from the short ones, each turned back by the coarse rest at its centre.
    const long perLong = kLong / kShort;
    constexpr size_t kMostLong = 128 / (kLong / kShort);
    std::array<double, kMostLong> longRe{}, longIm{};
    const long nLong = nShort / perLong;
    double totalRe = 0.0, totalIm = 0.0;
    {
        const double cr = std::cos(coarse * kShort), ci = -std::sin(coarse * kShort);
        Turning p{std::cos(coarse * (kShort - 1) / 2.0), -std::sin(coarse * (kShort - 1) / 2.0)};
        for (long b = 0; b < nLong; ++b) {
            double sr = 0.0, si = 0.0;
            for (long m = b * perLong; m < (b + 1) * perLong; ++m) {
                const double x = shortRe[static_cast<size_t>(m)], y = shortIm[static_cast<size_t>(m)];
                sr += x * p.re - y * p.im;
                si += x * p.im + y * p.re;
                p.turn(cr, ci);
            }
            longRe[static_cast<size_t>(b)] = sr;
            longIm[static_cast<size_t>(b)] = si;
            totalRe += sr;
            totalIm += si;
        }
    }
    // Least-squares slope of the long sums' phases (each against the total), weighted by size.
    double fine = 0.0, su = 0.0, sub = 0.0;
    std::array<double, kMostLong> theta{}, weight{};
    for (size_t b = 0; b < static_cast<size_t>(nLong); ++b) {
        const double x = longRe[b], y = longIm[b];
        theta[b] = std::atan2(y * totalRe - x * totalIm, x * totalRe + y * totalIm);
        weight[b] = std::sqrt(x * x + y * y);
        su += weight[b];
        sub += weight[b] * static_cast<double>(b);
    }
    if (su > 0.0) {
        const double centre = sub / su;
        double num = 0.0, den = 0.0;
        for (size_t b = 0; b < static_cast<size_t>(nLong); ++b) {
            const double d = static_cast<double>(b) - centre;
            num += weight[b] * d * theta[b];
            den += weight[b] * d * d;
        }
        if (den > 0.0) fine = num / den / kLong;
    }
    const double all = turn + coarse + fine;
    turnedBack(iq + 2 * j0, j1 - j0, all, out);
    return {out, j0, j1};
}

bool ADSBDecoder::refitFromBits(const uint16_t* mag, int count, const std::vector<uint8_t>& bytes, double reach,
                                double& start, double& amplitude) const {
    const double r = samplesPerBitExact_, w = r / 2.0;
    // The pulses of the frame: four preamble pulses, then per bit its first (1) or second (0) half.
    std::array<double, 116> pulses{};
    constexpr double kPreamble[4] = {0.0, 1.0, 3.5, 4.5};
    for (int p = 0; p < 4; ++p) pulses[static_cast<size_t>(p)] = kPreamble[p] * r;
    for (int k = 0; k < 112; ++k) {
        const bool one = (bytes[static_cast<size_t>(k / 8)] >> (7 - k % 8)) & 1;
        pulses[static_cast<size_t>(4 + k)] = (8.0 + k) * r + (one ? 0.0 : w);
    }
    double bestScore = 0.0;
    bool found = false;
    auto tryStart = [&](double t) {
        if (t < 0.0) return;
        const long j0 = floorToLong(t), j1 = ceilToLong(t + 120.0 * r);
        if (j1 >= count) return;
        double mc = 0.0, cc = 0.0;
        size_t p = 0;
        for (long j = j0; j < j1; ++j) {
            // Pulses are in time order and half a bit long: those that can touch sample j.
            while (p < pulses.size() && t + pulses[p] + w <= static_cast<double>(j)) ++p;
            double c = 0.0;
            for (size_t q = p; q < pulses.size() && t + pulses[q] < static_cast<double>(j + 1); ++q)
                c += cover(j, t + pulses[q], t + pulses[q] + w);
            mc += mag[j] * c;
            cc += c * c;
        }
        const double score = cc > 0.0 ? mc * mc / cc : 0.0;
        if (score > bestScore) {
            bestScore = score;
            start = t;
            amplitude = mc / cc;
            found = true;
        }
    };
    // The fit changes smoothly with the start: tenths of a sample, then fortieths around the best.
    const double centre = start;
    for (double t = centre - reach; t <= centre + reach + 1e-9; t += 0.1) tryStart(t);
    if (found) {
        const double best = start;
        for (double d : {-0.05, -0.025, 0.025, 0.05}) tryStart(best + d);
    }
    return found && amplitude > 0.0;
}

// The four preamble pulses must stand well above the quiet stretch between pulses 2 and 3
// (1.5 to 3.5 us): a CRC that matched by chance in noise seldom has a preamble in front.
bool ADSBDecoder::preambleLooksReal(const uint16_t* mag, double frameStart) const {
    if (frameStart < 0) return true;  // preamble before the block: nothing to look at
    const double r = samplesPerBitExact_, w = r / 2.0;
    auto integral = [&](double a, double b) { return sumTo(mag, b) - sumTo(mag, a); };
    double pulses = 0.0;
    for (double at : {0.0, 1.0, 3.5, 4.5}) pulses += integral(frameStart + at * r, frameStart + at * r + w);
    const double quiet = integral(frameStart + 1.5 * r, frameStart + 3.5 * r);  // four pulse widths
    return pulses > 2.0 * quiet;
}

const ADSBDecoder::PreambleLayout& ADSBDecoder::preambleLayout(double frameStart) const {
    const long base = floorToLong(frameStart);
    const double frac = frameStart - static_cast<double>(base);
    // Starts are tried at fortieths of a sample (and between, when a fit lands there): those
    // layouts are kept.
    const double grid = frac * static_cast<double>(layouts_.size());
    const long slot = static_cast<long>(grid + 0.5);
    const bool onGrid = std::fabs(grid - static_cast<double>(slot)) < 1e-6 && slot < static_cast<long>(layouts_.size());
    PreambleLayout& l = onGrid ? layouts_[static_cast<size_t>(slot)] : offGridLayout_;
    if (onGrid && l.valid) return l;
    return buildPreambleLayout(frac, l);
}

const ADSBDecoder::PreambleLayout& ADSBDecoder::buildPreambleLayout(double frac, PreambleLayout& l) const {
    l = PreambleLayout{};
    const double r = samplesPerBitExact_, w = r / 2.0;
    for (double at : {0.0, 1.0, 3.5, 4.5}) {
        const double a = frac + at * r;
        for (long j = floorToLong(a); j < a + w && l.pulses < l.pulse.size(); ++j)
            l.pulse[l.pulses++] = {j, cover(j, a, a + w)};
    }
    // The quiet stretches 1.5-3.5 and 5-8 us: the samples wholly inside them.
    for (auto [from, to] : {std::pair{1.5, 3.5}, std::pair{5.0, 8.0}}) {
        for (long j = ceilToLong(frac + from * r); j + 1 <= frac + to * r && l.quiets < l.quiet.size(); ++j)
            l.quiet[l.quiets++] = j;
        if (from == 1.5) l.firstQuiets = l.quiets;
    }
    l.span = ceilToLong(frac + 8.0 * r);
    l.frac = frac;
    l.valid = true;
    return l;
}

bool ADSBDecoder::preamblePulsesStandOut(const uint16_t* mag, int count, double frameStart,
                                         const PreambleLayout& l) const {
    if (frameStart < 0) return true;  // preamble before the block: nothing to look at
    const long base = floorToLong(frameStart);
    if (base + l.span >= count) return false;
    double mc = 0.0, cc = 0.0;
    for (size_t k = 0; k < l.pulses; ++k) {
        const auto [j, c] = l.pulse[k];
        mc += mag[base + j] * c;
        cc += c * c;
    }
    double quiet = 0.0;
    for (size_t k = 0; k < l.firstQuiets; ++k) quiet += mag[base + l.quiet[k]];
    return cc > 0.0 && l.firstQuiets > 0 && mc / cc > 2.0 * quiet / static_cast<double>(l.firstQuiets);
}

template <class Turn, class Also>
bool ADSBDecoder::preambleCoherent(const float* iq, int count, double frameStart, const PreambleLayout& l,
                                   Turn turn, Also also) const {
    if (frameStart < 0) return true;  // preamble before the block: nothing to look at
    const long base = floorToLong(frameStart);
    if (base + l.span >= count || l.quiets == 0) return false;
    double quiet = 0.0;
    for (size_t k = 0; k < l.quiets; ++k) {
        const long j = base + l.quiet[k];
        quiet += static_cast<double>(iq[2 * j]) * iq[2 * j] + static_cast<double>(iq[2 * j + 1]) * iq[2 * j + 1];
    }
    const double limit = kCoherentPreamble * quiet / static_cast<double>(l.quiets);
    // In phase at best (inside a frame, where the quiet stretches hold data pulses, not even
    // then), which needs no measure of the carrier.
    double bound = 0.0, cc = 0.0;
    for (size_t k = 0; k < l.pulses; ++k) {
        const auto [j, c] = l.pulse[k];
        const double i = iq[2 * (base + j)], q = iq[2 * (base + j) + 1];
        bound += c * std::sqrt(i * i + q * q);
        cc += c * c;
    }
    if (!(cc > 0.0) || bound * bound / cc <= limit || !also()) return false;
    // Each sample turned back by the carrier's rotation since the frame's first sample.
    const double perSample = turn();
    if (std::isnan(perSample)) return false;
    const double cr = std::cos(perSample), ci = -std::sin(perSample);
    Turning back;  // e^(-i perSample (j - base))
    double sumI = 0.0, sumQ = 0.0;
    long at = 0;
    for (size_t k = 0; k < l.pulses; ++k) {
        const auto [j, c] = l.pulse[k];
        for (; at < j; ++at) back.turn(cr, ci);
        const double x = iq[2 * (base + j)], y = iq[2 * (base + j) + 1];
        sumI += c * (x * back.re - y * back.im);
        sumQ += c * (x * back.im + y * back.re);
    }
    return (sumI * sumI + sumQ * sumQ) / cc > limit;
}

namespace {

// The sets of at most three of eight bits, in increasing order of their masks.
constexpr auto kFewOfEight = [] {
    std::array<uint8_t, 8 + 28 + 56> sets{};
    size_t n = 0;
    for (unsigned set = 1; set < 256; ++set) {
        if (std::popcount(set) <= 3) sets[n++] = static_cast<uint8_t>(set);
    }
    return sets;
}();

}  // namespace

bool ADSBDecoder::repairLeastCertain(std::vector<uint8_t>& bytes, const std::array<double, 112>& margins) const {
    constexpr size_t kDoubtful = 8;
    // The eight least certain bits after the DF field, least certain first (a sorted insert:
    // most bits are more certain than the eighth and cost one comparison).
    std::array<int, kDoubtful> order{};
    std::array<double, kDoubtful> doubt{};  // their margins
    size_t held = 0;
    double worst = 0.0;  // the eighth's margin, once there are eight
    for (int j = 5; j < 112; ++j) {
        const double m = margins[static_cast<size_t>(j)];
        if (held == kDoubtful && !(m < worst)) continue;
        size_t at = held < kDoubtful ? held++ : kDoubtful - 1;
        for (; at > 0 && m < doubt[at - 1]; --at) {
            order[at] = order[at - 1];
            doubt[at] = doubt[at - 1];
        }
        order[at] = j;
        doubt[at] = m;
        worst = doubt[kDoubtful - 1];
    }
    const uint32_t syndrome = modesChecksum(bytes, 112);
    std::array<uint32_t, kDoubtful> flips{};
    for (size_t q = 0; q < kDoubtful; ++q) {
        const int j = order[q];
        flips[q] = j < 88 ? crcTable_[static_cast<size_t>(j)] : (1u << (111 - j));
    }
    // The syndrome each set of flips leaves, from that of the set without its lowest bit (a
    // smaller set, worked out before it).
    std::array<uint32_t, 256> left;
    left[0] = syndrome;
    for (const uint8_t set : kFewOfEight) {
        left[set] = left[set & (set - 1)] ^ flips[static_cast<size_t>(std::countr_zero(unsigned{set}))];
        if (left[set] != 0) continue;
        for (unsigned rest = set; rest != 0; rest &= rest - 1) {
            const int j = order[static_cast<size_t>(std::countr_zero(rest))];
            bytes[static_cast<size_t>(j / 8)] ^= static_cast<uint8_t>(0x80 >> (j % 8));
        }
        return true;
    }
    return false;
}

bool ADSBDecoder::syndromeNamesOneBit(const std::vector<uint8_t>& bytes) const {
    const uint32_t syndrome = modesChecksum(bytes, 112);
    auto it = std::lower_bound(singleBitSyndromes_.begin(), singleBitSyndromes_.end(), std::pair{syndrome, 0});
    return it != singleBitSyndromes_.end() && it->first == syndrome;
}

bool ADSBDecoder::repairSingleBit(std::vector<uint8_t>& bytes, const std::array<double, 112>& margins) const {
    const uint32_t syndrome = modesChecksum(bytes, 112);
    auto it = std::lower_bound(singleBitSyndromes_.begin(), singleBitSyndromes_.end(), std::pair{syndrome, 0});
    if (it == singleBitSyndromes_.end() || it->first != syndrome) return false;
    // At most two other bits may be as uncertain as the one to flip (ties count against it).
    const double doubt = margins[it->second];
    int asUncertain = -1;  // not counting the bit itself
    for (double m : margins) asUncertain += m <= doubt;
    if (asUncertain > 2) return false;
    bytes[it->second / 8] ^= static_cast<uint8_t>(0x80 >> (it->second % 8));
    return true;
}

uint32_t ADSBDecoder::modesChecksum(const std::vector<uint8_t>& bytes, int bits) const {
    if (bits != 112 && bits != 56) return 0xFFFFFFFF;
    const int nBytes = bits / 8;
    if (static_cast<int>(bytes.size()) < nBytes) return 0xFFFFFFFF;
    // A byte at a time: the contribution of each value of each data byte is tabled.
    const int firstByte = bits == 112 ? 0 : 7;
    uint32_t crc = 0;
    for (int b = 0; b < nBytes - 3; ++b) crc ^= crcByteTable_[static_cast<size_t>(firstByte + b)][bytes[b]];
    const uint32_t parity = (uint32_t{bytes[nBytes - 3]} << 16) | (uint32_t{bytes[nBytes - 2]} << 8) |
                            bytes[nBytes - 1];
    return parity ^ (crc & 0xFFFFFF);
}

std::optional<ADSBMessage> ADSBDecoder::decodeModeSMessage(const std::vector<uint8_t>& bytes, int df,
                                                           int msgBits) const {
    (void)msgBits;  // every message the detectors produce is a long frame
    if ((df != 17 && df != 18) || bytes.size() < 5) return std::nullopt;

    ADSBMessage message;
    message.bytes = bytes;
    message.df = df;
    message.icao = (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
    message.msgBits = 112;
    message.meType = bytes[4] >> 3;
    message.meSubtype = bytes[4] & 7;

    const int tc = message.meType;
    if (tc >= 1 && tc <= 4) {  // aircraft identification
        message.callsign = decodeCallsign(bytes);
    } else if ((tc >= 9 && tc <= 18) || (tc >= 20 && tc <= 22)) {  // airborne position
        message.altitude = decodeAC12(bytes);  // baro (9-18) or GNSS height (20-22)
        decodeCPRFields(bytes, message);
    } else if (tc == 19 && (message.meSubtype == 1 || message.meSubtype == 2) && bytes.size() >= 10) {
        decodeVelocity(bytes, message);  // velocity over ground; airspeed subtypes not decoded
    }
    return message;
}

std::optional<std::string> ADSBDecoder::decodeCallsign(const std::vector<uint8_t>& bytes) const {
    if (bytes.size() < 11) return std::nullopt;
    uint64_t chars = 0;
    for (int b = 5; b <= 10; ++b) chars = (chars << 8) | bytes[b];
    std::string text(8, ' ');
    for (int c = 0; c < 8; ++c) text[c] = aisCharset[(chars >> (42 - 6 * c)) & 0x3F];
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) return std::string();
    const size_t last = text.find_last_not_of(' ');
    return text.substr(first, last - first + 1);
}

std::optional<int> ADSBDecoder::decodeAC12(const std::vector<uint8_t>& bytes) const {
    if (bytes.size() < 7) return std::nullopt;
    if ((bytes[5] & 1) == 0) return std::nullopt;  // Q = 0: Gillham 100-ft code, not decoded
    const int n = ((bytes[5] >> 1) << 4) | (bytes[6] >> 4);
    if (n == 0) return std::nullopt;
    return 25 * n - 1000;
}

void ADSBDecoder::decodeCPRFields(const std::vector<uint8_t>& bytes, ADSBMessage& message) const {
    if (bytes.size() < 11) return;
    message.cprOddFlag = (bytes[6] & 0x04) != 0;
    message.cprLat = ((bytes[6] & 3) << 15) | (bytes[7] << 7) | (bytes[8] >> 1);
    message.cprLon = ((bytes[8] & 1) << 16) | (bytes[9] << 8) | bytes[10];
}

void ADSBDecoder::decodeVelocity(const std::vector<uint8_t>& bytes, ADSBMessage& message) const {
    const int ewRaw = ((bytes[5] & 3) << 8) | bytes[6];
    const int nsRaw = ((bytes[7] & 0x7F) << 3) | (bytes[8] >> 5);
    if (ewRaw == 0 || nsRaw == 0) return;  // a component not available
    int ew = (bytes[5] & 0x04) ? 1 - ewRaw : ewRaw - 1;  // west negative
    int ns = (bytes[7] & 0x80) ? 1 - nsRaw : nsRaw - 1;  // south negative
    if (message.meSubtype == 2) {                         // supersonic: 4-knot steps
        ew *= 4;
        ns *= 4;
    }
    message.speed = static_cast<int>(std::sqrt(static_cast<double>(ew * ew + ns * ns)));
    double heading = std::atan2(static_cast<double>(ew), static_cast<double>(ns)) * 180.0 / M_PI;
    if (heading < 0) heading += 360.0;
    message.heading = heading;
    const int vrRaw = ((bytes[8] & 7) << 6) | (bytes[9] >> 2);
    int rate = vrRaw == 0 ? 0 : (vrRaw - 1) * 64;
    if (vrRaw != 0 && (bytes[8] & 0x08)) rate = -rate;
    message.verticalRate = rate;
}

}  // namespace bm
