// Plots drawn as one GL draw inside the ImGui pass: the pixels they colour, their clipping, the
// points they leave out, and what of a window kept between frames is drawn again for them.
#include "support/offscreen_gl.h"
#include "ui/imgui/plot_layer.h"
#include "ui/imgui/redraw_region.h"
#include "ui/imgui/window_buffer.h"

#include <SDL.h>
#include <epoxy/gl.h>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_impl_opengl3.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace bm::ImGuiDraw {
namespace {

using Rgb = std::array<int, 3>;
constexpr Rgb kBg{0, 0, 0};
constexpr float kNaN = NAN;

class PlotLayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(bmtest::openOffscreenGL(kW, kH, window_, gl_), "");
        ImGui::CreateContext();
        ImGui::GetIO().IniFilename = nullptr;
        ImGui::GetIO().DisplaySize = ImVec2(kW, kH);
        ImGui::GetStyle().Colors[ImGuiCol_WindowBg] = ImVec4(0, 0, 0, 1);
        ImGui::GetStyle().WindowBorderSize = 0;
        ASSERT_TRUE(ImGui_ImplOpenGL3_Init("#version 450"));
    }
    void TearDown() override {
        releasePlotGL();
        ImGui_ImplOpenGL3_Shutdown();
        ImGui::DestroyContext();
        bmtest::closeOffscreenGL(window_, gl_);
    }

    // A frame of one window over the whole display whose list `paint` fills.
    ImDrawData* build(const std::function<void(ImDrawList*)>& paint) {
        ImGui_ImplOpenGL3_NewFrame();
        ImGui::GetIO().DeltaTime = 1.0f / 60;
        ImGui::NewFrame();
        ImGui::SetNextWindowPos({0, 0});
        ImGui::SetNextWindowSize({kW, kH});
        ImGui::Begin("##page", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
        paint(ImGui::GetWindowDrawList());
        ImGui::End();
        ImGui::Render();
        return ImGui::GetDrawData();
    }

    static std::vector<std::uint8_t> read() {
        std::vector<std::uint8_t> px(size_t(kW) * kH * 4);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glReadPixels(0, 0, kW, kH, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
        return px;
    }
    // The pixel at x, y counted from the top left.
    static Rgb at(const std::vector<std::uint8_t>& px, int x, int y) {
        const size_t i = (size_t(kH - 1 - y) * kW + size_t(x)) * 4;
        return {px[i], px[i + 1], px[i + 2]};
    }

    // `data` rendered into the window kept by `buffer` (by parts where it was clipped), presented
    // and read back from the window's back buffer.
    static std::vector<std::uint8_t> presentAndRead(ImDrawData* data, WindowBuffer& buffer) {
        ImGui_ImplOpenGL3_RenderDrawData(data);
        buffer.present();
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glReadBuffer(GL_BACK);
        return read();
    }

    std::vector<std::uint8_t> drawWhole(const std::function<void(ImDrawList*)>& paint) {
        ImDrawData* data = build(paint);
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glViewport(0, 0, kW, kH);
        glClearColor(0, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(data);
        return read();
    }

    static constexpr int kW = 320, kH = 200;
    // A buffer of the window's size where a frame is drawn whole, to hold one drawn by parts against.
    struct WholeFrame {
        GLuint color = 0, fbo = 0;
        WholeFrame() {
            glCreateTextures(GL_TEXTURE_2D, 1, &color);
            glTextureStorage2D(color, 1, GL_RGBA8, kW, kH);
            glCreateFramebuffers(1, &fbo);
            glNamedFramebufferTexture(fbo, GL_COLOR_ATTACHMENT0, color, 0);
        }
        ~WholeFrame() {
            glDeleteFramebuffers(1, &fbo);
            glDeleteTextures(1, &color);
        }
        WholeFrame(const WholeFrame&) = delete;
        WholeFrame& operator=(const WholeFrame&) = delete;
        // `data` drawn whole on black and read back; leaves this buffer bound.
        std::vector<std::uint8_t> draw(ImDrawData* data) const {
            glBindFramebuffer(GL_FRAMEBUFFER, fbo);
            glViewport(0, 0, kW, kH);
            glClearColor(0, 0, 0, 1);
            glClear(GL_COLOR_BUFFER_BIT);
            ImGui_ImplOpenGL3_RenderDrawData(data);
            return read();
        }
    };
    SDL_Window* window_ = nullptr;
    SDL_GLContext gl_ = nullptr;
};

const ImVec4 kAll{0, 0, 320, 200};

TEST_F(PlotLayerTest, PlotsColourThePixelsOfTheirPointsWithinTheirClip) {
    struct Probe {
        int x, y;
        Rgb rgb;
    };
    struct Case {
        const char* what;
        std::vector<ImVec2> points;
        PlotStyle style;
        ImVec4 clip;
        std::vector<ImU32> colors;
        ImVec4 listClip;  // pushed on the list before the plot
        std::vector<Probe> probes;
    };
    const ImU32 red = IM_COL32(255, 0, 0, 255), green = IM_COL32(0, 255, 0, 255), blue = IM_COL32(0, 0, 255, 255);
    const Case cases[] = {
        {"a line along a row", {{10, 50.5f}, {200, 50.5f}}, {PlotMode::lineStrip, red, 1, 0}, kAll, {}, kAll,
         {{12, 50, {255, 0, 0}}, {100, 50, {255, 0, 0}}, {198, 50, {255, 0, 0}}, {100, 52, kBg}, {100, 48, kBg}, {230, 50, kBg}}},
        {"a strip through three points", {{20.5f, 20.5f}, {120.5f, 20.5f}, {120.5f, 120.5f}}, {PlotMode::lineStrip, green, 1, 0},
         kAll, {}, kAll, {{70, 20, {0, 255, 0}}, {120, 70, {0, 255, 0}}, {70, 70, kBg}}},
        {"cut by the plot's clip", {{10, 50.5f}, {200, 50.5f}}, {PlotMode::lineStrip, red, 1, 0}, {0, 0, 80, 200}, {}, kAll,
         {{60, 50, {255, 0, 0}}, {79, 50, {255, 0, 0}}, {81, 50, kBg}, {150, 50, kBg}}},
        {"cut by the list's clip", {{10, 50.5f}, {200, 50.5f}}, {PlotMode::lineStrip, red, 1, 0}, kAll, {}, {60, 0, 320, 200},
         {{30, 50, kBg}, {59, 50, kBg}, {61, 50, {255, 0, 0}}, {150, 50, {255, 0, 0}}}},
        {"dots, each in its own colour", {{40.5f, 100.5f}, {80.5f, 100.5f}}, {PlotMode::roundPoints, 0, 3, 0}, kAll,
         {green, blue}, kAll,
         {{40, 100, {0, 255, 0}}, {41, 101, {0, 255, 0}}, {80, 100, {0, 0, 255}}, {60, 100, kBg}, {40, 104, kBg}}},
        {"square dots", {{150.5f, 150.5f}}, {PlotMode::points, blue, 5, 0}, kAll, {}, kAll,
         {{150, 150, {0, 0, 255}}, {152, 152, {0, 0, 255}}, {148, 148, {0, 0, 255}}, {154, 150, kBg}}},
        {"the area down to a base line", {{20, 150}, {120, 130}, {220, 150}}, {PlotMode::fillToBaseline, blue, 1, 180}, kAll,
         {}, kAll, {{70, 170, {0, 0, 255}}, {120, 135, {0, 0, 255}}, {70, 120, kBg}, {70, 185, kBg}, {240, 170, kBg}}},
        {"points that are not numbers leave a gap",
         {{10, 30.5f}, {100, 30.5f}, {kNaN, kNaN}, {150, 30.5f}, {250, 30.5f}, {INFINITY, 4}},
         {PlotMode::lineStrip, red, 1, 0}, kAll, {}, kAll,
         {{50, 30, {255, 0, 0}}, {125, 30, kBg}, {200, 30, {255, 0, 0}}}},
        {"half-transparent over the window's black", {{10, 60.5f}, {200, 60.5f}}, {PlotMode::lineStrip, IM_COL32(255, 255, 255, 128), 1, 0},
         kAll, {}, kAll, {{100, 60, {128, 128, 128}}}},
    };
    for (const Case& c : cases) {
        const auto px = drawWhole([&](ImDrawList* l) {
            l->PushClipRect({c.listClip.x, c.listClip.y}, {c.listClip.z, c.listClip.w}, true);
            addPlot(l, c.points, c.style, c.clip, c.colors);
            l->PopClipRect();
        });
        for (const Probe& p : c.probes) {
            const Rgb got = at(px, p.x, p.y);
            for (int k = 0; k < 3; ++k)
                EXPECT_NEAR(got[static_cast<size_t>(k)], p.rgb[static_cast<size_t>(k)], 2)
                    << c.what << " at " << p.x << "," << p.y;
        }
    }
}

TEST_F(PlotLayerTest, PlotsKeepTheirPlaceInTheListsOrder) {
    // A plot drawn between two fills: over the first, under the second.
    const ImVec2 line[] = {{10, 100.5f}, {300, 100.5f}};
    const auto px = drawWhole([&](ImDrawList* l) {
        l->AddRectFilled({0, 90}, {150, 110}, IM_COL32(0, 0, 255, 255));
        addPlot(l, line, {PlotMode::lineStrip, IM_COL32(255, 0, 0, 255), 1, 0}, kAll);
        l->AddRectFilled({200, 90}, {320, 110}, IM_COL32(0, 255, 0, 255));
    });
    EXPECT_EQ(at(px, 100, 100), (Rgb{255, 0, 0}));
    EXPECT_EQ(at(px, 100, 95), (Rgb{0, 0, 255}));
    EXPECT_EQ(at(px, 250, 100), (Rgb{0, 255, 0}));
    EXPECT_EQ(at(px, 175, 100), (Rgb{255, 0, 0}));
}

TEST_F(PlotLayerTest, AnImageWithAVersionShowsItsTexture) {
    GLuint tex = 0;
    glCreateTextures(GL_TEXTURE_2D, 1, &tex);
    glTextureStorage2D(tex, 1, GL_RGBA8, 2, 1);
    glTextureParameteri(tex, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTextureParameteri(tex, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    const std::uint8_t texels[] = {255, 0, 0, 255, 0, 255, 0, 255};
    glTextureSubImage2D(tex, 0, 0, 0, 2, 1, GL_RGBA, GL_UNSIGNED_BYTE, texels);
    const auto id = reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(tex));
    const auto px = drawWhole([&](ImDrawList* l) { addImage(l, id, {100, 50}, {200, 100}, {0, 0}, {1, 1}, 1); });
    EXPECT_EQ(shadedImagePixels(), 100 * 50) << "an image is shaded over its rectangle";
    EXPECT_EQ(at(px, 120, 70), (Rgb{255, 0, 0}));
    EXPECT_EQ(at(px, 180, 70), (Rgb{0, 255, 0}));
    EXPECT_EQ(at(px, 90, 70), kBg);
    EXPECT_EQ(at(px, 150, 110), kBg);
    glDeleteTextures(1, &tex);
}

TEST_F(PlotLayerTest, APictureShowsItsPixelsAtItsPlaceOverWhatWasDrawnBefore) {
    // 6 x 4 pixels, each its own colour; the window is drawn red under it.
    constexpr int w = 6, h = 4;
    auto bytes = [](int version) {
        std::vector<std::uint8_t> b(w * h * 4);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                std::uint8_t* q = &b[size_t(y * w + x) * 4];
                q[0] = std::uint8_t(10 * y + version), q[1] = std::uint8_t(40 * x), q[2] = 200, q[3] = 255;  // B G R A
            }
        return b;
    };
    auto expected = [](int x, int y, int version) { return Rgb{200, 40 * x, 10 * y + version}; };
    const std::uint64_t owner = pictureOwner();
    struct Case {
        const char* what;
        ImVec2 p0;
        ImVec4 clip;
        bool offscreen;
    };
    const Case cases[] = {
        {"in the window", {100, 50}, kAll, false},
        {"in a framebuffer of its own", {100, 50}, kAll, true},
        {"cut by the list's clip", {100, 50}, {102, 51, 320, 200}, false},
        {"cut by the list's clip, offscreen", {100, 50}, {0, 0, 104, 52}, true},
        {"at the window's edge", {317, 198}, kAll, false},
        {"between pixels: drawn stretched", {100.25f, 50.0f}, kAll, false},
    };
    WholeFrame other;
    for (int version : {1, 2}) {
        const auto b = bytes(version);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", version " + std::to_string(version));
            ImDrawData* data = build([&](ImDrawList* l) {
                l->PushClipRect({c.clip.x, c.clip.y}, {c.clip.z, c.clip.w});
                l->AddRectFilled({0, 0}, {kW, kH}, IM_COL32(255, 0, 0, 255));
                addPicture(l, {b.data(), w, h, owner, std::uint64_t(version)}, c.p0);
                l->PopClipRect();
            });
            std::vector<std::uint8_t> px;
            if (c.offscreen) {
                px = other.draw(data);
            } else {
                glBindFramebuffer(GL_FRAMEBUFFER, 0);
                glViewport(0, 0, kW, kH);
                glClearColor(0, 0, 0, 1);
                glClear(GL_COLOR_BUFFER_BIT);
                ImGui_ImplOpenGL3_RenderDrawData(data);
                px = read();
            }
            const int x0 = int(c.p0.x), y0 = int(c.p0.y);
            // Copied where it lies on whole pixels; only the red under it is shaded (ImGui's own).
            if (c.p0.x == std::floor(c.p0.x))
                EXPECT_EQ(shadedImagePixels(), 0);
            else
                EXPECT_GT(shadedImagePixels(), 0);
            for (int y = y0 - 1; y <= y0 + h; ++y)
                for (int x = x0 - 1; x <= x0 + w; ++x) {
                    if (x < 0 || y < 0 || x >= kW || y >= kH) continue;
                    const bool inClip = x >= c.clip.x && x < c.clip.z && y >= c.clip.y && y < c.clip.w;
                    const bool inPicture = x >= x0 && x < x0 + w && y >= y0 && y < y0 + h;
                    const Rgb want = !inClip ? kBg : !inPicture ? Rgb{255, 0, 0} : expected(x - x0, y - y0, version);
                    if (c.p0.x != std::floor(c.p0.x) && inPicture && inClip) {
                        // Stretched over a quarter pixel: each pixel within one texel of its own.
                        const Rgb got = at(px, x, y);
                        EXPECT_EQ(got[0], 200) << x << "," << y;
                        EXPECT_NEAR(got[1], want[1], 40) << x << "," << y;
                        EXPECT_EQ(got[2], want[2]) << x << "," << y;
                        continue;
                    }
                    EXPECT_EQ(at(px, x, y), want) << x << "," << y;
                }
        }
    }
}

