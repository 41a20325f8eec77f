#pragma once
// Plots with many points, drawn as one plain GL draw each inside the ImGui pass. ImGui turns a
// polyline into anti-aliased quads, two or three triangles a segment, and a filled circle into a
// fan of a dozen: on a software rasteriser a trace of a few thousand points or a scatter of a few
// thousand dots then costs more than the rest of the window. Here a trace is one line strip (or
// one strip of trapezoids down to a base line), a scatter one draw of points, in the list's
// order with the rest of the ImGui drawing.
//
// Each plot is a draw-list callback that the window's redraw region understands: a plot whose
// points, colours, style and clip are those of last frame is not drawn again, one that changed
// is drawn again only over its own bounds (see redraw_region.h). The same holds for a texture
// shown through addImage with a version that says when its texels changed (AddImage's are drawn
// again every frame, as nothing says whether their texels changed).
//
// Coordinates are ImGui's (screen points); widths and sizes are in points too. Needs the
// back-end's OpenGL context current while the lists are rendered.

#include <imgui.h>

#include <cstdint>
#include <span>

namespace bm::ImGuiDraw {

enum class PlotMode {
    lineStrip,       // one line through the points in order
    points,          // a square dot of `size` at each point
    roundPoints,     // a round dot of `size` (diameter) at each point
    fillToBaseline,  // the area between the line through the points and y = baseline
};

struct PlotStyle {
    PlotMode mode = PlotMode::lineStrip;
    ImU32 color = IM_COL32_WHITE;  // where no colour per point is given
    float size = 1;                // line width or dot diameter
    float baseline = 0;            // fillToBaseline's base line (y)
};

// Adds `points` to `list` as one draw, clipped to `clip` (min x, min y, max x, max y) within
// the list's current clip rectangle. `colors`: one for each point, or empty for style.color.
// The points are copied. Points that are not finite are left out (with the segments to them).
void addPlot(ImDrawList* list, std::span<const ImVec2> points, const PlotStyle& style, const ImVec4& clip,
             std::span<const ImU32> colors = {});

// The texture stretched over p0 … p1 from uv0 … uv1 like ImDrawList::AddImage; `version` must
// change whenever its texels do.
void addImage(ImDrawList* list, ImTextureID texture, ImVec2 p0, ImVec2 p1, ImVec2 uv0, ImVec2 uv1,
              std::uint64_t version, ImU32 tint = IM_COL32_WHITE);

// An opaque rectangle filled by a copy of a kept image of the colour (or a scissored clear
// where none can be made): no texture read, no blending, for a page's background; on a
// software rasteriser the cheapest way to cover many pixels. A colour that is not opaque is
// drawn as ImGui's filled rectangle.
void addFill(ImDrawList* list, ImVec2 p0, ImVec2 p1, ImU32 color);

// A picture whose newest rows come in at the top and push the older ones down (a waterfall),
// kept between frames at its size on the screen in a buffer of its own. When rows came in, the
// kept rows are moved down by a copy and only the new ones are drawn from the texture; the
// window gets the picture by a copy too. So a row costs the new rows' pixels and memory copies,
// not a textured quad over the whole picture. Any other change (size, place, texture or its
// owner, colour under it, more rows than the texture holds) draws it whole. Each pixel row shows the texture row its centre falls in, as a stretched image does.
// The picture is opaque: transparent texels show `under`, and what was drawn under it before is
// hidden (see opaqueArea).
struct ScrollingImage {
    ImTextureID texture = nullptr;
    int width = 0, height = 0;  // the texture's size in texels
    int top = 0;                // the texture row shown at the top; the rows after it follow, wrapping
    std::int64_t rows = 0;      // rows added so far: k more means k new rows above `top`'s old place
    ImU32 under = IM_COL32_BLACK;
    std::uint64_t owner = 0;    // tells the texture's owners apart (a texture made again may get its name)
    // Columns instead: the newest at the right edge, moving left; picture column r from the right
    // shows texture column top − r, wrapping (`top` rises by k with k new columns).
    bool newestRight = false;
    int redraw = 0;  // lines next to the new ones that changed too (drawn again from the texture)
};
void addScrollingImage(ImDrawList* list, const ScrollingImage& image, ImVec2 p0, ImVec2 p1);
// For tests and measurement: every scrolling image drawn whole, not moved by a copy.
void setImageScrolling(bool on);
// For tests and measurement: the window pixels that the lists of the frame last rendered drew
// from textures by shading them (images, scrolling images' new lines, pictures not at their own
// size), as against copying; counted each time the lists were drawn.
std::int64_t shadedImagePixels();

// An opaque picture made on the CPU, shown at its own size: uploaded when its version changes
// and copied into the window (on a software rasteriser a memory copy, where a textured quad is
// shaded pixel by pixel). What was drawn under it is hidden (see opaqueArea). Where its
// rectangle is not whole pixels of the framebuffer (a scale other than 1, a place between
// pixels) it is drawn as a stretched image instead.
struct Picture {
    const std::uint8_t* bgra = nullptr;  // width × height pixels of B, G, R, A bytes (the window's
                                         // order), rows top down; alive until the lists are drawn
    int width = 0, height = 0;
    std::uint64_t owner = 0;    // one kept texture per owner (see pictureOwner)
    std::uint64_t version = 0;  // must change whenever the bytes do
};
void addPicture(ImDrawList* list, const Picture& picture, ImVec2 p0);
// Where a picture that fills p0 … p1 (screen points) lies on the framebuffer at `scale` pixels a
// point: the pixels whose centres the rectangle covers, as a stretched image fills them. Made at
// width × height and added at `at`, a picture is copied into the window, not shaded.
struct PicturePlace {
    int x = 0, y = 0;           // its top left pixel
    int width = 0, height = 0;  // zero where the rectangle covers no pixel centre
    ImVec2 at{0, 0};
    float scaleX = 1, scaleY = 1;
    // A point's place in the picture's pixels (from its top left corner).
    double pixelX(double pointX) const { return pointX * scaleX - x; }
    double pixelY(double pointY) const { return pointY * scaleY - y; }
    bool operator==(const PicturePlace& o) const {
        return x == o.x && y == o.y && width == o.width && height == o.height && scaleX == o.scaleX && scaleY == o.scaleY;
    }
};
PicturePlace picturePlace(ImVec2 p0, ImVec2 p1, ImVec2 scale);
// At the framebuffer scale of the frame being built.
PicturePlace picturePlace(ImVec2 p0, ImVec2 p1);
// An ImGui colour as a picture's pixel: its four bytes in memory B, G, R, A.
constexpr std::uint32_t pictureColor(ImU32 c) {
    return (c & 0xFF00FF00u) | ((c & 0xFFu) << 16) | ((c >> 16) & 0xFFu);
}
// A new owner for a picture's texture.
std::uint64_t pictureOwner();

// The framebuffer pixels (left, top, right, bottom; origin top left) that `cmd` covers with
// opaque colour, whatever was drawn there before it (a scrolling image, an opaque fill); false
// for every other command.
bool opaqueArea(const ImDrawData& data, const ImDrawCmd& cmd, int out[4]);

// What the redraw region needs of a command: whether it is one of these draws, a key that
// changes whenever what it draws may (for equal clip rectangles), and the part of the screen
// it may touch (screen points; empty when it draws nothing).
struct PlotCommand {
    std::uint64_t key = 0;
    ImVec4 bounds{0, 0, 0, 0};
};
bool plotCommand(const ImDrawCmd& cmd, PlotCommand* out);

// Frees the GL objects (with the context they were made in current), e.g. before the context goes.
void releasePlotGL();

}  // namespace bm::ImGuiDraw
