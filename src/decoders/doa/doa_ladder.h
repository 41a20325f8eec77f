#pragma once
// The direction finder's decimation ladder: halving stages (CIC of order 3 or a half-band
// filter) chosen by how wide a 25 kHz signal is at each stage's input rate, until the rate is
// at most six times that width. Pure block processor, one per channel.

#include <span>
#include <string>
#include <vector>

namespace bm::doa {

class DOALadder {
public:
    static constexpr int cic3 = 0;  // stage kind of the CIC stage in plan()

    // The stages for an input rate (S/s): tap counts of the half-band stages, cic3 for a CIC
    // stage, first stage first. Rates at or below 149,700.6 S/s get none.
    static std::vector<int> plan(double inputRate);
    // "HB11", "CIC3", …
    static std::string stageName(int kind);
    // "HB11 → HB11 → HB23 → HB35"
    static std::string describe(const std::vector<int>& plan);

    // Builds the stages for `inputRate` with cleared memories, for blocks of up to maxBlock
    // complex samples (a multiple of the total decimation).
    void configure(double inputRate, int maxBlock);
    int stageCount() const { return static_cast<int>(stages_.size()); }
    int totalDecimation() const { return 1 << stages_.size(); }
    const std::vector<int>& kinds() const { return kinds_; }

    // Decimates n complex samples (interleaved I/Q, n a multiple of totalDecimation() and at
    // most maxBlock) and returns the n / totalDecimation() outputs, interleaved; the span stays
    // valid until the next call.
    std::span<const float> run(const float* in, int n);

private:
    struct Stage {
        int tapCount = 0;  // 0: CIC3
        std::vector<float> taps;
        std::vector<float> delayI, delayQ;  // the last tapCount − 1 inputs of the previous block
        float evenRe = 0, evenIm = 0, oddRe = 0, oddIm = 0;  // CIC: the previous block's last two inputs
    };
    void halfBand(Stage& st, const float* in, float* out, int n);
    static void cic(Stage& st, const float* in, float* out, int n);

    std::vector<int> kinds_;
    std::vector<Stage> stages_;
    std::vector<float> bufA_, bufB_;
    std::vector<float> tempI_, tempQ_;
};

}  // namespace bm::doa
