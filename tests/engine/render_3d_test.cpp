// One frame of the 3-D terrain and of the dome on Mesa, headless: colour and depth read back at
// known points for every light mode, the clear colour where nothing is drawn, and the points the
// overlays place through the camera maths landing on what the GPU drew there.
#include "engine/camera.h"
#include "engine/display_engine.h"
#include "engine/gl/gl_display_gpu.h"
#include "engine/gl/software_screen.h"
#include "platform/defaults_store.h"
#include "platform/dispatch.h"
#include "state/app_state.h"
#include "support/log_capture.h"
#include "support/offscreen_gl.h"
#include "support/program.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <malloc.h>

namespace bm {
namespace {

constexpr int W = 320, H = 200;

class Render3DTest : public ::testing::Test {
protected:
    Render3DTest() : store_(dir_.path() + "/settings.json"), a(store_) {}
    void SetUp() override {
        ASSERT_EQ(bmtest::openOffscreenGL(W, H, window_, gl_), "");
        auto gpu = std::make_unique<GLDisplayGpu>(std::string(BM_SOURCE_DIR) + "/resources/shaders");
        gpu_ = gpu.get();
        engine_ = std::make_unique<DisplayEngine>(std::move(gpu));
        engine_->setup(W);
        ASSERT_TRUE(engine_->isSetUp);
        // A grey ramp, and a history of rows half way up the level scale: grey 0.5 where lit fully.
        std::vector<ColormapEntry> ramp(256);
        for (int k = 0; k < 256; ++k) ramp[k] = {k / 255.0f, k / 255.0f, k / 255.0f, 1};
        engine_->updateColormap(ramp);
        const float mid = 0.5f * (a.waterfallDbMin() + a.waterfallDbMax());
        for (int r = 0; r < 600; ++r) engine_->writeWaterfallRowDirect(std::vector<float>(W, mid));
    }
    void TearDown() override {
        engine_.reset();
        MainQueue::shared().clear();
        bmtest::closeOffscreenGL(window_, gl_);
    }
    // 300 rows of relief rolling along the row and rising and falling with time.
    void writeRollingRelief() {
        const float lo = a.waterfallDbMin(), range = a.waterfallDbMax() - a.waterfallDbMin();
        std::vector<float> row(W);
        for (int r = 0; r < 300; ++r) {
            for (int i = 0; i < W; ++i)
                row[i] = lo + (0.3f + 0.3f * std::sin(0.3f * i + 0.2f * r) * std::sin(0.07f * r)) * range;
            engine_->writeWaterfallRowDirect(row);
        }
    }
    // Colour of the window at a view position (origin top left).
    std::array<int, 3> colourAt(double x, double y) {
        std::array<uint8_t, 4> px{};
        glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        glReadPixels(static_cast<int>(x), H - 1 - static_cast<int>(y), 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
        return {px[0], px[1], px[2]};
    }
    // A screen of a software rasteriser for the 3-D passes, handing the window's context back
    // and forth (null when none opens, with why).
    std::unique_ptr<SoftwareScreen> openThreeDScreen(std::string* why) {
        std::unique_ptr<SoftwareScreen> screen = SoftwareScreen::open(why);
        if (screen)
            screen->setWindowContext([this] { SDL_GL_MakeCurrent(window_, nullptr); },
                                     [this] { SDL_GL_MakeCurrent(window_, gl_); });
        return screen;
    }
    float depthAt(GpuDepthTarget t, double x, double y) {
        float d = -1;
        glBindFramebuffer(GL_READ_FRAMEBUFFER, gpu_->depthPassFramebuffer(t));
        const int row = gpu_->depthPassTopDown(t) ? static_cast<int>(y) : H - 1 - static_cast<int>(y);
        glReadPixels(static_cast<int>(x), row, 1, 1, GL_DEPTH_COMPONENT, GL_FLOAT, &d);
        glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        return d;
    }
    bmtest::TempDir dir_;
    DefaultsStore store_;
    AppState a;
    SDL_Window* window_ = nullptr;
    SDL_GLContext gl_ = nullptr;
    GLDisplayGpu* gpu_ = nullptr;
    std::unique_ptr<DisplayEngine> engine_;
};

float norm(float x, float y, float z) { return std::sqrt(x * x + y * y + z * z); }

// Brightness of a lit surface with normal n, seen from `toEye` (unit), in each light mode.
float shade(int mode, Float3 n, Float3 toEye) {
    auto lit = [&](float lx, float ly, float lz) {
        const float l = norm(lx, ly, lz);
        return std::max(0.0f, (n.x * lx + n.y * ly + n.z * lz) / l);
    };
    switch (mode) {
        case 0: return 1.0f;
        case 1: return 0.35f + 0.65f * lit(0.5f, 0.8f, 0.6f);
        case 2: return 0.35f + 0.65f * std::max(n.y, 0.0f);
        case 3: return 0.35f + 0.65f * lit(toEye.x, toEye.y, toEye.z);
        default: return 0.15f + 0.85f * lit(1.0f, 0.25f, 0.2f);
    }
}

const std::array<int, 3> kClear{5, 5, 8};  // (0.018, 0.018, 0.03)

void expectColour(std::array<int, 3> got, std::array<int, 3> want, int tol, const std::string& what) {
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], tol) << what << " channel " << i;
}

TEST_F(Render3DTest, TerrainColourAndDepthInEveryLightMode) {
    a.wf3DHeightScale = 0.0f;  // a flat floor: every normal points up
    a.wf3DAzimuth = 0.3f;
    a.wf3DElevation = 1.2f;
    a.wf3DDistance = 2.4f;
    a.wf3DFreqMarkersOn = false;
    a.wf3DDemodMarkerOn = false;
    const Float3 eye = wf3DEye(a);
    const float eyeLen = norm(eye.x, eye.y, eye.z);
    const Float4 c = transform(wf3DViewProjMatrix(a, float(W) / H), {0, 0, 0});
    for (int mode = 0; mode <= 4; ++mode) {
        a.wf3DLightMode = mode;
        engine_->renderWaterfall3D({0, 0, W, H}, a);
        const int grey = static_cast<int>(std::lround(127.0f * shade(mode, {0, 1, 0}, {eye.x / eyeLen, eye.y / eyeLen, eye.z / eyeLen})));
        expectColour(colourAt(W / 2, H / 2), {grey, grey, grey}, 4, "centre, light mode " + std::to_string(mode));
        EXPECT_NEAR(depthAt(GpuDepthTarget::waterfall3D, W / 2, H / 2), c.z / c.w, 2e-4) << mode;
        // Beside the floor: the clear colour at the far depth.
        expectColour(colourAt(1, H / 2), kClear, 1, "left edge");
        EXPECT_EQ(depthAt(GpuDepthTarget::waterfall3D, 1, H / 2), 1.0f);
    }
}

TEST_F(Render3DTest, FloorDotsSitWhereTheCameraMathsPutsTheLabels) {
    a.wf3DHeightScale = 0.0f;
    a.wf3DAzimuth = 0.2f;
    a.wf3DElevation = 0.6f;
    a.wf3DDistance = 2.8f;
    a.wf3DLightMode = 0;
    a.numDivisions = 10;
    a.centerFrequency = 10e6;
    a.span = 2e6;
    a.demodMode = DemodMode::usb;
    a.demodFrequency = 10.3e6;  // between two division dots
    engine_->renderWaterfall3D({0, 0, W, H}, a);
    // The centre division's dot (red) at the front edge, where the floor label is anchored.
    const auto centre = projectWorldToView({0.0f, 0.002f, 1.0f}, a, W, H);
    ASSERT_TRUE(centre);
    const auto red = colourAt(centre->x, centre->y);
    EXPECT_GT(red[0], 200);
    EXPECT_LT(red[2], 160);
    EXPECT_GT(red[0] - red[2], 80);
    // A division dot off the centre (white).
    const auto side = projectWorldToView({-0.6f, 0.002f, 1.0f}, a, W, H);
    ASSERT_TRUE(side);
    const auto white = colourAt(side->x, side->y);
    EXPECT_GT(white[2], 150);  // white at 0.65 over the grey floor (127)
    // The demodulator's low edge in its cyan colour.
    const float lo = static_cast<float>((a.demodPassbandLow() - 10e6) / 1e6);
    const auto edge = projectWorldToView({lo, 0.003f, 1.0f}, a, W, H);
    ASSERT_TRUE(edge);
    const auto cyan = colourAt(edge->x, edge->y);
    EXPECT_LT(cyan[0], 100);
    EXPECT_GT(cyan[1], 200);
    EXPECT_GT(cyan[2], 200);
}

TEST_F(Render3DTest, DomeColourAndDepthInEveryLightMode) {
    a.sphereHeightScale = 0.0f;  // a smooth unit dome
    a.sphereAzimuth = 0.2f;
    a.sphereElevation = 0.6f;
    a.sphereDistance = 7.0f;
    const Float3 eye = sphereEye(a);
    const float len = norm(eye.x, eye.y, eye.z);
    const Float3 n{eye.x / len, eye.y / len, eye.z / len};  // the dome point in the middle of the view
    const Float4 c = transform(sphereViewProjMatrix(a, float(W) / H), n);
    const auto middle = projectSphereWorldToView(n, a, W, H);
    ASSERT_TRUE(middle);
    for (int mode = 0; mode <= 4; ++mode) {
        a.sphereLightMode = mode;
        engine_->renderSphericalWF({0, 0, W, H}, a);
        const int grey = static_cast<int>(std::lround(127.0f * shade(mode, n, n)));
        expectColour(colourAt(middle->x, middle->y), {grey, grey, grey}, 4, "dome, light mode " + std::to_string(mode));
        EXPECT_NEAR(depthAt(GpuDepthTarget::sphericalWF, middle->x, middle->y), c.z / c.w, 2e-4) << mode;
        expectColour(colourAt(2, 2), kClear, 1, "corner");
        EXPECT_EQ(depthAt(GpuDepthTarget::sphericalWF, 2, 2), 1.0f);
    }
    // The rim's front point, as the ring overlay projects it, is on the dome.
    const auto front = projectSphereWorldToView({0, 0.05f, 1}, a, W, H);
    ASSERT_TRUE(front);
    EXPECT_LT(depthAt(GpuDepthTarget::sphericalWF, front->x, front->y), 1.0f);
}

TEST_F(Render3DTest, InsideOfTheFarHalfShowsThroughThePoleOpening) {
    a.sphereHeightScale = 0.0f;
    a.sphereAzimuth = 0.0f;
    a.sphereElevation = 1.0f;
    a.sphereDistance = 7.0f;
    a.spherePoleDeg = 40.0f;  // open above 50° latitude
    a.sphereLightMode = 0;
    // A point of the far half's inner side, seen through the opening.
    const auto inner = projectSphereWorldToView({0, std::sin(0.35f), -std::cos(0.35f)}, a, W, H);
    // The near outer side facing the camera.
    const auto outer = projectSphereWorldToView({0, std::sin(0.3f), std::cos(0.3f)}, a, W, H);
    ASSERT_TRUE(inner && outer);
    a.sphereShowInterior = false;
    engine_->renderSphericalWF({0, 0, W, H}, a);
    EXPECT_NEAR(colourAt(inner->x, inner->y)[0], 127, 4);  // solid
    a.sphereShowInterior = true;
    engine_->renderSphericalWF({0, 0, W, H}, a);
    // Smoked glass: the inner side at a quarter's opacity over the clear colour.
    EXPECT_NEAR(colourAt(inner->x, inner->y)[0], std::lround(0.25 * 127 + 0.75 * kClear[0]), 3);
    EXPECT_NEAR(colourAt(outer->x, outer->y)[0], 127, 4);
    // Straight down the middle of a wide opening nothing is drawn.
    a.sphereElevation = AppState::sphereMaxElevation;
    a.sphereDistance = 7.0f;
    engine_->renderSphericalWF({0, 0, W, H}, a);
    expectColour(colourAt(W / 2, H / 2), kClear, 1, "through the opening");
}

// A pane's colour image read back from a depth pass, rows top to bottom.
struct PaneImage {
    int w = 0, h = 0;
    std::vector<uint8_t> rgba;
    int grey(int x, int y) const {
        const uint8_t* p = &rgba[(static_cast<size_t>(y) * w + x) * 4];
        return (p[0] + p[1] + p[2]) / 3;
    }
    bool drawn(int x, int y) const { return std::abs(grey(x, y) - kClear[0]) > 3; }
    // The topmost row of column x that shows the surface (h when none does).
    int skyline(int x) const {
        for (int y = 0; y < h; ++y)
            if (drawn(x, y)) return y;
        return h;
    }
};

// A framebuffer's pixels, top row first; `topDown`: its rows already run so.
PaneImage readPane(GLuint fbo, int w, int h, bool topDown = false) {
    PaneImage img{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
    std::vector<uint8_t> up(img.rgba.size());
    glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
    glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, up.data());
    glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    for (int y = 0; y < h; ++y)
        std::copy_n(&up[static_cast<size_t>(topDown ? y : h - 1 - y) * w * 4], static_cast<size_t>(w) * 4,
                    &img.rgba[static_cast<size_t>(y) * w * 4]);
    return img;
}

// What a 3-D pass drew, top row first.
PaneImage readDepthPass(const GLDisplayGpu& gpu, GpuDepthTarget t, int w, int h) {
    return readPane(gpu.depthPassFramebuffer(t), w, h, gpu.depthPassTopDown(t));
}

// The terrain and the dome with a mesh fitted to the pane, as a software rasteriser draws them,
// against the full grid at the same pane size: same outline, same picture within the mesh's own
// spacing, and carriers narrower than that spacing (one and three texels wide, a four-row burst)
// standing as high as in the full picture.
TEST_F(Render3DTest, MeshFittedToThePaneKeepsTheShapeOfTheFullGrid) {
    constexpr int PW = 700, PH = 450, TW = 1400;
    engine_->resize(TW, a);
    const float lo = a.waterfallDbMin(), range = a.waterfallDbMax() - a.waterfallDbMin();
    struct Carrier {
        int first, width;
        float level;
        int fromAge, toAge;  // the ages (0 newest) it is on the air
    };
    const Carrier carriers[] = {{200, 1, 0.9f, 0, 600}, {520, 3, 0.7f, 0, 600}, {880, 12, 0.8f, 0, 600},
                                {1150, 30, 0.95f, 300, 303}};
    for (int r = 0; r < 600; ++r) {
        const int age = 599 - r;
        std::vector<float> row(TW);
        for (int i = 0; i < TW; ++i) {
            float level = 0.1f + 0.15f * i / TW + 0.05f * std::sin(0.05f * i + 0.11f * age);
            for (const Carrier& c : carriers)
                if (i >= c.first && i < c.first + c.width && age >= c.fromAge && age <= c.toAge) level = c.level;
            row[i] = lo + level * range;
        }
        engine_->writeWaterfallRowDirect(row);
    }
    struct View {
        const char* name;
        GpuDepthTarget target;
        std::function<void()> render;
        std::function<DisplayEngine::MeshGrid()> grid;
        float sphereElevation = 0, sphereDistance = 0;  // the dome's camera
    };
    auto terrain = [&] { engine_->renderWaterfall3D({0, 0, PW, PH}, a); };
    auto terrainGrid = [&] { return engine_->waterfall3DGrid(a, PW, PH); };
    auto dome = [&] { engine_->renderSphericalWF({0, 0, PW, PH}, a); };
    auto domeGrid = [&] { return engine_->sphericalWFGrid(a, PW, PH); };
    // The dome from nearly overhead (the page's opening view: its rows near the rim seen edge
    // on) and from the side (the CF preset: the near half of the ring facing the camera, the far
    // half behind it).
    const View views[] = {
        {"terrain", GpuDepthTarget::waterfall3D, terrain, terrainGrid},
        {"dome", GpuDepthTarget::sphericalWF, dome, domeGrid, 1.484f, 7.0f},
        {"dome from the side", GpuDepthTarget::sphericalWF, dome, domeGrid, 0.61086524f, 6.0f},
    };
    for (int mode : {0, 1}) {
        for (const View& v : views) {
            a.sphereElevation = v.sphereElevation;
            a.sphereDistance = v.sphereDistance;
            a.wf3DLightMode = mode;
            a.sphereLightMode = mode;
            engine_->fitMeshesToPane = false;
            ASSERT_EQ(v.grid().cols, 1024) << v.name;
            v.render();
            const PaneImage full = readDepthPass(*gpu_, v.target, PW, PH);
            engine_->fitMeshesToPane = true;
            const auto fitted = v.grid();
            EXPECT_LE(fitted.cols * fitted.rows, 1024 * 512 / 3) << v.name << " " << fitted.cols << " x " << fitted.rows;
            v.render();
            const PaneImage mesh = readDepthPass(*gpu_, v.target, PW, PH);

            // The outline: the skyline of every column within a few pixels.
            // (A blade seen edge on may reach a pixel row further in one of them.)
            int skylineOff = 0;
            double skylineMoved = 0;
            for (int x = 0; x < PW; ++x) {
                const int d = std::abs(full.skyline(x) - mesh.skyline(x));
                skylineMoved += d;
                if (d > 2) ++skylineOff;
            }
            EXPECT_LT(skylineOff, PW / 70) << v.name;
            EXPECT_LT(skylineMoved / PW, 0.5) << v.name;
            // The picture: grey levels alike pixel by pixel, apart from edges moved by a pixel.
            double sum = 0;
            int far = 0, coverageDiffers = 0;
            for (int y = 0; y < PH; ++y)
                for (int x = 0; x < PW; ++x) {
                    const int d = std::abs(full.grey(x, y) - mesh.grey(x, y));
                    sum += d;
                    if (d > 40) ++far;
                    if (full.drawn(x, y) != mesh.drawn(x, y)) ++coverageDiffers;
                }
            EXPECT_LT(sum / (PW * PH), 1.5) << v.name;
            EXPECT_LT(far, PW * PH / 300) << v.name;
            EXPECT_LT(coverageDiffers, PW * PH / 200) << v.name;
            // Unlit, a pixel shows its level as grey: each carrier's top stands as high in both
            // pictures (the floor stays below 0.3).
            if (a.wf3DLightMode.get() != 0) continue;
            for (const Carrier& c : carriers) {
                const int top = static_cast<int>(std::lround(c.level * 255));
                auto atTop = [&](const PaneImage& img) {
                    int n = 0;
                    for (int y = 0; y < PH; ++y)
                        for (int x = 0; x < PW; ++x) n += img.grey(x, y) >= top - 10 && img.grey(x, y) <= top + 2;
                    return n;
                };
                const int inFull = atTop(full), inMesh = atTop(mesh);
                EXPECT_GT(inFull, 0) << v.name << " carrier at " << c.first;
                EXPECT_GT(inMesh * 3, inFull * 2) << v.name << " carrier at " << c.first << ": " << inMesh << " of " << inFull;
            }
        }
    }
}

// The levels and normals of the last frame stand while nothing they come from changes; after a
// change the picture is the one a mesh worked out afresh gives, to the byte.
TEST_F(Render3DTest, TerrainKernelsRunOnlyWhenTheirInputsChange) {
    const float lo = a.waterfallDbMin(), range = a.waterfallDbMax() - a.waterfallDbMin();
    std::vector<float> carrier(W, lo + 0.2f * range);
    for (int i = 100; i < 110; ++i) carrier[i] = lo + 0.9f * range;
    struct Change {
        const char* what;
        std::function<void()> apply;
        bool kernelsRun;
    };
    const Change changes[] = {
        {"a new row", [&] { engine_->writeWaterfallRowDirect(carrier); }, true},
        {"the height scale", [&] { a.wf3DHeightScale = a.wf3DHeightScale.get() * 1.5f; }, true},
        {"the light mode", [&] { a.wf3DLightMode = (a.wf3DLightMode.get() + 1) % 5; }, false},
        {"nothing", [] {}, false},
    };
    engine_->fitMeshesToPane = true;
    engine_->renderWaterfall3D({0, 0, W, H}, a);
    for (const Change& c : changes) {
        c.apply();
        const uint64_t runs = gpu_->terrainKernelRuns();
        engine_->renderWaterfall3D({0, 0, W, H}, a);
        EXPECT_EQ(gpu_->terrainKernelRuns() - runs, c.kernelsRun ? 1u : 0u) << c.what;
        const PaneImage shown = readDepthPass(*gpu_, GpuDepthTarget::waterfall3D, W, H);
        // The full grid between makes the fitted mesh anew.
        engine_->fitMeshesToPane = false;
        engine_->renderWaterfall3D({0, 0, W, H}, a);
        engine_->fitMeshesToPane = true;
        engine_->renderWaterfall3D({0, 0, W, H}, a);
        EXPECT_TRUE(shown.rgba == readDepthPass(*gpu_, GpuDepthTarget::waterfall3D, W, H).rgba) << c.what;
    }
}

// A software rasteriser works the meshes out on the CPU: the same levels (the same maxima of the
// same texels), normals and positions as the kernels give, to float rounding, and so the same
// picture: the terrain and the dome, fitted (rows of every 2nd and 4th column, rows at uneven
// steps) and full, over a history that has gone once around the texture, and one that has only
// a few rows yet.
TEST_F(Render3DTest, MeshesWorkedOnTheCpuEqualTheKernels) {
    constexpr int PW = 1000, PH = 600;
    const float lo = a.waterfallDbMin(), range = a.waterfallDbMax() - a.waterfallDbMin();
    auto history = [&](DisplayEngine& e, int rows) {
        std::vector<float> row(W);
        for (int r = 0; r < rows; ++r) {
            for (int i = 0; i < W; ++i) {
                const float level = 0.3f + 0.25f * std::sin(0.37f * i + 0.21f * r) * std::cos(0.05f * i - 0.13f * r);
                row[i] = lo + (i % 53 == 7 ? 0.95f : level) * range;
            }
            e.writeWaterfallRowDirect(row);
        }
    };
    struct Case {
        const char* name;
        GpuDepthTarget target;
        bool fit;
        float sphereElevation;
    };
    const Case cases[] = {
        {"terrain fitted", GpuDepthTarget::waterfall3D, true, 0},
        {"terrain full", GpuDepthTarget::waterfall3D, false, 0},
        {"dome fitted from above", GpuDepthTarget::sphericalWF, true, 1.484f},
        {"dome full from the side", GpuDepthTarget::sphericalWF, false, 0.61f},
    };
    a.sphereDistance = 7.0f;
    auto readImage = [](GLuint t, size_t texels) {
        std::vector<float> v(texels * 4);
        glGetTextureImage(t, 0, GL_RGBA, GL_FLOAT, static_cast<GLsizei>(v.size() * sizeof(float)), v.data());
        return v;
    };
    auto compare = [&](DisplayEngine& e, GLDisplayGpu& gpu, const std::string& label) {
        for (const Case& c : cases) {
            a.sphereElevation = c.sphereElevation;
            e.fitMeshesToPane = c.fit;
            struct Worked {
                std::vector<float> surface, positions;
                PaneImage picture;
            };
            auto work = [&](bool onCpu) {
                gpu.setTerrainOnCpu(onCpu);
                if (c.target == GpuDepthTarget::waterfall3D) e.renderWaterfall3D({0, 0, PW, PH}, a);
                else e.renderSphericalWF({0, 0, PW, PH}, a);
                const DisplayEngine::MeshGrid g = c.target == GpuDepthTarget::waterfall3D ? e.waterfall3DGrid(a, PW, PH)
                                                                                        : e.sphericalWFGrid(a, PW, PH);
                const size_t texels = static_cast<size_t>(g.cols) * static_cast<size_t>(g.rows);
                const auto [surface, positions] = gpu.terrainMeshImages(c.target);
                return Worked{readImage(surface, texels), readImage(positions, texels),
                              readDepthPass(gpu, c.target, PW, PH)};
            };
            const Worked kernels = work(false), cpu = work(true);
            const std::string what = label + ", " + c.name;
            ASSERT_EQ(kernels.surface.size(), cpu.surface.size()) << what;
            double levelOff = 0, normalOff = 0, positionOff = 0;
            for (size_t i = 0; i < cpu.surface.size(); ++i) {
                const double ds = std::abs(cpu.surface[i] - kernels.surface[i]);
                const double dp = std::abs(cpu.positions[i] - kernels.positions[i]);
                if (i % 4 == 3) levelOff = std::max({levelOff, ds, dp});
                else normalOff = std::max(normalOff, ds), positionOff = std::max(positionOff, dp);
            }
            EXPECT_LT(levelOff, 1e-6) << what;
            // A normal comes from differences of neighbouring points; on the dome those hold
            // the sines and cosines, which the shader compiler approximates within a few ulps.
            EXPECT_LT(normalOff, 1e-4) << what;
            EXPECT_LT(positionOff, 1e-5) << what;
            int pixelsOff = 0;
            for (size_t i = 0; i < cpu.picture.rgba.size(); ++i) pixelsOff += std::abs(cpu.picture.rgba[i] - kernels.picture.rgba[i]) > 1;
            EXPECT_LT(pixelsOff, PW * PH / 5000) << what;
        }
    };
    a.wf3DLightMode = 1;
    a.sphereLightMode = 1;
    history(*engine_, 500);  // with the 600 of the set-up, once around the texture
    compare(*engine_, *gpu_, "history around the texture");

    auto gpu = std::make_unique<GLDisplayGpu>(std::string(BM_SOURCE_DIR) + "/resources/shaders");
    GLDisplayGpu& fresh = *gpu;
    DisplayEngine young(std::move(gpu));
    young.setup(W);
    history(young, 40);
    compare(young, fresh, "a few rows of history");
}

// Drawn for the window, a 3-D pass is kept upside down in the window's byte order, so that the
// copy into the window is no flip; the window then shows what a pass drawn for a framebuffer
// object shows there.
TEST_F(Render3DTest, APassDrawnForTheWindowShowsWhatOneDrawnForAFramebufferShows) {
    writeRollingRelief();
    GLuint color = 0, fbo = 0;
    glCreateTextures(GL_TEXTURE_2D, 1, &color);
    glTextureStorage2D(color, 1, GL_RGBA8, W, H);
    glCreateFramebuffers(1, &fbo);
    glNamedFramebufferTexture(fbo, GL_COLOR_ATTACHMENT0, color, 0);
    const struct {
        const char* name;
        GpuDepthTarget target;
        std::function<void()> render;
    } passes[] = {
        {"terrain", GpuDepthTarget::waterfall3D, [&] { engine_->renderWaterfall3D({0, 0, W, H}, a); }},
        {"dome", GpuDepthTarget::sphericalWF, [&] { engine_->renderSphericalWF({0, 0, W, H}, a); }},
    };
    for (const auto& p : passes) {
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
        p.render();
        EXPECT_TRUE(gpu_->depthPassTopDown(p.target)) << p.name;
        const PaneImage inWindow = readPane(0, W, H);
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, fbo);
        p.render();
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
        EXPECT_FALSE(gpu_->depthPassTopDown(p.target)) << p.name;
        const PaneImage inFramebuffer = readPane(fbo, W, H);
        int drawn = 0;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) drawn += inFramebuffer.drawn(x, y);
        EXPECT_GT(drawn, W * H / 20) << p.name;
        // Upside down, the rasteriser interpolates from the other edge: a value may round the
        // other way in a pixel here and there, by one level, never more.
        int off = 0, most = 0;
        for (size_t i = 0; i < inWindow.rgba.size(); ++i) {
            if (i % 4 == 3) continue;  // the window keeps no alpha
            const int d = std::abs(inWindow.rgba[i] - inFramebuffer.rgba[i]);
            off += d > 0;
            most = std::max(most, d);
        }
        EXPECT_LE(most, 1) << p.name;
        EXPECT_LT(off, W * H / 1000) << p.name;
    }
    glDeleteFramebuffers(1, &fbo);
    glDeleteTextures(1, &color);
}

