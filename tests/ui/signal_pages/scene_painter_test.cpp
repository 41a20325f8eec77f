// The scene painter puts long traces and scatters on the draw list as one plot draw each
// (ui/imgui/plot_layer.h), so the list's size follows the page, not the number of points, and
// keeps short marks and grids as ImGui shapes.
#include "ui/imgui_frame.h"
#include "ui/imgui/plot_layer.h"
#include "ui/signal_pages/iq_model.h"
#include "ui/signal_pages/scene_painter.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

namespace bm::signal_pages {
namespace {

class ScenePainterTest : public bmtest::ImGuiFrameTest {};

IQData ringOf(std::size_t n) {
    IQData d;
    for (std::size_t k = 0; k < n; ++k) {
        d.i.push_back(0.5f * std::cos(0.37f * static_cast<float>(k)));
        d.q.push_back(0.5f * std::sin(0.37f * static_cast<float>(k)));
    }
    d.n = n;
    return d;
}

TEST_F(ScenePainterTest, TheIQPagesPlotsAreOneDrawEachWhateverTheirPoints) {
    // As the page paints them: the waveform and the phase as pictures, the dots as one plot.
    PicturePane wavePane, phasePane;
    for (std::size_t n : {64u, 1024u, 8192u}) {
        const IQData d = ringOf(n);
        Scene wave = iqWaveform(d, 1300, 300), dots = iqConstellation(d, 600, 500, ColormapTable{}),
              phase = iqPhase(d, 600, 500);
        for (Scene* s : {&wave, &dots, &phase}) s->texts.clear();  // no baked faces here
        const Painted p = paint([&](ImDrawList* l) {
            wavePane.paint(l, wave, {10, 10}, 1300, 300);
            paintScene(l, dots, {10, 320});
            phasePane.paint(l, phase, {700, 320}, 600, 500);
        });
        EXPECT_EQ(p.plots.size(), 3u) << n << " points: the waveform's picture, the dots and the phase's picture";
        // The constellation's grid lines and rings alone: the same for every length.
        EXPECT_LT(p.vertices, 2000) << n << " points";
        ASSERT_EQ(p.plots.size(), 3u);
        // The dots lie within the constellation's rectangle, the pictures cover their panes.
        const ImVec4 q = p.plots[1].bounds;
        EXPECT_GT(q.x, 10) << n;
        EXPECT_LT(q.z, 610) << n;
        EXPECT_GT(q.y, 320) << n;
        EXPECT_LT(q.w, 820) << n;
        EXPECT_LE(p.plots[0].bounds.x, 10) << n;
        EXPECT_GE(p.plots[0].bounds.z, 1310) << n;
        EXPECT_LE(p.plots[2].bounds.y, 320) << n;
        EXPECT_GE(p.plots[2].bounds.w, 820) << n;
        EXPECT_EQ(wavePane.picture().width(), 1300);
        EXPECT_EQ(wavePane.picture().height(), 300);
    }
}

// A picture pane composes again (a new version, a new key for the redraw region) only when
// its strokes, size or place change; its texts and dots are not in the picture.
TEST_F(ScenePainterTest, APicturePaneIsComposedAgainOnlyWhenItsStrokesOrPlaceChange) {
    IQData d = ringOf(1024);
    d.i[500] = std::nanf("");  // a gap: still the same trace the next time
    Scene base = iqPhase(d, 600, 200);
    base.texts.clear();
    PicturePane pane;
    const auto paintOnce = [&](const Scene& s, ImVec2 at, double w) {
        const Painted p = paint([&](ImDrawList* l) { pane.paint(l, s, at, w, 200); });
        return p.plots.empty() ? 0 : p.plots.front().key;
    };
    const std::uint64_t key = paintOnce(base, {10, 20.4f}, 600);
    const std::uint64_t v = pane.version();
    EXPECT_NE(key, 0u);
    EXPECT_EQ(paintOnce(base, {10, 20.4f}, 600), key);
    EXPECT_EQ(pane.version(), v) << "the same scene: not composed again";

    Scene moved = base, recoloured = base, dotted = base;
    moved.paths.back().points[100].y += 1;
    recoloured.paths.back().color = {1, 0, 0};
    dotted.circles.push_back({{50, 50}, 20, {1, 1, 1}, 0});
    struct Case {
        const char* what;
        const Scene& scene;
        ImVec2 at;
        double w;
        bool composed;
    };
    for (const Case& c : {Case{"a point moved", moved, {10, 20.4f}, 600, true}, Case{"another colour", recoloured, {10, 20.4f}, 600, true},
                          Case{"wider", base, {10, 20.4f}, 640, true}, Case{"a fraction lower", base, {10, 20.8f}, 600, true},
                          Case{"a circle, drawn over it", dotted, {10, 20.8f}, 600, false}}) {
        const std::uint64_t before = pane.version();
        paintOnce(c.scene, c.at, c.w);
        EXPECT_EQ(pane.version() != before, c.composed) << c.what;
    }
}

TEST_F(ScenePainterTest, ShortPathsAndLargeCirclesStayImGuiShapes) {
    Scene sc;
    sc.paths.push_back({{{0, 0}, {10, 10}, {20, 0}}, {1, 1, 1}, 1});
    sc.circles.push_back({{50, 50}, 20, {1, 1, 1}, 0});
    for (int k = 0; k < 8; ++k) sc.circles.push_back({{10.0 * k, 5}, 1.5, {1, 0, 0}, 0});
    const Painted p = paint([&](ImDrawList* l) { paintScene(l, sc, {0, 0}); });
    EXPECT_TRUE(p.plots.empty());
    EXPECT_GT(p.vertices, 0);
}

TEST_F(ScenePainterTest, APlotsKeyFollowsItsPointsAndColours) {
    const IQData d = ringOf(512);
    Scene a = iqPhase(d, 600, 500);
    a.texts.clear();
    Scene same = a, moved = a, recoloured = a;
    moved.paths.back().points[100].y += 1;
    recoloured.paths.back().color = {1, 0, 0};
    const auto key = [&](const Scene& s) {
        const Painted p = paint([&](ImDrawList* l) { paintScene(l, s, {0, 0}); });
        return p.plots.empty() ? 0 : p.plots.back().key;
    };
    const auto k = key(a);
    EXPECT_NE(k, 0u);
    EXPECT_EQ(key(same), k);
    EXPECT_NE(key(moved), k);
    EXPECT_NE(key(recoloured), k);
}

}  // namespace
}  // namespace bm::signal_pages
