// The persistence image's bounds: the strips of glow found in the image, and the pixels of a pane
// that can sample them, checked against the bilinear sampler's own footprint.
#include "engine/phosphor_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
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

}  // namespace
}  // namespace bm
