// DOAProcessor on four rings: the built-in test source, a plane wave written into the rings,
// a channel that lags behind the others, the log lines of its ladder, and the configuration
// and test-source fields written while its thread runs.
#include "decoders/doa/doa_processor.h"
#include "doa_signal.h"
#include "platform/log.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bm {
namespace {

using bmtest::LogCapture;

using namespace std::chrono_literals;

// Waits (up to a generous limit) until the processor has published `version`.
DOAResult waitForVersion(const DOAProcessor& p, int version, const std::function<void()>& feed = {}) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
        if (feed) feed();
        DOAResult r = p.getResult();
        if (r.version >= version) return r;
        std::this_thread::sleep_for(2ms);
    }
    return p.getResult();
}

// Waits (up to the same limit) until `done` holds.
bool eventually(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return done();
}

// At 2 MS/s every block of the four channels gives one estimate, so the published version counts
// the blocks taken. A feed that stays this many blocks ahead of it never lets the reader fall half
// a ring behind, where it would skip to the newest block of each channel in turn and, with the
// writer between two channels, leave them a block apart (a different bearing).
constexpr int64_t kBlocksAhead = 8;
bool feedAhead(const DOAProcessor& p, int64_t next) { return next - p.getResult().version < kBlocksAhead; }

TEST(DOAProcessor, NewResultIsEmpty) {
    DOAProcessor p;
    const DOAResult r = p.getResult();
    EXPECT_EQ(r.version, 0);
    EXPECT_EQ(r.noiseFloor, -100);
    EXPECT_TRUE(r.azSpectrum.empty());
    EXPECT_TRUE(r.peaks.empty());
    EXPECT_EQ(p.testAzimuthDeg.load(), 45);
    EXPECT_FALSE(p.testRotate.load());
    EXPECT_EQ(p.testRotatePeriodSec.load(), 30);
}

TEST(DOAProcessor, RefusedStartsLeaveItIdle) {
    LogCapture log;
    DOAProcessor p;
    auto rings = bmtest::makeRings();
    auto three = rings;
    three.pop_back();
    p.start(three, 2e6, 0, 10e6, {});
    EXPECT_FALSE(p.running());
    EXPECT_TRUE(log.has("DOAProcessor: Need 4 ring buffers, got 3"));
    for (double rate : {0.0, -2e6, std::numeric_limits<double>::quiet_NaN()}) {
        p.start(rings, rate, 0, 10e6, {});
        EXPECT_FALSE(p.running()) << rate;
    }
    EXPECT_TRUE(log.has("DOAProcessor: Invalid input rate 0.0"));
    p.stop();  // harmless when idle
    EXPECT_EQ(p.getResult().version, 0);
}

TEST(DOAProcessor, BuiltInSourceAt45Degrees) {
    LogCapture log;
    auto rings = bmtest::makeRings();
    DOAProcessor p;
    p.start(rings, 2e6, 0, 10e6, {});
    ASSERT_TRUE(p.running());
    EXPECT_TRUE(log.has("DOAProcessor: 2000000.0 Hz → 4 stages [HB11 → HB11 → HB23 → HB35] → 125000.0 Hz"));
    EXPECT_TRUE(log.has("DOAProcessor: Started — rate=2000000.0 Hz, offset=0.0 Hz, decim=16×, output=125000.0 Hz"));
    // The rings only have to deliver; the test source replaces what they carry.
    const std::vector<int16_t> silence(2 * 4096, 0);
    const DOAResult r = waitForVersion(p, 2, [&] {
        for (auto& ring : rings) bmtest::writeBlock(*ring, silence);
    });
    ASSERT_GE(r.version, 2);
    ASSERT_EQ(r.azSpectrum.size(), 360u);
    ASSERT_FALSE(r.peaks.empty());
    EXPECT_NEAR(r.peaks[0].azimuth, 45, 1);
    EXPECT_EQ(r.peaks[0].elevation, 45);
    EXPECT_EQ(r.signalCount, static_cast<int>(r.peaks.size()));
    EXPECT_EQ(r.noiseFloor, *std::min_element(r.azSpectrum.begin(), r.azSpectrum.end()));
    EXPECT_TRUE(log.hasPrefix("DOA beamformer: max="));
    p.stop();
    EXPECT_FALSE(p.running());
    EXPECT_TRUE(log.has("DOAProcessor: Stopped"));
    EXPECT_TRUE(log.has("DOAProcessor: Thread ended"));
}

