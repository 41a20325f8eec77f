#pragma once
// The narrow GPU interface of the display engine. The engine decides what is uploaded and drawn
// (testable without a GPU through a recording stand-in); the OpenGL back-end only executes it.

#include "engine/gpu_uniforms.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace bm {

enum class GpuPipeline {
    spectrum,
    spectrumFill,
    waterfall,
    grid,
    phosphor,
    demodOverlay,
    markerOverlay,
    waterfall3D,
    sphericalWF,
    sphericalWFInterior,
    floorDots3D,
    demodDots3D,
};
inline constexpr int kGpuPipelineCount = 12;

// The engine's Float buffers (one value per display point) and the graticule.
enum class GpuBuffer { spectrum, peakHold, minHold, average, peakDecay, minDecay, slowAvg, memoryTrace, grid, none };
inline constexpr int kGpuTraceBufferCount = 8;

enum class GpuPrimitive { triangles, triangleStrip, lines, lineStrip, points };

// Depth use of a draw in a depth pass (compare less-or-equal): none, test and write, test only.
enum class GpuDepth { none, testWrite, testOnly };
// The two depth passes, each with its own depth buffer the size of its drawable.
enum class GpuDepthTarget { waterfall3D, sphericalWF };

// One draw: its pipeline, the buffer read by vertex number, the constant block (inline bytes,
// at most 208) and the primitives. Textures are bound by pipeline: the colormap for every 2-D
// pipeline, the phosphor texture for the persistence image, the waterfall texture for the
// waterfall image and the 3-D views.
struct GpuDraw {
    GpuPipeline pipeline;
    GpuBuffer vertexBuffer = GpuBuffer::none;
    GpuPrimitive primitive = GpuPrimitive::triangles;
    int vertexStart = 0;
    int vertexCount = 0;
    std::array<std::byte, 208> constants{};
    size_t constantsSize = 0;
    GpuDepth depth = GpuDepth::none;

    template <typename Block>
    void setConstants(const Block& block) {
        static_assert(Block::kGpuSize <= 208);
        std::memcpy(constants.data(), &block, Block::kGpuSize);
        constantsSize = Block::kGpuSize;
    }
    template <typename Block>
    Block constantsAs() const {
        Block b;
        std::memcpy(static_cast<void*>(&b), constants.data(), Block::kGpuSize);
        return b;
    }
};

// A rectangle of the window in pixels (origin bottom left, as OpenGL has it).
struct GpuViewport {
    int x = 0, y = 0, width = 0, height = 0;
};

// The pixels a depth pass is drawn in before it is scaled up to its viewport; zero: the
// viewport's own.
struct GpuSceneSize {
    int width = 0, height = 0;
    bool operator==(const GpuSceneSize&) const = default;
};

class DisplayGpu {
public:
    virtual ~DisplayGpu() = default;

    // Shader programs and pipelines; false when no program could be built at all.
    virtual bool setupPipelines() = 0;
    virtual bool hasPipeline(GpuPipeline p) const = 0;
    // True on a software rasteriser (Mesa's llvmpipe and the like), where every vertex and pixel
    // costs CPU time: the 3-D meshes are then fitted to what their pane can show.
    virtual bool rasterisesInSoftware() const { return false; }

    // Textures (phosphor w × 128, waterfall w × 1024 filled with −200) and the eight trace buffers.
    virtual void createTextures(int width) = 0;
    virtual void writeBuffer(GpuBuffer buffer, std::span<const float> values) = 0;
    virtual void writeGrid(std::span<const GridVertex> vertices) = 0;
    virtual void writeWaterfallRow(uint32_t row, std::span<const float> dbValues) = 0;
    virtual void fillWaterfall(float value) = 0;
    virtual void renewPhosphorTexture() = 0;
    virtual void writeColormap(const std::array<uint8_t, 1024>& texels) = 0;

    // The persistence kernel over the live trace; false when the GPU could not take the work.
    virtual bool dispatchPhosphorAccumulate(bool enabled, const PhosphorUniforms& uniforms) = 0;

    // One render pass into a viewport: clear to the colour, then the draws in order.
    virtual void renderPass(const GpuViewport& viewport, const std::array<double, 4>& clearColor,
                            std::span<const GpuDraw> draws) = 0;
    // A pass with a depth buffer (3-D and spherical waterfalls): colour and depth cleared (depth
    // to 1), then the draws in order with their depth use. The depth buffer persists and is
    // replaced when the viewport's size changes. The terrain and dome draws (triangles, six a grid
    // cell) name their grid in their constants (gridCols × gridRows points). A scene size below
    // the viewport's: the pass is drawn that size and scaled up to fill the viewport (filtered).
    // Back-ends without 3-D draw nothing.
    virtual void renderDepthPass(GpuDepthTarget, const GpuViewport&, GpuSceneSize, const std::array<double, 4>&,
                                 std::span<const GpuDraw>) {}
    // Where the grid points of the next pass of a depth target stand: u of each column, then v
    // of each row, and the column step of each row (see DisplayEngine::MeshGrid). Without them
    // the points stand at equal steps and every row uses every column.
    virtual void writeMeshPoints(GpuDepthTarget, std::span<const float> /*columnU*/, std::span<const float> /*rowV*/,
                                 std::span<const int> /*colStep*/ = {}) {}
};

}  // namespace bm