// The terrain and the dome are drawn by a program built for the light mode in use; it draws,
// pixel for pixel, what the program that branches on the mode draws, in every mode, on both
// sides of the dome.
TEST_F(Render3DTest, AProgramBuiltForOneLightDrawsWhatTheGeneralOneDraws) {
    writeRollingRelief();
    a.sphereElevation = 0.61f;  // from the side: the inner side of the far half shows
    const struct {
        const char* name;
        bool interior;
        std::function<void()> render;
    } passes[] = {
        {"terrain", false, [&] { engine_->renderWaterfall3D({0, 0, W, H}, a); }},
        {"dome", false, [&] { engine_->renderSphericalWF({0, 0, W, H}, a); }},
        {"dome with its inside", true, [&] { engine_->renderSphericalWF({0, 0, W, H}, a); }},
    };
    for (const auto& p : passes) {
        a.sphereShowInterior = p.interior;
        for (int mode = 0; mode <= 4; ++mode) {
            a.wf3DLightMode = mode;
            a.sphereLightMode = mode;
            auto drawn = [&](bool lightPrograms) {
                gpu_->setLightPrograms(lightPrograms);
                p.render();
                return readPane(0, W, H);
            };
            const PaneImage general = drawn(false), built = drawn(true);
            int lit = 0;
            for (int y = 0; y < H; ++y)
                for (int x = 0; x < W; ++x) lit += general.drawn(x, y);
            EXPECT_GT(lit, W * H / 20) << p.name << ", light mode " << mode;
            EXPECT_TRUE(built.rgba == general.rgba) << p.name << ", light mode " << mode;
        }
    }
}

