// The CPU plotter: which pixels a 1-pixel line strip covers (as a GL line strip does), its
// clipping, its blending, and a scene's grid and traces composed into a picture, whole or by
// bands of rows on several threads.
#include "engine/work_helpers.h"
#include "ui/signal_pages/iq_model.h"
#include "ui/signal_pages/plot_picture.h"
#include "ui/signal_pages/two_channel_model.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bm::signal_pages {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using Pixels = std::map<std::pair<int, int>, int>;  // (x, y) -> times blended

// Value of a channel after `n` blends of 255 at opacity a/255 over 0.
int blendedOver0(int n, int a) {
    // Each blend leaves 1 - a/255 of the distance still missing to 255, so n blends leave that
    // factor to the power n. At a = 128 the first gives 128 and the second 192.
    return static_cast<int>(std::lround(255 * (1 - std::pow(1 - a / 255.0, n))));
}

// The pixels a strip lights on an 8 x 6 black picture, and how often each was blended (read
// back from the red channel, drawn in white at half opacity).
Pixels lit(const std::vector<Pt>& strip, RowBand band = {}, std::optional<double> fillTo = std::nullopt) {
    PlotPicture pic;
    pic.resize(8, 6);
    // Black and opaque, so a pixel's red value depends only on how many times the white stroke was
    // blended there.
    pic.fill({0, 0, 0, 255});
    // With a base line given the strip is filled down or up to it, otherwise it is stroked; both
    // go through the same read-back below.
    if (fillTo)
        pic.fillToBaseline(strip, *fillTo, {255, 255, 255, 128}, band);
    else
        pic.lineStrip(strip, {255, 255, 255, 128}, band);
    Pixels out;
    for (int y = 0; y < pic.height(); ++y)
        for (int x = 0; x < pic.width(); ++x) {
            const PictureColor c = pic.at(x, y);
            EXPECT_EQ(c.a, 255) << x << "," << y << ": opaque";
            // A pixel never touched is left out of the map, so comparing maps catches both missing
            // pixels and extra ones.
            if (c.r == 0) continue;
            // Looks for the smallest count whose expected value lies within 1 of the red read
            // back, the slack being for bytes rounded at each blend. The search ends at 8, where
            // neighbouring counts differ too little to tell apart; reaching it fails the check,
            // and the 8 still goes into the map.
            int n = 1;
            while (n < 8 && std::abs(blendedOver0(n, 128) - c.r) > 1) ++n;
            EXPECT_LT(n, 8) << x << "," << y << ": " << int(c.r) << " is no number of blends";
            out[{x, y}] = n;
        }
    return out;
}

Pixels once(std::initializer_list<std::pair<int, int>> xy) {
    Pixels p;
    for (const auto& q : xy) p[q] = 1;
    return p;
}

