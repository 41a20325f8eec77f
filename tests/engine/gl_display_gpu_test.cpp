// The OpenGL back-end on Mesa, headless: every 2-D program compiles and links, and rows and
// traces reach the GPU.
#include "engine/gl/gl_display_gpu.h"
#include "engine/gpu_uniforms.h"
#include "support/log_capture.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <array>
#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace bm {
namespace {

class GLTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("SDL_VIDEODRIVER", "offscreen", 1);
        ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 4);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 5);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
        window_ = SDL_CreateWindow("test", 0, 0, 320, 200, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
        ASSERT_NE(window_, nullptr) << SDL_GetError();
        gl_ = SDL_GL_CreateContext(window_);
        ASSERT_NE(gl_, nullptr) << SDL_GetError();
    }
    void TearDown() override {
        if (gl_) SDL_GL_DeleteContext(gl_);
        if (window_) SDL_DestroyWindow(window_);
        SDL_Quit();
    }
    SDL_Window* window_ = nullptr;
    SDL_GLContext gl_ = nullptr;
    bmtest::LogCapture log_;
};

TEST_F(GLTest, EveryTwoDimensionalProgramBuilds) {
    GLDisplayGpu gpu(std::string(BM_SOURCE_DIR) + "/resources/shaders");
    ASSERT_TRUE(gpu.setupPipelines());
    for (GpuPipeline p : {GpuPipeline::spectrum, GpuPipeline::spectrumFill, GpuPipeline::waterfall, GpuPipeline::grid,
                          GpuPipeline::phosphor, GpuPipeline::demodOverlay, GpuPipeline::markerOverlay})
        EXPECT_TRUE(gpu.hasPipeline(p)) << static_cast<int>(p);
    for (const auto& line : log_.lines()) EXPECT_EQ(line.find("Failed to compile"), std::string::npos) << line;
}

TEST_F(GLTest, MissingShaderFolderIsReportedAndNothingIsBuilt) {
    GLDisplayGpu gpu("/nonexistent/shaders");
    EXPECT_FALSE(gpu.setupPipelines());
    ASSERT_FALSE(log_.lines().empty());
    EXPECT_EQ(log_.lines().back(), "ERROR: Could not find or compile GLSL shaders");
}

