// Cost of Doppler-correcting recorded blocks (the writer thread does this once per block).
#include "files/iq_doppler_corrector.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

// Times one corrector, its settings fixed, on a single block handed to it again and again. The
// rate reported counts I/Q pairs, so n = 1024 stands for 2048 int16_t values.
void BM_IQDopplerCorrector(benchmark::State& state) {
    const int64_t n = state.range(0);
    auto settings = std::make_shared<bm::DopplerSettings>();
    settings->offsetHz = 1234.5;
    settings->rateHzPerSec = -35.0;
    bm::IQDopplerCorrector corrector(2'000'000, settings);
    std::vector<int16_t> block(static_cast<size_t>(2 * n));
    // The mask keeps each value within 0 to 32767, so the cast cannot overflow.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<int16_t>((i * 7919) & 0x7fff);
    for (auto _ : state) {
        corrector.process(block.data(), n);
        benchmark::DoNotOptimize(block.data());
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_IQDopplerCorrector)->RangeMultiplier(4)->Range(1024, 65536);

}  // namespace
