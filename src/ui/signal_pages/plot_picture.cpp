#include "ui/signal_pages/plot_picture.h"

#include "engine/work_helpers.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace bm::signal_pages {

static_assert(std::endian::native == std::endian::little, "pixels are B G R A bytes as one 32-bit word");

namespace {

std::uint8_t channel(double v) {
    // ImGui's IM_F32_TO_INT8_SAT, in float as it does it.
    const float f = std::isfinite(v) ? std::clamp(static_cast<float>(v), 0.0f, 1.0f) : 0.0f;
    return static_cast<std::uint8_t>(static_cast<int>(f * 255.0f + 0.5f));
}

bool finite(const Pt& p) { return std::isfinite(p.x) && std::isfinite(p.y); }

// Coordinates beyond this are cut to the picture's neighbourhood first, so that pixel indices
// stay small integers.
constexpr double kFar = 1 << 24;

// The part of a -> b within [x0, x1] x [y0, y1], false when none; each end moved to an edge it
// is beyond along the line's own slope, which keeps a flat line's y exact however far its ends.
bool clipTo(Pt& a, Pt& b, double x0, double y0, double x1, double y1) {
    const auto cut = [](Pt& p, const Pt& q, double edge, bool onX) {
        if (onX)
            p = {edge, p.y + (edge - p.x) * (q.y - p.y) / (q.x - p.x)};
        else
            p = {p.x + (edge - p.y) * (q.x - p.x) / (q.y - p.y), edge};
    };
    for (const bool onX : {true, false}) {
        const double lo = onX ? x0 : y0, hi = onX ? x1 : y1;
        const auto v = [&](const Pt& p) { return onX ? p.x : p.y; };
        if ((v(a) < lo && v(b) < lo) || (v(a) > hi && v(b) > hi)) return false;
        if (v(a) < lo) cut(a, b, lo, onX);
        if (v(b) < lo) cut(b, a, lo, onX);
        if (v(a) > hi) cut(a, b, hi, onX);
        if (v(b) > hi) cut(b, a, hi, onX);
    }
    return true;
}

}  // namespace

PictureColor pictureColor(const ThemeColor& c) {
    return {channel(c.red), channel(c.green), channel(c.blue), channel(c.opacity)};
}

void PlotPicture::resize(int width, int height) {
    width_ = std::max(0, width);
    height_ = std::max(0, height);
    pixels_.resize(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_));
}

PictureColor PlotPicture::at(int x, int y) const {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return {0, 0, 0, 0};
    const std::uint32_t p = pixels_[static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) + static_cast<std::size_t>(x)];
    return {static_cast<std::uint8_t>(p >> 16), static_cast<std::uint8_t>(p >> 8), static_cast<std::uint8_t>(p),
            static_cast<std::uint8_t>(p >> 24)};
}

void PlotPicture::fill(PictureColor c, RowBand band) {
    const int top = std::max(0, band.top), bottom = std::min(height_, band.bottom);
    if (top >= bottom || width_ == 0) return;
    const std::uint32_t word = c.b | c.g << 8 | c.r << 16 | 0xFF000000u;
    std::fill_n(pixels_.begin() + static_cast<std::ptrdiff_t>(top) * width_, static_cast<std::size_t>(bottom - top) * static_cast<std::size_t>(width_),
                word);
}

namespace {

long long floorToInt(double v) {
    const auto t = static_cast<long long>(v);
    return t - (static_cast<double>(t) > v);
}

// One segment of a strip, walked along its major axis u (x or y) a pixel centre at a time;
// the pixel across it, v, is where the line is at that centre.
struct Segment {
    bool xMajor = true;
    int dir = 1;
    long long first = 0, steps = 0;  // the u of step 0; steps taken
    long long skip = 0;              // 1: step 0 is the previous segment's last pixel
    double au = 0, av = 0, slope = 0;
    int rowMin = 0, rowMax = -1;     // rows it may touch, within the picture
    PictureColor color;
    // A fill instead: columns first .. first + steps - 1 (u = x), each from the line down (or
    // up) to y = base, the line at av + (x - au) * slope.
    bool fill = false;
    double base = 0;

