// Ring throughput: one writer thread and one consumer moving 16-bit IQ through the ring,
// against plain memcpy of the same bytes in the same block sizes (the writer's copy alone),
// both measured in this run. Counters: ring_GBps, memcpy_GBps and ratio = ring / memcpy;
// inline_ratio is the same ring traffic written and read on one thread (no cross-core cost).

#include "dsp/iq_ring_buffer.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kComplexCapacity = 1 << 20;       // 4 MB of storage
constexpr int64_t kTotalValues = int64_t(1) << 27;  // 256 MB per measurement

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

double memcpySeconds(int64_t packetValues) {
    std::vector<int16_t> packet(size_t(packetValues), 1234);
    std::vector<int16_t> dest(size_t(2 * kComplexCapacity));
    const auto t0 = Clock::now();
    int64_t pos = 0;
    for (int64_t done = 0; done < kTotalValues; done += packetValues) {
        if (pos + packetValues > int64_t(dest.size())) pos = 0;
        std::memcpy(dest.data() + pos, packet.data(), size_t(packetValues) * sizeof(int16_t));
        pos += packetValues;
        benchmark::ClobberMemory();
    }
    return seconds(t0);
}

void BM_RingVsMemcpy(benchmark::State& state) {
    const int64_t packetValues = state.range(0);
    const int64_t maxBacklog = state.range(1);
    bm::IQRingBuffer ring(kComplexCapacity);
    double ringTime = 0, memcpyTime = 0, inlineTime = 0;
    for (auto _ : state) {
        ringTime += ringSeconds(ring, packetValues, maxBacklog);
        memcpyTime += memcpySeconds(packetValues);
        inlineTime += inlineSeconds(ring, packetValues);
    }
    const double bytes = double(kTotalValues) * 2 * double(state.iterations());
    state.counters["ring_GBps"] = bytes / ringTime / 1e9;
    state.counters["memcpy_GBps"] = bytes / memcpyTime / 1e9;
    state.counters["ratio"] = memcpyTime / ringTime;
    state.counters["inline_ratio"] = memcpyTime / inlineTime;
}
// Packet sizes of the network and USB sources; backlog of 256 KB (a consumer that keeps up)
// and of the whole ring.
BENCHMARK(BM_RingVsMemcpy)
    ->ArgsProduct({{2048, 16384, 65536}, {1 << 17, 2 * kComplexCapacity}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace
