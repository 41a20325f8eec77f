#pragma once
// Display point ↔ frequency over the displayed span, and display point ↔ pane column. Point i
// of `width` holds the frequencies from start + span·i/width up to where point i + 1 begins (the
// spectrum's points are filled from those FFT bins), and its frequency is the middle of that.
// Markers, peak searches, level readouts and pointer gestures all convert through here, so a
// point's frequency always maps back to the same point: from the low edge, rounding put half of
// them on their left neighbour.
//
// Across a pane of `columns` pixels each point takes an equal share, and the trace is drawn
// through the middle of each share, which is where the point's frequency lies on the axis: the
// trace, the persistence glow, the waterfall's texels, the markers and the cursor line stand
// on one scale. resources/shaders/spectrumVertex.vert and spectrumFillVertex.vert place the
// points by drawnX; the pointer reads a column's point by pointsIn.

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace bm {

struct DisplayPoints {
    double start = 0;  // Hz, left edge of the span
    double span = 0;   // Hz
    int width = 0;     // points, > 0

    // The middle of point i (also for i outside 0 … width − 1).
    double frequencyOf(int point) const { return start + span * (point + 0.5) / width; }

    // The point that holds f; outside 0 … width − 1 when f lies outside the span (the right
    // edge itself gives width). Every f maps to 0 when the span is empty.
    int pointAt(double f) const {
        if (!(span > 0) || width <= 0) return 0;
        const double x = std::floor((f - start) / span * width);
        if (std::isnan(x)) return -1;
        constexpr double far = 1 << 30;  // beyond any display, and no overflow for callers' ±1
        return static_cast<int>(std::clamp(x, -far, far));
    }

    // Pixels from the pane's left edge to where point i is drawn: the middle of its share, but
    // the first and last points out on the pane's edges so that the trace spans the pane.
    double drawnX(int point, int columns) const {
        if (point <= 0 || width <= 1) return 0;
        if (point >= width - 1) return columns;
        return columns * (point + 0.5) / width;
    }

    // The column point i (0 … width − 1) is drawn in; whole numbers only, so that no rounding
    // moves a point across a column edge.
    int columnOf(int point, int columns) const {
        if (width <= 0 || columns <= 0) return 0;
        const int64_t c = static_cast<int64_t>(columns) * (2 * static_cast<int64_t>(point) + 1) / (2 * int64_t{width});
        return static_cast<int>(std::clamp<int64_t>(c, 0, columns - 1));
    }

    // The point whose share holds the middle of column c (limited to 0 … columns − 1): the one
    // a column shows when it is drawn from the points as texels (waterfall, persistence).
    int pointShownIn(int column, int columns) const {
        if (width <= 0 || columns <= 0) return 0;
        const int64_t c = std::clamp(column, 0, columns - 1);
        return static_cast<int>(std::min<int64_t>((2 * c + 1) * width / (2 * int64_t{columns}), width - 1));
    }

    struct Range {
        int first = 0, last = 0;  // inclusive
        bool operator==(const Range&) const = default;
    };
    // The points drawn in column c (limited to 0 … columns − 1). With fewer points than columns
    // a column between two points holds none: it gets the point whose share holds the column's
    // middle, the one the waterfall shows there.
    Range pointsIn(int column, int columns) const {
        if (width <= 0 || columns <= 0) return {};
        const int c = std::clamp(column, 0, columns - 1);
        int first = pointShownIn(c, columns);
        if (columnOf(first, columns) != c) return {first, first};
        while (first > 0 && columnOf(first - 1, columns) == c) --first;
        int last = first;
        while (last + 1 < width && columnOf(last + 1, columns) == c) ++last;
        return {first, last};
    }
};

}  // namespace bm