    long long across(long long u) const { return floorToInt(av + (static_cast<double>(u) + 0.5 - au) * slope); }
};

// Appends the segments of a strip within a width x height picture.
void segmentsOf(std::span<const Pt> points, PictureColor c, int width, int height, std::vector<Segment>& out) {
    // The last pixel of the strip so far: the next segment's first pixel is not blended again
    // when it is the same.
    bool hasLast = false;
    long long lastX = 0, lastY = 0;
    for (std::size_t k = 1; k < points.size(); ++k) {
        Pt a = points[k - 1], b = points[k];
        if (!finite(a) || !finite(b)) {
            hasLast = false;
            continue;
        }
        if (std::max({std::fabs(a.x), std::fabs(a.y), std::fabs(b.x), std::fabs(b.y)}) > kFar) {
            // Far outside: only the part near the picture can show; no joint there to keep.
            hasLast = false;
            if (!clipTo(a, b, -2, -2, width + 2, height + 2)) continue;
        }
        Segment g;
        g.color = c;
        g.xMajor = std::fabs(b.x - a.x) >= std::fabs(b.y - a.y);
        g.au = g.xMajor ? a.x : a.y;
        g.av = g.xMajor ? a.y : a.x;
        const double bu = g.xMajor ? b.x : b.y, bv = g.xMajor ? b.y : b.x;
        const double du = bu - g.au;
        if (du == 0) continue;
        g.dir = du > 0 ? 1 : -1;
        // Pixel centres u + 0.5 in [au, bu) going up, in (bu, au] going down.
        g.first = g.dir > 0 ? static_cast<long long>(std::ceil(g.au - 0.5)) : static_cast<long long>(std::floor(g.au - 0.5));
        const long long end = g.dir > 0 ? static_cast<long long>(std::ceil(bu - 0.5)) : static_cast<long long>(std::floor(bu - 0.5));
        g.steps = (end - g.first) * g.dir;
        if (g.steps <= 0) continue;
        g.slope = (bv - g.av) / du;
        const long long lastU = g.first + (g.steps - 1) * g.dir;
        const long long headV = g.across(g.first), tailV = g.across(lastU);
        const long long headX = g.xMajor ? g.first : headV, headY = g.xMajor ? headV : g.first;
        if (hasLast && headX == lastX && headY == lastY) g.skip = 1;
        hasLast = true;
        lastX = g.xMajor ? lastU : tailV;
        lastY = g.xMajor ? tailV : lastU;
        const long long r0 = g.xMajor ? headV : g.first, r1 = g.xMajor ? tailV : lastU;
        const long long top = std::max(0LL, std::min(r0, r1)), bottom = std::min<long long>(height - 1, std::max(r0, r1));
        if (top > bottom) continue;
        g.rowMin = static_cast<int>(top);
        g.rowMax = static_cast<int>(bottom);
        out.push_back(g);
    }
}

// Appends the pieces of the area between the line through the points and y = base: one a
// pair of finite points, each covering the pixels whose centres it holds (columns from the
// left point's on, up to the right one's; rows from the upper edge's on, up to the lower's).
void fillsOf(std::span<const Pt> points, double base, PictureColor c, int width, int height, std::vector<Segment>& out) {
    for (std::size_t k = 1; k < points.size(); ++k) {
        Pt a = points[k - 1], b = points[k];
        if (!finite(a) || !finite(b) || a.x == b.x) continue;
        if (a.x > b.x) std::swap(a, b);
        // Far beyond the picture: the part over its columns (the rows are clamped in draw).
        if (a.x < -2 && b.x > width + 2 && std::max(std::fabs(a.x), std::fabs(b.x)) > kFar) {
            const double slope = (b.y - a.y) / (b.x - a.x);
            a = {-2, a.y + (-2 - a.x) * slope};
            b = {static_cast<double>(width) + 2, a.y + (width + 4) * slope};
        }
        if (std::max({std::fabs(a.x), std::fabs(b.x)}) > kFar) continue;
        Segment g;
        g.fill = true;
        g.color = c;
        g.base = base;
        g.au = a.x;
        g.av = a.y;
        g.slope = (b.y - a.y) / (b.x - a.x);
        g.first = std::max(0LL, static_cast<long long>(std::ceil(a.x - 0.5)));
        const long long end = std::min<long long>(width, static_cast<long long>(std::ceil(b.x - 0.5)));
        g.steps = end - g.first;
        if (g.steps <= 0) continue;
        const double top = std::min({a.y, b.y, base}), bottom = std::max({a.y, b.y, base});
        if (!(bottom > 0) || !(top < height)) continue;
        g.rowMin = static_cast<int>(std::max(0.0, std::floor(top)));
        g.rowMax = static_cast<int>(std::min(static_cast<double>(height - 1), std::ceil(bottom)));
        out.push_back(g);
    }
}

// Blends the pixels of `g` in rows [rowLo, rowHi) of the picture.
void draw(const Segment& g, std::uint32_t* px, int width, int rowLo, int rowHi) {
    // Two channels at a time, 16 bits each: B and R, then G and A (which stays 255); each
    // (colour · a + pixel · (255 − a)) / 255, rounded.
    const std::uint32_t a = g.color.a, k = 255 - a;
    const std::uint32_t addRB = (g.color.b * a + 128) | (g.color.r * a + 128) << 16;
    const std::uint32_t addGA = (g.color.g * a + 128) | (255 * a + 128) << 16;
    const auto blend = [a, k, addRB, addGA](std::uint32_t& p) {
        std::uint32_t rb = (p & 0x00FF00FFu) * k + addRB, ga = (p >> 8 & 0x00FF00FFu) * k + addGA;
        rb = (rb + (rb >> 8 & 0x00FF00FFu)) >> 8 & 0x00FF00FFu;
        ga = (ga + (ga >> 8 & 0x00FF00FFu)) >> 8 & 0x00FF00FFu;
        p = rb | ga << 8;
    };
    if (g.fill) {
        for (long long x = g.first; x < g.first + g.steps; ++x) {
            const double y = g.av + (static_cast<double>(x) + 0.5 - g.au) * g.slope;
            const double lo = std::min(y, g.base), hi = std::max(y, g.base);
            // Rows whose centres lie in [lo, hi).
            const long long r0 = std::max<long long>(rowLo, static_cast<long long>(std::ceil(std::max(lo, -1.0) - 0.5)));
            const long long r1 = std::min<long long>(rowHi, static_cast<long long>(std::ceil(std::min(hi, 1e9) - 0.5)));
            for (long long y0 = r0; y0 < r1; ++y0)
                blend(px[static_cast<std::size_t>(y0) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)]);
        }
        return;
    }
    // The steps whose major coordinate lies in the picture (and, for rows, in the band).
    const long long uLo = g.xMajor ? 0 : rowLo, uHi = g.xMajor ? width : rowHi;
    long long sLo = g.dir > 0 ? uLo - g.first : g.first - (uHi - 1);
    long long sHi = g.dir > 0 ? uHi - g.first : g.first - uLo + 1;  // exclusive
    sLo = std::max(sLo, g.skip);
    sHi = std::min(sHi, g.steps);
    if (g.xMajor && g.slope != 0 && sLo < sHi) {
        // Columns whose row is outside the band: narrowed by the line's own equation, with a
        // step of margin each side for the rounding (each pixel is checked below).
        const auto step = [&](double row) {
            const double u = (row - g.av) / g.slope + g.au - 0.5;
            return std::clamp((u - static_cast<double>(g.first)) * g.dir, -1.0, static_cast<double>(g.steps));
        };
        const double sa = step(rowLo), sb = step(rowHi);
        sLo = std::max(sLo, static_cast<long long>(std::floor(std::min(sa, sb))) - 1);
        sHi = std::min(sHi, static_cast<long long>(std::ceil(std::max(sa, sb))) + 2);
    }
    // A loop for each axis with the segment in locals (as across() works v out, so a band's
    // pixels are the whole picture's): the stores do not make the compiler read them again.
    const double au = g.au, av = g.av, slope = g.slope;
    const long long first = g.first, dir = g.dir, stride = width;
    if (g.xMajor) {
        for (long long s = sLo; s < sHi; ++s) {
            const long long u = first + s * dir;
            const long long v = floorToInt(av + (static_cast<double>(u) + 0.5 - au) * slope);
            if (v < rowLo || v >= rowHi) continue;
            blend(px[static_cast<std::size_t>(v * stride + u)]);
        }
        return;
    }
    for (long long s = sLo; s < sHi; ++s) {
        const long long u = first + s * dir;
        const long long v = floorToInt(av + (static_cast<double>(u) + 0.5 - au) * slope);
        if (v < 0 || v >= stride) continue;
        blend(px[static_cast<std::size_t>(u * stride + v)]);
    }
}

}  // namespace

