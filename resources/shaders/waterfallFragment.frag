layout(binding = 0) uniform sampler2D waterfallTex;
layout(std140, binding = 1) uniform WaterfallUniforms {
    vec2 viewportSize; float dbMin; float dbMax; uint writeRow; uint textureHeight; uint textureWidth; uint activeRows;
    uint flickerMode; uint pad0;
};
in vec2 vUV;
out vec4 fragColor;

float level(int col, int age) {
    int row = (int(writeRow) - 1 - age) % int(textureHeight);
    if (row < 0) row += int(textureHeight);
    return texelFetch(waterfallTex, ivec2(col, row), 0).r;
}

void main() {
    // Newest row at the top, one texture row per pixel row; older than the history: background.
    int age = int((1.0 - vUV.y) * viewportSize.y);
    if (age >= int(activeRows) || textureWidth == 0u) discard;
    float colF = vUV.x * float(textureWidth);
    int col = clamp(int(colF), 0, int(textureWidth) - 1);
    float db = level(col, age);
    if (flickerMode != 0u && age + 1 < int(activeRows)) {
        float older = level(col, age + 1);
        db = flickerMode == 1u ? max(db, older) : 0.5 * (db + older);
    }
    float t = (db - dbMin) / max(dbMax - dbMin, 1e-6);
    fragColor = vec4(colormapAt(t).rgb, 1.0);
}