// The one rule that puts a picture on pixels: the framebuffer pixels whose centres the
// rectangle covers (a centre on its left or top edge is in, one on its right or bottom edge
// out), at the framebuffer's scale, and the point it is added at.
TEST(PicturePlace, ThePixelsWhoseCentresTheRectangleCovers) {
    struct Case {
        const char* what;
        ImVec2 p0, p1, scale;
        int x, y, width, height;
        ImVec2 at;
    };
    const Case cases[] = {
        {"whole points at scale 1", {10, 20}, {110, 70}, {1, 1}, 10, 20, 100, 50, {10, 20}},
        {"edges on pixel centres at scale 1", {10.5f, 20.5f}, {110.5f, 70.5f}, {1, 1}, 10, 20, 100, 50, {10, 20}},
        {"edges past centres at scale 1", {10.6f, 20.4f}, {110.4f, 70.6f}, {1, 1}, 11, 20, 99, 51, {11, 20}},
        {"whole points at scale 2", {10, 20}, {110, 70}, {2, 2}, 20, 40, 200, 100, {10, 20}},
        {"quarter points at scale 2", {10.25f, 20.3f}, {60.1f, 30.75f}, {2, 2}, 20, 41, 100, 20, {10, 20.5f}},
        {"whole points at scale 1.5: odd ones between pixels", {1, 1}, {11, 5}, {1.5f, 1.5f}, 1, 1, 15, 6,
         {1 / 1.5f, 1 / 1.5f}},
        {"even points at scale 1.5", {2, 4}, {12, 6}, {1.5f, 1.5f}, 3, 6, 15, 3, {2, 4}},
        {"two scales", {10, 10}, {20, 20}, {2, 1.5f}, 20, 15, 20, 15, {10, 10}},
        {"covering no centre", {10.6f, 5}, {10.9f, 9}, {1, 1}, 11, 5, 0, 4, {11, 5}},
        {"turned over", {50, 50}, {40, 60}, {1, 1}, 50, 50, 0, 10, {50, 50}},
        {"no scale: taken as 1", {3, 4}, {5, 6}, {0, -1}, 3, 4, 2, 2, {3, 4}},
        {"not a number", {NAN, 4}, {5, 6}, {1, 1}, 0, 0, 0, 0, {0, 0}},
    };
    for (const Case& c : cases) {
        const PicturePlace p = picturePlace(c.p0, c.p1, c.scale);
        EXPECT_EQ(p.x, c.x) << c.what;
        EXPECT_EQ(p.y, c.y) << c.what;
        EXPECT_EQ(p.width, c.width) << c.what;
        EXPECT_EQ(p.height, c.height) << c.what;
        EXPECT_FLOAT_EQ(p.at.x, c.at.x) << c.what;
        EXPECT_FLOAT_EQ(p.at.y, c.at.y) << c.what;
    }
    // Where the rectangle's corner lies in the picture: what the rounding took off.
    const PicturePlace q = picturePlace({10.25f, 20.3f}, {60.1f, 30.75f}, {2, 2});
    EXPECT_DOUBLE_EQ(q.pixelX(10.25), 0.5);
    EXPECT_NEAR(q.pixelY(20.3), -0.4, 1e-9);
}

