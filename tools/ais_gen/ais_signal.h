#pragma once
// Synthetic AIS transmissions for tests and for users without a receiver: payload builders for
// message types 1, 5 and 18, HDLC framing with bit stuffing, NRZI and a GMSK (BT 0.4, 9600 bit/s)
// modulator, plus white noise at a stated SNR.
//
// SNR convention: signal power over the noise power in one 25 kHz AIS channel.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace bm::aisgen {

// Big-endian (M.1371) bit writer.
class PayloadWriter {
public:
    void uint(uint64_t value, int count);
    void sint(int64_t value, int count) { uint(static_cast<uint64_t>(value), count); }
    void text(const std::string& s, int count);  // six-bit text, padded with "@"
    std::vector<uint8_t> bytes() const;          // padded with 0 bits to whole bytes
    int bitCount() const { return static_cast<int>(bits.size()); }

private:
    std::vector<uint8_t> bits;
};

struct PositionReport {
    int type = 1;  // 1, 2, 3 (class A) or 18 (class B)
    uint32_t mmsi = 0;
    int navStatus = 0;
    int rotRaw = -128;      // class A only
    int sogTenths = 1023;   // knots × 10
    int64_t lonRaw = 108'600'000;  // 1/10000 minute
    int64_t latRaw = 54'600'000;
    int cogTenths = 3600;
    int heading = 511;
    int second = 60;
};
struct StaticVoyage {
    uint32_t mmsi = 0;
    uint32_t imo = 0;
    std::string callSign, name, destination;
    int shipType = 0;
};

std::vector<uint8_t> positionPayload(const PositionReport& r);  // 168 bits
std::vector<uint8_t> staticVoyagePayload(const StaticVoyage& s);  // 424 bits

// Payload + CRC-16/X-25 (little-endian), each octet LSB first, stuffed, between flags, with
// the 24-bit training sequence before and a few fill bits after.
std::vector<uint8_t> hdlcBits(const std::vector<uint8_t>& payload);

// NRZI as AIS uses it: a 0 is a change of level, a 1 keeps the level. Returns levels 0/1.
std::vector<uint8_t> nrziEncode(const std::vector<uint8_t>& bits, uint8_t startLevel = 0);

// Appends the GMSK burst of `levels` at `carrierHz` (relative to the tuned centre) with
// amplitude `amplitude` to `iq` (interleaved float I, Q), starting `startDelaySamples`
// (fractional) after the current end. Phase starts at `phase0` radians.
void appendGmsk(std::vector<float>& iq, const std::vector<uint8_t>& levels, double sampleRate,
                double carrierHz, double amplitude, double startDelaySamples, double phase0);

// Appends `complexSamples` of silence.
void appendSilence(std::vector<float>& iq, size_t complexSamples);

// Adds complex white Gaussian noise whose power in a 25 kHz channel is signalPower / 10^(snrDb/10).
void addNoise(std::vector<float>& iq, double sampleRate, double signalPower, double snrDb, std::mt19937_64& rng);

// Float I, Q (full scale ±1) → interleaved int16, clipped.
std::vector<int16_t> toInt16(const std::vector<float>& iq);

}  // namespace bm::aisgen
