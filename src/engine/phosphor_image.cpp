#include "engine/phosphor_image.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace bm {

namespace {

// The bins the trace crosses between each column and the next, [lo, hi] (the kernel's bounds).
void crossedBins(std::span<const float> trace, const PhosphorUniforms& u, int cols, std::vector<float>& lo,
                 std::vector<float>& hi) {
    const float scale = static_cast<float>(u.height) / std::max(u.dbMax - u.dbMin, 1e-6f);
    lo.resize(static_cast<size_t>(cols));
    hi.resize(static_cast<size_t>(cols));
    for (int x = 0; x < cols; ++x) {
        const int next = std::min({x + 1, static_cast<int>(u.width) - 1, cols - 1});
        const float b0 = (trace[static_cast<size_t>(x)] - u.dbMin) * scale;
        const float b1 = (trace[static_cast<size_t>(next)] - u.dbMin) * scale;
        lo[static_cast<size_t>(x)] = std::min(b0, b1) - 0.5f;
        hi[static_cast<size_t>(x)] = std::max(b0, b1) + 0.5f;
    }
}

// Columns [x0, x1) of bin y, the kernel's expressions operation for operation.
inline void accumulateRow(float* row, int x0, int x1, int y, const float* lo, const float* hi,
                          const PhosphorUniforms& u) {
    const float bin = static_cast<float>(y);
    const float target = u.padding.x > 0.0f ? u.padding.x : 1.0f;
    // Without branches, so that the loop runs four columns at a time.
    for (int x = x0; x < x1; ++x) {
        float v = row[x] * u.decayFactor;
        const float risen = v + u.riseFactor * (target - v);
        v = (bin >= lo[x]) & (bin <= hi[x]) ? risen : v;
        v = v < 0.0f ? 0.0f : v;  // clamp(v, 0, 1)
        v = 1.0f < v ? 1.0f : v;
        // A glow faded below the smallest normal float is zero: the kernel keeps it, but
        // subnormal arithmetic is slow on a CPU and so faint a texel shows nowhere.
        row[x] = v < std::numeric_limits<float>::min() ? 0.0f : v;
    }
}

std::vector<TexelBox> joinedStrips(std::span<const int> lowest, std::span<const int> highest, int width, int stripWidth) {
    std::vector<TexelBox> boxes;
    for (size_t s = 0; s < highest.size(); ++s) {
        if (highest[s] < 0) continue;
        const int x0 = static_cast<int>(s) * stripWidth;
        const TexelBox b{x0, std::min(width, x0 + stripWidth), lowest[s], highest[s] + 1};
        if (!boxes.empty() && boxes.back().x1 == b.x0 && boxes.back().y0 == b.y0 && boxes.back().y1 == b.y1)
            boxes.back().x1 = b.x1;
        else
            boxes.push_back(b);
    }
    return boxes;
}

}  // namespace

void accumulatePhosphor(std::span<float> image, int width, int height, std::span<const float> trace,
                        const PhosphorUniforms& u) {
    // Columns and bins beyond the kernel's size are left alone, as its bounds check does.
    const int cols = std::min({width, static_cast<int>(u.width), static_cast<int>(trace.size())});
    const int rows = std::min(height, static_cast<int>(u.height));
    if (cols <= 0 || rows <= 0 || image.size() < static_cast<size_t>(width) * static_cast<size_t>(rows)) return;
    std::vector<float> lo, hi;
    crossedBins(trace, u, cols, lo, hi);
    for (int y = 0; y < rows; ++y)
        accumulateRow(image.data() + static_cast<size_t>(y) * static_cast<size_t>(width), 0, cols, y, lo.data(),
                      hi.data(), u);
}

void PhosphorAccumulator::reset(int width, int height, int stripWidth) {
    width_ = std::max(width, 0);
    height_ = std::max(height, 0);
    strip_ = std::max(stripWidth, 1);
    strips_ = (width_ + strip_ - 1) / strip_;
    image_.assign(static_cast<size_t>(width_) * static_cast<size_t>(height_), 0.0f);
    live_.assign(static_cast<size_t>(strips_) * static_cast<size_t>(height_), 0);
    boxes_.clear();
    changedFrom_ = changedTo_ = 0;
}

void PhosphorAccumulator::accumulate(std::span<const float> trace, const PhosphorUniforms& u) {
    changedFrom_ = changedTo_ = 0;
    const int cols = std::min({width_, static_cast<int>(u.width), static_cast<int>(trace.size())});
    const int rows = std::min(height_, static_cast<int>(u.height));
    if (cols <= 0 || rows <= 0) return;
    crossedBins(trace, u, cols, lo_, hi_);
    // Per strip, the bins some column of it may cross.
    std::vector<float> stripLo(static_cast<size_t>(strips_), 1e30f), stripHi(static_cast<size_t>(strips_), -1e30f);
    for (int x = 0; x < cols; ++x) {
        const size_t s = static_cast<size_t>(x / strip_);
        stripLo[s] = std::min(stripLo[s], lo_[static_cast<size_t>(x)]);
        stripHi[s] = std::max(stripHi[s], hi_[static_cast<size_t>(x)]);
    }
    std::vector<int> lowest(static_cast<size_t>(strips_), height_), highest(static_cast<size_t>(strips_), -1);
    int changedFrom = height_, changedTo = 0;
    for (int y = 0; y < height_; ++y) {
        float* row = image_.data() + static_cast<size_t>(y) * static_cast<size_t>(width_);
        const float bin = static_cast<float>(y);
        for (int s = 0; s < strips_; ++s) {
            uint8_t& live = live_[static_cast<size_t>(y) * static_cast<size_t>(strips_) + static_cast<size_t>(s)];
            // Columns [x0, x1) of the strip are the kernel's, [x1, end) beyond its width.
            const int x0 = s * strip_, end = std::min(width_, x0 + strip_), x1 = std::min(cols, end);
            const bool crossed = y < rows && x0 < x1 && bin >= stripLo[static_cast<size_t>(s)] &&
                                 bin <= stripHi[static_cast<size_t>(s)];
            // Zero texels no column crosses stay zero.
            if (!live && !crossed) continue;
            if (y < rows && x0 < x1) {
                accumulateRow(row, x0, x1, y, lo_.data(), hi_.data(), u);
                changedFrom = std::min(changedFrom, y);
                changedTo = y + 1;
            }
            int above = 0, visible = 0;
            for (int x = x0; x < end; ++x) {
                above += row[x] > 0.0f;
                visible += row[x] > kGlowVisible;
            }
            live = above > 0;
            if (visible > 0) {
                lowest[static_cast<size_t>(s)] = std::min(lowest[static_cast<size_t>(s)], y);
                highest[static_cast<size_t>(s)] = y;
            }
        }
    }
    changedFrom_ = changedFrom < changedTo ? changedFrom : 0;
    changedTo_ = changedTo;
    boxes_ = joinedStrips(lowest, highest, width_, strip_);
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
    return joinedStrips(lowest, highest, width, stripWidth);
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
