// AIS processor: start refusal, repeat suppression and table pruning under a manual clock, the
// snapshot, and both channels decoded from one ring read.

#include "ais_scenario.h"
#include "ais_signal.h"
#include "decoders/ais/ais_processor.h"
#include "decoders/ais/ais_net_util.h"
#include "decoders/ais/ais_test_util.h"
#include "dsp/iq_ring_buffer.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using bm::AISProcessor;
using bm::aisgen::PositionReport;

// A processor on a clock the test moves by hand.
struct ManualProcessor {
    // Declared before p, because p's clock lambda reads it. The lambda captures this, so the
    // object has to stay where it was built.
    AISProcessor::TimePoint t = AISProcessor::TimePoint{} + 1'800'000'000s;
    AISProcessor p{[this] { return t; }};
    std::vector<std::string> sentences;
    ManualProcessor() {
        p.onSentence = [this](const std::string& s) { sentences.push_back(s); };
    }
};

// The same arguments give the same bits, which the processor treats as a repeat. A different
// sogTenths makes a distinct message from the same vessel. The speed is in tenths of a knot, so
// the default 10 reads back as 1.0.
std::vector<uint8_t> positionBits(uint32_t mmsi, int sogTenths = 10) {
    return bmtest::frameBits(bm::aisgen::positionPayload(PositionReport{.type = 1, .mmsi = mmsi, .sogTenths = sogTenths}));
}

TEST(AisProcessor, RefusesRateBelow96k) {
    bmtest::LogCapture log;
    auto ring = std::make_shared<bm::IQRingBuffer>(1 << 16);
    AISProcessor p;
    // One hertz below the limit. The refusal leaves the object usable: the same processor starts
    // at 96000 further down.
    p.start(ring, 95999);
    EXPECT_FALSE(p.isRunning());
    EXPECT_TRUE(log.has("AISProcessor: sample rate 95999 Hz too low — need ≥ 96000 Hz to span both channels"));
    p.start(ring, 96000);
    EXPECT_TRUE(p.isRunning());
    // AIS sends 9600 bits a second, so a 48000 Hz channel rate gives 48000 / 9600 = 5 samples per
    // symbol.
    EXPECT_TRUE(log.has("AISProcessor: starting at 96000 Hz — no pre, 89-tap channel, 48000 Hz, 5.0000 sps"));
    p.stop();
    EXPECT_FALSE(p.isRunning());
}

TEST(AisProcessor, BlockLengthAndIdlePause) {
    // The lengths fit 20 ms of samples held between 4096 and 65536: 2.4 MS/s gives 48000, 96 kS/s
    // would give 1920 and is raised, 20 MS/s would give 400000 and is cut. The pause is a quarter
    // of the block's duration, cut to whole microseconds: 4096 samples at 96 kS/s last 42666 µs,
    // hence 10666.
    EXPECT_EQ(AISProcessor::blockLength(2'400'000), 48000);
    EXPECT_EQ(AISProcessor::idlePauseMicros(2'400'000), 5000);
    EXPECT_EQ(AISProcessor::blockLength(96000), 4096);
    EXPECT_EQ(AISProcessor::idlePauseMicros(96000), 10666);
    EXPECT_EQ(AISProcessor::blockLength(20'000'000), 65536);
}

TEST(AisProcessor, RepeatsWithinTwoSecondsDropped) {
    ManualProcessor mp;
    const auto bits = positionBits(211000001);
    // No worker runs in this test: handle() is called on the test's own thread, so its effects can
    // be checked as soon as it returns.
    for (int phase = 0; phase < 3; ++phase) mp.p.handle(bits, 'A');  // three timing phases
    EXPECT_EQ(mp.p.snapshot().stats.messageCount, 1);
    EXPECT_EQ(mp.sentences.size(), 1u);

    mp.t += 1900ms;
    mp.p.handle(bits, 'A');
    EXPECT_EQ(mp.p.snapshot().stats.messageCount, 1);  // repeat, and the stored time is kept
    mp.t += 200ms;                                      // 2.1 s after the first
    // Only 200 ms after the dropped repeat. It counts because that repeat did not renew the stored
    // time; otherwise a steady stream of repeats would be suppressed for good.
    mp.p.handle(bits, 'A');
    auto s = mp.p.snapshot();
    EXPECT_EQ(s.stats.messageCount, 2);
    EXPECT_EQ(mp.sentences.size(), 2u);

    mp.p.handle(bits, 'B');  // the other channel is another sentence
    s = mp.p.snapshot();
    EXPECT_EQ(s.stats.messagesA, 2);
    EXPECT_EQ(s.stats.messagesB, 1);
    // Repeats are told apart by channel, but the vessel table is not split by it: two messages
    // from A and one from B land in one entry.
    ASSERT_EQ(s.vessels.size(), 1u);
    EXPECT_EQ(s.vessels[0].messageCount, 3);
    EXPECT_EQ(s.vessels[0].lastChannel, 'B');
}

