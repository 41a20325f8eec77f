// The simulator's signal maker: samples a second on one core (a stream at 5 MS/s needs well over
// 5e6), the plain carrier against the moving signal.
#include "receiver_sim/udp_streamer.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

void BM_SignalGenerator(benchmark::State& state) {
    bm::sim::SignalConfig config;
    config.modulation = bm::sim::SignalModulation::wfm;
    config.kind = state.range(0) ? bm::sim::SignalKind::moving : bm::sim::SignalKind::carrier;
    bm::sim::SignalGenerator generator(config, 5e6);
    std::vector<int16_t> iq(2 * 2048);
    for (auto _ : state) {
        generator.fill(iq.data(), 2048);
        benchmark::DoNotOptimize(iq.data());
    }
    state.SetItemsProcessed(state.iterations() * 2048);
    state.SetLabel(state.range(0) ? "moving" : "carrier");
}
BENCHMARK(BM_SignalGenerator)->Arg(0)->Arg(1);

}  // namespace
