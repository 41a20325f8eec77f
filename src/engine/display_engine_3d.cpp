// The 3-D terrain and spherical dome passes of the display engine. The terrain and dome meshes
// come from grid-point numbers in the shaders; here only their grid, the constant blocks and the
// counts are made.

#include "engine/camera.h"
#include "engine/display_engine.h"
#include "platform/log.h"
#include "state/app_state.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace bm {
namespace {

uint32_t lightModeValue(AppState::Int mode) { return static_cast<uint32_t>(std::clamp<AppState::Int>(mode, 0, 4)); }

Float3 terrainFloorPoint(float u, float v) { return {u * 2.0f - 1.0f, 0.0f, 1.0f - 2.0f * v}; }

}  // namespace

DisplayEngine::MeshGrid DisplayEngine::MeshGrid::even(int cols, int rows, bool closedRing) {
    MeshGrid g{cols, rows, {}, {}, {}};
    const int colSteps = closedRing ? cols : cols - 1;
    for (int c = 0; c < cols; ++c) g.u.push_back(static_cast<float>(c) / static_cast<float>(std::max(colSteps, 1)));
    for (int r = 0; r < rows; ++r) g.v.push_back(static_cast<float>(r) / static_cast<float>(std::max(rows - 1, 1)));
    return g;
}

namespace {

// Points along an open line (0 … 1) from the pixels a unit of it spans in each of n equal
// intervals: `steps` steps, each covering as many pixels as the next.
std::vector<float> evenOnPanePoints(const std::vector<double>& perUnit, int steps) {
    const int n = static_cast<int>(perUnit.size());
    std::vector<double> upTo(n + 1, 0.0);
    for (int i = 0; i < n; ++i) upTo[i + 1] = upTo[i] + perUnit[i] / n;
    std::vector<float> at;
    int i = 0;
    for (int k = 0; k <= steps; ++k) {
        const double want = upTo[n] * k / steps;
        while (i < n - 1 && upTo[i + 1] < want) ++i;
        const double within = std::clamp((want - upTo[i]) / (upTo[i + 1] - upTo[i]), 0.0, 1.0);
        at.push_back(static_cast<float>((i + within) / n));
    }
    at.back() = 1.0f;
    return at;
}

}  // namespace

