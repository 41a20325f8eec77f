out vec2 vClip;
void main() {
    const vec2 corners[6] = vec2[](vec2(-1, -1), vec2(1, -1), vec2(-1, 1), vec2(-1, 1), vec2(1, -1), vec2(1, 1));
    vClip = corners[gl_VertexID % 6];
    gl_Position = vec4(vClip, 0.0, 1.0);
}
