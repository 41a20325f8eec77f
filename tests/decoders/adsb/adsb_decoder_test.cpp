// Decoder: parity tables, published frames, field edge cases and both detectors on synthetic
// PPM signals at 2.0 and 2.4 MS/s.
#include "decoders/adsb/adsb_decoder.h"

#include "adsb_gen/adsb_synth.h"
#include "platform/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>
#include <string>
#include <vector>

namespace bm {
namespace {

using adsbsynth::Frame;

Frame fromHex(const std::string& hex) {
    Frame f;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) f.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return f;
}

struct Quiet {
    Quiet() { setLogSink([](std::string_view) {}); }
    ~Quiet() { setLogSink(nullptr); }
};

// |I| + |Q| on the 16-bit scale, as the processor hands it over.
std::vector<uint16_t> magnitudes(const adsbsynth::Baseband& bb) {
    std::vector<uint16_t> mag(bb.complexSamples());
    for (size_t k = 0; k < mag.size(); ++k) {
        const double m = (std::fabs(bb.iq[2 * k]) + std::fabs(bb.iq[2 * k + 1])) * 32768.0;
        mag[k] = static_cast<uint16_t>(std::min(m, 65535.0));
    }
    return mag;
}

TEST(ADSBDecoder, ChecksumTableAndUndoConstant) {
    Quiet quiet;
    ADSBDecoder d;
    EXPECT_EQ(d.crcTableEntry(0), 0x3935EAu);
    EXPECT_EQ(d.crcTableEntry(1), 0x1C9AF5u);
    EXPECT_EQ(d.crcTableEntry(87), 0xFFF409u);
    for (int j = 88; j < 112; ++j) EXPECT_EQ(d.crcTableEntry(j), 0u);
    d.configure(2'400'000.0);
    EXPECT_EQ(d.crcUndoConstant(), 0x16C19Eu);
}

TEST(ADSBDecoder, ConfigureLogsLayoutAt2MSps) {
    std::vector<std::string> lines;
    setLogSink([&](std::string_view l) { lines.emplace_back(l); });
    ADSBDecoder d;
    EXPECT_THAT(lines, ::testing::IsEmpty());  // only the layout configured for use is logged
    d.configure(2'000'000.0);
    setLogSink(nullptr);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "ADSBDecoder: configured for 2.0 MS/s — 2 samples/bit, preamble 16 samples, frame 242 samples");
    EXPECT_EQ(lines[1], "ADSBDecoder: pulse positions [0, 2, 7, 9], gaps [1, 3, 4, 5, 6, 8, 10, 11]");
    EXPECT_EQ(lines[2], "ADSBDecoder: CRC undo constant = 0x16C19E");
    EXPECT_EQ(d.fullFrameSamples(), 242);
}

TEST(ADSBDecoder, ChecksumOfPublishedFrames) {
    Quiet quiet;
    ADSBDecoder d;
    for (const char* hex : {"8D4840D6202CC371C32CE0576098", "8D40621D58C382D690C8AC2863A7",
                            "8D40621D58C386435CC412692AD6", "8D485020994409940838175B284F",
                            "8DA05F219B06B6AF189400CBC33F"}) {
        EXPECT_EQ(d.modesChecksum(fromHex(hex), 112), 0u) << hex;
        Frame bad = fromHex(hex);
        bad[5] ^= 0x10;
        EXPECT_NE(d.modesChecksum(bad, 112), 0u) << hex;
    }
    // A 56-bit frame with its parity over the first 32 bits.
    Frame shortFrame = {0x5D, 0x48, 0x40, 0xD6, 0, 0, 0};
    const uint32_t p56 = adsbsynth::parity(shortFrame, 32);
    shortFrame[4] = static_cast<uint8_t>(p56 >> 16);
    shortFrame[5] = static_cast<uint8_t>(p56 >> 8);
    shortFrame[6] = static_cast<uint8_t>(p56);
    EXPECT_EQ(d.modesChecksum(shortFrame, 56), 0u);
    shortFrame[1] ^= 0x01;
    EXPECT_NE(d.modesChecksum(shortFrame, 56), 0u);
    // The synthesiser's independent long division agrees with the table.
    EXPECT_EQ(adsbsynth::toHex(adsbsynth::identification(0x4840D6, "KLM1023")), "8D4840D6202CC371C32CE0576098");
}

struct FrameCase {
    const char* hex;
    uint32_t icao;
    int meType;
    std::optional<std::string> callsign;
    std::optional<int> altitude;
    std::optional<int> speed;
    std::optional<double> heading;
    std::optional<int> verticalRate;
    int cprLat, cprLon;
    bool odd;
};