// A picture made at its place's size and added at its point is copied onto exactly its place's
// pixels at any framebuffer scale, not shaded as a stretched image.
TEST_F(PlotLayerTest, APictureAtItsPlaceIsCopiedOntoThosePixelsAtEveryScale) {
    struct Case {
        float scale;
        ImVec2 p0, p1;
    };
    const Case cases[] = {
        {1, {100.3f, 50.6f}, {131.2f, 70}}, {1.5f, {41, 21}, {61.4f, 37}}, {2, {50.25f, 25.5f}, {70.1f, 41.3f}}};
    const std::uint64_t owner = pictureOwner();
    std::uint64_t version = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("scale " + std::to_string(c.scale));
        ImGuiIO& io = ImGui::GetIO();
        io.DisplayFramebufferScale = {c.scale, c.scale};
        io.DisplaySize = {kW / c.scale, kH / c.scale};
        const PicturePlace place = picturePlace(c.p0, c.p1);
        ASSERT_GT(place.width, 10);
        ASSERT_GT(place.height, 10);
        std::vector<std::uint8_t> b(std::size_t(place.width) * place.height * 4);
        for (int y = 0; y < place.height; ++y)
            for (int x = 0; x < place.width; ++x) {
                std::uint8_t* q = &b[size_t(y * place.width + x) * 4];
                q[0] = std::uint8_t(5 * y), q[1] = std::uint8_t(7 * x), q[2] = 200, q[3] = 255;  // B G R A
            }
        const auto px = drawWhole([&](ImDrawList* l) {
            l->AddRectFilled({0, 0}, {kW, kH}, IM_COL32(255, 0, 0, 255));
            addPicture(l, {b.data(), place.width, place.height, owner, ++version}, place.at);
        });
        EXPECT_EQ(shadedImagePixels(), 0);
        for (int y = place.y - 1; y <= place.y + place.height; ++y)
            for (int x = place.x - 1; x <= place.x + place.width; ++x) {
                const bool in = x >= place.x && x < place.x + place.width && y >= place.y && y < place.y + place.height;
                const Rgb want = in ? Rgb{200, 7 * (x - place.x) % 256, 5 * (y - place.y) % 256} : Rgb{255, 0, 0};
                ASSERT_EQ(at(px, x, y), want) << x << "," << y;
            }
    }
}

