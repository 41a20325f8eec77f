#include "engine/overlay_pixels.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace bm {
namespace {

// Margin in pixels around a shape's edges, for the rounding of interpolated coordinates.
constexpr double kMargin = 2.0;

// Pixels whose centres (i + 0.5) may lie in [from, to] (pane pixels), clamped to [0, size).
bool pixelRange(double from, double to, int size, int* lo, int* hi) {
    if (!std::isfinite(from) || !std::isfinite(to)) {
        // A coordinate the program cannot place: leave its pixels to the program.
        *lo = 0;
        *hi = size;
        return size > 0;
    }
    const double a = std::clamp(std::floor(from - 0.5 - kMargin), 0.0, static_cast<double>(size));
    const double b = std::clamp(std::ceil(to - 0.5 + kMargin) + 1.0, 0.0, static_cast<double>(size));
    *lo = static_cast<int>(a);
    *hi = static_cast<int>(b);
    return *lo < *hi;
}

bool overlap(const PanePixels& a, const PanePixels& b) {
    return a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1;
}

// Joins boxes that share a pixel until none do.
std::vector<PanePixels> joined(std::vector<PanePixels> boxes) {
    for (bool again = true; again;) {
        again = false;
        for (size_t i = 0; i < boxes.size() && !again; ++i)
            for (size_t j = i + 1; j < boxes.size() && !again; ++j)
                if (overlap(boxes[i], boxes[j])) {
                    PanePixels& a = boxes[i];
                    const PanePixels b = boxes[j];
                    a = {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
                    boxes.erase(boxes.begin() + static_cast<std::ptrdiff_t>(j));
                    again = true;
                }
    }
    std::sort(boxes.begin(), boxes.end(), [](const PanePixels& a, const PanePixels& b) { return a.x0 < b.x0; });
    return boxes;
}

}  // namespace

std::vector<PanePixels> demodOverlayPixels(const DemodOverlayUniforms& u, int paneWidth, int paneHeight) {
    if (paneWidth < 1 || paneHeight < 1) return {};
    // Clip x to pane pixels: a pixel's centre i + 0.5 stands at clip x 2 (i + 0.5) / W − 1.
    const double half = paneWidth / 2.0;
    auto px = [half](float clip) { return (static_cast<double>(clip) + 1.0) * half; };
    std::vector<PanePixels> boxes;
    int lo = 0, hi = 0;
    const double a = px(std::min(u.passbandLeftX, u.passbandRightX)), b = px(std::max(u.passbandLeftX, u.passbandRightX));
    if (pixelRange(a, b, paneWidth, &lo, &hi)) boxes.push_back({lo, 0, hi, paneHeight});
    // The line is three quarters of a pixel to either side of its x.
    const double line = px(u.demodLineX);
    if (pixelRange(line - 0.75, line + 0.75, paneWidth, &lo, &hi)) boxes.push_back({lo, 0, hi, paneHeight});
    // Boxes side by side are one scissor change fewer as one.
    if (boxes.size() == 2 && boxes[0].x1 >= boxes[1].x0 && boxes[1].x1 >= boxes[0].x0)
        boxes = {{std::min(boxes[0].x0, boxes[1].x0), 0, std::max(boxes[0].x1, boxes[1].x1), paneHeight}};
    return joined(std::move(boxes));
}

std::vector<PanePixels> markerOverlayPixels(const MarkerOverlayUniforms& u, int paneWidth, int paneHeight) {
    if (paneWidth < 1 || paneHeight < 1) return {};
    const std::array<const MarkerData*, 4> markers{&u.marker0, &u.marker1, &u.marker2, &u.marker3};
    // The program works in units of its viewport size, which the pane's pixels scale to.
    const double vw = u.viewportWidth, vh = u.viewportHeight;
    const bool scalable = std::isfinite(vw) && std::isfinite(vh) && vw > 0 && vh > 0;
    std::vector<PanePixels> boxes;
    for (uint32_t i = 0; i < std::min(u.markerCount, 4u); ++i) {
        const MarkerData& m = *markers[i];
        if (m.enabled == 0) continue;
        if (!scalable) return {{0, 0, paneWidth, paneHeight}};
        // A triangle from its tip up to 10 units above it, 6 units to either side at its top.
        const double tipX = (m.posX * 0.5 + 0.5) * vw, tipY = (m.posY * 0.5 + 0.5) * vh;
        const double sx = paneWidth / vw, sy = paneHeight / vh;
        PanePixels p;
        if (pixelRange((tipX - 6.0) * sx, (tipX + 6.0) * sx, paneWidth, &p.x0, &p.x1) &&
            pixelRange(tipY * sy, (tipY + 10.0) * sy, paneHeight, &p.y0, &p.y1))
            boxes.push_back(p);
    }
    return joined(std::move(boxes));
}

}  // namespace bm
