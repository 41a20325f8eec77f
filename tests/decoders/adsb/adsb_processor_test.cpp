// Processor: filter design, magnitudes, detector modes, the aircraft table under an injected
// clock, status lines, and the worker on a real ring feeding the Beast server.
#include "decoders/adsb/adsb_processor.h"

#include "adsb_gen/adsb_synth.h"
#include "dsp/iq_ring_buffer.h"
#include "platform/log.h"
#include "support/log_capture.h"

#include "beast_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace bm {
namespace {

using bmtest::LogCapture;

using namespace std::chrono_literals;
using adsbsynth::Frame;
using TimePoint = ADSBAircraft::TimePoint;
using beasttest::connectTo;
using beasttest::readSome;
using beasttest::waitFor;

// A clock the test moves by hand.
struct FakeClock {
    TimePoint now{std::chrono::seconds(1'800'000'000)};
    ADSBProcessor::Clock fn() {
        return [this] { return now; };
    }
};

ADSBMessage decoded(const Frame& f) {
    ADSBDecoder d;
    return *d.decodeModeSMessage(f, f[0] >> 3, 112);
}

// One block of interleaved floats with the frames at the given sample starts.
std::vector<float> blockWith(double rate, const std::vector<std::pair<Frame, double>>& frames,
                             int complexSamples = ADSBProcessor::blockSize) {
    adsbsynth::Baseband bb;
    bb.sampleRate = rate;
    bb.iq.assign(2 * static_cast<size_t>(complexSamples), 0.0f);
    for (const auto& [f, start] : frames) bb.addFrame(f, start, 0.25, 1.0);
    std::mt19937_64 rng(7);
    bb.addNoise(0.003, rng);
    return bb.iq;
}

struct FilterCase {
    double rate;
    bool needs;
    int taps;
};

TEST(ADSBProcessor, FilterDesignByRate) {
    const FilterCase cases[] = {{2'000'000, false, 0}, {2'100'000, false, 0}, {2'200'000, true, 15},
                                {2'400'000, true, 17}, {10'000'000, true, 67}, {18'900'000, true, 127},
                                {30'000'000, true, 127}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        LogCapture log;
        ADSBProcessor p;
        p.prepare(c.rate);
        EXPECT_EQ(p.needsFilter(), c.needs);
        EXPECT_EQ(p.lpfTaps(), c.taps);
        if (!c.needs) {
            EXPECT_EQ(log.count("ADSBProcessor: LP filter N/A — sample rate ≤ 2 MHz (already narrowband)"), 1);
            continue;
        }
        const auto& h = p.lpfCoeffs();
        ASSERT_EQ(static_cast<int>(h.size()), c.taps);
        EXPECT_NEAR(std::accumulate(h.begin(), h.end(), 0.0), 1.0, 1e-5);  // unity gain at DC
        for (int n = 0; n < c.taps; ++n) EXPECT_FLOAT_EQ(h[n], h[c.taps - 1 - n]);
        // Gain at 0.5 MHz is near 1; at twice the cut-off it is well down.
        auto gainAt = [&](double hz) {
            double re = 0, im = 0;
            for (int n = 0; n < c.taps; ++n) {
                re += h[n] * std::cos(2 * M_PI * hz / c.rate * n);
                im -= h[n] * std::sin(2 * M_PI * hz / c.rate * n);
            }
            return std::hypot(re, im);
        };
        EXPECT_GT(gainAt(300'000), 0.8);
        if (c.rate >= 10'000'000) {
            EXPECT_LT(gainAt(2'000'000), 0.05);
        }
    }
    LogCapture log;
    ADSBProcessor p;
    p.prepare(2'400'000);
    EXPECT_EQ(log.count("ADSBProcessor: LP filter available (OFF via toggle) — 17 taps, cutoff 1.0 MHz at 2.4 MS/s"), 1);
    p.filterEnabled = true;
    p.prepare(2'400'000);
    EXPECT_EQ(log.count("ADSBProcessor: LP filter available (ON) — 17 taps"), 1);
}

TEST(ADSBProcessor, MagnitudeSaturatesAtUInt16Max) {
    const float mags[] = {0.0f, 0.9f, 40.0f, 65535.0f, 65535.9f, 65536.0f};
    uint16_t out[6];
    ADSBProcessor::magnitudeToU16(mags, 6, out);
    EXPECT_THAT(out, ::testing::ElementsAre(0, 0, 40, 65535, 65535, 65535));

    // A full-scale negative sample through the block path: |-1| + |-1| = 65536 on the 16-bit scale.
    LogCapture log;
    ADSBProcessor p;
    p.prepare(2'000'000);
    std::vector<float> iq(2 * ADSBProcessor::blockSize, -1.0f);
    EXPECT_TRUE(p.processBlock(iq.data(), ADSBProcessor::blockSize).empty());
    p.status(TimePoint{});
    EXPECT_EQ(log.count("ADSB: mag range 65536–65536 (UInt16 scale)"), 1);
}

TEST(ADSBProcessor, FilterIsUsedOnlyAboveTwoPointOneMSpsAndWhenEnabled) {
    LogCapture log;
    // An impulse: unfiltered the peak stays, filtered it is spread over the taps and the block
    // shortens by taps - 1.
    std::vector<float> iq(2 * ADSBProcessor::blockSize, 0.0f);
    iq[2 * 1000] = 0.5f;
    auto peakLine = [&](double rate, bool enabled) {
        ADSBProcessor p;
        p.filterEnabled = enabled;
        p.prepare(rate);
        p.processBlock(iq.data(), ADSBProcessor::blockSize);
        log.clear();
        p.status(TimePoint{});
        for (const auto& l : log.lines()) {
            if (l.rfind("ADSB: mag range", 0) == 0) return l;
        }
        return std::string();
    };
    EXPECT_EQ(peakLine(2'000'000, false), "ADSB: mag range 0–16384 (UInt16 scale)");
    EXPECT_EQ(peakLine(2'000'000, true), "ADSB: mag range 0–16384 (UInt16 scale)");
    EXPECT_EQ(peakLine(2'400'000, false), "ADSB: mag range 0–16384 (UInt16 scale)");
    EXPECT_NE(peakLine(2'400'000, true), "ADSB: mag range 0–16384 (UInt16 scale)");
}

TEST(ADSBProcessor, DetectorModesAndBothDedup) {
    LogCapture log;
    const Frame seen = adsbsynth::identification(0x4840D6, "KLM1023");
    const Frame hidden = adsbsynth::airborneVelocity(0x40621D, 100, 200, 0);
    auto iq = blockWith(2'000'000, {{seen, 1000}, {hidden, 5000}});
    // Blank the second frame's preamble: only the CRC scan can find it.
    for (int s = 5000; s < 5016; ++s) iq[2 * s] = iq[2 * s + 1] = 0.0f;

    ADSBProcessor p;
    p.prepare(2'000'000);
    p.decoderMode = ADSBDecoderMode::preamble;
    auto pre = p.processBlock(iq.data(), ADSBProcessor::blockSize);
    ASSERT_EQ(pre.size(), 1u);
    EXPECT_EQ(pre[0].bytes, seen);
    // Each mode on the block as a fresh stream: the same frames in consecutive blocks would be
    // taken for one transmission seen across a seam.
    p.decoderMode = ADSBDecoderMode::crc;
    p.prepare(2'000'000);
    auto crc = p.processBlock(iq.data(), ADSBProcessor::blockSize);
    ASSERT_EQ(crc.size(), 2u);
    p.decoderMode = ADSBDecoderMode::both;
    p.prepare(2'000'000);
    auto both = p.processBlock(iq.data(), ADSBProcessor::blockSize);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0].bytes, seen);
    EXPECT_EQ(both[1].bytes, hidden);
    EXPECT_EQ(p.bothCount(), 1);
    EXPECT_EQ(p.crcOnlyCount(), 1);
    EXPECT_EQ(p.preambleOnlyCount(), 0);

    p.status(TimePoint{});
    EXPECT_EQ(log.count("ADSB dedup: preamble-only 0, CRC-only 1, both 1"), 1);
    EXPECT_EQ(log.count("ADSB [Both]: scanned 0M samples, preambles "), 1);

    // The same block again right after: the same transmissions, nothing new.
    EXPECT_TRUE(p.processBlock(iq.data(), ADSBProcessor::blockSize).empty());
}

// Frames near and across the seam between two ring blocks are found, and found once, in every
// mode: each block is scanned behind the unscanned tail of the one before.
TEST(ADSBProcessor, FramesAcrossBlockSeamsAreFoundOnce) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "single-threaded and slow under ThreadSanitizer";
#endif
    LogCapture log;
    const int block = ADSBProcessor::blockSize;
    const double offsets[] = {-400, -300, -292, -290, -243, -242, -241, -200, -100, -1, 0, 50};
    for (double rate : {2'000'000.0, 2'400'000.0}) {
        std::vector<std::pair<Frame, double>> frames;
        for (size_t k = 0; k < std::size(offsets); ++k) {
            frames.emplace_back(adsbsynth::identification(0x100000 + static_cast<uint32_t>(k), "SEAM"),
                                block + offsets[k] + 2 * block * static_cast<double>(k));
        }
        // One frame per pair of blocks, so each seam holds exactly one.
        const auto iq = blockWith(rate, frames, 2 * block * static_cast<int>(std::size(offsets)));
        for (ADSBDecoderMode mode : kAllADSBDecoderModes) {
            SCOPED_TRACE(testing::Message() << rate << " " << rawValue(mode));
            ADSBProcessor p;
            p.decoderMode = mode;
            p.prepare(rate);
            std::map<uint32_t, int> found;
            for (size_t b = 0; b < 2 * std::size(offsets); ++b) {
                for (const auto& m : p.processBlock(iq.data() + 2 * b * block, block)) found[m.icao] += 1;
            }
            for (size_t k = 0; k < std::size(offsets); ++k) {
                EXPECT_EQ(found[0x100000 + static_cast<uint32_t>(k)], 1) << "offset " << offsets[k];
            }
            EXPECT_EQ(found.size(), std::size(offsets));
            for (const auto& [icao, n] : found) EXPECT_LT(icao - 0x100000u, std::size(offsets)) << std::hex << icao;
        }
    }
}

// At 2 MS/s a frame half a sample off the grid is read from the complex samples: across a seam
// those of the previous block's tail must stay in step with its magnitudes. (The CRC scan slices
// on the sample grid and does not find such frames.)
TEST(ADSBProcessor, HalfSampleFramesAcrossBlockSeamsAt2MSps) {
    LogCapture log;
    const int block = ADSBProcessor::blockSize;
    const double offsets[] = {-241.5, -200.5, -120.5, -30.5, -0.5, 0.5, 60.5};
    std::vector<std::pair<Frame, double>> frames;
    for (size_t k = 0; k < std::size(offsets); ++k) {
        frames.emplace_back(adsbsynth::airbornePosition(0x200000 + static_cast<uint32_t>(k), 30000, 51.0, 4.0, k % 2),
                            block + offsets[k] + 2 * block * static_cast<double>(k));
    }
    const auto iq = blockWith(2'000'000, frames, 2 * block * static_cast<int>(std::size(offsets)));
    for (ADSBDecoderMode mode : {ADSBDecoderMode::preamble, ADSBDecoderMode::both}) {
        SCOPED_TRACE(rawValue(mode));
        ADSBProcessor p;
        p.decoderMode = mode;
        p.prepare(2'000'000);
        std::map<uint32_t, int> found;
        for (size_t b = 0; b < 2 * std::size(offsets); ++b) {
            for (const auto& m : p.processBlock(iq.data() + 2 * b * block, block)) found[m.icao] += 1;
        }
        for (size_t k = 0; k < std::size(offsets); ++k) {
            EXPECT_EQ(found[0x200000 + static_cast<uint32_t>(k)], 1) << "offset " << offsets[k];
        }
        EXPECT_EQ(found.size(), std::size(offsets));
    }
}

TEST(ADSBProcessor, TableKeepsUpdatesAndResolvesPositions) {
    LogCapture log;
    FakeClock clock;
    ADSBProcessor p(clock.fn());
    const TimePoint t0 = clock.now;
    p.applyMessages({decoded(adsbsynth::identification(0x40621D, "EZY85MH"))}, t0);
    p.applyMessages({decoded(adsbsynth::identification(0x40621D, ""))}, t0 + 1s);  // empty: kept
    p.applyMessages({decoded(adsbsynth::airborneVelocity(0x40621D, 0, 300, -640))}, t0 + 2s);
    // The published even/odd pair, odd 3 s after even.
    p.applyMessages({decoded({0x8D, 0x40, 0x62, 0x1D, 0x58, 0xC3, 0x82, 0xD6, 0x90, 0xC8, 0xAC, 0x28, 0x63, 0xA7})},
                    t0 + 3s);
    auto list = p.getAircraft();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_FALSE(list[0].latitude);
    EXPECT_FALSE(list[0].distanceNM());
    p.applyMessages({decoded({0x8D, 0x40, 0x62, 0x1D, 0x58, 0xC3, 0x86, 0x43, 0x5C, 0xC4, 0x12, 0x69, 0x2A, 0xD6})},
                    t0 + 6s);
    list = p.getAircraft();
    ASSERT_EQ(list.size(), 1u);
    const ADSBAircraft& a = list[0];
    EXPECT_EQ(a.icaoHex(), "40621D");
    EXPECT_EQ(a.callsign, std::optional<std::string>("EZY85MH"));
    EXPECT_EQ(a.displayName(), "EZY85MH");
    EXPECT_EQ(a.messages, 5);
    EXPECT_EQ(a.lastSeen, t0 + 6s);
    EXPECT_EQ(a.altitude, std::optional<int>(38000));
    EXPECT_EQ(a.speed, std::optional<int>(300));
    EXPECT_EQ(a.verticalRate, std::optional<int>(-640));
    ASSERT_TRUE(a.latitude && a.longitude);
    EXPECT_NEAR(*a.latitude, 52.2658, 1e-4);  // odd frame newest
    EXPECT_NEAR(*a.longitude, 3.9389, 1e-4);
    ASSERT_TRUE(a.distanceNM());
    EXPECT_NEAR(*a.distanceNM(), ADSBAircraft::haversineNM(33.86, -84.34, *a.latitude, *a.longitude), 1e-9);
    EXPECT_EQ(p.messageCount(), 5);
}

TEST(ADSBProcessor, PositionNeedsFramesLessThanTenSecondsApart) {
    LogCapture log;
    FakeClock clock;
    const Frame even = adsbsynth::airbornePosition(0xABCDEF, 30000, 40.0, -3.0, false);
    const Frame odd = adsbsynth::airbornePosition(0xABCDEF, 30000, 40.0, -3.0, true);
    for (auto [gap, resolves] : {std::pair{9900ms, true}, std::pair{10000ms, false}}) {
        ADSBProcessor p(clock.fn());
        p.applyMessages({decoded(even)}, clock.now);
        p.applyMessages({decoded(odd)}, clock.now + gap);
        auto a = p.getAircraft().at(0);
        EXPECT_EQ(a.latitude.has_value(), resolves);
        // The frames stay stored: a later even frame pairs with the stored odd one.
        EXPECT_EQ(a.evenCPRTime, clock.now);
        EXPECT_EQ(a.oddCPRTime, clock.now + gap);
        p.applyMessages({decoded(even)}, clock.now + gap + 500ms);
        a = p.getAircraft().at(0);
        ASSERT_TRUE(a.latitude);
        EXPECT_NEAR(*a.latitude, 40.0, 1e-3);
        EXPECT_NEAR(*a.longitude, -3.0, 1e-3);
    }
}

TEST(ADSBProcessor, StatusPrunesAfterSixtySecondsAndComputesRate) {
    LogCapture log;
    FakeClock clock;
    const TimePoint t0 = clock.now;
    ADSBProcessor p(clock.fn());
    std::vector<ADSBMessage> burst;
    for (int i = 0; i < 250; ++i) burst.push_back(decoded(adsbsynth::identification(0x100000 + i % 3, "A")));
    p.applyMessages(burst, t0);
    p.applyMessages({decoded(adsbsynth::identification(0x200000, "LATE"))}, t0 + 10s);
    p.status(t0 + 5s);
    EXPECT_EQ(p.messageRate(), 50);
    EXPECT_EQ(log.count("ADSB [Preamble]: scanned 0M samples, preambles 0, CRC pass 0 fail 0, CRC-scan 0, aircraft 4, msgs 50/s"), 1);

    p.status(t0 + 60s - 1ms);
    EXPECT_EQ(p.getAircraft().size(), 4u);  // last heard just under 60 s ago: kept
    p.status(t0 + 60s);
    EXPECT_EQ(p.getAircraft().size(), 1u);  // exactly 60 s: removed
    EXPECT_EQ(p.getAircraft()[0].icao, 0x200000u);
    p.status(t0 + 70s);
    EXPECT_TRUE(p.getAircraft().empty());
    EXPECT_EQ(log.count("ADSB: mag range"), 0);  // no block processed yet
}

TEST(ADSBProcessor, AircraftListIsSortedByMessagesStably) {
    LogCapture log;
    FakeClock clock;
    ADSBProcessor p(clock.fn());
    const std::pair<uint32_t, int> counts[] = {{0x000001, 5}, {0x000002, 9}, {0x000003, 9}};
    for (auto [icao, n] : counts) {
        for (int i = 0; i < n; ++i) p.applyMessages({decoded(adsbsynth::identification(icao, "X"))}, clock.now);
    }
    auto list = p.getAircraft();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].icao, 2u);
    EXPECT_EQ(list[1].icao, 3u);
    EXPECT_EQ(list[2].icao, 1u);
    EXPECT_EQ(list[2].messages, 5);
}

