// The OpenGL back-end on Mesa, headless: every 2-D program compiles and links, and rows and
// traces reach the GPU.
#include "engine/gl/gl_display_gpu.h"
#include "engine/gpu_uniforms.h"
#include "engine/overlay_pixels.h"
#include "support/log_capture.h"
#include "support/offscreen_gl.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <array>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace bm {
namespace {

// A pass of the waterfall after `rows` new rows: its scale, flicker mode and pane height, and
// whether the kept image should scroll (rather than be drawn whole).
struct WaterfallStep {
    int rows;
    float dbMin;
    uint32_t flicker;
    bool outOfOrder;
    bool expectScroll;
    bool historyCut = false;
    int height = 180;
    bool cleared = false;  // the history emptied before the rows, as a new source does
};

class GLTest : public ::testing::Test {
protected:
    explicit GLTest(int width = 320, int height = 200) : windowWidth_(width), windowHeight_(height) {}
    void SetUp() override {
        ASSERT_EQ(bmtest::openOffscreenGL(windowWidth_, windowHeight_, window_, gl_), "");
    }
    void TearDown() override {
        if (targetFbo_) glDeleteFramebuffers(1, &targetFbo_);
        if (targetColor_) glDeleteTextures(1, &targetColor_);
        bmtest::closeOffscreenGL(window_, gl_);
    }
    // Scrolls a waterfall image drawn into `target` in `vp` through the steps' rows, looks and
    // heights, comparing each frame with the image drawn whole and with the pass drawn without
    // an image.
    void scrollAgainstWhole(GLuint target, GpuViewport vp, std::span<const WaterfallStep> steps);
    // A framebuffer object of the window's size (RGBA8), deleted with the context.
    GLuint offscreenTarget() {
        glCreateTextures(GL_TEXTURE_2D, 1, &targetColor_);
        glTextureStorage2D(targetColor_, 1, GL_RGBA8, windowWidth_, windowHeight_);
        glCreateFramebuffers(1, &targetFbo_);
        glNamedFramebufferTexture(targetFbo_, GL_COLOR_ATTACHMENT0, targetColor_, 0);
        return targetFbo_;
    }
    // A colormap whose neighbouring entries all differ in every colour.
    static std::array<uint8_t, 1024> rampColormap() {
        std::array<uint8_t, 1024> ramp{};
        for (int i = 0; i < 256; ++i) {
            ramp[4 * i] = static_cast<uint8_t>(i);
            ramp[4 * i + 1] = static_cast<uint8_t>((i * 5) & 255);
            ramp[4 * i + 2] = static_cast<uint8_t>(255 - i);
            ramp[4 * i + 3] = 255;
        }
        return ramp;
    }
    // Programs built, the persistence image on the CPU, textures `width` wide, the ramp.
    static void prepareOnCpu(std::initializer_list<GLDisplayGpu*> gpus, int width) {
        for (GLDisplayGpu* g : gpus) {
            g->setPhosphorOnCpu(true);
            ASSERT_TRUE(g->setupPipelines());
            g->createTextures(width);
            g->writeColormap(rampColormap());
        }
    }
    // The glow's constants for an image `width` wide on a scale of −100 to 0 dB.
    static PhosphorUniforms glowConstants(int width) {
        PhosphorUniforms u;
        u.width = static_cast<uint32_t>(width);
        u.height = 128;
        u.dbMin = -100;
        u.dbMax = 0;
        u.decayFactor = 0.9f;
        u.riseFactor = 0.5f;
        u.padding = {1.0f, 0};
        return u;
    }
    // A yellow trace of `points` on the same scale over the viewport.
    static SpectrumUniforms traceConstants(const GpuViewport& vp, int points) {
        SpectrumUniforms t;
        t.viewportSize = {static_cast<float>(vp.width), static_cast<float>(vp.height)};
        t.dbMin = -100;
        t.dbMax = 0;
        t.pointCount = static_cast<uint32_t>(points);
        t.lineColor = {1, 1, 0, 1};
        return t;
    }
    // A 2-D pass drawn into `target` over a grey clear, read back as large as the window.
    std::vector<uint8_t> passOverGrey(GLDisplayGpu& g, GLuint target, const GpuViewport& vp,
                                      const std::array<double, 4>& background, std::span<const GpuDraw> draws) const {
        glBindFramebuffer(GL_FRAMEBUFFER, target);
        glDisable(GL_SCISSOR_TEST);
        glClearColor(0.5f, 0.5f, 0.5f, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        g.renderPass(vp, background, draws);
        std::vector<uint8_t> picture(static_cast<size_t>(windowWidth_) * windowHeight_ * 4);
        glReadPixels(0, 0, windowWidth_, windowHeight_, GL_RGBA, GL_UNSIGNED_BYTE, picture.data());
        return picture;
    }
    const int windowWidth_, windowHeight_;
    SDL_Window* window_ = nullptr;
    SDL_GLContext gl_ = nullptr;
    GLuint targetFbo_ = 0, targetColor_ = 0;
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
// whole, and that is the waterfall drawn straight into the framebuffer: rows arriving one or
// several per pass or none, the history growing from empty, the flicker modes, a scale change,
// rows written out of ring order, an overlay on top, the kept image scrolled past its own height
// (before and after a pause) and the pane resized in between.
// Drawn into the window (whose rows the image keeps top down, so that copying it in is no flip)
// and into a framebuffer object (rows kept bottom up).
TEST_F(GLTest, ScrolledWaterfallImageEqualsTheImageDrawnWhole) {
    const WaterfallStep steps[] = {
        {0, -100, 0, false, false},  // first pass: drawn whole
        {1, -100, 0, false, true},   {1, -100, 0, false, true},  {3, -100, 0, false, true},
        {0, -100, 0, false, true},   {2, -100, 1, false, false}, {1, -100, 1, false, true},
        {1, -100, 2, false, false},  {4, -100, 2, false, true},  {1, -90, 2, false, false},
        {2, -90, 2, false, true},    {1, -90, 2, true, false},   {1, -90, 2, false, true},
        {200, -90, 0, false, false},  // more rows than the pane is high
        {1, -90, 0, false, true},
        {1, -90, 0, false, false, true},  // the history shown starts again from a few rows
        {1, -90, 0, false, true},
        // Scrolled on past the image's own height, with a pause on the way.
        {90, -90, 0, false, true},   {0, -90, 0, false, true},   {90, -90, 0, false, true},
        {179, -90, 0, false, true},  {60, -90, 0, false, true},
        // A resized pane is drawn whole, then scrolls round its new height.
        {1, -90, 0, false, false, false, 120}, {70, -90, 0, false, true, false, 120},
        {70, -90, 0, false, true, false, 120}, {0, -90, 0, false, true, false, 120},
        {1, -90, 0, false, false}, {150, -90, 0, false, true}, {40, -90, 0, false, true},
    };
    const GLuint fbo = offscreenTarget();
    ASSERT_EQ(glCheckNamedFramebufferStatus(fbo, GL_DRAW_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
    for (const GLuint target : {0u, fbo}) {
        SCOPED_TRACE(target ? "into a framebuffer object" : "into the window");
        scrollAgainstWhole(target, {10, 6, 300, 180}, steps);  // away from the corner, as a pane is
    }
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

// A pane as tall as the history (1,024 rows) or taller, as on a 4K or portrait screen, keeps
// scrolling: the pixel rows that the history no longer reaches turn to background as the
// picture moves, and the picture is the one drawn whole, while the history fills, wraps past
// its end, is cleared and fills again, with and without flicker, at heights on both sides of
// the history's.
class GLTallPaneTest : public GLTest {
protected:
    GLTallPaneTest() : GLTest(80, 1320) {}
};

TEST_F(GLTallPaneTest, ScrolledWaterfallImageEqualsTheImageDrawnWhole) {
    const WaterfallStep steps[] = {
        {0, -100, 0, false, false, false, 1300},     // empty: drawn whole
        {400, -100, 0, false, true, false, 1300},    // the history filling
        {500, -100, 0, false, true, false, 1300},
        {200, -100, 0, false, true, false, 1300},    // full (1,100 rows written): its end shows
        {3, -100, 0, false, true, false, 1300},      // full, the ring wrapping
        {1, -100, 1, false, false, false, 1300},     // another flicker mode: drawn whole
        {2, -100, 1, false, true, false, 1300},      // the oldest row shown loses its partner
        {0, -100, 1, false, true, false, 1300},
        {700, -100, 2, false, false, false, 1300},   // another flicker mode
        {1100, -100, 2, false, false, false, 1300},  // more rows than the history holds: all drawn
        {4, -100, 2, false, false, false, 1300, true},  // cleared, then a few rows: drawn whole
        {9, -100, 2, false, true, false, 1300},
        {1020, -100, 2, false, true, false, 1300},   // filling up to its end in one pass
        {6, -100, 2, false, true, false, 1300},
        {1, -100, 0, false, false, false, 1025}, {7, -100, 0, false, true, false, 1025},
        {2, -100, 1, false, false, false, 1025}, {9, -100, 1, false, true, false, 1025},
        {1, -100, 0, false, false, false, 1024}, {3, -100, 0, false, true, false, 1024},
        {5, -100, 2, false, false, false, 1024}, {5, -100, 2, false, true, false, 1024},
        {1, -100, 0, false, false, false, 1023}, {2, -100, 0, false, true, false, 1023},
        {5, -100, 1, false, false, false, 1023}, {5, -100, 1, false, true, false, 1023},
        {3, -100, 0, false, false, false, 1000}, {2, -100, 0, false, true, false, 1000},
        {5, -100, 0, false, false, false, 1000, true}, {400, -100, 0, false, true, false, 1000},
        {700, -100, 1, false, false, false, 1000}, {2, -100, 1, false, true, false, 1000},
    };
    const GLuint fbo = offscreenTarget();
    for (const GLuint target : {0u, fbo}) {
        SCOPED_TRACE(target ? "into a framebuffer object" : "into the window");
        scrollAgainstWhole(target, {6, 8, 64, 1300}, steps);
    }
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

void GLTest::scrollAgainstWhole(GLuint target, GpuViewport vp, std::span<const WaterfallStep> steps) {
    const std::string shaders = std::string(BM_SOURCE_DIR) + "/resources/shaders";
    GLDisplayGpu scrolled(shaders), whole(shaders), direct(shaders);
    ASSERT_TRUE(scrolled.setupPipelines());
    ASSERT_TRUE(whole.setupPipelines());
    ASSERT_TRUE(direct.setupPipelines());
    whole.setWaterfallScrolling(false);
    const int width = vp.width;
    std::array<uint8_t, 1024> ramp{};
    for (int i = 0; i < 256; ++i) {
        ramp[4 * i] = static_cast<uint8_t>(i);
        ramp[4 * i + 1] = static_cast<uint8_t>(255 - i);
        ramp[4 * i + 2] = static_cast<uint8_t>((i * 7) & 255);
        ramp[4 * i + 3] = 255;
    }
    for (GLDisplayGpu* g : {&scrolled, &whole, &direct}) {
        g->createTextures(width);
        g->writeColormap(ramp);
    }
    uint32_t writeRow = 0, written = 0;
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> level(-110.0f, 5.0f);
    auto addRows = [&](int n) {
        for (int i = 0; i < n; ++i) {
            std::vector<float> row(static_cast<size_t>(width));
            for (float& v : row) v = level(rng);
            for (GLDisplayGpu* g : {&scrolled, &whole, &direct}) g->writeWaterfallRow(writeRow, row);
            writeRow = (writeRow + 1) % 1024;
            written = std::min(written + 1, 1024u);
        }
    };
    const int windowPixels = windowWidth_ * windowHeight_;
    auto pass = [&](GLDisplayGpu& g, float dbMin, uint32_t flicker) {
        WaterfallUniforms u;
        u.viewportSize = {static_cast<float>(vp.width), static_cast<float>(vp.height)};
        u.dbMin = dbMin;
        u.dbMax = 0;
        u.writeRow = writeRow;
        u.textureHeight = 1024;
        u.textureWidth = static_cast<uint32_t>(width);
        u.activeRows = written;
        u.flickerMode = flicker;
        // `direct` leads with a draw of nothing: the waterfall is then drawn straight into the
        // framebuffer, without the kept image.
        GpuDraw all[3] = {{GpuPipeline::grid, GpuBuffer::none, GpuPrimitive::lines, 0, 0},
                          {GpuPipeline::waterfall, GpuBuffer::none, GpuPrimitive::triangles, 0, 6},
                          {GpuPipeline::demodOverlay, GpuBuffer::none, GpuPrimitive::triangles, 0, 6}};
        std::span<GpuDraw> draws = &g == &direct ? std::span<GpuDraw>(all) : std::span<GpuDraw>(all + 1, 2);
        draws[draws.size() - 2].setConstants(u);
        DemodOverlayUniforms o;
        o.passbandLeftX = -0.2f;
        o.passbandRightX = 0.1f;
        o.demodLineX = 0;
        o.passbandColor = {0.2f, 0.8f, 0.3f, 0.3f};
        o.lineColor = {1, 0, 0, 1};
        draws.back().setConstants(o);
        glBindFramebuffer(GL_FRAMEBUFFER, target);
        glClearColor(0.5f, 0.5f, 0.5f, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        g.renderPass(vp, {0.02, 0.02, 0.05, 1}, draws);
        std::vector<uint8_t> px(static_cast<size_t>(windowPixels) * 4);
        glReadPixels(0, 0, windowWidth_, windowHeight_, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
        return px;
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        const WaterfallStep& s = steps[i];
        if (s.cleared) {
            for (GLDisplayGpu* g : {&scrolled, &whole, &direct}) g->fillWaterfall(-200.0f);
            writeRow = written = 0;
        }
        if (s.outOfOrder) {
            // A row rewritten in place (not the next in the ring) invalidates the kept image.
            writeRow = (writeRow + 1023) % 1024;
            written = std::max(written, 1u) - 1;
        }
        addRows(s.rows);
        if (s.historyCut) written = 5;
        vp.height = s.height;
        const auto a = pass(scrolled, s.dbMin, s.flicker);
        const auto b = pass(whole, s.dbMin, s.flicker);
        const auto c = pass(direct, s.dbMin, s.flicker);
        size_t differing = 0, differingFromDirect = 0;
        for (size_t j = 0; j < a.size(); ++j) {
            differing += a[j] != b[j];
            differingFromDirect += b[j] != c[j];
        }
        EXPECT_EQ(differing, 0u) << "step " << i;
        EXPECT_EQ(differingFromDirect, 0u) << "step " << i;
        EXPECT_EQ(scrolled.waterfallRowsDrawn() < vp.height, s.expectScroll) << "step " << i;
        EXPECT_EQ(whole.waterfallRowsDrawn(), vp.height);
    }
}

// A pass clears its viewport and nothing else, into the window and into a framebuffer object,
// as the pane moves, changes size and takes another colour (on a software rasteriser the clear
// is a kept background image copied in).
TEST_F(GLTest, PassClearsItsViewportAndNothingElse) {
    const std::string shaders = std::string(BM_SOURCE_DIR) + "/resources/shaders";
    const GLuint fbo = offscreenTarget();
    const struct {
        GpuViewport vp;
        std::array<double, 4> colour;
    } passes[] = {
        {{10, 6, 300, 180}, {0.0, 0.0, 1.0, 1.0}},  {{10, 6, 300, 180}, {0.0, 0.0, 1.0, 1.0}},
        {{40, 20, 300, 180}, {0.0, 0.0, 1.0, 1.0}}, {{40, 20, 120, 50}, {0.0, 0.0, 1.0, 1.0}},
        {{40, 20, 120, 50}, {1.0, 1.0, 1.0, 1.0}},  {{0, 0, 320, 200}, {1.0, 0.0, 0.0, 1.0}},
    };
    for (const GLuint target : {0u, fbo}) {
        SCOPED_TRACE(target ? "into a framebuffer object" : "into the window");
        GLDisplayGpu gpu(shaders);
        ASSERT_TRUE(gpu.setupPipelines());
        for (size_t i = 0; i < std::size(passes); ++i) {
            const auto& [vp, colour] = passes[i];
            glBindFramebuffer(GL_FRAMEBUFFER, target);
            glDisable(GL_SCISSOR_TEST);
            glClearColor(0.5f, 0.5f, 0.5f, 1);
            glClear(GL_COLOR_BUFFER_BIT);
            gpu.renderPass(vp, colour, {});
            std::vector<uint8_t> px(320 * 200 * 4);
            glReadPixels(0, 0, 320, 200, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
            size_t wrong = 0;
            for (int y = 0; y < 200; ++y)
                for (int x = 0; x < 320; ++x) {
                    const bool inside = x >= vp.x && x < vp.x + vp.width && y >= vp.y && y < vp.y + vp.height;
                    const uint8_t* p = &px[size_t(4 * (y * 320 + x))];
                    for (int c = 0; c < 3; ++c)
                        wrong += p[c] != (inside ? static_cast<uint8_t>(colour[size_t(c)] * 255) : 128);
                }
            EXPECT_EQ(wrong, 0u) << "pass " << i;
        }
    }
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

// The waterfall's pane and another pane of other sizes, passed in turn as a frame does, share
// the background image they clear from on a software rasteriser: none is made anew after the
// first frame, and each pane still shows its own picture.
TEST_F(GLTest, PanesOfTwoSizesShareTheirBackgroundFromFrameToFrame) {
    GLDisplayGpu gpu(std::string(BM_SOURCE_DIR) + "/resources/shaders");
    ASSERT_TRUE(gpu.setupPipelines());
    gpu.createTextures(300);
    gpu.writeColormap(rampColormap());
    const GpuViewport spectrum{10, 130, 300, 60}, waterfall{10, 6, 300, 120};
    const std::array<double, 4> background{0.0, 0.0, 1.0, 1.0};
    uint32_t writeRow = 0;
    uint64_t madeAfterFirstFrame = 0;
    for (int frame = 0; frame < 6; ++frame) {
        gpu.writeWaterfallRow(writeRow++, std::vector<float>(300, -20.0f));
        WaterfallUniforms u;
        u.viewportSize = {static_cast<float>(waterfall.width), static_cast<float>(waterfall.height)};
        u.dbMin = -100;
        u.writeRow = writeRow;
        u.textureHeight = 1024;
        u.textureWidth = 300;
        u.activeRows = writeRow;
        GpuDraw d{GpuPipeline::waterfall, GpuBuffer::none, GpuPrimitive::triangles, 0, 6};
        d.setConstants(u);
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        gpu.renderPass(spectrum, background, {});
        gpu.renderPass(waterfall, background, std::span<const GpuDraw>(&d, 1));
        if (frame == 0) madeAfterFirstFrame = gpu.paneBackgroundsMade();
    }
    EXPECT_EQ(gpu.paneBackgroundsMade(), madeAfterFirstFrame);
    std::vector<uint8_t> px(320 * 200 * 4);
    glReadPixels(0, 0, 320, 200, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
    auto at = [&](int x, int y) {
        const size_t i = static_cast<size_t>(4 * (y * 320 + x));
        return std::array<int, 3>{px[i], px[i + 1], px[i + 2]};
    };
    EXPECT_EQ(at(100, 160), (std::array<int, 3>{0, 0, 255}));  // the other pane: its background
    EXPECT_NE(at(100, 125), (std::array<int, 3>{0, 0, 255}));  // the waterfall's newest row
    EXPECT_EQ(at(100, 10), (std::array<int, 3>{0, 0, 255}));    // below its six rows: background
}

// On a software rasteriser the persistence image is accumulated on the CPU and its glow drawn
// only where a texel can show. Over frames of a moving trace (steep peaks, a pause, another
// persistence level, another scale, a narrower pane) the texture holds the kernel's bits and the
// pass shows the picture of the glow drawn over the whole pane.
TEST_F(GLTest, GlowAccumulatedOnTheCpuEqualsTheKernelsAndIsDrawnTheSame) {
    const std::string shaders = std::string(BM_SOURCE_DIR) + "/resources/shaders";
    GLDisplayGpu cpu(shaders), kernel(shaders);
    cpu.setPhosphorOnCpu(true);
    // The glow drawn by the same program as the kernel's: composed on the CPU it differs by
    // rounding (GlowComposedOnTheCpuLooksAsTheProgramDrawsIt).
    cpu.setGlowComposed(false);
    kernel.setPhosphorOnCpu(false);
    ASSERT_TRUE(cpu.setupPipelines());
    ASSERT_TRUE(kernel.setupPipelines());
    const std::array<uint8_t, 1024> ramp = rampColormap();
    int width = 300;
    for (GLDisplayGpu* g : {&cpu, &kernel}) {
        g->createTextures(width);
        g->writeColormap(ramp);
    }
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 3.0f);
    struct Step {
        const char* name;
        int frames;
        float decay, rise, target;  // the CRT level and one of the plain ones
        float dbMin, dbMax;
        bool accumulate = true;     // false: paused, the image only drawn
        int width = 300;
        bool traceAbove = false;    // the trace above the scale: no bin hit, the glow decays
    };
    const Step steps[] = {
        {"crt", 40, 0.985f, 0.25f, 0.5f, -100, 0},
        {"paused", 5, 0.985f, 0.25f, 0.5f, -100, 0, false},
        {"low", 30, 0.9f, 0.7f, 1.0f, -100, 0},
        {"another scale", 20, 0.9f, 0.7f, 1.0f, -80, -10},
        {"a narrower pane", 30, 0.97f, 0.5f, 1.0f, -100, 0, true, 211},
        // Halved every frame, the glow passes through the subnormal range to zero.
        {"fading out", 170, 0.5f, 0.5f, 1.0f, -100, 0, true, 211, true},
    };
    const GpuViewport full{10, 6, 300, 180};
    int frame = 0;
    for (const Step& s : steps) {
        if (s.width != width) {
            width = s.width;
            for (GLDisplayGpu* g : {&cpu, &kernel}) g->createTextures(width);
        }
        const GpuViewport vp{full.x, full.y, width, full.height};
        for (int f = 0; f < s.frames; ++f, ++frame) {
            // A noise floor near the bottom, a peak to the top drifting by a column every few
            // frames, a one-column spike.
            std::vector<float> trace(static_cast<size_t>(width));
            for (int x = 0; x < width; ++x) trace[static_cast<size_t>(x)] = -92.0f + noise(rng);
            const int peak = 40 + frame / 4;
            for (int x = peak - 3; x <= peak + 3; ++x) trace[static_cast<size_t>(x)] = -5.0f - 2.0f * std::abs(x - peak);
            trace[static_cast<size_t>(width - 20)] = 3.0f;
            if (s.traceAbove) std::fill(trace.begin(), trace.end(), 50.0f);
            PhosphorUniforms u;
            u.width = static_cast<uint32_t>(width);
            u.height = 128;
            u.dbMin = s.dbMin;
            u.dbMax = s.dbMax;
            u.decayFactor = s.decay;
            u.riseFactor = s.rise;
            u.padding = {s.target, 0};
            GpuDraw draws[2] = {{GpuPipeline::phosphor, GpuBuffer::none, GpuPrimitive::triangles, 0, 6},
                                {GpuPipeline::spectrum, GpuBuffer::spectrum, GpuPrimitive::lineStrip, 0, width}};
            draws[0].setConstants(u);
            SpectrumUniforms t;
            t.viewportSize = {static_cast<float>(vp.width), static_cast<float>(vp.height)};
            t.dbMin = s.dbMin;
            t.dbMax = s.dbMax;
            t.pointCount = static_cast<uint32_t>(width);
            t.lineColor = {1, 1, 0, 1};
            draws[1].setConstants(t);
            std::vector<std::vector<uint8_t>> pictures;
            std::vector<std::vector<float>> images;
            for (GLDisplayGpu* g : {&cpu, &kernel}) {
                g->writeBuffer(GpuBuffer::spectrum, trace);
                ASSERT_TRUE(g->dispatchPhosphorAccumulate(s.accumulate, u));
                glClearColor(0.5f, 0.5f, 0.5f, 1);
                glClear(GL_COLOR_BUFFER_BIT);
                g->renderPass(vp, {0.02, 0.02, 0.05, 1}, draws);
                pictures.emplace_back(320 * 200 * 4);
                glReadPixels(0, 0, 320, 200, GL_RGBA, GL_UNSIGNED_BYTE, pictures.back().data());
                images.emplace_back(static_cast<size_t>(width) * 128);
                glGetTextureImage(g->phosphorTexture(), 0, GL_RED, GL_FLOAT,
                                  static_cast<GLsizei>(images.back().size() * sizeof(float)), images.back().data());
            }
            // The same bits, but for a glow faded below the normal floats: zero on the CPU.
            for (float& v : images[1])
                if (v < std::numeric_limits<float>::min()) v = 0;
            EXPECT_TRUE(images[0] == images[1]) << s.name << ", frame " << f;
            size_t differing = 0;
            for (size_t j = 0; j < pictures[0].size(); ++j) differing += pictures[0][j] != pictures[1][j];
            EXPECT_EQ(differing, 0u) << s.name << ", frame " << f;
            EXPECT_EQ(kernel.phosphorPixelsDrawn(), static_cast<long>(vp.width) * vp.height);
        }
        if (s.traceAbove) {
            EXPECT_EQ(cpu.phosphorPixelsDrawn(), 0) << s.name;
            continue;
        }
        // Boxes around the floor's glow and the columns of the peak and the spike, not the whole
        // pane.
        EXPECT_LT(cpu.phosphorPixelsDrawn(), static_cast<long>(vp.width) * vp.height * 4 / 5) << s.name;
        EXPECT_GT(cpu.phosphorPixelsDrawn(), 0) << s.name;
    }
}

// On a software rasteriser a pass that starts with the graticule copies in the pane kept with
// it (and with the demodulator's passband drawn after it), and where the glow shows puts the
// background back and draws the graticule and the passband again over the glow. Over frames of
// a moving trace, with and without the glow, a new graticule, another background, a pane that
// moves and one that shrinks, a passband that comes, moves and goes, into the window and into a
// framebuffer object, the picture is the one of the draws made in order; while the passband
// stays, it is drawn again only within the glow's boxes.
TEST_F(GLTest, PaneKeptWithItsGridEqualsThePaneDrawnInOrder) {
    const std::string shaders = std::string(BM_SOURCE_DIR) + "/resources/shaders";
    const GLuint fbo = offscreenTarget();
    // Lines on pixel edges and between them, translucent, the outer ones invisible.
    auto grid = [](int n, float green) {
        std::vector<GridVertex> v;
        for (int i = 0; i <= n; ++i) {
            const float y = 2.0f * static_cast<float>(i) / static_cast<float>(n) - 1.0f;
            const float a = i == 0 || i == n ? 0.0f : 0.4f;
            v.push_back({{-1, y}, {}, {0.3f, green, 0.2f, a}});
            v.push_back({{1, y}, {}, {0.3f, green, 0.2f, a}});
        }
        for (int j = 0; j <= n; ++j) {
            const float x = 2.0f * static_cast<float>(j) / static_cast<float>(n) - 1.0f;
            const float a = j == n / 2 ? 0.8f : 0.4f;
            v.push_back({{x, -1}, {}, {0.9f, 0.2f, 0.2f, a}});
            v.push_back({{x, 1}, {}, {0.9f, 0.2f, 0.2f, a}});
        }
        return v;
    };
    const struct Step {
        const char* name;
        int frames;
        bool glow;
        int gridLines;
        float gridGreen;
        GpuViewport vp;
        std::array<double, 4> background;
        float passLo = 0, passHi = 0;  // the passband's edges in clip x; none when equal
    } steps[] = {
        {"glow", 12, true, 8, 0.6f, {10, 6, 300, 180}, {0.02, 0.02, 0.05, 1}},
        {"no glow", 4, false, 8, 0.6f, {10, 6, 300, 180}, {0.02, 0.02, 0.05, 1}},
        {"glow again", 4, true, 8, 0.6f, {10, 6, 300, 180}, {0.02, 0.02, 0.05, 1}},
        {"the graticule in another colour", 4, true, 8, 0.9f, {10, 6, 300, 180}, {0.02, 0.02, 0.05, 1}},
        {"fewer lines", 4, true, 7, 0.9f, {10, 6, 300, 180}, {0.02, 0.02, 0.05, 1}},
        {"white background", 4, true, 7, 0.9f, {10, 6, 300, 180}, {1, 1, 1, 1}},
        {"moved", 4, true, 7, 0.9f, {13, 9, 300, 180}, {1, 1, 1, 1}},
        {"smaller", 4, true, 7, 0.9f, {13, 9, 250, 133}, {0.02, 0.02, 0.05, 1}},
        {"a passband", 6, true, 7, 0.9f, {13, 9, 250, 133}, {0.02, 0.02, 0.05, 1}, -0.37f, 0.1f},
        {"the passband moved", 3, true, 7, 0.9f, {13, 9, 250, 133}, {0.02, 0.02, 0.05, 1}, 0.203f, 0.6f},
        {"a passband, no glow", 3, false, 7, 0.9f, {13, 9, 250, 133}, {0.02, 0.02, 0.05, 1}, 0.203f, 0.6f},
        {"a passband over white", 3, true, 8, 0.6f, {10, 6, 300, 180}, {1, 1, 1, 1}, -0.9f, -0.5f},
        {"the passband gone", 3, true, 8, 0.6f, {10, 6, 300, 180}, {1, 1, 1, 1}},
    };
    for (const GLuint target : {0u, fbo}) {
        SCOPED_TRACE(target ? "into a framebuffer object" : "into the window");
        GLDisplayGpu kept(shaders), inOrder(shaders);
        inOrder.setGridKept(false);
        ASSERT_NO_FATAL_FAILURE(prepareOnCpu({&kept, &inOrder}, 300));
        std::mt19937 rng(11);
        std::normal_distribution<float> noise(0.0f, 3.0f);
        int gridLines = 0, frame = 0;
        float gridGreen = 0;
        for (const Step& s : steps) {
            if (s.gridLines != gridLines || s.gridGreen != gridGreen) {
                gridLines = s.gridLines;
                gridGreen = s.gridGreen;
                for (GLDisplayGpu* g : {&kept, &inOrder}) g->writeGrid(grid(gridLines, gridGreen));
            }
            for (int f = 0; f < s.frames; ++f, ++frame) {
                std::vector<float> trace(300);
                for (float& v : trace) v = -80.0f + noise(rng);
                for (int x = 100 + frame; x < 110 + frame; ++x) trace[static_cast<size_t>(x)] = -20.0f;
                const PhosphorUniforms u = glowConstants(300);
                const SpectrumUniforms t = traceConstants(s.vp, 300);
                std::vector<GpuDraw> draws;
                if (s.glow) {
                    draws.push_back({GpuPipeline::phosphor, GpuBuffer::none, GpuPrimitive::triangles, 0, 6});
                    draws.back().setConstants(u);
                }
                draws.push_back({GpuPipeline::grid, GpuBuffer::grid, GpuPrimitive::lines, 0, 4 * (gridLines + 1)});
                DemodOverlayUniforms du;
                du.passbandLeftX = s.passLo;
                du.passbandRightX = s.passHi;
                du.demodLineX = (s.passLo + s.passHi) / 2;
                du.passbandColor = {0.2f, 0.9f, 0.4f, 0.18f};
                du.lineColor = {0.9f, 0.3f, 0.1f, 0.85f};
                if (s.passLo != s.passHi) {
                    draws.push_back({GpuPipeline::demodOverlay, GpuBuffer::none, GpuPrimitive::triangles, 0, 6});
                    draws.back().setConstants(du);
                }
                draws.push_back({GpuPipeline::spectrum, GpuBuffer::spectrum, GpuPrimitive::lineStrip, 0, 300});
                draws.back().setConstants(t);
                std::vector<std::vector<uint8_t>> pictures;
                for (GLDisplayGpu* g : {&kept, &inOrder}) {
                    g->writeBuffer(GpuBuffer::spectrum, trace);
                    ASSERT_TRUE(g->dispatchPhosphorAccumulate(true, u));
                    pictures.push_back(passOverGrey(*g, target, s.vp, s.background, draws));
                }
                EXPECT_EQ(kept.lastPassUsedKeptGrid(), kept.rasterisesInSoftware()) << s.name;
                EXPECT_FALSE(inOrder.lastPassUsedKeptGrid());
                size_t differing = 0;
                for (size_t j = 0; j < pictures[0].size(); ++j) differing += pictures[0][j] != pictures[1][j];
                EXPECT_EQ(differing, 0u) << s.name << ", frame " << frame;
                if (s.passLo != s.passHi && f > 0 && kept.rasterisesInSoftware()) {
                    long band = 0;
                    for (const PanePixels& b : demodOverlayPixels(du, s.vp.width, s.vp.height))
                        band += static_cast<long>(b.x1 - b.x0) * (b.y1 - b.y0);
                    EXPECT_EQ(inOrder.overlayPixelsDrawn(), band) << s.name;
                    if (s.glow)
                        EXPECT_LT(kept.overlayPixelsDrawn(), band) << s.name << ", frame " << frame;
                    else
                        EXPECT_EQ(kept.overlayPixelsDrawn(), 0) << s.name << ", frame " << frame;
                }
            }
        }
    }
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

// Right after a resize the window's framebuffer can keep its old size for a frame while the pane
// is laid out for the new one. A pane kept with its graticule from such a frame would lack all
// that lies beyond the old size for as long as it is kept: it is made again. Drawn into a
// framebuffer short of the pane in width, height or both, then into one of the window's size,
// the picture is the one drawn in order, the graticule beyond the old size included.
TEST_F(GLTest, PaneKeptFromAFramebufferShortOfItIsMadeAgain) {
    const std::string shaders = std::string(BM_SOURCE_DIR) + "/resources/shaders";
    const GpuViewport vp{10, 6, 300, 180};
    // Through the middles of pixels: a horizontal line on GL row 150, the red centre line on
    // column 160 and a vertical line on column 280.
    const float row150 = 144.5f / 90 - 1, column160 = 150.5f / 150 - 1, column280 = 270.5f / 150 - 1;
    const Float4 green{0.3f, 0.6f, 0.2f, 0.5f}, red{0.9f, 0.2f, 0.2f, 0.8f};
    const std::vector<GridVertex> grid = {{{-1, row150}, {}, green},    {{1, row150}, {}, green},
                                          {{column160, -1}, {}, red},   {{column160, 1}, {}, red},
                                          {{column280, -1}, {}, green}, {{column280, 1}, {}, green}};
    const struct {
        const char* name;
        int width, height;  // the framebuffer's first size
        bool glow;
    } cases[] = {
        {"narrower and lower", 200, 120, true},
        {"narrower", 200, 200, true},
        {"lower", 320, 120, false},
    };
    const GLuint window = offscreenTarget();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GLDisplayGpu kept(shaders), inOrder(shaders);
        inOrder.setGridKept(false);
        ASSERT_NO_FATAL_FAILURE(prepareOnCpu({&kept, &inOrder}, 300));
        if (!kept.rasterisesInSoftware()) GTEST_SKIP() << "the graticule is kept on a software rasteriser only";
        for (GLDisplayGpu* g : {&kept, &inOrder}) g->writeGrid(grid);
        GLuint oldColor = 0, oldSize = 0;
        glCreateTextures(GL_TEXTURE_2D, 1, &oldColor);
        glTextureStorage2D(oldColor, 1, GL_RGBA8, c.width, c.height);
        glCreateFramebuffers(1, &oldSize);
        glNamedFramebufferTexture(oldSize, GL_COLOR_ATTACHMENT0, oldColor, 0);
        std::vector<GpuDraw> draws;
        const PhosphorUniforms u = glowConstants(300);
        if (c.glow) {
            draws.push_back({GpuPipeline::phosphor, GpuBuffer::none, GpuPrimitive::triangles, 0, 6});
            draws.back().setConstants(u);
        }
        draws.push_back({GpuPipeline::grid, GpuBuffer::grid, GpuPrimitive::lines, 0, static_cast<int>(grid.size())});
        draws.push_back({GpuPipeline::spectrum, GpuBuffer::spectrum, GpuPrimitive::lineStrip, 0, 300});
        draws.back().setConstants(traceConstants(vp, 300));
        std::vector<float> trace(300, -80.0f);
        for (int x = 100; x < 110; ++x) trace[static_cast<size_t>(x)] = -20.0f;
        for (int pass = 0; pass < 3; ++pass) {
            std::vector<std::vector<uint8_t>> pictures;
            for (GLDisplayGpu* g : {&kept, &inOrder}) {
                g->writeBuffer(GpuBuffer::spectrum, trace);
                ASSERT_TRUE(g->dispatchPhosphorAccumulate(c.glow, u));
                pictures.push_back(passOverGrey(*g, pass == 0 ? oldSize : window, vp, {0.02, 0.02, 0.05, 1}, draws));
            }
            EXPECT_TRUE(kept.lastPassUsedKeptGrid()) << "pass " << pass;
            if (pass == 0) continue;
            const auto at = [&](int x, int y) { return &pictures[0][4 * static_cast<size_t>(y * 320 + x)]; };
            // Beyond the old size: the vertical line crossing the horizontal one, and the centre line.
            EXPECT_GT(at(280, 100)[1], 60) << "pass " << pass << ": no graticule beyond the old width";
            EXPECT_GT(at(60, 150)[1], 60) << "pass " << pass << ": no graticule beyond the old height";
            EXPECT_GT(at(160, 170)[0], 150) << "pass " << pass << ": no centre line beyond the old height";
            size_t differing = 0;
            for (size_t j = 0; j < pictures[0].size(); ++j) differing += pictures[0][j] != pictures[1][j];
            EXPECT_EQ(differing, 0u) << "pass " << pass;
        }
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glDeleteFramebuffers(1, &oldSize);
        glDeleteTextures(1, &oldColor);
    }
}

// On a software rasteriser the glow of a pass is composed over the background on the CPU and
// copied in, the kept pane copied only around it. With a signal that moves (a peak sweeping the
// pane, a carrier hopping, noise) lighting much of the pane, under the graticule and a passband,
// on a dark and on a white background, with the image as wide as the pane and wider, into the
// window and into a framebuffer object, the picture is the one of the glow drawn by its fragment
// program but for rounding: no colour off by more than kRounding.
TEST_F(GLTest, GlowComposedOnTheCpuLooksAsTheProgramDrawsIt) {
    constexpr int kRounding = 2;
    const std::string shaders = std::string(BM_SOURCE_DIR) + "/resources/shaders";
    const GLuint fbo = offscreenTarget();
    std::vector<GridVertex> grid;
    for (int i = 0; i <= 8; ++i) {
        const float c = 2.0f * static_cast<float>(i) / 8.0f - 1.0f;
        grid.push_back({{-1, c}, {}, {0.3f, 0.6f, 0.2f, 0.4f}});
        grid.push_back({{1, c}, {}, {0.3f, 0.6f, 0.2f, 0.4f}});
        grid.push_back({{c, -1}, {}, {0.9f, 0.2f, 0.2f, 0.4f}});
        grid.push_back({{c, 1}, {}, {0.9f, 0.2f, 0.2f, 0.4f}});
    }
    const struct Step {
        const char* name;
        int frames;
        GpuViewport vp;
        std::array<double, 4> background;
        bool passband;
    } steps[] = {
        {"sweeping", 40, {10, 6, 300, 180}, {0.02, 0.02, 0.05, 1}, false},
        {"with a passband", 15, {10, 6, 300, 180}, {0.02, 0.02, 0.05, 1}, true},
        {"over white", 10, {10, 6, 300, 180}, {1, 1, 1, 1}, true},
        {"a narrower pane than the image", 10, {13, 9, 250, 133}, {0.02, 0.02, 0.05, 1}, false},
    };
    for (const GLuint target : {0u, fbo}) {
        SCOPED_TRACE(target ? "into a framebuffer object" : "into the window");
        GLDisplayGpu composed(shaders), drawn(shaders);
        drawn.setGlowComposed(false);
        ASSERT_NO_FATAL_FAILURE(prepareOnCpu({&composed, &drawn}, 300));
        for (GLDisplayGpu* g : {&composed, &drawn}) g->writeGrid(grid);
        std::mt19937 rng(13);
        std::normal_distribution<float> noise(0.0f, 3.0f);
        int frame = 0, hop = 150;
        long litMost = 0;
        for (const Step& s : steps) {
            for (int f = 0; f < s.frames; ++f, ++frame) {
                std::vector<float> trace(300);
                for (float& v : trace) v = -90.0f + noise(rng);
                const int sweep = 20 + (frame * 7) % 260;
                for (int x = sweep - 4; x <= sweep + 4; ++x) trace[static_cast<size_t>(x)] = -15.0f - 3.0f * std::abs(x - sweep);
                if (frame % 8 == 0) hop = std::uniform_int_distribution<int>(10, 289)(rng);
                trace[static_cast<size_t>(hop)] = -40.0f;
                const PhosphorUniforms u = glowConstants(300);
                std::vector<GpuDraw> draws;
                draws.push_back({GpuPipeline::phosphor, GpuBuffer::none, GpuPrimitive::triangles, 0, 6});
                draws.back().setConstants(u);
                draws.push_back({GpuPipeline::grid, GpuBuffer::grid, GpuPrimitive::lines, 0, static_cast<int>(grid.size())});
                if (s.passband) {
                    DemodOverlayUniforms du;
                    du.passbandLeftX = -0.3f;
                    du.passbandRightX = 0.1f;
                    du.demodLineX = -0.1f;
                    du.passbandColor = {0.2f, 0.9f, 0.4f, 0.18f};
                    du.lineColor = {0.9f, 0.3f, 0.1f, 0.85f};
                    draws.push_back({GpuPipeline::demodOverlay, GpuBuffer::none, GpuPrimitive::triangles, 0, 6});
                    draws.back().setConstants(du);
                }
                draws.push_back({GpuPipeline::spectrum, GpuBuffer::spectrum, GpuPrimitive::lineStrip, 0, 300});
                draws.back().setConstants(traceConstants(s.vp, 300));
                std::vector<std::vector<uint8_t>> pictures;
                for (GLDisplayGpu* g : {&composed, &drawn}) {
                    g->writeBuffer(GpuBuffer::spectrum, trace);
                    ASSERT_TRUE(g->dispatchPhosphorAccumulate(true, u));
                    pictures.push_back(passOverGrey(*g, target, s.vp, s.background, draws));
                }
                EXPECT_EQ(composed.lastPassComposedGlow(), composed.rasterisesInSoftware()) << s.name;
                EXPECT_FALSE(drawn.lastPassComposedGlow());
                EXPECT_EQ(composed.phosphorPixelsDrawn(), drawn.phosphorPixelsDrawn()) << s.name;
                litMost = std::max(litMost, composed.phosphorPixelsDrawn());
                int worst = 0;
                size_t differing = 0;
                for (size_t j = 0; j < pictures[0].size(); ++j) {
                    const int d = std::abs(pictures[0][j] - pictures[1][j]);
                    worst = std::max(worst, d);
                    differing += d != 0;
                }
                EXPECT_LE(worst, kRounding) << s.name << ", frame " << frame << ", " << differing << " bytes differ";
            }
        }
        // The sweep lit most of the pane.
        EXPECT_GT(litMost, 300L * 180 / 2);
    }
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

// The demodulator and marker overlays drawn only where they can show give the pixels they give
// drawn over the whole pane: passbands and listening lines anywhere on the pane and off it
// (edges on pixel centres and between them, reversed, a line beside the passband), markers at
// the edges, overlapping, and under a viewport size other than the pane's; over the kept
// graticule with the glow, over the waterfall image and over a plain clear; into the window and
// into a framebuffer object.
TEST_F(GLTest, OverlaysDrawnWhereTheyShowEqualTheOverlaysDrawnWhole) {
    const std::string shaders = std::string(BM_SOURCE_DIR) + "/resources/shaders";
    const GLuint fbo = offscreenTarget();
    const GpuViewport vp{10, 6, 297, 181};
    // Clip x of a pane pixel's left edge plus a fraction of a pixel.
    auto at = [&](double pixel) { return static_cast<float>(2.0 * pixel / vp.width - 1.0); };
    struct Demod {
        float lo, hi, line;
    };
    std::vector<Demod> demods = {
        {at(100), at(140), at(120)},           // edges on pixel edges
        {at(100.5), at(140.5), at(120.5)},     // on pixel centres
        {at(140.25), at(100.75), at(99.25)},   // reversed, the line just beside
        {at(10), at(30), at(250.5)},           // the line far off the passband
        {-1.4f, -1.1f, 1.2f},                  // both off the pane
        {-1.2f, at(0.5), at(296.5)},           // at the pane's edges
        {at(-0.3), at(297.2), 0.0f},           // the whole pane
    };
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> clip(-1.1f, 1.1f);
    for (int i = 0; i < 25; ++i) demods.push_back({clip(rng), clip(rng), clip(rng)});
    struct Markers {
        std::vector<std::array<float, 2>> tips;
        float viewportWidth, viewportHeight;
    };
    std::vector<Markers> markerSets = {
        {{{at(100.5), 0.0f}, {at(104), 0.02f}}, 297, 181},                // overlapping
        {{{-1.0f, -1.0f}, {1.0f, 1.0f}, {at(296.5), 0.5f}}, 297, 181},  // at the edges
        {{{0.0f, 0.0f}, {0.3f, -0.4f}}, 150, 90},                         // viewport half the pane
        {{}, 297, 181},                                                    // none enabled
    };
    for (int i = 0; i < 12; ++i)
        markerSets.push_back({{{clip(rng), clip(rng)}, {clip(rng), clip(rng)}, {clip(rng), clip(rng)}, {clip(rng), clip(rng)}}, 297, 181});
    std::vector<GridVertex> grid;
    for (int i = 0; i <= 8; ++i) {
        const float y = 2.0f * static_cast<float>(i) / 8.0f - 1.0f;
        grid.push_back({{-1, y}, {}, {0.3f, 0.6f, 0.2f, 0.4f}});
        grid.push_back({{1, y}, {}, {0.3f, 0.6f, 0.2f, 0.4f}});
    }
    enum class Pass { spectrum, waterfall, plain };
    for (const GLuint target : {0u, fbo}) {
        SCOPED_TRACE(target ? "into a framebuffer object" : "into the window");
        GLDisplayGpu bounded(shaders), whole(shaders);
        whole.setOverlaysBounded(false);
        ASSERT_NO_FATAL_FAILURE(prepareOnCpu({&bounded, &whole}, vp.width));
        for (GLDisplayGpu* g : {&bounded, &whole}) g->writeGrid(grid);
        uint32_t row = 0;
        const size_t frames = std::max(demods.size(), markerSets.size());
        for (size_t frame = 0; frame < frames; ++frame) {
            const Demod& dm = demods[frame % demods.size()];
            const Markers& mk = markerSets[frame % markerSets.size()];
            DemodOverlayUniforms du;
            du.passbandLeftX = dm.lo;
            du.passbandRightX = dm.hi;
            du.demodLineX = dm.line;
            du.passbandColor = {0.2f, 0.9f, 0.4f, 0.18f};
            du.lineColor = {0.9f, 0.3f, 0.1f, 0.85f};
            MarkerOverlayUniforms mu;
            mu.markerCount = 4;
            mu.viewportWidth = mk.viewportWidth;
            mu.viewportHeight = mk.viewportHeight;
            for (size_t m = 0; m < mk.tips.size(); ++m) {
                MarkerData md;
                md.posX = mk.tips[m][0];
                md.posY = mk.tips[m][1];
                md.color = {0.1f + 0.2f * static_cast<float>(m), 0.8f, 0.5f, 0.7f};
                md.enabled = 1;
                mu.setMarker(static_cast<int>(m), md);
            }
            GpuDraw demod{GpuPipeline::demodOverlay, GpuBuffer::none, GpuPrimitive::triangles, 0, 6};
            demod.setConstants(du);
            GpuDraw markers{GpuPipeline::markerOverlay, GpuBuffer::none, GpuPrimitive::triangles, 0, 6};
            markers.setConstants(mu);
            std::vector<float> trace(static_cast<size_t>(vp.width));
            for (size_t x = 0; x < trace.size(); ++x) trace[x] = -60.0f + 20.0f * std::sin(0.05f * static_cast<float>(x + frame));
            for (const Pass pass : {Pass::spectrum, Pass::waterfall, Pass::plain}) {
                const PhosphorUniforms pu = glowConstants(vp.width);
                const SpectrumUniforms su = traceConstants(vp, vp.width);
                WaterfallUniforms wu;
                wu.viewportSize = {static_cast<float>(vp.width), static_cast<float>(vp.height)};
                wu.dbMin = -100;
                wu.dbMax = 0;
                wu.writeRow = (row + 1) % 1024;
                wu.textureHeight = 1024;
                wu.textureWidth = static_cast<uint32_t>(vp.width);
                wu.activeRows = std::min<uint32_t>(row + 1, 1024);
                std::vector<GpuDraw> draws;
                if (pass == Pass::spectrum) {
                    draws.push_back({GpuPipeline::phosphor, GpuBuffer::none, GpuPrimitive::triangles, 0, 6});
                    draws.back().setConstants(pu);
                    draws.push_back({GpuPipeline::grid, GpuBuffer::grid, GpuPrimitive::lines, 0, 18});
                    draws.push_back({GpuPipeline::spectrum, GpuBuffer::spectrum, GpuPrimitive::lineStrip, 0, vp.width});
                    draws.back().setConstants(su);
                } else if (pass == Pass::waterfall) {
                    draws.push_back({GpuPipeline::waterfall, GpuBuffer::none, GpuPrimitive::triangles, 0, 6});
                    draws.back().setConstants(wu);
                }
                draws.push_back(demod);
                if (pass != Pass::waterfall) draws.push_back(markers);
                std::vector<std::vector<uint8_t>> pictures;
                std::vector<long> covered;
                for (GLDisplayGpu* g : {&bounded, &whole}) {
                    if (pass == Pass::spectrum) {
                        g->writeBuffer(GpuBuffer::spectrum, trace);
                        ASSERT_TRUE(g->dispatchPhosphorAccumulate(true, pu));
                    } else if (pass == Pass::waterfall) {
                        g->writeWaterfallRow(row, trace);
                    }
                    pictures.push_back(passOverGrey(*g, target, vp, {0.02, 0.02, 0.05, 1}, draws));
                    covered.push_back(g->overlayPixelsDrawn());
                }
                if (pass == Pass::waterfall) row = (row + 1) % 1024;
                size_t differing = 0;
                for (size_t j = 0; j < pictures[0].size(); ++j) differing += pictures[0][j] != pictures[1][j];
                EXPECT_EQ(differing, 0u) << "frame " << frame << ", pass " << static_cast<int>(pass);
                const long pane = static_cast<long>(vp.width) * vp.height;
                EXPECT_EQ(covered[1], pane * (pass == Pass::waterfall ? 1 : 2));
                if (frame == 0) {
                    EXPECT_LT(covered[0], pane / 2);  // a 40-pixel passband and two markers
                }
            }
        }
    }
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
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
