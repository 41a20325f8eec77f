struct MarkerData { float posX; float posY; vec4 color; uint enabled; uint padding; float pad0; float pad1; };
layout(std140, binding = 1) uniform MarkerOverlayUniforms {
    MarkerData markers[4]; uint markerCount; float viewportHeight; float viewportWidth; float padding;
};
in vec2 vClip;
out vec4 fragColor;
void main() {
    // A small downward-pointing triangle sitting on each marker's level.
    vec2 frag = (vClip * 0.5 + 0.5) * vec2(viewportWidth, viewportHeight);
    for (uint i = 0u; i < min(markerCount, 4u); ++i) {
        if (markers[i].enabled == 0u) continue;
        vec2 tip = vec2((markers[i].posX * 0.5 + 0.5) * viewportWidth, (markers[i].posY * 0.5 + 0.5) * viewportHeight);
        vec2 d = frag - tip;
        if (d.y >= 0.0 && d.y <= 10.0 && abs(d.x) <= d.y * 0.6) { fragColor = markers[i].color; return; }
    }
    discard;
}