DisplayEngine::MeshGrid DisplayEngine::fitMeshGrid(const Float4x4& viewProj,
                                                   const std::function<Float3(float, float)>& surface,
                                                   const MeshGrid& full, bool closedRing, int w, int h) {
    // The surface sampled coarsely and projected to pixels; the longest step on the pane in each
    // interval gives the most pixels one unit of u (and of v) spans there.
    constexpr int n = 32;
    struct Pixel {
        double x = 0, y = 0;
    };
    std::array<std::array<Pixel, n + 1>, n + 1> px{};
    for (int i = 0; i <= n; ++i) {
        for (int j = 0; j <= n; ++j) {
            const Float4 c = transform(viewProj, surface(float(i) / n, float(j) / n));
            // At or behind the camera plane the density has no bound: the full grid.
            if (!(c.w > CameraConstants::nearZ * 0.5f)) return full;
            px[i][j] = {(c.x / c.w * 0.5 + 0.5) * w, (0.5 - c.y / c.w * 0.5) * h};
        }
    }
    auto onPane = [&](Pixel a, Pixel b) {
        return std::max(a.x, b.x) >= 0 && std::min(a.x, b.x) <= w && std::max(a.y, b.y) >= 0 && std::min(a.y, b.y) <= h;
    };
    // perUAlong: the most pixels a unit of u spans along each sampled v.
    std::vector<double> perU(n, 0.0), perV(n, 0.0), perUAlong(n + 1, 0.0);
    for (int i = 0; i <= n; ++i) {
        for (int j = 0; j <= n; ++j) {
            if (i < n && onPane(px[i][j], px[i + 1][j])) {
                const double along = std::hypot(px[i + 1][j].x - px[i][j].x, px[i + 1][j].y - px[i][j].y) * n;
                perU[i] = std::max(perU[i], along);
                perUAlong[j] = std::max(perUAlong[j], along);
            }
            if (j < n && onPane(px[i][j], px[i][j + 1]))
                perV[j] = std::max(perV[j], std::hypot(px[i][j + 1].x - px[i][j].x, px[i][j + 1].y - px[i][j].y) * n);
        }
    }
    const double mostPerU = *std::max_element(perU.begin(), perU.end());
    const double mostPerV = *std::max_element(perV.begin(), perV.end());
    // One step of the grid every two pixels where it is densest.
    const double colSteps = std::ceil(mostPerU / 2), rowSteps = std::ceil(mostPerV / 2);
    int cols = static_cast<int>(std::min<double>(full.cols, closedRing ? colSteps : colSteps + 1));
    int rows = static_cast<int>(std::min<double>(full.rows, rowSteps + 1));
    cols = std::min(full.cols, std::max(cols, 16));
    rows = std::min(full.rows, std::max(rows, 8));
    MeshGrid g = cols == full.cols && rows == full.rows ? full : MeshGrid::even(cols, rows, closedRing);
    if (mostPerV <= 0) return g;
    // The rows a step of two pixels apart all along, no closer than the full grid's, and no
    // farther than four times the densest step (an interval seen edge on or off the pane keeps
    // some rows: its triangles must not cut across what is shown).
    const double fewest = std::min(mostPerV / 8, static_cast<double>(full.rows - 1));
    double sum = 0;
    for (double& p : perV) {
        p = std::clamp(p / 2, fewest, static_cast<double>(full.rows - 1));
        sum += p;
    }
    const int evenRowSteps = std::max(static_cast<int>(std::ceil(sum / n)), 7);
    g.rows = std::min(evenRowSteps + 1, full.rows);
    g.v = g.rows < full.rows ? evenOnPanePoints(perV, evenRowSteps) : full.v;
    // A row takes every 2nd or 4th column where those still stand no more than two pixels
    // apart (as the rows do), keeping at least 16 of them.
    const int colIntervals = closedRing ? g.cols : g.cols - 1;
    std::vector<int> steps(g.rows, 1);
    for (int r = 0; r < g.rows; ++r) {
        const int j = std::clamp(static_cast<int>(g.v[r] * n), 0, n - 1);
        const double perColumn = std::max(perUAlong[j], perUAlong[j + 1]) / colIntervals;
        while (steps[r] < 4 && steps[r] * 2 * perColumn <= 2 && colIntervals / (steps[r] * 2) >= 16) steps[r] *= 2;
    }
    if (std::any_of(steps.begin(), steps.end(), [](int s) { return s > 1; })) g.colStep = std::move(steps);
    return g;
}

// A 1920 x 1080 window's page (1790 x 647) drawn whole held 24 fps on WATERFALL 3D on that
// machine, drawn at this many 42 (loaded alike); a 3840 x 2160 window's page (3710 x 1727)
// cost the main thread 55-75 ms a frame drawn whole (bench_render_3d BM_ThreeDPage).
const int DisplayEngine::softwareThreeDPixels = 600'000;

// The dome at 1920 x 1080 drawn at 600,000 pixels: main thread 8.7 ms a frame, the terrain's
// 7.1; at 450,000 about the terrain's (bench_render_3d BM_ThreeDPage). The default window's
// page (593,090 pixels) is drawn whole either way.
const int DisplayEngine::softwareDomePixels = 450'000;

namespace {
// The pixels a pane past the cap is drawn at: the dome at its own cap where it has one below the terrain's.
int sceneCap(int threeDPixelCap, int domePixelCap, bool dome) {
    return dome && domePixelCap > 0 ? std::min(domePixelCap, threeDPixelCap) : threeDPixelCap;
}
}  // namespace

