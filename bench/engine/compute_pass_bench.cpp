// The display engine's per-frame compute pass against the bare FFTs it contains.
#include "dsp/fft_processor.h"
#include "dsp/iq_ring_buffer.h"
#include "engine/display_engine.h"
#include "platform/defaults_store.h"
#include "state/app_state.h"
#include "support/program.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <random>
#include <vector>

namespace bm {
namespace {

class NullGpu : public DisplayGpu {
public:
    uint64_t rows = 0;  // one per transform
    bool setupPipelines() override { return true; }
    bool hasPipeline(GpuPipeline) const override { return true; }
    void createTextures(int) override {}
    void writeBuffer(GpuBuffer, std::span<const float>) override {}
    void writeGrid(std::span<const GridVertex>) override {}
    void writeWaterfallRow(uint32_t, std::span<const float>) override { ++rows; }
    void fillWaterfall(float) override {}
    void renewPhosphorTexture() override {}
    void writeColormap(const std::array<uint8_t, 1024>&) override {}
    bool dispatchPhosphorAccumulate(bool, const PhosphorUniforms&) override { return true; }
    void renderPass(const GpuViewport&, const std::array<double, 4>&, std::span<const GpuDraw>) override {}
};

double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// CPU seconds of one bare 65536-point transform, measured in the same run.
double bareFFTSeconds() {
    FFTProcessor fft(65536);
    std::vector<float> iq(2 * 65536, 0.01f);
    fft.processIQ(iq.data(), 65536, WindowType::hann);
    const double t0 = cpuSeconds();
    for (int i = 0; i < 50; ++i) benchmark::DoNotOptimize(fft.processIQ(iq.data(), 65536, WindowType::hann));
    return (cpuSeconds() - t0) / 50;
}

std::vector<int16_t> noiseBlock(size_t complexSamples) {
    std::mt19937 rng(1);
    std::normal_distribution<float> n(0, 3000);
    std::vector<int16_t> v(2 * complexSamples);
    for (auto& x : v) x = static_cast<int16_t>(n(rng));
    return v;
}

// FFT 65536, 50 % overlap, 4 rows per frame, a 2 MS/s source (33,333 new samples per frame).
void BM_ComputePassFrame(benchmark::State& st) {
    const bmtest::TempDir scratch;  // the settings, removed with whatever the run left in it
    const std::string& dir = scratch.path();
    DefaultsStore store(dir + "/settings.json");
    AppState app(store);
    app.fftSize = 65536;
    app.fftOverlap = 50;
    app.waterfallSpeed = WaterfallSpeed::medium;
    app.sampleRate = 2000000;
    app.source = SourceType::tesmer;
    IQRingBuffer ring(1 << 22);
    auto gpu = std::make_unique<NullGpu>();
    NullGpu* counter = gpu.get();
    DisplayEngine engine(std::move(gpu));
    engine.setup(1400);
    engine.activeRingBufferHook = [&](const AppState&) { return &ring; };
    const auto perFrame = noiseBlock(33333);
    // Start with enough backlog for every transform a frame asks for.
    for (int i = 0; i < 12; ++i) ring.writeIQ(perFrame.data(), static_cast<int64_t>(perFrame.size()));
    uint64_t transforms = 0;
    double cpu = 0;
    ++engine.frameCounter;  // the first frame settles the FFT size and source
    engine.runComputePass(app);
    for (auto _ : st) {
        st.PauseTiming();
        for (int i = 0; i < 9; ++i) ring.writeIQ(perFrame.data(), static_cast<int64_t>(perFrame.size()));
        const uint64_t before = counter->rows;
        st.ResumeTiming();
        const double t0 = cpuSeconds();
        ++engine.frameCounter;
        engine.runComputePass(app);
        cpu += cpuSeconds() - t0;
        transforms += counter->rows - before;
    }
    // Everything but the FFTs (reading, windowing, traces, decimation) should stay small:
    // the ratio of a frame's CPU time to its transforms done bare is the figure to watch.
    const double bare = bareFFTSeconds();
    st.counters["transforms_per_frame"] = static_cast<double>(transforms) / static_cast<double>(st.iterations());
    st.counters["ratio_to_bare_fft"] = transforms ? cpu / (static_cast<double>(transforms) * bare) : 0;
}
BENCHMARK(BM_ComputePassFrame)->Unit(benchmark::kMillisecond);

void BM_BareFFT65536(benchmark::State& st) {
    FFTProcessor fft(65536);
    std::vector<float> iq(2 * 65536);
    std::mt19937 rng(2);
    std::normal_distribution<float> n(0, 0.1f);
    for (auto& x : iq) x = n(rng);
    for (auto _ : st) benchmark::DoNotOptimize(fft.processIQ(iq.data(), 65536, WindowType::hann));
}
BENCHMARK(BM_BareFFT65536)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bm
