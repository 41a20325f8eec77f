// Stage choice and the two stage kinds of the direction finder's ladder.
#include "decoders/doa/doa_ladder.h"

#include "dsp/halfband_tables.h"

#include <algorithm>

namespace bm::doa {

// Chooses halving filters for an input rate, allocates their state and passes blocks through them.
// configure() must come before run(), which feeds each stage's output to the next. Stages remember
// their last inputs, so consecutive blocks are filtered as one continuous stream.
std::vector<int> DOALadder::plan(double inputRate) {
    // Each threshold is the rate at which a 25 kHz signal takes the stage's largest clean
    // fraction of the input rate (0.0015, 0.025, 0.049, 0.091, 0.134; the loop stops at 0.167).
    std::vector<int> kinds;
    double r = inputRate;
    // For 2,000,000 S/s the rates 2 M and 1 M take 11 taps, 500 k takes 23 and 250 k takes 35; 125
    // k ends the loop, for a total decimation of 16.
    while (r > 149700.59880239522 && r > 15800) {
        int kind;
        if (r >= 16666666.666666651)
            kind = cic3;
        else if (r >= 999999.9999999991)
            kind = 11;
        else if (r >= 510204.0816326532)
            kind = 15;
        else if (r >= 274725.27472527465)
            kind = 23;
        else if (r >= 186567.16417910447)
            kind = 35;
        else
            kind = 51;
        kinds.push_back(kind);
        r /= 2;
    }
    return kinds;
}

std::string DOALadder::stageName(int kind) { return kind == cic3 ? "CIC3" : "HB" + std::to_string(kind); }

std::string DOALadder::describe(const std::vector<int>& plan) {
    std::string s;
    for (size_t i = 0; i < plan.size(); ++i) s += (i ? " → " : "") + stageName(plan[i]);
    return s;
}

void DOALadder::configure(double inputRate, int maxBlock) {
    kinds_ = plan(inputRate);
    stages_.clear();
    int longest = 0;
    for (int kind : kinds_) {
        Stage st;
        st.tapCount = kind;
        if (kind != cic3) {
            const auto table = halfBandTable(kind);
            st.taps.assign(table.begin(), table.end());
            // Zeros stand in for the samples before the first block.
            st.delayI.assign(kind - 1, 0.0f);
            st.delayQ.assign(kind - 1, 0.0f);
            longest = std::max(longest, kind);
        }
        stages_.push_back(std::move(st));
    }
    bufA_.assign(2 * static_cast<size_t>(maxBlock), 0.0f);
    bufB_.assign(2 * static_cast<size_t>(maxBlock), 0.0f);
    // Shared by the stages, as they run one after another, so the size follows the longest filter:
    // its tapCount − 1 old samples plus a full block.
    tempI_.assign(static_cast<size_t>(maxBlock + longest), 0.0f);
    tempQ_.assign(static_cast<size_t>(maxBlock + longest), 0.0f);
}

std::span<const float> DOALadder::run(const float* in, int n) {
    // With no stages the loop is skipped and the returned span points at the caller's own input.
    const float* src = in;
    float* dst = bufA_.data();
    for (Stage& st : stages_) {
        if (st.tapCount == cic3)
            cic(st, src, dst, n);
        else
            halfBand(st, src, dst, n);
        n /= 2;
        src = dst;
        // Swapping the two buffers keeps a stage from overwriting the samples it reads; the
        // caller's input is never written.
        dst = dst == bufA_.data() ? bufB_.data() : bufA_.data();
    }
    return {src, 2 * static_cast<size_t>(n)};
}

void DOALadder::halfBand(Stage& st, const float* in, float* out, int n) {
    const int hist = st.tapCount - 1;
    float* ti = tempI_.data();
    float* tq = tempQ_.data();
    // Old samples go in front of the new block so that the first windows can reach back across the
    // block boundary.
    std::copy(st.delayI.begin(), st.delayI.end(), ti);
    std::copy(st.delayQ.begin(), st.delayQ.end(), tq);
    for (int i = 0; i < n; ++i) {
        ti[hist + i] = in[2 * i];
        tq[hist + i] = in[2 * i + 1];
    }
    // Taken from the joined buffer, so blocks shorter than the history work too: with 11 taps and
    // n = 4, six old samples and four new ones are kept.
    std::copy(ti + n, ti + n + hist, st.delayI.begin());
    std::copy(tq + n, tq + n + hist, st.delayQ.begin());
    const float* taps = st.taps.data();
    for (int k = 0; k < n / 2; ++k) {
        float accI = 0, accQ = 0;
        // The window for output k ends at input sample 2k; stepping by two computes only the
        // outputs that are kept.
        for (int p = 0; p < st.tapCount; ++p) {
            accI += ti[2 * k + p] * taps[p];
            accQ += tq[2 * k + p] * taps[p];
        }
        out[2 * k] = accI;
        out[2 * k + 1] = accQ;
    }
}

void DOALadder::cic(Stage& st, const float* in, float* out, int n) {
    // out[k] = (x[2k−2] + 3 x[2k−1] + 3 x[2k] + x[2k+1]) / 8
    float prevEvenRe = st.evenRe, prevEvenIm = st.evenIm, prevOddRe = st.oddRe, prevOddIm = st.oddIm;
    // The weights 1, 3, 3, 1 add up to 8, so dividing by 8 keeps a constant level: ones after
    // cleared memory give 0.5, then 1.
    for (int k = 0; k < n / 2; ++k) {
        const float eRe = in[4 * k], eIm = in[4 * k + 1], oRe = in[4 * k + 2], oIm = in[4 * k + 3];
        out[2 * k] = (prevEvenRe + 3 * prevOddRe + 3 * eRe + oRe) / 8;
        out[2 * k + 1] = (prevEvenIm + 3 * prevOddIm + 3 * eIm + oIm) / 8;
        prevEvenRe = eRe;
        prevEvenIm = eIm;
        prevOddRe = oRe;
        prevOddIm = oIm;
    }
    st.evenRe = prevEvenRe;
    st.evenIm = prevEvenIm;
    st.oddRe = prevOddRe;
    st.oddIm = prevOddIm;
}

}  // namespace bm::doa
