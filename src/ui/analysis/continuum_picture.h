#pragma once
// The CONTINUUM chart as a picture: black, its grid, the band under the trace and the trace,
// one pixel column a sample, newest at the right. The columns form a ring, so that a new sample
// changes two columns (its own and its predecessor's, which the joint reaches) and the texture
// takes only those; drawn as one image, the chart costs a software rasteriser its area once
// rather than a quad and an anti-aliased segment per sample. The CPU bytes are the truth.

#include "engine/theme.h"
#include "ui/signal_pages/rgba_texture.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace bm {

class FullContinuumState;

class ContinuumPicture {
public:
    // What the chart is drawn with; a change redraws every column.
    struct Look {
        int columns = 0, rows = 0;  // pixels: the canvas's whole points
        double canvasHeight = 0;    // points (the plot spans y = 4 … canvasHeight − 18)
        float refLevel = 0, scalePerDiv = 0;
        ThemeColor trace, fill;  // fill with its opacity
        bool operator==(const Look&) const = default;
    };
    static constexpr double gridWidth = 0.5, gridOpacity = 0.15, traceWidth = 1.5;

    // Brings the picture up to the history; true when a column changed.
    bool update(const FullContinuumState& state, const Look& look);
    const Look& look() const { return look_; }
    // Row-major RGBA bytes in ring order: screen column columns − 1 (the newest sample) is ring
    // column head(), the one left of it head() − 1 and so on around the ring.
    const std::vector<std::uint8_t>& ring() const { return ring_; }
    int head() const { return head_; }
    // The picture as the screen shows it (tests).
    std::vector<std::uint8_t> screenPixels() const;
    // Bands of rows drawn as images of their own: a band whose columns are all alike (above the
    // trace, or under it once the history spans the chart: the grid and band are level) looks
    // the same whichever column is newest, so a new sample leaves it as it was and only the
    // bands the trace crosses are drawn again. A band's version changes when what it shows may.
    static constexpr int stripRows = 16;
    int strips() const { return static_cast<int>(stripVersion_.size()); }
    bool stripUniform(int strip) const { return uniform_[static_cast<std::size_t>(strip)] != 0; }
    std::uint64_t stripVersion(int strip) const { return stripVersion_[static_cast<std::size_t>(strip)]; }
    // The ring columns changed since the last call, or all of them (`all`).
    struct Changes {
        bool all = false;
        std::vector<int> columns;
    };
    Changes takeChanges();

private:
    void renderAll(const FullContinuumState& s);
    // Draws absolute sample k's column (or the bare grid where no sample of the history is).
    void renderSample(const FullContinuumState& s, std::int64_t k);
    void renderColumn(int ringColumn, const float* prev, const float* value, const float* next);
    // Which bands are alike in every column now; bumps the version of each that may look
    // different (all of them with `all`).
    void settleStrips(bool all);

    Look look_;
    bool valid_ = false;
    std::int64_t added_ = 0, first_ = 0, version_ = 0;  // of the history drawn
    int head_ = 0;
    std::vector<std::uint8_t> ring_;
    std::vector<double> gridCover_;  // per row: the grid's coverage
    std::vector<std::uint64_t> hashes_;  // per band and ring column: its pixels' hash
    std::vector<char> uniform_;
    std::vector<std::uint64_t> uniformHash_, stripVersion_;
    Changes changes_;
};

// The picture on the GPU, taking the changed columns; drawn right-aligned in a rectangle.
class ContinuumTexture {
public:
    // False without GL (then nothing is drawn).
    bool sync(ContinuumPicture& picture);
    // The picture over x0 … x1, y0 … y1 (screen points), newest column at the right, kept
    // between frames and moved left by a copy as samples come in (ImGuiDraw::addScrollingImage):
    // a sample costs its column and the one before it, not the chart.
    void draw(void* drawList, const ContinuumPicture& picture, float x0, float y0, float x1, float y1) const;
    std::vector<std::uint8_t> readScreenOrder() const;  // tests

private:
    std::unique_ptr<signal_pages::RgbaTexture> texture_;
    int columns_ = 0, rows_ = 0, head_ = 0;
    // Columns taken in so far, and what changes when the picture changed otherwise than by new
    // columns at the right and the one before them (then drawn whole).
    std::int64_t taken_ = 0;
    std::uint64_t generation_ = 0;
    std::uint64_t owner_ = nextOwner();
    static std::uint64_t nextOwner();
};

}  // namespace bm
