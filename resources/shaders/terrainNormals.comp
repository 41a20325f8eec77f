// Each grid point's normal beside its level (xyz normal, w level), from the neighbours' levels,
// once per frame: the vertex stages then read one texel a point. On the terrain frequency runs
// along x, time along z and level is height; on the dome frequency goes around the ring
// (wrapCols), time from the equator up to the opening and level is radial relief.
layout(local_size_x = 16, local_size_y = 16) in;
layout(r32f, binding = 0) uniform readonly image2D levels;
layout(rgba32f, binding = 1) uniform writeonly image2D surfaceOut;
layout(std140, binding = 1) uniform TerrainLevelsUniforms {
    float dbMin; float dbMax; uint writeRow; uint textureHeight; uint historyDepth; uint gridCols; uint gridRows;
    uint activeRows; uint colDivisions; uint rowDivisions; uint wrapCols; float heightScale; float poleRad;
    uint pad0; uint pad1; uint pad2;
};

const float PI = 3.14159265;

// Beyond the edges the edge points stand in; around the ring the columns wrap.
float levelAt(ivec2 g) {
    int cols = int(gridCols);
    g.x = wrapCols != 0u ? ((g.x % cols) + cols) % cols : clamp(g.x, 0, cols - 1);
    g.y = clamp(g.y, 0, int(gridRows) - 1);
    return imageLoad(levels, g).r;
}

vec3 domePoint(ivec2 g) {
    float u = float(g.x) / float(colDivisions), v = float(clamp(g.y, 0, int(gridRows) - 1)) / float(rowDivisions);
    float theta = 2.0 * PI * (u - 0.5);
    float phi = v * (0.5 * PI - poleRad);
    float r = 1.0 + levelAt(g) * heightScale;
    return r * vec3(cos(phi) * sin(theta), sin(phi), cos(phi) * cos(theta));
}

void main() {
    ivec2 g = ivec2(gl_GlobalInvocationID.xy);
    if (g.x >= int(gridCols) || g.y >= int(gridRows)) return;
    vec3 n;
    if (wrapCols != 0u) {
        vec3 p = domePoint(g);
        vec3 along = domePoint(g + ivec2(1, 0)) - domePoint(g - ivec2(1, 0));
        vec3 up = domePoint(g + ivec2(0, 1)) - domePoint(g - ivec2(0, 1));
        n = cross(along, up);
        if (dot(n, p) < 0.0) n = -n;
        n = length(n) > 0.0 ? normalize(n) : normalize(p);
    } else {
        // Slopes from the neighbours: x grows with u, z falls as the rows age.
        float du = 1.0 / float(colDivisions), dv = 1.0 / float(rowDivisions);
        float dhdx = (levelAt(g + ivec2(1, 0)) - levelAt(g - ivec2(1, 0))) * heightScale / (4.0 * du);
        float dhdz = (levelAt(g - ivec2(0, 1)) - levelAt(g + ivec2(0, 1))) * heightScale / (4.0 * dv);
        n = normalize(vec3(-dhdx, 1.0, -dhdz));
    }
    imageStore(surfaceOut, g, vec4(n, levelAt(g)));
}