TEST_F(PlotLayerTest, AFillCoversItsRectangleWithinTheListsClip) {
    const auto px = drawWhole([&](ImDrawList* l) {
        l->AddRectFilled({0, 0}, {320, 200}, IM_COL32(90, 90, 90, 255));
        l->PushClipRect({0, 0}, {150, 200}, true);
        addFill(l, {20, 20}, {200, 60}, IM_COL32(0, 0, 255, 255));     // opaque: a clear, cut at x 150
        addFill(l, {20, 100}, {100, 140}, IM_COL32(255, 0, 0, 128));  // translucent: blended
        l->PopClipRect();
        l->AddRectFilled({40, 40}, {60, 50}, IM_COL32(0, 255, 0, 255));  // drawn after it, over it
    });
    EXPECT_EQ(at(px, 20, 20), (Rgb{0, 0, 255}));
    EXPECT_EQ(at(px, 149, 59), (Rgb{0, 0, 255}));
    EXPECT_EQ(at(px, 19, 30), (Rgb{90, 90, 90}));
    EXPECT_EQ(at(px, 100, 60), (Rgb{90, 90, 90}));
    EXPECT_EQ(at(px, 160, 30), (Rgb{90, 90, 90})) << "outside the list's clip";
    EXPECT_EQ(at(px, 50, 45), (Rgb{0, 255, 0}));
    const Rgb blended = at(px, 50, 120);
    EXPECT_NEAR(blended[0], 173, 2);
    EXPECT_NEAR(blended[1], 45, 2);
}

TEST_F(PlotLayerTest, FillsOfSeveralColoursLeaveWhatFollowsClipped) {
    // Drawn twice: the second frame's fills come from what the first one kept.
    for (int frame = 0; frame < 2; ++frame) {
        const auto px = drawWhole([&](ImDrawList* l) {
            l->PushClipRect({0, 0}, {150, 200}, true);
            addFill(l, {10, 10}, {140, 100}, IM_COL32(0, 0, 255, 255));
            addFill(l, {20, 110}, {60, 190}, IM_COL32(0, 128, 64, 255));
            addFill(l, {70, 110}, {300, 190}, IM_COL32(0, 0, 255, 255));  // taller than the first blue one
            addFill(l, {0, 0}, {8, 200}, IM_COL32(255, 255, 0, 255));       // the window's height
            l->AddRectFilled({100, 40}, {250, 60}, IM_COL32(255, 0, 0, 255));
            l->PopClipRect();
        });
        EXPECT_EQ(at(px, 10, 10), (Rgb{0, 0, 255})) << frame;
        EXPECT_EQ(at(px, 139, 99), (Rgb{0, 0, 255})) << frame;
        EXPECT_EQ(at(px, 9, 50), kBg) << frame;
        for (int y : {0, 127, 128, 150, 199}) EXPECT_EQ(at(px, 7, y), (Rgb{255, 255, 0})) << frame << " row " << y;
        EXPECT_EQ(at(px, 59, 189), (Rgb{0, 128, 64})) << frame;
        EXPECT_EQ(at(px, 149, 189), (Rgb{0, 0, 255})) << frame;
        EXPECT_EQ(at(px, 150, 150), kBg) << frame << ": the fill is cut by the list's clip";
        EXPECT_EQ(at(px, 149, 50), (Rgb{255, 0, 0})) << frame;
        EXPECT_EQ(at(px, 160, 50), kBg) << frame << ": a draw after the fills is still clipped";
    }
}

// Two panes, each its own clip rectangle: a trace in the left one and a scatter in the right.
struct Panes {
    std::vector<ImVec2> trace, dots;
    ImU32 traceColor = IM_COL32(255, 200, 0, 255);
    std::uint64_t imageVersion = 1;
};
void paintPanes(ImDrawList* l, const Panes& p, ImTextureID image) {
    l->PushClipRect({10, 10}, {150, 190}, true);
    l->AddRectFilled({10, 10}, {150, 190}, IM_COL32(20, 20, 20, 255));
    l->AddLine({10, 100}, {150, 100}, IM_COL32(80, 80, 80, 255));
    addPlot(l, p.trace, {PlotMode::lineStrip, p.traceColor, 1.2f, 0}, kAll);
    l->AddText({14, 14}, IM_COL32(255, 255, 255, 255), "TRACE");
    l->PopClipRect();
    l->PushClipRect({170, 10}, {310, 190}, true);
    l->AddCircle({240, 100}, 60, IM_COL32(80, 80, 80, 255));
    addPlot(l, p.dots, {PlotMode::roundPoints, IM_COL32(0, 200, 255, 220), 3, 0}, kAll);
    if (image) addImage(l, image, {180, 160}, {220, 185}, {0, 0}, {1, 1}, p.imageVersion);
    l->PopClipRect();
}
Panes panesAt(int f) {
    Panes p;
    for (int k = 0; k < 140; ++k)
        p.trace.push_back({10.0f + static_cast<float>(k), 100 + 60 * std::sin(0.1f * static_cast<float>(k + 7 * f))});
    for (int k = 0; k < 200; ++k)
        p.dots.push_back({240 + 50 * std::cos(0.3f * static_cast<float>(k)), 100 + 50 * std::sin(0.7f * static_cast<float>(k))});
    return p;
}

