#pragma once
// A stream of synthetic AIS bursts (types 1, 5 and 18 in turn) on both channels with carrier
// errors, random timing and noise gaps, at a stated SNR; and a scorer that runs the stream
// through the two channel demodulators and the frame decoder as the processor does.

#include <cstdint>
#include <string>
#include <vector>

namespace bm::aisgen {

struct ScenarioConfig {
    double sampleRate = 96000;
    double snrDb = 20;              // per 25 kHz channel; > 200 means no noise
    int packets = 30;
    uint64_t seed = 1;
    double channelAOffsetHz = -25000, channelBOffsetHz = 25000;
    double maxCarrierErrorHz = 300;  // each burst gets a random error within ± this
    double carrierErrorBiasHz = 0;   // ... added to this
    double minGapS = 0.005, maxGapS = 0.3;  // noise between bursts
    double leadNoiseS = 0.5;                 // noise before the first burst
    double amplitude = 0.05;                 // burst amplitude (full scale 1)
};

struct Scenario {
    std::vector<float> iq;               // interleaved I, Q
    std::vector<std::string> sentences;  // what was sent, as AIVDM, in order
    std::vector<int> types;              // message type per sentence
    std::vector<double> gapBeforeS;      // noise gap before each burst
    std::vector<size_t> burstStart;      // first complex sample of each burst
    std::vector<double> carrierErrorHz;  // carrier error of each burst
    std::vector<double> startDelaySamples;       // first symbol's start after burstStart
    std::vector<std::vector<uint8_t>> hdlc;      // training, flags and stuffed frame, before NRZI
};

Scenario makeScenario(const ScenarioConfig& cfg);

// Noise only (no bursts) for the false-decode check.
std::vector<float> makeNoise(double sampleRate, double seconds, double amplitude, double snrDb, uint64_t seed);

struct DecodeResult {
    std::vector<std::string> decoded;  // distinct sentences decoded, in order of first decoding
    int matched = 0;                   // sent sentences that were decoded
    int falseDecodes = 0;              // decoded sentences that were never sent
    std::vector<bool> found;           // per sent sentence
};

// Runs both channels' demodulators over the stream in blocks of blockSamples and decodes.
DecodeResult decodeStream(const std::vector<float>& iq, double sampleRate, const std::vector<std::string>& sent,
                          double channelAOffsetHz = -25000, double channelBOffsetHz = 25000,
                          size_t blockSamples = 4096);

}  // namespace bm::aisgen
