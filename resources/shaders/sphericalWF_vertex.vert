// The dome: frequency around the ring (centre at θ = 0 on +z, the seam at θ = π), time from the
// equator (newest) up to the pole opening (oldest), level as radial relief. Drawn indexed: the
// vertex number is the grid point's, whose normal, position and level come from the grid's
// surface and position images (terrainLevels, terrainNormals); the columns close around the ring.
layout(binding = 2) uniform sampler2D surfaceTex;
layout(binding = 3) uniform sampler2D positionTex;
layout(std140, binding = 1) uniform SphericalWFUniforms {
    mat4 viewProj; float dbMin; float dbMax; float heightScale; float poleRad; float farAlpha; uint writeRow;
    uint textureHeight; uint historyDepth; uint gridCols; uint gridRows; uint activeRows; uint lightMode; uint sideMode;
    float pad0; float pad1; float pad2; vec4 cameraEye;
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