// On a software rasteriser the 3-D passes may be drawn on a screen of their own (with its own
// rasteriser threads), handed the history and the colormap as they change, and their pictures
// copied in: the window, and a framebuffer, then show to the bit what a pass drawn here shows,
// after the first handover, after a few rows and another colormap, and after more rows than the
// history holds.
TEST_F(Render3DTest, APassDrawnOnTheThreeDScreenShowsWhatOneDrawnHereShows) {
    std::string why;
    const std::unique_ptr<SoftwareScreen> screen = openThreeDScreen(&why);
    if (!screen) GTEST_SKIP() << "no screen of a software rasteriser: " << why;
    ASSERT_TRUE(gpu_->drawThreeDOn(screen.get())) << screen->renderer();
    ASSERT_TRUE(gpu_->drawsThreeDElsewhere());
    // The reference: an engine that draws its passes here, handed the same history.
    DisplayEngine here(std::make_unique<GLDisplayGpu>(std::string(BM_SOURCE_DIR) + "/resources/shaders"));
    here.setup(W);
    ASSERT_TRUE(here.isSetUp);
    std::vector<ColormapEntry> ramp(256);
    for (int k = 0; k < 256; ++k) ramp[k] = {k / 255.0f, k / 255.0f, k / 255.0f, 1};
    here.updateColormap(ramp);
    const float lo = a.waterfallDbMin(), range = a.waterfallDbMax() - a.waterfallDbMin();
    for (int r = 0; r < 600; ++r) here.writeWaterfallRowDirect(std::vector<float>(W, lo + 0.5f * range));
    auto rows = [&](int n, float phase) {
        std::vector<float> row(W);
        for (int r = 0; r < n; ++r) {
            for (int i = 0; i < W; ++i)
                row[i] = lo + (0.3f + 0.3f * std::sin(0.3f * i + phase + 0.2f * r) * std::sin(0.07f * r)) * range;
            engine_->writeWaterfallRowDirect(row);
            here.writeWaterfallRowDirect(row);
        }
    };
    a.sphereShowInterior = true;
    a.sphereElevation = 0.61f;
    a.wf3DLightMode = 3;
    a.sphereLightMode = 4;
    GLuint color = 0, fbo = 0;
    glCreateTextures(GL_TEXTURE_2D, 1, &color);
    glTextureStorage2D(color, 1, GL_RGBA8, W, H);
    glCreateFramebuffers(1, &fbo);
    glNamedFramebufferTexture(fbo, GL_COLOR_ATTACHMENT0, color, 0);
    const GpuViewport pane{12, 8, W - 40, H - 30};
    const struct {
        const char* name;
        std::function<void(DisplayEngine&)> render;
    } passes[] = {
        {"terrain", [&](DisplayEngine& e) { e.renderWaterfall3D(pane, a); }},
        {"dome", [&](DisplayEngine& e) { e.renderSphericalWF(pane, a); }},
    };
    const struct {
        const char* name;
        std::function<void()> change;
    } changes[] = {
        {"the first handover", [&] { rows(300, 0.0f); }},
        {"a few rows and another colormap",
         [&] {
             rows(7, 1.0f);
             std::vector<ColormapEntry> warm(256);
             for (int k = 0; k < 256; ++k) warm[k] = {k / 255.0f, 0.5f * k / 255.0f, 0.2f, 1};
             engine_->updateColormap(warm);
             here.updateColormap(warm);
         }},
        {"more rows than the history holds", [&] { rows(1100, 2.0f); }},
    };
    for (const auto& c : changes) {
        c.change();
        for (const auto& p : passes) {
            for (const GLuint target : {0u, fbo}) {
                SCOPED_TRACE(std::string(p.name) + (target ? " in a framebuffer" : " in the window") + ", " + c.name);
                auto drawn = [&](DisplayEngine& e) {
                    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, target);
                    glClearColor(0, 0, 0, 1);
                    glClear(GL_COLOR_BUFFER_BIT);
                    p.render(e);
                    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
                    return readPane(target, W, H);
                };
                const PaneImage there = drawn(*engine_), reference = drawn(here);
                int shown = 0;
                for (int y = 0; y < H; ++y)
                    for (int x = 0; x < W; ++x) shown += reference.drawn(x, y);
                EXPECT_GT(shown, pane.width * pane.height / 20);
                EXPECT_TRUE(there.rgba == reference.rgba);
            }
        }
    }
    EXPECT_TRUE(gpu_->drawsThreeDElsewhere());
    gpu_->drawThreeDOn(nullptr);
    glDeleteFramebuffers(1, &fbo);
    glDeleteTextures(1, &color);
}

