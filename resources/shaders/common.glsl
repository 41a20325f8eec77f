// Shared declarations; prepended to every shader stage after the #version line.
layout(binding = 1) uniform sampler1D colormapTex;

vec4 colormapAt(float t) { return texture(colormapTex, clamp(t, 0.0, 1.0)); }

// Shading of the 3-D terrain and the dome: 0 off, 1 studio (fixed upper-front-right key),
// 2 dome (overhead), 3 follow (headlight from the eye), 4 drama (low side light).
// A program built for one mode (LIGHT_MODE) runs only that light's arithmetic.
float lightShade(uint mode, vec3 n, vec3 world, vec3 eye) {
#ifdef LIGHT_MODE
    mode = LIGHT_MODE;
#endif
    if (mode == 0u) return 1.0;
    if (mode == 1u) return 0.35 + 0.65 * max(dot(n, normalize(vec3(0.5, 0.8, 0.6))), 0.0);
    if (mode == 2u) return 0.35 + 0.65 * max(n.y, 0.0);
    if (mode == 3u) return 0.35 + 0.65 * max(dot(n, normalize(eye - world)), 0.0);
    return 0.15 + 0.85 * max(dot(n, normalize(vec3(1.0, 0.25, 0.2))), 0.0);
}
