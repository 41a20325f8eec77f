#pragma once
// The levels, normals and positions of a terrain or dome mesh worked out on the CPU, for a
// software rasteriser: there the terrainLevels and terrainNormals kernels cost a pool of compute
// threads a third of the process's time on a 3-D page, for arithmetic that takes a fraction of
// that in plain loops. The rules are the kernels' (the same spans, neighbours and formulas); the
// results agree with theirs to float rounding.

#include "engine/gpu_uniforms.h"

#include <span>
#include <vector>

namespace bm {

// The waterfall's rows as the texture holds them: `rows` rows of `width` dB values, row-major.
struct WaterfallHistory {
    std::span<const float> texels;
    int width = 0, rows = 0;
};

// Per grid point (row-major, gridCols × gridRows), four floats each: the normal and the level
// (the kernels' surface image) and the position and the level (their position image).
struct TerrainMeshImages {
    std::vector<float> surface, positions;
};

// `points`: u of each column, v of each row, then each row's column step, as the kernels read
// them (gridCols + 2 × gridRows values).
void workTerrainMesh(const TerrainLevelsUniforms& u, std::span<const float> points, const WaterfallHistory& history,
                     TerrainMeshImages& out);

}  // namespace bm