GpuSceneSize DisplayEngine::threeDSceneSize(int w, int h, bool dome) const {
    if (w < 1 || h < 1 || threeDPixelCap < 1 || static_cast<int64_t>(w) * h <= threeDPixelCap) return {w, h};
    const int cap = sceneCap(threeDPixelCap, domePixelCap, dome);
    const double scale = std::sqrt(static_cast<double>(cap) / (static_cast<double>(w) * h));
    return {std::max(1, static_cast<int>(std::lround(w * scale))), std::max(1, static_cast<int>(std::lround(h * scale)))};
}

const DisplayEngine::MeshGrid& DisplayEngine::fittedGrid(GridMemo& memo, const Float4x4& viewProj, float surface, int w,
                                                         int h, GpuSceneSize scene,
                                                         const std::function<MeshGrid()>& fit) const {
    if (!memo.valid || std::memcmp(&memo.viewProj, &viewProj, sizeof viewProj) != 0 ||
        std::memcmp(&memo.surface, &surface, sizeof surface) != 0 || memo.w != w || memo.h != h ||
        memo.sceneW != scene.width || memo.sceneH != scene.height) {
        memo.grid = fit();
        memo.viewProj = viewProj;
        memo.surface = surface;
        memo.w = w;
        memo.h = h;
        memo.sceneW = scene.width;
        memo.sceneH = scene.height;
        memo.valid = true;
    }
    return memo.grid;
}

DisplayEngine::MeshGrid DisplayEngine::waterfall3DGrid(const AppState& a, int w, int h) const {
    if (!fitMeshesToPane || w < 1 || h < 1) return MeshGrid::even(wf3DGridCols, wf3DGridRows, false);
    const GpuSceneSize scene = threeDSceneSize(w, h);
    const Float4x4 viewProj = wf3DViewProjMatrix(a, static_cast<float>(w) / static_cast<float>(h));
    return fittedGrid(terrainGridMemo_, viewProj, 0, w, h, scene, [&] {
        return fitMeshGrid(viewProj, terrainFloorPoint, MeshGrid::even(wf3DGridCols, wf3DGridRows, false), false,
                           scene.width, scene.height);
    });
}

DisplayEngine::MeshGrid DisplayEngine::sphericalWFGrid(const AppState& a, int w, int h) const {
    const auto full = [] {
        return MeshGrid::even(static_cast<int>(AppState::sphereGridCols), static_cast<int>(AppState::sphereGridRows),
                              true);
    };
    if (!fitMeshesToPane || w < 1 || h < 1) return full();
    const float poleDeg = a.spherePoleDeg.get();
    const float top = 0.5f * CameraConstants::pi - poleDeg * CameraConstants::pi / 180.0f;
    auto dome = [top](float u, float v) {
        const float theta = 2.0f * CameraConstants::pi * (u - 0.5f), phi = v * top;
        return Float3{std::cos(phi) * std::sin(theta), std::sin(phi), std::cos(phi) * std::cos(theta)};
    };
    const GpuSceneSize scene = threeDSceneSize(w, h, /*dome=*/true);
    const Float4x4 viewProj = sphereViewProjMatrix(a, static_cast<float>(w) / static_cast<float>(h));
    return fittedGrid(domeGridMemo_, viewProj, poleDeg, w, h, scene,
                      [&] { return fitMeshGrid(viewProj, dome, full(), true, scene.width, scene.height); });
}

