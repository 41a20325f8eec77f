#pragma once
// Both AIS channels from one wideband stream. From twice 96 kS/s up the stream is first brought
// down, once, to a rate near 96 kS/s around the two channels (AISFrontEnd), so that each
// channel's demodulator does the same work whatever the source's rate; channels too far apart
// for one such band get a front end each. Below that the demodulators take the stream as it is.

#include "decoders/ais/ais_demod.h"
#include "decoders/ais/ais_front_end.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bm {

class AISChannels final {
public:
    AISChannels(double inputRate, double channelAOffsetHz, double channelBOffsetHz);
    AISChannels(const AISChannels&) = delete;
    AISChannels& operator=(const AISChannels&) = delete;

    // Interleaved I, Q floats (scale ±1) through both channels; frames come out of each
    // demodulator's onFrame, channel A's of a block first.
    void process(const float* iq, size_t complexSamples);

    // "1/25 front end (23+83 taps) to 96000 Hz, no pre, 89-tap channel, 48000 Hz, 5.0000 sps"
    std::string description() const;

    std::unique_ptr<AISDemod> demodA, demodB;

private:
    struct Band {
        std::optional<AISFrontEnd> frontEnd;
        std::vector<AISDemod*> demods;
        std::vector<float> samples;  // the front end's output for the current block
    };
    std::vector<Band> bands_;
};

}  // namespace bm
