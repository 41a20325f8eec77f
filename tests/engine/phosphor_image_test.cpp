// The persistence image's bounds: the strips of glow found in the image, and the pixels of a pane
// that can sample them, checked against the bilinear sampler's own footprint.
#include "engine/phosphor_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace bm {
namespace {

TEST(PhosphorImage, GlowBoxesHoldEveryVisibleTexelAndJoinLikeStrips) {
    constexpr int kWidth = 100, kHeight = 20;
    std::vector<float> image(kWidth * kHeight, kGlowVisible);  // at the threshold: not visible
    auto at = [&](int x, int y) -> float& { return image[static_cast<size_t>(y * kWidth + x)]; };
    at(3, 2) = 0.5f;     // strip 0
    at(12, 7) = 0.002f;  // strip 1: bins 2 … 7 with the next
    at(15, 2) = 0.01f;
    at(24, 2) = 0.3f;    // strip 2, same bins as strip 1 once its bin 7 is lit
    at(29, 7) = 0.3f;
    at(99, 19) = 1.0f;   // the last, narrower strip, top bin
    const auto boxes = glowBoxes(image, kWidth, kHeight, 10);
    const std::vector<TexelBox> expected = {{0, 10, 2, 3}, {10, 30, 2, 8}, {90, 100, 19, 20}};
    EXPECT_EQ(boxes, expected);
    EXPECT_TRUE(glowBoxes(std::vector<float>(kWidth * kHeight, 0.0f), kWidth, kHeight, 10).empty());
    EXPECT_TRUE(glowBoxes(image, kWidth, kHeight + 1, 10).empty());  // image too small: nothing read
}

// Every pixel whose bilinear footprint (the texel at (p + 0.5) · tex / pane − 0.5 and the next,
// clamped at the edges) touches the box lies in the pixels returned, whether the pane is wider,
// narrower or as wide as the texture.
TEST(PhosphorImage, PixelsReadingCoverEveryPixelThatSamplesTheBox) {
    struct Case {
        int tex, pane;
    };
    const Case cases[] = {{128, 180}, {128, 155}, {128, 128}, {128, 90}, {300, 300}, {300, 211}, {211, 300}, {1, 7}};
    for (const Case& c : cases) {
        for (int t0 = 0; t0 < c.tex; t0 += std::max(1, c.tex / 13)) {
            for (int t1 = t0 + 1; t1 <= c.tex; t1 += std::max(1, c.tex / 7)) {
                const TexelBox box{t0, t1, t0, t1};
                const PanePixels p = pixelsReading(box, c.tex, c.tex, c.pane, c.pane);
                for (int px = 0; px < c.pane; ++px) {
                    const double t = (px + 0.5) * c.tex / c.pane - 0.5;
                    const int a = std::clamp(static_cast<int>(std::floor(t)), 0, c.tex - 1);
                    const int b = std::clamp(static_cast<int>(std::floor(t)) + 1, 0, c.tex - 1);
                    const bool reads = (a >= t0 && a < t1) || (b >= t0 && b < t1);
                    if (!reads) continue;
                    EXPECT_TRUE(px >= p.x0 && px < p.x1) << c.tex << "→" << c.pane << " box " << t0 << ".." << t1
                                                         << " pixel " << px;
                    EXPECT_TRUE(px >= p.y0 && px < p.y1);
                }
                EXPECT_GE(p.x0, 0);
                EXPECT_LE(p.x1, c.pane);
            }
        }
    }
    // A box of two texels in a wide texture stays narrow on the pane.
    const PanePixels narrow = pixelsReading({500, 502, 10, 12}, 1000, 128, 1000, 155);
    EXPECT_LE(narrow.x1 - narrow.x0, 10);
    EXPECT_LE(narrow.y1 - narrow.y0, 10);
}

// The rectangles drawn for several boxes: each pixel a box needs is in exactly one of them.
TEST(PhosphorImage, GlowPixelsCoverEveryBoxOnceWithoutOverlap) {
    constexpr int kTex = 300, kBins = 128, kPaneW = 211, kPaneH = 155;
    const std::vector<TexelBox> boxes = {{0, 32, 0, 20}, {32, 64, 0, 128}, {64, 96, 5, 20}, {200, 232, 60, 61},
                                         {232, 300, 0, 3}};
    const auto rects = glowPixels(boxes, kTex, kBins, kPaneW, kPaneH);
    std::vector<int> times(kPaneW * kPaneH, 0);
    for (const PanePixels& r : rects)
        for (int y = r.y0; y < r.y1; ++y)
            for (int x = r.x0; x < r.x1; ++x) ++times[static_cast<size_t>(y * kPaneW + x)];
    for (const TexelBox& b : boxes) {
        const PanePixels need = pixelsReading(b, kTex, kBins, kPaneW, kPaneH);
        for (int y = need.y0; y < need.y1; ++y)
            for (int x = need.x0; x < need.x1; ++x) EXPECT_EQ(times[static_cast<size_t>(y * kPaneW + x)], 1) << x << "," << y;
    }
    for (int t : times) ASSERT_LE(t, 1);
    EXPECT_TRUE(glowPixels({}, kTex, kBins, kPaneW, kPaneH).empty());
}

// The image worked only where it is not zero or the trace crosses: over frames of a moving trace
// (steep peaks, a trace above the scale, a glow fading to nothing, a kernel narrower than the
// image) the same bits as the whole image worked out, the glow boxes found in it, and every bin
// outside the changed ones as it was.
TEST(PhosphorImage, AccumulatorWorkingWhereTheGlowIsEqualsTheWholeImage) {
    constexpr int kWidth = 150, kBins = 128, kStrip = 32;
    std::vector<float> whole(kWidth * kBins, 0.0f);
    PhosphorAccumulator acc;
    acc.reset(kWidth, kBins, kStrip);
    std::mt19937 rng(3);
    std::normal_distribution<float> noise(0.0f, 3.0f);
    const struct Step {
        const char* name;
        int frames;
        float decay;
        bool above;   // the trace above the scale: nothing crossed, everything decays
        int kernelWidth;
    } steps[] = {
        {"moving", 30, 0.9f, false, kWidth},
        {"above the scale", 10, 0.9f, true, kWidth},
        {"narrower kernel", 10, 0.9f, false, 100},
        {"fading to zero", 200, 0.5f, true, kWidth},
        {"again", 10, 0.9f, false, kWidth},
    };
    int frame = 0;
    for (const Step& s : steps) {
        for (int f = 0; f < s.frames; ++f, ++frame) {
            std::vector<float> trace(kWidth);
            for (float& v : trace) v = s.above ? 20.0f : -85.0f + noise(rng);
            if (!s.above)
                for (int x = 60 + frame % 20; x < 66 + frame % 20; ++x) trace[static_cast<size_t>(x)] = -10.0f;
            PhosphorUniforms u;
            u.width = static_cast<uint32_t>(s.kernelWidth);
            u.height = kBins;
            u.dbMin = -100;
            u.dbMax = 0;
            u.decayFactor = s.decay;
            u.riseFactor = 0.4f;
            const std::vector<float> before(acc.texels().begin(), acc.texels().end());
            accumulatePhosphor(whole, kWidth, kBins, trace, u);
            acc.accumulate(trace, u);
            ASSERT_TRUE(std::equal(whole.begin(), whole.end(), acc.texels().begin())) << s.name << ", frame " << frame;
            EXPECT_EQ(acc.boxes(), glowBoxes(whole, kWidth, kBins, kStrip)) << s.name << ", frame " << frame;
            for (int y = 0; y < kBins; ++y) {
                if (y >= acc.changedFrom() && y < acc.changedTo()) continue;
                const size_t at = static_cast<size_t>(y) * kWidth;
                EXPECT_TRUE(std::equal(before.begin() + at, before.begin() + at + kWidth, acc.texels().begin() + at))
                    << s.name << ", frame " << frame << ", bin " << y;
            }
        }
        // Faded to zero, the glow is gone and nothing is left to work out.
        if (s.decay == 0.5f) {
            EXPECT_TRUE(std::all_of(whole.begin(), whole.end(), [](float v) { return v == 0.0f; }));
            EXPECT_EQ(acc.changedFrom(), acc.changedTo());
        }
    }
}

// The boxes the graticule is drawn again in over the glow: every pixel of the glow's rectangles
// in exactly one box, a tall narrow peak apart from the floor around it, and the floor's
// neighbouring runs of slightly different heights joined.
TEST(PhosphorImage, BoundingBoxesCoverTheGlowOnceAndKeepAPeakApart) {
    constexpr int kPaneW = 400, kPaneH = 200;
    std::vector<PanePixels> rects;
    for (int x = 0; x < kPaneW; x += 8) {
        const bool peak = x >= 200 && x < 216;
        rects.push_back({x, 0, x + 8, peak ? 180 : 18 + (x / 8) % 5});
    }
    const auto boxes = boundingBoxes(rects);
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_EQ(boxes[1].x0, 200);
    EXPECT_LE(boxes[1].x1, 240);  // the peak, and no more than a few runs of the floor
    std::vector<int> times(kPaneW * kPaneH, 0);
    long boxed = 0, glow = 0;
    for (const PanePixels& b : boxes) {
        boxed += static_cast<long>(b.x1 - b.x0) * (b.y1 - b.y0);
        for (int y = b.y0; y < b.y1; ++y)
            for (int x = b.x0; x < b.x1; ++x) ++times[static_cast<size_t>(y * kPaneW + x)];
    }
    for (const PanePixels& r : rects) {
        glow += static_cast<long>(r.x1 - r.x0) * (r.y1 - r.y0);
        for (int y = r.y0; y < r.y1; ++y)
            for (int x = r.x0; x < r.x1; ++x) EXPECT_EQ(times[static_cast<size_t>(y * kPaneW + x)], 1) << x << "," << y;
    }
    for (int t : times) ASSERT_LE(t, 1);
    EXPECT_LT(boxed, glow * 3 / 2);
    EXPECT_TRUE(boundingBoxes({}).empty());
}

// The kept pane copied around the glow's boxes: with the boxes every pixel of the pane is
// covered exactly once, whatever boxes come (none, at the edges, the whole pane, off the pane,
// out of order); boxes sharing a column leave the whole pane to copy.
TEST(PhosphorImage, PaneOutsideTheBoxesAndTheBoxesCoverThePaneOnce) {
    constexpr int kW = 90, kH = 40;
    const struct Case {
        const char* name;
        std::vector<PanePixels> boxes;
        bool wholePane = false;
    } cases[] = {
        {"none", {}},
        {"one inside", {{10, 5, 30, 20}}},
        {"at the edges", {{0, 0, 5, 40}, {5, 10, 20, 40}, {80, 0, 90, 3}}},
        {"the whole pane", {{0, 0, 90, 40}}},
        {"beyond the pane", {{-5, -5, 10, 50}, {85, 30, 120, 60}}},
        {"out of order", {{50, 1, 60, 2}, {20, 30, 25, 39}}},
        {"sharing a column", {{10, 0, 30, 10}, {29, 20, 40, 30}}, true},
    };
    for (const Case& c : cases) {
        const auto outside = paneOutside(c.boxes, kW, kH);
        std::vector<int> times(kW * kH, 0);
        auto mark = [&](const PanePixels& r) {
            for (int y = std::max(r.y0, 0); y < std::min(r.y1, kH); ++y)
                for (int x = std::max(r.x0, 0); x < std::min(r.x1, kW); ++x) ++times[static_cast<size_t>(y * kW + x)];
        };
        for (const PanePixels& r : outside) {
            EXPECT_TRUE(r.x0 >= 0 && r.y0 >= 0 && r.x1 <= kW && r.y1 <= kH && r.x0 < r.x1 && r.y0 < r.y1) << c.name;
            mark(r);
        }
        if (c.wholePane) {
            EXPECT_EQ(outside, (std::vector<PanePixels>{{0, 0, kW, kH}})) << c.name;
            continue;
        }
        for (const PanePixels& b : c.boxes) mark(b);
        for (int t : times) ASSERT_EQ(t, 1) << c.name;
    }
    EXPECT_TRUE(paneOutside({}, 0, 10).empty());
}

// The glow composed on the CPU: each pixel is the colour of the value the bilinear sampler reads
// at its centre (worked out here texel by texel), over the background where that value is
// 0.002 or less; rows top first or bottom first, columns one a texel or not, in either byte
// order. The colours: the colormap entry's at its centre, blended over the background at 1.5
// times the value.
TEST(PhosphorImage, GlowComposedOnTheCpuIsTheSampledValuesColour) {
    std::array<uint8_t, 1024> ramp{};
    for (int i = 0; i < 256; ++i) {
        ramp[static_cast<size_t>(4 * i)] = static_cast<uint8_t>(i);
        ramp[static_cast<size_t>(4 * i + 1)] = static_cast<uint8_t>((i * 5) & 255);
        ramp[static_cast<size_t>(4 * i + 2)] = static_cast<uint8_t>(255 - i);
        ramp[static_cast<size_t>(4 * i + 3)] = 255;
    }
    const std::array<uint8_t, 4> bg{5, 5, 13, 255};
    GlowComposer glow;
    glow.setLook(ramp, bg, false);
    auto bytes = [](uint32_t p) {
        std::array<uint8_t, 4> b{};
        std::memcpy(b.data(), &p, 4);
        return b;
    };
    // Nothing lit: the background.
    EXPECT_EQ(bytes(glow.pixelFor(0.0f)), bg);
    EXPECT_EQ(bytes(glow.pixelFor(0.002f)), bg);
    // Entry 100's centre, (100 + 0.5) / 256: opacity about 0.59, its colour (100, 244, 155).
    const float v = 100.5f / 256.0f;
    const float a = 1.5f * v;
    const std::array<uint8_t, 4> lit = bytes(glow.pixelFor(v));
    EXPECT_NEAR(lit[0], 100 * a + 5 * (1 - a), 1.0);
    EXPECT_NEAR(lit[1], 244 * a + 5 * (1 - a), 1.0);
    EXPECT_NEAR(lit[2], 155 * a + 13 * (1 - a), 1.0);
    EXPECT_NEAR(lit[3], 255 * (a * a + (1 - a)), 1.0);
    // Fully lit: opaque colormap colours, the top entry's at the top.
    EXPECT_EQ(bytes(glow.pixelFor(1.0f)), (std::array<uint8_t, 4>{255, (255 * 5) & 255, 0, 255}));
    GlowComposer bgra;
    bgra.setLook(ramp, bg, true);
    EXPECT_EQ(bytes(bgra.pixelFor(v)), (std::array<uint8_t, 4>{lit[2], lit[1], lit[0], lit[3]}));

    constexpr int kBins = 16;
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> level(0.0f, 1.0f);
    for (const int tex : {40, 29}) {
        std::vector<float> image(static_cast<size_t>(tex) * kBins);
        for (float& t : image) t = level(rng) < 0.3f ? 0.0f : level(rng);
        constexpr int kPaneW = 40, kPaneH = 70;
        auto sampled = [&](int px, int py) {
            auto tap = [](int p, int n, int pane, int* i0, int* i1, float* w) {
                const float t = (static_cast<float>(p) + 0.5f) / static_cast<float>(pane) * static_cast<float>(n) - 0.5f;
                const float f = std::floor(t);
                *i0 = std::clamp(static_cast<int>(f), 0, n - 1);
                *i1 = std::clamp(static_cast<int>(f) + 1, 0, n - 1);
                *w = t - f;
            };
            int x0, x1, y0, y1;
            float wx, wy;
            tap(px, tex, kPaneW, &x0, &x1, &wx);
            tap(py, kBins, kPaneH, &y0, &y1, &wy);
            auto at = [&](int x, int y) { return image[static_cast<size_t>(y * tex + x)]; };
            const float lo = at(x0, y0) + wx * (at(x1, y0) - at(x0, y0));
            const float hi = at(x0, y1) + wx * (at(x1, y1) - at(x0, y1));
            return lo + wy * (hi - lo);
        };
        // 34 columns: four runs of eight and two left over.
        const PanePixels box{3, 7, 37, 61};
        const int w = box.x1 - box.x0, h = box.y1 - box.y0;
        GlowComposer scalar;
        scalar.setVectorised(false);
        scalar.setLook(ramp, bg, false);
        for (const bool topDown : {false, true}) {
            std::vector<uint32_t> out(static_cast<size_t>(w * h), 0xdeadbeef), one(out);
            glow.compose(image, tex, kBins, kPaneW, kPaneH, box, topDown, out.data());
            scalar.compose(image, tex, kBins, kPaneW, kPaneH, box, topDown, one.data());
            EXPECT_EQ(out, one) << tex << " texels";
            for (int r = 0; r < h; ++r)
                for (int x = 0; x < w; ++x) {
                    const int py = topDown ? box.y1 - 1 - r : box.y0 + r;
                    ASSERT_EQ(out[static_cast<size_t>(r * w + x)], glow.pixelFor(sampled(box.x0 + x, py)))
                        << tex << " texels, pixel " << box.x0 + x << "," << py << (topDown ? " top down" : "");
                }
        }
    }
}

// Boxes composed together, shared among threads (enough pixels for the helpers to join, and
// again over several frames, with a frame too small to share between them), give each box's
// pixels one after the other as composed alone.
TEST(PhosphorImage, BoxesComposedByThreadsEqualEachBoxComposedAlone) {
    std::array<uint8_t, 1024> colormap{};
    for (int i = 0; i < 1024; ++i) colormap[static_cast<size_t>(i)] = static_cast<uint8_t>((i * 37) & 255);
    constexpr int kTex = 700, kBins = 128, kPaneW = 700, kPaneH = 400;
    std::vector<float> image(static_cast<size_t>(kTex) * kBins);
    std::mt19937 rng(21);
    std::uniform_real_distribution<float> level(0.0f, 1.0f);
    for (float& v : image) v = level(rng);
    GlowComposer shared, alone;
    shared.setThreads(4);
    for (GlowComposer* g : {&shared, &alone}) g->setLook(colormap, {10, 20, 30, 255}, true);
    const std::vector<std::vector<PanePixels>> frames = {
        {{0, 0, 200, 400}, {200, 50, 450, 390}, {460, 0, 700, 17}},
        {{3, 5, 9, 7}},
        {{0, 0, 700, 400}},
        {{100, 100, 300, 300}, {300, 0, 301, 400}, {650, 10, 700, 390}},
    };
    for (int round = 0; round < 3; ++round) {
        for (const auto& boxes : frames) {
            for (const bool topDown : {false, true}) {
                size_t area = 0;
                for (const PanePixels& b : boxes) area += static_cast<size_t>(b.x1 - b.x0) * (b.y1 - b.y0);
                std::vector<uint32_t> together(area, 1), oneByOne(area, 2);
                shared.composeAll(image, kTex, kBins, kPaneW, kPaneH, boxes, topDown, together.data());
                size_t at = 0;
                for (const PanePixels& b : boxes) {
                    alone.compose(image, kTex, kBins, kPaneW, kPaneH, b, topDown, oneByOne.data() + at);
                    at += static_cast<size_t>(b.x1 - b.x0) * (b.y1 - b.y0);
                }
                ASSERT_EQ(together, oneByOne) << boxes.size() << " boxes, round " << round;
            }
        }
    }
}

}  // namespace
}  // namespace bm