TEST(ADSBDecoder, DecodesPublishedFrames) {
    Quiet quiet;
    ADSBDecoder d;
    const FrameCase cases[] = {
        {"8D4840D6202CC371C32CE0576098", 0x4840D6, 4, "KLM1023", {}, {}, {}, {}, 0, 0, false},
        {"8D40621D58C382D690C8AC2863A7", 0x40621D, 11, {}, 38000, {}, {}, {}, 93000, 51372, false},
        {"8D40621D58C386435CC412692AD6", 0x40621D, 11, {}, 38000, {}, {}, {}, 74158, 50194, true},
        {"8D485020994409940838175B284F", 0x485020, 19, {}, {}, 159, 182.88, -832, 0, 0, false},
        {"8DA05F219B06B6AF189400CBC33F", 0xA05F21, 19, {}, {}, {}, {}, {}, 0, 0, false},  // airspeed
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        const Frame f = fromHex(c.hex);
        auto m = d.decodeModeSMessage(f, f[0] >> 3, 112);
        ASSERT_TRUE(m.has_value());
        EXPECT_EQ(m->df, 17);
        EXPECT_EQ(m->icao, c.icao);
        EXPECT_EQ(m->meType, c.meType);
        EXPECT_EQ(m->msgBits, 112);
        EXPECT_EQ(m->callsign, c.callsign);
        EXPECT_EQ(m->altitude, c.altitude);
        EXPECT_EQ(m->speed, c.speed);
        EXPECT_EQ(m->heading.has_value(), c.heading.has_value());
        if (c.heading) {
            EXPECT_NEAR(*m->heading, *c.heading, 0.01);
        }
        EXPECT_EQ(m->verticalRate, c.verticalRate);
        EXPECT_EQ(m->cprLat, c.cprLat);
        EXPECT_EQ(m->cprLon, c.cprLon);
        EXPECT_EQ(m->cprOddFlag, c.odd);
        EXPECT_FALSE(m->latitude || m->longitude || m->squawk);
    }
    // Only extended squitters give a message.
    EXPECT_FALSE(d.decodeModeSMessage(fromHex("A0001838CA3E51F0A8000047A5"), 20, 112));
    EXPECT_TRUE(d.decodeModeSMessage(fromHex("9040621D58C382D690C8AC000000"), 18, 112));
}

// Builds a DF 17 with a given ME field (7 bytes) and correct parity.
Frame withME(const std::vector<uint8_t>& me) {
    Frame f(14, 0);
    f[0] = 0x8D;
    f[1] = 0xAB;
    f[2] = 0xCD;
    f[3] = 0xEF;
    for (size_t k = 0; k < me.size() && k < 7; ++k) f[4 + k] = me[k];
    adsbsynth::setParity(f);
    return f;
}

