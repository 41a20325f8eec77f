// The terrain's and the dome's meshes worked out on the CPU (what a software rasteriser does in
// place of the terrain kernels) from a full history of 1,024 rows of 1,400 texels, for the grids
// the mesh fit gives the program's 3-D pane in its default window (1400 × 467) and a 1400 × 900
// pane (as the frame benchmarks draw). Each call works the whole mesh out, as after every new
// history row. No GL.
#include "engine/display_engine.h"
#include "engine/terrain_mesh.h"
#include "platform/defaults_store.h"
#include "platform/dispatch.h"
#include "state/app_state.h"
#include "support/program.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace bm {
namespace {

constexpr int kHistoryWidth = 1400, kTextureRows = 1024;

struct Scene {
    Scene() : store(dir.path() + "/settings.json"), state(store) {
        engine.fitMeshesToPane = true;
        // Relief with a few carriers, as the frame benchmarks' history.
        for (int r = 0; r < kTextureRows; ++r)
            for (int x = 0; x < kHistoryWidth; ++x)
                texels[static_cast<size_t>(r) * kHistoryWidth + static_cast<size_t>(x)] =
                    -95.0f + 5.0f * std::sin(0.37f * static_cast<float>(x) + static_cast<float>(r)) +
                    ((x % 230) < 4 ? 70.0f : 0.0f);
    }
    ~Scene() { MainQueue::shared().clear(); }
    bmtest::TempDir dir;
    DefaultsStore store;
    AppState state;
    DisplayEngine engine{nullptr};
    std::vector<float> texels = std::vector<float>(static_cast<size_t>(kHistoryWidth) * kTextureRows);
};

Scene& scene() {
    static Scene s;
    return s;
}

// mesh 0: the terrain, 1: the dome; pane 0: the program's default, 1: 1400 × 900.
void BM_WorkTerrainMesh(benchmark::State& st) {
    Scene& s = scene();
    const bool dome = st.range(0) != 0;
    const int w = 1400, h = st.range(1) != 0 ? 900 : 467;
    const AppState& a = s.state;
    const DisplayEngine::MeshGrid g = dome ? s.engine.sphericalWFGrid(a, w, h) : s.engine.waterfall3DGrid(a, w, h);
    // The constants and points as the GL back end hands them over, the history gone around
    // the texture.
    TerrainLevelsUniforms u;
    u.dbMin = a.waterfallDbMin();
    u.dbMax = a.waterfallDbMax();
    u.writeRow = 300;
    u.textureHeight = kTextureRows;
    u.historyDepth = static_cast<uint32_t>(dome ? AppState::sphereHistoryDepth : AppState::wf3DHistoryDepth);
    u.gridCols = static_cast<uint32_t>(g.cols);
    u.gridRows = static_cast<uint32_t>(g.rows);
    u.activeRows = 5000;
    u.colDivisions = static_cast<uint32_t>(dome ? g.cols : g.cols - 1);
    u.rowDivisions = static_cast<uint32_t>(g.rows - 1);
    u.wrapCols = dome ? 1 : 0;
    u.heightScale = dome ? a.sphereHeightScale.get() : a.wf3DHeightScale.get();
    u.poleRad = dome ? a.spherePoleDeg.get() * 3.1415925f / 180.0f : 0.0f;
    std::vector<float> points = g.u;
    points.insert(points.end(), g.v.begin(), g.v.end());
    std::vector<int> rowsOn(5, 0);
    for (int r = 0; r < g.rows; ++r) {
        const int k = g.colStep.empty() ? 1 : std::clamp(g.colStep[static_cast<size_t>(r)], 1, 4);
        points.push_back(static_cast<float>(k));
        ++rowsOn[static_cast<size_t>(k)];
    }
    TerrainMeshImages images;  // kept from call to call, as the GL back end keeps its own
    for (auto _ : st) {
        workTerrainMesh(u, points, {s.texels, kHistoryWidth, kTextureRows}, images);
        benchmark::DoNotOptimize(images.surface.data());
        benchmark::ClobberMemory();
    }
    st.SetLabel("grid " + std::to_string(g.cols) + " x " + std::to_string(g.rows) + ", rows on steps 1/2/4: " +
                std::to_string(rowsOn[1]) + "/" + std::to_string(rowsOn[2]) + "/" + std::to_string(rowsOn[4]));
}
BENCHMARK(BM_WorkTerrainMesh)
    ->ArgNames({"dome", "pane900"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace bm
