#pragma once
// The persistence (phosphor) image worked out on the CPU, for a software rasteriser: there the
// phosphorAccumulate kernel costs a pool of compute threads woken every frame for a few
// microseconds of arithmetic, and the glow drawn over the whole pane shades every pixel though
// most of the pane holds none. Here the image is accumulated with the kernel's arithmetic
// (single-precision operations in the same order, so the texels are the same bits, but for a
// glow faded below the normal floats, which is zero here), and the parts of it that can show
// are known.

#include "engine/gpu_uniforms.h"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace bm {

class WorkHelpers;

// One frame of the kernel over `image` (width × height texels, row y = bin y, row-major):
// every texel decays, the bins the trace crosses between a column and the next rise towards
// the target. `trace` holds at least `width` values (missing ones read as the floor of the scale).
void accumulatePhosphor(std::span<float> image, int width, int height, std::span<const float> trace,
                        const PhosphorUniforms& u);

// A block of texels, columns [x0, x1) × bins [y0, y1).
struct TexelBox {
    int x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    bool operator==(const TexelBox&) const = default;
};

// Below this a texel cannot make a pixel of the glow: the fragment program discards a filtered
// value of 0.002 or less, and a filtered value never exceeds the largest texel it reads.
inline constexpr float kGlowVisible = 0.001f;

// The persistence image kept on the CPU with, per strip of columns and bin, whether a texel there
// is above zero. A frame works only where one is or where the trace crosses (elsewhere zero stays
// zero), with accumulatePhosphor's arithmetic (the same bits), and finds the glow boxes of the
// result (as glowBoxes) in the same pass.
class PhosphorAccumulator {
public:
    // A zero image of width × height texels.
    void reset(int width, int height, int stripWidth);
    void accumulate(std::span<const float> trace, const PhosphorUniforms& u);
    std::span<const float> texels() const { return image_; }
    const std::vector<TexelBox>& boxes() const { return boxes_; }
    // Bins [from, to) whose texels the last frame may have changed (none when equal).
    int changedFrom() const { return changedFrom_; }
    int changedTo() const { return changedTo_; }

private:
    std::vector<float> image_;
    std::vector<uint8_t> live_;  // strips × height, row by row
    std::vector<float> lo_, hi_;
    std::vector<TexelBox> boxes_;
    int width_ = 0, height_ = 0, strip_ = 1, strips_ = 0;
    int changedFrom_ = 0, changedTo_ = 0;
};

// Per strip of `stripWidth` columns, the bins holding a texel above kGlowVisible (strips without
// one are left out; neighbouring strips with the same bins are joined).
std::vector<TexelBox> glowBoxes(std::span<const float> image, int width, int height, int stripWidth);

// The pixels of a pane of paneWidth × paneHeight (origin bottom left) whose bilinear samples of
// a texture of texWidth × texHeight may read a texel of `box` (a margin of a texel and a pixel
// on each side).
struct PanePixels {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool operator==(const PanePixels&) const = default;
};
PanePixels pixelsReading(const TexelBox& box, int texWidth, int texHeight, int paneWidth, int paneHeight);

// The pixels reading any of `boxes`, as rectangles that do not overlap (the glow is blended: a
// pixel drawn twice would be brighter): per pixel column the span from the lowest to the highest
// pixel any box needs there, neighbouring columns with the same span joined.
std::vector<PanePixels> glowPixels(std::span<const TexelBox> boxes, int texWidth, int texHeight, int paneWidth,
                                   int paneHeight);

// Boxes apart from each other that cover `rects` (left to right, no column in two, as glowPixels
// gives them), joining neighbours while a box spends little more than the pixels it covers.
std::vector<PanePixels> boundingBoxes(std::span<const PanePixels> rects);

// The pixels of a paneWidth × paneHeight pane outside `boxes` (clipped to the pane), as
// rectangles that do not overlap: the columns between boxes whole, above and below each box in
// its columns. Boxes that share a column (boundingBoxes never gives such) leave the whole pane.
std::vector<PanePixels> paneOutside(std::span<const PanePixels> boxes, int paneWidth, int paneHeight);

// The glow composed over the pane's background on the CPU, as the fragment program draws it
// there: per pixel the persistence image sampled bilinearly at the pixel's centre, discarded at
// 0.002 or less, else its colormap colour at an opacity of 1.5 times the value, blended over the
// background. On a software rasteriser that program costs some ten nanoseconds a pixel, and a
// moving signal lights much of the pane; here a pixel is a multiply-add, a table look-up and a
// select, and the result is copied in.
class GlowComposer {
public:
    // The colormap's 256 RGBA texels, the background's RGBA bytes and the byte order of the
    // pixels composed (BGRA, the window's, or RGBA). The table of colours is made again only when
    // one of them changes.
    void setLook(const std::array<uint8_t, 1024>& colormap, const std::array<uint8_t, 4>& background, bool bgra);
    // The pixels `box` of a paneWidth × paneHeight pane (origin bottom left) reading `image`
    // (texWidth × texHeight texels, row y = bin y) into `out`, (box.x1 − box.x0) pixels a row,
    // rows top first when topDown, else bottom first; each pixel's bytes in the look's order.
    void compose(std::span<const float> image, int texWidth, int texHeight, int paneWidth, int paneHeight,
                 const PanePixels& box, bool topDown, uint32_t* out) const;
    // One pixel's bytes for a sampled value, as compose gives it.
    uint32_t pixelFor(float v) const;
    // Every box composed (as compose), each box's pixels right after the last box's in `out`,
    // which holds their areas; shared among `threads` threads (this one and helpers kept
    // waiting between calls) when the boxes hold enough pixels to be worth it.
    void composeAll(std::span<const float> image, int texWidth, int texHeight, int paneWidth, int paneHeight,
                    std::span<const PanePixels> boxes, bool topDown, uint32_t* out);
    void setThreads(int threads);
    // For tests: eight pixels at a time where the processor can (the default), or one.
    void setVectorised(bool on) { vector_ = on; }

    GlowComposer();
    ~GlowComposer();
    GlowComposer(const GlowComposer&) = delete;
    GlowComposer& operator=(const GlowComposer&) = delete;

private:
    std::unique_ptr<WorkHelpers> helpers_;
    int threads_ = 1;
    bool vector_ = true;
    static constexpr int kSteps = 65536;  // of the value, a 256th of a colormap entry apart
    std::vector<uint32_t> table_;
    std::array<uint8_t, 1024> colormap_{};
    std::array<uint8_t, 4> background_{};
    uint32_t backgroundPixel_ = 0;
    bool bgra_ = false;
};

}  // namespace bm