TEST(ADSBDecoder, FieldEdgeCases) {
    Quiet quiet;
    ADSBDecoder d;
    auto decode = [&](const Frame& f) { return *d.decodeModeSMessage(f, 17, 112); };

    // "AB" followed by six spaces; eight spaces give an empty, present callsign.
    EXPECT_EQ(decode(adsbsynth::identification(0xABCDEF, "AB")).callsign, std::optional<std::string>("AB"));
    EXPECT_EQ(decode(adsbsynth::identification(0xABCDEF, "")).callsign, std::optional<std::string>(""));
    // Unassigned code points read as '#': all-ones characters.
    EXPECT_EQ(decode(withME({0x20, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})).callsign,
              std::optional<std::string>("########"));

    // Q bit clear: no altitude, CPR fields still filled.
    auto noQ = decode(withME({0x58, 0xC2, 0x86, 0x43, 0x5C, 0xC4, 0x12}));
    EXPECT_FALSE(noQ.altitude);
    EXPECT_EQ(noQ.cprLat, 74158);
    EXPECT_TRUE(noQ.cprOddFlag);
    // Altitude field n = 1 and n = 2047; n = 0 is absent.
    EXPECT_EQ(decode(withME({0x58, 0x01, 0x10, 0, 0, 0, 0})).altitude, std::optional<int>(-975));
    EXPECT_EQ(decode(withME({0x58, 0xFF, 0xF0, 0, 0, 0, 0})).altitude, std::optional<int>(50175));
    EXPECT_FALSE(decode(withME({0x58, 0x01, 0x00, 0, 0, 0, 0})).altitude);
    // GNSS height (type code 20) uses the same rule.
    EXPECT_EQ(decode(withME({0xA0, 0x01, 0x10, 0, 0, 0, 0})).altitude, std::optional<int>(-975));

    // Velocity: E-W raw 0 gives nothing.
    auto noEw = decode(withME({0x99, 0x00, 0x00, 0x01, 0x60, 0x00, 0x00}));
    EXPECT_FALSE(noEw.speed || noEw.heading || noEw.verticalRate);
    // E-W raw 1, N-S raw 11 north: 10 kt due north; vertical-rate raw 0 reads as 0.
    auto north = decode(withME({0x99, 0x00, 0x01, 0x01, 0x60, 0x00, 0x00}));
    EXPECT_EQ(north.speed, std::optional<int>(10));
    EXPECT_EQ(north.heading, std::optional<double>(0.0));
    EXPECT_EQ(north.verticalRate, std::optional<int>(0));
    // Supersonic subtype quadruples both components: 40 kt due west.
    auto west = decode(withME({0x9A, 0x04, 0x0B, 0x00, 0x20, 0x00, 0x00}));
    EXPECT_EQ(west.speed, std::optional<int>(40));
    EXPECT_EQ(west.heading, std::optional<double>(270.0));
    // Round trip through the synthesiser.
    auto climb = decode(adsbsynth::airborneVelocity(0xABCDEF, -300, 400, 1280));
    EXPECT_EQ(climb.speed, std::optional<int>(500));
    EXPECT_NEAR(*climb.heading, 323.13, 0.01);
    EXPECT_EQ(climb.verticalRate, std::optional<int>(1280));
    // Airspeed subtype 3: header only.
    auto airspeed = decode(withME({0x9B, 0x06, 0xB6, 0xAF, 0x18, 0x94, 0x00}));
    EXPECT_EQ(airspeed.meSubtype, 3);
    EXPECT_FALSE(airspeed.speed || airspeed.heading || airspeed.verticalRate);
    // Type codes without fields (e.g. 28, aircraft status): header only.
    auto status = decode(withME({0xE1, 0x12, 0x34, 0, 0, 0, 0}));
    EXPECT_EQ(status.meType, 28);
    EXPECT_FALSE(status.callsign || status.altitude || status.speed);
}

struct RateCase {
    double sampleRate;
    double start;
};

class ADSBDetectors : public ::testing::TestWithParam<RateCase> {};

TEST_P(ADSBDetectors, FindCleanFramesWithBothDetectors) {
    Quiet quiet;
    const auto rc = GetParam();
    ADSBDecoder d;
    d.configure(rc.sampleRate);
    adsbsynth::Baseband bb;
    bb.sampleRate = rc.sampleRate;
    bb.iq.assign(2 * 4000, 0.0f);
    const Frame ident = adsbsynth::identification(0x4840D6, "KLM1023");
    const Frame pos = adsbsynth::airbornePosition(0x40621D, 38000, 52.2572, 3.9194, false);
    bb.addFrame(ident, rc.start, 0.3, 0.7);
    bb.addFrame(pos, rc.start + 1500.0, 0.05, 2.0);
    std::mt19937_64 rng(1);
    bb.addNoise(0.002, rng);
    auto mag = magnitudes(bb);

    auto found = d.detectAndDecode(mag.data(), static_cast<int>(mag.size()));
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].bytes, ident);
    EXPECT_EQ(found[0].callsign, std::optional<std::string>("KLM1023"));
    EXPECT_EQ(found[1].bytes, pos);
    EXPECT_GT(found[0].signalLevel, found[1].signalLevel);
    EXPECT_EQ(d.debugCRCPassed(), 2);
    EXPECT_EQ(d.debugSamplesScanned(), 4000);

    auto scanned = d.detectByCRC(mag.data(), static_cast<int>(mag.size()));
    ASSERT_GE(scanned.size(), 2u);
    ASSERT_LE(scanned.size(), 4u);  // once per phase that slices cleanly
    int idents = 0, positions = 0;
    for (const auto& m : scanned) {
        idents += m.bytes == ident;
        positions += m.bytes == pos;
    }
    EXPECT_GE(idents, 1);
    EXPECT_GE(positions, 1);
    EXPECT_EQ(idents + positions, static_cast<int>(scanned.size()));
    EXPECT_EQ(d.debugCRCScanMessages(), static_cast<int64_t>(scanned.size()));
}

INSTANTIATE_TEST_SUITE_P(Rates, ADSBDetectors,
                         ::testing::Values(RateCase{2'000'000.0, 100.0}, RateCase{2'000'000.0, 100.25},
                                           RateCase{2'000'000.0, 100.75}));