TEST(AisProcessor, BadChecksumOnlyCountsFailure) {
    ManualProcessor mp;
    // The second argument makes the frame fail its check. Such a frame must leave no trace beyond
    // the failure counter, as its MMSI may be wrong too.
    mp.p.handle(bmtest::frameBits(bm::aisgen::positionPayload(PositionReport{.mmsi = 5}), 0x4000), 'A');
    const auto s = mp.p.snapshot();
    EXPECT_EQ(s.stats.crcFailCount, 1);
    EXPECT_EQ(s.stats.messageCount, 0);
    EXPECT_TRUE(s.vessels.empty());
    EXPECT_TRUE(mp.sentences.empty());
}

TEST(AisProcessor, VesselTablePrunedOnlyPast64) {
    ManualProcessor mp;
    for (uint32_t i = 0; i < 32; ++i) mp.p.handle(positionBits(100 + i), 'A');  // heard at t0
    mp.t += 100s;
    for (uint32_t i = 32; i < 64; ++i) mp.p.handle(positionBits(100 + i), 'A');  // at t0 + 100 s
    // The age limit has to lie between these two ages for the counts below to hold.
    mp.t += 850s;  // the first 32 are 950 s old, the others 850 s
    mp.p.handle(positionBits(100 + 63, 20), 'A');  // an update: still 64 vessels, nothing pruned
    EXPECT_EQ(mp.p.snapshot().stats.vesselCount, 64);
    // Adding a vessel beyond 64 triggers the pruning: 65 entries less the 32 old ones leaves 33.
    mp.p.handle(positionBits(999), 'A');  // the 65th
    const auto s = mp.p.snapshot();
    EXPECT_EQ(s.stats.vesselCount, 33);  // 31 of 850 s, the updated one and the new one
    // MMSIs 100 to 131 were the first batch, so 132 is the lowest that may remain.
    for (const auto& v : s.vessels) EXPECT_GE(v.mmsi, 132u);
}

TEST(AisProcessor, SnapshotNewestFirstAsCopies) {
    ManualProcessor mp;
    mp.p.handle(positionBits(1), 'A');
    // Each vessel gets its own time, so the newest-first order has no ties.
    mp.t += 1s;
    mp.p.handle(positionBits(2), 'B');
    mp.t += 1s;
    mp.p.handle(positionBits(3), 'A');
    auto s = mp.p.snapshot();
    ASSERT_EQ(s.vessels.size(), 3u);
    EXPECT_EQ(s.vessels[0].mmsi, 3u);
    EXPECT_EQ(s.vessels[2].mmsi, 1u);
    mp.t += 5s;
    // Vessel 1 was the oldest. This update has to move it to the front of a new snapshot while the
    // one already taken keeps its old speed and order.
    mp.p.handle(positionBits(1, 77), 'A');
    EXPECT_EQ(s.vessels[2].speedOverGround, 1.0);  // the copy did not change
    EXPECT_EQ(mp.p.snapshot().vessels[0].mmsi, 1u);
}

