// The frame's ImGui windows merged into one draw list render exactly the picture the separate
// lists do (overlapping windows, text, clipping, more than one texture-free fill).
#include "support/offscreen_gl.h"
#include "ui/imgui/draw_data.h"

#include <SDL.h>
#include <epoxy/gl.h>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_impl_opengl3.h>

#include <cstdlib>
#include <vector>

namespace bm {
namespace {

// Gives each test an offscreen GL context with ImGui's OpenGL backend on top. The order is fixed:
// the backend needs both the GL and the ImGui context when it starts, and again when it frees its
// GL objects, so TearDown goes in reverse.
class DrawDataTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(bmtest::openOffscreenGL(kW, kH, window_, gl_), "");
        ImGui::CreateContext();
        ImGui::GetIO().IniFilename = nullptr;
        ImGui::GetIO().DisplaySize = ImVec2(kW, kH);
        ASSERT_TRUE(ImGui_ImplOpenGL3_Init("#version 450"));
    }
    void TearDown() override {
        ImGui_ImplOpenGL3_Shutdown();
        ImGui::DestroyContext();
        bmtest::closeOffscreenGL(window_, gl_);
    }

    // One frame of three overlapping windows, rendered with or without merging; the pixels.
    std::vector<uint8_t> frame(bool merge) {
        ImGui_ImplOpenGL3_NewFrame();
        ImGui::GetIO().DeltaTime = 1.0f / 60;
        ImGui::NewFrame();
        const char* names[] = {"##a", "##b", "##c"};
        for (int i = 0; i < 3; ++i) {
            // Each window is shifted by 60 and 30 but measures 150 x 90, so neighbours overlap by
            // 90 x 60 and a wrong drawing order would show.
            ImGui::SetNextWindowPos(ImVec2(20.0f + 60 * i, 15.0f + 30 * i));
            ImGui::SetNextWindowSize(ImVec2(150, 90));
            ImGui::Begin(names[i], nullptr, ImGuiWindowFlags_NoDecoration);
            ImDrawList* l = ImGui::GetWindowDrawList();
            const ImVec2 p = ImGui::GetCursorScreenPos();
            // The fill is translucent, so where windows overlap the colour depends on what was
            // drawn first.
            l->AddRectFilled(p, ImVec2(p.x + 100, p.y + 40), IM_COL32(40 * i, 200, 255 - 60 * i, 180), 6);
            // Reaches 145 right of the cursor; with ImGui's default padding of 8 that passes the
            // window's 150, so the clip rectangle has to survive the merge.
            l->AddCircleFilled(ImVec2(p.x + 120, p.y + 60), 25, IM_COL32(255, 80 * i, 0, 200));
            ImGui::Text("window %d 14.200 MHz", i);
            ImGui::End();
        }
        ImGui::Render();
        glViewport(0, 0, kW, kH);
        glClearColor(0.1f, 0.1f, 0.1f, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        // Declared outside the branch because the draw data refers to this list after merging, and
        // it must live until the rendering below is done.
        ImDrawList merged(ImGui::GetDrawListSharedData());
        if (merge) {
            ImGuiDraw::mergeLists(ImGui::GetDrawData(), merged);
            EXPECT_EQ(ImGui::GetDrawData()->CmdListsCount, 1);
        } else {
            // Proves that the unmerged frame really has separate lists, so the comparison is not
            // between two merged pictures.
            EXPECT_GE(ImGui::GetDrawData()->CmdListsCount, 3);
        }
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        std::vector<uint8_t> px(size_t(kW) * kH * 4);
        glReadPixels(0, 0, kW, kH, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
        return px;
    }

    static constexpr int kW = 320, kH = 200;
    SDL_Window* window_ = nullptr;
    SDL_GLContext gl_ = nullptr;
};

TEST_F(DrawDataTest, MergedListsDrawTheSamePicture) {
    (void)frame(false);  // first frame lays the windows out
    const std::vector<uint8_t> separate = frame(false);
    const std::vector<uint8_t> merged = frame(true);
    ASSERT_EQ(separate.size(), merged.size());
    size_t differing = 0, drawn = 0;
    for (size_t i = 0; i < separate.size(); i += 4) {
        if (separate[i] != 25 || separate[i + 1] != 25) ++drawn;
        // Counts differing colour channels, not pixels; the two pictures must agree exactly, with
        // no tolerance.
        for (size_t c = 0; c < 4; ++c) differing += separate[i + c] != merged[i + c];
    }
    EXPECT_GT(drawn, size_t(kW) * kH / 10) << "nothing drawn: the comparison would prove nothing";
    EXPECT_EQ(differing, 0u);
}

TEST_F(DrawDataTest, OneListOrNoneIsLeftAlone) {
    ImGui_ImplOpenGL3_NewFrame();
    // No window is opened, so there is nothing to merge.
    ImGui::NewFrame();
    ImGui::Render();
    ImDrawData* data = ImGui::GetDrawData();
    ImDrawList** before = data->CmdLists;
    ImDrawList merged(ImGui::GetDrawListSharedData());
    ImGuiDraw::mergeLists(data, merged);
    // The same array pointer shows that the draw data was not redirected, and the empty vertex
    // buffer shows that nothing was copied.
    EXPECT_EQ(data->CmdLists, before);
    EXPECT_EQ(merged.VtxBuffer.Size, 0);
}

}  // namespace
}  // namespace bm
