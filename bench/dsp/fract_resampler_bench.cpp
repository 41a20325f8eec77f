// FractResampler throughput on one core. Counter "Msps": million output samples per second
// (the kernel's work is per output sample).

#include "dsp/fract_resampler.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace {

void BM_FractResampler(benchmark::State& state) {
    const double rate = double(state.range(0)) / 1000.0;
    const int64_t block = 16384;
    std::vector<float> in(static_cast<size_t>(block));
    std::vector<float> out(static_cast<size_t>(double(block) / rate) + 16);
    for (int64_t i = 0; i < block; ++i) in[size_t(i)] = std::sin(0.01f * float(i));
    bm::FractResampler r(block);
    int64_t produced = 0;
    for (auto _ : state) {
        produced += r.resample(in.data(), block, out.data(), int64_t(out.size()), rate);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["Msps"] = benchmark::Counter(double(produced) / 1e6, benchmark::Counter::kIsRate);
}
// 48 kHz → 44.1 kHz, 1:1, and 8 kHz → 48 kHz.
BENCHMARK(BM_FractResampler)->Arg(1088)->Arg(1000)->Arg(167);

}  // namespace
