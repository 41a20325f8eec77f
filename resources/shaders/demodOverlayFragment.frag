layout(std140, binding = 1) uniform DemodOverlayUniforms {
    float passbandLeftX; float passbandRightX; float demodLineX; vec4 passbandColor; vec4 lineColor;
};
in float vClipX;
out vec4 fragColor;
void main() {
    float pixel = fwidth(vClipX);
    if (abs(vClipX - demodLineX) <= pixel * 0.75) { fragColor = lineColor; return; }
    float lo = min(passbandLeftX, passbandRightX), hi = max(passbandLeftX, passbandRightX);
    if (vClipX >= lo && vClipX <= hi) { fragColor = passbandColor; return; }
    discard;
}
