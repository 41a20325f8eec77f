layout(binding = 0) uniform sampler2D phosphorTex;
layout(std140, binding = 1) uniform PhosphorUniforms {
    uint width; uint height; float dbMin; float dbMax; float decayFactor; float riseFactor; vec2 padding;
};
in vec2 vUV;
out vec4 fragColor;
void main() {
    float v = texture(phosphorTex, vUV).r;
    if (v <= 0.002) discard;
    vec3 rgb = colormapAt(v).rgb;
    fragColor = vec4(rgb, clamp(v * 1.5, 0.0, 1.0));
}
