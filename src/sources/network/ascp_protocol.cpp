/*
 * Encodes control messages as byte vectors and reads values back out of reply parameters. The
 * build functions lay out their parameters, mostly with putLE, and end in buildMessage, which puts
 * length, type and item code in front. The numeric parsers skip the first parameter byte and
 * answer input that is too short with 0, so a caller that must tell a real 0 from a short reply
 * checks the size itself.
 */
#include "sources/network/ascp_protocol.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <map>

namespace bm {

std::optional<ASCPCI> asciFromCode(std::uint16_t code) {
    // The enum has a fixed underlying type, so casting an unknown code is well defined; it matches
    // no case and falls through to nullopt. A new item code has to be listed here too.
    switch (static_cast<ASCPCI>(code)) {
        case ASCPCI::deviceName:
        case ASCPCI::serialNumber:
        case ASCPCI::productID:
        case ASCPCI::receiverState:
        case ASCPCI::frequency:
        case ASCPCI::frequency64:
        case ASCPCI::rfGain:
        case ASCPCI::sampleRate:
        case ASCPCI::packetSize:
        case ASCPCI::dataFormat: return static_cast<ASCPCI>(code);
    }
    return std::nullopt;
}

std::string_view rawValue(TesmerPacketMode mode) {
    switch (mode) {
        case TesmerPacketMode::sv256: return "SV256";
        case TesmerPacketMode::sv2048: return "SV2048";
        case TesmerPacketMode::vrt360: return "VRT360";
        case TesmerPacketMode::vrt2048: return "VRT2048";
    }
    return "SV256";
}

bool isVRT(TesmerPacketMode mode) {
    return mode == TesmerPacketMode::vrt360 || mode == TesmerPacketMode::vrt2048;
}

// Both 2048-sample modes give 2, so the code alone does not identify the mode; isVRT makes the
// difference.
std::uint8_t packetSizeCode(TesmerPacketMode mode) {
    switch (mode) {
        case TesmerPacketMode::sv256: return 0;
        case TesmerPacketMode::sv2048: return 2;
        case TesmerPacketMode::vrt360: return 3;
        case TesmerPacketMode::vrt2048: return 2;
    }
    return 0;
}

std::optional<TesmerPacketMode> tesmerPacketModeFromRaw(std::string_view text) {
    for (TesmerPacketMode m : tesmerPacketModeAllCases) {
        if (rawValue(m) == text) return m;
    }
    return std::nullopt;
}

namespace ASCPProtocol {
namespace {

void putLE(Bytes& out, std::uint64_t value, int count) {
    for (int i = 0; i < count; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Does no bounds check: the caller makes sure that offset + count bytes exist.
std::uint64_t getLE(std::span<const std::uint8_t> bytes, std::size_t offset, int count) {
    std::uint64_t v = 0;
    for (int i = 0; i < count; ++i) v |= std::uint64_t(bytes[offset + i]) << (8 * i);
    return v;
}

}  // namespace

Bytes buildMessage(std::uint16_t ci, std::span<const std::uint8_t> params, std::uint8_t msgType) {
    // Keep the 13-bit length field truthful: a longer block cannot be framed.
    if (params.size() > maxMessageLength - 4) params = params.first(maxMessageLength - 4);
    const std::size_t total = 4 + params.size();
    Bytes out;
    out.reserve(total);
    // A frequency query has total 4 and type 1, giving 0x2004; with item 0x0020 the bytes are 04
    // 20 20 00.
    putLE(out, (total & 0x1FFF) | (std::uint32_t(msgType & 0x7) << 13), 2);
    putLE(out, ci, 2);
    out.insert(out.end(), params.begin(), params.end());
    return out;
}

Bytes buildMessage(ASCPCI ci, std::span<const std::uint8_t> params, std::uint8_t msgType) {
    return buildMessage(static_cast<std::uint16_t>(ci), params, msgType);
}

Bytes buildQuery(ASCPCI ci) { return buildMessage(ci, {}, msgTypeRequest); }

// For 100 MHz (0x05F5E100) the parameters are 00, then 00 E1 F5 05 00, and the whole message is 10
// bytes long.
Bytes buildSetFrequency(std::uint64_t hz) {
    Bytes p{0x00};
    putLE(p, hz, 5);
    return buildMessage(ASCPCI::frequency, p);
}

Bytes buildSetFrequency64(std::uint64_t phaseIncrement, std::uint8_t channel) {
    Bytes p{channel};
    putLE(p, phaseIncrement, 8);
    return buildMessage(ASCPCI::frequency64, p);
}

Bytes buildSetSampleRate(std::uint32_t hz) {
    Bytes p{0x00};
    putLE(p, hz, 4);
    return buildMessage(ASCPCI::sampleRate, p);
}

int snapGain(int db) {
    int best = validGains[0];
    for (std::size_t i = 1; i < validGains.size(); ++i) {
        // The strict comparison keeps the earlier step on a tie: -15 is 5 away from both -10 and
        // -20 and gives -10. Where long has 64 bits, the widening keeps the subtraction from
        // overflowing for extreme db values.
        if (std::abs(static_cast<long>(validGains[i]) - db) < std::abs(static_cast<long>(best) - db)) {
            best = validGains[i];
        }
    }
    return best;
}

Bytes buildSetGain(int db) {
    // The step is sent as a two's complement byte, so -20 becomes 0xEC.
    const Bytes p{0x00, static_cast<std::uint8_t>(static_cast<std::int8_t>(snapGain(db)))};
    return buildMessage(ASCPCI::rfGain, p);
}

Bytes buildSetPacketSize(std::uint8_t mode) {
    const Bytes p{mode};
    return buildMessage(ASCPCI::packetSize, p);
}

Bytes buildSetDataFormat(bool vrt) {
    const Bytes p{0x00, static_cast<std::uint8_t>(vrt ? 1 : 0)};
    return buildMessage(ASCPCI::dataFormat, p);
}

Bytes buildStartStreaming() {
    const Bytes p{0x80, 0x02, 0x00, 0x00};
    return buildMessage(ASCPCI::receiverState, p);
}

Bytes buildStopStreaming() {
    const Bytes p{0x80, 0x01, 0x00, 0x00};
    return buildMessage(ASCPCI::receiverState, p);
}

// 125 MHz is a quarter of the clock and gives about 2^62. The range test must come before the
// cast, because converting a double that does not fit the integer type is undefined.
std::uint64_t frequencyToPhaseIncrement(double hz) {
    const double product = hz * 36893488147.419106;  // 2^64 / 500e6
    // 2^64 as a double; NaN fails both comparisons and lands here too.
    if (!(product >= 0.0) || !(product < 18446744073709551616.0)) return 0;
    return static_cast<std::uint64_t>(product);
}

double phaseIncrementToFrequency(std::uint64_t inc) {
    // Scaling by 2^-64 only changes the exponent, so that step adds no rounding: 2^62 gives
    // exactly 125e6.
    return static_cast<double>(inc) * 500e6 * std::ldexp(1.0, -64);
}

std::uint64_t parseFrequencyResponse(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 6) return 0;
    return getLE(bytes, 1, 5);
}

std::uint32_t parseSampleRateResponse(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 5) return 0;
    return static_cast<std::uint32_t>(getLE(bytes, 1, 4));
}

std::string parseStringResponse(std::span<const std::uint8_t> bytes) {
    std::string out;
    for (std::uint8_t b : bytes) {
        if (b == 0) break;
        // A byte outside ASCII ahead of the terminator discards the whole text, not just the rest
        // of it.
        if (b > 0x7F) return {};
        out.push_back(static_cast<char>(b));
    }
    return out;
}

const std::map<std::uint16_t, ASCPPacketFormat>& packetFormats() {
    // The low 13 bits of a key are the datagram length, as in 0x8404 with 0x404 = 1028 = 256 × 4 +
    // 4. The jumbo entry has 0 there, since 8196 does not fit 13 bits.
    static const std::map<std::uint16_t, ASCPPacketFormat> table = {
        {0x8404, {16, 256, 1028, "16bit-large"}}, {0x8204, {16, 128, 516, "16bit-small"}},
        {0x85A4, {24, 240, 1444, "24bit-large"}}, {0x8184, {24, 64, 388, "24bit-small"}},
        {0x8000, {16, 2048, 8196, "16bit-jumbo"}},
    };
    return table;
}

const ASCPPacketFormat* lookupFormatPtr(std::uint8_t byte0, std::uint8_t byte1) {
    const auto& t = packetFormats();
    // Bytes 04 84 on the wire form the key 0x8404.
    const auto it = t.find(static_cast<std::uint16_t>(byte0 | (byte1 << 8)));
    // The pointer stays valid for the program's life, because the table is static and const.
    return it == t.end() ? nullptr : &it->second;
}

std::optional<ASCPPacketFormat> lookupFormat(std::uint8_t byte0, std::uint8_t byte1) {
    // Returns a copy, name string included, where the pointer form copies nothing.
    const ASCPPacketFormat* f = lookupFormatPtr(byte0, byte1);
    if (f == nullptr) return std::nullopt;
    return *f;
}

std::string formatSampleRate(double rate) {
    // A rate from a damaged file or a peer: a placeholder, never "inf MS/s" or a 20-digit number.
    if (!std::isfinite(rate) || std::fabs(rate) >= 9.2e18) return "--";
    if (rate >= 1e6) {
        const double x = rate / 1e6;
        // Only whole multiples drop the decimals: 10e6 gives "10 MS/s" while 1807058 gives "1.807
        // MS/s".
        if (x == std::floor(x)) return fmt::format("{:.0f} MS/s", x);
        return fmt::format("{:.3f} MS/s", x);
    }
    if (rate >= 1000) return fmt::format("{:.1f} kS/s", rate / 1000);
    return fmt::format("{:.0f} S/s", rate);
}

}  // namespace ASCPProtocol
}  // namespace bm
