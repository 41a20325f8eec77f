// Shared declarations; prepended to every shader stage after the #version line.
layout(binding = 1) uniform sampler1D colormapTex;

vec4 colormapAt(float t) { return texture(colormapTex, clamp(t, 0.0, 1.0)); }
