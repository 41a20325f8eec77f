// processIQ against the bare FFTW transform of the same size, measured in the same run, on the
// estimated plan the processor starts with and on a measured plan (what the wisdom worker hands
// it later). Counters: "ratio" = processIQ / bare estimated transform; "ratio_vs_measured" =
// processIQ / bare measured transform; "estimate_vs_measured" = the plans' gap.

#include "dsp/fft_processor.h"
#include "dsp/fftw_plan.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

void BM_ProcessIQVsBareFFT(benchmark::State& state) {
    const int n = int(state.range(0));
    std::vector<float> samples(size_t(2 * n));
    for (int i = 0; i < 2 * n; ++i) samples[size_t(i)] = std::sin(0.001f * float(i));
    bm::FFTProcessor fft(n);
    (void)fft.processIQ(samples.data(), n, bm::WindowType::blackmanHarris);  // set-up outside
    bm::FFTWComplexBuffer bare = bm::makeComplexBuffer(size_t(n));
    bm::FFTWPlan plan(n, bare.get(), bare.get(), FFTW_FORWARD, bm::plannerFlagsFor(n));
    bm::FFTWComplexBuffer measuredBuf = bm::makeComplexBuffer(size_t(n));
    bm::FFTWPlan measured(n, measuredBuf.get(), measuredBuf.get(), FFTW_FORWARD, FFTW_MEASURE);
    double tProcess = 0, tBare = 0, tMeasured = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        auto db = fft.processIQ(samples.data(), n, bm::WindowType::blackmanHarris);
        benchmark::DoNotOptimize(db.data());
        auto t1 = Clock::now();
        plan.execute();
        benchmark::DoNotOptimize(bare.get());
        auto t2 = Clock::now();
        measured.execute();
        benchmark::DoNotOptimize(measuredBuf.get());
        auto t3 = Clock::now();
        tProcess += std::chrono::duration<double>(t1 - t0).count();
        tBare += std::chrono::duration<double>(t2 - t1).count();
        tMeasured += std::chrono::duration<double>(t3 - t2).count();
    }
    const double it = double(state.iterations());
    state.counters["processIQ_us"] = tProcess / it * 1e6;
    state.counters["fftw_us"] = tBare / it * 1e6;
    state.counters["fftw_measured_us"] = tMeasured / it * 1e6;
    state.counters["ratio"] = tProcess / tBare;
    state.counters["ratio_vs_measured"] = tProcess / tMeasured;
    state.counters["estimate_vs_measured"] = tBare / tMeasured;
}
BENCHMARK(BM_ProcessIQVsBareFFT)->Arg(4096)->Arg(65536)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

// One row of the built-in test signal (made on the main thread, a row a frame at defaults).
void BM_TestSpectrumRow(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    bm::FFTProcessor fft(n);
    double phase = 0;
    for (auto _ : state) {
        auto db = fft.generateTestSpectrum(n, 2.4e6, 100e6, phase, bm::WindowType::blackmanHarris);
        benchmark::DoNotOptimize(db.data());
    }
}
BENCHMARK(BM_TestSpectrumRow)->Arg(8192)->Arg(65536)->Unit(benchmark::kMicrosecond);

}  // namespace
