#pragma once
// Decimating Kaiser-window low-pass FIR for complex samples; the AIS demodulator's two stages.

#include <cstring>
#include <optional>
#include <utility>
#include <vector>

namespace bm {

class AISFIRDecimator final {
public:
    // inputRate in S/s (> 0); decim >= 1; 0 < fpass < fstop (Hz); stopbandDB in dB.
    AISFIRDecimator(double inputRate, int decim, double fpass, double fstop, double stopbandDB);

    // Odd tap count, taps summing to 1.
    static std::vector<float> kaiserLowpass(double inputRate, double fpass, double fstop, double stopbandDB);

    // One complex input; an output pair on every decim-th input.
    std::optional<std::pair<float, float>> push(float i, float q) {
        const size_t t = taps.size();
        histI[pos] = histI[pos + t] = i;
        histQ[pos] = histQ[pos + t] = q;
        pos = pos + 1 == t ? 0 : pos + 1;
        if (++count < decim) return std::nullopt;
        count = 0;
        // The history is stored twice so the T newest inputs are contiguous from pos.
        return dot(histI.data() + pos, histQ.data() + pos);
    }

    std::vector<float> taps;
    int decim;
    // The history twice over, then kLanes zeros: the dot product reads up to kLanes - 1
    // entries past the window, against the zero taps of paddedTaps_.
    std::vector<float> histI, histQ;
    size_t pos = 0;
    int count = 0;
    double outputRate;

private:
    static constexpr size_t kLanes = 8;
    // The taps and zeros up to a multiple of kLanes.
    std::vector<float> paddedTaps_;

    // Eight partial sums per component: the adds do not wait on each other.
    std::pair<float, float> dot(const float* hi, const float* hq) const {
        using F4 = float __attribute__((vector_size(16)));
        F4 i0{}, i1{}, q0{}, q1{};
        const float* h = paddedTaps_.data();
        for (size_t k = 0; k < paddedTaps_.size(); k += kLanes) {
            F4 a, b, x0, x1, y0, y1;
            std::memcpy(&a, h + k, sizeof a);
            std::memcpy(&b, h + k + 4, sizeof b);
            std::memcpy(&x0, hi + k, sizeof x0);
            std::memcpy(&x1, hi + k + 4, sizeof x1);
            std::memcpy(&y0, hq + k, sizeof y0);
            std::memcpy(&y1, hq + k + 4, sizeof y1);
            i0 += x0 * a;
            i1 += x1 * b;
            q0 += y0 * a;
            q1 += y1 * b;
        }
        const F4 si = i0 + i1, sq = q0 + q1;
        return {(si[0] + si[1]) + (si[2] + si[3]), (sq[0] + sq[1]) + (sq[2] + sq[3])};
    }
};

}  // namespace bm
