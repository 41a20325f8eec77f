layout(std140, binding = 1) uniform Waterfall3DUniforms {
    mat4 viewProj; float dbMin; float dbMax; float heightScale; uint writeRow; uint textureHeight; uint historyDepth;
    uint gridCols; uint gridRows; uint activeRows; uint lightMode; float pad1; uint gap0; vec4 cameraEye;
};
in vec3 vWorld;
in vec3 vNormal;
in float vLevel;
out vec4 fragColor;
void main() {
    float shade = lightShade(lightMode, normalize(vNormal), vWorld, cameraEye.xyz);
    fragColor = vec4(colormapAt(vLevel).rgb * shade, 1.0);
}