// At 2.4 MS/s a bit is 2.4 samples: rounded bit positions drift across each bit, so frames are
// sliced at fractional times. Every start phase must decode, and the scan reports each frame
// once however many of its phases see it.
TEST(ADSBDecoder, FindsFramesAtEveryPhaseAt2Point4MSps) {
    Quiet quiet;
    ADSBDecoder d;
    d.configure(2'400'000.0);
    adsbsynth::Baseband bb;
    bb.sampleRate = 2'400'000.0;
    bb.iq.assign(2 * 12000, 0.0f);
    std::vector<Frame> sent;
    for (int k = 0; k < 10; ++k) {
        sent.push_back(adsbsynth::airborneVelocity(0x300000 + static_cast<uint32_t>(k), 100 + k, 200, 64 * k));
        bb.addFrame(sent.back(), 200.0 + 1000.0 * k + 0.1 * k, 0.2, 0.3 * k);
    }
    std::mt19937_64 rng(3);
    bb.addNoise(0.004, rng);
    auto mag = magnitudes(bb);
    auto scanned = d.detectByCRC(mag.data(), static_cast<int>(mag.size()));
    ASSERT_EQ(scanned.size(), sent.size());
    std::vector<Frame> got;  // in phase order, then position
    for (const auto& m : scanned) got.push_back(m.bytes);
    EXPECT_THAT(got, ::testing::UnorderedElementsAreArray(sent));
    EXPECT_EQ(d.debugCRCScanMessages(), 10);

    // The preamble path, which repairs and retries offsets, finds those whose template passes.
    auto found = d.detectAndDecode(mag.data(), static_cast<int>(mag.size()));
    EXPECT_GE(found.size(), 6u);
    for (const auto& m : found) EXPECT_NE(std::find(sent.begin(), sent.end(), m.bytes), sent.end());
}

// At 2.0 MS/s a frame half a sample off the grid spreads every pulse over two samples by half:
// the preamble template and the half-bit slices see no edges. Every tenth of a sample decodes,
// in order, once each.
TEST(ADSBDecoder, FindsFramesAtEverySubSamplePhaseAt2MSps) {
    Quiet quiet;
    ADSBDecoder d;
    d.configure(2'000'000.0);
    adsbsynth::Baseband bb;
    bb.sampleRate = 2'000'000.0;
    bb.iq.assign(2 * 12000, 0.0f);
    std::vector<Frame> sent;
    for (int k = 0; k < 10; ++k) {
        sent.push_back(adsbsynth::airbornePosition(0x300000 + static_cast<uint32_t>(k), 30000 + 100 * k, 51.0, 4.0,
                                                   k % 2 == 1));
        bb.addFrame(sent.back(), 200.0 + 1000.0 * k + 0.1 * k, 0.2, 0.3 * k);
    }
    std::mt19937_64 rng(3);
    bb.addNoise(0.01, rng);
    auto mag = magnitudes(bb);
    for (const float* iq : {static_cast<const float*>(nullptr), static_cast<const float*>(bb.iq.data())}) {
        std::vector<Frame> found;
        for (const auto& m : d.detectAndDecode(mag.data(), static_cast<int>(mag.size()), 0, iq)) found.push_back(m.bytes);
        EXPECT_THAT(found, ::testing::ElementsAreArray(sent)) << (iq ? "complex" : "magnitudes");
    }
}

// 200 airborne positions half a sample off the 2.0 MS/s grid, 300 samples apart, at 16 dB (as
// adsb_gen counts it): frame k with the carrier phase and offset (Hz) carrier(k) gives, then
// noise from rng.
struct HalfSampleStream {
    adsbsynth::Baseband bb;
    std::vector<Frame> sent;
    std::vector<uint16_t> mag;
};

template <class Carrier>
HalfSampleStream halfSampleFramesAt16dB(Carrier carrier, std::mt19937_64& rng) {
    HalfSampleStream s;
    s.bb.sampleRate = 2'000'000.0;
    constexpr int kFrames = 200;
    s.bb.iq.assign(2 * static_cast<size_t>(300 * kFrames + 400), 0.0f);
    const double sigma = 0.05, amplitude = sigma * std::sqrt(2.0) * std::pow(10.0, 16.0 / 20.0);
    for (int k = 0; k < kFrames; ++k) {
        s.sent.push_back(adsbsynth::airbornePosition(0x400000 + static_cast<uint32_t>(k), 20000 + 25 * k, 50.0, 3.0,
                                                     k % 2 == 1));
        const auto [phase, offsetHz] = carrier(k);
        s.bb.addFrame(s.sent.back(), 100.5 + 300.0 * k, amplitude, phase, offsetHz);
    }
    s.bb.addNoise(sigma, rng);
    s.mag = magnitudes(s.bb);
    return s;
}