TEST(AisProcessor, StaticDataSurvivesPositionReports) {
    ManualProcessor mp;
    const bm::aisgen::StaticVoyage sv{.mmsi = 235000005, .callSign = "MABC1", .name = "NORTHERN STAR",
                                      .destination = "ROTTERDAM", .shipType = 70};
    mp.p.handle(bmtest::frameBits(bm::aisgen::staticVoyagePayload(sv)), 'A');
    mp.t += 3s;
    // A position report carries no name, call sign or destination. It has to be merged into the
    // entry, not replace it, or the static fields checked below would be lost.
    mp.p.handle(positionBits(235000005, 42), 'B');
    const auto s = mp.p.snapshot();
    ASSERT_EQ(s.vessels.size(), 1u);
    const auto& v = s.vessels[0];
    EXPECT_EQ(v.name, "NORTHERN STAR");
    EXPECT_EQ(v.displayName(), "NORTHERN STAR");
    EXPECT_EQ(v.destination, "ROTTERDAM");
    EXPECT_EQ(v.callSign, "MABC1");
    EXPECT_EQ(v.shipType, 70);
    EXPECT_EQ(v.speedOverGround, 4.2);
    EXPECT_EQ(v.messageCount, 2);
    EXPECT_EQ(v.lastSeen, mp.t);
}

TEST(AisProcessor, StopClearsTableAndCounters) {
    ManualProcessor mp;
    auto ring = std::make_shared<bm::IQRingBuffer>(1 << 16);
    // The ring stays empty, so the worker adds nothing to the counts and both messages come from
    // the direct calls below.
    mp.p.start(ring, 96000);
    mp.p.handle(positionBits(7), 'A');
    mp.p.handle(positionBits(8, 5), 'B');
    EXPECT_EQ(mp.p.snapshot().stats.messageCount, 2);
    mp.p.stop();
    const auto s = mp.p.snapshot();
    EXPECT_TRUE(s.vessels.empty());
    EXPECT_EQ(s.stats.messageCount, 0);
    EXPECT_EQ(s.stats.messagesA + s.stats.messagesB + s.stats.vesselCount + s.stats.crcFailCount, 0);
    EXPECT_TRUE(mp.p.onSentence);  // stays set
}

// Synthetic bursts on both channels written to a ring as int16; the worker reads them once per
// block and both demodulators decode them.
void runThroughRing(double rate) {
    bm::aisgen::ScenarioConfig cfg{.sampleRate = rate, .snrDb = 25, .packets = 9, .seed = 42, .maxGapS = 0.08,
                                   .leadNoiseS = 0.1};
    const auto sc = bm::aisgen::makeScenario(cfg);
    const auto samples = bm::aisgen::toInt16(sc.iq);
    // Large enough for the whole scenario, which is written below in a single call.
    auto ring = std::make_shared<bm::IQRingBuffer>(static_cast<int64_t>(samples.size()));

    std::mutex m;
    std::vector<std::string> got;
    // Declared after the mutex and the vector that the callback uses, so it is destroyed before
    // them, also when an ASSERT returns early.
    AISProcessor p;
    p.onSentence = [&](const std::string& s) {
        std::lock_guard g(m);
        got.push_back(s);
    };
    p.start(ring, rate);
    ASSERT_TRUE(p.isRunning());
    ring->writeIQ(samples.data(), static_cast<int64_t>(samples.size()));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline && p.snapshot().stats.messageCount < cfg.packets)
        std::this_thread::sleep_for(10ms);
    // Taken before stop(), which clears the table and the counters.
    const auto s = p.snapshot();
    // The worker counts a message before handing its sentence on, so the count can be complete
    // while the last sentence is still on its way. Stopping joins the worker, after which got is
    // final.
    p.stop();
    EXPECT_EQ(s.stats.messageCount, cfg.packets);
    EXPECT_EQ(s.stats.vesselCount, cfg.packets);
    int a = 0;
    // Index 12 is the channel letter: "!AIVDM,1,1,," takes up 0 to 11.
    for (const auto& sent : sc.sentences) a += sent[12] == 'A';
    EXPECT_EQ(s.stats.messagesA, a);
    EXPECT_EQ(s.stats.messagesB, cfg.packets - a);
    std::lock_guard g(m);
    // Two demodulators deliver the sentences, so their order may differ from the scenario's.
    // Sorting ignores order but still exposes a missing, extra or doubled sentence.
    std::vector<std::string> sorted = got, want = sc.sentences;
    std::sort(sorted.begin(), sorted.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(sorted, want);
}

TEST(AisProcessor, DecodesBothChannelsFromRingAt96k) { runThroughRing(96000); }
TEST(AisProcessor, DecodesBothChannelsFromRingAt2400k) { runThroughRing(2'400'000); }

}  // namespace