// The beamformer line marks a change of what was found, not each of the hundreds of estimates a
// second: one for the test source at 45°, one more when it moves to 200°, none while it stays.
TEST(DOAProcessor, LogsTheBeamformerLineWhenThePeaksChange) {
    LogCapture log;
    auto rings = bmtest::makeRings();
    DOAProcessor p;
    p.start(rings, 2e6, 0, 10e6, {});
    ASSERT_TRUE(p.running());
    const std::vector<int16_t> silence(2 * 4096, 0);
    const auto feed = [&] {
        for (auto& ring : rings) bmtest::writeBlock(*ring, silence);
    };
    ASSERT_GE(waitForVersion(p, 100, feed).version, 100);
    EXPECT_EQ(log.count("DOA beamformer: "), 1);
    EXPECT_EQ(log.count("peaks=[45°="), 1);

    p.testAzimuthDeg = 200;
    ASSERT_TRUE(eventually([&] {
        feed();
        const DOAResult r = p.getResult();
        return !r.peaks.empty() && std::abs(r.peaks[0].azimuth - 200) <= 1;
    }));
    const int moved = p.getResult().version;
    ASSERT_GE(waitForVersion(p, moved + 100, feed).version, moved + 100);
    EXPECT_EQ(log.count("DOA beamformer: "), 2);
    EXPECT_EQ(log.count("peaks=[200°="), 1);
    p.stop();
}

// Channel 0 gets its first block well before the others; then all four go on in step. The
// processor must wait for the late channels without reading ahead on channel 0, or the
// bearing turns (the tone moves by a non-whole number of cycles per block).
TEST(DOAProcessor, PlaneWaveFrom120DegreesWithALateChannel) {
    auto rings = bmtest::makeRings();
    bmtest::PlaneWave wave;
    wave.azimuthDeg = 120;
    wave.toneHz = 5100;  // 10.44 cycles per block
    const double centre = 10e6;
    DOAProcessor p;
    p.testAzimuthDeg = -1;  // the received samples, not the test source
    ArrayConfig config;
    config.radiusMeters = 0.33 * doa::speedOfLight / centre;
    p.start(rings, wave.sampleRate, 0, centre, config);
    ASSERT_TRUE(p.running());

    bmtest::writeBlock(*rings[0], wave.block(0, 0));
    std::this_thread::sleep_for(50ms);  // the processor reads channel 0 and waits for the rest
    int64_t next = 1;
    bmtest::writeBlock(*rings[0], wave.block(0, next));
    for (int k = 1; k < 4; ++k) bmtest::writeBlock(*rings[k], wave.block(k, 0));
    const DOAResult r = waitForVersion(p, 4, [&] {
        if (next >= 40 || !feedAhead(p, next)) return;
        ++next;
        bmtest::writeBlock(*rings[0], wave.block(0, next));
        for (int k = 1; k < 4; ++k) bmtest::writeBlock(*rings[k], wave.block(k, next - 1));
    });
    ASSERT_GE(r.version, 4);
    ASSERT_FALSE(r.peaks.empty());
    EXPECT_NEAR(r.peaks[0].azimuth, 120, 2);
}

TEST(DOAProcessor, OffsetMixesTheSignalIntoTheLadder) {
    // A wave 300 kHz off the centre lies outside the 25 kHz the ladder keeps: with the offset
    // handed over it is found; the phase of each channel's oscillator stays continuous.
    auto rings = bmtest::makeRings();
    bmtest::PlaneWave wave;
    wave.azimuthDeg = 250;
    wave.toneHz = 300000;
    wave.noise = 400;
    const double centre = 50e6;
    DOAProcessor p;
    p.testAzimuthDeg = -1;
    ArrayConfig config;
    config.radiusMeters = 0.25 * doa::speedOfLight / centre;
    p.start(rings, wave.sampleRate, 299000, centre, config);
    int64_t next = 0;
    auto feed = [&] {
        if (next >= 60 || !feedAhead(p, next)) return;
        for (int k = 0; k < 4; ++k) bmtest::writeBlock(*rings[k], wave.block(k, next));
        ++next;
    };
    DOAResult r = waitForVersion(p, 6, feed);
    ASSERT_FALSE(r.peaks.empty());
    EXPECT_NEAR(r.peaks[0].azimuth, 250, 2);
    EXPECT_GT(r.peaks[0].power - r.noiseFloor, 6);
}