// A 3-D screen whose context can no longer be made current gives way: the pass is drawn in the
// window's context as if there had been no screen, with a line in the log, and what the screen
// held (its objects, its copy of the history) is freed rather than left behind.
TEST_F(Render3DTest, AThreeDScreenThatCannotBeMadeCurrentGivesWayAndFreesWhatItHeld) {
    std::string why;
    const std::unique_ptr<SoftwareScreen> screen = openThreeDScreen(&why);
    if (!screen) GTEST_SKIP() << "no screen of a software rasteriser: " << why;
    writeRollingRelief();
    const GpuViewport pane{0, 0, W, H};
    engine_->renderWaterfall3D(pane, a);  // what the window needs for the pass, had before the screen
    ASSERT_TRUE(gpu_->drawThreeDOn(screen.get()));
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    engine_->renderWaterfall3D(pane, a);  // hands the history over
    ASSERT_TRUE(gpu_->drawsThreeDElsewhere());
    const PaneImage there = readPane(0, W, H);
    auto heldBytes = [] {
        const struct mallinfo2 m = mallinfo2();
        return m.uordblks + m.hblkhd;
    };
    bmtest::LogCapture log;
    screen->close();  // as a context lost to the driver: it cannot be made current again
    const size_t before = heldBytes();
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    engine_->renderWaterfall3D(pane, a);
    EXPECT_FALSE(gpu_->drawsThreeDElsewhere());
    EXPECT_TRUE(log.contains("the 3-D screen's context could not be made current"));
    const size_t after = heldBytes();
    EXPECT_GE(before, after + sizeof(float) * W * 1024)
        << "the screen's copy of the history is still held (bytes before " << before << ", after " << after << ")";
    // The window's own objects are untouched: drawn here, the pass shows what it showed there.
    EXPECT_TRUE(readPane(0, W, H).rgba == there.rgba);
}