TEST_F(GLTest, WaterfallPassDrawsTheRowsThatWereWritten) {
    GLDisplayGpu gpu(std::string(BM_SOURCE_DIR) + "/resources/shaders");
    ASSERT_TRUE(gpu.setupPipelines());
    gpu.createTextures(320);
    std::array<uint8_t, 1024> white{};
    white.fill(255);
    gpu.writeColormap(white);
    gpu.writeWaterfallRow(0, std::vector<float>(320, 0.0f));  // top of the scale: white
    WaterfallUniforms u;
    u.viewportSize = {320, 200};
    u.dbMin = -100;
    u.dbMax = 0;
    u.writeRow = 1;
    u.textureHeight = 1024;
    u.textureWidth = 320;
    u.activeRows = 1;
    GpuDraw d{GpuPipeline::waterfall, GpuBuffer::none, GpuPrimitive::triangles, 0, 6};
    d.setConstants(u);
    gpu.renderPass({0, 0, 320, 200}, {0, 0, 0, 1}, std::span<const GpuDraw>(&d, 1));
    std::vector<uint8_t> px(320 * 200 * 4);
    glReadPixels(0, 0, 320, 200, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
    auto at = [&](int x, int yFromTop) { return px[4 * ((199 - yFromTop) * 320 + x)]; };
    EXPECT_EQ(at(160, 0), 255);  // the newest row at the top
    EXPECT_EQ(at(160, 10), 0);   // no history below it
}

// The kept waterfall image, moved down by the new rows and topped with them, is the image drawn
// whole: rows arriving one or several per pass or none, the history growing from empty, the
// flicker modes, a scale change, rows written out of ring order, an overlay on top.
TEST_F(GLTest, ScrolledWaterfallImageEqualsTheImageDrawnWhole) {
    const std::string shaders = std::string(BM_SOURCE_DIR) + "/resources/shaders";
    GLDisplayGpu scrolled(shaders), whole(shaders);
    ASSERT_TRUE(scrolled.setupPipelines());
    ASSERT_TRUE(whole.setupPipelines());
    whole.setWaterfallScrolling(false);
    constexpr int kWidth = 300;
    std::array<uint8_t, 1024> ramp{};
    for (int i = 0; i < 256; ++i) {
        ramp[4 * i] = static_cast<uint8_t>(i);
        ramp[4 * i + 1] = static_cast<uint8_t>(255 - i);
        ramp[4 * i + 2] = static_cast<uint8_t>((i * 7) & 255);
        ramp[4 * i + 3] = 255;
    }
    for (GLDisplayGpu* g : {&scrolled, &whole}) {
        g->createTextures(kWidth);
        g->writeColormap(ramp);
    }
    uint32_t writeRow = 0, written = 0;
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> level(-110.0f, 5.0f);
    auto addRows = [&](int n) {
        for (int i = 0; i < n; ++i) {
            std::vector<float> row(kWidth);
            for (float& v : row) v = level(rng);
            scrolled.writeWaterfallRow(writeRow, row);
            whole.writeWaterfallRow(writeRow, row);
            writeRow = (writeRow + 1) % 1024;
            written = std::min(written + 1, 1024u);
        }
    };
    const GpuViewport vp{10, 6, kWidth, 180};  // away from the corner, as a pane is
    auto pass = [&](GLDisplayGpu& g, float dbMin, uint32_t flicker) {
        WaterfallUniforms u;
        u.viewportSize = {static_cast<float>(vp.width), static_cast<float>(vp.height)};
        u.dbMin = dbMin;
        u.dbMax = 0;
        u.writeRow = writeRow;
        u.textureHeight = 1024;
        u.textureWidth = kWidth;
        u.activeRows = written;
        u.flickerMode = flicker;
        GpuDraw draws[2] = {{GpuPipeline::waterfall, GpuBuffer::none, GpuPrimitive::triangles, 0, 6},
                            {GpuPipeline::demodOverlay, GpuBuffer::none, GpuPrimitive::triangles, 0, 6}};
        draws[0].setConstants(u);
        DemodOverlayUniforms o;
        o.passbandLeftX = -0.2f;
        o.passbandRightX = 0.1f;
        o.demodLineX = 0;
        o.passbandColor = {0.2f, 0.8f, 0.3f, 0.3f};
        o.lineColor = {1, 0, 0, 1};
        draws[1].setConstants(o);
        glClearColor(0.5f, 0.5f, 0.5f, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        g.renderPass(vp, {0.02, 0.02, 0.05, 1}, draws);
        std::vector<uint8_t> px(320 * 200 * 4);
        glReadPixels(0, 0, 320, 200, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
        return px;
    };
    struct Step {
        int rows;
        float dbMin;
        uint32_t flicker;
        bool outOfOrder;
        bool expectScroll;
        bool historyCut = false;
    };
    const Step steps[] = {
        {0, -100, 0, false, false},  // first pass: drawn whole
        {1, -100, 0, false, true},   {1, -100, 0, false, true},  {3, -100, 0, false, true},
        {0, -100, 0, false, true},   {2, -100, 1, false, false}, {1, -100, 1, false, true},
        {1, -100, 2, false, false},  {4, -100, 2, false, true},  {1, -90, 2, false, false},
        {2, -90, 2, false, true},    {1, -90, 2, true, false},   {1, -90, 2, false, true},
        {200, -90, 0, false, false},  // more rows than the pane is high
        {1, -90, 0, false, true},
        {1, -90, 0, false, false, true},  // the history shown starts again from a few rows
        {1, -90, 0, false, true},
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        const Step& s = steps[i];
        if (s.outOfOrder) {
            // A row rewritten in place (not the next in the ring) invalidates the kept image.
            writeRow = (writeRow + 1023) % 1024;
            written = std::max(written, 1u) - 1;
        }
        addRows(s.rows);
        if (s.historyCut) written = 5;
        const auto a = pass(scrolled, s.dbMin, s.flicker);
        const auto b = pass(whole, s.dbMin, s.flicker);
        size_t differing = 0;
        for (size_t j = 0; j < a.size(); ++j) differing += a[j] != b[j];
        EXPECT_EQ(differing, 0u) << "step " << i;
        EXPECT_EQ(scrolled.waterfallRowsDrawn() < vp.height, s.expectScroll) << "step " << i;
        EXPECT_EQ(whole.waterfallRowsDrawn(), vp.height);
    }
}

TEST_F(GLTest, EachDrawOfAPassReadsItsOwnConstants) {
    // Two overlays in one pass: left half red, right half green. Constants shared between the
    // draws would paint both halves alike (or leave one empty).
    GLDisplayGpu gpu(std::string(BM_SOURCE_DIR) + "/resources/shaders");
    ASSERT_TRUE(gpu.setupPipelines());
    auto overlay = [](float lo, float hi, Float4 colour) {
        DemodOverlayUniforms u;
        u.passbandLeftX = lo;
        u.passbandRightX = hi;
        u.demodLineX = 5;  // off screen
        u.passbandColor = colour;
        u.lineColor = colour;
        GpuDraw d{GpuPipeline::demodOverlay, GpuBuffer::none, GpuPrimitive::triangles, 0, 6};
        d.setConstants(u);
        return d;
    };
    const GpuDraw draws[] = {overlay(-1.0f, -0.05f, {1, 0, 0, 1}), overlay(0.05f, 1.0f, {0, 1, 0, 1})};
    gpu.renderPass({0, 0, 320, 200}, {0, 0, 0, 1}, draws);
    std::vector<uint8_t> px(320 * 200 * 4);
    glReadPixels(0, 0, 320, 200, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
    auto rgb = [&](int x, int y) { return std::array<int, 3>{px[4 * (y * 320 + x)], px[4 * (y * 320 + x) + 1], px[4 * (y * 320 + x) + 2]}; };
    EXPECT_EQ(rgb(40, 100), (std::array<int, 3>{255, 0, 0}));
    EXPECT_EQ(rgb(280, 100), (std::array<int, 3>{0, 255, 0}));
    EXPECT_EQ(rgb(160, 100), (std::array<int, 3>{0, 0, 0}));  // between them: the clear colour
}

}  // namespace
}  // namespace bm