bool covered(const std::vector<PixelRect>& rs, int x, int y) {
    for (const PixelRect& r : rs)
        if (x >= r.x0 && x < r.x1 && y >= r.y0 && y < r.y1) return true;
    return false;
}

TEST_F(PlotLayerTest, OnlyPlotsWhoseDataChangedAreDrawnAgain) {
    RedrawRegion region;
    auto update = [&](const Panes& p) {
        ImDrawData* data = build([&](ImDrawList* l) { paintPanes(l, p, nullptr); });
        return region.update(*data, ImGui::GetIO().Fonts->TexID, {});
    };
    (void)update(panesAt(0));
    ASSERT_TRUE(region.lastWasFull());

    std::vector<PixelRect> rects = update(panesAt(0));
    EXPECT_FALSE(region.lastWasFull()) << "a plot is not a callback of unknown effect";
    EXPECT_TRUE(rects.empty()) << "nothing changed, nothing is drawn again";

    rects = update(panesAt(1));
    ASSERT_FALSE(region.lastWasFull());
    EXPECT_TRUE(covered(rects, 80, 100)) << "the trace moved";
    EXPECT_TRUE(covered(rects, 80, 45)) << "where the trace's peaks reach";
    EXPECT_FALSE(covered(rects, 240, 100)) << "the scatter stood still";
    EXPECT_FALSE(covered(rects, 290, 30)) << "the scatter's pane";
    EXPECT_FALSE(covered(rects, 160, 100)) << "between the panes";

    Panes recoloured = panesAt(1);
    recoloured.traceColor = IM_COL32(255, 0, 0, 255);
    rects = update(recoloured);
    EXPECT_TRUE(covered(rects, 80, 100)) << "same points, another colour";
    EXPECT_FALSE(covered(rects, 240, 100));

    Panes moved = panesAt(1);
    moved.traceColor = recoloured.traceColor;
    moved.dots[17].x += 1;
    rects = update(moved);
    EXPECT_TRUE(covered(rects, 240, 100)) << "one dot of the scatter moved";
    EXPECT_FALSE(covered(rects, 80, 100)) << "the trace stood still";

    // Both panes' plots change: each is drawn again over its own bounds, not what lies between.
    Panes both = panesAt(2);
    both.dots[17].x += 2;
    rects = update(both);
    EXPECT_TRUE(covered(rects, 80, 100));
    EXPECT_TRUE(covered(rects, 240, 100));
    EXPECT_FALSE(covered(rects, 160, 100)) << "between the panes";
    EXPECT_FALSE(covered(rects, 30, 20)) << "the trace pane's title, above the trace";
}

TEST_F(PlotLayerTest, AWindowDrawnByPartsWithPlotsMatchesWholeFrames) {
    GLuint tex = 0;
    glCreateTextures(GL_TEXTURE_2D, 1, &tex);
    glTextureStorage2D(tex, 1, GL_RGBA8, 2, 2);
    glTextureParameteri(tex, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTextureParameteri(tex, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    const auto id = reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(tex));
    WholeFrame reference;

    WindowBuffer buffer;
    buffer.useOffscreenOnly();
    RedrawRegion region;
    int byParts = 0;
    for (int f = 0; f < 12; ++f) {
        // The trace moves every other frame, the scatter at frame 5, the image's texels every third.
        Panes p = panesAt(f / 2);
        if (f >= 5) p.dots[3].y += 4;
        p.imageVersion = static_cast<std::uint64_t>(f / 3);
        const std::uint8_t v = static_cast<std::uint8_t>(60 * (f / 3));
        const std::uint8_t texels[16] = {v, 0, 255, 255, 0, v, 0, 255, 255, v, 0, 255, 90, 90, v, 255};
        glTextureSubImage2D(tex, 0, 0, 0, 2, 2, GL_RGBA, GL_UNSIGNED_BYTE, texels);

        bool lost = false;
        buffer.begin(kW, kH, &lost);
        if (lost) region.invalidate();
        GLint kept = 0;
        glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &kept);
        ImDrawData* data = build([&](ImDrawList* l) { paintPanes(l, p, id); });
        const auto whole = reference.draw(data);

        glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(kept));
        const std::vector<PixelRect> rects = region.update(*data, ImGui::GetIO().Fonts->TexID, {});
        buffer.clear(rects, {0, 0, 0});
        ImDrawList clipped(ImGui::GetDrawListSharedData());
        if (!region.lastWasFull()) {
            clipToRects(data, rects, clipped);
            ++byParts;
        }
        const auto parts = presentAndRead(data, buffer);
        size_t differing = 0;
        for (size_t i = 0; i < whole.size(); ++i) differing += whole[i] != parts[i];
        EXPECT_EQ(differing, 0u) << "frame " << f;
        SDL_GL_SwapWindow(window_);
    }
    EXPECT_GE(byParts, 8);
    glDeleteTextures(1, &tex);
}