// Frames the preamble detector finds (from the complex samples when iq is given); each must
// have been sent.
int decodeSent(ADSBDecoder& d, const HalfSampleStream& s, const float* iq) {
    int decoded = 0;
    for (const auto& m : d.detectAndDecode(s.mag.data(), static_cast<int>(s.mag.size()), 0, iq)) {
        EXPECT_NE(std::find(s.sent.begin(), s.sent.end(), m.bytes), s.sent.end());
        ++decoded;
    }
    return decoded;
}

// Half a sample off the grid at 2.0 MS/s the bits show only as three levels between bit pairs;
// in noise (16 dB, as adsb_gen counts it) the preamble alone fits start and amplitude roughly, and
// the frame's own pulses fit them again. Most frames decode, and nothing that was not sent; from
// the complex samples, where the levels keep their full distance, nearly all.
TEST(ADSBDecoder, HalfSampleFramesInNoiseAt2MSps) {
    Quiet quiet;
    ADSBDecoder d;
    d.configure(2'000'000.0);
    std::mt19937_64 rng(8);
    const auto stream = halfSampleFramesAt16dB([](int k) { return std::pair{0.7 * k, 0.0}; }, rng);
    EXPECT_GE(decodeSent(d, stream, nullptr), 105);  // 111 today; 92 when the preamble alone gave start and amplitude
    EXPECT_GE(decodeSent(d, stream, stream.bb.iq.data()), 175);  // 187 today
}

// The generator's carrier offset: from one pulse to the next the carrier turns by 2 pi f dt, and
// each sample holds the carrier integrated over what it covers of a pulse.
TEST(ADSBSynth, CarrierOffsetTurnsThePulses) {
    adsbsynth::Baseband bb;
    bb.sampleRate = 2'000'000.0;
    bb.iq.assign(2 * 400, 0.0f);
    const double offsetHz = 73'000.0, phase = 0.4;
    bb.addFrame(adsbsynth::identification(0x4840D6, "KLM1023"), 10.0, 0.5, phase, offsetHz);
    const double w = 2.0 * M_PI * offsetHz / bb.sampleRate;  // per sample
    // Preamble pulses at samples 10, 12, 17 and 19 (0, 1, 3.5, 4.5 us), each one sample long.
    for (int j : {10, 12, 17, 19}) {
        const std::complex<double> z(bb.iq[2 * j], bb.iq[2 * j + 1]);
        const double t = j - 10.0;  // the sample covers [t, t + 1) from the frame's start
        const std::complex<double> expected =
            0.5 * std::exp(std::complex<double>(0.0, phase + w * (t + 0.5))) * (std::sin(w / 2) / (w / 2));
        EXPECT_NEAR(std::abs(z - expected), 0.0, 1e-6) << j;
    }
    EXPECT_EQ(bb.iq[2 * 11], 0.0f);  // between pulses
}

// Transponders are up to 100 kHz off 1090 MHz: across a 120 us frame the carrier turns up to
// twelve times. At 2.0 MS/s frames between samples are read from the complex samples, which
// must not take one carrier phase across the frame. Every tenth of a sample with offsets of 55
// to 100 kHz either way, clean; and at 16 dB half a sample off the grid (the hardest place)
// with offsets across ±100 kHz.
TEST(ADSBDecoder, FramesWithCarrierOffsetsAt2MSps) {
    Quiet quiet;
    ADSBDecoder d;
    d.configure(2'000'000.0);
    std::mt19937_64 rng(21);
    std::uniform_real_distribution<double> offset(-100'000.0, 100'000.0), phase(0.0, 2.0 * M_PI);
    {
        adsbsynth::Baseband bb;
        bb.sampleRate = 2'000'000.0;
        bb.iq.assign(2 * 12000, 0.0f);
        std::vector<Frame> sent;
        for (int k = 0; k < 10; ++k) {
            sent.push_back(adsbsynth::airbornePosition(0x300000 + static_cast<uint32_t>(k), 30000, 51.0, 4.0, k % 2));
            bb.addFrame(sent.back(), 200.0 + 1000.0 * k + 0.1 * k, 0.2, phase(rng), (k % 2 ? 1.0 : -1.0) * (55'000.0 + 5'000.0 * k));
        }
        bb.addNoise(0.01, rng);
        auto mag = magnitudes(bb);
        std::vector<Frame> found;
        for (const auto& m : d.detectAndDecode(mag.data(), static_cast<int>(mag.size()), 0, bb.iq.data()))
            found.push_back(m.bytes);
        EXPECT_THAT(found, ::testing::ElementsAreArray(sent));
    }
    const auto stream = halfSampleFramesAt16dB(
        [&](int) {
            const double p = phase(rng);
            return std::pair{p, offset(rng)};
        },
        rng);
    const int decoded = decodeSent(d, stream, stream.bb.iq.data());
    EXPECT_GE(decoded, 170);  // 183 now; 4 when one carrier phase was taken across the frame
}

