#pragma once
// The window's picture kept between frames, so that a frame draws only what changed (see
// redraw_region.h). Where the window system keeps the back buffer's contents over a swap (a
// software renderer copies it to the window), the picture is kept there: a copy of the whole
// window would cost a software rasteriser more than the parts it saves. Nothing in the GL or
// window-system interfaces SDL gives us states it, so the first frames after a (re)size test it:
// two distinct probe colours written in a corner pixel before two swaps must be read back after
// them, in one of a few rounds. Otherwise the picture is kept in an offscreen colour buffer and
// copied whole to the window each frame (cheap on a GPU; on a software rasteriser it costs more
// than the rest of the frame). Needs the window's GL context current.

#include "ui/imgui/redraw_region.h"

#include <array>
#include <span>

namespace bm::ImGuiDraw {

class WindowBuffer {
public:
    enum class Target { probing, backBuffer, offscreen };

    WindowBuffer() = default;
    ~WindowBuffer();
    WindowBuffer(const WindowBuffer&) = delete;
    WindowBuffer& operator=(const WindowBuffer&) = delete;

    // Starts a frame of width × height pixels and binds where it is drawn. `contentsLost`: the
    // last frame's picture is not there, so the whole window must be drawn.
    void begin(int width, int height, bool* contentsLost);
    // Fills the rectangles with an opaque colour.
    void clear(std::span<const PixelRect> rects, const std::array<float, 3>& rgb);
    // Copies rectangles of this frame's picture into another framebuffer at the same place.
    void copyTo(unsigned framebuffer, std::span<const PixelRect> rects) const;
    // Binds where the picture is kept (for drawing or reading back).
    void bind() const;
    // Ends the frame's drawing: the picture is in the window's back buffer (ready for the
    // swap and for reading back), which is bound.
    void present();

    Target target() const { return target_; }
    // For tests and for platforms known not to keep the back buffer: always the offscreen buffer.
    void useOffscreenOnly() { offscreenOnly_ = true; }

private:
    void releaseOffscreen();
    bool makeOffscreen();
    Target target_ = Target::probing;
    bool offscreenOnly_ = false;
    int probesPassed_ = 0;
    int failedRounds_ = 0;
    std::array<unsigned char, 3> probe_{};
    unsigned fbo_ = 0, color_ = 0;
    int width_ = 0, height_ = 0;
};

}  // namespace bm::ImGuiDraw
