/*
 * Keeps a scrolling RGBA picture in one byte buffer: addRow shifts it down, finds the peak for
 * each column and colours it through colourIndex.
 */
#include "ui/signal_pages/waterfall_bitmap.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace bm::signal_pages {

// Zero bytes have alpha 0, so rows not yet written are transparent.
WaterfallBitmap::WaterfallBitmap(int width, int height)
    : width_(width), height_(height), pixels_(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4, 0) {}

int WaterfallBitmap::colourIndex(float value, float dbMin, float dbMax) {
    const float span = dbMax - dbMin;
    if (!(span > 0) || !std::isfinite(span)) return 0;
    const float r = (value - dbMin) / span;
    float level;
    // Settled before the cast, since converting NaN or an out-of-range float to int is undefined.
    if (std::isnan(r) || r < 0)
        level = 0;
    else if (r >= 1)
        level = 255;
    else
        level = 255 * r;
    return std::clamp(static_cast<int>(level), 0, 255);
}

void WaterfallBitmap::addRow(const std::vector<float>& spectrum, const ColormapTable& lut, float dbMin, float dbMax) {
    const std::size_t n = spectrum.size();
    if (n == 0) return;
    const std::size_t rowBytes = static_cast<std::size_t>(width_) * 4;
    // The regions overlap, hence memmove; the oldest row drops out.
    std::memmove(pixels_.data() + rowBytes, pixels_.data(), rowBytes * static_cast<std::size_t>(height_ - 1));
    const float step = static_cast<float>(n) / static_cast<float>(width_);
    const auto byte = [](float c) { return static_cast<std::uint8_t>(std::clamp(static_cast<int>(255 * c), 0, 255)); };
    for (int x = 0; x < width_; ++x) {
        const auto a = static_cast<std::size_t>(step * static_cast<float>(x));
        const auto b = static_cast<std::size_t>(step * static_cast<float>(x + 1));
        // Gives each column at least one value when the spectrum is narrower than the picture:
        // with 100 values over 256 columns, column 3 has a = 1, b = 1, end = 2.
        const std::size_t end = std::max(std::min(b, n), a + 1);
        float v = -200;
        // With v as the first argument, std::max passes over NaN.
        for (std::size_t k = a; k < end && k < n; ++k) v = std::max(v, spectrum[k]);
        const ColormapEntry& c = lut[static_cast<std::size_t>(colourIndex(v, dbMin, dbMax))];
        std::uint8_t* p = pixels_.data() + 4 * static_cast<std::size_t>(x);
        p[0] = byte(c.r);
        p[1] = byte(c.g);
        p[2] = byte(c.b);
        p[3] = 255;
    }
    ++version_;
}

}  // namespace bm::signal_pages
