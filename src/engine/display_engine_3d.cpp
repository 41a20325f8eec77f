// The 3-D terrain and spherical dome passes of the display engine. The terrain and dome meshes
// come from vertex numbers in the shaders; here only the constant blocks and counts are made.

#include "engine/camera.h"
#include "engine/display_engine.h"
#include "state/app_state.h"

#include <algorithm>

namespace bm {
namespace {

uint32_t lightModeValue(AppState::Int mode) { return static_cast<uint32_t>(std::clamp<AppState::Int>(mode, 0, 4)); }

}  // namespace

std::vector<GpuDraw> DisplayEngine::waterfall3DDraws(const AppState& a, int w, int h) const {
    std::vector<GpuDraw> draws;
    auto has = [&](GpuPipeline p) { return gpu_ && gpu_->hasPipeline(p); };
    if (!isSetUp || w < 1 || h < 1 || !has(GpuPipeline::waterfall3D) || !waterfallTextureExists) return draws;
    const float aspect = static_cast<float>(w) / static_cast<float>(h);
    const Float4x4 viewProj = wf3DViewProjMatrix(a, aspect);
    const Float3 eye = wf3DEye(a);

    Waterfall3DUniforms u;
    u.viewProj = viewProj;
    u.dbMin = a.waterfallDbMin();
    u.dbMax = a.waterfallDbMax();
    u.heightScale = a.wf3DHeightScale.get();
    u.writeRow = waterfallWriteRow;
    u.textureHeight = waterfallHeight;
    u.historyDepth = static_cast<uint32_t>(AppState::wf3DHistoryDepth);
    u.gridCols = wf3DGridCols;
    u.gridRows = wf3DGridRows;
    u.activeRows = waterfallRowsWritten;
    u.lightMode = lightModeValue(a.wf3DLightMode.get());
    u.pad1 = 0;
    u.cameraEye = {eye.x, eye.y, eye.z, 0};
    GpuDraw terrain{GpuPipeline::waterfall3D, GpuBuffer::none, GpuPrimitive::triangles, 0,
                    (wf3DGridCols - 1) * (wf3DGridRows - 1) * 6};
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
    u.gridCols = static_cast<uint32_t>(AppState::sphereGridCols);
    u.gridRows = static_cast<uint32_t>(AppState::sphereGridRows);
    u.activeRows = waterfallRowsWritten;
    u.lightMode = lightModeValue(a.sphereLightMode.get());
    u.sideMode = 0;
    u.cameraEye = {eye.x, eye.y, eye.z, 0};
    // The columns close around the ring: all of them are used.
    const int vertexCount = static_cast<int>(AppState::sphereGridCols * (AppState::sphereGridRows - 1) * 6);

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

void DisplayEngine::renderWaterfall3D(const GpuViewport& viewport, const AppState& appState) {
    if (!isSetUp || viewport.width < 1 || viewport.height < 1 || !gpu_) return;
    const auto draws = waterfall3DDraws(appState, viewport.width, viewport.height);
    gpu_->renderDepthPass(GpuDepthTarget::waterfall3D, viewport, waterfall3DClearColor, draws);
}

void DisplayEngine::renderSphericalWF(const GpuViewport& viewport, const AppState& appState) {
    if (!isSetUp || viewport.width < 1 || viewport.height < 1 || !gpu_) return;
    const auto draws = sphericalWFDraws(appState, viewport.width, viewport.height);
    gpu_->renderDepthPass(GpuDepthTarget::sphericalWF, viewport, waterfall3DClearColor, draws);
}

}  // namespace bm
