// The terrain: frequency runs along x (−1 … 1), time along z (newest row at the front edge
// z = +1), level as height. Drawn indexed: the vertex number is the grid point's, its level comes
// from the grid's level image (terrainLevels), two triangles per grid cell.
layout(binding = 2) uniform sampler2D levelTex;
layout(std140, binding = 1) uniform Waterfall3DUniforms {
    mat4 viewProj; float dbMin; float dbMax; float heightScale; uint writeRow; uint textureHeight; uint historyDepth;
    uint gridCols; uint gridRows; uint activeRows; uint lightMode; float pad1; uint gap0; vec4 cameraEye;
};
out vec3 vWorld;
out vec3 vNormal;
out float vLevel;

// Level 0 … 1 of a grid point, the edge points standing in beyond the edges.
float levelAt(ivec2 g) { return texelFetch(levelTex, clamp(g, ivec2(0), ivec2(gridCols, gridRows) - 1), 0).r; }

void main() {
    int cols1 = int(gridCols) - 1, rows1 = int(gridRows) - 1;
    ivec2 g = ivec2(gl_VertexID % int(gridCols), gl_VertexID / int(gridCols));
    float u = float(g.x) / float(cols1), v = float(g.y) / float(rows1);
    float du = 1.0 / float(cols1), dv = 1.0 / float(rows1);
    float t = levelAt(g);
    vec3 p = vec3(u * 2.0 - 1.0, t * heightScale, 1.0 - 2.0 * v);
    // Slopes from the neighbours: x grows with u, z falls as the rows age.
    float dhdx = (levelAt(g + ivec2(1, 0)) - levelAt(g - ivec2(1, 0))) * heightScale / (4.0 * du);
    float dhdz = (levelAt(g - ivec2(0, 1)) - levelAt(g + ivec2(0, 1))) * heightScale / (4.0 * dv);
    vNormal = normalize(vec3(-dhdx, 1.0, -dhdz));
    vWorld = p;
    vLevel = t;
    gl_Position = viewProj * vec4(p, 1.0);
}
