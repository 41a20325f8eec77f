// One writer and several consumers on their own threads (built with ThreadSanitizer). The
// writer keeps clear of the slowest reader (the test's own flow control; the ring itself never
// waits), so every sequential reader must see every value in order, and the sanitizer checks
// that positions publish the samples below them.

#include "dsp/iq_ring_buffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

namespace bm {
namespace {

constexpr int64_t kComplexCapacity = 4096;
constexpr int64_t kTotalValues = 1'200'000;
constexpr int64_t kNone = std::numeric_limits<int64_t>::max();

int16_t valueAt(int64_t position) { return static_cast<int16_t>(position % 30000); }

int16_t toInt16(float v) { return static_cast<int16_t>(v * 32768.0f); }
int16_t toInt16(int16_t v) { return v; }

struct Reader {
    // Lowest position this reader may still copy from; the writer stays a ring above it.
    std::atomic<int64_t> safeFrom{0};
    std::atomic<int64_t> errors{0};
    std::atomic<int64_t> blocks{0};
};

TEST(IQRingBufferThreads, WriterAndConsumersShareTheRingWithoutRaces) {
    IQRingBuffer ring(kComplexCapacity);
    ring.enableDemodReader();
    ring.enableRecordReader();
    ring.enableForwardReader();
    ring.enableAisReader();
    ring.enableWidebandReader();
    ring.enableDOAReader();
    std::atomic<bool> writerDone{false};

    std::vector<Reader> readers(7);
    readers[5].safeFrom = kNone;  // wideband and DOA announce themselves per read
    readers[6].safeFrom = kNone;

    // `sample` only selects the buffer type (float or raw).
    auto sequential = [&](Reader& me, int64_t n, auto read, auto sample) {
        using T = decltype(sample);
        std::vector<T> buf(static_cast<size_t>(2 * n));
        int64_t expected = 0;
        while (!(writerDone.load() && ring.writePosition() - expected < 2 * n)) {
            if (read(n, buf.data()) == 0) {
                std::this_thread::yield();
                continue;
            }
            for (int64_t i = 0; i < 2 * n; ++i) {
                if (toInt16(buf[size_t(i)]) != valueAt(expected + i)) me.errors.fetch_add(1);
            }
            expected += 2 * n;
            me.blocks.fetch_add(1);
            me.safeFrom.store(expected, std::memory_order_release);
        }
    };
    const float fromFloat = 0;
    const int16_t fromRaw = 0;

    // Newest-only and catch-up readers: consecutive values inside each block.
    auto newest = [&](Reader& me, int64_t n, auto read, int64_t reach) {
        std::vector<float> buf(static_cast<size_t>(2 * n));
        while (!writerDone.load()) {
            me.safeFrom.store(ring.writePosition() - reach, std::memory_order_release);
            const int64_t got = read(n, buf.data());
            me.safeFrom.store(kNone, std::memory_order_release);
            if (got == 0) {
                std::this_thread::yield();
                continue;
            }
            for (int64_t i = 1; i < 2 * n; ++i) {
                const int prev = static_cast<int16_t>(buf[size_t(i - 1)] * 32768.0f);
                const int cur = static_cast<int16_t>(buf[size_t(i)] * 32768.0f);
                if (cur != (prev + 1) % 30000) me.errors.fetch_add(1);
            }
            me.blocks.fetch_add(1);
        }
    };

    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        sequential(readers[0], 100, [&](int64_t n, float* b) { return ring.readSequential(n, b); },
                   fromFloat);
    });
    threads.emplace_back([&] {
        sequential(readers[1], 128, [&](int64_t n, float* b) { return ring.readDemod(n, b); },
                   fromFloat);
    });
    threads.emplace_back([&] {
        sequential(readers[2], 77, [&](int64_t n, int16_t* b) { return ring.readRecord(n, b); },
                   fromRaw);
    });
    threads.emplace_back([&] {
        sequential(readers[3], 300, [&](int64_t n, int16_t* b) { return ring.readForward(n, b); },
                   fromRaw);
    });
    threads.emplace_back([&] {
        sequential(readers[4], 64, [&](int64_t n, float* b) { return ring.readAis(n, b); },
                   fromFloat);
    });
    threads.emplace_back([&] {
        newest(readers[5], 256, [&](int64_t n, float* b) { return ring.readWideband(n, b); },
               512);
    });
    threads.emplace_back([&] {
        newest(readers[6], 200, [&](int64_t n, float* b) { return ring.readDOA(n, b); },
               ring.capacity / 2 + 400);
    });
    // A statistics poller, as the engine runs one on the main thread.
    std::thread poller([&] {
        int64_t peak = 0;
        while (!writerDone.load()) {
            const TesmerStats s = ring.getStats();
            peak = std::max<int64_t>(peak, s.adcPeakRaw);
            (void)ring.availableSamples();
            (void)ring.recordBacklogComplexSamples();
            std::this_thread::yield();
        }
        EXPECT_LE(peak, 30000);
    });