// A waterfall's texture: rows written into a ring whose `top` holds the newest, as the signal
// pages' waterfall textures are; or (across) columns with the newest at the right, whose
// newest but one changes too with each new one, as CONTINUUM's chart does. Lines never
// written are transparent.
struct Waterfall {
    static constexpr int kLines = 20, kAcross = 6;
    explicit Waterfall(bool acrossLines) : across(acrossLines), tw(acrossLines ? kLines : kAcross), th(acrossLines ? kAcross : kLines) {
        glCreateTextures(GL_TEXTURE_2D, 1, &tex);
        glTextureStorage2D(tex, 1, GL_RGBA8, tw, th);
        glTextureParameteri(tex, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTextureParameteri(tex, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        const std::vector<std::uint8_t> clear(size_t(tw) * th * 4, 0);
        glTextureSubImage2D(tex, 0, 0, 0, tw, th, GL_RGBA, GL_UNSIGNED_BYTE, clear.data());
    }
    ~Waterfall() {
        glDeleteTextures(1, &tex);
        if (flat) glDeleteTextures(1, &flat);
    }
    // Another owner's texture under the same name: other contents, the row count going on.
    void newOwner() {
        ++owner;
        std::vector<std::uint8_t> px(size_t(tw) * th * 4);
        for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i % 4 == 3 ? 255 : 200 - i % 97);
        glTextureSubImage2D(tex, 0, 0, 0, tw, th, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
    }
    // Line `at` of the texture in colours that tell every line, texel and version apart.
    void writeLine(int at, std::int64_t serial) {
        std::uint8_t line[kAcross * 4];
        for (int x = 0; x < kAcross; ++x) {
            line[4 * x] = static_cast<std::uint8_t>(37 * serial + 11 * x);
            line[4 * x + 1] = static_cast<std::uint8_t>(91 * serial);
            line[4 * x + 2] = static_cast<std::uint8_t>(40 * x + 3 * serial);
            line[4 * x + 3] = 255;
        }
        if (across)
            glTextureSubImage2D(tex, 0, at, 0, 1, th, GL_RGBA, GL_UNSIGNED_BYTE, line);
        else
            glTextureSubImage2D(tex, 0, 0, at, tw, 1, GL_RGBA, GL_UNSIGNED_BYTE, line);
    }
    void add(int n) {
        for (int k = 0; k < n; ++k) {
            ++rows;
            if (across) {
                // The newest but one changes with the new one.
                writeLine(top, 1000 + rows);
                top = (top + 1) % tw;
            } else {
                top = (top + th - 1) % th;
            }
            writeLine(top, rows);
        }
    }
    ImTextureID id() const { return reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(tex)); }
    ScrollingImage image(ImU32 under) const { return {id(), tw, th, top, rows, under, owner, across, across ? 1 : 0}; }
    // The picture as one image stretched over the rectangle: the ring's lines in the order shown
    // (newest at the top, or at the right), in a texture of their own.
    void drawWhole(ImDrawList* l, ImVec2 p0, ImVec2 p1) {
        std::vector<std::uint8_t> ring(size_t(tw) * th * 4), shown(ring.size());
        glGetTextureImage(tex, 0, GL_RGBA, GL_UNSIGNED_BYTE, static_cast<GLsizei>(ring.size()), ring.data());
        for (int y = 0; y < th; ++y)
            for (int x = 0; x < tw; ++x) {
                const int from = across ? y * tw + ((top - (tw - 1 - x)) % tw + tw) % tw : ((top + y) % th) * tw + x;
                std::copy_n(&ring[size_t(from) * 4], 4, &shown[size_t(y * tw + x) * 4]);
            }
        if (!flat) {
            glCreateTextures(GL_TEXTURE_2D, 1, &flat);
            glTextureStorage2D(flat, 1, GL_RGBA8, tw, th);
            glTextureParameteri(flat, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
            glTextureParameteri(flat, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        }
        glTextureSubImage2D(flat, 0, 0, 0, tw, th, GL_RGBA, GL_UNSIGNED_BYTE, shown.data());
        addImage(l, reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(flat)), p0, p1, {0, 0}, {1, 1},
                 static_cast<std::uint64_t>(rows));
    }
    bool across;
    int tw, th;
    GLuint tex = 0, flat = 0;
    int top = 0;
    std::int64_t rows = 0;
    std::uint64_t owner = 1;
};

// A page with a waterfall: a grey background, black under the picture (as the pages have; the
// scrolling picture hides it where it covers), a grid line and a label over the picture, and a
// label beside it. Texel edges fall on no pixel centre, where an image's sampling may take
// either neighbour.
struct WaterfallPage {
    ImVec2 p0{30.3f, 20.6f}, p1{252.0f, 170.2f};
    float labelX = 40;
    bool shown = true;
};
enum class Look { scrolled, whole, stretched };
void paintWaterfallPage(ImDrawList* l, const WaterfallPage& p, Waterfall& wf, Look look) {
    l->AddRectFilled({0, 0}, {320, 200}, IM_COL32(70, 70, 70, 255));
    if (p.shown) {
        l->AddRectFilled(p.p0, p.p1, IM_COL32(0, 0, 0, 255));
        if (look == Look::stretched)
            wf.drawWhole(l, p.p0, p.p1);
        else
            addScrollingImage(l, wf.image(IM_COL32(0, 0, 0, 255)), p.p0, p.p1);
    }
    l->AddLine({10, 100}, {300, 100}, IM_COL32(255, 255, 255, 90));
    l->AddText({p.labelX, 60}, IM_COL32(255, 255, 255, 255), "-40 dB");
    l->AddText({260, 20}, IM_COL32(255, 255, 0, 255), "AUDIO");
    // A pane with an opaque background and a trace that moves with the rows, over the picture's
    // corner when the picture is small.
    addFill(l, {256, 110}, {316, 190}, IM_COL32(10, 20, 60, 255));
    const float y = 120 + static_cast<float>(wf.rows % 60);
    const ImVec2 trace[] = {{256, y}, {286, 200 - y}, {316, y}};
    addPlot(l, trace, {PlotMode::lineStrip, IM_COL32(0, 255, 120, 255), 1, 0}, {256, 110, 316, 190});
}

// Pixels that differ within `area` (all when empty), the first few named.
std::string differences(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b, int w, int h,
                        const std::function<Rgb(const std::vector<std::uint8_t>&, int, int)>& at, PixelRect area,
                        size_t* count) {
    if (area.empty()) area = {0, 0, w, h};
    std::string where;
    *count = 0;
    for (int y = area.y0; y < area.y1; ++y)
        for (int x = area.x0; x < area.x1; ++x)
            if (const Rgb p = at(a, x, y), q = at(b, x, y); p != q && (*count)++ < 6)
                where += " (" + std::to_string(x) + "," + std::to_string(y) + ": " + std::to_string(p[0]) + " " +
                         std::to_string(p[1]) + " " + std::to_string(p[2]) + " | " + std::to_string(q[0]) + " " +
                         std::to_string(q[1]) + " " + std::to_string(q[2]) + ")";
    return where;
}

TEST_F(PlotLayerTest, AScrollingImageDrawnByPartsMatchesTheImageDrawnWhole) {
    WholeFrame reference;
    // A page drawn whole into the reference buffer.
    auto drawReference = [&](const WaterfallPage& page, Waterfall& wf, Look look) {
        ImDrawData* data = build([&](ImDrawList* l) { paintWaterfallPage(l, page, wf, look); });
        return reference.draw(data);
    };

    // Rows that come in before each frame, and what else happens then.
    struct Step {
        int rows;
        const char* what;
        std::function<void(WaterfallPage&, Waterfall&)> change;
    };
    const std::vector<Step> steps = {
        {0, "first frame, nothing yet", {}},
        {1, "a row", {}},
        {1, "another", {}},
        {3, "three rows in a frame", {}},
        {0, "no row", {}},
        {0, "the label over the picture moved", [](WaterfallPage& p, Waterfall&) { p.labelX = 90; }},
        {2, "rows and the label moved", [](WaterfallPage& p, Waterfall&) { p.labelX = 60; }},
        {1, "the picture moved and grew", [](WaterfallPage& p, Waterfall&) { p.p0 = {20, 15.2f}, p.p1 = {270.4f, 185.9f}; }},
        {1, "after moving", {}},
        {1, "a frame without the picture", [](WaterfallPage& p, Waterfall&) { p.shown = false; }},
        {2, "shown again", [](WaterfallPage& p, Waterfall&) { p.shown = true; }},
        {Waterfall::kLines, "a whole texture of rows", {}},
        {1, "a row", {}},
        {7, "seven rows", {}},
        {1, "a new owner of the texture's name", [](WaterfallPage&, Waterfall& w) { w.newOwner(); }},
        {1, "smaller than its rows", [](WaterfallPage& p, Waterfall&) { p.p0 = {200.5f, 120}, p.p1 = {300, 132.7f}; }},
        {1, "a row", {}},
        {2, "two", {}},
    };
    for (const auto& [across, offscreenOnly] : {std::pair{false, true}, {false, false}, {true, true}, {true, false}}) {
        // The same rows into two textures: one scrolled by parts, one drawn whole each frame.
        Waterfall wf(across), ref(across);
        ref.owner = 1000;
        WaterfallPage page;
        WindowBuffer buffer;
        if (offscreenOnly) buffer.useOffscreenOnly();
        RedrawRegion region;
        int byParts = 0;
        for (const Step& s : steps) {
            wf.add(s.rows);
            ref.add(s.rows);
            if (s.change) s.change(page, wf), s.change(page, ref);
            const std::string what = std::string(s.what) + (across ? ", across" : "") +
                                     (offscreenOnly ? " (offscreen buffer)" : " (window)");

            setImageScrolling(false);
            const auto whole = drawReference(page, ref, Look::whole);
            // Drawn whole, the picture is the stretched image (inside its edge pixels, which the
            // image's clip rectangle may cut where it falls).
            if (page.shown) {
                const auto stretched = drawReference(page, ref, Look::stretched);
                const PixelRect inner{static_cast<int>(page.p0.x) + 2, static_cast<int>(page.p0.y) + 2,
                                      static_cast<int>(page.p1.x) - 1, static_cast<int>(page.p1.y) - 1};
                size_t n = 0;
                const std::string where = differences(stretched, whole, kW, kH, at, inner, &n);
                EXPECT_EQ(n, 0u) << what << ", drawn whole against the stretched image:" << where;
            }
            setImageScrolling(true);

            bool lost = false;
            buffer.begin(kW, kH, &lost);
            if (lost) region.invalidate();
            ImDrawData* data = build([&](ImDrawList* l) { paintWaterfallPage(l, page, wf, Look::scrolled); });
            const std::vector<PixelRect> rects = region.update(*data, ImGui::GetIO().Fonts->TexID, {});
            // As the window does: no background cleared where the picture covers it.
            std::vector<PixelRect> background;
            for (const PixelRect& r : rects) {
                const auto pieces = subtract(r, opaqueAreas(*data));
                background.insert(background.end(), pieces.begin(), pieces.end());
            }
            buffer.clear(background, {0, 0, 0});
            ImDrawList clipped(ImGui::GetDrawListSharedData());
            if (!region.lastWasFull()) {
                clipToRects(data, rects, clipped);
                ++byParts;
                // What lies under the picture is not drawn again: the picture covers it.
                int area[4] = {0, 0, 0, 0};
                for (const ImDrawCmd& c : clipped.CmdBuffer)
                    if (opaqueArea(*data, c, area)) break;
                for (const ImDrawCmd& c : clipped.CmdBuffer) {
                    int a[4];
                    if (opaqueArea(*data, c, a)) break;
                    const PixelRect under = intersect(scissorOf(*data, c.ClipRect), {area[0], area[1], area[2], area[3]});
                    EXPECT_TRUE(under.empty()) << what << ": a command before the picture is drawn under it";
                }
            }
            const auto parts = presentAndRead(data, buffer);
            // While the window's buffer is tested, its corner holds a probe colour.
            if (buffer.target() != WindowBuffer::Target::probing) {
                size_t n = 0;
                const std::string where = differences(whole, parts, kW, kH, at, {}, &n);
                EXPECT_EQ(n, 0u) << what << ":" << where;
            }
            SDL_GL_SwapWindow(window_);
        }
        EXPECT_GE(byParts, 10) << (offscreenOnly ? "offscreen" : "window");
        releasePlotGL();
    }
}

// Texel edges right on pixel centres, where an image stretched by interpolation may take either
// texel by the triangle and the lines around it: the picture moved by a copy, row after row,
// shows what the same rows drawn whole show, down to those pixels.
TEST_F(PlotLayerTest, AScrollingImageWithTexelEdgesOnPixelCentresMovesAsItIsDrawnWhole) {
    WholeFrame frame;
    // 6 texels over 294 pixels across and 174 down: every edge on a centre, either way.
    const ImVec2 p0{10.5f, 10.5f}, p1{304.5f, 184.5f};
    for (const bool across : {false, true}) {
        // The same rows into two textures: one moved by copies, one drawn whole each frame.
        Waterfall wf(across), ref(across);
        size_t worst = 0;
        std::string first;
        for (int f = 0; f < 3 * Waterfall::kLines; ++f) {
            wf.add(1);
            ref.add(1);
            const auto scrolled = frame.draw(build([&](ImDrawList* l) { addScrollingImage(l, wf.image(IM_COL32_BLACK), p0, p1); }));
            setImageScrolling(false);
            const auto whole = frame.draw(build([&](ImDrawList* l) { addScrollingImage(l, ref.image(IM_COL32_BLACK), p0, p1); }));
            setImageScrolling(true);
            size_t n = 0;
            const std::string where = differences(whole, scrolled, kW, kH, at, {}, &n);
            if (n > worst) worst = n, first = "row " + std::to_string(f) + ":" + where;
        }
        EXPECT_EQ(worst, 0u) << (across ? "across, " : "") << first;
        releasePlotGL();
    }
}

// A window whose page lies on an opaque fill over what the window drew first (an image and a
// translucent wash), with a trace that moves inside the page and one that crosses its edge.
void paintFilledPage(ImDrawList* l, int f, ImTextureID under) {
    addImage(l, under, {0, 0}, {320, 200}, {0, 0}, {1, 1}, 7);
    l->AddRectFilled({0, 0}, {320, 200}, IM_COL32(200, 50, 50, 100));
    l->AddRectFilled({30, 20}, {90, 60}, IM_COL32(0, 150, 0, 255));  // half under the page
    addFill(l, {60, 10}, {300, 190}, IM_COL32(0, 0, 30, 255));
    l->AddLine({60, 100}, {300, 100}, IM_COL32(80, 80, 80, 255));
    std::vector<ImVec2> inside, across;
    for (int k = 0; k < 100; ++k) {
        const float x = static_cast<float>(k);
        inside.push_back({150 + x, 100 + 50 * std::sin(0.2f * x + static_cast<float>(f))});
        across.push_back({20 + x, 40 + 15 * std::cos(0.3f * x + static_cast<float>(f))});
    }
    addPlot(l, inside, {PlotMode::lineStrip, IM_COL32(255, 220, 0, 255), 1, 0}, kAll);
    addPlot(l, across, {PlotMode::lineStrip, IM_COL32(0, 220, 255, 160), 1, 0}, kAll);
    l->AddRectFilled({120, 150}, {200, 170}, IM_COL32(255, 255, 255, 60));  // over the fill, blended
}

TEST_F(PlotLayerTest, WhatAnOpaqueFillHidesIsNotDrawnAgainAndTheWindowStillMatchesWholeFrames) {
    GLuint under = 0;
    glCreateTextures(GL_TEXTURE_2D, 1, &under);
    glTextureStorage2D(under, 1, GL_RGBA8, 1, 1);
    const std::uint8_t texel[4] = {10, 120, 240, 255};
    glTextureSubImage2D(under, 0, 0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, texel);
    const auto underId = reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(under));
    WholeFrame reference;

    WindowBuffer buffer;
    buffer.useOffscreenOnly();
    RedrawRegion region;
    int byParts = 0, underDrawn = 0, underLeftOut = 0;
    for (int f = 0; f < 8; ++f) {
        bool lost = false;
        buffer.begin(kW, kH, &lost);
        if (lost) region.invalidate();
        GLint kept = 0;
        glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &kept);
        ImDrawData* data = build([&](ImDrawList* l) { paintFilledPage(l, f, underId); });
        const auto whole = reference.draw(data);

        glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(kept));
        const std::vector<PixelRect> rects = region.update(*data, ImGui::GetIO().Fonts->TexID, {});
        // As the application does: the window's background only where no opaque fill comes.
        const std::vector<PixelRect> fills = opaqueAreas(*data);
        if (!region.lastWasFull()) {
            ASSERT_EQ(fills.size(), 1u);
            EXPECT_EQ(fills[0], (PixelRect{60, 10, 300, 190}));
        }
        std::vector<PixelRect> background;
        for (const PixelRect& r : rects)
            for (const PixelRect& piece : subtract(r, fills)) background.push_back(piece);
        buffer.clear(background, {0, 0, 0});
        ImDrawList clipped(ImGui::GetDrawListSharedData());
        if (!region.lastWasFull()) {
            clipToRects(data, rects, clipped);
            ++byParts;
            // The image under the page is drawn only in the rectangles reaching out of the page.
            for (const PixelRect& r : rects) {
                const bool inPage = r.x0 >= 60 && r.y0 >= 10 && r.x1 <= 300 && r.y1 <= 190;
                bool drawn = false;
                for (const ImDrawCmd& c : clipped.CmdBuffer) {
                    PlotCommand plot;
                    // The image is the one plot across the window's width.
                    const bool isUnder = plotCommand(c, &plot) && plot.bounds.z - plot.bounds.x > 300;
                    drawn |= isUnder && c.ClipRect.x >= static_cast<float>(r.x0) &&
                             c.ClipRect.z <= static_cast<float>(r.x1) && c.ClipRect.y >= static_cast<float>(r.y0) &&
                             c.ClipRect.w <= static_cast<float>(r.y1);
                }
                EXPECT_EQ(drawn, !inPage) << "frame " << f << " rectangle " << r.x0 << "," << r.y0 << " " << r.x1 << "," << r.y1;
                (drawn ? underDrawn : underLeftOut) += 1;
            }
        }
        const auto parts = presentAndRead(data, buffer);
        size_t differing = 0;
        for (size_t i = 0; i < whole.size(); ++i) differing += whole[i] != parts[i];
        EXPECT_EQ(differing, 0u) << "frame " << f;
        SDL_GL_SwapWindow(window_);
    }
    EXPECT_GE(byParts, 6);
    EXPECT_GT(underLeftOut, 0) << "the moving trace inside the page";
    EXPECT_GT(underDrawn, 0) << "the trace crossing the page's edge";
    glDeleteTextures(1, &under);
}

}  // namespace
}  // namespace bm::ImGuiDraw
