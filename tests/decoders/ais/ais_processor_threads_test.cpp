// The processor's worker against the main thread: snapshots and statistics read while frames
// are decoded, a stop in the middle of a run, and a restart. Also built under ThreadSanitizer.

#include "ais_scenario.h"
#include "ais_signal.h"
#include "decoders/ais/ais_processor.h"
#include "dsp/iq_ring_buffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(AisProcessorThreads, SnapshotsWhileDecodingAndStopMidRun) {
    const bm::aisgen::ScenarioConfig cfg{.sampleRate = 96000, .snrDb = 25, .packets = 6, .seed = 9, .maxGapS = 0.05,
                                         .leadNoiseS = 0.05};
    const auto samples = bm::aisgen::toInt16(bm::aisgen::makeScenario(cfg).iq);
    auto ring = std::make_shared<bm::IQRingBuffer>(static_cast<int64_t>(samples.size()));
    bm::AISProcessor p;
    std::atomic<int> sentences{0};
    p.onSentence = [&](const std::string&) { ++sentences; };
    p.start(ring, cfg.sampleRate);
    ASSERT_TRUE(p.isRunning());

    std::thread writer([&] {
        // Written in 10 ms packets, as a source would.
        for (size_t pos = 0; pos < samples.size(); pos += 1920) {
            const size_t n = std::min<size_t>(1920, samples.size() - pos);
            ring->writeIQ(samples.data() + pos, static_cast<int64_t>(n));
        }
    });
    // A message is counted under the processor's lock and handed on just after it.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while ((p.snapshot().stats.messageCount < cfg.packets || sentences.load() < cfg.packets) &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    writer.join();
    const auto s = p.snapshot();
    EXPECT_EQ(s.stats.messageCount, cfg.packets);
    EXPECT_EQ(sentences.load(), cfg.packets);

    // Restart while running: the table starts empty and the ring cursor is re-enabled.
    p.start(ring, cfg.sampleRate);
    EXPECT_TRUE(p.isRunning());
    EXPECT_EQ(p.snapshot().stats.messageCount, 0);
    ring->writeIQ(samples.data(), static_cast<int64_t>(samples.size() / 2));
    p.stop();  // mid-run: joins the worker
    EXPECT_FALSE(p.isRunning());
    EXPECT_TRUE(p.snapshot().vessels.empty());
}

TEST(AisProcessorThreads, RingGoneWhileRunning) {
    auto ring = std::make_shared<bm::IQRingBuffer>(1 << 16);
    bm::AISProcessor p;
    p.start(ring, 96000);
    ring.reset();  // the source went away: the worker idles until stop
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(p.isRunning());
    p.stop();
    EXPECT_FALSE(p.isRunning());
}

}  // namespace
