#pragma once
// Digital down-converter for real ADC streams: an NCO mixes the wanted band to 0 Hz, then k
// identical half-band stages each halve the rate (output rate fs / 2^k). State (oscillator phase,
// filter histories) runs on from block to block. The oscillator is a phasor table re-anchored to
// the exact phase every few hundred samples, and each half-band stage filters its even and odd
// input samples apart (polyphase), so every inner loop is a contiguous multiply-add. A block runs
// through the whole chain a slice at a time, so the working set stays in the core's caches; each
// stage writes straight into the next one's input.

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace bm {

// Blackman-windowed half-band low-pass of odd length `tapCount`, normalised to unity gain at DC.
std::vector<float> halfbandTaps(int tapCount);

class DDCChain {
public:
    using Emit = std::function<void(std::span<const float> i, std::span<const float> q)>;

    // `decim` a power of two >= 2, `tapCount` odd and positive (the caller checks).
    DDCChain(double tune, double fs, int decim, int tapCount);

    // Changes the oscillator frequency only: phase and filter histories carry on.
    void setTune(double tune);

    // Down-converts one block; calls `emit` once when the last stage produced output. The spans
    // are valid only during the call.
    void process(std::span<const float> x, const Emit& emit);
    // The same for raw ADC samples, less the block's own mean (the receiver's DC offset).
    void processInt16(std::span<const std::int16_t> x, const Emit& emit);

    double phase() const { return phase_; }
    int stages() const { return stages_; }

private:
    template <class Sample>
    void run(const Sample* x, std::size_t n, float offset, const Emit& emit);
    void resize(std::size_t n);
    template <class Sample>
    void mix(const Sample* x, std::size_t k0, std::size_t n, double p0, float* mi, float* mq);
    std::size_t filterStages(std::size_t n, std::size_t done);
    std::size_t decimate(std::vector<float>& work, std::size_t& hist, std::size_t m, float* out);

    double dphi_;
    double phase_ = 0;
    double fs_;
    float offset_ = 0;  // the block's mean, taken off each sample as it is mixed
    int stages_;
    std::vector<float> taps_;
    int tapCount_;
    std::size_t cap_ = 0;
    // Stage s reads workI_[s]/workQ_[s]: its history, then what the stage before (or the mixer)
    // wrote behind it. The last stage writes the block's output to outI_/outQ_.
    std::vector<std::vector<float>> workI_, workQ_;
    std::vector<float> outI_, outQ_;
    std::vector<std::size_t> histI_, histQ_;
    // Non-zero taps of the odd offsets from the centre (the even ones vanish in a half-band).
    std::vector<float> oddTaps_;
    // Where each tap reads in the even/odd halves of a stage's input.
    bool centreOdd_ = true;
    std::size_t centreOffset_ = 0;
    std::vector<std::size_t> lowOffset_, highOffset_;
    std::vector<float> even_, odd_;
    // 2·e^{j·dphi·i} for one anchor interval.
    std::vector<float> tabRe_, tabIm_;
};

}  // namespace bm
