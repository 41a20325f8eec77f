#include "ais_signal.h"

#include "decoders/ais/ais_crc.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace bm::aisgen {

namespace {
constexpr double baud = 9600.0;
constexpr double bt = 0.4;
// 2400 Hz each way: a symbol held at one level turns the phase by 2400 / 9600 of a circle, 90
// degrees.
constexpr double deviationHz = baud / 4.0;  // modulation index 0.5
constexpr double channelBandwidthHz = 25000.0;
constexpr int pulseSteps = 4096;  // pulse table points per symbol
}  // namespace

// Writes the low count bits, highest first, and drops the rest. That makes sint work: -5 in 8 bits
// goes out as 11111011.
void PayloadWriter::uint(uint64_t value, int count) {
    for (int k = count - 1; k >= 0; --k) bits.push_back(static_cast<uint8_t>((value >> k) & 1));
}

// Writes count / 6 characters, so 42 bits hold 7, and longer text is cut. Letters must be upper
// case: 'a' would give 97 - 64 = 33, the code of '!'.
void PayloadWriter::text(const std::string& s, int count) {
    for (int i = 0; i < count / 6; ++i) {
        char c = i < static_cast<int>(s.size()) ? s[static_cast<size_t>(i)] : '@';
        int v = c >= 64 ? c - 64 : c;  // "@".."_" → 0..31, " ".."?" → 32..63
        uint(static_cast<uint64_t>(v & 63), 6);
    }
}

std::vector<uint8_t> PayloadWriter::bytes() const {
    std::vector<uint8_t> out((bits.size() + 7) / 8, 0);
    for (size_t k = 0; k < bits.size(); ++k) out[k / 8] |= static_cast<uint8_t>(bits[k] << (7 - k % 8));
    return out;
}

// Type 18 has a layout of its own and any other type takes the class A one. Both add up to 168
// bits, 21 bytes, so a changed field width has to be made up elsewhere.
std::vector<uint8_t> positionPayload(const PositionReport& r) {
    PayloadWriter w;
    w.uint(static_cast<uint64_t>(r.type), 6);
    w.uint(0, 2);
    w.uint(r.mmsi, 30);
    if (r.type == 18) {
        w.uint(0, 8);  // regional reserved
        w.uint(static_cast<uint64_t>(r.sogTenths), 10);
        w.uint(0, 1);  // accuracy
        w.sint(r.lonRaw, 28);
        w.sint(r.latRaw, 27);
        w.uint(static_cast<uint64_t>(r.cogTenths), 12);
        w.uint(static_cast<uint64_t>(r.heading), 9);
        w.uint(static_cast<uint64_t>(r.second), 6);
        w.uint(0, 2);   // regional
        w.uint(1, 1);   // CS unit
        w.uint(0, 5);   // display, DSC, band, msg22, assigned
        w.uint(0, 1);   // RAIM
        w.uint(1, 1);   // ITDMA flag
        w.uint(0b1100000000000000110, 19);  // communication state
    } else {
        w.uint(static_cast<uint64_t>(r.navStatus), 4);
        w.sint(r.rotRaw, 8);
        w.uint(static_cast<uint64_t>(r.sogTenths), 10);
        w.uint(0, 1);
        w.sint(r.lonRaw, 28);
        w.sint(r.latRaw, 27);
        w.uint(static_cast<uint64_t>(r.cogTenths), 12);
        w.uint(static_cast<uint64_t>(r.heading), 9);
        w.uint(static_cast<uint64_t>(r.second), 6);
        w.uint(0, 2);   // manoeuvre
        w.uint(0, 3);   // spare
        w.uint(0, 1);   // RAIM
        w.uint(0x1234, 19);  // radio status
    }
    return w.bytes();
}

std::vector<uint8_t> staticVoyagePayload(const StaticVoyage& s) {
    PayloadWriter w;
    w.uint(5, 6);
    w.uint(0, 2);
    w.uint(s.mmsi, 30);
    w.uint(0, 2);  // AIS version
    w.uint(s.imo, 30);
    w.text(s.callSign, 42);
    w.text(s.name, 120);
    w.uint(static_cast<uint64_t>(s.shipType), 8);
    // From here to the draught the values are fixed. The fields total 424 bits, exactly 53 bytes,
    // so bytes() adds no padding.
    w.uint(100, 9);   // to bow
    w.uint(20, 9);    // to stern
    w.uint(5, 6);     // to port
    w.uint(7, 6);     // to starboard
    w.uint(1, 4);     // EPFD: GPS
    w.uint(6, 4);     // ETA month
    w.uint(15, 5);    // day
    w.uint(14, 5);    // hour
    w.uint(30, 6);    // minute
    w.uint(85, 8);    // draught 8.5 m
    w.text(s.destination, 120);
    w.uint(0, 1);     // DTE
    w.uint(0, 1);     // spare
    return w.bytes();
}

std::vector<uint8_t> hdlcBits(const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> frame = payload;
    // The checksum covers the payload alone, so it is taken before its own two bytes join the
    // frame.
    const uint16_t fcs = AISCRC::compute(frame);
    frame.push_back(static_cast<uint8_t>(fcs & 0xFF));
    frame.push_back(static_cast<uint8_t>(fcs >> 8));

    std::vector<uint8_t> out;
    for (int i = 0; i < 24; ++i) out.push_back(static_cast<uint8_t>(i & 1));  // training 0101...
    // Flags bypass the stuffing count below, since their run of six ones is what marks the ends of
    // the frame; stuffed data has at most five in a row.
    const auto pushFlag = [&out] {
        for (int k = 0; k < 8; ++k) out.push_back(static_cast<uint8_t>((0x7E >> k) & 1));
    };
    pushFlag();
    // The count runs on across byte borders and through the checksum. Two bytes of 0xFF get a 0
    // after the 5th, 10th and 15th one and become 19 bits.
    int ones = 0;
    for (uint8_t byte : frame) {
        for (int k = 0; k < 8; ++k) {  // least significant bit first
            const auto b = static_cast<uint8_t>((byte >> k) & 1);
            out.push_back(b);
            ones = b ? ones + 1 : 0;
            if (ones == 5) {
                out.push_back(0);
                ones = 0;
            }
        }
    }
    pushFlag();
    // appendGmsk fades out over the last symbol, so these bits keep the closing flag at full
    // amplitude.
    for (int i = 0; i < 4; ++i) out.push_back(0);  // buffer; the carrier ramps down here
    return out;
}

