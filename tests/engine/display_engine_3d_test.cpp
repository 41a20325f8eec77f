// The draws of the 3-D terrain and the spherical dome passes, recorded without a GPU.
#include "engine/display_engine.h"
#include "engine/mesh_triangles.h"
#include "engine/recording_gpu.h"
#include "platform/defaults_store.h"
#include "platform/dispatch.h"
#include "state/app_state.h"
#include "support/log_capture.h"
#include "support/program.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>

namespace bm {
namespace {

class Engine3DTest : public ::testing::Test {
protected:
    Engine3DTest() : store_(dir_.path() + "/settings.json"), a(store_) {
        auto gpu = std::make_unique<RecordingGpu>();
        gpu_ = gpu.get();
        engine_ = std::make_unique<DisplayEngine>(std::move(gpu));
        engine_->setup(300);
    }
    ~Engine3DTest() override { MainQueue::shared().clear(); }
    const GpuDraw* find(GpuPipeline p) const {
        for (const auto& d : gpu_->lastDepthDraws)
            if (d.pipeline == p) return &d;
        return nullptr;
    }
    // An engine set up as engine_ is, on a GPU that says it is a software rasteriser.
    struct SoftwareEngine {
        RecordingGpu* gpu;
        std::unique_ptr<DisplayEngine> engine;
    };
    static SoftwareEngine softwareEngine() {
        auto gpu = std::make_unique<RecordingGpu>();
        gpu->software = true;
        RecordingGpu* raw = gpu.get();
        auto engine = std::make_unique<DisplayEngine>(std::move(gpu));
        engine->setup(300);
        return {raw, std::move(engine)};
    }
    bmtest::TempDir dir_;
    DefaultsStore store_;
    AppState a;
    RecordingGpu* gpu_ = nullptr;
    std::unique_ptr<DisplayEngine> engine_;
};

TEST_F(Engine3DTest, TerrainDrawsTheWholeGridWithTheClearColourOfThePass) {
    a.wf3DFreqMarkersOn = false;
    a.wf3DDemodMarkerOn = false;
    engine_->renderWaterfall3D({0, 0, 320, 200}, a);
    ASSERT_EQ(gpu_->depthPasses, 1);
    EXPECT_EQ(gpu_->lastDepthTarget, GpuDepthTarget::waterfall3D);
    EXPECT_EQ(gpu_->lastClear, (std::array<double, 4>{0.018, 0.018, 0.03, 1.0}));
    ASSERT_EQ(gpu_->lastDepthDraws.size(), 1u);
    const GpuDraw& d = gpu_->lastDepthDraws[0];
    EXPECT_EQ(d.vertexCount, 3'136'518);
    EXPECT_EQ(d.depth, GpuDepth::testWrite);
    const auto u = d.constantsAs<Waterfall3DUniforms>();
    EXPECT_EQ(u.textureHeight, 1024u);
    EXPECT_EQ(u.historyDepth, 512u);
    EXPECT_EQ(u.gridCols, 1024u);
    EXPECT_EQ(u.gridRows, 512u);
    EXPECT_FLOAT_EQ(u.heightScale, 0.25f);
    EXPECT_FLOAT_EQ(u.dbMax, a.waterfallDbMax());
}

TEST_F(Engine3DTest, LightModesReachTheShadersClamped) {
    struct Case {
        AppState::Int stored;
        uint32_t shader;
    };
    for (const Case c : {Case{7, 4}, Case{-1, 0}, Case{3, 3}}) {
        a.wf3DLightMode = c.stored;
        a.sphereLightMode = c.stored;
        engine_->renderWaterfall3D({0, 0, 100, 100}, a);
        EXPECT_EQ(find(GpuPipeline::waterfall3D)->constantsAs<Waterfall3DUniforms>().lightMode, c.shader);
        engine_->renderSphericalWF({0, 0, 100, 100}, a);
        EXPECT_EQ(find(GpuPipeline::sphericalWF)->constantsAs<SphericalWFUniforms>().lightMode, c.shader);
    }
}

TEST_F(Engine3DTest, DemodulatorDotsFollowThePassbandAndItsSwitches) {
    a.centerFrequency = 10e6;
    a.span = 2e6;
    a.wf3DFreqMarkersOn = false;
    struct Case {
        const char* name;
        DemodMode mode;
        bool markerOn;
        double demodFreq;
        bool drawn;
        float xMin, xMax;
    };
    // USB: passband from the demodulator frequency upwards (its low cut above 0).
    const Case cases[] = {
        {"off draws nothing", DemodMode::off, true, 10e6, false, 0, 0},
        {"marker switched off", DemodMode::usb, false, 10e6, false, 0, 0},
        // The demodulator is held inside the span: a passband wholly past either edge.
        {"left of the span", DemodMode::lsb, true, 9e6, false, 0, 0},
        {"right of the span", DemodMode::usb, true, 11e6, false, 0, 0},
        {"inside", DemodMode::usb, true, 10e6, true, 0, 0},
    };
    for (const Case& c : cases) {
        a.demodMode = c.mode;
        a.demodLoCut = c.mode == DemodMode::lsb ? -2700.0 : 300.0;
        a.demodHiCut = c.mode == DemodMode::lsb ? -300.0 : 2700.0;
        a.wf3DDemodMarkerOn = c.markerOn;
        a.demodFrequency = c.demodFreq;
        engine_->renderWaterfall3D({0, 0, 100, 100}, a);
        const GpuDraw* d = find(GpuPipeline::demodDots3D);
        EXPECT_EQ(d != nullptr, c.drawn) << c.name;
        if (!d) continue;
        const auto f = d->constantsAs<Floor3DUniforms>();
        EXPECT_EQ(d->vertexCount, 2);
        EXPECT_EQ(d->depth, GpuDepth::testOnly);
        EXPECT_FLOAT_EQ(f.xMin, static_cast<float>((a.demodPassbandLow() - 10e6) / 1e6)) << c.name;
        EXPECT_FLOAT_EQ(f.xMax, static_cast<float>((a.demodPassbandHigh() - 10e6) / 1e6)) << c.name;
        EXPECT_FLOAT_EQ(f.yOffset, 0.003f);
        EXPECT_FLOAT_EQ(f.color.w, 0.95f);
    }
    // Straddling the right edge: clipped to 1.
    a.demodMode = DemodMode::usb;
    a.demodFrequency = 10.999e6;
    engine_->renderWaterfall3D({0, 0, 100, 100}, a);
    ASSERT_NE(find(GpuPipeline::demodDots3D), nullptr);
    EXPECT_FLOAT_EQ(find(GpuPipeline::demodDots3D)->constantsAs<Floor3DUniforms>().xMax, 1.0f);
}

TEST_F(Engine3DTest, DivisionDotsAreOneMoreThanTheDivisions) {
    a.numDivisions = 10;
    engine_->renderWaterfall3D({0, 0, 100, 100}, a);
    const GpuDraw* d = find(GpuPipeline::floorDots3D);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->vertexCount, 11);
    EXPECT_EQ(d->constantsAs<Floor3DUniforms>().divisions, 10u);
    EXPECT_FLOAT_EQ(d->constantsAs<Floor3DUniforms>().yOffset, 0.002f);
    // Terrain first, the dots after it.
    EXPECT_EQ(gpu_->lastDepthDraws.front().pipeline, GpuPipeline::waterfall3D);
}

TEST_F(Engine3DTest, DomeInteriorAddsATranslucentFirstDraw) {
    a.sphereShowInterior = false;
    engine_->renderSphericalWF({0, 0, 200, 100}, a);
    EXPECT_EQ(gpu_->lastDepthTarget, GpuDepthTarget::sphericalWF);
    ASSERT_EQ(gpu_->lastDepthDraws.size(), 1u);
    EXPECT_EQ(gpu_->lastDepthDraws[0].vertexCount, 3'139'584);
    EXPECT_FLOAT_EQ(gpu_->lastDepthDraws[0].constantsAs<SphericalWFUniforms>().farAlpha, 0.0f);

    a.sphereShowInterior = true;
    a.spherePoleDeg = 30.0f;
    engine_->renderSphericalWF({0, 0, 200, 100}, a);
    ASSERT_EQ(gpu_->lastDepthDraws.size(), 2u);
    const auto inside = gpu_->lastDepthDraws[0].constantsAs<SphericalWFUniforms>();
    const auto outside = gpu_->lastDepthDraws[1].constantsAs<SphericalWFUniforms>();
    EXPECT_EQ(gpu_->lastDepthDraws[0].pipeline, GpuPipeline::sphericalWFInterior);
    EXPECT_EQ(gpu_->lastDepthDraws[0].depth, GpuDepth::testOnly);
    EXPECT_EQ(inside.sideMode, 1u);
    EXPECT_FLOAT_EQ(inside.farAlpha, 0.25f);
    EXPECT_EQ(gpu_->lastDepthDraws[1].pipeline, GpuPipeline::sphericalWF);
    EXPECT_EQ(gpu_->lastDepthDraws[1].depth, GpuDepth::testWrite);
    EXPECT_EQ(outside.sideMode, 0u);
    EXPECT_FLOAT_EQ(outside.farAlpha, 0.25f);
    EXPECT_NEAR(outside.poleRad, 0.5235987f, 1e-6);
}

// The most pixels between two neighbouring points of a grid of the surface (u of each column, v
// of each row) on a w × h pane (segments with an end on the pane), from every grid point.
double densestSpacing(const Float4x4& viewProj, const std::function<Float3(float, float)>& surface,
                      const std::vector<float>& u, const std::vector<float>& v, bool closedRing, int w, int h) {
    const int cols = static_cast<int>(u.size()), rows = static_cast<int>(v.size());
    const int colSteps = closedRing ? cols : cols - 1;
    auto pixel = [&](int i, int j) {
        const Float4 c = transform(viewProj, surface(i < cols ? u[i] : u[0] + 1.0f, v[j]));
        return std::array<double, 2>{(c.x / c.w * 0.5 + 0.5) * w, (0.5 - c.y / c.w * 0.5) * h};
    };
    auto on = [&](std::array<double, 2> p) { return p[0] >= 0 && p[0] <= w && p[1] >= 0 && p[1] <= h; };
    double most = 0;
    for (int j = 0; j < rows; ++j)
        for (int i = 0; i <= colSteps; ++i) {
            const auto p = pixel(i, j);
            for (const auto q : {i < colSteps ? pixel(i + 1, j) : p, j + 1 < rows ? pixel(i, j + 1) : p})
                if (on(p) || on(q)) most = std::max(most, std::hypot(q[0] - p[0], q[1] - p[1]));
        }
    return most;
}

// The most pixels between neighbouring columns a row of the grid uses, over the rows that use
// fewer than all of them (0 when every row uses all).
double widestUsedColumnStep(const Float4x4& viewProj, const std::function<Float3(float, float)>& surface,
                            const DisplayEngine::MeshGrid& grid, bool closedRing, int w, int h) {
    double widest = 0;
    for (int r = 0; r < grid.rows; ++r) {
        if (grid.colStep[r] == 1) continue;
        auto pixel = [&](int c) {
            const float u = c < grid.cols ? grid.u[c] : grid.u[0] + 1.0f;
            const Float4 p = transform(viewProj, surface(u, grid.v[r]));
            return std::pair{(p.x / p.w * 0.5 + 0.5) * w, (0.5 - p.y / p.w * 0.5) * h};
        };
        const std::vector<int> used = meshRowColumns(grid.cols, grid.colStep[r], closedRing);
        for (size_t i = 0; i < used.size(); ++i) {
            const int next = i + 1 < used.size() ? used[i + 1] : (closedRing ? grid.cols : -1);
            if (next < 0) break;
            const auto [x0, y0] = pixel(used[i]);
            const auto [x1, y1] = pixel(next);
            widest = std::max(widest, std::hypot(x1 - x0, y1 - y0));
        }
    }
    return widest;
}

Float3 floorPoint(float u, float v) { return {2 * u - 1, 0, 1 - 2 * v}; }

TEST_F(Engine3DTest, OnASoftwareRasteriserTheMeshesFitThePane) {
    a.wf3DFreqMarkersOn = false;
    a.wf3DDemodMarkerOn = false;
    // The engine takes the choice from its GPU.
    auto soft = std::make_unique<RecordingGpu>();
    soft->software = true;
    EXPECT_TRUE(DisplayEngine(std::move(soft)).fitMeshesToPane);
    EXPECT_FALSE(engine_->fitMeshesToPane);
    engine_->fitMeshesToPane = true;

    struct Case {
        const char* name;
        float distance, elevation;
        int w, h;
        bool full;      // too near the camera to tell: the full grid
        bool nearFull;  // the nearest rows and columns need the full grid's spacing
        bool deep;      // the far edge lies much narrower on the pane than the near one
    };
    const Case cases[] = {
        {"default camera, default pane", 2.5f, 0.349f, 1400, 800, false, false, true},
        {"far away", 12.0f, 0.6f, 1400, 800, false, false, false},
        {"close over the floor", 0.6f, 0.2f, 1400, 800, true, true, true},
        {"high-resolution pane", 2.5f, 0.349f, 3840, 2100, false, true, true},
    };
    for (const Case& c : cases) {
        a.wf3DDistance = c.distance;
        a.wf3DElevation = c.elevation;
        engine_->renderWaterfall3D({0, 0, c.w, c.h}, a);
        ASSERT_EQ(gpu_->lastDepthDraws.size(), 1u) << c.name;
        const GpuDraw& d = gpu_->lastDepthDraws[0];
        const auto u = d.constantsAs<Waterfall3DUniforms>();
        const int cols = static_cast<int>(u.gridCols), rows = static_cast<int>(u.gridRows);
        EXPECT_EQ(d.vertexCount, (cols - 1) * (rows - 1) * 6) << c.name;
        const auto& [pu, pv] = gpu_->meshPoints[GpuDepthTarget::waterfall3D];
        ASSERT_EQ(pu.size(), static_cast<size_t>(cols)) << c.name;
        ASSERT_EQ(pv.size(), static_cast<size_t>(rows)) << c.name;
        if (c.full) {
            EXPECT_EQ(cols, 1024) << c.name;
            EXPECT_EQ(rows, 512) << c.name;
            continue;
        }
        // The rows stand about two pixels apart all over the pane: the far ones, which lie
        // closer together there, farther apart in v than the near ones.
        if (c.deep) {
            EXPECT_GT(pv[rows - 1] - pv[rows - 2], 1.5f * (pv[1] - pv[0])) << c.name;
        }
        const DisplayEngine::MeshGrid grid = engine_->waterfall3DGrid(a, c.w, c.h);
        if (c.nearFull) {
            // Nearest, the full grid's spacing; farther off fewer rows than the full grid's.
            EXPECT_EQ(cols, 1024) << c.name;
            EXPECT_NEAR(pv[1] - pv[0], 1.0f / 511, 1e-6f) << c.name;
            EXPECT_LT(rows, 512) << c.name;
            continue;
        }
        EXPECT_LT(cols * rows, 1024 * 512 / 4) << c.name;
        // Where the mesh lies densest on the pane its points are about two pixels apart.
        const Float4x4 vp = wf3DViewProjMatrix(a, float(c.w) / c.h);
        const double spacing = densestSpacing(vp, floorPoint, pu, pv, false, c.w, c.h);
        EXPECT_GT(spacing, 1.5) << c.name;
        EXPECT_LT(spacing, 2.6) << c.name;
        // The far rows, narrower on the pane, use every 2nd or 4th column, still no more than
        // about two pixels apart; the nearest all of them.
        if (!c.deep) continue;
        ASSERT_EQ(grid.colStep.size(), static_cast<size_t>(rows)) << c.name;
        EXPECT_EQ(grid.colStep.front(), 1) << c.name;
        EXPECT_GE(grid.colStep.back(), 2) << c.name;
        EXPECT_LT(widestUsedColumnStep(vp, floorPoint, grid, false, c.w, c.h), 2.6) << c.name;
    }

    // The dome: its columns close around the ring.
    engine_->renderSphericalWF({0, 0, 1400, 800}, a);
    ASSERT_EQ(gpu_->lastDepthDraws.size(), 1u);
    const auto s = gpu_->lastDepthDraws[0].constantsAs<SphericalWFUniforms>();
    const int cols = static_cast<int>(s.gridCols), rows = static_cast<int>(s.gridRows);
    EXPECT_EQ(gpu_->lastDepthDraws[0].vertexCount, cols * (rows - 1) * 6);
    EXPECT_LT(cols * rows, 1024 * 512 / 2);
    const float top = 0.5f * CameraConstants::pi - a.spherePoleDeg.get() * CameraConstants::pi / 180;
    auto dome = [top](float u, float v) {
        const float theta = 2 * CameraConstants::pi * (u - 0.5f), phi = v * top;
        return Float3{std::cos(phi) * std::sin(theta), std::sin(phi), std::cos(phi) * std::cos(theta)};
    };
    const auto& [u, v] = gpu_->meshPoints[GpuDepthTarget::sphericalWF];
    ASSERT_EQ(u.size(), static_cast<size_t>(cols));
    ASSERT_EQ(v.size(), static_cast<size_t>(rows));
    const double spacing = densestSpacing(sphereViewProjMatrix(a, 1400.0f / 800), dome, u, v, true, 1400, 800);
    EXPECT_GT(spacing, 1.5);
    EXPECT_LT(spacing, 2.6);
    // Seen from above, the rows near the rim face sideways and lie close on the pane: they stand
    // farther apart than those near the opening, which face the camera; the ring, all of it in
    // sight, keeps its columns at equal steps.
    ASSERT_GT(a.sphereElevation.get(), 1.4f);
    EXPECT_GT(v[1] - v[0], 2 * (v[rows - 1] - v[rows - 2]));
    EXPECT_LT(rows, 200);
    for (int c = 1; c < cols; ++c) EXPECT_NEAR(u[c] - u[c - 1], 1.0f / cols, 0.2f / cols) << c;
    // The short rings near the opening use every 2nd or 4th column, still no more than about
    // two pixels apart on the pane; the rim all of them.
    const DisplayEngine::MeshGrid grid = engine_->sphericalWFGrid(a, 1400, 800);
    ASSERT_EQ(grid.colStep.size(), static_cast<size_t>(rows));
    EXPECT_EQ(grid.colStep.front(), 1);
    EXPECT_EQ(grid.colStep.back(), 4);
    EXPECT_LT(widestUsedColumnStep(sphereViewProjMatrix(a, 1400.0f / 800), dome, grid, true, 1400, 800), 2.6);

    // A pane of a few pixels still gets a mesh of some shape.
    engine_->renderWaterfall3D({0, 0, 12, 8}, a);
    const auto tiny = gpu_->lastDepthDraws[0].constantsAs<Waterfall3DUniforms>();
    EXPECT_EQ(tiny.gridCols, 16u);
    EXPECT_EQ(tiny.gridRows, 8u);
}

// On a software rasteriser a 3-D pane of more pixels than the cap is drawn at the cap in the
// pane's shape and scaled up: the GPU is asked for that scene size, the mesh is fitted to it, the
// projection keeps the pane's aspect (so what the camera maths places lands where it is drawn)
// and the dots keep their size on the pane. A GPU draws every pane whole.
bool sameMatrix(const Float4x4& x, const Float4x4& y) { return std::memcmp(&x, &y, sizeof x) == 0; }

TEST_F(Engine3DTest, OnASoftwareRasteriserALargePaneIsDrawnAtTheCapAndScaledUp) {
    EXPECT_EQ(engine_->threeDPixelCap, 0);
    EXPECT_EQ(engine_->threeDSceneSize(3840, 2110), (GpuSceneSize{3840, 2110}));
    const SoftwareEngine soft = softwareEngine();
    RecordingGpu* gpu = soft.gpu;
    DisplayEngine& engine = *soft.engine;
    const int cap = DisplayEngine::softwareThreeDPixels;
    ASSERT_EQ(engine.threeDPixelCap, cap);

    struct Case {
        int w, h;
        GpuSceneSize want;
    };
    const Case cases[] = {
        {1270, 467, {1270, 467}},    // the default window's page: under the cap, drawn whole
        {1200, 500, {1200, 500}},    // exactly the cap
        {1790, 647, {1288, 466}},    // a 1920 x 1080 window's page
        {2430, 1007, {1203, 499}},   // 2560 x 1440
        {3710, 1727, {1135, 528}},   // 3840 x 2160
        {8000, 200, {4899, 122}},    // a strip keeps its shape
        {0, 900, {0, 900}},
    };
    for (const Case& c : cases) {
        const GpuSceneSize got = engine.threeDSceneSize(c.w, c.h);
        EXPECT_EQ(got, c.want) << c.w << " x " << c.h << ": " << got.width << " x " << got.height;
        if (c.w < 1 || static_cast<int64_t>(c.w) * c.h <= cap) continue;
        EXPECT_LE(static_cast<int64_t>(got.width) * got.height, cap + got.width + got.height) << c.w << " x " << c.h;
        EXPECT_NEAR(static_cast<double>(got.width) / c.w, static_cast<double>(got.height) / c.h,
                    1.0 / std::min(got.width, got.height))
            << c.w << " x " << c.h;
    }

    a.wf3DFreqMarkersOn = true;
    a.wf3DDemodMarkerOn = true;
    a.switchDemodMode(DemodMode::nfm);
    for (const GpuViewport pane : {GpuViewport{0, 0, 1270, 467}, GpuViewport{10, 20, 3710, 1727}}) {
        const GpuSceneSize scene = engine.threeDSceneSize(pane.width, pane.height);
        const float scale = static_cast<float>(scene.width) / static_cast<float>(pane.width);
        engine.renderWaterfall3D(pane, a);
        EXPECT_EQ(gpu->lastDepthScene, scene);
        EXPECT_EQ(gpu->lastDepthViewport.x, pane.x);
        EXPECT_EQ(gpu->lastDepthViewport.width, pane.width);
        EXPECT_EQ(gpu->lastDepthViewport.height, pane.height);
        const float aspect = static_cast<float>(pane.width) / static_cast<float>(pane.height);
        const Float4x4 viewProj = wf3DViewProjMatrix(a, aspect);
        const DisplayEngine::MeshGrid full = DisplayEngine::MeshGrid::even(1024, 512, false);
        const DisplayEngine::MeshGrid fitted =
            DisplayEngine::fitMeshGrid(viewProj, floorPoint, full, false, scene.width, scene.height);
        EXPECT_EQ(engine.waterfall3DGrid(a, pane.width, pane.height), fitted);
        std::map<GpuPipeline, float> dots;
        for (const GpuDraw& d : gpu->lastDepthDraws) {
            if (d.pipeline == GpuPipeline::waterfall3D) {
                const auto u = d.constantsAs<Waterfall3DUniforms>();
                EXPECT_TRUE(sameMatrix(u.viewProj, viewProj));
                EXPECT_EQ(u.gridCols, static_cast<uint32_t>(fitted.cols));
                EXPECT_EQ(u.gridRows, static_cast<uint32_t>(fitted.rows));
            } else {
                const auto f = d.constantsAs<Floor3DUniforms>();
                EXPECT_TRUE(sameMatrix(f.viewProj, viewProj));
                dots[d.pipeline] = f.pointSize;
            }
        }
        ASSERT_EQ(dots.size(), 2u);
        EXPECT_FLOAT_EQ(dots[GpuPipeline::floorDots3D], 7.0f * scale);
        EXPECT_FLOAT_EQ(dots[GpuPipeline::demodDots3D], 9.0f * scale);

        engine.renderSphericalWF(pane, a);
        EXPECT_EQ(gpu->lastDepthScene, engine.threeDSceneSize(pane.width, pane.height, /*dome=*/true));
        ASSERT_FALSE(gpu->lastDepthDraws.empty());
        const auto s = gpu->lastDepthDraws.back().constantsAs<SphericalWFUniforms>();
        EXPECT_TRUE(sameMatrix(s.viewProj, sphereViewProjMatrix(a, aspect)));
        const auto dome = engine.sphericalWFGrid(a, pane.width, pane.height);
        EXPECT_EQ(s.gridCols, static_cast<uint32_t>(dome.cols));
        EXPECT_EQ(s.gridRows, static_cast<uint32_t>(dome.rows));
    }
}

// The first pass drawn smaller and scaled up is named in the log once, with both caps: the
// dome's is its own whichever page came first.
TEST_F(Engine3DTest, TheLogNamesTheDomesOwnCapWhicheverPageIsScaledFirst) {
    const GpuViewport pane{0, 0, 3710, 1727};
    const struct {
        const char* first;
        std::function<void(DisplayEngine&)> render;
        const char* drawnAt;
    } cases[] = {
        {"the terrain", [&](DisplayEngine& e) { e.renderWaterfall3D(pane, a); }, "1135 × 528"},
        {"the dome", [&](DisplayEngine& e) { e.renderSphericalWF(pane, a); }, "983 × 458"},
    };
    for (const auto& c : cases) {
        const SoftwareEngine soft = softwareEngine();
        bmtest::LogCapture log;
        c.render(*soft.engine);
        soft.engine->renderWaterfall3D(pane, a);
        soft.engine->renderSphericalWF(pane, a);
        EXPECT_EQ(log.count("Brindlemoor: 3-D pages of more than 600000 pixels are drawn at that many and scaled up "
                            "(the dome at 450000; software rasteriser): 3710 × 1727 drawn at " +
                            std::string(c.drawnAt)),
                  1)
            << c.first << " first";
        EXPECT_EQ(log.count("3-D pages of more than"), 1) << c.first << " first";
    }
}

// The dome, whose mesh is costlier per pixel, is drawn at fewer pixels than the terrain once
// its pane is past the cap; up to the cap (the default window's page) it is drawn whole. Its
// mesh is fitted to the pixels it is drawn in and its projection keeps the pane's aspect.
TEST_F(Engine3DTest, OnASoftwareRasteriserALargeDomeIsDrawnAtItsOwnCap) {
    EXPECT_EQ(engine_->domePixelCap, 0);
    EXPECT_EQ(engine_->threeDSceneSize(3710, 1727, /*dome=*/true), (GpuSceneSize{3710, 1727}));
    const SoftwareEngine soft = softwareEngine();
    RecordingGpu* gpu = soft.gpu;
    DisplayEngine& engine = *soft.engine;
    const int domeCap = DisplayEngine::softwareDomePixels;
    ASSERT_EQ(engine.domePixelCap, domeCap);
    ASSERT_LT(domeCap, engine.threeDPixelCap);

    struct Case {
        int w, h;
        GpuSceneSize want;
    };
    const Case cases[] = {
        {1270, 467, {1270, 467}},   // the default window's page: under the cap, drawn whole
        {1200, 500, {1200, 500}},   // exactly the cap
        {1201, 500, {1040, 433}},   // just past it: at the dome's own
        {1790, 647, {1116, 403}},   // a 1920 x 1080 window's page
        {3710, 1727, {983, 458}},   // 3840 x 2160
    };
    for (const Case& c : cases) {
        const GpuSceneSize got = engine.threeDSceneSize(c.w, c.h, /*dome=*/true);
        EXPECT_EQ(got, c.want) << c.w << " x " << c.h << ": " << got.width << " x " << got.height;
        if (static_cast<int64_t>(c.w) * c.h <= engine.threeDPixelCap) continue;
        EXPECT_LE(static_cast<int64_t>(got.width) * got.height, domeCap + got.width + got.height);
        EXPECT_NEAR(static_cast<double>(got.width) / c.w, static_cast<double>(got.height) / c.h,
                    1.0 / std::min(got.width, got.height));
        // The terrain keeps the larger cap.
        EXPECT_GT(engine.threeDSceneSize(c.w, c.h).width, got.width);
    }

    const float top = 0.5f * CameraConstants::pi - a.spherePoleDeg.get() * CameraConstants::pi / 180;
    auto domePoint = [top](float u, float v) {
        const float theta = 2 * CameraConstants::pi * (u - 0.5f), phi = v * top;
        return Float3{std::cos(phi) * std::sin(theta), std::sin(phi), std::cos(phi) * std::cos(theta)};
    };
    const GpuViewport pane{10, 20, 1790, 647};
    const GpuSceneSize scene = engine.threeDSceneSize(pane.width, pane.height, true);
    engine.renderSphericalWF(pane, a);
    EXPECT_EQ(gpu->lastDepthScene, scene);
    EXPECT_EQ(gpu->lastDepthViewport.width, pane.width);
    const float aspect = static_cast<float>(pane.width) / static_cast<float>(pane.height);
    const auto full = DisplayEngine::MeshGrid::even(static_cast<int>(AppState::sphereGridCols),
                                                    static_cast<int>(AppState::sphereGridRows), true);
    const auto fitted = DisplayEngine::fitMeshGrid(sphereViewProjMatrix(a, aspect), domePoint, full, true, scene.width,
                                                   scene.height);
    EXPECT_EQ(engine.sphericalWFGrid(a, pane.width, pane.height), fitted);
    ASSERT_FALSE(gpu->lastDepthDraws.empty());
    const auto s = gpu->lastDepthDraws.back().constantsAs<SphericalWFUniforms>();
    EXPECT_TRUE(sameMatrix(s.viewProj, sphereViewProjMatrix(a, aspect)));
    EXPECT_EQ(s.gridCols, static_cast<uint32_t>(fitted.cols));
    EXPECT_EQ(s.gridRows, static_cast<uint32_t>(fitted.rows));
}

// The grids are kept between frames while nothing they follow changes: after each change
// below (the camera, the dome's opening, the pane, the cap) both pages' grids, in their passes
// and as asked for, are the ones fitted afresh.
TEST_F(Engine3DTest, AKeptGridFollowsEveryChangeOfCameraOpeningPaneAndCap) {
    const SoftwareEngine soft = softwareEngine();
    RecordingGpu* gpu = soft.gpu;
    DisplayEngine& engine = *soft.engine;
    const float top0 = 0.5f * CameraConstants::pi;
    auto fresh = [&](bool dome, const GpuViewport& pane) {
        const float aspect = static_cast<float>(pane.width) / static_cast<float>(pane.height);
        const GpuSceneSize scene = engine.threeDSceneSize(pane.width, pane.height, dome);
        if (!dome)
            return DisplayEngine::fitMeshGrid(wf3DViewProjMatrix(a, aspect),
                                              [](float u, float v) { return Float3{u * 2 - 1, 0, 1 - 2 * v}; },
                                              DisplayEngine::MeshGrid::even(1024, 512, false), false, scene.width,
                                              scene.height);
        const float top = top0 - a.spherePoleDeg.get() * CameraConstants::pi / 180;
        auto surface = [top](float u, float v) {
            const float theta = 2 * CameraConstants::pi * (u - 0.5f), phi = v * top;
            return Float3{std::cos(phi) * std::sin(theta), std::sin(phi), std::cos(phi) * std::cos(theta)};
        };
        return DisplayEngine::fitMeshGrid(sphereViewProjMatrix(a, aspect), surface,
                                          DisplayEngine::MeshGrid::even(static_cast<int>(AppState::sphereGridCols),
                                                                        static_cast<int>(AppState::sphereGridRows), true),
                                          true, scene.width, scene.height);
    };
    GpuViewport pane{0, 0, 1270, 467};
    const struct Step {
        const char* what;
        std::function<void()> change;
    } steps[] = {
        {"first frame", [] {}},
        {"same again", [] {}},
        {"terrain turned", [&] { a.wf3DAzimuth = 0.7f; }},
        {"terrain raised", [&] { a.wf3DElevation = 0.9f; }},
        {"dome turned", [&] { a.sphereAzimuth = 1.1f; }},
        {"dome lowered", [&] { a.sphereElevation = 0.5f; }},
        {"dome nearer", [&] { a.sphereDistance = 3.0f; }},
        {"opening wider", [&] { a.spherePoleDeg = a.spherePoleDeg.get() + 15; }},
        {"pane taller, same width", [&] { pane.height = 700; }},
        {"pane past the cap", [&] { pane = {0, 0, 1790, 647}; }},
        {"cap lowered", [&] { engine.domePixelCap = 300'000; engine.threeDPixelCap = 400'000; }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        for (const bool dome : {false, true}) {
            const auto want = fresh(dome, pane);
            if (dome) engine.renderSphericalWF(pane, a);
            else engine.renderWaterfall3D(pane, a);
            const auto& [u, v] = gpu->meshPoints[dome ? GpuDepthTarget::sphericalWF : GpuDepthTarget::waterfall3D];
            EXPECT_EQ(u, want.u);
            EXPECT_EQ(v, want.v);
            EXPECT_EQ(dome ? engine.sphericalWFGrid(a, pane.width, pane.height)
                           : engine.waterfall3DGrid(a, pane.width, pane.height),
                      want);
        }
    }
}

TEST_F(Engine3DTest, EmptyDrawableOrNoSetUpDrawsNothing) {
    engine_->renderWaterfall3D({0, 0, 0, 100}, a);
    engine_->renderSphericalWF({0, 0, 100, 0}, a);
    EXPECT_EQ(gpu_->depthPasses, 0);
    auto gpu = std::make_unique<RecordingGpu>();
    RecordingGpu* raw = gpu.get();
    DisplayEngine fresh(std::move(gpu));
    fresh.renderWaterfall3D({0, 0, 100, 100}, a);
    EXPECT_EQ(raw->depthPasses, 0);
    // No main pipeline: the pass shows only its clear colour.
    raw->pipelinesOk = true;
    fresh.setup(100);
    raw->pipelinesOk = false;
    fresh.renderSphericalWF({0, 0, 100, 100}, a);
    EXPECT_EQ(raw->depthPasses, 1);
    EXPECT_TRUE(raw->lastDepthDraws.empty());
}

}  // namespace
}  // namespace bm
