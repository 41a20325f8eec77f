struct GridVertex { vec2 position; vec4 color; };
layout(std430, binding = 0) readonly buffer Grid { GridVertex vertices[]; };
out vec4 vColor;
void main() {
    GridVertex v = vertices[gl_VertexID];
    gl_Position = vec4(v.position, 0.0, 1.0);
    vColor = v.color;
}
