// Pictures scaled up on the CPU as linear filtering does it, against the filter worked out in
// doubles: by any ratio, at the edges, in place of a pixel by pixel copy when the size holds.
#include "engine/scale_up.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace bm {
namespace {

std::vector<uint8_t> picture(int w, int h, int seed) {
    std::vector<uint8_t> p(static_cast<size_t>(w) * h * 4);
    uint32_t s = 2463534242u + static_cast<uint32_t>(seed);
    for (auto& v : p) {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        v = static_cast<uint8_t>(s);
    }
    return p;
}

// Linear filtering in doubles: each pixel's centre mapped onto the source, edges held.
double filtered(const std::vector<uint8_t>& p, int sw, int sh, int dw, int dh, int x, int y, int c) {
    const double sx = std::clamp((x + 0.5) * sw / dw - 0.5, 0.0, sw - 1.0);
    const double sy = std::clamp((y + 0.5) * sh / dh - 0.5, 0.0, sh - 1.0);
    const int x0 = static_cast<int>(sx), y0 = static_cast<int>(sy);
    const int x1 = std::min(x0 + 1, sw - 1), y1 = std::min(y0 + 1, sh - 1);
    const double fx = sx - x0, fy = sy - y0;
    auto at = [&](int px, int py) { return static_cast<double>(p[(static_cast<size_t>(py) * sw + px) * 4 + c]); };
    return (at(x0, y0) * (1 - fx) + at(x1, y0) * fx) * (1 - fy) + (at(x0, y1) * (1 - fx) + at(x1, y1) * fx) * fy;
}

TEST(LinearScaler, ScalesAsLinearFilteringDoesByAnyRatio) {
    const struct {
        int sw, sh, dw, dh;
    } cases[] = {
        {160, 90, 320, 180},   // twice
        {150, 90, 300, 180},
        {1606, 747, 3710, 1727},  // a 3840 x 2160 window's 3-D page
        {37, 23, 100, 61},     // odd ratios
        {1, 1, 9, 5},          // one pixel: its colour everywhere
        {5, 1, 17, 3},         // one row
        {64, 48, 64, 48},      // the same size: a copy
        {100, 80, 60, 50},     // smaller, as the filter's two taps give it
    };
    LinearScaler scaler;  // one for all: what it keeps between calls must follow the sizes
    int seed = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.sw) + " x " + std::to_string(c.sh) + " to " + std::to_string(c.dw) + " x " +
                     std::to_string(c.dh));
        const std::vector<uint8_t> src = picture(c.sw, c.sh, ++seed);
        std::vector<uint8_t> dst(static_cast<size_t>(c.dw) * c.dh * 4, 0);
        scaler.scale(src.data(), c.sw, c.sh, dst.data(), c.dw, c.dh);
        double most = 0;
        for (int y = 0; y < c.dh; ++y)
            for (int x = 0; x < c.dw; ++x)
                for (int ch = 0; ch < 4; ++ch)
                    most = std::max(most, std::abs(dst[(static_cast<size_t>(y) * c.dw + x) * 4 + ch] -
                                                   filtered(src, c.sw, c.sh, c.dw, c.dh, x, y, ch)));
        // Weights in 256ths of a step: within a level of the exact filter, rounding included.
        EXPECT_LT(most, 1.5);
        if (c.sw == c.dw && c.sh == c.dh) {
            EXPECT_TRUE(dst == src);
        }
    }
}

// Shared among threads in bands of rows, a picture is the one drawn on one thread, to the bit:
// no row left out or drawn from the wrong source rows where a band starts, whether it starts
// on a source row, between two or (scaling down) past one, and for pictures of fewer rows than
// bands.
TEST(LinearScaler, SharedAmongThreadsGivesTheSamePicture) {
    const struct {
        int sw, sh, dw, dh;
    } cases[] = {
        {1135, 528, 3710, 1727},  // a 3840 x 2160 window's 3-D page as drawn
        {37, 23, 100, 61},
        {100, 80, 60, 50},  // smaller
        {64, 48, 64, 48},   // the same size
        {9, 3, 40, 17},     // fewer rows than a band wants
        {5, 2, 17, 1},
    };
    LinearScaler alone;
    int seed = 100;
    for (const int threads : {2, 3, 5}) {
        LinearScaler shared;
        shared.setThreads(threads);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(c.sw) + " x " + std::to_string(c.sh) +
                         " to " + std::to_string(c.dw) + " x " + std::to_string(c.dh));
            const std::vector<uint8_t> src = picture(c.sw, c.sh, ++seed);
            std::vector<uint8_t> one(static_cast<size_t>(c.dw) * c.dh * 4, 0), many(one.size(), 0);
            alone.scale(src.data(), c.sw, c.sh, one.data(), c.dw, c.dh);
            for (int again = 0; again < 3; ++again) {  // the threads waiting between pictures take each one up
                std::fill(many.begin(), many.end(), uint8_t{0});
                shared.scale(src.data(), c.sw, c.sh, many.data(), c.dw, c.dh);
                ASSERT_TRUE(many == one);
            }
        }
    }
}

}  // namespace
}  // namespace bm
