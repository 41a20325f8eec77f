#pragma once
// A scrolling waterfall picture of fixed size: RGBA bytes, row 0 at the top holding the newest
// row. Adding a row moves the others down by one with a single memory move and writes row 0,
// each column coloured by the peak of the spectrum values that fall into it (floor −200 dB).
// Used by the AUDIO page (512 × 400) and the 2CH channels (256 × 200).

#include "engine/colormap.h"

#include <cstdint>
#include <vector>

namespace bm::signal_pages {

class WaterfallBitmap {
public:
    WaterfallBitmap(int width, int height);

    // Scrolls down one row and draws `spectrum` as row 0, `dbMin` and `dbMax` mapping to the
    // table's first and last entries. An empty spectrum changes nothing. A range that is not
    // positive or not finite (a zero dB/div) colours the row with entry 0 rather than dividing by it.
    void addRow(const std::vector<float>& spectrum, const ColormapTable& lut, float dbMin, float dbMax);

    // The colour-table index of one level (0 … 255); also what the tests check.
    static int colourIndex(float value, float dbMin, float dbMax);

    int width() const { return width_; }
    int height() const { return height_; }
    const std::vector<std::uint8_t>& pixels() const { return pixels_; }
    // Raised by 1 after each added row.
    std::int64_t version() const { return version_; }

private:
    int width_, height_;
    std::vector<std::uint8_t> pixels_;
    std::int64_t version_ = 0;
};

}  // namespace bm::signal_pages
