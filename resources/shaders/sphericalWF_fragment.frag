// sideMode 1 draws the inner side of the far half at farAlpha (blended, beneath); sideMode 0
// draws the outer side, leaving the inner side to that pass when farAlpha is set.
layout(std140, binding = 1) uniform SphericalWFUniforms {
    mat4 viewProj; float dbMin; float dbMax; float heightScale; float poleRad; float farAlpha; uint writeRow;
    uint textureHeight; uint historyDepth; uint gridCols; uint gridRows; uint activeRows; uint lightMode; uint sideMode;
    float pad0; float pad1; float pad2; vec4 cameraEye;
};
in vec3 vWorld;
in vec3 vNormal;
in float vLevel;
out vec4 fragColor;
void main() {
    vec3 n = normalize(vNormal);
    bool outer = dot(n, cameraEye.xyz - vWorld) > 0.0;
    if (sideMode == 1u && outer) discard;
    if (sideMode == 0u && farAlpha > 0.0 && !outer) discard;
    vec3 lit = outer ? n : -n;
    float shade = lightShade(lightMode, lit, vWorld, cameraEye.xyz);
    fragColor = vec4(colormapAt(vLevel).rgb * shade, sideMode == 1u ? farAlpha : 1.0);
}
