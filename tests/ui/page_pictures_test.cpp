// The pictures the DF and XCORR pages make on the CPU are made at the framebuffer pixels their
// rectangles cover, by the plot layer's one rule, at any framebuffer scale: on a display of
// scale 2 they fill their rectangles rather than a quarter of them.
#include "engine/colormap.h"
#include "ui/imgui_frame.h"
#include "ui/df/doa_polar_model.h"
#include "ui/df/doa_polar_page.h"
#include "ui/imgui/fonts.h"
#include "ui/imgui/plot_layer.h"
#include "ui/signal_pages/scene_painter.h"
#include "ui/signal_pages/xcorr_model.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace bm {
namespace {

class PagePicturesTest : public bmtest::ImGuiFrameTest {
protected:
    // The plot commands `f` adds to a window's list in a frame at framebuffer scale s.
    static std::vector<ImGuiDraw::PlotCommand> paintAt(float s, const std::function<void(ImDrawList*)>& f) {
        ImGui::GetIO().DisplayFramebufferScale = {s, s};
        return paint(f).plots;
    }
    // A picture's bounds are its rectangle on the screen and a point around: its pixels are
    // those of `place` when it lies at place.at and spans place's pixels at the scale.
    static void expectAt(const ImGuiDraw::PlotCommand& p, const ImGuiDraw::PicturePlace& place, float s) {
        EXPECT_FLOAT_EQ(p.bounds.x + 1, place.at.x);
        EXPECT_FLOAT_EQ(p.bounds.y + 1, place.at.y);
        EXPECT_NEAR((p.bounds.z - p.bounds.x - 2) * s, place.width, 1e-3) << "pixels across";
        EXPECT_NEAR((p.bounds.w - p.bounds.y - 2) * s, place.height, 1e-3) << "pixels down";
    }
};

constexpr float kScales[] = {1, 1.5f, 2};

TEST_F(PagePicturesTest, TheDFDiscIsMadeAtTheFramebufferPixelsOfItsBox) {
    DOAResult r;
    for (int i = 0; i < 360; ++i) r.azSpectrum.push_back(-40.0f + 30.0f * static_cast<float>(i) / 360);
    r.noiseFloor = -40;
    r.version = 1;
    const DOAPolarModel m = buildDOAPolar(r, {}, {100.5, 50.25, 800, 500});
    ASSERT_FALSE(m.waiting);
    const ColormapTable turbo = ColormapLUT::turbo();
    const std::uint32_t background = IM_COL32(13, 13, 13, 255);
    for (const float s : kScales) {
        SCOPED_TRACE("scale " + std::to_string(s));
        DiscPicture disc;
        const auto plots = paintAt(s, [&](ImDrawList* l) { disc.paint(l, m, turbo, background); });
        ASSERT_EQ(plots.size(), 1u);
        const ImGuiDraw::PicturePlace place = ImGuiDraw::picturePlace(
            {float(m.cx - m.radius), float(m.cy - m.radius)}, {float(m.cx + m.radius), float(m.cy + m.radius)}, {s, s});
        EXPECT_NEAR(place.width, 2 * m.radius * s, 1);
        expectAt(plots[0], place, s);
        ASSERT_EQ(disc.pixels().size(), std::size_t(place.width) * place.height * 4);
        // A pixel at a point of the page: the wedge its centre falls in, or the grey around.
        const auto pixelAt = [&](double x, double y) {
            const int i = int(std::floor(place.pixelX(x))), j = int(std::floor(place.pixelY(y)));
            std::uint32_t c = 0;
            std::memcpy(&c, &disc.pixels()[(std::size_t(j) * place.width + i) * 4], 4);
            return c;
        };
        const auto wedge = [&](int deg) {
            const ColormapEntry& e = turbo[std::size_t(m.colorIndex[std::size_t(deg)])];
            return ImGuiDraw::pictureColor(Fonts::color(ThemeColor{e.r, e.g, e.b, 1}));
        };
        const double inside = 0.96 * m.radius, outside = 1.04 * m.radius;
        EXPECT_EQ(pixelAt(m.cx + inside, m.cy + 2), wedge(90)) << "east, at the rim";
        EXPECT_EQ(pixelAt(m.cx - 2, m.cy + inside), wedge(180)) << "south, at the rim";
        EXPECT_EQ(pixelAt(m.cx - inside, m.cy - 2), wedge(270)) << "west, at the rim";
        EXPECT_EQ(pixelAt(m.cx + 0.5 * m.radius, m.cy - 0.4 * m.radius), wedge(51)) << "north-east";
        EXPECT_EQ(pixelAt(m.cx + outside * 0.7072, m.cy - outside * 0.7072), ImGuiDraw::pictureColor(background))
            << "north-east, past the rim";
    }
}

TEST_F(PagePicturesTest, TheXCorrSkyIsMadeAtTheFramebufferPixelsOfItsSquare) {
    const std::vector<std::uint8_t> sky(signal_pages::kSkyBytes, 128);
    const ImVec2 p0{300.5f, 60.25f}, p1{p0.x + 411.3f, p0.y + 411.3f};
    for (const float s : kScales) {
        SCOPED_TRACE("scale " + std::to_string(s));
        signal_pages::SkyPicture picture;
        const auto plots = paintAt(s, [&](ImDrawList* l) { picture.paint(l, sky, 1, p0, p1); });
        ASSERT_EQ(plots.size(), 1u);
        const ImGuiDraw::PicturePlace place = ImGuiDraw::picturePlace(p0, p1, {s, s});
        EXPECT_NEAR(place.width, 411.3 * s, 1);
        expectAt(plots[0], place, s);
    }
}

}  // namespace
}  // namespace bm
