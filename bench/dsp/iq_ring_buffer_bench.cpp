// Ring throughput at the sizes the sources use (64 and 256 MB of storage): one writer thread and
// one consumer thread move 16-bit IQ through the ring, against a minimal two-thread SPSC copy of the
// same blocks through a buffer of the same size (each block copied in by one thread and out by the
// other: the physical limit of this work), both measured in this run. Counters: ring_GBps,
// spsc_GBps and ratio = ring / spsc (1.0: the ring costs nothing beyond the copies);
// inline_ratio is the ring's traffic written and read on one thread against the SPSC copy.

#include "dsp/iq_ring_buffer.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kTotalValues = int64_t(1) << 28;  // 512 MB per measurement

double seconds(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The ring never waits for a consumer; this benchmark's writer does (keeping at most
// `maxBacklog` values unread, like a consumer that keeps up), so nothing is lost.
double ringSeconds(bm::IQRingBuffer& ring, int64_t packetValues, int64_t maxBacklog) {
    ring.reset();
    ring.enableRecordReader();
    std::vector<int16_t> packet(size_t(packetValues), 1234);
    std::vector<int16_t> dest(static_cast<size_t>(packetValues));
    const auto t0 = Clock::now();
    std::thread writer([&] {
        for (int64_t done = 0; done < kTotalValues; done += packetValues) {
            while (2 * ring.recordBacklogComplexSamples() + packetValues > maxBacklog) {
                std::this_thread::yield();
            }
            ring.writeIQ(packet.data(), packetValues);
        }
    });
    for (int64_t read = 0; read < kTotalValues;) {
        if (ring.readRecord(packetValues / 2, dest.data()) > 0) {
            read += packetValues;
        } else {
            std::this_thread::yield();
        }
    }
    writer.join();
    benchmark::DoNotOptimize(dest.data());
    return seconds(t0);
}

double inlineSeconds(bm::IQRingBuffer& ring, int64_t packetValues) {
    ring.reset();
    ring.enableRecordReader();
    std::vector<int16_t> packet(size_t(packetValues), 1234);
    std::vector<int16_t> dest(static_cast<size_t>(packetValues));
    const auto t0 = Clock::now();
    for (int64_t done = 0; done < kTotalValues; done += packetValues) {
        ring.writeIQ(packet.data(), packetValues);
        ring.readRecord(packetValues / 2, dest.data());
        benchmark::DoNotOptimize(dest.data());
    }
    return seconds(t0);
}

// The same blocks through a plain buffer of `values` 16-bit values with two atomic positions:
// the writer waits while `maxBacklog` values are unread, the reader while nothing is.
double spscSeconds(int64_t values, int64_t packetValues, int64_t maxBacklog) {
    std::unique_ptr<int16_t[]> buffer(new int16_t[size_t(values)]);
    std::memset(buffer.get(), 0, size_t(values) * sizeof(int16_t));  // touched before timing
    alignas(64) std::atomic<int64_t> written{0};
    alignas(64) std::atomic<int64_t> read{0};
    std::vector<int16_t> packet(size_t(packetValues), 1234);
    std::vector<int16_t> dest(static_cast<size_t>(packetValues));
    auto copy = [&](int16_t* to, const int16_t* from, int64_t pos, bool in) {
        const int64_t i = pos % values;
        const int64_t first = std::min(packetValues, values - i);
        if (in) {
            std::memcpy(buffer.get() + i, from, size_t(first) * sizeof(int16_t));
            std::memcpy(buffer.get(), from + first, size_t(packetValues - first) * sizeof(int16_t));
        } else {
            std::memcpy(to, buffer.get() + i, size_t(first) * sizeof(int16_t));
            std::memcpy(to + first, buffer.get(), size_t(packetValues - first) * sizeof(int16_t));
        }
    };
    const auto t0 = Clock::now();
    std::thread writer([&] {
        for (int64_t w = 0; w < kTotalValues; w += packetValues) {
            while (w + packetValues - read.load(std::memory_order_acquire) > maxBacklog) std::this_thread::yield();
            copy(nullptr, packet.data(), w, true);
            written.store(w + packetValues, std::memory_order_release);
        }
    });
    for (int64_t r = 0; r < kTotalValues;) {
        if (written.load(std::memory_order_acquire) - r < packetValues) {
            std::this_thread::yield();
            continue;
        }
        copy(dest.data(), nullptr, r, false);
        r += packetValues;
        read.store(r, std::memory_order_release);
    }
    writer.join();
    benchmark::DoNotOptimize(dest.data());
    return seconds(t0);
}

void BM_RingVsSPSCCopy(benchmark::State& state) {
    const int64_t packetValues = state.range(0);
    const int64_t complexCapacity = state.range(1) * (int64_t(1) << 20) / 4;
    const int64_t maxBacklog = state.range(2) ? 2 * complexCapacity : (int64_t(1) << 17);
    bm::IQRingBuffer ring(complexCapacity);
    {  // every page of the ring touched before timing, as the SPSC buffer's are
        std::vector<int16_t> fill(size_t(1) << 20, 1);
        for (int64_t v = 0; v < 2 * complexCapacity; v += int64_t(fill.size())) ring.writeIQ(fill.data(), int64_t(fill.size()));
    }
    double ringTime = 0, spscTime = 0, inlineTime = 0;
    for (auto _ : state) {
        ringTime += ringSeconds(ring, packetValues, maxBacklog);
        spscTime += spscSeconds(2 * complexCapacity, packetValues, maxBacklog);
        inlineTime += inlineSeconds(ring, packetValues);
    }
    const double bytes = double(kTotalValues) * 2 * double(state.iterations());
    state.counters["ring_GBps"] = bytes / ringTime / 1e9;
    state.counters["spsc_GBps"] = bytes / spscTime / 1e9;
    state.counters["ratio"] = spscTime / ringTime;
    state.counters["inline_ratio"] = spscTime / inlineTime;
}
// Packet sizes of the network and USB sources; ring storage in MB; a consumer that keeps up (256 KB
// backlog, 0) or one allowed the whole ring (1).
BENCHMARK(BM_RingVsSPSCCopy)
    ->ArgsProduct({{2048, 16384, 65536}, {64, 256}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

}  // namespace