// From level 0 the bits 0 1 1 0 give 1 1 1 0. The other start level inverts the whole sequence but
// leaves its changes in place.
std::vector<uint8_t> nrziEncode(const std::vector<uint8_t>& bits, uint8_t startLevel) {
    std::vector<uint8_t> out;
    out.reserve(bits.size());
    uint8_t level = startLevel & 1;
    for (uint8_t b : bits) {
        if (!(b & 1)) level ^= 1;
        out.push_back(level);
    }
    return out;
}

void appendGmsk(std::vector<float>& iq, const std::vector<uint8_t>& levels, double fs, double carrierHz,
                double amplitude, double startDelaySamples, double phase0) {
    const double sps = fs / baud;
    // Gaussian-filtered rectangular frequency pulse, as a function of t in symbols from its
    // centre, tabulated over ±3.5 symbols and interpolated (it is negligible beyond).
    static const std::vector<double> table = [] {
        const double k = std::numbers::pi * bt * std::sqrt(2.0 / std::log(2.0));
        std::vector<double> t(7 * pulseSteps + 2);
        for (size_t i = 0; i < t.size(); ++i) {
            const double x = static_cast<double>(i) / pulseSteps - 3.5;
            t[i] = 0.5 * (std::erf(k * (x + 0.5)) - std::erf(k * (x - 0.5)));
        }
        return t;
    }();
    // Pulses of neighbouring symbols sum to about 1, so a run of equal levels reaches the full
    // deviation while alternating levels stay below it.
    const auto pulse = [](double t) {
        const double x = (t + 3.5) * pulseSteps;
        if (x <= 0.0 || x >= 7.0 * pulseSteps) return 0.0;
        const auto i = static_cast<size_t>(x);
        const double f = x - static_cast<double>(i);
        return table[i] + f * (table[i + 1] - table[i]);
    };
    const double rampSymbols = 1.0;
    const size_t symbols = levels.size();
    const auto total = static_cast<size_t>(std::ceil(startDelaySamples + (static_cast<double>(symbols) + 1.0) * sps));
    const size_t base = iq.size() / 2;
    iq.resize(2 * (base + total), 0.0f);

    double phase = phase0;
    const double carrierStep = 2.0 * std::numbers::pi * carrierHz / fs;
    const double devStep = 2.0 * std::numbers::pi * deviationHz / fs;
    for (size_t n = 0; n < total; ++n) {
        const double t = (static_cast<double>(n) - startDelaySamples) / sps;  // symbols since burst start
        if (t < -0.5) continue;
        // Frequency: sum of pulses of symbols centred at i + 0.5.
        double f = 0.0;
        // A symbol below lo is centred at least 3.5 symbols before t, where pulse() is 0, so the
        // window loses nothing.
        const auto lo = static_cast<long>(std::floor(t - 3.0));
        const auto hi = static_cast<long>(std::ceil(t + 3.0));
        for (long i = std::max(lo, 0L); i <= hi && i < static_cast<long>(symbols); ++i) {
            const double a = levels[static_cast<size_t>(i)] ? 1.0 : -1.0;
            f += a * pulse(t - (static_cast<double>(i) + 0.5));
        }
        // The frequency is summed into the phase, so the phase does not jump when the level
        // changes.
        phase += carrierStep + devStep * f;
        double env = 1.0;
        if (t < rampSymbols) env = std::max(0.0, t / rampSymbols);
        const double fromEnd = static_cast<double>(symbols) - t;
        if (fromEnd < rampSymbols) env = std::min(env, std::max(0.0, fromEnd / rampSymbols));
        const size_t idx = 2 * (base + n);
        iq[idx] += static_cast<float>(amplitude * env * std::cos(phase));
        iq[idx + 1] += static_cast<float>(amplitude * env * std::sin(phase));
    }
}

void appendSilence(std::vector<float>& iq, size_t complexSamples) { iq.resize(iq.size() + 2 * complexSamples, 0.0f); }

void addNoise(std::vector<float>& iq, double fs, double signalPower, double snrDb, std::mt19937_64& rng) {
    const double noiseInChannel = signalPower / std::pow(10.0, snrDb / 10.0);
    const double totalNoise = noiseInChannel * fs / channelBandwidthHz;
    std::normal_distribution<double> gauss(0.0, std::sqrt(totalNoise / 2.0));
    for (auto& v : iq) v += static_cast<float>(gauss(rng));
}

// Clipped before the conversion, as +1.0 scales to 32768, one more than int16 can hold.
std::vector<int16_t> toInt16(const std::vector<float>& iq) {
    std::vector<int16_t> out(iq.size());
    for (size_t i = 0; i < iq.size(); ++i)
        out[i] = static_cast<int16_t>(std::lround(std::clamp(static_cast<double>(iq[i]) * 32768.0, -32768.0, 32767.0)));
    return out;
}

}  // namespace bm::aisgen
