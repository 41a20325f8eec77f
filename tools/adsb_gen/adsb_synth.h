#pragma once
// Builds DF 17 extended squitters (identification, airborne position with CPR encoding, airborne
// velocity) with their parity, and modulates them as 1 Mbit/s PPM into complex baseband at any
// sample rate. Written independently of the decoder so that each checks the other.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace bm::adsbsynth {

using Frame = std::vector<uint8_t>;  // 14 bytes

// Mode S parity of the first dataBits bits (polynomial division by G(x) = 0x1FFF409).
uint32_t parity(const Frame& frame, int dataBits = 88);
// Writes the parity into bytes 11..13.
void setParity(Frame& frame);

Frame identification(uint32_t icao, const std::string& callsign, int typeCode = 4);
// Barometric altitude in 25-ft steps (Q = 1); odd selects the CPR format.
Frame airbornePosition(uint32_t icao, int altitudeFt, double lat, double lon, bool odd);
// Ground speed components in knots (east and north positive), vertical rate in ft/min.
Frame airborneVelocity(uint32_t icao, int eastKnots, int northKnots, int verticalRateFpm);

// CPR encoding (DO-260A A.1.7) of one position, 17 bits each.
void cprEncode(double lat, double lon, bool odd, int& yz, int& xz);

std::string toHex(const Frame& frame);

// Complex baseband, interleaved I/Q floats, full scale 1.0.
struct Baseband {
    double sampleRate = 2'000'000.0;
    std::vector<float> iq;

    size_t complexSamples() const { return iq.size() / 2; }
    // Adds preamble and 112 data bits starting at time startSample (may be fractional) with
    // pulse amplitude `amplitude`, carrier phase `phase` (radians) at the frame's start and a
    // carrier `offsetHz` off the centre. Each sample integrates the ideal 0.5 us pulses, carrier
    // included, over its own interval.
    void addFrame(const Frame& frame, double startSample, double amplitude, double phase, double offsetHz = 0.0);
    // Complex white Gaussian noise with `sigma` per component.
    void addNoise(double sigma, std::mt19937_64& rng);
};

// File formats: 8-bit unsigned I/Q (offset 127.5) and little-endian signed 16-bit I/Q.
std::vector<uint8_t> toUC8(const std::vector<float>& iq);
std::vector<int16_t> toCS16(const std::vector<float>& iq);

}  // namespace bm::adsbsynth