std::vector<GpuDraw> DisplayEngine::waterfall3DDraws(const AppState& a, int w, int h) const {
    std::vector<GpuDraw> draws;
    auto has = [&](GpuPipeline p) { return gpu_ && gpu_->hasPipeline(p); };
    if (!isSetUp || w < 1 || h < 1 || !has(GpuPipeline::waterfall3D) || !waterfallTextureExists) return draws;
    const float aspect = static_cast<float>(w) / static_cast<float>(h);
    const Float4x4 viewProj = wf3DViewProjMatrix(a, aspect);
    const Float3 eye = wf3DEye(a);
    // The dots keep their size on the pane when the scene is drawn smaller and scaled up.
    const float sceneScale = static_cast<float>(threeDSceneSize(w, h).width) / static_cast<float>(w);

    Waterfall3DUniforms u;
    u.viewProj = viewProj;
    u.dbMin = a.waterfallDbMin();
    u.dbMax = a.waterfallDbMax();
    u.heightScale = a.wf3DHeightScale.get();
    u.writeRow = waterfallWriteRow;
    u.textureHeight = waterfallHeight;
    u.historyDepth = static_cast<uint32_t>(AppState::wf3DHistoryDepth);
    const MeshGrid grid = waterfall3DGrid(a, w, h);
    u.gridCols = static_cast<uint32_t>(grid.cols);
    u.gridRows = static_cast<uint32_t>(grid.rows);
    u.activeRows = waterfallRowsWritten;
    u.lightMode = lightModeValue(a.wf3DLightMode.get());
    u.pad1 = 0;
    u.cameraEye = {eye.x, eye.y, eye.z, 0};
    GpuDraw terrain{GpuPipeline::waterfall3D, GpuBuffer::none, GpuPrimitive::triangles, 0,
                    (grid.cols - 1) * (grid.rows - 1) * 6};
    terrain.setConstants(u);
    terrain.depth = GpuDepth::testWrite;
    draws.push_back(terrain);

    if (a.wf3DDemodMarkerOn.get() && a.demodMode.get() != DemodMode::off && has(GpuPipeline::demodDots3D)) {
        const double half = a.span.get() / 2;
        const float lo = static_cast<float>((a.demodPassbandLow() - a.centerFrequency.get()) / half);
        const float hi = static_cast<float>((a.demodPassbandHigh() - a.centerFrequency.get()) / half);
        if (!(hi <= -1.0f || lo >= 1.0f)) {
            Floor3DUniforms f;
            f.viewProj = viewProj;
            f.color = toFloat4(a.demodFreqColor.get().withAlpha(0.95f));
            f.xMin = std::max(lo, -1.0f);
            f.xMax = std::min(hi, 1.0f);
            f.divisions = 0;
            f.yOffset = 0.003f;
            f.pointSize = 9.0f * sceneScale;
            GpuDraw d{GpuPipeline::demodDots3D, GpuBuffer::none, GpuPrimitive::points, 0, 2};
            d.setConstants(f);
            d.depth = GpuDepth::testOnly;
            draws.push_back(d);
        }
    }
    if (a.wf3DFreqMarkersOn.get() && has(GpuPipeline::floorDots3D)) {
        const int n = std::max<AppState::Int>(a.numDivisions.get(), 0);
        Floor3DUniforms f;
        f.viewProj = viewProj;
        f.divisions = static_cast<uint32_t>(n);
        f.yOffset = 0.002f;
        f.pointSize = 7.0f * sceneScale;
        GpuDraw d{GpuPipeline::floorDots3D, GpuBuffer::none, GpuPrimitive::points, 0, n + 1};
        d.setConstants(f);
        d.depth = GpuDepth::testOnly;
        draws.push_back(d);
    }
    return draws;
}

