// The dome: frequency around the ring (centre at θ = 0 on +z, the seam at θ = π), time from the
// equator (newest) up to the pole opening (oldest), level as radial relief. Drawn indexed: the
// vertex number is the grid point's, its level comes from the grid's level image
// (terrainLevels); the columns close around the ring.
layout(binding = 2) uniform sampler2D levelTex;
layout(std140, binding = 1) uniform SphericalWFUniforms {
    mat4 viewProj; float dbMin; float dbMax; float heightScale; float poleRad; float farAlpha; uint writeRow;
    uint textureHeight; uint historyDepth; uint gridCols; uint gridRows; uint activeRows; uint lightMode; uint sideMode;
    float pad0; float pad1; float pad2; vec4 cameraEye;
};
out vec3 vWorld;
out vec3 vNormal;
out float vLevel;

const float PI = 3.14159265;

// Level 0 … 1 of a grid point: around the ring the columns wrap, beyond the equator and the
// opening the edge rows stand in.
float levelAt(ivec2 g) {
    int cols = int(gridCols);
    g.x = ((g.x % cols) + cols) % cols;
    g.y = clamp(g.y, 0, int(gridRows) - 1);
    return texelFetch(levelTex, g, 0).r;
}

vec3 surface(ivec2 g) {
    float u = float(g.x) / float(gridCols), v = float(clamp(g.y, 0, int(gridRows) - 1)) / float(gridRows - 1u);
    float theta = 2.0 * PI * (u - 0.5);
    float phi = v * (0.5 * PI - poleRad);
    float r = 1.0 + levelAt(g) * heightScale;
    return r * vec3(cos(phi) * sin(theta), sin(phi), cos(phi) * cos(theta));
}

void main() {
    ivec2 g = ivec2(gl_VertexID % int(gridCols), gl_VertexID / int(gridCols));
    vec3 p = surface(g);
    vec3 along = surface(g + ivec2(1, 0)) - surface(g - ivec2(1, 0));
    vec3 up = surface(g + ivec2(0, 1)) - surface(g - ivec2(0, 1));
    vec3 n = cross(along, up);
    if (dot(n, p) < 0.0) n = -n;
    vNormal = length(n) > 0.0 ? normalize(n) : normalize(p);
    vWorld = p;
    vLevel = levelAt(g);
    gl_Position = viewProj * vec4(p, 1.0);
}
