#pragma once
// Brings a wideband IQ stream down, once, to a rate near 96 kS/s around the AIS channels before
// any per-channel work: a mixer to the band's centre (none when it is the tuned frequency) and
// polyphase FIR decimators in stages of whole factors. One front end can serve both channels.

#include <cstddef>
#include <string>
#include <vector>

namespace bm {

class AISFrontEnd final {
public:
    // Keeps centreHz ± halfBandHz of the input (moved to zero) and decimates by the whole
    // factor decimationFor(inputRate, minOutputRate) (>= 2).
    AISFrontEnd(double inputRate, double centreHz, double halfBandHz, double minOutputRate);

    // The whole factor to decimate inputRate by and land at minOutputRate or above, below twice
    // that: the largest made of primes up to 7 (stages of at most 8), else the largest; 1 when
    // none fits.
    static int decimationFor(double inputRate, double minOutputRate);

    // Appends the outputs for n complex inputs (interleaved I, Q) to out; keeps what it needs
    // between calls, so blocks may be of any length.
    void process(const float* iq, size_t n, std::vector<float>& out);

    // "1/25 front end (23+83 taps) to 96000 Hz"
    std::string description() const;

    double inputRate;
    double outputRate;
    int decimation;

    struct Stage {
        int factor = 1;
        size_t tapCount = 0;
        std::vector<float> taps2;  // each tap twice (for I and Q), zeros to a multiple of 16
        std::vector<float> work;   // history (tapCount - 1 samples), then the block's inputs
        size_t skip = 0;           // inputs before the next output
    };
    std::vector<Stage> stages;

private:
    void runStage(Stage& st, const float* in, size_t n, std::vector<float>& out);

    double centreHz_;
    double phasorRe_ = 1.0, phasorIm_ = 0.0, stepRe_ = 1.0, stepIm_ = 0.0;
    std::vector<float> mixed_, between_[2];
};

}  // namespace bm
