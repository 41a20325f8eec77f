#include "engine/phosphor_image.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace bm {

void accumulatePhosphor(std::span<float> image, int width, int height, std::span<const float> trace,
                        const PhosphorUniforms& u) {
    // Columns and bins beyond the kernel's size are left alone, as its bounds check does.
    const int cols = std::min({width, static_cast<int>(u.width), static_cast<int>(trace.size())});
    const int rows = std::min(height, static_cast<int>(u.height));
    if (cols <= 0 || rows <= 0 || image.size() < static_cast<size_t>(width) * static_cast<size_t>(rows)) return;
    // The kernel's expressions, operation for operation.
    const float scale = static_cast<float>(u.height) / std::max(u.dbMax - u.dbMin, 1e-6f);
    const float target = u.padding.x > 0.0f ? u.padding.x : 1.0f;
    std::vector<float> lo(static_cast<size_t>(cols)), hi(static_cast<size_t>(cols));
    for (int x = 0; x < cols; ++x) {
        const int next = std::min({x + 1, static_cast<int>(u.width) - 1, cols - 1});
        const float b0 = (trace[static_cast<size_t>(x)] - u.dbMin) * scale;
        const float b1 = (trace[static_cast<size_t>(next)] - u.dbMin) * scale;
        lo[static_cast<size_t>(x)] = std::min(b0, b1) - 0.5f;
        hi[static_cast<size_t>(x)] = std::max(b0, b1) + 0.5f;
    }
    for (int y = 0; y < rows; ++y) {
        const float bin = static_cast<float>(y);
        float* row = image.data() + static_cast<size_t>(y) * static_cast<size_t>(width);
        // Without branches, so that the loop runs four columns at a time.
        for (int x = 0; x < cols; ++x) {
            float v = row[x] * u.decayFactor;
            const float risen = v + u.riseFactor * (target - v);
            v = (bin >= lo[static_cast<size_t>(x)]) & (bin <= hi[static_cast<size_t>(x)]) ? risen : v;
            v = v < 0.0f ? 0.0f : v;  // clamp(v, 0, 1)
            v = 1.0f < v ? 1.0f : v;
            // A glow faded below the smallest normal float is zero: the kernel keeps it, but
            // subnormal arithmetic is slow on a CPU and so faint a texel shows nowhere.
            row[x] = v < std::numeric_limits<float>::min() ? 0.0f : v;
        }
    }
}

std::vector<TexelBox> glowBoxes(std::span<const float> image, int width, int height, int stripWidth) {
    std::vector<TexelBox> boxes;
    if (width <= 0 || height <= 0 || stripWidth <= 0 ||
        image.size() < static_cast<size_t>(width) * static_cast<size_t>(height))
        return boxes;
    const int strips = (width + stripWidth - 1) / stripWidth;
    std::vector<int> lowest(static_cast<size_t>(strips), height), highest(static_cast<size_t>(strips), -1);
    for (int y = 0; y < height; ++y) {
        const float* row = image.data() + static_cast<size_t>(y) * static_cast<size_t>(width);
        for (int s = 0; s < strips; ++s) {
            const int x0 = s * stripWidth, x1 = std::min(width, x0 + stripWidth);
            if (std::none_of(row + x0, row + x1, [](float v) { return v > kGlowVisible; })) continue;
            lowest[static_cast<size_t>(s)] = std::min(lowest[static_cast<size_t>(s)], y);
            highest[static_cast<size_t>(s)] = y;
        }
    }
    for (int s = 0; s < strips; ++s) {
        if (highest[static_cast<size_t>(s)] < 0) continue;
        const TexelBox b{s * stripWidth, std::min(width, (s + 1) * stripWidth), lowest[static_cast<size_t>(s)],
                         highest[static_cast<size_t>(s)] + 1};
        if (!boxes.empty() && boxes.back().x1 == b.x0 && boxes.back().y0 == b.y0 && boxes.back().y1 == b.y1)
            boxes.back().x1 = b.x1;
        else
            boxes.push_back(b);
    }
    return boxes;
}

PanePixels pixelsReading(const TexelBox& box, int texWidth, int texHeight, int paneWidth, int paneHeight) {
    // Pixel p samples at texel coordinate (p + 0.5) · tex / pane − 0.5 and reads the texel there
    // and the next: it reads [t0, t1) when (p + 0.5) · tex / pane lies in [t0 − 0.5, t1 + 0.5).
    auto span = [](int t0, int t1, int tex, int pane, int* p0, int* p1) {
        const double s = static_cast<double>(pane) / std::max(tex, 1);
        *p0 = std::clamp(static_cast<int>(std::floor((t0 - 1.5) * s - 0.5)) - 1, 0, pane);
        *p1 = std::clamp(static_cast<int>(std::ceil((t1 + 1.5) * s - 0.5)) + 1, 0, pane);
    };
    PanePixels p;
    span(box.x0, box.x1, texWidth, paneWidth, &p.x0, &p.x1);
    span(box.y0, box.y1, texHeight, paneHeight, &p.y0, &p.y1);
    return p;
}

std::vector<PanePixels> glowPixels(std::span<const TexelBox> boxes, int texWidth, int texHeight, int paneWidth,
                                   int paneHeight) {
    std::vector<PanePixels> out;
    if (paneWidth <= 0 || paneHeight <= 0) return out;
    std::vector<int> low(static_cast<size_t>(paneWidth), paneHeight), high(static_cast<size_t>(paneWidth), 0);
    for (const TexelBox& b : boxes) {
        const PanePixels p = pixelsReading(b, texWidth, texHeight, paneWidth, paneHeight);
        if (p.y1 <= p.y0) continue;
        for (int x = p.x0; x < p.x1; ++x) {
            low[static_cast<size_t>(x)] = std::min(low[static_cast<size_t>(x)], p.y0);
            high[static_cast<size_t>(x)] = std::max(high[static_cast<size_t>(x)], p.y1);
        }
    }
    for (int x = 0; x < paneWidth; ++x) {
        const int y0 = low[static_cast<size_t>(x)], y1 = high[static_cast<size_t>(x)];
        if (y1 <= y0) continue;
        if (!out.empty() && out.back().x1 == x && out.back().y0 == y0 && out.back().y1 == y1)
            ++out.back().x1;
        else
            out.push_back({x, y0, x + 1, y1});
    }
    return out;
}

std::vector<PanePixels> boundingBoxes(std::span<const PanePixels> rects) {
    // A box costs a copy and a draw of its own: a few hundred pixels' worth.
    constexpr long kBoxCost = 2048;
    auto area = [](const PanePixels& p) { return static_cast<long>(p.x1 - p.x0) * (p.y1 - p.y0); };
    std::vector<PanePixels> out;
    long covered = 0;  // pixels of the rects in out.back()
    for (const PanePixels& r : rects) {
        if (!out.empty()) {
            const PanePixels& b = out.back();
            const PanePixels joined{std::min(b.x0, r.x0), std::min(b.y0, r.y0), std::max(b.x1, r.x1),
                                    std::max(b.y1, r.y1)};
            if (area(joined) <= (covered + area(r)) * 5 / 4 + kBoxCost) {
                out.back() = joined;
                covered += area(r);
                continue;
            }
        }
        out.push_back(r);
        covered = area(r);
    }
    return out;
}

}  // namespace bm
