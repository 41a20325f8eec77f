#pragma once
// The demodulator's ladder of halving stages (CIC3 and half-band), each the cheapest one that
// still passes the wanted bandwidth cleanly at its input rate. Pure block processor.

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace bm {

struct DecimStage {
    std::vector<float> taps;  // half-band coefficients; empty for CIC3
    int tapCount = 0;         // 0 for CIC3
    std::vector<float> delayI, delayQ;  // last tapCount − 1 inputs of each stream
    bool isCIC3 = false;
};

class DecimationLadder {
public:
    // Ladder stops at or below this rate, or once about six times the bandwidth (Hz).
    static constexpr double kMinStageInputRate = 15'800.0;

    // Chooses the stages for `inputRate` (S/s) and the `bandwidth` (Hz) to preserve, and clears
    // every memory.
    void configure(double inputRate, double bandwidth);

    // Stage kinds for those figures, without building anything (also used for the log line).
    static std::vector<DecimStage> plan(double inputRate, double bandwidth);

    const std::vector<DecimStage>& stages() const { return stages_; }
    int totalDecimation() const { return 1 << stages_.size(); }

    // "CIC3 → HB11 → …" (empty for no stage).
    std::string describe() const;

    // Buffer of room for n complex samples (2n Floats) to fill with the block; grows only.
    float* prepare(std::size_t n);

    // Runs the block prepared above through the ladder and returns the decimated interleaved
    // I/Q. A stage that is left with an odd sample keeps it for its next block, so the output
    // is the same however the input is cut into blocks.
    std::span<const float> run(std::size_t n);

private:
    struct Cic3State {
        float xoddRe = 0, xoddIm = 0, xevenRe = 0, xevenIm = 0;
    };
    struct Carry {
        bool held = false;
        float re = 0, im = 0;
    };
    void cic3(std::size_t s, const float* in, float* out, std::size_t outCount);
    void halfBand(DecimStage& st, const float* in, float* out, std::size_t inCount);

    std::vector<DecimStage> stages_;
    std::vector<Cic3State> cic3States_;
    std::vector<Carry> carry_;  // per stage: an input sample waiting for its partner
    std::vector<float> bufA_, bufB_;
    // Polyphase work rows of the half-band stages: even and odd samples of I and Q (history
    // first), and the accumulators.
    std::vector<float> evenI_, oddI_, evenQ_, oddQ_, accI_, accQ_;
    std::size_t capacity_ = 0;  // complex samples bufA_/bufB_ were sized for
    static constexpr std::size_t kHead = 2;  // Floats before each buffer's data for a carried sample
};

}  // namespace bm
