#pragma once
// The display engine's GPU interface on OpenGL 4.5 core (needs a current context).

#include "engine/display_gpu.h"

#include <epoxy/gl.h>

#include <array>
#include <cstddef>
#include <vector>
#include <string>

namespace bm {

class GLDisplayGpu final : public DisplayGpu {
public:
    // shaderDir: the folder holding the GLSL stages, one file per function name.
    explicit GLDisplayGpu(std::string shaderDir);
    ~GLDisplayGpu() override;
    GLDisplayGpu(const GLDisplayGpu&) = delete;
    GLDisplayGpu& operator=(const GLDisplayGpu&) = delete;

    bool setupPipelines() override;
    bool hasPipeline(GpuPipeline p) const override { return programs_[static_cast<int>(p)] != 0; }
    void createTextures(int width) override;
    void writeBuffer(GpuBuffer buffer, std::span<const float> values) override;
    void writeGrid(std::span<const GridVertex> vertices) override;
    void writeWaterfallRow(uint32_t row, std::span<const float> dbValues) override;
    void fillWaterfall(float value) override;
    void renewPhosphorTexture() override;
    void writeColormap(const std::array<uint8_t, 1024>& texels) override;
    bool dispatchPhosphorAccumulate(bool enabled, const PhosphorUniforms& uniforms) override;
    void renderPass(const GpuViewport& viewport, const std::array<double, 4>& clearColor,
                    std::span<const GpuDraw> draws) override;
    // Drawn into an offscreen colour and depth buffer of the viewport's size, then copied into
    // the viewport of the window.
    void renderDepthPass(GpuDepthTarget target, const GpuViewport& viewport, const std::array<double, 4>& clearColor,
                         std::span<const GpuDraw> draws) override;

    // The offscreen buffers of a depth pass (0 before its first frame), for tests that read
    // colour and depth back and check that the depth buffer is kept while the size holds.
    GLuint depthPassFramebuffer(GpuDepthTarget t) const { return depthTargets_[static_cast<int>(t)].fbo; }
    GLuint depthPassDepthTexture(GpuDepthTarget t) const { return depthTargets_[static_cast<int>(t)].depth; }

    // The folder of shader stages beside the running executable.
    static std::string defaultShaderDir();

private:
    GLuint buildProgram(const char* vertexName, const char* fragmentName);
    GLuint buildCompute(const char* name);
    GLuint compileStage(GLenum type, const std::string& name, bool* missing);
    void deleteTextures();
    struct DepthTarget {
        GLuint fbo = 0, color = 0, depth = 0;
        int width = 0, height = 0;
    };
    void ensureDepthTarget(DepthTarget& t, int width, int height);
    void deleteDepthTarget(DepthTarget& t);
    void drawAll(std::span<const GpuDraw> draws, bool withDepth);

    std::string shaderDir_;
    std::array<GLuint, kGpuPipelineCount> programs_{};
    std::array<bool, kGpuPipelineCount> blending_{};
    GLuint phosphorAccumulate_ = 0;
    GLuint vao_ = 0;
    GLuint uniformBuffer_ = 0;
    GLint uniformAlignment_ = 256;
    std::vector<std::byte> uniformStaging_;
    std::array<GLuint, kGpuTraceBufferCount> traceBuffers_{};
    GLuint gridBuffer_ = 0;
    GLuint phosphorTexture_ = 0;
    GLuint waterfallTexture_ = 0;
    GLuint colormapTexture_ = 0;
    int width_ = 0;
    std::array<DepthTarget, 2> depthTargets_{};
};

}  // namespace bm