void PlotPicture::lineStrip(std::span<const Pt> points, PictureColor c, RowBand band) {
    const int rowLo = std::max(0, band.top), rowHi = std::min(height_, band.bottom);
    if (rowLo >= rowHi || width_ == 0 || c.a == 0) return;
    std::vector<Segment> segments;
    segmentsOf(points, c, width_, height_, segments);
    for (const Segment& g : segments)
        if (g.rowMax >= rowLo && g.rowMin < rowHi) draw(g, pixels_.data(), width_, rowLo, rowHi);
}

void PlotPicture::fillToBaseline(std::span<const Pt> points, double base, PictureColor c, RowBand band) {
    const int rowLo = std::max(0, band.top), rowHi = std::min(height_, band.bottom);
    if (rowLo >= rowHi || width_ == 0 || c.a == 0 || !std::isfinite(base)) return;
    std::vector<Segment> segments;
    fillsOf(points, base, c, width_, height_, segments);
    for (const Segment& g : segments)
        if (g.rowMax >= rowLo && g.rowMin < rowHi) draw(g, pixels_.data(), width_, rowLo, rowHi);
}

void composeScene(PlotPicture& picture, const Scene& scene, double dx, double dy, double scale, WorkHelpers* helpers) {
    const int w = picture.width(), h = picture.height();
    if (w == 0 || h == 0) return;
    std::vector<Segment> segments;
    std::vector<Pt> points;
    for (const ScenePath& p : scene.paths) {
        const PictureColor c = pictureColor(p.color);
        if (c.a == 0 || (!p.fillToBaseline && p.width <= 0)) continue;
        // ImGui strokes a lone line half a point down and right: through the centres of the
        // pixels its anti-aliased line covered most.
        const double shift = !p.fillToBaseline && p.points.size() == 2 ? 0.5 : 0;
        points.clear();
        for (const Pt& q : p.points) points.push_back({(q.x + shift) * scale + dx, (q.y + shift) * scale + dy});
        if (p.fillToBaseline) {
            const double base = p.baseline * scale + dy;
            if (std::isfinite(base)) fillsOf(points, base, c, w, h, segments);
        } else {
            segmentsOf(points, c, w, h, segments);
        }
    }
    // Bands of rows a few hundred kilobytes each, drawn one after the other while they stay in
    // the cache: a steep trace's pixels lie a row apart, and a whole pane's rows do not fit.
    const int bandRows = std::clamp((256 << 10) / (4 * w), 8, 256);
    const int bands = (h + bandRows - 1) / bandRows;
    // Each band's segments, in the scene's order (counted, then placed).
    std::vector<int> start(static_cast<std::size_t>(bands) + 1, 0);
    for (const Segment& g : segments)
        for (int b = g.rowMin / bandRows; b <= g.rowMax / bandRows; ++b) ++start[static_cast<std::size_t>(b) + 1];
    for (int b = 0; b < bands; ++b) start[static_cast<std::size_t>(b) + 1] += start[static_cast<std::size_t>(b)];
    std::vector<int> index(static_cast<std::size_t>(start.back()));
    std::vector<int> next(start.begin(), start.end() - 1);
    for (std::size_t k = 0; k < segments.size(); ++k)
        for (int b = segments[k].rowMin / bandRows; b <= segments[k].rowMax / bandRows; ++b)
            index[static_cast<std::size_t>(next[static_cast<std::size_t>(b)]++)] = static_cast<int>(k);
    std::uint32_t* pixels = picture.pixels_.data();
    const auto band = [&](int b) {
        const int top = b * bandRows, bottom = std::min(h, top + bandRows);
        picture.fill({0, 0, 0, 255}, {top, bottom});
        for (int k = start[static_cast<std::size_t>(b)]; k < start[static_cast<std::size_t>(b) + 1]; ++k)
            draw(segments[static_cast<std::size_t>(index[static_cast<std::size_t>(k)])], pixels, w, top, bottom);
    };
    // Below this many pixels waking the helpers costs more than they save.
    constexpr int kShared = 1 << 18;
    if (!helpers || helpers->count() == 0 || bands < 2 || w * h < kShared) {
        for (int b = 0; b < bands; ++b) band(b);
        return;
    }
    helpers->run(bands, [&](int b, int) { band(b); });
}

}  // namespace bm::signal_pages
