// Channel demodulator throughput over input rates (one channel; the processor runs two), and
// both channels as the processor runs them (front end included) on the same synthetic traffic
// at each rate.

#include "decoders/ais/ais_channels.h"
#include "decoders/ais/ais_demod.h"
#include "decoders/ais/ais_frame_decoder.h"

#include "ais_scenario.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <set>
#include <string>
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

// Both channels over the same traffic (20 bursts at 15 dB, types 1, 5 and 18, about 3.5 s) at
// each rate, in the processor's 20 ms blocks. "seconds" is the signal's length: CPU per second
// of signal is the time per iteration over it. "decoded" counts the bursts found.
void BM_AisChannels(benchmark::State& state) {
    const auto rate = static_cast<double>(state.range(0));
    const bm::aisgen::ScenarioConfig cfg{.sampleRate = rate, .snrDb = 15, .packets = 20, .seed = 4242};
    const auto sc = bm::aisgen::makeScenario(cfg);
    const size_t total = sc.iq.size() / 2;
    const auto block = static_cast<size_t>(std::clamp(rate * 0.02, 4096.0, 65536.0));
    std::set<std::string> decoded;  // distinct sentences (several timing phases find each)
    for (auto _ : state) {
        bm::AISChannels channels(rate, -25000, 25000);
        decoded.clear();
        auto count = [&](const std::vector<uint8_t>& bits) {
            if (auto m = bm::AISFrameDecoder::decode(bits, 'A', std::chrono::system_clock::now())) decoded.insert(m->aivdm);
        };
        channels.demodA->onFrame = count;
        channels.demodB->onFrame = count;
        for (size_t pos = 0; pos < total; pos += block) channels.process(sc.iq.data() + 2 * pos, std::min(block, total - pos));
    }
    state.counters["seconds"] = static_cast<double>(total) / rate;
    state.counters["decoded"] = static_cast<double>(decoded.size());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * total));
}
BENCHMARK(BM_AisChannels)->Arg(96000)->Arg(2'400'000)->Unit(benchmark::kMillisecond);

}  // namespace
