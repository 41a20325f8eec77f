// The terrain: frequency runs along x (−1 … 1), time along z (newest row at the front edge
// z = +1), level as height. Drawn indexed: the vertex number is the grid point's, whose normal,
// position and level come from the grid's surface and position images (terrainLevels,
// terrainNormals).
layout(binding = 2) uniform sampler2D surfaceTex;
layout(binding = 3) uniform sampler2D positionTex;
layout(std140, binding = 1) uniform Waterfall3DUniforms {
    mat4 viewProj; float dbMin; float dbMax; float heightScale; uint writeRow; uint textureHeight; uint historyDepth;
    uint gridCols; uint gridRows; uint activeRows; uint lightMode; float pad1; uint gap0; vec4 cameraEye;
};
out vec3 vWorld;
out vec3 vNormal;
out float vLevel;

void main() {
    // Row and column without integer division (a software rasteriser divides lane by lane);
    // exact for vertex numbers far beyond the largest grid.
    int row = int((float(gl_VertexID) + 0.5) / float(gridCols));
    ivec2 g = ivec2(gl_VertexID - row * int(gridCols), row);
    vec4 p = texelFetch(positionTex, g, 0);
    vNormal = texelFetch(surfaceTex, g, 0).xyz;
    vWorld = p.xyz;
    vLevel = p.w;
    gl_Position = viewProj * vec4(p.xyz, 1.0);
}