TEST(DOAProcessor, ConfigurationChangesReachTheRunningThread) {
    auto rings = bmtest::makeRings();
    bmtest::PlaneWave wave;
    wave.azimuthDeg = 120;
    wave.toneHz = 5100;
    const double centre = 10e6;
    DOAProcessor p;
    p.testAzimuthDeg = -1;
    ArrayConfig config;
    config.radiusMeters = 0.33 * doa::speedOfLight / centre;
    p.start(rings, wave.sampleRate, 0, centre, config);
    int64_t next = 0;
    auto feed = [&] {
        if (!feedAhead(p, next)) return;
        for (int k = 0; k < 4; ++k) bmtest::writeBlock(*rings[k], wave.block(k, next));
        ++next;
    };
    DOAResult r = waitForVersion(p, 2, feed);
    ASSERT_FALSE(r.peaks.empty());
    EXPECT_NEAR(r.peaks[0].azimuth, 120, 2);

    // Turning the array by 40° moves the bearing relative to the array's reference.
    config.northOffsetDeg = 40;
    p.updateConfig(0, centre, config);
    const int after = p.getResult().version + 2;
    r = waitForVersion(p, after, feed);
    ASSERT_FALSE(r.peaks.empty());
    EXPECT_NEAR(r.peaks[0].azimuth, 80, 2);

    // The test source takes over at the next block, and follows a new azimuth.
    p.testAzimuthDeg = 200;
    r = waitForVersion(p, p.getResult().version + 2, feed);
    ASSERT_FALSE(r.peaks.empty());
    EXPECT_NEAR(r.peaks[0].azimuth, 200 - 40, 1);
}

// The processor falls more than half a ring behind on every channel; the rings' catch-up rule
// jumps each to its newest block, and a block arrives between channel 0's jump and the others'
// (the hooks run on the processor's thread, inside its reads). Left as they are, channel 0
// would hold a block older than the rest for good and every later bearing would be wrong: all
// four must be set to one moment again. Rings filled by one writer in lockstep match by
// position; rings of separately started receivers hold different amounts of earlier samples
// and match by their packet timestamps.
struct CatchUpCase {
    const char* name;
    bool separateReceivers;
};

class DOAProcessorCatchUp : public ::testing::TestWithParam<CatchUpCase> {};

TEST_P(DOAProcessorCatchUp, AllChannelsJumpToTheSameMoment) {
    const CatchUpCase& c = GetParam();
    LogCapture log;
    constexpr int64_t ringBlocks = 64;  // a reader more than 32 blocks behind catches up
    auto rings = bmtest::makeRings(ringBlocks * DOAProcessor::blockSize);
    bmtest::PlaneWave wave;
    wave.azimuthDeg = 120;
    wave.toneHz = 5100;  // 10.44 cycles per block: a block's slip turns the bearing
    const double centre = 10e6;
    if (c.separateReceivers)
        for (int k = 0; k < 4; ++k) {
            const std::vector<int16_t> earlier(static_cast<size_t>(2 * 700 * (k + 1)), 3000);
            bmtest::writeBlock(*rings[k], earlier);
        }
    auto write = [&](int64_t index) {
        for (int k = 0; k < 4; ++k) {
            bmtest::writeBlock(*rings[k], wave.block(k, index));
            if (c.separateReceivers)
                rings[k]->recordPacketTimestamp(static_cast<uint64_t>(1000 + index * DOAProcessor::blockSize),
                                                DOAProcessor::blockSize);
        }
    };
    constexpr int64_t jumpBlock = ringBlocks / 2 + 2;
    std::atomic<int> stage{0};
    // Channel 3's copy of block 0: the next 33 blocks arrive at once.
    rings[3]->setAfterCopyHookForTesting([&] {
        if (stage.load() != 0) return;
        for (int64_t b = 1; b < jumpBlock; ++b) write(b);
        stage.store(1);
    });
    // Channel 0's catch-up read: one more block before the other channels jump.
    // Only then does the test go on writing.
    rings[0]->setAfterCopyHookForTesting([&] {
        if (stage.load() != 1) return;
        write(jumpBlock);
        stage.store(2);
    });

    DOAProcessor p;
    p.testAzimuthDeg = -1;
    ArrayConfig config;
    config.radiusMeters = 0.33 * doa::speedOfLight / centre;
    p.start(rings, wave.sampleRate, 0, centre, config);
    ASSERT_TRUE(p.running());
    write(0);
    int64_t next = jumpBlock + 1;
    const DOAResult r = waitForVersion(p, 6, [&] {
        if (stage.load() < 2 || next > jumpBlock + 12) return;
        write(next++);
    });
    ASSERT_EQ(stage.load(), 2);
    ASSERT_GE(r.version, 6);
    ASSERT_FALSE(r.peaks.empty());
    EXPECT_NEAR(r.peaks[0].azimuth, 120, 2);
    EXPECT_TRUE(log.has("DOAProcessor: Channel 0 skipped ahead (reader behind or stream restarted) — realigning "
                        "all channels (#1)"));
}

