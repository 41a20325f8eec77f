// RESET's ring flush on the main thread while the receiver threads keep writing (built with
// ThreadSanitizer): the main cursor moves by compare-and-swap against the writer's own pushes
// on overflow, so every block read after a flush is still a run of consecutive samples.

#include "dsp/iq_ring_buffer.h"
#include "ui/signal_pages/channel_flush.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

namespace bm::signal_pages {
namespace {

constexpr std::int64_t kCapacity = 2048;

TEST(ChannelFlushThreads, FlushRacesTheWritersWithoutTearingTheCursor) {
    std::vector<std::unique_ptr<IQRingBuffer>> rings;
    for (int c = 0; c < 4; ++c) rings.push_back(std::make_unique<IQRingBuffer>(kCapacity));
    std::vector<IQRingBuffer*> list{rings[0].get(), nullptr, rings[2].get(), rings[3].get()};
    rings[1]->writeIQ(std::vector<std::int16_t>(200, 1).data(), 200);

    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (IQRingBuffer* ring : list) {
        if (!ring) continue;
        writers.emplace_back([ring, &stop] {
            std::vector<std::int16_t> block(2 * 96);
            std::int64_t k = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                // I and Q both carry the sample's index (mod 4096): a torn read shows as a gap.
                for (std::size_t i = 0; i < block.size() / 2; ++i, ++k)
                    block[2 * i] = block[2 * i + 1] = static_cast<std::int16_t>(k % 4096);
                ring->writeIQ(block.data(), static_cast<std::int64_t>(block.size()));
            }
        });
    }

    std::vector<float> out(2 * 64);
    int flushes = 0, blocksChecked = 0;
    for (int round = 0; round < 3000; ++round) {
        EXPECT_EQ(flushChannelRings(list), 3);
        ++flushes;
        for (IQRingBuffer* ring : list) {
            if (!ring) continue;
            EXPECT_LT(ring->availableSamples(), kCapacity) << "the flush left a full ring";
            if (ring->readSequential(64, out.data()) < 64) continue;
            bool consecutive = true;
            for (std::size_t i = 1; i < 64; ++i) {
                const int a = static_cast<int>(std::lround(out[2 * (i - 1)] * 32768.0f));
                const int b = static_cast<int>(std::lround(out[2 * i] * 32768.0f));
                if (b != (a + 1) % 4096 || out[2 * i] != out[2 * i + 1]) consecutive = false;
            }
            EXPECT_TRUE(consecutive);
            ++blocksChecked;
        }
    }
    stop = true;
    for (auto& t : writers) t.join();
    EXPECT_EQ(rings[1]->availableSamples(), 100) << "a ring not in the list keeps its samples";
    EXPECT_EQ(flushes, 3000);
    EXPECT_GT(blocksChecked, 0);
}

}  // namespace
}  // namespace bm::signal_pages
