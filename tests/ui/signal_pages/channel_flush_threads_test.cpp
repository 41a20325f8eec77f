// RESET's ring flush on the main thread while the receiver threads keep writing (built with
// ThreadSanitizer). The flush and the writer's own push on overflow both move the main cursor
// by compare-and-swap, so neither undoes the other: the pending count never exceeds the ring
// (plus the one block being published), and a flush after the writers stop leaves nothing.

#include "dsp/iq_ring_buffer.h"
#include "ui/signal_pages/channel_flush.h"

#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

namespace bm::signal_pages {
namespace {

constexpr std::int64_t kCapacity = 2048;
constexpr std::int64_t kBlock = 96;  // complex samples a write

TEST(ChannelFlushThreads, FlushRacesTheWritersWithoutUndoingTheirPushes) {
    std::vector<std::unique_ptr<IQRingBuffer>> rings;
    for (int c = 0; c < 4; ++c) rings.push_back(std::make_unique<IQRingBuffer>(kCapacity));
    std::vector<IQRingBuffer*> list{rings[0].get(), nullptr, rings[2].get(), rings[3].get()};
    rings[1]->writeIQ(std::vector<std::int16_t>(200, 1).data(), 200);

    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (IQRingBuffer* ring : list) {
        if (!ring) continue;
        writers.emplace_back([ring, &stop] {
            const std::vector<std::int16_t> block(2 * kBlock, 5);
            while (!stop.load(std::memory_order_relaxed)) ring->writeIQ(block.data(), static_cast<std::int64_t>(block.size()));
        });
    }

    std::int64_t worst = 0;
    for (int round = 0; round < 20000; ++round) {
        EXPECT_EQ(flushChannelRings(list), 3);
        for (IQRingBuffer* ring : list)
            if (ring) worst = std::max(worst, ring->availableSamples());
    }
    stop = true;
    for (auto& t : writers) t.join();
    EXPECT_LE(worst, kCapacity + kBlock) << "a flush undid the writer's push (or the reverse)";
    EXPECT_EQ(flushChannelRings(list), 3);
    for (IQRingBuffer* ring : list) {
        if (ring) {
            EXPECT_EQ(ring->availableSamples(), 0);
        }
    }
    EXPECT_EQ(rings[1]->availableSamples(), 100) << "a ring not in the list keeps its samples";
}

}  // namespace
}  // namespace bm::signal_pages
