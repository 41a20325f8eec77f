// Per-frame CPU work of the signal pages: one audio waterfall row (512 × 400, one memory move),
// the 256 × 256 sky picture the XCORR view rebuilds at most 15 times a second, and the IQ page's
// three plots of 1024 smoothed points.
#include "engine/colormap_cache.h"
#include "engine/display_engine.h"
#include "ui/signal_pages/iq_model.h"
#include "ui/signal_pages/waterfall_bitmap.h"
#include "ui/signal_pages/xcorr_model.h"

#include <benchmark/benchmark.h>

#include <cmath>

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

}  // namespace
}  // namespace bm::signal_pages
