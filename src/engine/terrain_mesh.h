#pragma once
// The levels, normals and positions of a terrain or dome mesh worked out on the CPU, for a
// software rasteriser: there the terrainLevels and terrainNormals kernels cost a pool of compute
// threads a third of the process's time on a 3-D page, for arithmetic that takes a fraction of
// that in plain loops. The rules are the kernels' (the same spans, neighbours and formulas); the
// results agree with theirs to float rounding.

#include "engine/gpu_uniforms.h"

#include <array>
#include <span>
#include <vector>

namespace bm {

// The waterfall's rows as the texture holds them: `rows` rows of `width` dB values, row-major.
struct WaterfallHistory {
    std::span<const float> texels;
    int width = 0, rows = 0;
};

// What the columns of the rows on one column step read: each column's neighbours (wrapped
// around the ring or held at an open edge), the x distance between them, and the runs of texel
// columns (first, last) its level is the highest of, column x's being runs[runsOf[x] … runsOf[x + 1]).
// A column of one run reads the highest texel of two windows of 2^j texels that cover it, at
// `from` and `to` in the row's window maxima (levels 0 … `levels`); the others (inTurn) their
// runs texel by texel.
struct TerrainStepColumns {
    int step = 0;
    std::vector<int> left, right;
    std::vector<float> dx;
    std::array<int, 2> inner{};  // the columns whose neighbours stand `step` to either side
    std::vector<int> runsOf;
    std::vector<std::array<int, 2>> runs;
    std::vector<int> from, to, inTurn;
    int levels = 0;
};

// Per grid point (row-major, gridCols × gridRows), four floats each: the normal and the level
// (the kernels' surface image) and the position and the level (their position image). `work`
// holds what a call works with, kept so that the next one (every frame while the waterfall
// scrolls) allocates nothing.
struct TerrainMeshImages {
    std::vector<float> surface, positions;
    struct Work {
        std::vector<float> level, rowMax, u, v, x, across, sinT, cosT, point;
        std::vector<const float*> ages;  // a grid row's history rows
        std::vector<TerrainStepColumns> steps;  // the first `stepsUsed` are this call's
        size_t stepsUsed = 0;
        std::vector<int> rowSteps;  // each row's entry in steps
    } work;
};

// `points`: u of each column, v of each row, then each row's column step, as the kernels read
// them (gridCols + 2 × gridRows values).
void workTerrainMesh(const TerrainLevelsUniforms& u, std::span<const float> points, const WaterfallHistory& history,
                     TerrainMeshImages& out);

}  // namespace bm
