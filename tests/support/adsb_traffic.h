#pragma once
// A short capture of a few aircraft for the tests that play ADS-B through the engine or the
// whole program (link bm_adsb_synth).

#include "adsb_gen/adsb_synth.h"

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace bmtest {

struct AdsbPlane {
    uint32_t icao;
    std::string callsign;
    std::optional<std::pair<double, double>> position;  // latitude, longitude
};

// 0.25 s at 2 MS/s, 16-bit I/Q: each plane's identification and, with a position, an even and an
// odd airborne position report at 30000 ft, written far apart so no two frames overlap, in light
// noise.
inline std::vector<int16_t> adsbRecording(const std::vector<AdsbPlane>& planes) {
    namespace synth = bm::adsbsynth;
    synth::Baseband bb;
    bb.sampleRate = 2'000'000;
    bb.iq.assign(2 * 500'000, 0.0f);
    double at = 1000;
    for (const AdsbPlane& p : planes) {
        std::vector<synth::Frame> frames{synth::identification(p.icao, p.callsign)};
        if (p.position) {
            frames.push_back(synth::airbornePosition(p.icao, 30000, p.position->first, p.position->second, false));
            frames.push_back(synth::airbornePosition(p.icao, 30000, p.position->first, p.position->second, true));
        }
        for (const auto& f : frames) {
            bb.addFrame(f, at, 0.5, 0.3);
            at += 20'000;
        }
    }
    std::mt19937_64 rng(7);
    bb.addNoise(0.005, rng);
    return synth::toCS16(bb.iq);
}

}  // namespace bmtest
