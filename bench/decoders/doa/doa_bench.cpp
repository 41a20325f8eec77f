// The direction finder's work per block of 4096 samples on four channels, swept over input
// rates: the four ladders, the covariance and (once per 256 snapshots) the Bartlett spectrum.
// Counter "realtime" = input samples per second the thread could keep up with / input rate.

#include "decoders/doa/array_model.h"
#include "decoders/doa/bartlett_estimator.h"
#include "decoders/doa/doa_ladder.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <vector>

namespace {

void BM_DOABlock(benchmark::State& state) {
    const double rate = static_cast<double>(state.range(0));
    std::array<bm::doa::DOALadder, 4> ladders;
    std::array<std::vector<float>, 4> in;
    for (int k = 0; k < 4; ++k) {
        ladders[k].configure(rate, 4096);
        in[k].resize(2 * 4096);
        for (int n = 0; n < 4096; ++n) {
            in[k][2 * n] = std::cos(0.01f * n + k);
            in[k][2 * n + 1] = std::sin(0.01f * n + k);
        }
    }
    bm::doa::BartlettEstimator est;
    const auto steering = bm::doa::buildSteering(0.33, 0, bm::DOAScanMode::azimuthOnly);
    for (auto _ : state) {
        std::array<const float*, 4> out{};
        int n = 0;
        for (int k = 0; k < 4; ++k) {
            const auto o = ladders[k].run(in[k].data(), 4096);
            out[k] = o.data();
            n = static_cast<int>(o.size() / 2);
        }
        est.accumulate(out, n);
        if (est.snapshots() >= 256) benchmark::DoNotOptimize(est.estimate(steering));
    }
    state.SetItemsProcessed(state.iterations() * 4096);
    state.counters["realtime"] =
        benchmark::Counter(4096.0 / rate, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_DOABlock)->Arg(250'000)->Arg(2'000'000)->Arg(20'000'000)->Arg(61'440'000);

}  // namespace