// Sixty-four frames close behind each other, placed so that their first bits fall at every
// position within a 64-bit word of the scan's packed bits, and frames follow each other just
// after the scan skips a frame it has reported.
TEST(ADSBDecoder, CRCScanFindsFramesAtEveryBitPositionBackToBack) {
    Quiet quiet;
    for (double rate : {2'000'000.0, 2'400'000.0}) {
        SCOPED_TRACE(rate);
        ADSBDecoder d;
        d.configure(rate);
        adsbsynth::Baseband bb;
        bb.sampleRate = rate;
        const double r = rate / 1e6, spacing = 125.0 * r;  // 125 bits: 61 mod 64, so every residue
        bb.iq.assign(2 * static_cast<size_t>(400 + 65 * spacing), 0.0f);
        std::vector<Frame> sent;
        for (int k = 0; k < 64; ++k) {
            sent.push_back(adsbsynth::identification(0x500000 + static_cast<uint32_t>(k), "WORD"));
            bb.addFrame(sent.back(), 100.0 + spacing * k, 0.3, 0.7 * k);
        }
        std::mt19937_64 rng(5);
        bb.addNoise(0.002, rng);
        auto mag = magnitudes(bb);
        std::vector<Frame> got;
        for (const auto& m : d.detectByCRC(mag.data(), static_cast<int>(mag.size()))) {
            if (std::find(got.begin(), got.end(), m.bytes) == got.end()) got.push_back(m.bytes);
            EXPECT_NE(std::find(sent.begin(), sent.end(), m.bytes), sent.end());
        }
        EXPECT_THAT(got, ::testing::UnorderedElementsAreArray(sent));
        std::vector<Frame> found;
        for (const auto& m : d.detectAndDecode(mag.data(), static_cast<int>(mag.size()))) found.push_back(m.bytes);
        EXPECT_THAT(found, ::testing::ElementsAreArray(sent));
    }
}

