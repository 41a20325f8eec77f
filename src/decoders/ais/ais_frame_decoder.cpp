/*
 * Turns a frame given as one bit per byte into a message. decode packs the bits, compares the
 * checksum, reads the header fields and then passes the reader to the decoder for the message
 * type. The type decoders test payloadBits before they fill in fields, because the reader returns
 * zeros past the end and these would pass for real values. Position values that mean "not
 * available" leave their field untouched.
 */
#include "decoders/ais/ais_frame_decoder.h"

#include "decoders/ais/ais_armor.h"
#include "decoders/ais/ais_bit_reader.h"
#include "decoders/ais/ais_crc.h"

#include <cmath>
#include <vector>

namespace bm::AISFrameDecoder {

namespace {

// "Not available" values of M.1371 position reports.
constexpr int64_t rotNotAvailable = -128;
constexpr uint64_t sogNotAvailable = 1023;
constexpr int64_t lonNotAvailable = 108'600'000;  // 181 degrees in 1/10000 min
constexpr int64_t latNotAvailable = 54'600'000;   // 91 degrees
constexpr uint64_t cogNotAvailable = 3600;
constexpr uint64_t headingNotAvailable = 511;
constexpr double minutesScale = 600'000.0;        // 1/10000 minute → degrees

// Bit offsets of the fields that both classes share with equal widths; class B has each of them 4
// bits earlier.
struct PositionLayout {
    int sog, lon, lat, cog, heading;
};
constexpr PositionLayout classA{50, 61, 89, 116, 128};
constexpr PositionLayout classB{46, 57, 85, 112, 124};

void readPosition(const AISBitReader& r, const PositionLayout& at, AISMessage& m) {
    if (const uint64_t v = r.uint(at.sog, 10); v != sogNotAvailable) m.speedOverGround = static_cast<double>(v) / 10.0;
    // The range test is needed besides the special value: 28 signed bits reach about 223.7
    // degrees. An x of 6000000 gives 10 degrees.
    if (const int64_t x = r.int_(at.lon, 28); x != lonNotAvailable && std::abs(x / minutesScale) <= 180.0)
        m.longitude = static_cast<double>(x) / minutesScale;
    if (const int64_t y = r.int_(at.lat, 27); y != latNotAvailable && std::abs(y / minutesScale) <= 90.0)
        m.latitude = static_cast<double>(y) / minutesScale;
    if (const uint64_t c = r.uint(at.cog, 12); c != cogNotAvailable) m.courseOverGround = static_cast<double>(c) / 10.0;
    if (const uint64_t h = r.uint(at.heading, 9); h != headingNotAvailable) m.trueHeading = static_cast<int>(h);
}

// Types 1, 2, 3: class A position report.
void decodeClassA(const AISBitReader& r, AISMessage& m) {
    if (m.payloadBits < 168) return;
    m.navStatus = static_cast<int>(r.uint(38, 4));
    if (const int64_t rot = r.int_(42, 8); rot != rotNotAvailable) {
        const double q = static_cast<double>(rot) / 4.733;  // ROT_AIS = 4.733 sqrt(ROT)
        // Squares q but keeps its sign: rot = -47 gives q of about -9.93 and a rate of about
        // -98.6.
        m.rateOfTurn = q * std::abs(q);
    }
    readPosition(r, classA, m);
}

// Types 18, 19: class B position report (19 also carries name and type).
void decodeClassB(const AISBitReader& r, AISMessage& m) {
    if (m.payloadBits < 168) return;
    readPosition(r, classB, m);
    // A type 19 payload too short for this part still keeps the position read above.
    if (m.messageType == 19 && m.payloadBits >= 312) {
        m.shipName = AISBitReader::text(r, 143, 120);
        m.shipType = static_cast<int>(r.uint(263, 8));
    }
}

// Type 5: static and voyage related data.
void decodeStaticVoyage(const AISBitReader& r, AISMessage& m) {
    // The last field read ends at bit 422, which takes 424 bits in whole octets.
    if (m.payloadBits < 424) return;
    m.callSign = AISBitReader::text(r, 70, 42);
    m.shipName = AISBitReader::text(r, 112, 120);
    m.shipType = static_cast<int>(r.uint(232, 8));
    m.destination = AISBitReader::text(r, 302, 120);
}

// Type 24: class B static data, part A (name) or part B (type, call sign).
void decodeStaticDataReport(const AISBitReader& r, AISMessage& m) {
    // decode lets through no payload under 40 bits, so these two bits are present. Parts 2 and 3
    // add nothing to the header.
    const uint64_t part = r.uint(38, 2);
    if (part == 0 && m.payloadBits >= 160) {
        m.shipName = AISBitReader::text(r, 40, 120);
    } else if (part == 1 && m.payloadBits >= 168) {
        m.shipType = static_cast<int>(r.uint(40, 8));
        m.callSign = AISBitReader::text(r, 90, 42);
    }
}

}  // namespace

std::optional<AISMessage> decode(std::span<const uint8_t> bits, char channel,
                                 std::chrono::system_clock::time_point at) {
    const size_t n = bits.size();
    if (n < 40 || n % 8 != 0) return std::nullopt;

    // HDLC sends each octet least significant bit first.
    std::vector<uint8_t> bytes(n / 8, 0);
    // The first bit received lands in bit 0 of its byte, while AISBitReader starts at bit 7, so
    // the order within each octet is reversed for the field reads.
    for (size_t k = 0; k < n; ++k) bytes[k / 8] |= static_cast<uint8_t>((bits[k] & 1) << (k % 8));

    const size_t payloadBytes = bytes.size() - 2;
    // The checksum arrives low octet first: 0x34, 0x12 is 0x1234.
    const auto fcs = static_cast<uint16_t>(bytes[payloadBytes] | (bytes[payloadBytes + 1] << 8));
    if (fcs != AISCRC::compute(std::span<const uint8_t>(bytes.data(), payloadBytes))) return std::nullopt;
    // As n is a multiple of 8, this keeps frames from 56 bits up, whose 40 payload bits cover the
    // 38-bit header.
    if (n < 49) return std::nullopt;

    // Drops the checksum so that neither the reader nor the sentence includes it.
    bytes.resize(payloadBytes);
    AISMessage m;
    m.channel = channel;
    m.payloadBits = static_cast<int>(payloadBytes * 8);
    m.timestamp = at;
    // bytes is moved from here on; the payload is reached through r.bytes.
    const AISBitReader r(std::move(bytes));
    m.messageType = static_cast<int>(r.uint(0, 6));
    m.repeatIndicator = static_cast<int>(r.uint(6, 2));
    m.mmsi = static_cast<uint32_t>(r.uint(8, 30));
    if (m.messageType < 1 || m.messageType > 27) return std::nullopt;
    m.aivdm = AISArmor::sentence(r.bytes, m.payloadBits, channel);

    switch (m.messageType) {
        case 1: case 2: case 3: decodeClassA(r, m); break;
        case 5: decodeStaticVoyage(r, m); break;
        case 18: case 19: decodeClassB(r, m); break;
        case 24: decodeStaticDataReport(r, m); break;
        default: break;  // header fields only
    }
    return m;
}

}  // namespace bm::AISFrameDecoder
