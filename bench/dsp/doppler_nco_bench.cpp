// DopplerNCO throughput on one core. Counter "Msps": million complex samples per second.

#include "dsp/doppler_nco.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

void BM_DopplerNCO(benchmark::State& state) {
    const int64_t block = state.range(0);
    std::vector<float> buf(size_t(2 * block), 0.5f);
    bm::DopplerNCO nco;
    for (auto _ : state) {
        nco.apply(buf.data(), block, 2.4e6, 12345.6, -250.0);
        benchmark::DoNotOptimize(buf.data());
    }
    state.counters["Msps"] = benchmark::Counter(double(block) * double(state.iterations()) / 1e6,
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DopplerNCO)->Arg(1024)->Arg(65536);

}  // namespace