// The pixels of a pane of the window, top row first.
PaneImage readWindowPane(const GpuViewport& vp) {
    PaneImage img{vp.width, vp.height, std::vector<uint8_t>(static_cast<size_t>(vp.width) * vp.height * 4)};
    std::vector<uint8_t> up(img.rgba.size());
    glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    glReadPixels(vp.x, vp.y, vp.width, vp.height, GL_RGBA, GL_UNSIGNED_BYTE, up.data());
    for (int y = 0; y < vp.height; ++y)
        std::copy_n(&up[static_cast<size_t>(vp.height - 1 - y) * vp.width * 4], static_cast<size_t>(vp.width) * 4,
                    &img.rgba[static_cast<size_t>(y) * vp.width * 4]);
    return img;
}

// A picture scaled to w × h as linear filtering does: each pixel's centre mapped onto the
// picture, the four nearest pixels weighed, the edges held.
PaneImage scaledUp(const PaneImage& p, int w, int h) {
    PaneImage out{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
    for (int y = 0; y < h; ++y) {
        const double sy = std::clamp((y + 0.5) * p.h / h - 0.5, 0.0, p.h - 1.0);
        const int y0 = static_cast<int>(sy), y1 = std::min(y0 + 1, p.h - 1);
        const double fy = sy - y0;
        for (int x = 0; x < w; ++x) {
            const double sx = std::clamp((x + 0.5) * p.w / w - 0.5, 0.0, p.w - 1.0);
            const int x0 = static_cast<int>(sx), x1 = std::min(x0 + 1, p.w - 1);
            const double fx = sx - x0;
            for (int c = 0; c < 4; ++c) {
                auto at = [&](int px, int py) { return p.rgba[(static_cast<size_t>(py) * p.w + px) * 4 + c]; };
                const double v = (at(x0, y0) * (1 - fx) + at(x1, y0) * fx) * (1 - fy) +
                                 (at(x0, y1) * (1 - fx) + at(x1, y1) * fx) * fy;
                out.rgba[(static_cast<size_t>(y) * w + x) * 4 + c] = static_cast<uint8_t>(std::lround(v));
            }
        }
    }
    return out;
}

// A pane of more pixels than the cap, on the window's context and on the 3-D screen, shows the
// picture drawn at the capped size scaled up with linear filtering, in its place in the window;
// and it keeps the shape and the shading of the picture drawn at the pane's own size.
TEST_F(Render3DTest, APaneAboveTheCapShowsThePictureDrawnAtTheCapScaledUp) {
    writeRollingRelief();
    a.wf3DFreqMarkersOn = false;  // dots are drawn the scene's size, not the pane's (see Engine3DTest)
    a.wf3DLightMode = 1;
    a.sphereLightMode = 1;
    a.sphereElevation = 0.61f;
    const GpuViewport pane{12, 8, 300, 180};
    const int cap = 150 * 90;
    std::string why;
    const std::unique_ptr<SoftwareScreen> screen = openThreeDScreen(&why);
    const struct {
        const char* name;
        std::function<void(const GpuViewport&)> render;
    } passes[] = {
        {"terrain", [&](const GpuViewport& vp) { engine_->renderWaterfall3D(vp, a); }},
        {"dome", [&](const GpuViewport& vp) { engine_->renderSphericalWF(vp, a); }},
    };
    for (const bool onScreen : {false, true}) {
        if (onScreen && !screen) {
            ADD_FAILURE() << "no 3-D screen: " << why;
            continue;
        }
        ASSERT_TRUE(gpu_->drawThreeDOn(onScreen ? screen.get() : nullptr));
        ASSERT_EQ(gpu_->drawsThreeDElsewhere(), onScreen);
        for (const auto& p : passes) {
            SCOPED_TRACE(std::string(p.name) + (onScreen ? " on the 3-D screen" : " here"));
            auto drawn = [&](int pixelCap, const GpuViewport& vp) {
                engine_->threeDPixelCap = pixelCap;
                glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
                glClearColor(0, 0, 0, 1);
                glClear(GL_COLOR_BUFFER_BIT);
                p.render(vp);
                return readWindowPane(vp);
            };
            const PaneImage small = drawn(0, {0, 0, 150, 90});
            const PaneImage whole = drawn(0, pane);
            engine_->threeDPixelCap = cap;
            ASSERT_EQ(engine_->threeDSceneSize(pane.width, pane.height), (GpuSceneSize{150, 90}));
            const PaneImage capped = drawn(cap, pane);
            const PaneImage want = scaledUp(small, pane.width, pane.height);
            int shown = 0;
            for (int y = 0; y < pane.height; ++y)
                for (int x = 0; x < pane.width; ++x) shown += capped.drawn(x, y);
            EXPECT_GT(shown, pane.width * pane.height / 10);
            // The scaled picture: the filter's own rounding apart, the same.
            int off = 0, most = 0;
            double sumScaled = 0, sumWhole = 0;
            for (size_t i = 0; i < capped.rgba.size(); ++i) {
                if (i % 4 == 3) continue;
                const int d = std::abs(capped.rgba[i] - want.rgba[i]);
                off += d > 2;
                most = std::max(most, d);
                sumScaled += d;
                sumWhole += std::abs(capped.rgba[i] - whole.rgba[i]);
            }
            const double channels = 3.0 * pane.width * pane.height;
            EXPECT_LE(most, 4);
            EXPECT_LT(off, pane.width * pane.height / 500);
            EXPECT_LT(sumScaled / channels, 0.3);
            // Against the picture drawn whole: the outline within a pixel of the scene drawn (two
            // of the pane's) on the average, the same shading but for the detail half the pixels
            // cannot hold.
            double skylineMoved = 0;
            for (int x = 0; x < pane.width; ++x) skylineMoved += std::abs(whole.skyline(x) - capped.skyline(x));
            EXPECT_LT(skylineMoved / pane.width, 2.0);
            EXPECT_LT(sumWhole / channels, 6.0);
        }
    }
    gpu_->drawThreeDOn(nullptr);
}

// How much of each pixel near `centre` the red centre dot covers (its colour minus the blue
// one, which the grey floor and the clear colour under it lack), and how round that is: the
// radius at which the cover falls to half, along 16 directions from its centroid.
struct DotShape {
    double area = 0, cx = 0, cy = 0, rMin = 1e9, rMax = 0;
};
DotShape redDotShape(const PaneImage& img, ViewPosition centre) {
    constexpr int kHalf = 9;
    const int x0 = static_cast<int>(centre.x) - kHalf, y0 = static_cast<int>(centre.y) - kHalf;
    std::vector<double> cover((2 * kHalf + 1) * (2 * kHalf + 1));
    DotShape d;
    for (int j = 0; j <= 2 * kHalf; ++j)
        for (int i = 0; i <= 2 * kHalf; ++i) {
            const uint8_t* p = &img.rgba[(static_cast<size_t>(y0 + j) * img.w + (x0 + i)) * 4];
            const double c = std::clamp((p[0] - p[2]) / 140.0, 0.0, 1.0);
            cover[j * (2 * kHalf + 1) + i] = c;
            d.area += c, d.cx += c * (x0 + i + 0.5), d.cy += c * (y0 + j + 0.5);
        }
    if (d.area <= 0) return d;
    d.cx /= d.area, d.cy /= d.area;
    // Cover between pixel centres, as linear filtering reads it.
    auto at = [&](double x, double y) {
        const double u = std::clamp(x - x0 - 0.5, 0.0, 2.0 * kHalf), v = std::clamp(y - y0 - 0.5, 0.0, 2.0 * kHalf);
        const int i = std::min(static_cast<int>(u), 2 * kHalf - 1), j = std::min(static_cast<int>(v), 2 * kHalf - 1);
        const double fu = u - i, fv = v - j;
        auto c = [&](int a, int b) { return cover[b * (2 * kHalf + 1) + a]; };
        return (c(i, j) * (1 - fu) + c(i + 1, j) * fu) * (1 - fv) + (c(i, j + 1) * (1 - fu) + c(i + 1, j + 1) * fu) * fv;
    };
    for (int k = 0; k < 16; ++k) {
        const double t = k * 3.14159265358979 / 8;
        double r = 0;
        while (r < kHalf - 1 && at(d.cx + r * std::cos(t), d.cy + r * std::sin(t)) >= 0.5) r += 0.05;
        d.rMin = std::min(d.rMin, r), d.rMax = std::max(d.rMax, r);
    }
    return d;
}

// The centre division's dot is a round dot 7 pixels across on the pane wherever it falls
// between the pixels the scene is drawn in: drawn at the pane's size, and past the cap, where
// the scene is drawn at a third of it and scaled up 3.3 times (as a 3840 x 2160 window's page
// is), not a blob of the two or three scene pixels whose centres it covers; and the floor at its
// edge, nearer the camera than the dot's centre on one side, cuts nothing out of it.
TEST_F(Render3DTest, FloorDotsAreRoundAtTheirSizeOnThePaneDrawnWholeOrScaledUp) {
    a.wf3DHeightScale = 0.0f;
    a.wf3DElevation = 0.6f;
    a.wf3DDistance = 2.8f;
    a.wf3DLightMode = 0;
    a.wf3DDemodMarkerOn = false;
    a.numDivisions = 10;
    const GpuViewport pane{0, 0, W, H};
    std::string why;
    const std::unique_ptr<SoftwareScreen> screen = openThreeDScreen(&why);
    const struct {
        const char* name;
        int pixelCap;
        double scale;
    } sizes[] = {{"drawn whole", 0, 1}, {"drawn at a third and scaled up", 97 * 60, 3.3}};
    const double round = 3.14159265358979 * 3.5 * 3.5;  // a 7-pixel dot's area
    for (const bool onScreen : {false, true}) {
        if (onScreen && !screen) {
            ADD_FAILURE() << "no 3-D screen: " << why;
            continue;
        }
        ASSERT_TRUE(gpu_->drawThreeDOn(onScreen ? screen.get() : nullptr));
        for (const auto& size : sizes) {
            engine_->threeDPixelCap = size.pixelCap;
            ASSERT_NEAR(static_cast<double>(W) / engine_->threeDSceneSize(W, H).width, size.scale, 0.05);
            // The camera turned by steps that move the dot across a scene pixel and more.
            for (int step = 0; step < 12; ++step) {
                a.wf3DAzimuth = 0.2f + 0.004f * static_cast<float>(step);
                SCOPED_TRACE(std::string(onScreen ? "on the 3-D screen, " : "here, ") + size.name + ", step " +
                             std::to_string(step));
                glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
                engine_->renderWaterfall3D(pane, a);
                const auto centre = projectWorldToView({0.0f, 0.002f, 1.0f}, a, W, H);
                ASSERT_TRUE(centre);
                const DotShape d = redDotShape(readWindowPane(pane), *centre);
                EXPECT_NEAR(d.area, round, 0.2 * round);
                EXPECT_NEAR(d.cx, centre->x, 0.6);
                EXPECT_NEAR(d.cy, centre->y, 0.6);
                EXPECT_GE(d.rMin, 2.5);
                EXPECT_LE(d.rMax, 4.0);
                EXPECT_LE(d.rMax - d.rMin, 1.1) << "half cover from " << d.rMin << " to " << d.rMax << " pixels out";
            }
        }
    }
    gpu_->drawThreeDOn(nullptr);
    engine_->threeDPixelCap = 0;
}

TEST_F(Render3DTest, DepthBufferIsKeptWhileTheSizeHolds) {
    engine_->renderWaterfall3D({0, 0, W, H}, a);
    const GLuint first = gpu_->depthPassDepthTexture(GpuDepthTarget::waterfall3D);
    ASSERT_NE(first, 0u);
    engine_->renderWaterfall3D({0, 0, W, H}, a);
    EXPECT_EQ(gpu_->depthPassDepthTexture(GpuDepthTarget::waterfall3D), first);
    engine_->renderWaterfall3D({0, 0, W / 2, H}, a);
    GLint width = 0;
    glGetTextureLevelParameteriv(gpu_->depthPassDepthTexture(GpuDepthTarget::waterfall3D), 0, GL_TEXTURE_WIDTH, &width);
    EXPECT_EQ(width, W / 2);
    EXPECT_EQ(gpu_->depthPassDepthTexture(GpuDepthTarget::sphericalWF), 0u);  // the dome has its own
}

}  // namespace
}  // namespace bm
