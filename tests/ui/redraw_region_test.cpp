// A window kept between frames and drawn again only where its ImGui drawing changed (plus the
// panes drawn every frame and textured images) shows exactly the picture of drawing every frame
// from scratch, through text changes, moving and closing windows, images whose texture changes
// under unchanged vertices and a live pane under a window.
#include "ui/imgui/redraw_region.h"
#include "ui/imgui/window_buffer.h"

#include <SDL.h>
#include <epoxy/gl.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_impl_opengl3.h>

#include <array>
#include <cstdlib>
#include <functional>
#include <random>
#include <span>
#include <vector>

namespace bm::ImGuiDraw {
namespace {

bool covered(const std::vector<PixelRect>& rs, int x, int y) {
    for (const PixelRect& r : rs)
        if (x >= r.x0 && x < r.x1 && y >= r.y0 && y < r.y1) return true;
    return false;
}

TEST(PixelRects, DisjointCoversEveryInputAndNoTwoOverlap) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> pos(0, 60), len(0, 25);
    for (int round = 0; round < 200; ++round) {
        std::vector<PixelRect> in;
        const int n = 1 + round % 12;
        for (int i = 0; i < n; ++i) {
            const int x = pos(rng), y = pos(rng);
            in.push_back({x, y, x + len(rng), y + len(rng)});
        }
        const std::vector<PixelRect> out = disjoint(in);
        for (size_t i = 0; i < out.size(); ++i) {
            EXPECT_FALSE(out[i].empty());
            for (size_t j = i + 1; j < out.size(); ++j) EXPECT_TRUE(intersect(out[i], out[j]).empty());
        }
        for (const PixelRect& r : in)
            for (int y = r.y0; y < r.y1; ++y)
                for (int x = r.x0; x < r.x1; ++x) ASSERT_TRUE(covered(out, x, y)) << x << "," << y;
    }
}

TEST(PixelRects, TouchingRectanglesStayApart) {
    const std::vector<PixelRect> out = disjoint({{0, 0, 10, 10}, {10, 0, 20, 10}, {0, 10, 10, 20}});
    EXPECT_EQ(out.size(), 3u);
}

TEST(PixelRects, SubtractLeavesExactlyWhatLiesOutsideTheHoles) {
    struct Case {
        PixelRect a;
        std::vector<PixelRect> holes;
    };
    const Case cases[] = {
        {{0, 0, 40, 30}, {{10, 5, 20, 15}}},                     // inside: four pieces around it
        {{0, 0, 40, 30}, {{-5, -5, 50, 40}}},                    // covers all: nothing left
        {{0, 0, 40, 30}, {{50, 50, 60, 60}}},                    // apart: all of it
        {{0, 0, 40, 30}, {{30, 0, 60, 30}, {0, 20, 40, 45}}},    // two edges cut off
        {{5, 5, 45, 35}, {{0, 10, 50, 12}, {20, 0, 22, 50}}},    // a cross through it
    };
    for (const Case& c : cases) {
        const std::vector<PixelRect> pieces = subtract(c.a, c.holes);
        for (size_t i = 0; i < pieces.size(); ++i)
            for (size_t j = i + 1; j < pieces.size(); ++j) EXPECT_TRUE(intersect(pieces[i], pieces[j]).empty());
        for (int y = c.a.y0 - 2; y < c.a.y1 + 2; ++y)
            for (int x = c.a.x0 - 2; x < c.a.x1 + 2; ++x) {
                const bool inA = x >= c.a.x0 && x < c.a.x1 && y >= c.a.y0 && y < c.a.y1;
                ASSERT_EQ(covered(pieces, x, y), inA && !covered(c.holes, x, y)) << x << "," << y;
            }
    }
}

class KeptWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("SDL_VIDEODRIVER", "offscreen", 1);
        ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 4);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 5);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
        SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
        window_ = SDL_CreateWindow("test", 0, 0, kW, kH, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
        ASSERT_NE(window_, nullptr) << SDL_GetError();
        gl_ = SDL_GL_CreateContext(window_);
        ASSERT_NE(gl_, nullptr) << SDL_GetError();
        ImGui::CreateContext();
        ImGui::GetIO().IniFilename = nullptr;
        ImGui::GetIO().DisplaySize = ImVec2(kW, kH);
        ASSERT_TRUE(ImGui_ImplOpenGL3_Init("#version 450"));
        glCreateTextures(GL_TEXTURE_2D, 1, &image_);
        glTextureStorage2D(image_, 1, GL_RGBA8, 4, 4);
        glTextureParameteri(image_, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTextureParameteri(image_, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glCreateTextures(GL_TEXTURE_2D, 1, &refColor_);
        glTextureStorage2D(refColor_, 1, GL_RGBA8, kW, kH);
        glCreateFramebuffers(1, &refFbo_);
        glNamedFramebufferTexture(refFbo_, GL_COLOR_ATTACHMENT0, refColor_, 0);
    }
    void TearDown() override {
        glDeleteFramebuffers(1, &refFbo_);
        glDeleteTextures(1, &refColor_);
        glDeleteTextures(1, &image_);
        ImGui_ImplOpenGL3_Shutdown();
        ImGui::DestroyContext();
        if (gl_) SDL_GL_DeleteContext(gl_);
        if (window_) SDL_DestroyWindow(window_);
        SDL_Quit();
    }

    // The UI of frame `f`: a still window, one whose text changes every third frame, one that
    // moves, one that exists only for a while, and an image whose texture changes every frame.
    void buildUi(int f) {
        ImGui_ImplOpenGL3_NewFrame();
        ImGui::GetIO().DeltaTime = 1.0f / 60;
        ImGui::NewFrame();
        auto window = [](const char* name, ImVec2 pos, ImVec2 size) {
            ImGui::SetNextWindowPos(pos);
            ImGui::SetNextWindowSize(size);
            ImGui::Begin(name, nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
        };
        window("##still", {10, 10}, {120, 60});
        ImGui::Text("RBW 488.3 Hz");
        ImGui::End();
        window("##readout", {150, 10}, {140, 50});
        ImGui::Text("MKR 1 %d.5 dB", -(f / 3));
        ImGui::End();
        window("##moving", {20.0f + 7 * static_cast<float>(f % 9), 120}, {90, 40});
        ImDrawList* l = ImGui::GetWindowDrawList();
        const ImVec2 p = ImGui::GetCursorScreenPos();
        l->AddCircleFilled(ImVec2(p.x + 30, p.y + 12), 14, IM_COL32(255, 120, 0, 170));
        ImGui::End();
        if (f >= 4 && f < 9) {
            window("##popup", {100, 40}, {110, 90});
            ImGui::Text("panel open");
            ImGui::End();
        }
        window("##image", {230, 120}, {70, 60});
        ImGui::Image(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(image_)), ImVec2(40, 30));
        ImGui::End();
        ImGui::Render();
        std::vector<std::uint8_t> texels(4 * 4 * 4);
        for (size_t i = 0; i < texels.size(); i += 4) {
            texels[i] = static_cast<std::uint8_t>(40 * f);
            texels[i + 1] = static_cast<std::uint8_t>(255 - 30 * f);
            texels[i + 2] = 90;
            texels[i + 3] = 255;
        }
        glTextureSubImage2D(image_, 0, 0, 0, 4, 4, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
    }

    // The pane drawn anew every frame under the windows (the engine's spectrum stands in).
    static PixelRect pane() { return {60, 30, 260, 140}; }
    static void fillPane(int f, int fbHeight) {
        const PixelRect r = pane();
        glEnable(GL_SCISSOR_TEST);
        glScissor(r.x0, fbHeight - r.y1, r.x1 - r.x0, r.y1 - r.y0);
        glClearColor(0.1f * static_cast<float>(f % 7), 0.3f, 0.6f, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        glDisable(GL_SCISSOR_TEST);
    }

    std::vector<std::uint8_t> read(GLuint fbo) {
        std::vector<std::uint8_t> px(size_t(kW) * kH * 4);
        glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        if (fbo == 0) glReadBuffer(GL_BACK);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glReadPixels(0, 0, kW, kH, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
        return px;
    }

    // Frame `f` drawn whole into the reference buffer, then by parts through `buffer`; both read.
    void frame(int f, WindowBuffer& buffer, RedrawRegion& region, std::vector<std::uint8_t>* whole,
               std::vector<std::uint8_t>* parts) {
        const std::array<float, 3> bg{0.08f, 0.08f, 0.1f};
        bool lost = false;
        buffer.begin(kW, kH, &lost);
        probing_ = buffer.target() == WindowBuffer::Target::probing;
        if (lost) region.invalidate();
        // The pane goes away for the last frames (a mode without it): its place must be cleared.
        const bool paneShown = f < 11;
        std::vector<PixelRect> live;
        if (paneShown) {
            buffer.clear(std::span<const PixelRect>(std::array{pane()}), bg);
            fillPane(f, kH);
            live.push_back(pane());
        }

        buildUi(f);
        ImDrawData* data = ImGui::GetDrawData();
        GLint kept = 0;
        glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &kept);
        glBindFramebuffer(GL_FRAMEBUFFER, refFbo_);
        glViewport(0, 0, kW, kH);
        glClearColor(bg[0], bg[1], bg[2], 1);
        glClear(GL_COLOR_BUFFER_BIT);
        if (paneShown) fillPane(f, kH);
        ImGui_ImplOpenGL3_RenderDrawData(data);
        *whole = read(refFbo_);

        glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(kept));
        const std::vector<PixelRect> rects = region.update(*data, ImGui::GetIO().Fonts->TexID, live);
        std::vector<PixelRect> background;
        for (const PixelRect& r : rects)
            for (const PixelRect& p : subtract(r, live)) background.push_back(p);
        buffer.clear(background, bg);
        ImDrawList clipped(ImGui::GetDrawListSharedData());
        if (!region.lastWasFull()) clipToRects(data, rects, clipped);
        ImGui_ImplOpenGL3_RenderDrawData(data);
        buffer.present();
        *parts = read(0);
        drawnByParts_ += region.lastWasFull() ? 0 : 1;
        SDL_GL_SwapWindow(window_);
        if (renewedAfterSwap_(f)) {
            // What a renewed back buffer holds: nothing drawn.
            glBindFramebuffer(GL_FRAMEBUFFER, 0);
            glClearColor(0, 0, 0, 0);
            glClear(GL_COLOR_BUFFER_BIT);
        }
    }

    void runSequence(WindowBuffer& buffer) {
        RedrawRegion region;
        std::vector<std::uint8_t> whole, parts;
        for (int f = 0; f < 14; ++f) {
            frame(f, buffer, region, &whole, &parts);
            ASSERT_EQ(whole.size(), parts.size());
            // While the back buffer is tested, its bottom left pixel holds the probe colour.
            size_t differing = 0;
            for (size_t i = probing_ ? 4 : 0; i < whole.size(); ++i) differing += whole[i] != parts[i];
            EXPECT_EQ(differing, 0u) << "frame " << f;
        }
        EXPECT_GE(drawnByParts_, 6) << "nearly every frame was drawn whole: the comparison would prove little";
    }

    static constexpr int kW = 320, kH = 200;
    SDL_Window* window_ = nullptr;
    SDL_GLContext gl_ = nullptr;
    GLuint image_ = 0, refColor_ = 0, refFbo_ = 0;
    int drawnByParts_ = 0;
    bool probing_ = false;
    // The frames after whose swap the back buffer comes back empty.
    std::function<bool(int)> renewedAfterSwap_ = [](int) { return false; };
};

TEST_F(KeptWindowTest, OffscreenBufferDrawnByPartsMatchesWholeFrames) {
    WindowBuffer buffer;
    buffer.useOffscreenOnly();
    runSequence(buffer);
    EXPECT_EQ(buffer.target(), WindowBuffer::Target::offscreen);
}

TEST_F(KeptWindowTest, BackBufferKeptOverSwapsMatchesWholeFrames) {
    // Mesa's offscreen surfaces keep the back buffer; the probe finds that out.
    WindowBuffer buffer;
    runSequence(buffer);
    EXPECT_EQ(buffer.target(), WindowBuffer::Target::backBuffer);
}

// Mesa's software path on X11 may renew the back buffer a frame after the new size was
// reported, so the first probe after a resize finds it empty: the buffer is tested again, not
// given up (an offscreen copy of the whole window tripled the program's CPU on llvmpipe).
TEST_F(KeptWindowTest, BackBufferRenewedDuringTheProbeIsTestedAgain) {
    renewedAfterSwap_ = [](int f) { return f == 0; };
    WindowBuffer buffer;
    runSequence(buffer);
    EXPECT_EQ(buffer.target(), WindowBuffer::Target::backBuffer);
}

TEST_F(KeptWindowTest, BackBufferNeverKeptEndsOffscreen) {
    renewedAfterSwap_ = [](int) { return true; };
    WindowBuffer buffer;
    runSequence(buffer);
    EXPECT_EQ(buffer.target(), WindowBuffer::Target::offscreen);
}

TEST_F(KeptWindowTest, WhatIsDrawnAgain) {
    RedrawRegion region;
    const PixelRect live[] = {pane()};
    auto update = [&](int f) {
        buildUi(f);
        return region.update(*ImGui::GetDrawData(), ImGui::GetIO().Fonts->TexID, live);
    };
    (void)update(0);
    ASSERT_TRUE(region.lastWasFull());
    struct Probe {
        int x, y;
        bool again;
        const char* what;
    };
    const Probe afterMove[] = {
        {100, 100, true, "the live pane"},
        {260, 150, true, "the image, whose texture changes"},
        {30, 140, true, "where the moving window was"},
        {40 + 7, 140, true, "where it is now"},
        {20, 20, false, "the still window"},
        {165, 22, false, "the readout, unchanged"},
        {205, 22, false, "the readout's number, unchanged"},
    };
    std::vector<PixelRect> rects = update(1);
    ASSERT_FALSE(region.lastWasFull());
    for (const Probe& p : afterMove) EXPECT_EQ(covered(rects, p.x, p.y), p.again) << p.what;
    rects = update(1);
    EXPECT_FALSE(covered(rects, 30, 140)) << "the moving window stood still";
    EXPECT_TRUE(covered(rects, 260, 150)) << "images are drawn every frame";
    rects = update(3);
    EXPECT_TRUE(covered(rects, 205, 22)) << "the readout's number changed";
    EXPECT_FALSE(covered(rects, 165, 22)) << "the readout's unchanged start";
    EXPECT_FALSE(covered(rects, 20, 20)) << "the still window";
    (void)update(5);
    EXPECT_TRUE(region.lastWasFull()) << "a window opened: the set of windows changed";
}

}  // namespace
}  // namespace bm::ImGuiDraw
