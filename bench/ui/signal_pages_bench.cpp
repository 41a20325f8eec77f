// Per-frame CPU work of the signal pages: one audio waterfall row (512 × 400, one memory move),
// the 256 × 256 sky picture the XCORR view rebuilds at most 15 times a second, and the IQ page's
// three plots of 1024 smoothed points, and its waveform and phase panes composed into pictures
// on the CPU at the window's sizes, on this thread alone and with helper threads.
#include "engine/colormap_cache.h"
#include "engine/display_engine.h"
#include "engine/work_helpers.h"
#include "ui/signal_pages/iq_model.h"
#include "ui/signal_pages/plot_picture.h"
#include "ui/signal_pages/waterfall_bitmap.h"
#include "ui/signal_pages/xcorr_model.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

namespace bm::signal_pages {
namespace {

void BM_AudioWaterfallRow(benchmark::State& state) {
    WaterfallBitmap b(512, 400);
    std::vector<float> spectrum(256);
    for (std::size_t k = 0; k < spectrum.size(); ++k) spectrum[k] = -80.0f + static_cast<float>(k % 70);
    const ColormapTable& lut = *colormapColors(ColormapType::magma);
    for (auto _ : state) {
        b.addRow(spectrum, lut, -80, -10);
        benchmark::DoNotOptimize(b.pixels().data());
    }
}
BENCHMARK(BM_AudioWaterfallRow);

void BM_SkyBitmap(benchmark::State& state) {
    constexpr int g = DisplayEngine::xcorrGridSize;
    std::vector<float> image(static_cast<std::size_t>(g * g));
    for (int k = 0; k < g * g; ++k) image[static_cast<std::size_t>(k)] = 0.001f + std::fabs(std::sin(0.01f * static_cast<float>(k)));
    std::vector<std::uint8_t> bitmap;
    for (auto _ : state) {
        buildSkyBitmap(image, g, 30, bitmap);
        benchmark::DoNotOptimize(bitmap.data());
    }
}
BENCHMARK(BM_SkyBitmap);

void BM_IQPlots(benchmark::State& state) {
    IQData d;
    for (int k = 0; k < 1024; ++k) {
        d.i.push_back(std::cos(0.1f * static_cast<float>(k)));
        d.q.push_back(std::sin(0.1f * static_cast<float>(k)));
    }
    d.n = 1024;
    const ColormapTable& lut = *colormapColors(ColormapType::magma);
    for (auto _ : state) {
        IQData s = d;
        s.i = smoothFilter(s.i, 9);
        s.q = smoothFilter(s.q, 9);
        benchmark::DoNotOptimize(iqWaveform(s, 1200, 150).paths.size());
        benchmark::DoNotOptimize(iqConstellation(s, 600, 250, lut).circles.size());
        benchmark::DoNotOptimize(iqPhase(s, 600, 250).paths.size());
    }
}
BENCHMARK(BM_IQPlots);

// A raw WFM signal as the page gets it: a unit carrier whose phase jumps most of a turn a
// sample, so both traces swing over the whole height between neighbouring points.
IQData wfmLike() {
    IQData d;
    float phase = 0;
    for (int k = 0; k < 1024; ++k) {
        phase += 2.3f + 0.9f * std::sin(0.02f * static_cast<float>(k));
        d.i.push_back(0.9f * std::cos(phase));
        d.q.push_back(0.9f * std::sin(phase));
    }
    d.n = 1024;
    return d;
}

// Args: window width, height, helper threads.
void BM_IQPictures(benchmark::State& state) {
    const IQData d = wfmLike();
    const IQLayout l = iqLayout({0, 30, static_cast<double>(state.range(0)), static_cast<double>(state.range(1)) - 30});
    const Scene wave = iqWaveform(d, l.waveform.w, l.waveform.h), phase = iqPhase(d, l.phase.w, l.phase.h);
    const int threads = static_cast<int>(state.range(2));
    std::unique_ptr<WorkHelpers> helpers = threads > 0 ? std::make_unique<WorkHelpers>(threads) : nullptr;
    PlotPicture a, b;
    a.resize(static_cast<int>(std::round(l.waveform.w)), static_cast<int>(std::round(l.waveform.h)));
    b.resize(static_cast<int>(std::round(l.phase.w)), static_cast<int>(std::round(l.phase.h)));
    for (auto _ : state) {
        composeScene(a, wave, 0, 0, 1, helpers.get());
        composeScene(b, phase, 0, 0, 1, helpers.get());
        benchmark::DoNotOptimize(a.bgra());
        benchmark::DoNotOptimize(b.bgra());
    }
}
BENCHMARK(BM_IQPictures)
    ->Args({1400, 900, 0})
    ->Args({1920, 1080, 0})
    ->Args({3840, 2160, 0})
    ->Args({3840, 2160, 1})
    ->Args({3840, 2160, 3})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bm::signal_pages
