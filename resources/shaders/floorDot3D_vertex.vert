// The frequency divisions as dots along the front edge of the floor; the centre one red.
layout(std140, binding = 1) uniform Floor3DUniforms {
    mat4 viewProj; vec4 color; float xMin; float xMax; uint divisions; float yOffset; float pointSize;
};
out vec4 vColor;
void main() {
    int i = gl_VertexID;
    float x = divisions > 0u ? float(i) / float(divisions) * 2.0 - 1.0 : -1.0;
    vColor = i == int(divisions / 2u) ? vec4(1.0, 0.45, 0.45, 1.0) : vec4(1.0, 1.0, 1.0, 0.65);
    gl_Position = viewProj * vec4(x, yOffset, 1.0, 1.0);
    gl_PointSize = pointSize;
}
