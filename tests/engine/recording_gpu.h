/*
 * Takes the place of a real display back end: the engine calls the overrides, which draw nothing
 * and copy their arguments into public members or bump a counter, for a test to read afterwards.
 * Buffers, grid, colormap and the "last" members keep the latest call, while the texture widths,
 * waterfall rows and counters build up over the object's life, so a test that wants one step's
 * share compares before and after.
 */
#pragma once
// A DisplayGpu that records what the engine asks of it, for tests without a GPU.

#include "engine/display_gpu.h"

#include <map>
#include <optional>
#include <vector>

namespace bm {

class RecordingGpu : public DisplayGpu {
public:
    bool pipelinesOk = true;
    bool software = false;  // stands for a software rasteriser
    std::vector<int> texturesCreated;
    std::map<GpuBuffer, std::vector<float>> buffers;
    std::vector<GridVertex> grid;
    // Kept in call order, not by row index: writing row 5 twice leaves two entries.
    std::vector<std::pair<uint32_t, std::vector<float>>> waterfallRows;
    int waterfallFills = 0, phosphorRenewals = 0, phosphorDispatches = 0;
    std::array<uint8_t, 1024> colormap{};
    std::vector<GpuDraw> lastDraws;
    // Written by both renderPass and renderDepthPass, so it holds the clear colour of whichever
    // ran last.
    std::array<double, 4> lastClear{};
    std::vector<GpuDraw> lastDepthDraws;
    // Empty until the first depth pass.
    std::optional<GpuDepthTarget> lastDepthTarget;
    GpuViewport lastDepthViewport;
    GpuSceneSize lastDepthScene;
    int depthPasses = 0;
    std::map<GpuDepthTarget, std::pair<std::vector<float>, std::vector<float>>> meshPoints;  // u, v

    bool setupPipelines() override { return pipelinesOk; }
    bool hasPipeline(GpuPipeline) const override { return pipelinesOk; }
    bool rasterisesInSoftware() const override { return software; }
    void createTextures(int width) override { texturesCreated.push_back(width); }
    // A span only views the caller's memory, hence the copy; a shorter write also shrinks the
    // stored vector.
    void writeBuffer(GpuBuffer b, std::span<const float> v) override { buffers[b].assign(v.begin(), v.end()); }
    void writeGrid(std::span<const GridVertex> v) override { grid.assign(v.begin(), v.end()); }
    void writeWaterfallRow(uint32_t row, std::span<const float> v) override {
        waterfallRows.emplace_back(row, std::vector<float>(v.begin(), v.end()));
    }
    void fillWaterfall(float) override { ++waterfallFills; }
    void renewPhosphorTexture() override { ++phosphorRenewals; }
    void writeColormap(const std::array<uint8_t, 1024>& t) override { colormap = t; }
    // A disabled call is left uncounted but still reports success.
    bool dispatchPhosphorAccumulate(bool enabled, const PhosphorUniforms&) override {
        if (enabled) ++phosphorDispatches;
        return true;
    }
    void renderPass(const GpuViewport&, const std::array<double, 4>& clear, std::span<const GpuDraw> d) override {
        lastClear = clear;
        lastDraws.assign(d.begin(), d.end());
    }
    void writeMeshPoints(GpuDepthTarget t, std::span<const float> u, std::span<const float> v,
                         std::span<const int>) override {
        meshPoints[t] = {std::vector<float>(u.begin(), u.end()), std::vector<float>(v.begin(), v.end())};
    }
    void renderDepthPass(GpuDepthTarget t, const GpuViewport& vp, GpuSceneSize scene, const std::array<double, 4>& clear,
                         std::span<const GpuDraw> d) override {
        ++depthPasses;
        lastDepthTarget = t;
        lastDepthViewport = vp;
        lastDepthScene = scene;
        lastClear = clear;
        lastDepthDraws.assign(d.begin(), d.end());
    }
};

}  // namespace bm
