// Display point ↔ frequency: every point's frequency lies inside that point and maps back to it,
// for any width and span; frequencies off the span map off the points. Point ↔ pane column:
// each column holds the points drawn in it, every point is drawn in exactly one column, and
// its frequency lies in the column it is drawn in.
#include "engine/display_points.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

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

// Pane widths against point counts as the engine has them: as many points as pixels, the 256
// points of a pane narrower than that, and a pane wider than its points (before a resize).
TEST(DisplayPoints, EveryColumnHoldsThePointsDrawnInIt) {
    struct Case {
        int points, columns;
    };
    const Case cases[] = {{1400, 1400}, {1270, 1270}, {256, 256}, {256, 200}, {256, 131}, {256, 255},
                          {4096, 1000}, {1000, 1400}, {256, 1024}};
    for (const auto& c : cases) {
        const DisplayPoints p{9.5e6, 1.024e6, c.points};
        std::vector<int> drawnIn(static_cast<size_t>(c.points), -1);
        int gaps = 0, misplaced = 0, elsewhere = 0, offAxis = 0;
        for (int col = 0; col < c.columns; ++col) {
            const DisplayPoints::Range r = p.pointsIn(col, c.columns);
            ASSERT_LE(r.first, r.last);
            ASSERT_GE(r.first, 0);
            ASSERT_LT(r.last, c.points);
            for (int i = r.first; i <= r.last; ++i) {
                if (p.columnOf(i, c.columns) == col) {
                    drawnIn[static_cast<size_t>(i)] = col;
                    // Where its frequency lies on the pane's axis: the same column.
                    offAxis += static_cast<int>(std::floor((p.frequencyOf(i) - p.start) / p.span * c.columns)) != col;
                } else if (c.points >= c.columns) {
                    ++misplaced;  // only a pane wider than its points has columns without a point
                }
            }
            // The point the waterfall shows in the column is among them, or the nearest one.
            const int shown = p.pointShownIn(col, c.columns);
            elsewhere += shown < r.first || shown > r.last;
            // The shaders' x of the points, in pixels: in the column, for every point that has one.
            for (int i = r.first; i <= r.last; ++i)
                if (p.columnOf(i, c.columns) == col && i > 0 && i < c.points - 1)
                    misplaced += static_cast<int>(std::floor(p.drawnX(i, c.columns))) != col;
        }
        for (int i = 0; i < c.points; ++i) gaps += drawnIn[static_cast<size_t>(i)] != p.columnOf(i, c.columns);
        const std::string what = std::to_string(c.points) + " points over " + std::to_string(c.columns) + " columns";
        EXPECT_EQ(misplaced, 0) << what;
        EXPECT_EQ(elsewhere, 0) << what;
        EXPECT_EQ(offAxis, 0) << what;
        // With at least a point a column every point is reached from its own column.
        if (c.points >= c.columns) {
            EXPECT_EQ(gaps, 0) << what;
        }
    }
    // The end points are drawn on the pane's edges and read from the end columns.
    const DisplayPoints p{0, 1e6, 256};
    EXPECT_EQ(p.drawnX(0, 200), 0);
    EXPECT_EQ(p.drawnX(255, 200), 200);
    EXPECT_EQ(p.pointsIn(0, 200).first, 0);
    EXPECT_EQ(p.pointsIn(199, 200).last, 255);
    EXPECT_EQ(p.pointsIn(-5, 200), p.pointsIn(0, 200));
    EXPECT_EQ(p.pointsIn(400, 200), p.pointsIn(199, 200));
}

}  // namespace
}  // namespace bm