// Pure noise must not turn into messages, at either rate and with either detector.
TEST(ADSBDecoder, NoiseGivesNoMessages) {
    Quiet quiet;
    for (double rate : {2'000'000.0, 2'400'000.0}) {
        ADSBDecoder d;
        d.configure(rate);
        adsbsynth::Baseband bb;
        bb.sampleRate = rate;
        bb.iq.assign(2 * 400'000, 0.0f);
        std::mt19937_64 rng(11);
        bb.addNoise(0.05, rng);
        auto mag = magnitudes(bb);
        EXPECT_TRUE(d.detectAndDecode(mag.data(), static_cast<int>(mag.size())).empty()) << rate;
        EXPECT_TRUE(d.detectAndDecode(mag.data(), static_cast<int>(mag.size()), 0, bb.iq.data()).empty()) << rate;
        EXPECT_TRUE(d.detectByCRC(mag.data(), static_cast<int>(mag.size())).empty()) << rate;
        EXPECT_GT(d.debugPreambleCandidates(), 1000);  // noise passes the template often
    }
}

TEST(ADSBDecoder, BadParityAndShortFramesProduceNothing) {
    Quiet quiet;
    ADSBDecoder d;
    d.configure(2'000'000.0);
    adsbsynth::Baseband bb;
    bb.iq.assign(2 * 2000, 0.0f);
    Frame bad = adsbsynth::identification(0x4840D6, "KLM1023");
    bad[12] ^= 0x10;  // two wrong parity bits: beyond repair
    bad[13] ^= 0x01;
    bb.addFrame(bad, 50, 0.3, 0.0);
    // A DF 11 reply: the detector reads it as 112 bits and sees DF 11.
    Frame shortFrame = fromHex("5D4840D6E5D2F900000000000000");
    bb.addFrame(shortFrame, 700, 0.3, 0.0);
    auto mag = magnitudes(bb);
    auto found = d.detectAndDecode(mag.data(), static_cast<int>(mag.size()));
    EXPECT_TRUE(found.empty());
    EXPECT_GE(d.debugCRCFailed(), 1);  // runs of zero bits inside a frame also look like preambles
    EXPECT_EQ(d.debugCRCPassed(), 0);
    EXPECT_GE(d.debugPreambleCandidates(), 2);
    EXPECT_TRUE(d.detectByCRC(mag.data(), static_cast<int>(mag.size())).empty());
}

// A burst of interference that puts slightly more energy in the empty half of bit j than in
// its pulse: the slicer reads that bit wrong, and with less certainty than any other.
void spoilBit(adsbsynth::Baseband& bb, const Frame& f, int frameStart, int j) {
    const int first = frameStart + 16 + 2 * j;  // 2 MS/s: data after 16 preamble samples
    const bool one = (f[j / 8] >> (7 - j % 8)) & 1;
    bb.iq[2 * (one ? first : first + 1)] = 0.27f;  // the pulse, weakened
    bb.iq[2 * (one ? first + 1 : first)] = 0.30f;  // the empty half, hit
}

TEST(ADSBDecoder, OneWrongBitAfterTheDFIsRepaired) {
    Quiet quiet;
    const Frame good = adsbsynth::airbornePosition(0x40621D, 38000, 52.2572, 3.9194, false);
    auto decodeWith = [&](const Frame& sent, int spoilt) {
        ADSBDecoder d;
        d.configure(2'000'000.0);
        adsbsynth::Baseband bb;
        bb.iq.assign(2 * 1000, 0.0f);
        bb.addFrame(sent, 50, 0.3, 0.0);
        if (spoilt >= 0) spoilBit(bb, sent, 50, spoilt);
        auto mag = magnitudes(bb);
        auto found = d.detectAndDecode(mag.data(), static_cast<int>(mag.size()));
        // The CRC scan needs an intact frame.
        EXPECT_TRUE(spoilt < 0 || d.detectByCRC(mag.data(), static_cast<int>(mag.size())).empty());
        return found;
    };
    for (int bit : {5, 40, 87, 88, 111}) {
        SCOPED_TRACE(bit);
        auto found = decodeWith(good, bit);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].bytes, good);
        EXPECT_EQ(found[0].altitude, std::optional<int>(38000));
    }
    // A wrong bit received with full certainty is not taken for noise: no repair.
    Frame sent = good;
    sent[5] ^= 0x10;
    EXPECT_TRUE(decodeWith(sent, -1).empty());
    // A wrong DF bit is never repaired: DF 17 read as DF 16 (bit 4) stays unknown.
    EXPECT_TRUE(decodeWith(good, 4).empty());
}

