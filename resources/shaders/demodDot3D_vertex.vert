// The demodulator passband's two edges as dots on the front edge of the floor.
layout(std140, binding = 1) uniform Floor3DUniforms {
    mat4 viewProj; vec4 color; float xMin; float xMax; uint divisions; float yOffset; float pointSize;
};
out vec4 vColor;
out float vRadius;
void main() {
    float x = gl_VertexID == 0 ? xMin : xMax;
    vColor = color;
    gl_Position = viewProj * vec4(x, yOffset, 1.0, 1.0);
    // At the depth of a point 3% of the way nearer the camera: the dot is a flat disc at its
    // centre's depth, and the floor it lies on, nearer than that centre to one side of it, cut
    // pieces out of it. (Depth is z / w, the near plane at 0.1: z less by 0.1 × 0.03 is that.)
    gl_Position.z -= 0.003;
    // A pixel more on each side for the dot's soft edge (see floorDot3D_fragment).
    vRadius = 0.5 * pointSize;
    gl_PointSize = pointSize + 2.0;
}
