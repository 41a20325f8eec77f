// The persistence image's bounds: the strips of glow found in the image, and the pixels of a pane
// that can sample them, checked against the bilinear sampler's own footprint.
#include "engine/phosphor_image.h"

#include <gtest/gtest.h>

#include <cmath>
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

}  // namespace
}  // namespace bm