// Read from the complex samples, a frame whose check fails is mended by flipping up to three of
// its eight least certain bits. Two frames on one carrier, each at half strength and three bits
// apart, leave those three bits evenly split between their halves (the least certain of all,
// read either way); the frame whose parity holds comes out, whichever way they were read. Half
// a sample off the grid and 70 kHz off the carrier, as the coherent reading sees frames.
TEST(ADSBDecoder, ThreeEvenBitsOfACoherentReadingAreMended) {
    Quiet quiet;
    const Frame sent = adsbsynth::airbornePosition(0x3C6DD4, 36000, 50.1, 8.6, true);
    for (const auto& doubtful : {std::vector<int>{30, 95, 110}, std::vector<int>{6, 7, 60}, std::vector<int>{100}}) {
        SCOPED_TRACE(::testing::PrintToString(doubtful));
        Frame other = sent;
        for (int j : doubtful) other[static_cast<size_t>(j / 8)] ^= static_cast<uint8_t>(0x80 >> (j % 8));
        adsbsynth::Baseband bb;
        bb.iq.assign(2 * 1000, 0.0f);
        for (const Frame& f : {sent, other}) bb.addFrame(f, 100.5, 0.15, 1.1, 70'000.0);
        std::mt19937_64 rng(5);
        bb.addNoise(0.004, rng);
        auto mag = magnitudes(bb);
        ADSBDecoder d;
        d.configure(2'000'000.0);
        std::vector<Frame> found;
        for (const auto& m : d.detectAndDecode(mag.data(), static_cast<int>(mag.size()), 0, bb.iq.data()))
            found.push_back(m.bytes);
        EXPECT_THAT(found, ::testing::ElementsAre(sent));
    }
}

TEST(ADSBDecoder, BlockNoLongerThanAFrameIsIgnored) {
    Quiet quiet;
    ADSBDecoder d;
    d.configure(2'000'000.0);
    std::vector<uint16_t> mag(242, 1000);
    EXPECT_TRUE(d.detectAndDecode(mag.data(), 242).empty());
    EXPECT_EQ(d.debugSamplesScanned(), 0);
    EXPECT_TRUE(d.detectByCRC(mag.data(), 226).empty());
    EXPECT_TRUE(d.detectAndDecode(nullptr, 0).empty());
}

// Global CPR decoding with an aircraft record.
ADSBAircraft pair(int latE, int lonE, int latO, int lonO, double evenT, double oddT) {
    using namespace std::chrono;
    const ADSBAircraft::TimePoint base{seconds(1'700'000'000)};
    ADSBAircraft a;
    a.evenCPRLat = latE;
    a.evenCPRLon = lonE;
    a.oddCPRLat = latO;
    a.oddCPRLon = lonO;
    a.evenCPRTime = base + duration_cast<ADSBAircraft::Clock::duration>(duration<double>(evenT));
    a.oddCPRTime = base + duration_cast<ADSBAircraft::Clock::duration>(duration<double>(oddT));
    return a;
}

TEST(ADSBDecoder, GlobalCPRPublishedPair) {
    Quiet quiet;
    ADSBDecoder d;
    // Even frame newest: the classic 52.2572 N, 3.9194 E.
    auto a = pair(93000, 51372, 74158, 50194, 1.0, 0.0);
    ASSERT_TRUE(d.decodeCPR(a));
    EXPECT_NEAR(*a.latitude, 52.2572, 0.0001);
    EXPECT_NEAR(*a.longitude, 3.9194, 0.0001);
    // Odd frame newest, and equal times, use the odd frame's cell.
    for (double oddT : {1.0, 0.0}) {
        auto b = pair(93000, 51372, 74158, 50194, 0.0, oddT);
        ASSERT_TRUE(d.decodeCPR(b));
        EXPECT_NEAR(*b.latitude, 52.2658, 0.0001);
        EXPECT_NEAR(*b.longitude, 3.9389, 0.0001);
    }
}

TEST(ADSBDecoder, GlobalCPRTimeWindowAndZones) {
    Quiet quiet;
    ADSBDecoder d;
    auto near = pair(93000, 51372, 74158, 50194, 9.9, 0.0);
    EXPECT_TRUE(d.decodeCPR(near));
    auto far = pair(93000, 51372, 74158, 50194, 0.0, 10.0);
    EXPECT_FALSE(d.decodeCPR(far));
    EXPECT_FALSE(far.latitude || far.longitude);
    auto never = pair(93000, 51372, 74158, 50194, 0.0, 0.0);
    never.oddCPRTime = ADSBAircraft::distantPast();
    EXPECT_FALSE(d.decodeCPR(never));

    // Even and odd frames either side of the NL 36/35 boundary (53.0952 N).
    int yzE, xzE, yzO, xzO;
    adsbsynth::cprEncode(53.094, 4.0, false, yzE, xzE);
    adsbsynth::cprEncode(53.0965, 4.0, true, yzO, xzO);
    auto split = pair(yzE, xzE, yzO, xzO, 0.0, 1.0);
    EXPECT_FALSE(d.decodeCPR(split));
}

TEST(ADSBDecoder, GlobalCPRRoundTripsAroundTheGlobe) {
    Quiet quiet;
    ADSBDecoder d;
    const std::pair<double, double> points[] = {{52.2572, 3.9194}, {-33.9, 151.2}, {33.86, -84.34},
                                                {0.1, -179.9},     {-0.1, 179.9},  {71.0, -8.0},
                                                {-77.8, 166.7},    {86.9, 10.0}};
    for (const auto& [lat, lon] : points) {
        SCOPED_TRACE(testing::Message() << lat << "," << lon);
        int yzE, xzE, yzO, xzO;
        adsbsynth::cprEncode(lat, lon, false, yzE, xzE);
        adsbsynth::cprEncode(lat, lon, true, yzO, xzO);
        for (bool evenNewest : {true, false}) {
            auto a = pair(yzE, xzE, yzO, xzO, evenNewest ? 1.0 : 0.0, evenNewest ? 0.0 : 1.0);
            ASSERT_TRUE(d.decodeCPR(a));
            EXPECT_NEAR(*a.latitude, lat, 0.001);
            EXPECT_NEAR(*a.longitude, lon, 0.001);
        }
    }
    EXPECT_EQ(d.cprNL(0.0), 59);
    EXPECT_EQ(d.cprNL(10.47047130), 58);
    EXPECT_EQ(d.cprNL(-52.0), 36);
    EXPECT_EQ(d.cprNL(87.0), 1);
}

}  // namespace
}  // namespace bm
