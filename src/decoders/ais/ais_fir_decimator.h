#pragma once
// Decimating Kaiser-window low-pass FIR for complex samples; the AIS demodulator's two stages.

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
        const float* hi = histI.data() + pos;
        const float* hq = histQ.data() + pos;
        float si = 0.0f, sq = 0.0f;
        for (size_t k = 0; k < t; ++k) {
            si += hi[k] * taps[k];
            sq += hq[k] * taps[k];
        }
        return std::make_pair(si, sq);
    }

    std::vector<float> taps;
    int decim;
    std::vector<float> histI, histQ;
    size_t pos = 0;
    int count = 0;
    double outputRate;
};

}  // namespace bm