std::vector<GpuDraw> DisplayEngine::sphericalWFDraws(const AppState& a, int w, int h) const {
    std::vector<GpuDraw> draws;
    auto has = [&](GpuPipeline p) { return gpu_ && gpu_->hasPipeline(p); };
    if (!isSetUp || w < 1 || h < 1 || !has(GpuPipeline::sphericalWF) || !waterfallTextureExists) return draws;
    const float aspect = static_cast<float>(w) / static_cast<float>(h);
    const Float3 eye = sphereEye(a);

    SphericalWFUniforms u;
    u.viewProj = sphereViewProjMatrix(a, aspect);
    u.dbMin = a.waterfallDbMin();
    u.dbMax = a.waterfallDbMax();
    u.heightScale = a.sphereHeightScale.get();
    u.poleRad = a.spherePoleDeg.get() * 3.1415925f / 180.0f;
    u.farAlpha = 0;
    u.writeRow = waterfallWriteRow;
    u.textureHeight = waterfallHeight;
    u.historyDepth = static_cast<uint32_t>(AppState::sphereHistoryDepth);
    const MeshGrid grid = sphericalWFGrid(a, w, h);
    u.gridCols = static_cast<uint32_t>(grid.cols);
    u.gridRows = static_cast<uint32_t>(grid.rows);
    u.activeRows = waterfallRowsWritten;
    u.lightMode = lightModeValue(a.sphereLightMode.get());
    u.sideMode = 0;
    u.cameraEye = {eye.x, eye.y, eye.z, 0};
    // The columns close around the ring: all of them are used.
    const int vertexCount = grid.cols * (grid.rows - 1) * 6;

    if (a.sphereShowInterior.get() && has(GpuPipeline::sphericalWFInterior)) {
        u.sideMode = 1;
        u.farAlpha = AppState::sphereInteriorAlpha;
        GpuDraw inside{GpuPipeline::sphericalWFInterior, GpuBuffer::none, GpuPrimitive::triangles, 0, vertexCount};
        inside.setConstants(u);
        inside.depth = GpuDepth::testOnly;
        draws.push_back(inside);
        u.sideMode = 0;  // farAlpha keeps the interior's opacity: the outside leaves the far half to it
    }
    GpuDraw outside{GpuPipeline::sphericalWF, GpuBuffer::none, GpuPrimitive::triangles, 0, vertexCount};
    outside.setConstants(u);
    outside.depth = GpuDepth::testWrite;
    draws.push_back(outside);
    return draws;
}

GpuSceneSize DisplayEngine::threeDPassScene(const GpuViewport& viewport, bool dome) {
    const GpuSceneSize scene = threeDSceneSize(viewport.width, viewport.height, dome);
    if (!scaledSceneLogged_ && (scene.width != viewport.width || scene.height != viewport.height)) {
        scaledSceneLogged_ = true;
        logf("Brindlemoor: 3-D pages of more than {} pixels are drawn at that many and scaled up (the dome at {}; "
             "software rasteriser): {} × {} drawn at {} × {}",
             threeDPixelCap, sceneCap(threeDPixelCap, domePixelCap, true),
             viewport.width, viewport.height, scene.width, scene.height);
    }
    return scene;
}

void DisplayEngine::renderWaterfall3D(const GpuViewport& viewport, const AppState& appState) {
    if (!isSetUp || viewport.width < 1 || viewport.height < 1 || !gpu_) return;
    const auto draws = waterfall3DDraws(appState, viewport.width, viewport.height);
    const MeshGrid grid = waterfall3DGrid(appState, viewport.width, viewport.height);
    gpu_->writeMeshPoints(GpuDepthTarget::waterfall3D, grid.u, grid.v, grid.colStep);
    gpu_->renderDepthPass(GpuDepthTarget::waterfall3D, viewport, threeDPassScene(viewport, false), waterfall3DClearColor,
                          draws);
}

void DisplayEngine::renderSphericalWF(const GpuViewport& viewport, const AppState& appState) {
    if (!isSetUp || viewport.width < 1 || viewport.height < 1 || !gpu_) return;
    const auto draws = sphericalWFDraws(appState, viewport.width, viewport.height);
    const MeshGrid grid = sphericalWFGrid(appState, viewport.width, viewport.height);
    gpu_->writeMeshPoints(GpuDepthTarget::sphericalWF, grid.u, grid.v, grid.colStep);
    gpu_->renderDepthPass(GpuDepthTarget::sphericalWF, viewport, threeDPassScene(viewport, true), waterfall3DClearColor,
                          draws);
}

}  // namespace bm