std::vector<int16_t> toRing(const std::vector<float>& iq) {
    std::vector<int16_t> v(iq.size());
    for (size_t k = 0; k < iq.size(); ++k) v[k] = static_cast<int16_t>(std::lround(std::clamp(iq[k], -1.0f, 0.99997f) * 32768.0f));
    return v;
}

TEST(ADSBProcessor, WorkerDecodesRingBlocksAndFeedsBeast) {
    LogCapture log;
    auto ring = std::make_shared<IQRingBuffer>(4 * ADSBProcessor::blockSize);
    ADSBProcessor p;
    p.beastPort = 0;
    p.decoderMode = ADSBDecoderMode::both;
    const std::vector<int16_t> before(2 * 1000, 1000);
    ring->writeIQ(before.data(), static_cast<int64_t>(before.size()));  // before start: never seen
    p.start(ring, 2'000'000);
    ASSERT_TRUE(p.running());
    EXPECT_EQ(log.count("ADSBProcessor: Started — rate 2000000 Hz"), 1);
    ASSERT_TRUE(p.beastServer.running());
    const int client = connectTo(p.beastServer.port());
    ASSERT_GE(client, 0);
    ASSERT_TRUE(waitFor([&] { return p.beastServer.clientCount() == 1; }));

    p.start(ring, 2'400'000);  // already running: nothing changes
    EXPECT_EQ(log.count("ADSBProcessor: Started"), 1);

    const Frame ident = adsbsynth::identification(0x4840D6, "KLM1023");
    const auto samples = toRing(blockWith(2'000'000, {{ident, 2000}, {ident, 40000}}));
    // Less than a block: nothing decoded yet.
    ring->writeIQ(samples.data(), 2 * 30000);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(p.messageCount(), 0);
    ring->writeIQ(samples.data() + 2 * 30000, static_cast<int64_t>(samples.size()) - 2 * 30000);
    ASSERT_TRUE(waitFor([&] { return p.messageCount() == 2; }));
    auto list = p.getAircraft();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].callsign, std::optional<std::string>("KLM1023"));

    // Two Beast frames arrive, each type '3' with the frame bytes at the end.
    const std::vector<uint8_t> got = readSome(client, 2 * 23u, 30000);
    ASSERT_GE(got.size(), 2 * 23u);  // two frames of 23 bytes, more if a timestamp holds 0x1A
    EXPECT_EQ(got[0], 0x1A);
    EXPECT_EQ(got[1], 0x33);

    p.stop();
    EXPECT_FALSE(p.running());
    EXPECT_FALSE(p.beastServer.running());
    EXPECT_EQ(log.count("ADSBProcessor: Stopped — 2 total messages decoded"), 1);
    EXPECT_EQ(ring->readAdsb(16, std::vector<float>(32).data()), 0);  // cursor released
    EXPECT_EQ(p.getAircraft().size(), 1u);  // the table stays until the next start
    p.stop();
    EXPECT_EQ(log.count("ADSBProcessor: Stopped"), 1);
    ::close(client);
}

TEST(ADSBProcessor, BusyBeastPortDoesNotStopDecoding) {
    LogCapture log;
    ADSBServer holder(0);
    holder.start();
    auto ring = std::make_shared<IQRingBuffer>(2 * ADSBProcessor::blockSize);
    ADSBProcessor p;
    p.beastPort = holder.port();
    p.start(ring, 2'000'000);
    EXPECT_TRUE(p.running());
    EXPECT_FALSE(p.beastServer.running());
    EXPECT_EQ(log.count("ADSBServer: bind() port " + std::to_string(holder.port()) + " failed"), 1);
    const auto samples = toRing(blockWith(2'000'000, {{adsbsynth::identification(0x4840D6, "KLM1023"), 500}}));
    ring->writeIQ(samples.data(), static_cast<int64_t>(samples.size()));
    EXPECT_TRUE(waitFor([&] { return p.messageCount() == 1; }));
    p.stop();
}

}  // namespace
}  // namespace bm
