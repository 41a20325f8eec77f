// The FX3 receiver's down-conversion against its 80 MS/s ADC. Each benchmark reports
// "loadAt80MSps": CPU seconds spent per second of 80 MS/s input (below 1.0 keeps up; 1.3 means
// 30 % short). BM_DDCChain80MSps times the down-converter alone on float input;
// BM_FX3DSPThread80MSps times what the receiver's DSP thread does with each 512 KiB bulk read:
// the int16 samples less their mean, the down-converter, rounding and the write into a ring of
// the receiver's real size; BM_FX3DSPThread80MSps256Bit the same on 256-bit vectors only (AVX2, as on
// processors without AVX-512). Arguments: the decimation (output rate 80 MS/s / decimation).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "dsp/iq_ring_buffer.h"
#include "sources/usb/ddc_chain.h"
#include "sources/usb/krelby_connection.h"

namespace {

constexpr std::size_t kBlock = 262144;  // one 512 KiB bulk read

void loadCounters(benchmark::State& state) {
    const double samples = static_cast<double>(state.iterations()) * kBlock;
    state.SetItemsProcessed(static_cast<std::int64_t>(samples));
    state.counters["MSps"] = benchmark::Counter(samples / 1e6, benchmark::Counter::kIsRate);
    state.counters["loadAt80MSps"] =
        benchmark::Counter(samples / 80e6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_DDCChain80MSps(benchmark::State& state) {
    const int decim = static_cast<int>(state.range(0));
    std::vector<float> x(kBlock);
    for (std::size_t k = 0; k < kBlock; ++k) x[k] = static_cast<float>(8000 * std::cos(0.55 * static_cast<double>(k)));
    bm::DDCChain ddc(7.1e6, 80e6, decim, 63);
    std::size_t out = 0;
    for (auto _ : state) {
        ddc.process(x, [&](std::span<const float> i, std::span<const float>) { out += i.size(); });
        benchmark::DoNotOptimize(out);
    }
    loadCounters(state);
}
BENCHMARK(BM_DDCChain80MSps)->RangeMultiplier(2)->Range(2, 128)->Unit(benchmark::kMillisecond);

void fx3DSPThread(benchmark::State& state) {
    const int decim = static_cast<int>(state.range(0));
    // A tone near 7.1 MHz on a DC offset, as 16-bit ADC values.
    std::vector<std::int16_t> adc(kBlock);
    for (std::size_t k = 0; k < kBlock; ++k)
        adc[k] = static_cast<std::int16_t>(std::lround(120 + 8000 * std::cos(2 * M_PI * 7.12e6 * static_cast<double>(k) / 80e6)));
    bm::DDCChain ddc(7.1e6, 80e6, decim, 63);
    bm::IQRingBuffer ring(bm::KrelbyConnection::ringCapacityComplexSamples);
    std::vector<std::int16_t> staging;
    for (auto _ : state) {
        ddc.processInt16(adc, [&](std::span<const float> i, std::span<const float> q) {
            bm::writeRoundedIQ(ring, staging, i, q);
        });
    }
    benchmark::DoNotOptimize(ring.samplesReceived());
    loadCounters(state);
}

void BM_FX3DSPThread80MSps(benchmark::State& state) { fx3DSPThread(state); }
BENCHMARK(BM_FX3DSPThread80MSps)->RangeMultiplier(2)->Range(2, 128)->Unit(benchmark::kMillisecond);

void BM_FX3DSPThread80MSps256Bit(benchmark::State& state) {
    const int widest = bm::ddcVectorWidth();
    bm::limitDDCVectorWidth(8);
    fx3DSPThread(state);
    bm::limitDDCVectorWidth(widest);
}
BENCHMARK(BM_FX3DSPThread80MSps256Bit)->Arg(32)->Unit(benchmark::kMillisecond);

}  // namespace
