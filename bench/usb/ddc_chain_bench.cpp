// Down-converter throughput against the FX3 receiver's 80 MS/s ADC: the "loadAt80MSps" counter
// is the CPU seconds spent per second of 80 MS/s input (below 1.0 keeps up; 1.3 means 30 % short).
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "sources/usb/ddc_chain.h"

namespace {

void BM_DDCChain80MSps(benchmark::State& state) {
    const int decim = static_cast<int>(state.range(0));
    const std::size_t block = 262144;  // one 512 KiB bulk read
    std::vector<float> x(block);
    for (std::size_t k = 0; k < block; ++k) x[k] = static_cast<float>(8000 * std::cos(0.55 * static_cast<double>(k)));
    bm::DDCChain ddc(7.1e6, 80e6, decim, 63);
    std::size_t out = 0;
    for (auto _ : state) {
        ddc.process(x, [&](std::span<const float> i, std::span<const float>) { out += i.size(); });
        benchmark::DoNotOptimize(out);
    }
    const double samples = static_cast<double>(state.iterations()) * block;
    state.SetItemsProcessed(static_cast<std::int64_t>(samples));
    state.counters["MSps"] = benchmark::Counter(samples / 1e6, benchmark::Counter::kIsRate);
    // Seconds of CPU per second of 80 MS/s input.
    state.counters["loadAt80MSps"] =
        benchmark::Counter(samples / 80e6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DDCChain80MSps)->Arg(2)->Arg(32)->Arg(128)->Unit(benchmark::kMillisecond);

}  // namespace
