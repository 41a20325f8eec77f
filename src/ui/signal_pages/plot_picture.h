#pragma once
// A plot composed on the CPU into one opaque BGRA picture. On a software rasteriser a trace
// that swings over a pane's height costs hundreds of shaded pixels a segment, set up in blocks
// of 4 x 4; plotting the same pixels here costs a blend each, and the picture reaches the
// window as one copy.
//
// Coordinates are the picture's pixels: pixel (x, y) covers [x, x + 1) x [y, y + 1), its centre
// at (x + 0.5, y + 0.5). Lines are 1 pixel wide and cover what a GL line strip does: one pixel
// per pixel centre passed along the segment's major axis (the start counted, the end not), so a
// joint of two segments is blended once.

#include "engine/theme.h"
#include "ui/signal_pages/scene.h"

#include <cstdint>
#include <span>
#include <vector>

namespace bm {
class WorkHelpers;
}

namespace bm::signal_pages {

struct PictureColor {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
    bool operator==(const PictureColor&) const = default;
};
// Rounded as ImGui rounds its colours, so a plot here has the bytes it had as an ImGui shape.
PictureColor pictureColor(const ThemeColor& c);

// Rows [top, bottom) of a picture: what one thread draws.
struct RowBand {
    int top = 0, bottom = 1 << 30;
};

class PlotPicture {
public:
    // The size in pixels (not below 0); the bytes are undefined until filled.
    void resize(int width, int height);
    int width() const { return width_; }
    int height() const { return height_; }
    const std::uint8_t* bgra() const { return reinterpret_cast<const std::uint8_t*>(pixels_.data()); }
    // B G R A of a pixel (for tests).
    PictureColor at(int x, int y) const;

    // Every pixel of the band set to the colour, opaque.
    void fill(PictureColor c, RowBand band = {});
    // A 1-pixel line through the points in order, blended with the colour's opacity, within the
    // picture and the band. Points that are not finite are left out with the segments to them.
    void lineStrip(std::span<const Pt> points, PictureColor c, RowBand band = {});
    // The area between the line through the points and y = base, blended: the pixels whose
    // centres it holds, as GL fills the trapezoid under each segment (each pixel once).
    void fillToBaseline(std::span<const Pt> points, double base, PictureColor c, RowBand band = {});

private:
    friend void composeScene(PlotPicture&, const Scene&, double, double, double, WorkHelpers*);
    int width_ = 0, height_ = 0;
    std::vector<std::uint32_t> pixels_;  // B | G << 8 | R << 16 | A << 24: B G R A in memory
};

// A scene's paths (its grid, traces and fills to a base line) on black, in the scene's order,
// the scene's point (x, y) at picture position (x · scale + dx, y · scale + dy). A two-point
// line sits on pixel centres, shifted by half a point as ImGui strokes it, so a grid line is
// one crisp row or column where ImGui's anti-aliased line lay. Rectangles, circles and texts
// are not drawn here (the caller draws them over the picture). With helpers, bands of rows are
// drawn by several threads.
void composeScene(PlotPicture& picture, const Scene& scene, double dx, double dy, double scale = 1,
                  WorkHelpers* helpers = nullptr);

}  // namespace bm::signal_pages
