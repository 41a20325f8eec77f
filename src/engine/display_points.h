#pragma once
// Display point ↔ frequency over the displayed span. Point i of `width` holds the frequencies
// from start + span·i/width up to where point i + 1 begins (the spectrum's points are filled
// from those FFT bins), and its frequency is the middle of that. Markers, peak searches, level
// readouts and pointer gestures all convert through here, so a point's frequency always maps
// back to the same point: from the low edge, rounding put half of them on their left neighbour.

#include <algorithm>
#include <cmath>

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
};

}  // namespace bm
