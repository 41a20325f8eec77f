layout(std430, binding = 0) readonly buffer Trace { float db[]; };
layout(std140, binding = 1) uniform SpectrumUniforms {
    vec2 viewportSize; float dbMin; float dbMax; uint pointCount; vec4 lineColor; float centerLineX; uint colorFlags;
};
out vec4 vColor;
out float vHeight;   // 0 at the bottom edge, 1 at the top of the view
void main() {
    uint i = uint(gl_VertexID) / 2u;
    bool top = (gl_VertexID & 1) == 1;
    float x = pointCount > 1u ? -1.0 + 2.0 * float(i) / float(pointCount - 1u) : 0.0;
    float t = clamp((db[i] - dbMin) / max(dbMax - dbMin, 1e-6), 0.0, 1.0);
    float y = top ? 2.0 * t - 1.0 : -1.0;
    gl_Position = vec4(x, y, 0.0, 1.0);
    vHeight = y * 0.5 + 0.5;
    vColor = lineColor;
}
