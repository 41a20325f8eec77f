// One ring block (65,536 complex samples) through the ADS-B block pipeline, per rate and mode,
// reported as samples per second: noise with a frame every 200 us at 12 dB SNR (on the centre
// frequency, or each off it by up to ±100 kHz as transponders are), and noise alone (where the
// preamble template passes most often and every candidate is tried in vain).
#include "decoders/adsb/adsb_processor.h"

#include "adsb_gen/adsb_synth.h"
#include "platform/log.h"

#include <benchmark/benchmark.h>

#include <random>

namespace {

void processBlock(benchmark::State& state) {
    const double rate = state.range(0) * 100'000.0;
    const auto mode = static_cast<bm::ADSBDecoderMode>(state.range(1));
    bm::setLogSink([](std::string_view) {});
    bm::ADSBProcessor p;
    p.decoderMode = mode;
    p.prepare(rate);
    bm::adsbsynth::Baseband bb;
    bb.sampleRate = rate;
    const int n = bm::ADSBProcessor::blockSize;
    bb.iq.assign(2 * static_cast<size_t>(n), 0.0f);
    const double sigma = 0.05, amplitude = sigma * std::sqrt(2.0) * std::pow(10.0, 12.0 / 20.0);
    const bool withFrames = state.range(2) != 0, offsets = state.range(2) == 2;
    for (int k = 0; withFrames && k * 200e-6 * rate + 400 < n; ++k) {
        const double offsetHz = offsets ? (k * 37 % 201 - 100) * 1000.0 : 0.0;
        bb.addFrame(bm::adsbsynth::identification(0x400000 + k, "BENCH"), 10 + k * 200e-6 * rate, amplitude, k, offsetHz);
    }
    std::mt19937_64 rng(1);
    bb.addNoise(sigma, rng);
    for (auto _ : state) benchmark::DoNotOptimize(p.processBlock(bb.iq.data(), n));
    state.SetItemsProcessed(state.iterations() * n);
    state.SetLabel(std::string(bm::rawValue(mode)) + (offsets ? " offset frames" : withFrames ? " frames" : " noise"));
    bm::setLogSink(nullptr);
}

BENCHMARK(processBlock)->ArgsProduct({{20, 24}, {0, 1, 2}, {1, 2, 0}})->Unit(benchmark::kMicrosecond);

}  // namespace
