#pragma once
// Per-draw constant blocks shared byte for byte with the GLSL programs in resources/shaders/
// (std140 uniform blocks there). Field order, offsets, gaps and sizes bind; the byte count handed
// to the GPU is always kGpuSize, never sizeof (which rounds up to the alignment).

#include <array>
#include <cstddef>
#include <cstdint>

namespace bm {

struct alignas(8) Float2 {
    float x = 0, y = 0;
};
struct alignas(16) Float4 {
    float x = 0, y = 0, z = 0, w = 0;
};
inline Float4 toFloat4(const std::array<float, 4>& c) { return {c[0], c[1], c[2], c[3]}; }
struct alignas(16) Float4x4 {
    std::array<Float4, 4> columns{};  // column-major
};

struct alignas(16) SpectrumUniforms {
    static constexpr uint32_t colorByLevel = 1;
    static constexpr uint32_t fillGradient = 2;
    static constexpr size_t kGpuSize = 56;
    Float2 viewportSize;
    float dbMin = 0;
    float dbMax = 0;
    uint32_t pointCount = 0;
    uint32_t gap0_[3] = {};
    Float4 lineColor;
    float centerLineX = 0.5f;
    uint32_t colorFlags = 0;
};

struct alignas(8) WaterfallUniforms {
    static constexpr size_t kGpuSize = 40;
    Float2 viewportSize;
    float dbMin = 0;
    float dbMax = 0;
    uint32_t writeRow = 0;
    uint32_t textureHeight = 0;
    uint32_t textureWidth = 0;
    uint32_t activeRows = 0;
    uint32_t flickerMode = 0;
    uint32_t pad0 = 0;
};

struct alignas(8) PhosphorUniforms {
    static constexpr size_t kGpuSize = 32;
    uint32_t width = 0;
    uint32_t height = 0;
    float dbMin = 0;
    float dbMax = 0;
    float decayFactor = 0;
    float riseFactor = 0;
    Float2 padding;
};

struct alignas(16) GridVertex {
    static constexpr size_t kGpuSize = 32;
    Float2 position;
    uint32_t gap0_[2] = {};
    Float4 color;
};

struct alignas(16) DemodOverlayUniforms {
    static constexpr size_t kGpuSize = 48;
    float passbandLeftX = 0;
    float passbandRightX = 0;
    float demodLineX = 0;
    uint32_t gap0_ = 0;
    Float4 passbandColor;
    Float4 lineColor;
};

struct alignas(16) MarkerData {
    static constexpr size_t kGpuSize = 48;
    float posX = 0;
    float posY = 0;
    uint32_t gap0_[2] = {};
    Float4 color;
    uint32_t enabled = 0;
    uint32_t padding = 0;
    float _pad0 = 0;
    float _pad1 = 0;
};

struct alignas(16) MarkerOverlayUniforms {
    static constexpr size_t kGpuSize = 208;
    MarkerData marker0;
    MarkerData marker1;
    MarkerData marker2;
    MarkerData marker3;
    uint32_t markerCount = 0;
    float viewportHeight = 0;
    float viewportWidth = 0;
    float padding = 0;

    // Index 0…3 sets that marker; any other index leaves the block unchanged.
    void setMarker(int index, const MarkerData& m) {
        switch (index) {
            case 0: marker0 = m; break;
            case 1: marker1 = m; break;
            case 2: marker2 = m; break;
            case 3: marker3 = m; break;
            default: break;
        }
    }
};

struct alignas(16) Floor3DUniforms {
    static constexpr size_t kGpuSize = 112;
    Float4x4 viewProj;
    Float4 color;
    float xMin = 0;
    float xMax = 0;
    uint32_t divisions = 0;
    float yOffset = 0;
    float pointSize = 0;  // pixels of the scene drawn (less than the pane's when it is scaled up)
    float pad0 = 0, pad1 = 0, pad2 = 0;
};

struct alignas(16) Waterfall3DUniforms {
    static constexpr size_t kGpuSize = 128;
    Float4x4 viewProj;
    float dbMin = 0;
    float dbMax = 0;
    float heightScale = 0;
    uint32_t writeRow = 0;
    uint32_t textureHeight = 0;
    uint32_t historyDepth = 0;
    uint32_t gridCols = 0;
    uint32_t gridRows = 0;
    uint32_t activeRows = 0;
    uint32_t lightMode = 1;
    float pad1 = 0;
    uint32_t gap0_ = 0;
    Float4 cameraEye;
};

struct alignas(16) SphericalWFUniforms {
    static constexpr size_t kGpuSize = 144;
    Float4x4 viewProj;
    float dbMin = 0;
    float dbMax = 0;
    float heightScale = 0;
    float poleRad = 0;
    float farAlpha = 0;
    uint32_t writeRow = 0;
    uint32_t textureHeight = 0;
    uint32_t historyDepth = 0;
    uint32_t gridCols = 0;
    uint32_t gridRows = 0;
    uint32_t activeRows = 0;
    uint32_t lightMode = 2;
    uint32_t sideMode = 0;
    float pad0 = 0;
    float pad1 = 0;
    float pad2 = 0;
    Float4 cameraEye;
};

// The terrain kernels: one level per grid point of the terrain or the dome, taken from the same
// history as their draws, then each grid point's normal. colDivisions is gridCols − 1 on the
// terrain and gridCols on the dome (whose columns close around the ring, wrapCols 1).
struct alignas(16) TerrainLevelsUniforms {
    static constexpr size_t kGpuSize = 64;
    float dbMin = 0;
    float dbMax = 0;
    uint32_t writeRow = 0;
    uint32_t textureHeight = 0;
    uint32_t historyDepth = 0;
    uint32_t gridCols = 0;
    uint32_t gridRows = 0;
    uint32_t activeRows = 0;
    uint32_t colDivisions = 0;
    uint32_t rowDivisions = 0;
    uint32_t wrapCols = 0;
    float heightScale = 0;
    float poleRad = 0;  // the dome's opening
    uint32_t pad0 = 0;
    uint32_t pad1 = 0;
    uint32_t pad2 = 0;
};

}  // namespace bm