TEST(PlotPicture, LineStripCoversOnePixelPerStepAlongTheMajorAxis) {
    struct Case {
        const char* what;
        std::vector<Pt> strip;
        Pixels expected;
    };
    // Pixel centres lie at .5, and a step is drawn when its centre is in the half-open range from
    // start to end. The shallow line has slope 1/4: at x = 3.5 it is at y = 0.875, row 0, and at
    // 4.5 at 1.125, row 1. In the joint case both segments cover (3, 0), yet one blend is
    // expected. Going back over a line, 0.5 to 4.5 draws columns 0 to 3 and the return draws 4 to
    // 1, so columns 1 to 3 count twice. From 2.6 to 3.4 no centre is passed, so nothing is drawn.
    const std::vector<Case> cases{
        {"horizontal: the start's column drawn, the end's not", {{0.5, 2.5}, {5.5, 2.5}}, once({{0, 2}, {1, 2}, {2, 2}, {3, 2}, {4, 2}})},
        {"horizontal leftwards", {{5.5, 2.5}, {0.5, 2.5}}, once({{5, 2}, {4, 2}, {3, 2}, {2, 2}, {1, 2}})},
        {"vertical", {{3.5, 0.5}, {3.5, 4.5}}, once({{3, 0}, {3, 1}, {3, 2}, {3, 3}})},
        {"vertical upwards", {{3.5, 4.5}, {3.5, 0.5}}, once({{3, 4}, {3, 3}, {3, 2}, {3, 1}})},
        {"diagonal", {{0.5, 0.5}, {4.5, 4.5}}, once({{0, 0}, {1, 1}, {2, 2}, {3, 3}})},
        {"shallow: the row of the line at each column's centre", {{0, 0}, {8, 2}},
         once({{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 1}, {5, 1}, {6, 1}, {7, 1}})},
        {"steep: the column of the line at each row's centre", {{1, 0}, {3, 6}},
         once({{1, 0}, {1, 1}, {1, 2}, {2, 3}, {2, 4}, {2, 5}})},
        {"off the left edge", {{-3.5, 2.5}, {2.5, 2.5}}, once({{0, 2}, {1, 2}})},
        {"off the right edge", {{5.5, 1.5}, {12, 1.5}}, once({{5, 1}, {6, 1}, {7, 1}})},
        {"off the top", {{2.5, -4}, {2.5, 2}}, once({{2, 0}, {2, 1}})},
        {"off the bottom", {{2.5, 4}, {2.5, 10}}, once({{2, 4}, {2, 5}})},
        {"steep, through the bottom right corner", {{6.2, 3}, {9.2, 9}}, once({{6, 3}, {6, 4}, {7, 5}})},
        {"across the top left corner, one pixel inside", {{-2, 3}, {3, -2}}, once({{0, 0}})},
        {"wholly outside", {{-5, -5}, {-1, -1}, {20, -1}, {20, 30}}, {}},
        {"far beyond every edge", {{-1e30, 2.5}, {1e30, 2.5}}, once({{0, 2}, {1, 2}, {2, 2}, {3, 2}, {4, 2}, {5, 2}, {6, 2}, {7, 2}})},
        {"a joint of two segments blended once", {{0.5, 0.5}, {3.7, 0.5}, {3.7, 4.5}},
         once({{0, 0}, {1, 0}, {2, 0}, {3, 0}, {3, 1}, {3, 2}, {3, 3}})},
        {"a segment back over another blends again", {{0.5, 1.5}, {4.5, 1.5}, {0.5, 1.5}},
         Pixels{{{0, 1}, 1}, {{1, 1}, 2}, {{2, 1}, 2}, {{3, 1}, 2}, {{4, 1}, 1}}},
        {"a point that is not finite leaves out its segments",
         {{0.5, 1.5}, {3.5, 1.5}, {kNaN, 2}, {5.5, 3.5}, {7.5, 3.5}, {4.5, kInf}, {4.5, 0.5}},
         once({{0, 1}, {1, 1}, {2, 1}, {5, 3}, {6, 3}})},
        {"an empty strip", {}, {}},
        {"one point", {{2.5, 2.5}}, {}},
        {"a segment of no length", {{2.5, 2.5}, {2.5, 2.5}}, {}},
        {"a segment within one pixel's centre steps", {{2.6, 2.5}, {3.4, 2.6}}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(lit(c.strip), c.expected) << c.what;
}

// Every pixel of the columns from..to-1, rows top..bottom-1.
Pixels block(int x0, int x1, int y0, int y1) {
    Pixels p;
    for (int x = x0; x < x1; ++x)
        for (int y = y0; y < y1; ++y) p[{x, y}] = 1;
    return p;
}

TEST(PlotPicture, FillToABaseLineCoversThePixelCentresBetweenLineAndBase) {
    struct Case {
        const char* what;
        std::vector<Pt> strip;
        double base;
        Pixels expected;
    };
    // Expected result for the strip broken by a NaN between x = 3 and x = 5: columns 3 and 4 stay
    // empty. The two blocks share no pixel, so merge moves all of the second one over.
    Pixels split = block(0, 3, 2, 4);
    split.merge(block(5, 8, 2, 4));
    const std::vector<Case> cases{
        {"a flat line above the base", {{0, 1}, {8, 1}}, 4, block(0, 8, 1, 4)},
        {"a flat line below the base", {{0, 5}, {8, 5}}, 2, block(0, 8, 2, 5)},
        {"right to left", {{8, 1}, {0, 1}}, 4, block(0, 8, 1, 4)},
        {"segments meeting: their shared column edge filled once", {{0, 2}, {4, 2}, {8, 2}}, 4, block(0, 8, 2, 4)},
        {"a point that is not finite leaves out its segments", {{0, 2}, {3, 2}, {kNaN, 2}, {5, 2}, {8, 2}}, 4, split},
        {"beyond every edge", {{-1e30, -5}, {1e30, -5}}, 100, block(0, 8, 0, 6)},
        {"partly off the left and right", {{-4, 3}, {2, 3}, {6, 3}, {12, 3}}, 5, block(0, 8, 3, 5)},
        {"an empty strip", {}, 4, {}},
        {"one point", {{2, 2}}, 4, {}},
        {"on the base", {{0, 4}, {8, 4}}, 4, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(lit(c.strip, {}, c.base), c.expected) << c.what;
    // Sloping: each column from the line at its centre down to the base.
    const Pixels slope = lit({{0, 0}, {8, 4}}, {}, 4.0);
    // The line is at y = x / 2, so column 1 meets it at 0.75 and has the centres 1.5, 2.5 and 3.5
    // above the base of 4: height 3. Column 7 meets it at 3.75, past the last centre, and gets
    // none.
    std::vector<int> heights(8, 0);
    // Adds the blend counts rather than counting pixels, so a pixel filled twice would show as a
    // column too high.
    for (const auto& [xy, n] : slope) heights[static_cast<std::size_t>(xy.first)] += n;
    EXPECT_EQ(heights, (std::vector<int>{4, 3, 3, 2, 2, 1, 1, 0}));
    EXPECT_EQ(lit({{0, 0}, {8, 4}}, {1, 3}, 4.0).size(), 8u) << "rows 1 and 2 alone: 2 + 2 + 2 + 1 + 1";
}

TEST(PlotPicture, ABandOfRowsGetsOnlyItsRows) {
    const std::vector<Pt> steep{{1, 0}, {3, 6}}, shallow{{0, 0}, {8, 5.5}};
    // The band takes rows 2 and 3, its end excluded. The pixels must be those of the whole line:
    // the column is 1 at y = 2.5 (x = 1.83) and 2 at y = 3.5 (x = 2.17), not restarted at the
    // band's edge.
    EXPECT_EQ(lit(steep, {2, 4}), once({{1, 2}, {2, 3}}));
    Pixels inBand;
    // The expected pixels are cut from the unbanded drawing, so this checks the band against the
    // whole line instead of a list worked out by hand.
    for (const auto& [xy, n] : lit(shallow))
        if (xy.second >= 3 && xy.second < 5) inBand[xy] = n;
    EXPECT_EQ(lit(shallow, {3, 5}), inBand);
    // A band wholly below the picture's last row, 5, must draw nothing.
    EXPECT_EQ(lit(shallow, {6, 9}), Pixels{});
}

TEST(PlotPicture, BlendsWithTheColoursOpacityOverWhatIsThere) {
    PlotPicture pic;
    pic.resize(4, 1);
    pic.fill({10, 200, 40, 255});
    // Covers columns 0 and 1 only, as the end column is left out. The next two strips start where
    // the previous one ends, so each column gets one colour over the ground. 204/255 is 0.8, hence
    // red 0.8 * 200 + 0.2 * 10 = 162.
    pic.lineStrip(std::vector<Pt>{{0, 0.5}, {2, 0.5}}, {200, 100, 0, 204});
    pic.lineStrip(std::vector<Pt>{{2, 0.5}, {3, 0.5}}, {200, 100, 0, 255});
    pic.lineStrip(std::vector<Pt>{{3, 0.5}, {4, 0.5}}, {200, 100, 0, 0});
    const PictureColor blended = pic.at(0, 0);  // 0.8 of the line, 0.2 of the ground
    EXPECT_NEAR(blended.r, 162, 1);
    EXPECT_NEAR(blended.g, 120, 1);
    EXPECT_NEAR(blended.b, 8, 1);
    EXPECT_EQ(blended.a, 255);
    EXPECT_EQ(pic.at(1, 0), blended);
    EXPECT_EQ(pic.at(2, 0), (PictureColor{200, 100, 0, 255})) << "opaque: the line's own colour";
    EXPECT_EQ(pic.at(3, 0), (PictureColor{10, 200, 40, 255})) << "transparent: nothing";
    // Bytes in the order B G R A.
    const std::uint8_t* px = pic.bgra() + 2 * 4;
    EXPECT_EQ(px[0], 0);
    EXPECT_EQ(px[1], 100);
    EXPECT_EQ(px[2], 200);
    EXPECT_EQ(px[3], 255);
}

TEST(PlotPicture, ColoursHaveTheBytesImGuiGivesThem) {
    // The last two colours test the conversion's edges: -0.5 and 1.5 must clamp to 0 and 255, and
    // 0.5 must round to 128, not 127.
    for (const ThemeColor& c : {withOpacity(kQColor, 0.8), withOpacity(kIColor, 0.8), kPhaseColor,
                                withOpacity(ThemeColor{1, 1, 1}, 0.15), withOpacity(ThemeColor{1, 1, 1}, 0.1),
                                ThemeColor{-0.5, 1.5, 0.5, 0.0}, ThemeColor{0.333, 0.667, 0.999, 0.501}}) {
        // The bytes are taken out with ImGui's own shift constants, so the check holds for
        // whichever packed order ImGui is built with.
        const ImU32 u = ImGui::ColorConvertFloat4ToU32(
            ImVec4(static_cast<float>(c.red), static_cast<float>(c.green), static_cast<float>(c.blue), static_cast<float>(c.opacity)));
        const PictureColor p = pictureColor(c);
        EXPECT_EQ(p.r, (u >> IM_COL32_R_SHIFT) & 0xFF) << c.red;
        EXPECT_EQ(p.g, (u >> IM_COL32_G_SHIFT) & 0xFF) << c.green;
        EXPECT_EQ(p.b, (u >> IM_COL32_B_SHIFT) & 0xFF) << c.blue;
        EXPECT_EQ(p.a, (u >> IM_COL32_A_SHIFT) & 0xFF) << c.opacity;
    }
}

// Rows (or columns) of a picture with any lit pixel.
std::vector<int> litRows(const PlotPicture& pic) {
    // Only the red channel is looked at, so a pure green or blue stroke counts as unlit. Each row
    // is listed once, in rising order.
    std::vector<int> rows;
    for (int y = 0; y < pic.height(); ++y)
        for (int x = 0; x < pic.width(); ++x)
            if (pic.at(x, y).r != 0) {
                rows.push_back(y);
                break;
            }
    return rows;
}
std::vector<int> litColumns(const PlotPicture& pic) {
    std::vector<int> cols;
    for (int x = 0; x < pic.width(); ++x)
        for (int y = 0; y < pic.height(); ++y)
            if (pic.at(x, y).r != 0) {
                cols.push_back(x);
                break;
            }
    return cols;
}

TEST(PlotPicture, GridLinesAreCrispWhereImGuisAntiAliasedLinesLay) {
    // ImGui strokes a line at y half a pixel lower: its centre lies in row floor(y + 0.5 + dy).
    struct Case {
        double at, offset;
        // -1 stands for a line that falls outside: 19.6 + 0.5 is 20.1, past the last of 20 rows.
        // With 10.3 and an offset of 0.4 the sum is 11.2, row 11.
        int row;
    };
    for (const Case& c : std::vector<Case>{{10, 0, 10}, {10.3, 0, 10}, {10.7, 0, 11}, {10.3, 0.4, 11}, {0, 0, 0}, {19.6, 0, -1}}) {
        PlotPicture pic;
        pic.resize(30, 20);
        pic.fill({255, 255, 255, 255});  // what was there before is cleared
        Scene h, v;
        h.line({0, c.at}, {30, c.at}, {1, 1, 1}, 1);
        v.line({c.at, 0}, {c.at, 20}, {1, 1, 1}, 1);
        composeScene(pic, h, c.offset, c.offset);
        EXPECT_EQ(litRows(pic), c.row < 0 ? std::vector<int>{} : std::vector<int>{c.row}) << c.at << " + " << c.offset;
        // The offset moves the line along its length too. At 0.4 it starts at x = 0.9, past the
        // first column's centre, so full width is expected only without an offset.
        if (c.row >= 0 && c.offset == 0) {
            EXPECT_EQ(litColumns(pic).size(), 30u) << c.at << ": across the whole width";
            EXPECT_EQ(pic.at(0, 0).r == 255, c.row == 0) << "the rest is black";
        }
        // Swaps the sides so the upright line has 20 columns to fall into and the same expected
        // numbers hold. The picture still carries the previous drawing's use, and composing has to
        // clear it.
        pic.resize(20, 30);
        composeScene(pic, v, c.offset, c.offset);
        EXPECT_EQ(litColumns(pic), c.row < 0 ? std::vector<int>{} : std::vector<int>{c.row}) << c.at << " + " << c.offset;
    }
}

TEST(PlotPicture, SceneTracesAndFillsAreDrawnInOrder) {
    PlotPicture pic;
    pic.resize(16, 8);
    Scene sc;
    // A trace (more than two points: no half-pixel shift) under a second one in another colour.
    sc.paths.push_back({{{0, 3}, {8, 3}, {16, 3}}, {1, 0, 0}, 1.2});
    // Between 3.2 and 3.4 it stays in row 3, on top of the red. Half opacity becomes 128/255,
    // which leaves red at 127 and brings blue to 128.
    sc.paths.push_back({{{0, 3.2}, {8, 3.2}, {16, 3.4}}, withOpacity(ThemeColor{0, 0, 1}, 0.5), 1.2});
    // A fill down to y = 8 from y = 6, and a path of no width, not drawn.
    sc.paths.push_back({{{0, 6}, {16, 6}}, {0, 1, 0}, 0, true, 8});
    // White, so it would light row 1 if it were stroked. The circle and the text are white as well
    // and must leave the picture alone: composing takes in paths only.
    sc.paths.push_back({{{0, 1}, {16, 1}}, {1, 1, 1}, 0});
    sc.circles.push_back({{4, 4}, 3, {1, 1, 1}, 0});
    sc.text("x", {4, 4}, {10, FontWeight::regular, true}, {1, 1, 1});
    composeScene(pic, sc, 0, 0);
    // Rows 6 and 7 hold the green fill but have no red, so they are rightly absent here; they are
    // checked pixel by pixel below.
    EXPECT_EQ(litRows(pic), std::vector<int>{3});
    for (int x = 0; x < 16; ++x) {
        const PictureColor c = pic.at(x, 3);
        EXPECT_NEAR(c.r, 127, 1) << x << ": red under half blue";
        EXPECT_NEAR(c.b, 128, 1) << x;
        for (int y : {6, 7}) EXPECT_EQ(pic.at(x, y), (PictureColor{0, 255, 0, 255})) << x << "," << y << ": the fill, no shift";
    }
    for (int y : {0, 1, 2, 4, 5}) EXPECT_EQ(pic.at(4, y), (PictureColor{0, 0, 0, 255})) << y << ": no circle, no path of no width";
}

IQData wobble(std::size_t n) {
    IQData d;
    for (std::size_t k = 0; k < n; ++k) {
        const float t = static_cast<float>(k);
        d.i.push_back(0.7f * std::sin(2.1f * t) * std::cos(0.013f * t));
        d.q.push_back(0.4f * std::cos(1.3f * t + 0.2f));
    }
    // A gap in the trace, so composing in bands is tested with left-out segments too. Needs n
    // above 300, as the index is not checked.
    d.i[300] = std::numeric_limits<float>::quiet_NaN();
    d.n = n;
    return d;
}

TEST(PlotPicture, ASceneComposedByBandsOfRowsOnOneOrSeveralThreadsIsTheSamePicture) {
    WorkHelpers helpers(3);
    const IQData d = wobble(1024);
    std::vector<float> spectrum(256);
    for (std::size_t k = 0; k < spectrum.size(); ++k) spectrum[k] = -90 + 50 * std::sin(0.07f * static_cast<float>(k)) * std::sin(0.011f * static_cast<float>(k));
    struct Case {
        Scene scene;
        int w, h;
        double dx, dy;
    };
    // The sizes run from a small pane to a large one, with fractional and negative offsets, so
    // that strokes cross band edges at varied positions.
    for (const Case& c : {Case{iqWaveform(d, 701.5, 233.3), 702, 234, 0.25, 0.4}, Case{iqPhase(d, 500, 611), 500, 611, 0, -0.3},
                          Case{iqWaveform(d, 300, 65), 300, 65, 0, 0}, Case{iqPhase(d, 3800, 1400), 3800, 1400, 0, 0.5},
                          Case{channelScene(spectrum, "CH0", twoChannelScale(-20, 10), 3000, 1000, {1, 0.5, 0}).scene, 3000, 350, 0, 0.3}}) {
        PlotPicture whole, alone, banded;
        whole.resize(c.w, c.h);
        alone.resize(c.w, c.h);
        banded.resize(c.w, c.h);
        // Each stroke drawn over the whole picture at once, against the scene composed band by
        // band, on this thread and on several.
        whole.fill({0, 0, 0, 255});
        for (const ScenePath& p : c.scene.paths) {
            std::vector<Pt> moved;
            // Repeats composeScene's placement rule: a two-point stroke moves by half a pixel both
            // ways, a longer trace does not. A change to that rule has to be made here too.
            const double shift = p.points.size() == 2 ? 0.5 : 0;
            if (p.fillToBaseline) {
                for (const Pt& q : p.points) moved.push_back({q.x + c.dx, q.y + c.dy});
                // A fill gets no half-pixel shift, and its base line moves with the vertical
                // offset; otherwise its height would change. Fills are not stroked as well.
                whole.fillToBaseline(moved, p.baseline + c.dy, pictureColor(p.color));
                continue;
            }
            for (const Pt& q : p.points) moved.push_back({q.x + shift + c.dx, q.y + shift + c.dy});
            // The width is not looked at, while composeScene leaves out strokes of no width, so
            // the scenes above must not contain any.
            whole.lineStrip(moved, pictureColor(p.color));
        }
        composeScene(alone, c.scene, c.dx, c.dy);
        composeScene(banded, c.scene, c.dx, c.dy, 1, &helpers);
        // Compares every byte, four a pixel, with no tolerance: a row drawn twice or missed at a
        // band's edge would differ. ASSERT ends the test at the first differing size.
        ASSERT_EQ(std::vector<std::uint8_t>(whole.bgra(), whole.bgra() + c.w * c.h * 4),
                  std::vector<std::uint8_t>(alone.bgra(), alone.bgra() + c.w * c.h * 4))
            << c.w << " x " << c.h;
        ASSERT_EQ(std::vector<std::uint8_t>(whole.bgra(), whole.bgra() + c.w * c.h * 4),
                  std::vector<std::uint8_t>(banded.bgra(), banded.bgra() + c.w * c.h * 4))
            << c.w << " x " << c.h;
        // Keeps the comparisons from passing on blank pictures: more than half the rows must hold
        // some red.
        EXPECT_GT(litRows(whole).size(), static_cast<std::size_t>(c.h / 2)) << "the traces swing over the pane";
    }
}

}  // namespace
}  // namespace bm::signal_pages
