// The dome: frequency around the ring (centre at θ = 0 on +z, the seam at θ = π), time from the
// equator (newest) up to the pole opening (oldest), level as radial relief. Drawn indexed: the
// vertex number is the grid point's, whose normal and level come from the grid's surface image
// (terrainLevels, terrainNormals); the columns close around the ring.
layout(binding = 2) uniform sampler2D surfaceTex;
layout(std140, binding = 1) uniform SphericalWFUniforms {
    mat4 viewProj; float dbMin; float dbMax; float heightScale; float poleRad; float farAlpha; uint writeRow;
    uint textureHeight; uint historyDepth; uint gridCols; uint gridRows; uint activeRows; uint lightMode; uint sideMode;
    float pad0; float pad1; float pad2; vec4 cameraEye;
};
out vec3 vWorld;
out vec3 vNormal;
out float vLevel;

const float PI = 3.14159265;

void main() {
    ivec2 g = ivec2(gl_VertexID % int(gridCols), gl_VertexID / int(gridCols));
    vec4 s = texelFetch(surfaceTex, g, 0);
    float u = float(g.x) / float(gridCols), v = float(g.y) / float(gridRows - 1u);
    float theta = 2.0 * PI * (u - 0.5);
    float phi = v * (0.5 * PI - poleRad);
    vec3 p = (1.0 + s.w * heightScale) * vec3(cos(phi) * sin(theta), sin(phi), cos(phi) * cos(theta));
    vNormal = s.xyz;
    vWorld = p;
    vLevel = s.w;
    gl_Position = viewProj * vec4(p, 1.0);
}
