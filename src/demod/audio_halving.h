#pragma once
// Halves the demodulated audio rate with the 15-tap half-band until it is at most 96 kHz.
// Pure block processor, in place.

#include <cstddef>
#include <vector>

namespace bm {

class AudioHalving {
public:
    static constexpr double kMaxAudioRate = 96'000.0;

    // Number of halvings for audio at `rate` (S/s): 96 000 itself is not halved.
    static int stagesFor(double rate);

    // Sets the stage count and clears every delay line.
    void configure(int stages);
    int stages() const { return static_cast<int>(delays_.size()); }

    // Halves `count` samples in place once per stage (while at least 2 remain); returns the
    // number left at the start of `audio`.
    std::size_t process(float* audio, std::size_t count);

private:
    static constexpr std::size_t kHistory = 14;
    std::vector<std::vector<float>> delays_;
    std::vector<float> row_;
};

}  // namespace bm
