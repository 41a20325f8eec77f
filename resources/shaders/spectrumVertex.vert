layout(std430, binding = 0) readonly buffer Trace { float db[]; };
layout(std140, binding = 1) uniform SpectrumUniforms {
    vec2 viewportSize; float dbMin; float dbMax; uint pointCount; vec4 lineColor; float centerLineX; uint colorFlags;
};
out vec4 vColor;
void main() {
    uint i = uint(gl_VertexID);
    // The middle of the point's share of the pane, where its frequency lies on the axis; the
    // end points on the pane's edges (DisplayPoints::drawnX).
    float x = i == 0u ? -1.0 : i + 1u >= pointCount ? 1.0 : -1.0 + (2.0 * float(i) + 1.0) / float(pointCount);
    float t = (db[i] - dbMin) / max(dbMax - dbMin, 1e-6);
    gl_Position = vec4(x, clamp(2.0 * t - 1.0, -1.0, 1.0), 0.0, 1.0);
    vColor = (colorFlags & 1u) != 0u ? vec4(colormapAt(t).rgb, lineColor.a) : lineColor;
}
