#include "ui/signal_pages/plot_picture.h"

#include "engine/work_helpers.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace bm::signal_pages {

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
    bytes_.resize(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_) * 4);
}

PictureColor PlotPicture::at(int x, int y) const {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return {0, 0, 0, 0};
    const std::uint8_t* p = bytes_.data() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) + static_cast<std::size_t>(x)) * 4;
    return {p[2], p[1], p[0], p[3]};
}

void PlotPicture::fill(PictureColor c, RowBand band) {
    const int top = std::max(0, band.top), bottom = std::min(height_, band.bottom);
    if (top >= bottom || width_ == 0) return;
    const std::uint8_t px[4] = {c.b, c.g, c.r, 255};
    std::uint32_t word;
    std::memcpy(&word, px, 4);
    auto* first = reinterpret_cast<std::uint32_t*>(bytes_.data()) + static_cast<std::size_t>(top) * static_cast<std::size_t>(width_);
    std::fill_n(first, static_cast<std::size_t>(bottom - top) * static_cast<std::size_t>(width_), word);
}

void PlotPicture::blend(int x, int y, PictureColor c) {
    std::uint8_t* p = bytes_.data() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) + static_cast<std::size_t>(x)) * 4;
    const unsigned a = c.a, k = 255 - a;
    p[0] = static_cast<std::uint8_t>((c.b * a + p[0] * k + 127) / 255);
    p[1] = static_cast<std::uint8_t>((c.g * a + p[1] * k + 127) / 255);
    p[2] = static_cast<std::uint8_t>((c.r * a + p[2] * k + 127) / 255);
}

void PlotPicture::lineStrip(std::span<const Pt> points, PictureColor c, RowBand band) {
    const int rowLo = std::max(0, band.top), rowHi = std::min(height_, band.bottom);
    if (rowLo >= rowHi || width_ == 0 || c.a == 0) return;
    // The last pixel of the strip so far (whether in the band or not): the next segment's
    // first pixel is not blended again when it is the same.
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
            if (!clipTo(a, b, -2, -2, width_ + 2, height_ + 2)) continue;
        }
        const bool xMajor = std::fabs(b.x - a.x) >= std::fabs(b.y - a.y);
        // Along the major axis u, across it v.
        const double au = xMajor ? a.x : a.y, bu = xMajor ? b.x : b.y;
        const double av = xMajor ? a.y : a.x, bv = xMajor ? b.y : b.x;
        const double du = bu - au;
        if (du == 0) continue;
        const int dir = du > 0 ? 1 : -1;
        // Pixel centres u + 0.5 in [au, bu) going up, in (bu, au] going down.
        const long long first = dir > 0 ? static_cast<long long>(std::ceil(au - 0.5)) : static_cast<long long>(std::floor(au - 0.5));
        const long long end = dir > 0 ? static_cast<long long>(std::ceil(bu - 0.5)) : static_cast<long long>(std::floor(bu - 0.5));
        const long long steps = (end - first) * dir;
        if (steps <= 0) continue;
        const double slope = (bv - av) / du;
        const auto across = [&](long long u) {
            return static_cast<long long>(std::floor(av + (static_cast<double>(u) + 0.5 - au) * slope));
        };
        long long s0 = 0;
        const long long lastU = first + (steps - 1) * dir;
        const long long headV = across(first), tailV = across(lastU);
        const long long headX = xMajor ? first : headV, headY = xMajor ? headV : first;
        if (hasLast && headX == lastX && headY == lastY) s0 = 1;
        hasLast = true;
        lastX = xMajor ? lastU : tailV;
        lastY = xMajor ? tailV : lastU;

        // The steps whose major coordinate lies in the picture (and, for rows, in the band).
        const long long uLo = xMajor ? 0 : rowLo, uHi = xMajor ? width_ : rowHi;
        long long sLo = dir > 0 ? uLo - first : first - (uHi - 1);
        long long sHi = dir > 0 ? uHi - first : first - uLo + 1;  // exclusive
        sLo = std::max(sLo, s0);
        sHi = std::min(sHi, steps);
        if (xMajor && slope != 0 && sLo < sHi) {
            // Columns whose row is outside the band: narrowed by the line's own equation, with
            // a step of margin each side for the rounding (each pixel is checked below).
            const auto step = [&](double row) {
                const double u = (row - av) / slope + au - 0.5;
                return std::clamp((u - static_cast<double>(first)) * dir, -1.0, static_cast<double>(steps));
            };
            const double sa = step(rowLo), sb = step(rowHi);
            sLo = std::max(sLo, static_cast<long long>(std::floor(std::min(sa, sb))) - 1);
            sHi = std::min(sHi, static_cast<long long>(std::ceil(std::max(sa, sb))) + 2);
        }
        const long long vLo = xMajor ? rowLo : 0, vHi = xMajor ? rowHi : width_;
        for (long long s = sLo; s < sHi; ++s) {
            const long long u = first + s * dir;
            const long long v = across(u);
            if (v < vLo || v >= vHi) continue;
            if (xMajor)
                blend(static_cast<int>(u), static_cast<int>(v), c);
            else
                blend(static_cast<int>(v), static_cast<int>(u), c);
        }
    }
}

void composeScene(PlotPicture& picture, const Scene& scene, double dx, double dy, WorkHelpers* helpers) {
    struct Stroke {
        std::vector<Pt> points;
        PictureColor color;
    };
    std::vector<Stroke> strokes;
    strokes.reserve(scene.paths.size());
    for (const ScenePath& p : scene.paths) {
        if (p.fillToBaseline || p.width <= 0) continue;
        // ImGui strokes a lone line half a pixel down and right: through the centres of the
        // pixels its anti-aliased line covered most.
        const double shift = p.points.size() == 2 ? 0.5 : 0;
        Stroke s{{}, pictureColor(p.color)};
        s.points.reserve(p.points.size());
        for (const Pt& q : p.points) s.points.push_back({q.x + dx + shift, q.y + dy + shift});
        strokes.push_back(std::move(s));
    }
    const auto draw = [&](RowBand band) {
        picture.fill({0, 0, 0, 255}, band);
        for (const Stroke& s : strokes) picture.lineStrip(s.points, s.color, band);
    };
    const int h = picture.height();
    if (!helpers || helpers->count() == 0 || h < 64) {
        draw({0, h});
        return;
    }
    // Bands of rows, a few per thread, so a busy helper holds up less.
    const int parts = std::min(h / 16, 2 * (helpers->count() + 1));
    helpers->run(parts, [&](int part, int) { draw({h * part / parts, h * (part + 1) / parts}); });
}

}  // namespace bm::signal_pages
