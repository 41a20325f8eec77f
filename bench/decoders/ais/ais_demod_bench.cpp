// Channel demodulator throughput over input rates (one channel; the processor runs two).

#include "decoders/ais/ais_demod.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

void BM_AisDemod(benchmark::State& state) {
    const auto rate = static_cast<double>(state.range(0));
    const auto n = static_cast<size_t>(rate * 0.02);  // one 20 ms block
    std::vector<float> iq(2 * n);
    std::mt19937 rng(1);
    std::normal_distribution<float> g(0.0f, 0.1f);
    for (auto& v : iq) v = g(rng);
    bm::AISDemod demod(rate, -25000, 'A');
    for (auto _ : state) {
        demod.process(iq.data(), n);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_AisDemod)->Arg(96000)->Arg(240000)->Arg(2'400'000)->Arg(10'000'000)->Unit(benchmark::kMillisecond);

}  // namespace
