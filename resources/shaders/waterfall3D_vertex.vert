// The terrain: frequency runs along x (−1 … 1), time along z (newest row at the front edge
// z = +1), level as height. Drawn indexed: the vertex number is the grid point's, whose normal
// and level come from the grid's surface image (terrainLevels, terrainNormals).
layout(binding = 2) uniform sampler2D surfaceTex;
layout(std140, binding = 1) uniform Waterfall3DUniforms {
    mat4 viewProj; float dbMin; float dbMax; float heightScale; uint writeRow; uint textureHeight; uint historyDepth;
    uint gridCols; uint gridRows; uint activeRows; uint lightMode; float pad1; uint gap0; vec4 cameraEye;
};
out vec3 vWorld;
out vec3 vNormal;
out float vLevel;

void main() {
    ivec2 g = ivec2(gl_VertexID % int(gridCols), gl_VertexID / int(gridCols));
    float u = float(g.x) / float(gridCols - 1u), v = float(g.y) / float(gridRows - 1u);
    vec4 s = texelFetch(surfaceTex, g, 0);
    vec3 p = vec3(u * 2.0 - 1.0, s.w * heightScale, 1.0 - 2.0 * v);
    vNormal = s.xyz;
    vWorld = p;
    vLevel = s.w;
    gl_Position = viewProj * vec4(p, 1.0);
}