INSTANTIATE_TEST_SUITE_P(Rings, DOAProcessorCatchUp,
                         ::testing::Values(CatchUpCase{"lockstep", false}, CatchUpCase{"separateReceivers", true}),
                         [](const ::testing::TestParamInfo<CatchUpCase>& i) { return std::string(i.param.name); });

// Separate receivers lose packets on their own. A packet lost on one channel leaves that ring's
// positions contiguous but moves all its later samples a packet ahead of the other channels: the
// bearing would be wrong from then on. The packet timestamps show it at the block that holds the
// loss, wherever in the block it falls: that block mixes two moments on the channel and gives no
// bearing, and the four channels are set to one moment again. Every bearing published is right.
struct LostPacketCase {
    const char* name;
    int packetInBlock;  // of the four packets of block 12
};

class DOAProcessorPacketLost : public ::testing::TestWithParam<LostPacketCase> {};

TEST_P(DOAProcessorPacketLost, APacketLostOnOneChannelIsRealignedByTheTimestamps) {
    LogCapture log;
    const std::string realigned = "DOAProcessor: Channel 2 skipped ahead (reader behind or stream restarted) — realigning "
                                  "all channels (#1)";
    // The whole stream fits in the rings: however far the processor falls behind, it never
    // catches up by a jump of its own.
    auto rings = bmtest::makeRings(128 * DOAProcessor::blockSize);
    bmtest::PlaneWave wave;
    wave.azimuthDeg = 120;
    wave.toneHz = 5100;  // a packet's slip (1024 samples) turns the phase by 0.6 of a cycle
    const double centre = 10e6;
    // Every estimate is published before the processor reads channel 0's next block: seen
    // there, none is missed. Each is marked with whether the realignment came before it.
    struct Seen {
        DOAResult result;
        bool afterRealignment;
    };
    std::mutex seenLock;
    std::vector<Seen> seen;
    std::atomic<int> reads{0};
    std::atomic<bool> readAfterRealignment{false};
    DOAProcessor p;
    rings[0]->setAfterCopyHookForTesting([&] {
        ++reads;
        DOAResult r = p.getResult();
        const bool after = log.has(realigned);
        if (after) readAfterRealignment = true;
        std::lock_guard g(seenLock);
        if (r.version > 0 && (seen.empty() || seen.back().result.version != r.version))
            seen.push_back({std::move(r), after});
    });
    p.testAzimuthDeg = -1;
    ArrayConfig config;
    config.radiusMeters = 0.33 * doa::speedOfLight / centre;

    constexpr int kPacket = 1024;  // four packets to a block
    constexpr int kLostChannel = 2;
    constexpr int64_t kPackets = 4 * 25;
    const int64_t lost = 4 * 12 + GetParam().packetInBlock;
    // Packets [from, to) of the channels given.
    auto write = [&](int64_t from, int64_t to, std::vector<int> channels) {
        for (int64_t packet = from; packet < to; ++packet)
            for (int k : channels) {
                if (k == kLostChannel && packet == lost) continue;
                bmtest::writeBlock(*rings[k], wave.block(k, packet, kPacket));
                rings[k]->recordPacketTimestamp(static_cast<uint64_t>(1000 + packet * kPacket), kPacket);
            }
    };
    p.start(rings, wave.sampleRate, 0, centre, config);
    ASSERT_TRUE(p.running());
    // Channel 2 holds packet 0 alone, so the processor sets all four channels to its start, and
    // blocks begin at every fourth packet: block 12 is packets 48 to 51.
    write(0, 4, {0, 1, 3});
    write(0, 1, {2});
    ASSERT_TRUE(eventually([&] { return reads.load() > 0; })) << "the processor took channel 0's first block";
    // Channel 2 goes as far as packet 52, the least that completes its block 12, so the channels
    // are set again at packet 52, the newest one every ring holds.
    write(4, kPackets, {0, 1, 3});
    write(1, 53, {2});
    const bool realignedInTime = eventually([&] { return readAfterRealignment.load(); });
    EXPECT_TRUE(realignedInTime) << "channel 0 read again after the realignment";
    if (realignedInTime) {
        write(53, kPackets, {2});  // the stream goes on past the loss: 12 more blocks
        const DOAResult r = waitForVersion(p, 24);
        EXPECT_EQ(r.version, 24);
        ASSERT_FALSE(r.peaks.empty());
        EXPECT_NEAR(r.peaks[0].azimuth, 120, 2) << "every channel at the same moment again";
    }

    std::lock_guard g(seenLock);
    int version = 0, beforeRealignment = 0;
    for (const Seen& s : seen) {
        SCOPED_TRACE("version " + std::to_string(s.result.version));
        EXPECT_EQ(s.result.version, ++version) << "an estimate not seen";
        ASSERT_FALSE(s.result.peaks.empty());
        EXPECT_NEAR(s.result.peaks[0].azimuth, 120, 2);
        if (!s.afterRealignment) beforeRealignment = s.result.version;
    }
    EXPECT_EQ(beforeRealignment, 12) << "blocks 0 to 11 give bearings, the block holding the loss none";
    EXPECT_TRUE(log.has(realigned));
}

