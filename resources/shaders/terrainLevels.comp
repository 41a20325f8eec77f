// Level 0 … 1 of each grid point of the terrain or the dome, once per frame, for terrainNormals
// and the vertex stages to read. A grid point stands for the texels and history rows nearer to it than to the next
// point: it takes their highest level, so a carrier narrower than the mesh spacing keeps its
// height when the mesh is coarser than the texture.
layout(local_size_x = 16, local_size_y = 16) in;
layout(binding = 0) uniform sampler2D waterfallTex;
layout(r32f, binding = 0) uniform writeonly image2D levels;
layout(std140, binding = 1) uniform TerrainLevelsUniforms {
    float dbMin; float dbMax; uint writeRow; uint textureHeight; uint historyDepth; uint gridCols; uint gridRows;
    uint activeRows; uint colDivisions; uint rowDivisions; uint wrapCols; float heightScale; float poleRad;
    uint pad0; uint pad1; uint pad2;
};

// The whole sample numbers k with centre − step/2 ≤ k < centre + step/2; the nearest one when
// the step is below one sample.
ivec2 span(float centre, float step) {
    int first = int(ceil(centre - 0.5 * step));
    int last = int(ceil(centre + 0.5 * step)) - 1;
    if (last < first) first = last = int(floor(centre));
    return ivec2(first, last);
}

void main() {
    ivec2 g = ivec2(gl_GlobalInvocationID.xy);
    if (g.x >= int(gridCols) || g.y >= int(gridRows)) return;
    int w = textureSize(waterfallTex, 0).x;
    float u = float(g.x) / float(colDivisions);
    float v = float(g.y) / float(rowDivisions);
    ivec2 cols = span(u * float(w), float(w) / float(colDivisions));
    float depth1 = float(historyDepth - 1u);
    ivec2 ages = span(v * depth1 + 0.5, depth1 / float(rowDivisions));
    ages = clamp(ages, 0, int(historyDepth) - 1);
    float db = -1e30;
    bool any = false;
    for (int age = ages.x; age <= ages.y; ++age) {
        if (age >= int(activeRows)) break;
        int row = (int(writeRow) - 1 - age) % int(textureHeight);
        if (row < 0) row += int(textureHeight);
        for (int c = cols.x; c <= cols.y; ++c) {
            int col = wrapCols != 0u ? ((c % w) + w) % w : clamp(c, 0, w - 1);
            db = max(db, texelFetch(waterfallTex, ivec2(col, row), 0).r);
            any = true;
        }
    }
    float level = any ? clamp((db - dbMin) / max(dbMax - dbMin, 1e-6), 0.0, 1.0) : 0.0;
    imageStore(levels, g, vec4(level));
}
