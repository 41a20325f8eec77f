// The terrain: two triangles per grid cell, made from the vertex number. Frequency runs along
// x (−1 … 1), time along z (newest row at the front edge z = +1), level as height.
layout(binding = 0) uniform sampler2D waterfallTex;
layout(std140, binding = 1) uniform Waterfall3DUniforms {
    mat4 viewProj; float dbMin; float dbMax; float heightScale; uint writeRow; uint textureHeight; uint historyDepth;
    uint gridCols; uint gridRows; uint activeRows; uint lightMode; float pad1; uint gap0; vec4 cameraEye;
};
out vec3 vWorld;
out vec3 vNormal;
out float vLevel;

// Level 0 … 1 of the history row `age` (0 newest) at u (0 … 1 across the span); 0 without data.
float levelAt(float u, int age) {
    age = clamp(age, 0, int(historyDepth) - 1);
    if (age >= int(activeRows)) return 0.0;
    int w = textureSize(waterfallTex, 0).x;
    int col = clamp(int(clamp(u, 0.0, 1.0) * float(w)), 0, w - 1);
    int row = (int(writeRow) - 1 - age) % int(textureHeight);
    if (row < 0) row += int(textureHeight);
    float db = texelFetch(waterfallTex, ivec2(col, row), 0).r;
    return clamp((db - dbMin) / max(dbMax - dbMin, 1e-6), 0.0, 1.0);
}

int ageOf(float v) { return int(v * float(historyDepth - 1u) + 0.5); }

void main() {
    const ivec2 corners[6] = ivec2[](ivec2(0, 0), ivec2(1, 0), ivec2(0, 1), ivec2(0, 1), ivec2(1, 0), ivec2(1, 1));
    int cols1 = int(gridCols) - 1, rows1 = int(gridRows) - 1;
    int cell = gl_VertexID / 6;
    ivec2 g = ivec2(cell % cols1, cell / cols1) + corners[gl_VertexID % 6];
    float u = float(g.x) / float(cols1), v = float(g.y) / float(rows1);
    float du = 1.0 / float(cols1), dv = 1.0 / float(rows1);
    float t = levelAt(u, ageOf(v));
    vec3 p = vec3(u * 2.0 - 1.0, t * heightScale, 1.0 - 2.0 * v);
    // Slopes from the neighbours: x grows with u, z falls as the rows age.
    float dhdx = (levelAt(u + du, ageOf(v)) - levelAt(u - du, ageOf(v))) * heightScale / (4.0 * du);
    float dhdz = (levelAt(u, ageOf(max(v - dv, 0.0))) - levelAt(u, ageOf(min(v + dv, 1.0)))) * heightScale / (4.0 * dv);
    vNormal = normalize(vec3(-dhdx, 1.0, -dhdz));
    vWorld = p;
    vLevel = t;
    gl_Position = viewProj * vec4(p, 1.0);
}
