#pragma once
// Digital down-converter for real ADC streams: an NCO mixes the wanted band to 0 Hz, then k
// identical half-band stages each halve the rate (output rate fs / 2^k). State (oscillator phase,
// filter histories) runs on from block to block. The oscillator is a phasor table re-anchored to
// the exact phase every few hundred samples, and each half-band stage filters its even and odd
// input samples apart (polyphase), so every inner loop is a contiguous multiply-add. A block runs
// through the whole chain a slice at a time, so the working set stays in the core's caches; the
// mixer and each stage write straight into the next stage's even and odd halves, I and Q together.

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace bm {

// The widest vectors the chain's loops use, in floats: 16 (AVX-512), 8 (AVX2) or 4, as the
// processor allows. Every width gives the same output bit for bit; tests and benchmarks lower it
// (never above what the processor has) to run the narrower loops here.
int ddcVectorWidth();
void limitDDCVectorWidth(int floats);

// cos and sin of each phase rounded to float: the floats std::cos and std::sin give, at a fraction
// of their cost for |phase| < 7 (the oscillator's anchors lie within ±2π).
void floatCosSin(std::span<const double> phase, std::span<float> re, std::span<float> im);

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
    void mix(const Sample* x, std::size_t k0, std::size_t n, double p0);
    std::size_t filterStages(std::size_t n, std::size_t done);
    std::size_t decimate(std::size_t s, std::size_t m, std::size_t done);
    // Stage s's input, channel c (0 I, 1 Q), parity p (0 even, 1 odd samples): its history, then
    // what the mixer or the stage before wrote behind it.
    float* half(std::size_t s, int c, int p) { return halves_[(s * 2 + static_cast<std::size_t>(c)) * 2 + static_cast<std::size_t>(p)]; }

    double dphi_;
    double phase_ = 0;
    double fs_;
    float offset_ = 0;  // the block's mean, taken off each sample as it is mixed
    int stages_;
    std::vector<float> taps_;
    int tapCount_;
    std::size_t cap_ = 0;
    std::vector<float> store_;    // all the halves, each starting on a 64-byte boundary
    std::vector<float*> halves_;
    std::vector<std::size_t> hist_;  // samples held back in each stage's input (I and Q alike)
    // The last stage writes the block's output here.
    std::vector<float> outI_, outQ_;
    // Non-zero taps of the odd offsets from the centre (the even ones vanish in a half-band).
    std::vector<float> oddTaps_;
    // Where each tap reads in the even/odd halves of a stage's input.
    bool centreOdd_ = true;
    std::size_t centreOffset_ = 0;
    std::vector<std::size_t> lowOffset_, highOffset_;
    bool taps63_ = false;  // the layout of 63 taps, which has a kernel of its own
    // 2·e^{j·dphi·i} for one anchor interval (in order, then its even and odd entries apart).
    std::vector<float> tabRe_, tabIm_;
};

}  // namespace bm
