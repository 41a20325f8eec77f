in vec4 vColor;
out vec4 fragColor;
void main() {
    if (length(gl_PointCoord - vec2(0.5)) > 0.5) discard;  // round dots
    fragColor = vColor;
}
