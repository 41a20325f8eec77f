in vec4 vColor;
in float vRadius;
out vec4 fragColor;
void main() {
    // How much of this pixel the round dot covers, not whether its centre lies in it: a scene
    // drawn small and scaled up shows a dot of two or three pixels as a round one, not a wedge.
    float d = length(gl_PointCoord - vec2(0.5)) * (2.0 * vRadius + 2.0);
    float cover = clamp(vRadius - d + 0.5, 0.0, 1.0);
    if (cover <= 0.0) discard;
    fragColor = vec4(vColor.rgb, vColor.a * cover);
}
