// The demodulator passband's two edges as dots on the front edge of the floor.
layout(std140, binding = 1) uniform Floor3DUniforms {
    mat4 viewProj; vec4 color; float xMin; float xMax; uint divisions; float yOffset; float pointSize;
};
out vec4 vColor;
void main() {
    float x = gl_VertexID == 0 ? xMin : xMax;
    vColor = color;
    gl_Position = viewProj * vec4(x, yOffset, 1.0, 1.0);
    gl_PointSize = pointSize;
}