INSTANTIATE_TEST_SUITE_P(Place, DOAProcessorPacketLost,
                         ::testing::Values(LostPacketCase{"firstOfTheBlock", 0}, LostPacketCase{"insideTheBlock", 1},
                                           LostPacketCase{"lastOfTheBlock", 3}),
                         [](const ::testing::TestParamInfo<LostPacketCase>& i) { return std::string(i.param.name); });

TEST(DOAProcessor, RotationAdvancesTheTestSource) {
    auto rings = bmtest::makeRings();
    DOAProcessor p;
    std::atomic<double> now{1000};
    p.clock = [&] { return now.load(); };
    p.testAzimuthDeg = 350;
    p.testRotatePeriodSec = 36;  // 10° per second
    p.testRotate = true;
    p.start(rings, 2e6, 0, 10e6, {});
    const std::vector<int16_t> silence(2 * 4096, 0);
    auto feed = [&] {
        for (auto& ring : rings) bmtest::writeBlock(*ring, silence);
    };
    waitForVersion(p, 1, feed);
    now = 1002;  // two seconds later: 20° on, wrapped past north
    const DOAResult r = waitForVersion(p, p.getResult().version + 2, feed);
    EXPECT_NEAR(p.testAzimuthDeg.load(), 10, 1e-9);
    ASSERT_FALSE(r.peaks.empty());
    EXPECT_NEAR(r.peaks[0].azimuth, 10, 1);
}

TEST(DOAProcessor, TwentyMegasamplesEstimateEverySixteenBlocks) {
    LogCapture log;
    auto rings = bmtest::makeRings();
    DOAProcessor p;
    p.start(rings, 20e6, 0, 10e6, {});
    EXPECT_TRUE(log.has(
        "DOAProcessor: 20000000.0 Hz → 8 stages [CIC3 → HB11 → HB11 → HB11 → HB11 → HB15 → HB23 → HB51] → 78125.0 Hz"));
    EXPECT_EQ(p.totalDecimation(), 256);
    const std::vector<int16_t> silence(2 * 4096, 0);
    for (int b = 0; b < 15; ++b)
        for (auto& ring : rings) bmtest::writeBlock(*ring, silence);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(p.getResult().version, 0);  // 15 × 16 snapshots: not yet 256
    for (auto& ring : rings) bmtest::writeBlock(*ring, silence);
    EXPECT_EQ(waitForVersion(p, 1).version, 1);
}

}  // namespace
}  // namespace bm