    std::vector<int16_t> packet(2000);
    int64_t pos = 0;
    for (int64_t k = 0; pos < kTotalValues; ++k) {
        const int64_t m = std::min<int64_t>(2 * (100 + (k * 37) % 900), kTotalValues - pos);
        for (;;) {
            int64_t lowest = kNone;
            for (auto& r : readers) lowest = std::min(lowest, r.safeFrom.load(std::memory_order_acquire));
            if (pos + m - ring.capacity <= lowest) break;
            std::this_thread::yield();
        }
        for (int64_t i = 0; i < m; ++i) packet[size_t(i)] = valueAt(pos + i);
        ring.writeIQ(packet.data(), m);
        if (k % 50 == 0) ring.recordPacketTimestamp(static_cast<uint64_t>(k), m / 2);
        pos += m;
    }
    writerDone.store(true);
    for (auto& t : threads) t.join();
    poller.join();

    for (size_t i = 0; i < readers.size(); ++i) {
        EXPECT_EQ(readers[i].errors.load(), 0) << "reader " << i;
        EXPECT_GT(readers[i].blocks.load(), 0) << "reader " << i;
    }
    EXPECT_EQ(ring.readRaceCount(), 0);
    EXPECT_EQ(ring.consumerReadRaceCount(), 0);
    EXPECT_EQ(ring.overflowCount(), 0);
    EXPECT_EQ(ring.samplesReceived(), kTotalValues / 2);
}

// A writer that does not wait overtakes readers in the middle of their copies: each such block is
// found torn afterwards and dropped, so every block a reader gets holds consecutive values. Those
// copies race with the writer by design (ThreadSanitizer is told so, and reports nothing).
TEST(IQRingBufferThreads, ReadersOvertakenDuringTheirCopyGetNoTornBlock) {
    IQRingBuffer ring(1024);
    ring.enableDemodReader();
    ring.enableRecordReader();
    std::atomic<bool> writerDone{false};
    std::atomic<int64_t> errors{0}, blocks{0};
    auto reader = [&](auto read, auto sample) {
        std::vector<decltype(sample)> buf(2 * 900);
        while (!writerDone.load()) {
            if (read(900, buf.data()) == 0) continue;
            for (size_t i = 1; i < buf.size(); ++i)
                if ((toInt16(buf[i - 1]) + 1) % 30000 != toInt16(buf[i])) errors.fetch_add(1);
            blocks.fetch_add(1);
        }
    };
    std::thread demod([&] { reader([&](int64_t n, float* b) { return ring.readDemod(n, b); }, 0.0f); });
    std::thread record([&] { reader([&](int64_t n, int16_t* b) { return ring.readRecord(n, b); }, int16_t{0}); });
    std::vector<int16_t> packet(256);
    int64_t pos = 0;
    while (ring.consumerReadRaceCount() < 20 || blocks.load() < 20) {
        for (size_t i = 0; i < packet.size(); ++i) packet[i] = valueAt(pos + int64_t(i));
        ring.writeIQ(packet.data(), int64_t(packet.size()));
        pos += int64_t(packet.size());
    }
    writerDone.store(true);
    demod.join();
    record.join();
    EXPECT_EQ(errors.load(), 0);
}

}  // namespace
}  // namespace bm
