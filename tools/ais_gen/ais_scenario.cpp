/*
 * Generates test streams of AIS bursts and scores how many a receiver chain recovers. makeScenario
 * takes each random message through payload, HDLC bits, NRZI levels and GMSK burst and appends it
 * to one I/Q stream; the per-burst vectors grow together, so index i means the same burst in all
 * of them. decodeStream runs such a stream through the channel demodulators and compares decoded
 * with sent sentences. The comparison is by text alone, so each burst needs a sentence of its own.
 */
#include "ais_scenario.h"

#include "ais_signal.h"
#include "decoders/ais/ais_armor.h"
#include "decoders/ais/ais_channels.h"
#include "decoders/ais/ais_frame_decoder.h"

#include <algorithm>
#include <chrono>
#include <numbers>
#include <set>

namespace bm::aisgen {

namespace {

// The index picks the type and makes the MMSI unique, which keeps sentences apart in
// decodeStream's set and search. Braced initialisers are evaluated in order, so the draws from rng
// have a fixed sequence.
std::vector<uint8_t> makePayload(int index, std::mt19937_64& rng, int& type) {
    std::uniform_int_distribution<int> u(0, 1 << 20);
    const auto mmsi = static_cast<uint32_t>(211000000 + index);
    switch (index % 3) {
        case 0: {
            type = 1;
            // Longitude runs from -5,000,000 to 5,485,760 in 1/10000 minute, about -8.3 to 9.1
            // degrees, and latitude from 50 to about 85 degrees. rotRaw stays within -127..127 and
            // so avoids -128, the default in PositionReport.
            PositionReport r{.type = 1, .mmsi = mmsi, .navStatus = u(rng) % 9, .rotRaw = u(rng) % 255 - 127,
                             .sogTenths = u(rng) % 300, .lonRaw = u(rng) * 10 - 5'000'000,
                             .latRaw = u(rng) * 20 + 30'000'000, .cogTenths = u(rng) % 3600, .heading = u(rng) % 360,
                             .second = u(rng) % 60};
            return positionPayload(r);
        }
        case 1: {
            type = 5;
            static const char* names[] = {"NORDIC SPIRIT", "MARY ANN", "OSTRICH", "BLUE HERON 2", "KESTREL"};
            static const char* dests[] = {"HAMBURG", "ROTTERDAM", "ABERDEEN", "GDANSK", "BERGEN"};
            StaticVoyage s{.mmsi = mmsi, .imo = static_cast<uint32_t>(9000000 + index), .callSign = "GX" + std::to_string(index % 1000),
                           .name = names[index % 5], .destination = dests[(index / 5) % 5], .shipType = 60 + index % 30};
            return staticVoyagePayload(s);
        }
        default: {
            type = 18;
            PositionReport r{.type = 18, .mmsi = mmsi, .sogTenths = u(rng) % 200, .lonRaw = u(rng) * 10 + 1'000'000,
                             .latRaw = u(rng) * 20 + 32'000'000, .cogTenths = u(rng) % 3600, .heading = 511,
                             .second = u(rng) % 60};
            return positionPayload(r);
        }
    }
}

}  // namespace

Scenario makeScenario(const ScenarioConfig& cfg) {
    std::mt19937_64 rng(cfg.seed);
    std::uniform_real_distribution<double> uni(0.0, 1.0);
    Scenario sc;
    appendSilence(sc.iq, static_cast<size_t>(cfg.leadNoiseS * cfg.sampleRate));
    for (int i = 0; i < cfg.packets; ++i) {
        int type = 0;
        const auto payload = makePayload(i, rng, type);
        const char channel = uni(rng) < 0.5 ? 'A' : 'B';
        const double error = cfg.carrierErrorBiasHz + (2.0 * uni(rng) - 1.0) * cfg.maxCarrierErrorHz;
        const double offset = (channel == 'A' ? cfg.channelAOffsetHz : cfg.channelBOffsetHz) + error;
        // The first burst's gap is the lead silence appended before the loop, so it is recorded
        // here but not added again.
        const double gap = i == 0 ? cfg.leadNoiseS : cfg.minGapS + uni(rng) * (cfg.maxGapS - cfg.minGapS);
        if (i > 0) appendSilence(sc.iq, static_cast<size_t>(gap * cfg.sampleRate));
        sc.burstStart.push_back(sc.iq.size() / 2);
        sc.hdlc.push_back(hdlcBits(payload));
        const auto levels = nrziEncode(sc.hdlc.back(), static_cast<uint8_t>(i & 1));
        // Less than one symbol, which is 10 samples at 96 kS/s, so that symbol edges fall at
        // random places between samples.
        const double delay = uni(rng) * cfg.sampleRate / 9600.0;
        appendGmsk(sc.iq, levels, cfg.sampleRate, offset, cfg.amplitude, delay, uni(rng) * 2.0 * std::numbers::pi);
        sc.startDelaySamples.push_back(delay);
        sc.sentences.push_back(AISArmor::sentence(payload, static_cast<int>(payload.size() * 8), channel));
        sc.types.push_back(type);
        sc.gapBeforeS.push_back(gap);
        sc.carrierErrorHz.push_back(error);
    }
    appendSilence(sc.iq, static_cast<size_t>(0.05 * cfg.sampleRate));
    if (cfg.snrDb <= 200) {
        // Noise goes on last, over bursts and gaps alike, from a generator that does not depend on
        // how many draws the bursts took.
        std::mt19937_64 noiseRng(cfg.seed * 7919 + 17);
        addNoise(sc.iq, cfg.sampleRate, cfg.amplitude * cfg.amplitude, cfg.snrDb, noiseRng);
    }
    return sc;
}

std::vector<float> makeNoise(double sampleRate, double seconds, double amplitude, double snrDb, uint64_t seed) {
    std::vector<float> iq;
    appendSilence(iq, static_cast<size_t>(seconds * sampleRate));
    std::mt19937_64 rng(seed);
    addNoise(iq, sampleRate, amplitude * amplitude, snrDb, rng);
    return iq;
}

DecodeResult decodeStream(const std::vector<float>& iq, double sampleRate, const std::vector<std::string>& sent,
                          double channelAOffsetHz, double channelBOffsetHz, size_t blockSamples) {
    DecodeResult result;
    std::set<std::string> seen;
    AISChannels channels(sampleRate, channelAOffsetHz, channelBOffsetHz);
    // Both handlers share result and seen, so a sentence is kept once for both channels. ch is
    // captured by value because the inner lambda outlives the call that made it.
    const auto handler = [&](char ch) {
        return [&, ch](const std::vector<uint8_t>& bits) {
            const auto m = AISFrameDecoder::decode(bits, ch, std::chrono::system_clock::now());
            if (m && seen.insert(m->aivdm).second) result.decoded.push_back(m->aivdm);
        };
    };
    channels.demodA->onFrame = handler('A');
    channels.demodB->onFrame = handler('B');
    const size_t total = iq.size() / 2;
    // blockSamples must be above 0 or pos would not advance. The last block may be shorter: 10000
    // samples in blocks of 4096 give 4096, 4096 and 1808.
    for (size_t pos = 0; pos < total; pos += blockSamples) {
        const size_t n = std::min(blockSamples, total - pos);
        channels.process(iq.data() + 2 * pos, n);
    }
    result.found.assign(sent.size(), false);
    for (const auto& d : result.decoded) {
        // find returns the first equal entry, so a second copy in sent would stay marked as not
        // found.
        const auto it = std::find(sent.begin(), sent.end(), d);
        if (it == sent.end()) {
            ++result.falseDecodes;
        } else if (!result.found[static_cast<size_t>(it - sent.begin())]) {
            result.found[static_cast<size_t>(it - sent.begin())] = true;
            ++result.matched;
        }
    }
    return result;
}

}  // namespace bm::aisgen
