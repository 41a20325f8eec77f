// DF 17 frame builder and PPM modulator for tests and the comparison tool.
#include "adsb_gen/adsb_synth.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace bm::adsbsynth {

namespace {

// Degree 24, so its top bit is bit 24; parity() tests that bit to decide when to subtract.
constexpr uint32_t kGenerator = 0x1FFF409;
constexpr double kPi = 3.14159265358979323846;

// Number of longitude zones at a latitude, from 59 at the equator down to 1 near the poles; 52
// degrees gives 36. Both early returns are needed: at 0 the formula yields about 60, and beyond 87
// the acos argument drops below -1 and gives NaN.
int nlOf(double lat) {
    lat = std::fabs(lat);
    if (lat >= 87.0) return 1;
    if (lat == 0.0) return 59;
    const double a = 1.0 - std::cos(kPi / 30.0);
    const double b = std::cos(kPi / 180.0 * lat);
    return static_cast<int>(std::floor(2.0 * kPi / std::acos(1.0 - a / (b * b))));
}

// Floored modulo, in [0, n) for negative x too: mod(-1, 6) is 5 where fmod gives -1. Southern and
// western positions depend on this.
double mod(double x, double n) { return x - n * std::floor(x / n); }

Frame header(uint32_t icao) {
    Frame f(14, 0);
    f[0] = (17 << 3) | 5;  // DF 17, CA 5
    f[1] = static_cast<uint8_t>(icao >> 16);
    f[2] = static_cast<uint8_t>(icao >> 8);
    f[3] = static_cast<uint8_t>(icao);
    return f;
}

// Six-bit character code; anything but capitals and digits, lower case included, becomes a space
// (32).
int charIndex(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A' + 1;
    if (c >= '0' && c <= '9') return c - '0' + 48;
    return 32;
}

}  // namespace

// Feeds the data bits and then 24 zero bits, so the register ends as the 24-bit remainder. Bytes
// past dataBits are not read, so old parity in the frame has no effect.
uint32_t parity(const Frame& frame, int dataBits) {
    uint64_t reg = 0;  // long division, one bit at a time
    for (int k = 0; k < dataBits + 24; ++k) {
        const int bit = k < dataBits ? (frame[k / 8] >> (7 - k % 8)) & 1 : 0;
        reg = (reg << 1) | static_cast<uint64_t>(bit);
        if (reg & 0x1000000) reg ^= kGenerator;
    }
    return static_cast<uint32_t>(reg & 0xFFFFFF);
}

// Must run after the other fields are filled in, since a later change to bytes 0..10 leaves the
// parity stale.
void setParity(Frame& frame) {
    const uint32_t p = parity(frame, 88);
    frame[11] = static_cast<uint8_t>(p >> 16);
    frame[12] = static_cast<uint8_t>(p >> 8);
    frame[13] = static_cast<uint8_t>(p);
}

// The callsign is padded with spaces or cut to 8 characters, giving 48 bits for bytes 5..10.
// typeCode must fit in 5 bits, as the shift would drop higher ones.
Frame identification(uint32_t icao, const std::string& callsign, int typeCode) {
    Frame f = header(icao);
    f[4] = static_cast<uint8_t>(typeCode << 3);
    uint64_t chars = 0;
    for (int i = 0; i < 8; ++i) {
        const char c = i < static_cast<int>(callsign.size()) ? callsign[i] : ' ';
        chars = (chars << 6) | static_cast<uint64_t>(charIndex(c));
    }
    for (int b = 0; b < 6; ++b) f[5 + b] = static_cast<uint8_t>(chars >> (40 - 8 * b));
    setParity(f);
    return f;
}

void cprEncode(double lat, double lon, bool odd, int& yz, int& xz) {
    const double i = odd ? 1.0 : 0.0;
    const double dlat = 360.0 / (60.0 - i);
    // Position within the zone in 1/131072 steps, rounded. Latitude 52.2572, even: the zone is 6
    // degrees, 4.2572 lies past 48, and the result is 93000.
    const double yzD = std::floor(131072.0 * mod(lat, dlat) / dlat + 0.5);
    // The zone count is taken from the latitude the 17 bits stand for, not from the input, so that
    // a receiver working from the rounded value picks the same count near a boundary.
    const double rlat = dlat * (yzD / 131072.0 + std::floor(lat / dlat));
    const int nl = nlOf(rlat) - static_cast<int>(i);
    // Close to the poles the odd format would have 0 zones; max keeps the division valid.
    const double dlon = 360.0 / std::max(nl, 1);
    const double xzD = std::floor(131072.0 * mod(lon, dlon) / dlon + 0.5);
    // Rounding can reach 131072, which wraps to 0 here. rlat used the unwrapped value and so
    // already lies in the next zone.
    yz = static_cast<int>(yzD) & 0x1FFFF;
    xz = static_cast<int>(xzD) & 0x1FFFF;
}

Frame airbornePosition(uint32_t icao, int altitudeFt, double lat, double lon, bool odd) {
    Frame f = header(icao);
    f[4] = 11 << 3;  // TC 11, surveillance status 0, single antenna 0
    const int n = std::clamp((altitudeFt + 1000) / 25, 1, 2047);
    // Opens a gap at bit 4 for the Q bit: 38000 ft gives n = 1560 (0x618), which becomes 0xC38.
    const int alt12 = ((n & 0x7F0) << 1) | 0x10 | (n & 0xF);
    int yz = 0, xz = 0;
    cprEncode(lat, lon, odd, yz, xz);
    f[5] = static_cast<uint8_t>(alt12 >> 4);
    f[6] = static_cast<uint8_t>(((alt12 & 0xF) << 4) | (odd ? 0x04 : 0) | (yz >> 15));
    f[7] = static_cast<uint8_t>(yz >> 7);
    f[8] = static_cast<uint8_t>(((yz & 0x7F) << 1) | (xz >> 16));
    f[9] = static_cast<uint8_t>(xz >> 8);
    f[10] = static_cast<uint8_t>(xz);
    setParity(f);
    return f;
}

