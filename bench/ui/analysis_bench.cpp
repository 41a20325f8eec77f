// The analysis pages' per-update work: one range-time column (a scroll of the 500 × 4096
// picture and 4096 pixels) per chirp profile, and one 256-pixel row of the small waterfalls.
#include "engine/colormap_cache.h"
#include "ui/analysis/aux_column.h"
#include "ui/analysis/chirp_rti.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace bm {
namespace {

void BM_ChirpRTIColumn(benchmark::State& state) {
    ChirpRTIBitmap bitmap([] { return 0.0; }, [] { return 0.0; });
    const auto lut = colormapColors(ColormapType::magma);
    std::vector<float> profile(static_cast<std::size_t>(state.range(0)));
    for (std::size_t i = 0; i < profile.size(); ++i) profile[i] = static_cast<float>(-60 + 40 * std::sin(0.01 * static_cast<double>(i)));
    for (auto _ : state) bitmap.addColumn(profile, *lut, -40, 20, 0, 1000, 1);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChirpRTIColumn)->Arg(15625)->Arg(125000);

void BM_AudioWaterfallRow(benchmark::State& state) {
    AudioWaterfallBitmap bitmap;
    const auto lut = colormapColors(ColormapType::magma);
    std::vector<float> spectrum(256, -50);
    for (auto _ : state) bitmap.addRow(spectrum, *lut, -80, -10);
}
BENCHMARK(BM_AudioWaterfallRow);

}  // namespace
}  // namespace bm

