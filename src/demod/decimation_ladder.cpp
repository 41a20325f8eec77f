// Ladder choice, CIC3 and half-band halving stages.
#include "demod/decimation_ladder.h"

#include "dsp/halfband_tables.h"

#include <algorithm>
#include <array>

namespace bm {
namespace {

// One stage type and the largest share of its input rate that the bandwidth may take up for it to
// be chosen.
struct Kind {
    int taps;  // 0 = CIC3
    double maxFraction;
};

// Must stay in order of rising cost, because plan takes the first entry that fits.
constexpr std::array<Kind, 11> kKinds{{
    {0, CIC3_MAX},
    {11, HB11TAP_MAX},
    {15, HB15TAP_MAX},
    {19, HB19TAP_MAX},
    {23, HB23TAP_MAX},
    {27, HB27TAP_MAX},
    {31, HB31TAP_MAX},
    {35, HB35TAP_MAX},
    {39, HB39TAP_MAX},
    {43, HB43TAP_MAX},
    {47, HB47TAP_MAX},
}};

// A half-band stage starts with T − 1 zeros of history. A CIC3 stage leaves the vectors empty,
// since its history lives in cic3States_.
DecimStage makeStage(int taps) {
    DecimStage st;
    if (taps == 0) {
        st.isCIC3 = true;
        return st;
    }
    auto t = halfBandTable(taps);
    st.taps.assign(t.begin(), t.end());
    st.tapCount = taps;
    st.delayI.assign(static_cast<std::size_t>(taps - 1), 0.0f);
    st.delayQ.assign(static_cast<std::size_t>(taps - 1), 0.0f);
    return st;
}

}  // namespace

// Each stage is chosen for the rate left by the one before it. With a narrow bandwidth, 48000 S/s
// gets stages at 48000 and 24000 and stops at 12000, below the minimum. The loop condition already
// guarantees that 51 taps suffice, so that is the fallback when no table entry fits.
std::vector<DecimStage> DecimationLadder::plan(double inputRate, double bandwidth) {
    std::vector<DecimStage> out;
    double r = inputRate;
    while (r > kMinStageInputRate && bandwidth / HB51TAP_MAX < r) {
        int taps = 51;
        for (const Kind& k : kKinds) {
            if (bandwidth / k.maxFraction <= r) {
                taps = k.taps;
                break;
            }
        }
        out.push_back(makeStage(taps));
        r *= 0.5;
    }
    return out;
}

void DecimationLadder::configure(double inputRate, double bandwidth) {
    stages_ = plan(inputRate, bandwidth);
    cic3States_.assign(stages_.size(), Cic3State{});
    carry_.assign(stages_.size(), Carry{});
}

std::string DecimationLadder::describe() const {
    std::string s;
    for (std::size_t i = 0; i < stages_.size(); ++i) {
        if (i) s += " → ";
        s += stages_[i].isCIC3 ? std::string("CIC3") : "HB" + std::to_string(stages_[i].tapCount);
    }
    return s;
}

// Growing reassigns the buffers, so fill only the pointer from the latest call. It points into
// bufA_, which the first stage reads.
float* DecimationLadder::prepare(std::size_t n) {
    if (capacity_ < n) {
        std::size_t maxTap = 51;
        if (!stages_.empty()) {
            maxTap = 0;
            for (const auto& st : stages_) maxTap = std::max(maxTap, static_cast<std::size_t>(st.tapCount));
        }
        bufA_.assign(kHead + 2 * n + 2 * maxTap, 0.0f);
        bufB_.assign(kHead + 2 * n + 2 * maxTap, 0.0f);
        for (auto* v : {&evenI_, &oddI_, &evenQ_, &oddQ_, &accI_, &accQ_}) v->assign(maxTap + n / 2 + 1, 0.0f);
        capacity_ = n;
    }
    return bufA_.data() + kHead;
}

// The stages alternate between the two buffers: stage 0 reads A and writes B, stage 1 the reverse.
// The result is a view into one of them, valid until the next block is prepared, and with no
// stages it is the input itself.
std::span<const float> DecimationLadder::run(std::size_t n) {
    float* cur = bufA_.data() + kHead;
    std::size_t m = n;
    for (std::size_t s = 0; s < stages_.size(); ++s) {
        Carry& c = carry_[s];
        if (c.held) {  // the head room in front of every buffer takes the waiting sample
            cur -= 2;
            cur[0] = c.re;
            cur[1] = c.im;
            ++m;
            c.held = false;
        }
        // Only whole pairs can be halved. A first block of 5 gives 2 outputs and holds the fifth
        // sample; a second block of 5 then counts 6 and gives 3, as 10 samples at once would give
        // 5.
        if (m % 2 == 1) {
            c.held = true;
            c.re = cur[2 * (m - 1)];
            c.im = cur[2 * (m - 1) + 1];
            --m;
        }
        float* out = ((s % 2 == 0) ? bufB_.data() : bufA_.data()) + kHead;
        const std::size_t half = m / 2;
        if (half > 0) {
            if (stages_[s].isCIC3) cic3(s, cur, out, half);
            else halfBand(stages_[s], cur, out, m);
        }
        cur = out;
        m = half;
    }
    return {cur, 2 * m};
}

// (1 + z⁻¹)³ / 8 evaluated at every second input.
void DecimationLadder::cic3(std::size_t s, const float* in, float* out, std::size_t outCount) {
    Cic3State st = cic3States_[s];
    for (std::size_t j = 0; j < outCount; ++j) {
        const float evenRe = in[4 * j], evenIm = in[4 * j + 1];
        const float oddRe = in[4 * j + 2], oddIm = in[4 * j + 3];
        // Newest to oldest, the four inputs are odd, even, previous odd and previous even,
        // weighted 1, 3, 3, 1. The weights sum to 8, so the factor 0.125 makes the gain for a
        // constant input 1.
        out[2 * j] = 0.125f * (oddRe + st.xevenRe + 3.0f * (st.xoddRe + evenRe));
        out[2 * j + 1] = 0.125f * (oddIm + st.xevenIm + 3.0f * (st.xoddIm + evenIm));
        st.xoddRe = oddRe;
        st.xoddIm = oddIm;
        st.xevenRe = evenRe;
        st.xevenIm = evenIm;
    }
    cic3States_[s] = st;
}

// Decimate-by-2 FIR: out[k] = Σ_p row[2k + p]·h[p], with row = delay ++ input. Split into even
// and odd phases, only the non-zero taps remain: the centre (odd phase) and the symmetric pairs
// at odd distances (even phase), each a contiguous pass the compiler vectorises.
void DecimationLadder::halfBand(DecimStage& st, const float* in, float* out, std::size_t inCount) {
    // The phase split relies on tap counts of the form 4k + 3, such as 11, 15 or 51: T − 1 is then
    // even and the centre index odd.
    const std::size_t T = static_cast<std::size_t>(st.tapCount);
    const std::size_t hist = T - 1;        // even
    const std::size_t histPairs = hist / 2;
    const std::size_t outCount = inCount / 2;
    const std::size_t rowPairs = histPairs + outCount;
    float* eI = evenI_.data();
    float* oI = oddI_.data();
    float* eQ = evenQ_.data();
    float* oQ = oddQ_.data();
    for (std::size_t j = 0; j < histPairs; ++j) {
        eI[j] = st.delayI[2 * j];
        oI[j] = st.delayI[2 * j + 1];
        eQ[j] = st.delayQ[2 * j];
        oQ[j] = st.delayQ[2 * j + 1];
    }
    for (std::size_t j = 0; j < outCount; ++j) {
        eI[histPairs + j] = in[4 * j];
        eQ[histPairs + j] = in[4 * j + 1];
        oI[histPairs + j] = in[4 * j + 2];
        oQ[histPairs + j] = in[4 * j + 3];
    }
    // The last T − 1 row values become the delay line.
    for (std::size_t j = 0; j < histPairs; ++j) {
        st.delayI[2 * j] = eI[rowPairs - histPairs + j];
        st.delayI[2 * j + 1] = oI[rowPairs - histPairs + j];
        st.delayQ[2 * j] = eQ[rowPairs - histPairs + j];
        st.delayQ[2 * j + 1] = oQ[rowPairs - histPairs + j];
    }

    const float* h = st.taps.data();
    // With 11 taps the centre is 5, and row[2k + 5] is odd[k + 2].
    const std::size_t centre = T / 2;  // odd: row[2k + centre] = odd[k + centre / 2]
    float* aI = accI_.data();
    float* aQ = accQ_.data();
    {
        const float hc = h[centre];
        const float* ci = oI + centre / 2;
        const float* cq = oQ + centre / 2;
        // This pass assigns and so clears the accumulators of the last block; the passes below add
        // to them and must come after.
        for (std::size_t k = 0; k < outCount; ++k) {
            aI[k] = hc * ci[k];
            aQ[k] = hc * cq[k];
        }
    }
    // With 11 taps, p = 0, 2, 4 pairs the even-row offsets (0, 5), (1, 4) and (2, 3). Adding the
    // two samples first needs one multiplication per pair, four per output with the centre instead
    // of eleven.
    for (std::size_t p = 0; p < centre; p += 2) {
        const float hp = h[p];
        const std::size_t a = p / 2, b = (T - 1 - p) / 2;
        const float* ai = eI + a;
        const float* bi = eI + b;
        const float* aq = eQ + a;
        const float* bq = eQ + b;
        for (std::size_t k = 0; k < outCount; ++k) {
            aI[k] += hp * (ai[k] + bi[k]);
            aQ[k] += hp * (aq[k] + bq[k]);
        }
    }
    for (std::size_t k = 0; k < outCount; ++k) {
        out[2 * k] = aI[k];
        out[2 * k + 1] = aQ[k];
    }
}

}  // namespace bm
