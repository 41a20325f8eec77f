#pragma once
// The persistence (phosphor) image worked out on the CPU, for a software rasteriser: there the
// phosphorAccumulate kernel costs a pool of compute threads woken every frame for a few
// microseconds of arithmetic, and the glow drawn over the whole pane shades every pixel though
// most of the pane holds none. Here the image is accumulated with the kernel's arithmetic
// (single-precision operations in the same order, so the texels are the same bits, but for a
// glow faded below the normal floats, which is zero here), and the parts of it that can show
// are known.

#include "engine/gpu_uniforms.h"

#include <cstdint>
#include <span>
#include <vector>

namespace bm {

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

}  // namespace bm
