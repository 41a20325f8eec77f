// The frequency divisions as dots along the front edge of the floor; the centre one red.
layout(std140, binding = 1) uniform Floor3DUniforms {
    mat4 viewProj; vec4 color; float xMin; float xMax; uint divisions; float yOffset; float pointSize;
};
out vec4 vColor;
out float vRadius;
void main() {
    int i = gl_VertexID;
    float x = divisions > 0u ? float(i) / float(divisions) * 2.0 - 1.0 : -1.0;
    vColor = i == int(divisions / 2u) ? vec4(1.0, 0.45, 0.45, 1.0) : vec4(1.0, 1.0, 1.0, 0.65);
    gl_Position = viewProj * vec4(x, yOffset, 1.0, 1.0);
    // At the depth of a point 3% of the way nearer the camera: the dot is a flat disc at its
    // centre's depth, and the floor it lies on, nearer than that centre to one side of it, cut
    // pieces out of it. (Depth is z / w, the near plane at 0.1: z less by 0.1 × 0.03 is that.)
    gl_Position.z -= 0.003;
    // A pixel more on each side for the dot's soft edge (see floorDot3D_fragment).
    vRadius = 0.5 * pointSize;
    gl_PointSize = pointSize + 2.0;
}
