#pragma once
// An ImGui context without a renderer (its font atlas built), and one frame of a window over the
// display whose list a painter fills: what the painter added, and its plot-layer commands.
#include "ui/imgui/plot_layer.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <functional>
#include <vector>

namespace bmtest {

class ImGuiFrameTest : public ::testing::Test {
protected:
    void SetUp() override {
        ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(1400, 900);
        io.DeltaTime = 1.0f / 60;
        unsigned char* pixels = nullptr;
        int w = 0, h = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    }
    void TearDown() override { ImGui::DestroyContext(); }

    struct Painted {
        int vertices = 0;
        std::vector<bm::ImGuiDraw::PlotCommand> plots;
    };
    static Painted paint(const std::function<void(ImDrawList*)>& f) {
        ImGui::NewFrame();
        ImGui::SetNextWindowPos({0, 0});
        ImGui::SetNextWindowSize({1400, 900});
        ImGui::Begin("##page", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground);
        ImDrawList* list = ImGui::GetWindowDrawList();
        const int before = list->VtxBuffer.Size;
        f(list);
        Painted out;
        out.vertices = list->VtxBuffer.Size - before;
        for (const ImDrawCmd& c : list->CmdBuffer)
            if (bm::ImGuiDraw::PlotCommand p; bm::ImGuiDraw::plotCommand(c, &p)) out.plots.push_back(p);
        ImGui::End();
        ImGui::EndFrame();
        return out;
    }
};

}  // namespace bmtest
