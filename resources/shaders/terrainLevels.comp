// Level 0 … 1 of each grid point of the terrain or the dome, once per frame, for terrainNormals
// and the vertex stages to read. A grid point stands for the texels and history rows nearer to it than to the next
// point: it takes their highest level, so a carrier narrower than the mesh spacing keeps its
// height when the mesh is coarser than the texture. The points need not stand at equal steps:
// u of each column, then v of each row, then each row's column step, are in meshPoints.
layout(local_size_x = 16, local_size_y = 16) in;
layout(binding = 0) uniform sampler2D waterfallTex;
layout(r32f, binding = 0) uniform writeonly image2D levels;
layout(std140, binding = 1) uniform TerrainLevelsUniforms {
    float dbMin; float dbMax; uint writeRow; uint textureHeight; uint historyDepth; uint gridCols; uint gridRows;
    uint activeRows; uint colDivisions; uint rowDivisions; uint wrapCols; float heightScale; float poleRad;
    uint pad0; uint pad1; uint pad2;
};

layout(std430, binding = 2) readonly buffer MeshPoints { float meshPoints[]; };

// u of column c (−n ≤ c < 2n; −4 ≤ c ≤ n + 3 on an open grid); beyond the ends the ring goes on
// around, an open edge's steps mirror. (No integer division here or below: a software
// rasteriser does it lane by lane.)
float columnU(int c) {
    int n = int(gridCols);
    if (wrapCols != 0u) {
        if (c < 0) return meshPoints[c + n] - 1.0;
        if (c >= n) return meshPoints[c - n] + 1.0;
        return meshPoints[c];
    }
    if (c < 0) return 2.0 * meshPoints[0] - meshPoints[-c];
    if (c >= n) return 2.0 * meshPoints[n - 1] - meshPoints[2 * (n - 1) - c];
    return meshPoints[c];
}

float rowV(int r) {
    int n = int(gridRows), at = int(gridCols);
    if (r < 0) return 2.0 * meshPoints[at] - meshPoints[at + 1];
    if (r >= n) return 2.0 * meshPoints[at + n - 1] - meshPoints[at + n - 2];
    return meshPoints[at + r];
}

// The columns beside column c in row r: a row may use only every k-th column (k = 1, 2, 4 …,
// after the rows' v in meshPoints), and then a point stands for its wider span. Around the ring
// column 0's left neighbour is the ring's last used column and the right one past the end is n;
// an open row always ends at column n − 1, and beyond either end the step mirrors.
ivec2 besideColumns(int c, int r) {
    int n = int(gridCols);
    int k = max(int(meshPoints[n + int(gridRows) + r]), 1);
    int lastStep = (n - 1) - ((n - 1) & (k - 1));
    if (wrapCols != 0u) return ivec2(c == 0 ? lastStep - n : c - k, min(c + k, n));
    if (c != n - 1) return ivec2(c - k, min(c + k, n - 1));
    int left = lastStep == c ? c - k : lastStep;
    return ivec2(left, 2 * c - left);
}

// The whole sample numbers k with from ≤ k < to (halfway to the neighbours on each side); the
// nearest one to the centre when that holds none.
ivec2 span(float from, float centre, float to) {
    int first = int(ceil(from));
    int last = int(ceil(to)) - 1;
    if (last < first) first = last = int(floor(centre));
    return ivec2(first, last);
}

void main() {
    ivec2 g = ivec2(gl_GlobalInvocationID.xy);
    if (g.x >= int(gridCols) || g.y >= int(gridRows)) return;
    int w = textureSize(waterfallTex, 0).x;
    float u = columnU(g.x), v = rowV(g.y);
    float fw = float(w);
    ivec2 beside = besideColumns(g.x, g.y);
    ivec2 cols = span(0.5 * (columnU(beside.x) + u) * fw, u * fw, 0.5 * (u + columnU(beside.y)) * fw);
    float depth1 = float(historyDepth - 1u);
    ivec2 ages = span(0.5 * (rowV(g.y - 1) + v) * depth1 + 0.5, v * depth1 + 0.5, 0.5 * (v + rowV(g.y + 1)) * depth1 + 0.5);
    ages = clamp(ages, 0, int(min(historyDepth, textureHeight)) - 1);
    float db = -1e30;
    bool any = false;
    for (int age = ages.x; age <= ages.y; ++age) {
        if (age >= int(activeRows)) break;
        // Ages stay within the texture: one turn back around it at most.
        int row = int(writeRow) - 1 - age;
        if (row < 0) row += int(textureHeight);
        for (int c = cols.x; c <= cols.y; ++c) {
            int col = wrapCols != 0u ? (c < 0 ? c + w : (c >= w ? c - w : c)) : clamp(c, 0, w - 1);
            db = max(db, texelFetch(waterfallTex, ivec2(col, row), 0).r);
            any = true;
        }
    }
    float level = any ? clamp((db - dbMin) / max(dbMax - dbMin, 1e-6), 0.0, 1.0) : 0.0;
    imageStore(levels, g, vec4(level));
}
