layout(std140, binding = 1) uniform DemodOverlayUniforms {
    float passbandLeftX; float passbandRightX; float demodLineX; vec4 passbandColor; vec4 lineColor;
};
out float vClipX;
void main() {
    const vec2 corners[6] = vec2[](vec2(-1, -1), vec2(1, -1), vec2(-1, 1), vec2(-1, 1), vec2(1, -1), vec2(1, 1));
    vec2 p = corners[gl_VertexID % 6];
    vClipX = p.x;
    gl_Position = vec4(p, 0.0, 1.0);
}