Frame airborneVelocity(uint32_t icao, int eastKnots, int northKnots, int verticalRateFpm) {
    Frame f = header(icao);
    f[4] = (19 << 3) | 1;  // subsonic velocity over ground
    // Magnitudes are sent plus one, leaving code 0 unused, with the sign in its own bit: -120
    // knots is 121 with the west bit set. Larger speeds saturate at the field's maximum.
    const int ew = std::min(std::abs(eastKnots) + 1, 1023);
    const int ns = std::min(std::abs(northKnots) + 1, 1023);
    const int vr = std::min(std::abs(verticalRateFpm) / 64 + 1, 511);
    f[5] = static_cast<uint8_t>((eastKnots < 0 ? 0x04 : 0) | (ew >> 8));
    f[6] = static_cast<uint8_t>(ew);
    f[7] = static_cast<uint8_t>((northKnots < 0 ? 0x80 : 0) | (ns >> 3));
    f[8] = static_cast<uint8_t>(((ns & 7) << 5) | 0x10 | (verticalRateFpm < 0 ? 0x08 : 0) | (vr >> 6));
    f[9] = static_cast<uint8_t>((vr & 0x3F) << 2);
    setParity(f);
    return f;
}

std::string toHex(const Frame& frame) {
    std::string s;
    char byte[3];
    for (uint8_t b : frame) {
        std::snprintf(byte, sizeof byte, "%02X", b);
        s += byte;
    }
    return s;
}

// Adds to what iq already holds, so overlapping frames sum. iq must be sized beforehand; parts of
// a frame outside it are dropped.
void Baseband::addFrame(const Frame& frame, double startSample, double amplitude, double phase, double offsetHz) {
    // Pulse intervals in microseconds from the frame start.
    std::vector<std::pair<double, double>> pulses = {{0.0, 0.5}, {1.0, 1.5}, {3.5, 4.0}, {4.5, 5.0}};
    for (int k = 0; k < 112; ++k) {
        const int bit = (frame[k / 8] >> (7 - k % 8)) & 1;
        // Data starts 8 us in, and a 1 puts the pulse in the first half of its microsecond: bit 3
        // is 11.0 to 11.5 for a 1, 11.5 to 12.0 for a 0.
        const double t = 8.0 + k + (bit ? 0.0 : 0.5);
        pulses.emplace_back(t, t + 0.5);
    }
    const double usPerSample = 1e6 / sampleRate;
    // The carrier turns by w radians per sample; over [a, b) (samples from the frame start) it
    // integrates to (e^(i w b) - e^(i w a)) / (i w), or b - a without an offset.
    const double w = 2.0 * kPi * offsetHz / sampleRate;
    // Divides by w, so it may only be called with a nonzero offset.
    auto carrier = [&](double a, double b) -> std::pair<double, double> {
        const double re = (std::sin(w * b + phase) - std::sin(w * a + phase)) / w;
        const double im = (std::cos(w * a + phase) - std::cos(w * b + phase)) / w;
        return {re, im};
    };
    const float ci = static_cast<float>(amplitude * std::cos(phase));
    const float cq = static_cast<float>(amplitude * std::sin(phase));
    const size_t n = complexSamples();
    for (const auto& [t0, t1] : pulses) {
        const double s0 = startSample + t0 / usPerSample, s1 = startSample + t1 / usPerSample;
        for (long s = static_cast<long>(std::floor(s0)); s <= static_cast<long>(std::floor(s1)); ++s) {
            if (s < 0 || static_cast<size_t>(s) >= n) continue;
            // Edge samples get just the fraction the pulse covers: at 2.4 MS/s a pulse lasts 1.2
            // samples, so one starting at 10.0 adds 1 to sample 10 and 0.2 to sample 11.
            const double from = std::max<double>(s, s0), to = std::min<double>(s + 1, s1);
            if (to - from <= 0) continue;
            if (w == 0.0) {
                iq[2 * s] += ci * static_cast<float>(to - from);
                iq[2 * s + 1] += cq * static_cast<float>(to - from);
                continue;
            }
            const auto [re, im] = carrier(from - startSample, to - startSample);
            iq[2 * s] += static_cast<float>(amplitude * re);
            iq[2 * s + 1] += static_cast<float>(amplitude * im);
        }
    }
}

void Baseband::addNoise(double sigma, std::mt19937_64& rng) {
    std::normal_distribution<double> gauss(0.0, sigma);
    for (float& v : iq) v += static_cast<float>(gauss(rng));
}

std::vector<uint8_t> toUC8(const std::vector<float>& iq) {
    std::vector<uint8_t> out(iq.size());
    for (size_t k = 0; k < iq.size(); ++k) {
        const double v = std::floor(127.5 + 127.5 * static_cast<double>(iq[k]) + 0.5);
        // Clamped before the cast, because converting an out-of-range double is undefined. 0.0
        // maps to 128 and 1.0 to 255.
        out[k] = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
    }
    return out;
}

std::vector<int16_t> toCS16(const std::vector<float>& iq) {
    std::vector<int16_t> out(iq.size());
    for (size_t k = 0; k < iq.size(); ++k) {
        const double v = std::floor(32767.0 * static_cast<double>(iq[k]) + 0.5);
        out[k] = static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
    }
    return out;
}

}  // namespace bm::adsbsynth
