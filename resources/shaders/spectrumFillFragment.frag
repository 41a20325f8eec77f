layout(std140, binding = 1) uniform SpectrumUniforms {
    vec2 viewportSize; float dbMin; float dbMax; uint pointCount; vec4 lineColor; float centerLineX; uint colorFlags;
};
in vec4 vColor;
in float vHeight;
out vec4 fragColor;
void main() {
    // The colour follows the level this height stands for.
    float level = vHeight;
    vec3 rgb = (colorFlags & 1u) != 0u ? colormapAt(level).rgb : vColor.rgb;
    float alpha = (colorFlags & 2u) != 0u ? 0.05 + 0.45 * level : 0.25;
    fragColor = vec4(rgb, alpha);
}
