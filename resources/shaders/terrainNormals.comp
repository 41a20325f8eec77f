// Each grid point's normal beside its level (xyz normal, w level), from the neighbours' levels,
// and its position (xyz, w level), once per frame: the vertex stages then read two texels a
// point. On the terrain frequency runs along x, time along z and level is height; on the dome
// frequency goes around the ring (wrapCols), time from the equator up to the opening and level
// is radial relief. u of each column, v of each row and each row's column step are in meshPoints.
layout(local_size_x = 16, local_size_y = 16) in;
layout(r32f, binding = 0) uniform readonly image2D levels;
layout(rgba32f, binding = 1) uniform writeonly image2D surfaceOut;
layout(rgba32f, binding = 2) uniform writeonly image2D positionsOut;
layout(std430, binding = 2) readonly buffer MeshPoints { float meshPoints[]; };
layout(std140, binding = 1) uniform TerrainLevelsUniforms {
    float dbMin; float dbMax; uint writeRow; uint textureHeight; uint historyDepth; uint gridCols; uint gridRows;
    uint activeRows; uint colDivisions; uint rowDivisions; uint wrapCols; float heightScale; float poleRad;
    uint pad0; uint pad1; uint pad2;
};

const float PI = 3.14159265;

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

// Beyond the edges the edge points stand in; around the ring the columns wrap.
float levelAt(ivec2 g) {
    int cols = int(gridCols);
    g.x = wrapCols != 0u ? (g.x < 0 ? g.x + cols : (g.x >= cols ? g.x - cols : g.x)) : clamp(g.x, 0, cols - 1);
    g.y = clamp(g.y, 0, int(gridRows) - 1);
    return imageLoad(levels, g).r;
}

vec3 domePoint(ivec2 g) {
    float u = columnU(g.x), v = rowV(clamp(g.y, 0, int(gridRows) - 1));
    float theta = 2.0 * PI * (u - 0.5);
    float phi = v * (0.5 * PI - poleRad);
    float r = 1.0 + levelAt(g) * heightScale;
    return r * vec3(cos(phi) * sin(theta), sin(phi), cos(phi) * cos(theta));
}

void main() {
    ivec2 g = ivec2(gl_GlobalInvocationID.xy);
    if (g.x >= int(gridCols) || g.y >= int(gridRows)) return;
    vec3 n, p;
    if (wrapCols != 0u) {
        p = domePoint(g);
        ivec2 beside = besideColumns(g.x, g.y);
        vec3 along = domePoint(ivec2(beside.y, g.y)) - domePoint(ivec2(beside.x, g.y));
        vec3 up = domePoint(g + ivec2(0, 1)) - domePoint(g - ivec2(0, 1));
        n = cross(along, up);
        if (dot(n, p) < 0.0) n = -n;
        n = length(n) > 0.0 ? normalize(n) : normalize(p);
    } else {
        // Slopes from the neighbours: x grows with u (x = 2u − 1), z falls as the rows age
        // (z = 1 − 2v); an edge point takes half the step to its one neighbour.
        ivec2 beside = besideColumns(g.x, g.y);
        float dx = 2.0 * (columnU(beside.y) - columnU(beside.x)), dz = 2.0 * (rowV(g.y + 1) - rowV(g.y - 1));
        float dhdx = (levelAt(ivec2(beside.y, g.y)) - levelAt(ivec2(beside.x, g.y))) * heightScale / dx;
        float dhdz = (levelAt(g - ivec2(0, 1)) - levelAt(g + ivec2(0, 1))) * heightScale / dz;
        n = normalize(vec3(-dhdx, 1.0, -dhdz));
        p = vec3(columnU(g.x) * 2.0 - 1.0, levelAt(g) * heightScale, 1.0 - 2.0 * rowV(g.y));
    }
    imageStore(surfaceOut, g, vec4(n, levelAt(g)));
    imageStore(positionsOut, g, vec4(p, levelAt(g)));
}
