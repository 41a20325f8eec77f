// The dome: frequency around the ring (centre at θ = 0 on +z, the seam at θ = π), time from the
// equator (newest) up to the pole opening (oldest), level as radial relief. Two triangles per
// grid cell from the vertex number; the columns close around the ring.
layout(binding = 0) uniform sampler2D waterfallTex;
layout(std140, binding = 1) uniform SphericalWFUniforms {
    mat4 viewProj; float dbMin; float dbMax; float heightScale; float poleRad; float farAlpha; uint writeRow;
    uint textureHeight; uint historyDepth; uint gridCols; uint gridRows; uint activeRows; uint lightMode; uint sideMode;
    float pad0; float pad1; float pad2; vec4 cameraEye;
};
out vec3 vWorld;
out vec3 vNormal;
out float vLevel;

const float PI = 3.14159265;

float levelAt(float u, float v) {
    int age = clamp(int(v * float(historyDepth - 1u) + 0.5), 0, int(historyDepth) - 1);
    if (age >= int(activeRows)) return 0.0;
    int w = textureSize(waterfallTex, 0).x;
    int col = clamp(int(fract(u) * float(w)), 0, w - 1);
    int row = (int(writeRow) - 1 - age) % int(textureHeight);
    if (row < 0) row += int(textureHeight);
    float db = texelFetch(waterfallTex, ivec2(col, row), 0).r;
    return clamp((db - dbMin) / max(dbMax - dbMin, 1e-6), 0.0, 1.0);
}

vec3 surface(float u, float v) {
    float theta = 2.0 * PI * (u - 0.5);
    float phi = v * (0.5 * PI - poleRad);
    float r = 1.0 + levelAt(u, v) * heightScale;
    return r * vec3(cos(phi) * sin(theta), sin(phi), cos(phi) * cos(theta));
}

void main() {
    const ivec2 corners[6] = ivec2[](ivec2(0, 0), ivec2(1, 0), ivec2(0, 1), ivec2(0, 1), ivec2(1, 0), ivec2(1, 1));
    int cols = int(gridCols), rows1 = int(gridRows) - 1;
    int cell = gl_VertexID / 6;
    ivec2 g = ivec2(cell % cols, cell / cols) + corners[gl_VertexID % 6];
    float u = float(g.x) / float(cols), v = float(g.y) / float(rows1);
    float du = 1.0 / float(cols), dv = 1.0 / float(rows1);
    vec3 p = surface(u, v);
    vec3 along = surface(u + du, v) - surface(u - du, v);
    vec3 up = surface(u, min(v + dv, 1.0)) - surface(u, max(v - dv, 0.0));
    vec3 n = cross(along, up);
    if (dot(n, p) < 0.0) n = -n;
    vNormal = length(n) > 0.0 ? normalize(n) : normalize(p);
    vWorld = p;
    vLevel = levelAt(u, v);
    gl_Position = viewProj * vec4(p, 1.0);
}
