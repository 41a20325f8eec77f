layout(local_size_x = 16, local_size_y = 16) in;
layout(r32f, binding = 0) uniform image2D phosphor;
layout(std430, binding = 0) readonly buffer Trace { float db[]; };
layout(std140, binding = 1) uniform PhosphorUniforms {
    uint width; uint height; float dbMin; float dbMax; float decayFactor; float riseFactor; vec2 padding;
};
void main() {
    uvec2 id = gl_GlobalInvocationID.xy;
    if (id.x >= width || id.y >= height) return;
    float v = imageLoad(phosphor, ivec2(id)).r * decayFactor;
    // The bins the trace crosses between this column and the next are hit, so steep
    // slopes leave a continuous glow.
    uint next = min(id.x + 1u, width - 1u);
    float scale = float(height) / max(dbMax - dbMin, 1e-6);
    float b0 = (db[id.x] - dbMin) * scale;
    float b1 = (db[next] - dbMin) * scale;
    float lo = min(b0, b1) - 0.5, hi = max(b0, b1) + 0.5;
    float bin = float(id.y);
    if (bin >= lo && bin <= hi) {
        float target = padding.x > 0.0 ? padding.x : 1.0;
        v += riseFactor * (target - v);
    }
    imageStore(phosphor, ivec2(id), vec4(clamp(v, 0.0, 1.0)));
}
