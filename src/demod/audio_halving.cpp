// 15-tap half-band halving of the audio stream.
#include "demod/audio_halving.h"

#include "dsp/halfband_tables.h"

#include <algorithm>

namespace bm {

// Reaches the lower rate by repeated passes over one buffer, each filtering the previous pass's
// output and keeping every second result. The pass count comes from halving the rate: 200 000
// gives 2 (100 000, then 50 000). Each pass owns a delay line, so consecutive blocks join without
// a seam.
int AudioHalving::stagesFor(double rate) {
    int a = 0;
    while (rate > kMaxAudioRate) {
        rate *= 0.5;
        ++a;
    }
    return a;
}

void AudioHalving::configure(int stages) {
    delays_.assign(static_cast<std::size_t>(std::max(stages, 0)), std::vector<float>(kHistory, 0.0f));
}

std::size_t AudioHalving::process(float* audio, std::size_t count) {
    if (delays_.empty() || count < 2) return count;
    if (row_.size() < count + kHistory) row_.assign(count + kHistory, 0.0f);
    const auto h = HB15();
    for (auto& delay : delays_) {
        if (count < 2) break;
        std::copy(delay.begin(), delay.end(), row_.begin());
        std::copy(audio, audio + count, row_.begin() + kHistory);
        // The row's last 14 entries become the next block's history; a block shorter than 14 keeps
        // some older samples.
        std::copy(row_.begin() + static_cast<std::ptrdiff_t>(count),
                  row_.begin() + static_cast<std::ptrdiff_t>(count + kHistory), delay.begin());
        const std::size_t half = count / 2;
        const float* r = row_.data();
        for (std::size_t j = 0; j < half; ++j) {
            const float* x = r + 2 * j;
            float acc = h[7] * x[7];
            // Odd taps beside the centre are zero in a half-band, so four symmetric pairs suffice.
            for (std::size_t p = 0; p < 7; p += 2) acc += h[p] * (x[p] + x[14 - p]);
            audio[j] = acc;  // row_ holds a copy, so writing in place is safe
        }
        count = half;
    }
    return count;
}

}  // namespace bm
