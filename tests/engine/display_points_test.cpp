// Display point ↔ frequency: every point's frequency lies inside that point and maps back to it,
// for any width and span; frequencies off the span map off the points.
#include "engine/display_points.h"

#include <gtest/gtest.h>

#include <limits>

namespace bm {
namespace {

TEST(DisplayPoints, EveryPointSurvivesTheRoundTrip) {
    struct Case {
        double center, span;
        int width;
    };
    const Case cases[] = {
        {10e6, 1.024e6, 1270},  // 603 of these points came back one to the left from their low edge
        {10e6, 2e6, 1270},
        {100e6, 2.4e6, 1000},
        {1.42e9, 10e6, 1920},
        {14.2e6, 10e3, 256},
        {2.4e9, 56e6, 4096},
        {433.92e6, 250e3, 777},
        {5.8e9, 61.44e6, 3001},
        {1e3, 1.5, 257},
    };
    for (const auto& c : cases) {
        const DisplayPoints p{c.center - c.span / 2, c.span, c.width};
        int wrong = 0, outside = 0;
        for (int i = 0; i < c.width; ++i) {
            const double f = p.frequencyOf(i);
            wrong += p.pointAt(f) != i;
            outside += !(f > p.start + c.span * i / c.width && f < p.start + c.span * (i + 1) / c.width);
        }
        EXPECT_EQ(wrong, 0) << c.span << " Hz over " << c.width << " points";
        EXPECT_EQ(outside, 0) << c.span << " Hz over " << c.width << " points";
    }
}

TEST(DisplayPoints, FrequenciesOffTheSpanMapOffThePoints) {
    const DisplayPoints p{9.5e6, 1e6, 1000};  // 1 kHz a point
    EXPECT_EQ(p.pointAt(9.5e6), 0);
    EXPECT_EQ(p.pointAt(9.5e6 - 400), -1);  // less than a point left of the span: no point holds it
    EXPECT_EQ(p.pointAt(10.5e6 - 400), 999);
    EXPECT_EQ(p.pointAt(10.5e6), 1000);  // the right edge
    EXPECT_EQ(p.pointAt(9.5e6 - 250e3), -250);
    // Far away or not a number: off the points without overflowing the caller's ±1.
    EXPECT_LT(p.pointAt(-1e300), -1000);
    EXPECT_GT(p.pointAt(1e300), 1000);
    EXPECT_LT(p.pointAt(1e300), std::numeric_limits<int>::max());
    EXPECT_LT(p.pointAt(std::numeric_limits<double>::quiet_NaN()), 0);
    // An empty span puts everything on the first point.
    EXPECT_EQ((DisplayPoints{9.5e6, 0, 1000}.pointAt(12e6)), 0);
    EXPECT_EQ((DisplayPoints{9.5e6, -1, 1000}.pointAt(12e6)), 0);
}

}  // namespace
}  // namespace bm
