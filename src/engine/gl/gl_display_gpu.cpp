#include "engine/gl/gl_display_gpu.h"

#include "engine/gl/software_screen.h"
#include "engine/mesh_triangles.h"
#include "engine/overlay_pixels.h"

#include "platform/log.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

namespace bm {
namespace {

constexpr int kWaterfallRows = 1024;
constexpr int kPhosphorBins = 128;
constexpr GLsizeiptr kUniformBufferSize = 256;
// Columns of the persistence image whose glow is bounded together.
constexpr int kGlowStrip = 32;

struct PipelineSource {
    GpuPipeline pipeline;
    const char* vertex;
    const char* fragment;
    bool blending;
};

// Function names as the shader folder provides them, one file per stage.
constexpr PipelineSource kPipelines[] = {
    {GpuPipeline::spectrum, "spectrumVertex", "spectrumFragment", true},
    {GpuPipeline::spectrumFill, "spectrumFillVertex", "spectrumFillFragment", true},
    {GpuPipeline::waterfall, "waterfallVertex", "waterfallFragment", false},
    {GpuPipeline::grid, "gridVertex", "gridFragment", true},
    {GpuPipeline::phosphor, "phosphorVertex", "phosphorFragment", true},
    {GpuPipeline::demodOverlay, "demodOverlayVertex", "demodOverlayFragment", true},
    {GpuPipeline::markerOverlay, "markerOverlayVertex", "markerOverlayFragment", true},
    {GpuPipeline::waterfall3D, "waterfall3D_vertex", "waterfall3D_fragment", false},
    {GpuPipeline::sphericalWF, "sphericalWF_vertex", "sphericalWF_fragment", false},
    {GpuPipeline::sphericalWFInterior, "sphericalWF_vertex", "sphericalWF_fragment", true},
    {GpuPipeline::floorDots3D, "floorDot3D_vertex", "floorDot3D_fragment", true},
    {GpuPipeline::demodDots3D, "demodDot3D_vertex", "floorDot3D_fragment", true},
};

bool readFile(const std::string& path, std::string* out) {
    std::ifstream in(path);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    *out = ss.str();
    return true;
}

std::string stageFile(const std::string& dir, const std::string& name, GLenum type) {
    const char* ext = type == GL_VERTEX_SHADER ? ".vert" : type == GL_FRAGMENT_SHADER ? ".frag" : ".comp";
    return dir + "/" + name + ext;
}

GLenum primitiveMode(GpuPrimitive p) {
    switch (p) {
        case GpuPrimitive::triangles: return GL_TRIANGLES;
        case GpuPrimitive::triangleStrip: return GL_TRIANGLE_STRIP;
        case GpuPrimitive::lines: return GL_LINES;
        case GpuPrimitive::lineStrip: return GL_LINE_STRIP;
        case GpuPrimitive::points: return GL_POINTS;
    }
    return GL_TRIANGLES;
}

bool isSoftwareRenderer(const char* renderer) {
    if (!renderer) return false;
    const std::string r(renderer);
    for (const char* name : {"llvmpipe", "softpipe", "SWR", "Software Rasterizer", "lavapipe"})
        if (r.find(name) != std::string::npos) return true;
    return false;
}

GLuint newTexture2D(GLenum internalFormat, int width, int height) {
    GLuint t = 0;
    glCreateTextures(GL_TEXTURE_2D, 1, &t);
    glTextureStorage2D(t, 1, internalFormat, width, height);
    return t;
}

bool isTerrainPipeline(GpuPipeline p) {
    return p == GpuPipeline::waterfall3D || p == GpuPipeline::sphericalWF || p == GpuPipeline::sphericalWFInterior;
}

// The level kernel's constants from a terrain or dome draw's.
template <typename Block>
TerrainLevelsUniforms terrainLevelsOf(const Block& b, bool wrap) {
    TerrainLevelsUniforms u;
    u.dbMin = b.dbMin;
    u.dbMax = b.dbMax;
    u.writeRow = b.writeRow;
    u.textureHeight = b.textureHeight;
    u.historyDepth = b.historyDepth;
    u.gridCols = b.gridCols;
    u.gridRows = b.gridRows;
    u.activeRows = b.activeRows;
    u.colDivisions = wrap ? b.gridCols : b.gridCols - 1;
    u.rowDivisions = b.gridRows - 1;
    u.wrapCols = wrap ? 1 : 0;
    u.heightScale = b.heightScale;
    if constexpr (requires { b.poleRad; }) u.poleRad = b.poleRad;
    return u;
}

}  // namespace

std::string GLDisplayGpu::defaultShaderDir() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return "resources/shaders";
    return (exe.parent_path() / "resources" / "shaders").string();
}

GLDisplayGpu::GLDisplayGpu(std::string shaderDir) : shaderDir_(std::move(shaderDir)) {
    softwareRasteriser_ = isSoftwareRenderer(reinterpret_cast<const char*>(glGetString(GL_RENDERER)));
    phosphorOnCpu_ = terrainOnCpu_ = softwareRasteriser_;
    // Half the cores, at most four: the rest stay with the demodulator, audio and the 3-D screen.
    glowComposer_.setThreads(std::clamp(static_cast<int>(std::thread::hardware_concurrency()) / 2, 1, 4));
    // Likewise a 3-D scene scaled up to its pane: 25 MB a frame at 3840 x 2160.
    threeDScaler_.setThreads(std::clamp(static_cast<int>(std::thread::hardware_concurrency()) / 2, 1, 4));
    glCreateVertexArrays(1, &vao_);
    glCreateBuffers(1, &uniformBuffer_);
    glNamedBufferData(uniformBuffer_, kUniformBufferSize, nullptr, GL_DYNAMIC_DRAW);
    GLint align = 0;
    glGetIntegerv(GL_UNIFORM_BUFFER_OFFSET_ALIGNMENT, &align);
    uniformAlignment_ = std::max<GLint>(align, 16);
}

GLDisplayGpu::~GLDisplayGpu() {
    if (contextGone_) return;
    releaseThreeD();
    for (auto& t : threeDImages_) deleteDepthTarget(t);
    deleteLightModePrograms();
    for (GLuint p : programs_)
        if (p) glDeleteProgram(p);
    if (phosphorAccumulate_) glDeleteProgram(phosphorAccumulate_);
    deleteTextures();
    deleteWaterfallImage();
    for (auto& b : paneBackgrounds_) deletePaneImage(&b.fbo, &b.color);
    deletePaneImage(&gridImage_.fbo, &gridImage_.color);
    deletePaneImage(&holdsProbeFbo_, &holdsProbeColor_);
    deletePaneImage(&glowFbo_, &glowColor_);
    for (auto& t : depthTargets_) deleteDepthTarget(t);
    for (auto& m : terrainMeshes_) deleteTerrainMesh(m);
    if (terrainLevels_) glDeleteProgram(terrainLevels_);
    if (terrainNormals_) glDeleteProgram(terrainNormals_);
    if (colormapTexture_) glDeleteTextures(1, &colormapTexture_);
    glDeleteBuffers(1, &uniformBuffer_);
    glDeleteVertexArrays(1, &vao_);
}

GLuint GLDisplayGpu::compileStage(GLenum type, const std::string& name, bool* missing, const std::string& defines) {
    const std::string path = stageFile(shaderDir_, name, type);
    std::string body, common;
    *missing = false;
    if (!readFile(path, &body)) {
        *missing = true;
        return 0;
    }
    readFile(shaderDir_ + "/common.glsl", &common);
    const std::string source = "#version 450 core\n" + defines + common + "\n#line 1\n" + body;
    GLuint shader = glCreateShader(type);
    const char* text = source.c_str();
    glShaderSource(shader, 1, &text, nullptr);
    glCompileShader(shader);
    GLint ok = 0;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        char log[2048];
        glGetShaderInfoLog(shader, sizeof log, nullptr, log);
        logf("Failed to compile {}: {}", path, log);
        glDeleteShader(shader);
        return 0;
    }
    return shader;
}

GLuint GLDisplayGpu::buildProgram(const char* vertexName, const char* fragmentName, const std::string& defines) {
    bool missingV = false, missingF = false;
    GLuint vs = compileStage(GL_VERTEX_SHADER, vertexName, &missingV, defines);
    GLuint fs = compileStage(GL_FRAGMENT_SHADER, fragmentName, &missingF, defines);
    GLuint program = 0;
    if (vs && fs) {
        program = glCreateProgram();
        glAttachShader(program, vs);
        glAttachShader(program, fs);
        glLinkProgram(program);
        GLint ok = 0;
        glGetProgramiv(program, GL_LINK_STATUS, &ok);
        if (!ok) {
            char log[2048];
            glGetProgramInfoLog(program, sizeof log, nullptr, log);
            logf("Failed to compile {}/{}: {}", vertexName, fragmentName, log);
            glDeleteProgram(program);
            program = 0;
        }
    }
    if (vs) glDeleteShader(vs);
    if (fs) glDeleteShader(fs);
    return program;
}

GLuint GLDisplayGpu::buildCompute(const char* name) {
    bool missing = false;
    GLuint cs = compileStage(GL_COMPUTE_SHADER, name, &missing);
    if (!cs) return 0;
    GLuint program = glCreateProgram();
    glAttachShader(program, cs);
    glLinkProgram(program);
    glDeleteShader(cs);
    GLint ok = 0;
    glGetProgramiv(program, GL_LINK_STATUS, &ok);
    if (!ok) {
        glDeleteProgram(program);
        return 0;
    }
    return program;
}

void GLDisplayGpu::deleteLightModePrograms() {
    for (auto& modes : lightModePrograms_)
        for (GLuint& p : modes) {
            if (p && std::find(programs_.begin(), programs_.end(), p) == programs_.end()) glDeleteProgram(p);
            p = 0;
        }
}

GLuint GLDisplayGpu::programFor(const GpuDraw& d) {
    const GLuint general = programs_[static_cast<int>(d.pipeline)];
    int which = -1;
    uint32_t mode = 0;
    if (d.pipeline == GpuPipeline::waterfall3D && d.constantsSize == Waterfall3DUniforms::kGpuSize) {
        which = 0;
        mode = d.constantsAs<Waterfall3DUniforms>().lightMode;
    } else if ((d.pipeline == GpuPipeline::sphericalWF || d.pipeline == GpuPipeline::sphericalWFInterior) &&
               d.constantsSize == SphericalWFUniforms::kGpuSize) {
        which = d.pipeline == GpuPipeline::sphericalWF ? 1 : 2;
        mode = d.constantsAs<SphericalWFUniforms>().lightMode;
    }
    if (!lightPrograms_ || !general || which < 0 || mode >= kLightModes) return general;
    GLuint& program = lightModePrograms_[which][mode];
    if (!program) {
        const auto& source = *std::find_if(std::begin(kPipelines), std::end(kPipelines),
                                           [&](const PipelineSource& p) { return p.pipeline == d.pipeline; });
        program = buildProgram(source.vertex, source.fragment, "#define LIGHT_MODE " + std::to_string(mode) + "u\n");
        if (!program) program = general;  // drawn as before, by the general one
    }
    return program;
}

bool GLDisplayGpu::buildPipelines(bool threeDOnly) {
    deleteLightModePrograms();
    for (GLuint& p : programs_) {
        if (p) glDeleteProgram(p);
        p = 0;
    }
    bool any = false;
    for (const auto& p : kPipelines) {
        const int i = static_cast<int>(p.pipeline);
        const bool threeD = isTerrainPipeline(p.pipeline) || p.pipeline == GpuPipeline::floorDots3D ||
                            p.pipeline == GpuPipeline::demodDots3D;
        programs_[i] = !threeDOnly || threeD ? buildProgram(p.vertex, p.fragment) : 0;
        blending_[i] = p.blending;
        any = any || programs_[i] != 0;
    }
    if (!threeDOnly && !phosphorAccumulate_) phosphorAccumulate_ = buildCompute("phosphorAccumulate");
    // The terrain and the dome read their levels and normals from these kernels' images:
    // without them they cannot be drawn.
    if (!terrainLevels_) terrainLevels_ = buildCompute("terrainLevels");
    if (!terrainNormals_) terrainNormals_ = buildCompute("terrainNormals");
    if (!terrainLevels_ || !terrainNormals_) {
        for (GpuPipeline p : {GpuPipeline::waterfall3D, GpuPipeline::sphericalWF, GpuPipeline::sphericalWFInterior}) {
            GLuint& program = programs_[static_cast<int>(p)];
            if (program) glDeleteProgram(program);
            program = 0;
        }
    }
    return any;
}

bool GLDisplayGpu::setupPipelines() {
    if (!std::filesystem::is_directory(shaderDir_)) {
        logLine("ERROR: Could not find or compile GLSL shaders");
        return false;
    }
    if (!buildPipelines(false)) {
        logLine("ERROR: Could not find or compile GLSL shaders");
        return false;
    }
    logf("GLSL shaders compiled from {}", shaderDir_);
    pipelinesSetUp_ = true;
    threeDLacks_.pipelines = true;
    return true;
}

void GLDisplayGpu::deleteTextures() {
    if (phosphorTexture_) glDeleteTextures(1, &phosphorTexture_);
    if (waterfallTexture_) glDeleteTextures(1, &waterfallTexture_);
    glDeleteBuffers(kGpuTraceBufferCount, traceBuffers_.data());
    phosphorTexture_ = waterfallTexture_ = 0;
    traceBuffers_.fill(0);
    waterfallImage_.valid = false;
}

void GLDisplayGpu::createTextures(int width) {
    threeDLacks_.textures = true;
    deleteTextures();
    width_ = width;
    renewPhosphorTexture();
    glCreateTextures(GL_TEXTURE_2D, 1, &waterfallTexture_);
    ++waterfallGeneration_;
    glTextureStorage2D(waterfallTexture_, 1, GL_R32F, width, kWaterfallRows);
    waterfallRows_.assign(softwareRasteriser_ ? static_cast<size_t>(width) * kWaterfallRows : 0, 0.0f);
    glTextureParameteri(waterfallTexture_, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTextureParameteri(waterfallTexture_, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    fillWaterfall(-200.0f);
    glCreateBuffers(kGpuTraceBufferCount, traceBuffers_.data());
    for (GLuint b : traceBuffers_)
        glNamedBufferData(b, static_cast<GLsizeiptr>(width) * 4, nullptr, GL_DYNAMIC_DRAW);
}

void GLDisplayGpu::writeBuffer(GpuBuffer buffer, std::span<const float> values) {
    const int i = static_cast<int>(buffer);
    if (i >= kGpuTraceBufferCount || !traceBuffers_[i]) return;
    const size_t n = std::min(values.size(), static_cast<size_t>(width_));
    glNamedBufferSubData(traceBuffers_[i], 0, static_cast<GLsizeiptr>(n * 4), values.data());
    if (buffer == GpuBuffer::spectrum && phosphorTrace_.size() >= n) std::copy_n(values.begin(), n, phosphorTrace_.begin());
}

void GLDisplayGpu::writeGrid(std::span<const GridVertex> vertices) {
    ++gridGeneration_;
    if (gridBuffer_) glDeleteBuffers(1, &gridBuffer_);
    glCreateBuffers(1, &gridBuffer_);
    glNamedBufferData(gridBuffer_, static_cast<GLsizeiptr>(vertices.size() * sizeof(GridVertex)), vertices.data(),
                      GL_STATIC_DRAW);
}

void GLDisplayGpu::writeWaterfallRow(uint32_t row, std::span<const float> dbValues) {
    if (!waterfallTexture_ || row >= static_cast<uint32_t>(kWaterfallRows)) return;
    const int n = std::min(static_cast<int>(dbValues.size()), width_);
    glTextureSubImage2D(waterfallTexture_, 0, 0, static_cast<GLint>(row), n, 1, GL_RED, GL_FLOAT, dbValues.data());
    if (!waterfallRows_.empty() && n > 0)
        std::copy_n(dbValues.begin(), n, waterfallRows_.begin() + static_cast<std::ptrdiff_t>(row) * width_);
    if (threeD_ && !threeDLacks_.allRows) {
        // Past a history's worth the whole history is handed over at once.
        if (threeDLacks_.rows.size() < static_cast<size_t>(kWaterfallRows))
            threeDLacks_.rows.push_back(row);
        else
            threeDLacks_.allRows = true;
    }
    ++waterfallGeneration_;
    // Only rows written in ring order after the kept image's newest one move it down.
    if (row != (waterfallImage_.uniforms.writeRow + waterfallRowsSinceImage_) % static_cast<uint32_t>(kWaterfallRows))
        waterfallImage_.valid = false;
    ++waterfallRowsSinceImage_;
}

void GLDisplayGpu::fillWaterfall(float value) {
    waterfallImage_.valid = false;
    ++waterfallGeneration_;
    if (!waterfallTexture_) return;
    glClearTexImage(waterfallTexture_, 0, GL_RED, GL_FLOAT, &value);
    std::fill(waterfallRows_.begin(), waterfallRows_.end(), value);
    threeDLacks_.allRows = true;
}

void GLDisplayGpu::renewPhosphorTexture() {
    if (phosphorTexture_) glDeleteTextures(1, &phosphorTexture_);
    glCreateTextures(GL_TEXTURE_2D, 1, &phosphorTexture_);
    glTextureStorage2D(phosphorTexture_, 1, GL_R32F, width_, kPhosphorBins);
    glTextureParameteri(phosphorTexture_, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTextureParameteri(phosphorTexture_, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTextureParameteri(phosphorTexture_, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTextureParameteri(phosphorTexture_, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    const float zero = 0.0f;
    glClearTexImage(phosphorTexture_, 0, GL_RED, GL_FLOAT, &zero);
    phosphor_.reset(phosphorOnCpu_ ? width_ : 0, kPhosphorBins, kGlowStrip);
    // Until the trace is written the kernel reads whatever the buffer holds; here nothing is hit.
    phosphorTrace_.assign(phosphorOnCpu_ ? static_cast<size_t>(width_) : 0, -1e30f);
}

void GLDisplayGpu::writeColormap(const std::array<uint8_t, 1024>& texels) {
    waterfallImage_.valid = false;
    colormapTexels_ = texels;
    hasColormap_ = threeDLacks_.colormap = true;
    if (colormapTexture_) glDeleteTextures(1, &colormapTexture_);
    glCreateTextures(GL_TEXTURE_1D, 1, &colormapTexture_);
    glTextureStorage1D(colormapTexture_, 1, GL_RGBA8, 256);
    glTextureParameteri(colormapTexture_, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTextureParameteri(colormapTexture_, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTextureParameteri(colormapTexture_, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTextureSubImage1D(colormapTexture_, 0, 0, 256, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
}

bool GLDisplayGpu::dispatchPhosphorAccumulate(bool enabled, const PhosphorUniforms& uniforms) {
    if (!enabled || !phosphorAccumulate_ || !phosphorTexture_ || !traceBuffers_[0]) return true;
    if (phosphorOnCpu_) {
        phosphor_.accumulate(phosphorTrace_, uniforms);
        // Only the bins that may have changed go up; the rest of the texture holds their zeros.
        const int from = phosphor_.changedFrom(), to = phosphor_.changedTo();
        if (from < to)
            glTextureSubImage2D(phosphorTexture_, 0, 0, from, width_, to - from, GL_RED, GL_FLOAT,
                                phosphor_.texels().data() + static_cast<size_t>(from) * static_cast<size_t>(width_));
        return true;
    }
    glUseProgram(phosphorAccumulate_);
    // New storage rather than an update: a software rasteriser would otherwise have to finish
    // every queued draw that reads the old contents first.
    glNamedBufferData(uniformBuffer_, PhosphorUniforms::kGpuSize, &uniforms, GL_STREAM_DRAW);
    glBindBufferBase(GL_UNIFORM_BUFFER, 1, uniformBuffer_);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, traceBuffers_[0]);
    glBindImageTexture(0, phosphorTexture_, 0, GL_FALSE, 0, GL_READ_WRITE, GL_R32F);
    glDispatchCompute((uniforms.width + 15) / 16, (uniforms.height + 15) / 16, 1);
    glMemoryBarrier(GL_TEXTURE_FETCH_BARRIER_BIT | GL_SHADER_IMAGE_ACCESS_BARRIER_BIT);
    glUseProgram(0);
    return true;
}

void GLDisplayGpu::renderPass(const GpuViewport& vp, const std::array<double, 4>& clearColor,
                              std::span<const GpuDraw> draws) {
    if (vp.width < 1 || vp.height < 1) return;
    ++passesDrawn_;
    passViewport_ = vp;
    overlayPixelsDrawn_ = 0;
    passGlowBoxes_.clear();
    if (std::any_of(draws.begin(), draws.end(), [](const GpuDraw& d) { return d.pipeline == GpuPipeline::phosphor; }))
        passGlowBoxes_ = glowBoxes(vp);
    passClearColor_ = clearColor;
    // Composed over the background only when drawn first, right over the clear.
    passComposesGlow_ = phosphorOnCpu_ && glowComposed_ && hasColormap_ && !draws.empty() &&
                        draws[0].pipeline == GpuPipeline::phosphor && programs_[static_cast<int>(GpuPipeline::phosphor)];
    glViewport(vp.x, vp.y, vp.width, vp.height);
    glScissor(vp.x, vp.y, vp.width, vp.height);
    glEnable(GL_SCISSOR_TEST);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_CULL_FACE);
    if (!draws.empty() && draws[0].pipeline == GpuPipeline::waterfall && programs_[static_cast<int>(GpuPipeline::waterfall)] &&
        draws[0].constantsSize == WaterfallUniforms::kGpuSize && draws[0].vertexCount > 0) {
        // The image replaces the clear and the first draw; the overlays go on top as usual.
        drawWaterfallImage(vp, clearColor, draws[0]);
        glViewport(vp.x, vp.y, vp.width, vp.height);
        glScissor(vp.x, vp.y, vp.width, vp.height);
        glEnable(GL_SCISSOR_TEST);
        drawAll(draws.subspan(1), false);
        glDisable(GL_SCISSOR_TEST);
        return;
    }
    lastPassUsedKeptGrid_ = false;
    const size_t gridAt = !draws.empty() && draws[0].pipeline == GpuPipeline::phosphor ? 1 : 0;
    if (softwareRasteriser_ && gridKept_ && draws.size() > gridAt && draws[gridAt].pipeline == GpuPipeline::grid &&
        programs_[static_cast<int>(GpuPipeline::grid)] && gridBuffer_ && draws[gridAt].vertexCount > 0) {
        drawOverKeptGrid(vp, clearColor, draws, gridAt);
        glDisable(GL_SCISSOR_TEST);
        return;
    }
    clearViewport(vp, clearColor);
    drawAll(draws, false);
    glDisable(GL_SCISSOR_TEST);
}

void GLDisplayGpu::drawOverKeptGrid(const GpuViewport& vp, const std::array<double, 4>& clearColor,
                                    std::span<const GpuDraw> draws, size_t gridAt) {
    GLint target = 0;
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &target);
    const bool topDown = target == 0;
    const GpuDraw& grid = draws[gridAt];
    // The demodulator's overlays right after the graticule are drawn from their constants alone
    // (no buffer), so they are kept with it while those stay the same.
    size_t keptDraws = 1;
    while (gridAt + keptDraws < draws.size() && draws[gridAt + keptDraws].pipeline == GpuPipeline::demodOverlay)
        ++keptDraws;
    const std::span<const GpuDraw> kept = draws.subspan(gridAt, keptDraws);
    GridImage& g = gridImage_;
    const auto sameOverlays = [&] {
        if (g.overlays.size() != keptDraws - 1) return false;
        for (size_t i = 1; i < keptDraws; ++i)
            if (kept[i].constants != g.overlays[i - 1]) return false;
        return true;
    };
    const bool same = g.valid && g.viewport.width == vp.width && g.viewport.height == vp.height &&
                      g.topDown == topDown && g.clearColor == clearColor &&
                      g.grid == gridGeneration_ && g.vertexStart == grid.vertexStart &&
                      g.vertexCount == grid.vertexCount && sameOverlays();
    if (!same) {
        // Drawn in place and then kept: the kept pixels are the ones the lines make here.
        clearViewport(vp, clearColor);
        drawAll(kept, false);
        if (!g.fbo || g.viewport.width != vp.width || g.viewport.height != vp.height || g.topDown != topDown) {
            deletePaneImage(&g.fbo, &g.color);
            createPaneImage(&g.fbo, &g.color, vp.width, vp.height, topDown);
        }
        glDisable(GL_SCISSOR_TEST);
        copyIntoPaneImage(static_cast<GLuint>(target), g.fbo, topDown, vp.width, vp.height, vp.x, vp.y);
        // Kept only when the framebuffer held the whole pane: right after a resize the window's
        // can be at its old size for a frame, and what lay beyond would be kept missing.
        const bool whole = framebufferHolds(static_cast<GLuint>(target), vp);
        g.viewport = vp;
        g.topDown = topDown;
        g.clearColor = clearColor;
        g.grid = gridGeneration_;
        g.vertexStart = grid.vertexStart;
        g.vertexCount = grid.vertexCount;
        g.overlays.clear();
        for (size_t i = 1; i < keptDraws; ++i) g.overlays.push_back(kept[i].constants);
        g.valid = whole;
    } else if (gridAt == 1 && passComposesGlow_) {
        // The glow's boxes are copied in composed over the background: the kept pane is
        // needed only around them.
        glDisable(GL_SCISSOR_TEST);
        for (const PanePixels& r : paneOutside(passGlowBoxes_, vp.width, vp.height))
            copyPaneRect(g.fbo, topDown, static_cast<GLuint>(target), vp, r);
    } else {
        glDisable(GL_SCISSOR_TEST);
        copyPaneRows(g.fbo, topDown, static_cast<GLuint>(target), vp.width, 0, vp.height, vp.x, vp.y);
    }
    glEnable(GL_SCISSOR_TEST);
    glScissor(vp.x, vp.y, vp.width, vp.height);
    if (gridAt == 1) {
        // The glow goes under the graticule: where it can show, the background comes back, then
        // the glow, then the graticule and the kept overlays again.
        if (!passComposesGlow_)
            for (const PanePixels& b : passGlowBoxes_) clearPaneRect(vp, clearColor, b);
        drawAll(draws.first(1), false);
        for (const PanePixels& b : passGlowBoxes_) {
            glScissor(vp.x + b.x0, vp.y + b.y0, b.x1 - b.x0, b.y1 - b.y0);
            overlayClip_ = b;
            drawAll(kept, false);
        }
        overlayClip_.reset();
        glScissor(vp.x, vp.y, vp.width, vp.height);
    }
    drawAll(draws.subspan(gridAt + keptDraws), false);
    lastPassUsedKeptGrid_ = true;
}

bool GLDisplayGpu::framebufferHolds(GLuint framebuffer, const GpuViewport& vp) {
    // In the window's byte order for the window, as a pane image is: the copy is then no draw.
    const bool windowOrder = framebuffer == 0;
    if (!holdsProbeFbo_ || holdsProbeWindowOrder_ != windowOrder) {
        deletePaneImage(&holdsProbeFbo_, &holdsProbeColor_);
        holdsProbeColor_ = newColorTexture(2, 1, windowOrder);
        glCreateFramebuffers(1, &holdsProbeFbo_);
        glNamedFramebufferTexture(holdsProbeFbo_, GL_COLOR_ATTACHMENT0, holdsProbeColor_, 0);
        holdsProbeWindowOrder_ = windowOrder;
    }
    // The pane's pixel farthest from the origin copied over two pixels of different colours: a
    // pixel outside the framebuffer is not copied (the copy is cut to it), so they stay apart.
    constexpr std::array<uint8_t, 8> apart{0, 0, 0, 0, 255, 255, 255, 255};
    glClearTexSubImage(holdsProbeColor_, 0, 0, 0, 0, 1, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, apart.data());
    glClearTexSubImage(holdsProbeColor_, 0, 1, 0, 0, 1, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, apart.data() + 4);
    const GLboolean scissor = glIsEnabled(GL_SCISSOR_TEST);
    glDisable(GL_SCISSOR_TEST);
    const int x = vp.x + vp.width - 1, y = vp.y + vp.height - 1;
    for (int i = 0; i < 2; ++i)
        glBlitNamedFramebuffer(framebuffer, holdsProbeFbo_, x, y, x + 1, y + 1, i, 0, i + 1, 1, GL_COLOR_BUFFER_BIT,
                               GL_NEAREST);
    if (scissor) glEnable(GL_SCISSOR_TEST);
    GLint packAlignment = 4;
    glGetIntegerv(GL_PACK_ALIGNMENT, &packAlignment);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    std::array<uint8_t, 8> read{};
    glGetTextureImage(holdsProbeColor_, 0, GL_RGBA, GL_UNSIGNED_BYTE, static_cast<GLsizei>(read.size()), read.data());
    glPixelStorei(GL_PACK_ALIGNMENT, packAlignment);
    return std::equal(read.begin(), read.begin() + 4, read.begin() + 4);
}

GLuint GLDisplayGpu::newColorTexture(int width, int height, bool windowOrder) {
    GLuint color = 0;
    glCreateTextures(GL_TEXTURE_2D, 1, &color);
    if (windowOrder) {
        // Unsized RGBA from BGRA bytes: the driver may store it as BGRA, as windows are.
        GLint bound = 0;
        glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
        glBindTexture(GL_TEXTURE_2D, color);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_BGRA, GL_UNSIGNED_BYTE, nullptr);
        glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(bound));
    } else {
        glTextureStorage2D(color, 1, GL_RGBA8, width, height);
    }
    return color;
}

void GLDisplayGpu::createPaneImage(GLuint* fbo, GLuint* color, int width, int height, bool topDown) {
    *color = newColorTexture(width, height, topDown);
    glCreateFramebuffers(1, fbo);
    glNamedFramebufferTexture(*fbo, GL_COLOR_ATTACHMENT0, *color, 0);
}

void GLDisplayGpu::deletePaneImage(GLuint* fbo, GLuint* color) {
    if (*fbo) glDeleteFramebuffers(1, fbo);
    if (*color) glDeleteTextures(1, color);
    *fbo = *color = 0;
}

void GLDisplayGpu::copyPaneRows(GLuint fbo, bool topDown, GLuint dst, int width, int from, int to, int x, int y) {
    glBlitNamedFramebuffer(fbo, dst, 0, topDown ? to : from, width, topDown ? from : to, x, y, x + width,
                           y + (to - from), GL_COLOR_BUFFER_BIT, GL_NEAREST);
}

void GLDisplayGpu::copyIntoPaneImage(GLuint src, GLuint fbo, bool topDown, int width, int height, int x, int y) {
    glBlitNamedFramebuffer(src, fbo, x, y, x + width, y + height, 0, topDown ? height : 0, width, topDown ? 0 : height,
                           GL_COLOR_BUFFER_BIT, GL_NEAREST);
}

void GLDisplayGpu::copyPaneRect(GLuint fbo, bool topDown, GLuint dst, const GpuViewport& vp, const PanePixels& r) {
    if (r.x1 <= r.x0 || r.y1 <= r.y0) return;
    const int h = vp.height;
    glBlitNamedFramebuffer(fbo, dst, r.x0, topDown ? h - r.y0 : r.y0, r.x1, topDown ? h - r.y1 : r.y1, vp.x + r.x0,
                           vp.y + r.y0, vp.x + r.x1, vp.y + r.y1, GL_COLOR_BUFFER_BIT, GL_NEAREST);
}

void GLDisplayGpu::composeGlow() {
    const GpuViewport& vp = passViewport_;
    GLint target = 0;
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &target);
    const bool topDown = target == 0;
    if (!glowFbo_ || glowImageWidth_ != vp.width || glowImageHeight_ != vp.height || glowImageTopDown_ != topDown) {
        deletePaneImage(&glowFbo_, &glowColor_);
        createPaneImage(&glowFbo_, &glowColor_, vp.width, vp.height, topDown);
        glowImageWidth_ = vp.width;
        glowImageHeight_ = vp.height;
        glowImageTopDown_ = topDown;
    }
    auto unorm = [](double c) { return static_cast<uint8_t>(std::lround(std::clamp(c, 0.0, 1.0) * 255.0)); };
    const std::array<double, 4>& c = passClearColor_;
    glowComposer_.setLook(colormapTexels_, {unorm(c[0]), unorm(c[1]), unorm(c[2]), unorm(c[3])}, topDown);
    const GLboolean scissor = glIsEnabled(GL_SCISSOR_TEST);
    glDisable(GL_SCISSOR_TEST);
    GLint unpackAlignment = 4, unpackRowLength = 0;
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &unpackAlignment);
    glGetIntegerv(GL_UNPACK_ROW_LENGTH, &unpackRowLength);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    size_t area = 0;
    for (const PanePixels& b : passGlowBoxes_)
        if (b.x1 > b.x0 && b.y1 > b.y0) area += static_cast<size_t>(b.x1 - b.x0) * static_cast<size_t>(b.y1 - b.y0);
    // Kept from frame to frame: grown at most to the pane's size, as the boxes do not overlap.
    if (glowStaging_.size() < area) glowStaging_.resize(area);
    glowComposer_.composeAll(phosphor_.texels(), width_, kPhosphorBins, vp.width, vp.height, passGlowBoxes_, topDown,
                             glowStaging_.data());
    long pixels = 0;
    for (const PanePixels& b : passGlowBoxes_) {
        const int w = b.x1 - b.x0, h = b.y1 - b.y0;
        if (w <= 0 || h <= 0) continue;
        glTextureSubImage2D(glowColor_, 0, b.x0, topDown ? vp.height - b.y1 : b.y0, w, h, topDown ? GL_BGRA : GL_RGBA,
                            GL_UNSIGNED_BYTE, glowStaging_.data() + pixels);
        copyPaneRect(glowFbo_, topDown, static_cast<GLuint>(target), vp, b);
        pixels += static_cast<long>(w) * h;
    }
    glPixelStorei(GL_UNPACK_ALIGNMENT, unpackAlignment);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, unpackRowLength);
    if (scissor) glEnable(GL_SCISSOR_TEST);
    phosphorPixelsDrawn_ = pixels;
}

void GLDisplayGpu::clearViewport(const GpuViewport& vp, const std::array<double, 4>& clearColor) {
    clearPaneRect(vp, clearColor, {0, 0, vp.width, vp.height});
}

void GLDisplayGpu::clearPaneRect(const GpuViewport& vp, const std::array<double, 4>& clearColor, const PanePixels& r) {
    glClearColor(static_cast<float>(clearColor[0]), static_cast<float>(clearColor[1]),
                 static_cast<float>(clearColor[2]), static_cast<float>(clearColor[3]));
    if (!softwareRasteriser_) {
        glScissor(vp.x + r.x0, vp.y + r.y0, r.x1 - r.x0, r.y1 - r.y0);
        glClear(GL_COLOR_BUFFER_BIT);
        glScissor(vp.x, vp.y, vp.width, vp.height);
        return;
    }
    // A software rasteriser clears part of a framebuffer by shading it pixel by pixel (1.3 ms
    // for a 1400 x 400 pane on llvmpipe, where the whole window takes 0.5); an image of the
    // background kept and copied in is a memory copy (0.06 ms).
    GLint target = 0;
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &target);
    const bool topDown = target == 0;
    glDisable(GL_SCISSOR_TEST);
    const GLuint background = paneBackground(vp.width, vp.height, topDown, clearColor);
    // Every pixel of the image is the same: any of them will do.
    copyPaneRows(background, topDown, static_cast<GLuint>(target), r.x1 - r.x0, 0, r.y1 - r.y0, vp.x + r.x0, vp.y + r.y0);
    glEnable(GL_SCISSOR_TEST);
}

GLuint GLDisplayGpu::paneBackground(int width, int height, bool topDown, const std::array<double, 4>& clearColor) {
    const auto sameLook = [&](const PaneBackground& c) { return c.fbo && c.topDown == topDown && c.clearColor == clearColor; };
    auto it = std::find_if(paneBackgrounds_.begin(), paneBackgrounds_.end(), sameLook);
    if (it == paneBackgrounds_.end())
        it = std::min_element(paneBackgrounds_.begin(), paneBackgrounds_.end(),
                              [](const PaneBackground& x, const PaneBackground& y) { return x.used < y.used; });
    PaneBackground& b = *it;
    b.used = ++paneBackgroundUses_;
    if (sameLook(b) && b.width >= width && b.height >= height) return b.fbo;
    if (sameLook(b)) {
        width = std::max(width, b.width);
        height = std::max(height, b.height);
    }
    GLint target = 0;
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &target);
    const GLboolean scissor = glIsEnabled(GL_SCISSOR_TEST);
    deletePaneImage(&b.fbo, &b.color);
    createPaneImage(&b.fbo, &b.color, width, height, topDown);
    ++paneBackgroundsMade_;
    b.width = width;
    b.height = height;
    b.topDown = topDown;
    b.clearColor = clearColor;
    glDisable(GL_SCISSOR_TEST);
    glClearColor(static_cast<float>(clearColor[0]), static_cast<float>(clearColor[1]),
                 static_cast<float>(clearColor[2]), static_cast<float>(clearColor[3]));
    glBindFramebuffer(GL_FRAMEBUFFER, b.fbo);
    glClear(GL_COLOR_BUFFER_BIT);
    glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(target));
    if (scissor) glEnable(GL_SCISSOR_TEST);
    return b.fbo;
}

void GLDisplayGpu::deleteWaterfallImage() {
    WaterfallImage& w = waterfallImage_;
    deletePaneImage(&w.fbo, &w.color);
    w = WaterfallImage{};
}

void GLDisplayGpu::drawWaterfallImage(const GpuViewport& vp, const std::array<double, 4>& clearColor, const GpuDraw& draw) {
    WaterfallImage& w = waterfallImage_;
    const WaterfallUniforms u = draw.constantsAs<WaterfallUniforms>();
    const WaterfallUniforms& was = w.uniforms;
    const uint32_t k = waterfallRowsSinceImage_;
    const uint32_t h = static_cast<uint32_t>(vp.height);
    GLint target = 0;
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &target);
    // Mesa keeps a window's rows top down and a texture's bottom up, so a copy into the window
    // is a flip, which a software rasteriser does pixel by pixel through a shader (1.7 ms for a
    // 1400 x 450 pane on llvmpipe). An image kept top down, in the window's byte order, and
    // copied with its rows reversed comes out unflipped and is a plain memory copy (0.08 ms).
    const bool topDown = target == 0;
    const bool sameLook = w.valid && waterfallScrolling_ && w.topDown == topDown && w.width == vp.width &&
                          w.height == vp.height && w.clearColor == clearColor &&
                          u.viewportSize.x == was.viewportSize.x && u.viewportSize.y == was.viewportSize.y &&
                          u.dbMin == was.dbMin && u.dbMax == was.dbMax &&
                          u.textureHeight == was.textureHeight && u.textureWidth == was.textureWidth &&
                          u.flickerMode == was.flickerMode && u.pad0 == was.pad0;
    // Moved down by the k new rows, a kept pixel row still shows the history row it showed: the
    // new rows overwrote only rows older than the history reaches. What can change is whether the
    // history reaches it: rows it no longer reaches turn to background, and with flicker the
    // oldest row shown loses its older partner. The picture depends on the history's length only
    // up to one row past the pane, so a shorter history redraws the pane.
    const uint32_t reachedBefore = std::min(was.activeRows, h + 1), reached = std::min(u.activeRows, h + 1);
    const bool historyMoved = reachedBefore <= reached && reached <= reachedBefore + k && u.activeRows <= u.textureHeight;
    const bool scroll = sameLook && historyMoved && u.textureHeight > 0 &&
                        u.writeRow == (was.writeRow + k) % u.textureHeight && k < h;

    if (w.width != vp.width || w.height != vp.height || !w.fbo || w.topDown != topDown) {
        deleteWaterfallImage();
        w.width = vp.width;
        w.height = vp.height;
        w.topDown = topDown;
        createPaneImage(&w.fbo, &w.color, vp.width, vp.height, topDown);
    }
    const int height = vp.height;
    // Ages (pixel rows from the newest) to draw: all of them, or the new rows and the band
    // between the history's old and new reach.
    std::array<std::pair<int, int>, 2> ages{{{0, height}, {0, 0}}};
    if (scroll) {
        const int fresh = static_cast<int>(k);
        int bandFrom = static_cast<int>(reached), bandTo = std::min(static_cast<int>(reachedBefore + k), height);
        if (u.flickerMode != 0 && reached < reachedBefore + k) --bandFrom;
        if (bandFrom <= fresh)
            ages = {{{0, std::max(fresh, bandTo)}, {0, 0}}};
        else
            ages = {{{0, fresh}, {bandFrom, std::max(bandFrom, bandTo)}}};
    }
    // Pane rows are counted from where the new ones come in: from the top when the image is
    // kept top down, else from the bottom (GL order). Pane row p lives in image row
    // (p + offset) mod height.
    if (!scroll)
        w.offset = 0;
    else if (topDown)
        w.offset = (w.offset + height - static_cast<int>(k)) % height;
    else
        w.offset = (w.offset + static_cast<int>(k)) % height;
    const GLuint background = softwareRasteriser_ ? paneBackground(vp.width, vp.height, topDown, clearColor) : 0;
    glBindFramebuffer(GL_FRAMEBUFFER, w.fbo);
    glEnable(GL_SCISSOR_TEST);
    glClearColor(static_cast<float>(clearColor[0]), static_cast<float>(clearColor[1]),
                 static_cast<float>(clearColor[2]), static_cast<float>(clearColor[3]));
    // An upper-left origin draws the pane upside down in its viewport: pane row p from the
    // top lands on viewport row p.
    if (topDown) glClipControl(GL_UPPER_LEFT, GL_NEGATIVE_ONE_TO_ONE);
    int drawn = 0;
    for (const auto& [ageFrom, ageTo] : ages) {
        if (ageFrom >= ageTo) continue;
        drawn += ageTo - ageFrom;
        const int drawFrom = topDown ? ageFrom : height - ageTo, drawTo = topDown ? ageTo : height - ageFrom;
        // The pane drawn at the offset covers the image rows up to its top, drawn one height
        // lower the rest.
        for (const int shift : {w.offset, w.offset - height}) {
            const int from = std::max(drawFrom, -shift), to = std::min(drawTo, height - shift);
            if (from >= to) continue;
            glViewport(0, shift, vp.width, height);
            glScissor(0, from + shift, vp.width, to - from);
            if (background) {
                // Cleared as the pane's background is (clearPaneRect): a software rasteriser's
                // clear of part of an image rounds the colour otherwise than its clear of all of
                // it, and rows cleared here must match rows kept from a whole clear.
                glBlitNamedFramebuffer(background, w.fbo, 0, from + shift, vp.width, to + shift, 0, from + shift,
                                       vp.width, to + shift, GL_COLOR_BUFFER_BIT, GL_NEAREST);
            } else {
                glClear(GL_COLOR_BUFFER_BIT);
            }
            drawAll(std::span<const GpuDraw>(&draw, 1), false);
        }
    }
    if (topDown) glClipControl(GL_LOWER_LEFT, GL_NEGATIVE_ONE_TO_ONE);
    glDisable(GL_SCISSOR_TEST);
    waterfallRowsDrawn_ = drawn;
    glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(target));
    glDisable(GL_SCISSOR_TEST);
    // Image rows [o, height) hold the pane's rows from where the new ones come in, [0, o) the
    // rest: the upper rows and then the lower ones when kept top down, the other way round else.
    const GLuint dst = static_cast<GLuint>(target);
    const int o = w.offset;
    const int firstY = topDown ? vp.y + o : vp.y, restY = topDown ? vp.y : vp.y + height - o;
    copyPaneRows(w.fbo, topDown, dst, vp.width, o, height, vp.x, firstY);
    if (o > 0) copyPaneRows(w.fbo, topDown, dst, vp.width, 0, o, vp.x, restY);
    w.uniforms = u;
    w.clearColor = clearColor;
    w.valid = true;
    waterfallRowsSinceImage_ = 0;
}

void GLDisplayGpu::drawAll(std::span<const GpuDraw> draws, bool withDepth) {
    glBindVertexArray(vao_);
    glBindTextureUnit(1, colormapTexture_);
    // Every draw's constants in one fresh buffer, each at its own aligned offset: updating one
    // buffer between draws makes a software rasteriser (llvmpipe) finish the queued draws at each
    // update, several times a frame.
    std::vector<GLintptr> offsets(draws.size(), 0);
    size_t staged = 0;
    for (size_t i = 0; i < draws.size(); ++i) {
        if (!draws[i].constantsSize) continue;
        offsets[i] = static_cast<GLintptr>(staged);
        staged += (draws[i].constantsSize + size_t(uniformAlignment_) - 1) / size_t(uniformAlignment_) * size_t(uniformAlignment_);
    }
    if (staged) {
        uniformStaging_.assign(staged, std::byte{0});
        for (size_t i = 0; i < draws.size(); ++i)
            if (draws[i].constantsSize)
                std::memcpy(uniformStaging_.data() + offsets[i], draws[i].constants.data(), draws[i].constantsSize);
        glNamedBufferData(uniformBuffer_, static_cast<GLsizeiptr>(staged), uniformStaging_.data(), GL_STREAM_DRAW);
    }
    for (size_t di = 0; di < draws.size(); ++di) {
        const GpuDraw& d = draws[di];
        const int pi = static_cast<int>(d.pipeline);
        if (!programs_[pi] || d.vertexCount <= 0) continue;
        GLuint vertexBuffer = 0;
        if (d.vertexBuffer == GpuBuffer::grid)
            vertexBuffer = gridBuffer_;
        else if (d.vertexBuffer != GpuBuffer::none)
            vertexBuffer = traceBuffers_[static_cast<int>(d.vertexBuffer)];
        if (d.vertexBuffer != GpuBuffer::none && !vertexBuffer) continue;
        glUseProgram(programFor(d));
        if (blending_[pi]) {
            glEnable(GL_BLEND);
            glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
            glBlendEquation(GL_FUNC_ADD);
        } else {
            glDisable(GL_BLEND);
        }
        if (vertexBuffer) glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, vertexBuffer);
        if (d.constantsSize)
            glBindBufferRange(GL_UNIFORM_BUFFER, 1, uniformBuffer_, offsets[di], static_cast<GLsizeiptr>(d.constantsSize));
        if (d.pipeline == GpuPipeline::phosphor) glBindTextureUnit(0, phosphorTexture_);
        if (d.pipeline == GpuPipeline::waterfall || d.pipeline == GpuPipeline::waterfall3D ||
            d.pipeline == GpuPipeline::sphericalWF || d.pipeline == GpuPipeline::sphericalWFInterior)
            glBindTextureUnit(0, waterfallTexture_);
        if (isTerrainPipeline(d.pipeline) && drawingMesh_) {
            glBindTextureUnit(2, drawingMesh_->surface);
            glBindTextureUnit(3, drawingMesh_->positions);
        }
        if (withDepth) {
            if (d.depth == GpuDepth::none) {
                glDisable(GL_DEPTH_TEST);
            } else {
                glEnable(GL_DEPTH_TEST);
                glDepthFunc(GL_LEQUAL);
                glDepthMask(d.depth == GpuDepth::testWrite ? GL_TRUE : GL_FALSE);
            }
        }
        if (isTerrainPipeline(d.pipeline)) {
            if (!drawingMesh_ || !drawingMesh_->indices) continue;
            glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, drawingMesh_->indices);
            glDrawElements(GL_TRIANGLES, std::min<GLsizei>(d.vertexCount, drawingMesh_->indexCount), GL_UNSIGNED_INT,
                           nullptr);
            glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
            continue;
        }
        if (d.pipeline == GpuPipeline::phosphor) {
            drawGlow(d);
            continue;
        }
        if (!withDepth && (d.pipeline == GpuPipeline::demodOverlay || d.pipeline == GpuPipeline::markerOverlay)) {
            drawOverlay(d);
            continue;
        }
        glDrawArrays(primitiveMode(d.primitive), d.vertexStart, d.vertexCount);
    }
    glUseProgram(0);
    glBindVertexArray(0);
    glDisable(GL_BLEND);
}

void GLDisplayGpu::drawGlow(const GpuDraw& d) {
    const GpuViewport& vp = passViewport_;
    if (!phosphorOnCpu_) {
        phosphorPixelsDrawn_ = static_cast<long>(vp.width) * vp.height;
        glDrawArrays(primitiveMode(d.primitive), d.vertexStart, d.vertexCount);
        return;
    }
    if (passComposesGlow_) {
        composeGlow();
        return;
    }
    // Elsewhere every sample is below what the fragment program shows: the same draw, cut to
    // the boxes where the glow can be.
    phosphorPixelsDrawn_ = drawInBoxes(d, passGlowBoxes_);
}

void GLDisplayGpu::drawOverlay(const GpuDraw& d) {
    const GpuViewport& vp = passViewport_;
    if (!overlaysBounded_) {
        overlayPixelsDrawn_ += static_cast<long>(vp.width) * vp.height;
        glDrawArrays(primitiveMode(d.primitive), d.vertexStart, d.vertexCount);
        return;
    }
    // Outside its shapes the overlay's program discards every pixel.
    const std::vector<PanePixels> boxes =
        d.pipeline == GpuPipeline::demodOverlay
            ? demodOverlayPixels(d.constantsAs<DemodOverlayUniforms>(), vp.width, vp.height)
            : markerOverlayPixels(d.constantsAs<MarkerOverlayUniforms>(), vp.width, vp.height);
    overlayPixelsDrawn_ += drawInBoxes(d, boxes);
}

long GLDisplayGpu::drawInBoxes(const GpuDraw& d, std::span<const PanePixels> boxes) {
    const GpuViewport& vp = passViewport_;
    const PanePixels within = overlayClip_.value_or(PanePixels{0, 0, vp.width, vp.height});
    long pixels = 0;
    for (const PanePixels& box : boxes) {
        const PanePixels p{std::max(box.x0, within.x0), std::max(box.y0, within.y0), std::min(box.x1, within.x1),
                           std::min(box.y1, within.y1)};
        if (p.x1 <= p.x0 || p.y1 <= p.y0) continue;
        glScissor(vp.x + p.x0, vp.y + p.y0, p.x1 - p.x0, p.y1 - p.y0);
        glDrawArrays(primitiveMode(d.primitive), d.vertexStart, d.vertexCount);
        pixels += static_cast<long>(p.x1 - p.x0) * (p.y1 - p.y0);
    }
    glScissor(vp.x + within.x0, vp.y + within.y0, within.x1 - within.x0, within.y1 - within.y0);
    return pixels;
}

std::vector<PanePixels> GLDisplayGpu::glowBoxes(const GpuViewport& vp) const {
    if (!phosphorOnCpu_) return {PanePixels{0, 0, vp.width, vp.height}};
    return boundingBoxes(glowPixels(phosphor_.boxes(), width_, kPhosphorBins, vp.width, vp.height));
}

void GLDisplayGpu::deleteDepthTarget(DepthTarget& t) {
    if (t.fbo) glDeleteFramebuffers(1, &t.fbo);
    if (t.color) glDeleteTextures(1, &t.color);
    if (t.depth) glDeleteTextures(1, &t.depth);
    t = DepthTarget{};
}

void GLDisplayGpu::ensureDepthTarget(DepthTarget& t, int width, int height, bool topDown) {
    if (t.fbo && t.width == width && t.height == height && t.topDown == topDown) return;
    deleteDepthTarget(t);
    t.width = width;
    t.height = height;
    t.topDown = topDown;
    t.color = newColorTexture(width, height, topDown);
    t.depth = newTexture2D(GL_DEPTH_COMPONENT32F, width, height);
    glCreateFramebuffers(1, &t.fbo);
    glNamedFramebufferTexture(t.fbo, GL_COLOR_ATTACHMENT0, t.color, 0);
    glNamedFramebufferTexture(t.fbo, GL_DEPTH_ATTACHMENT, t.depth, 0);
}

void GLDisplayGpu::drawDepthImage(GpuDepthTarget target, int width, int height, bool topDown,
                                  const std::array<double, 4>& clearColor, std::span<const GpuDraw> draws) {
    DepthTarget& t = depthTargets_[static_cast<int>(target)];
    ensureDepthTarget(t, width, height, topDown);
    glBindFramebuffer(GL_FRAMEBUFFER, t.fbo);
    // Depth 0 at the near plane and 1 at the far one, as the camera maths has it.
    glClipControl(topDown ? GL_UPPER_LEFT : GL_LOWER_LEFT, GL_ZERO_TO_ONE);
    glViewport(0, 0, width, height);
    glDisable(GL_SCISSOR_TEST);
    glDisable(GL_CULL_FACE);
    glEnable(GL_PROGRAM_POINT_SIZE);
    glDepthMask(GL_TRUE);
    glClearColor(static_cast<float>(clearColor[0]), static_cast<float>(clearColor[1]),
                 static_cast<float>(clearColor[2]), static_cast<float>(clearColor[3]));
    glClearDepthf(1.0f);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    drawingMesh_ = nullptr;
    for (const GpuDraw& d : draws) {
        if (!isTerrainPipeline(d.pipeline)) continue;
        TerrainMesh& m = terrainMeshes_[static_cast<int>(target)];
        if (d.pipeline == GpuPipeline::waterfall3D && d.constantsSize == Waterfall3DUniforms::kGpuSize)
            prepareTerrainMesh(m, terrainLevelsOf(d.constantsAs<Waterfall3DUniforms>(), false),
                               meshPoints_[static_cast<int>(target)], meshColSteps_[static_cast<int>(target)]);
        else if (d.pipeline != GpuPipeline::waterfall3D && d.constantsSize == SphericalWFUniforms::kGpuSize)
            prepareTerrainMesh(m, terrainLevelsOf(d.constantsAs<SphericalWFUniforms>(), true),
                               meshPoints_[static_cast<int>(target)], meshColSteps_[static_cast<int>(target)]);
        drawingMesh_ = &m;
        break;  // every terrain draw of a pass shows the same grid
    }
    drawAll(draws, true);
    drawingMesh_ = nullptr;
    glDepthMask(GL_TRUE);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_PROGRAM_POINT_SIZE);
    glClipControl(GL_LOWER_LEFT, GL_NEGATIVE_ONE_TO_ONE);
}

void GLDisplayGpu::renderDepthPass(GpuDepthTarget target, const GpuViewport& vp, GpuSceneSize scene,
                                   const std::array<double, 4>& clearColor, std::span<const GpuDraw> draws) {
    if (vp.width < 1 || vp.height < 1) return;
    ++passesDrawn_;
    if (scene.width < 1 || scene.height < 1) scene = {vp.width, vp.height};
    scene = {std::min(scene.width, vp.width), std::min(scene.height, vp.height)};
    GLint previous = 0;
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &previous);
    // Bound for the window, the pass is drawn upside down in the window's byte order, so that
    // copying it in is a memory copy rather than a flip (see drawWaterfallImage).
    const bool topDown = previous == 0;
    if (threeD_ && drawDepthImageElsewhere(target, vp.width, vp.height, scene, topDown, clearColor, draws)) {
        glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(previous));
        copyPaneRows(threeDImages_[static_cast<int>(target)].fbo, topDown, static_cast<GLuint>(previous), vp.width, 0,
                     vp.height, vp.x, vp.y);
        return;
    }
    drawDepthImage(target, scene.width, scene.height, topDown, clearColor, draws);
    const GLuint image = depthTargets_[static_cast<int>(target)].fbo;
    glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(previous));
    if (scene.width == vp.width && scene.height == vp.height) {
        copyPaneRows(image, topDown, static_cast<GLuint>(previous), vp.width, 0, vp.height, vp.x, vp.y);
        return;
    }
    glBlitNamedFramebuffer(image, static_cast<GLuint>(previous), 0, topDown ? scene.height : 0, scene.width,
                           topDown ? 0 : scene.height, vp.x, vp.y, vp.x + vp.width, vp.y + vp.height,
                           GL_COLOR_BUFFER_BIT, GL_LINEAR);
}

void GLDisplayGpu::releaseThreeD() {
    if (threeD_) {
        SoftwareScreen::Current on(*threeDScreen_);
        if (!on.ok()) {
            // Its objects cannot be deleted through a context that is not current, and deleting
            // their names in the window's would delete the window's own: the screen gives up its
            // context, which takes them with it, and the rest (the history's copy) is freed here.
            threeD_->contextGone_ = true;
            threeDScreen_->close();
        }
        threeD_.reset();
    }
    threeDScreen_ = nullptr;
}

bool GLDisplayGpu::drawThreeDOn(SoftwareScreen* screen) {
    releaseThreeD();
    if (!screen) return true;
    // The history is handed over from the copy kept on the CPU, which a software rasteriser has.
    if (!softwareRasteriser_) return false;
    {
        SoftwareScreen::Current on(*screen);
        if (!on.ok()) return false;
        threeD_ = std::make_unique<GLDisplayGpu>(shaderDir_);
        if (!threeD_->softwareRasteriser_) {
            threeD_.reset();
            return false;
        }
    }
    threeDScreen_ = screen;
    threeDLacks_ = ThreeDLacks{};
    threeDLacks_.colormap = hasColormap_;
    threeDLacks_.pipelines = pipelinesSetUp_;
    return true;
}

void GLDisplayGpu::syncThreeD() {
    GLDisplayGpu& g = *threeD_;
    g.lightPrograms_ = lightPrograms_;
    if (g.terrainOnCpu_ != terrainOnCpu_) g.setTerrainOnCpu(terrainOnCpu_);
    if (threeDLacks_.pipelines) {
        // Only the 3-D passes' programs, and quietly: the log has named the shaders once.
        g.buildPipelines(/*threeDOnly=*/true);
        threeDLacks_.pipelines = false;
    }
    if (threeDLacks_.textures || g.width_ != width_) {
        g.createTextures(width_);
        threeDLacks_.textures = false;
        threeDLacks_.allRows = true;
    }
    const auto rowOf = [this](uint32_t r) {
        return std::span<const float>(waterfallRows_).subspan(static_cast<size_t>(r) * width_, static_cast<size_t>(width_));
    };
    if (threeDLacks_.allRows) {
        if (!waterfallRows_.empty())
            glTextureSubImage2D(g.waterfallTexture_, 0, 0, 0, width_, kWaterfallRows, GL_RED, GL_FLOAT, waterfallRows_.data());
        g.waterfallRows_ = waterfallRows_;
        ++g.waterfallGeneration_;
    } else {
        for (uint32_t r : threeDLacks_.rows) g.writeWaterfallRow(r, rowOf(r));
    }
    threeDLacks_.allRows = false;
    threeDLacks_.rows.clear();
    if (threeDLacks_.colormap) {
        g.writeColormap(colormapTexels_);
        threeDLacks_.colormap = false;
    }
}

bool GLDisplayGpu::drawDepthImageElsewhere(GpuDepthTarget target, int width, int height, GpuSceneSize scene,
                                           bool topDown, const std::array<double, 4>& clearColor,
                                           std::span<const GpuDraw> draws) {
    const int ti = static_cast<int>(target);
    // The pixels as the image here keeps them: the window's byte order, or RGBA8.
    const GLenum format = topDown ? GL_BGRA : GL_RGBA;
    threeDPixels_.resize(static_cast<size_t>(width) * height * 4);
    const bool scaled = scene.width != width || scene.height != height;
    bool current = false;
    {
        SoftwareScreen::Current on(*threeDScreen_);
        current = on.ok();
        if (current) {
            syncThreeD();
            GLDisplayGpu& g = *threeD_;
            g.meshPoints_[ti] = meshPoints_[ti];
            g.meshColSteps_[ti] = meshColSteps_[ti];
            g.drawDepthImage(target, scene.width, scene.height, topDown, clearColor, draws);
            glBindFramebuffer(GL_FRAMEBUFFER, 0);
            if (scaled) {
                threeDScenePixels_.resize(static_cast<size_t>(scene.width) * scene.height * 4);
                glGetTextureImage(g.depthTargets_[ti].color, 0, format, GL_UNSIGNED_BYTE,
                                  static_cast<GLsizei>(threeDScenePixels_.size()), threeDScenePixels_.data());
            } else {
                glGetTextureImage(g.depthTargets_[ti].color, 0, format, GL_UNSIGNED_BYTE,
                                  static_cast<GLsizei>(threeDPixels_.size()), threeDPixels_.data());
            }
        }
    }
    if (!current) {
        // Once the window's context is current again.
        logLine("Brindlemoor: ⚠️ the 3-D screen's context could not be made current; 3-D passes drawn in the window's");
        releaseThreeD();
        return false;
    }
    // Scaled up here rather than by that screen's rasteriser, which would shade every pixel of
    // the pane (at 3710 x 1727 on an 8-core EPYC its threads took about 60 ms a frame, this 4 to 7).
    if (scaled)
        threeDScaler_.scale(threeDScenePixels_.data(), scene.width, scene.height, threeDPixels_.data(), width, height);
    if (!threeDPassLogged_) {
        threeDPassLogged_ = true;
        logf("Brindlemoor: 3-D pass drawn on its own screen with {} rasteriser threads ({})",
             threeDScreen_->rasteriserThreads(), threeDScreen_->renderer());
    }
    DepthTarget& image = threeDImages_[ti];
    if (!image.fbo || image.width != width || image.height != height || image.topDown != topDown) {
        deleteDepthTarget(image);
        image.width = width;
        image.height = height;
        image.topDown = topDown;
        createPaneImage(&image.fbo, &image.color, width, height, topDown);
    }
    glTextureSubImage2D(image.color, 0, 0, 0, width, height, format, GL_UNSIGNED_BYTE, threeDPixels_.data());
    return true;
}

void GLDisplayGpu::writeMeshPoints(GpuDepthTarget target, std::span<const float> columnU, std::span<const float> rowV,
                                   std::span<const int> colStep) {
    std::vector<float>& p = meshPoints_[static_cast<int>(target)];
    p.assign(columnU.begin(), columnU.end());
    p.insert(p.end(), rowV.begin(), rowV.end());
    meshColSteps_[static_cast<int>(target)].assign(colStep.begin(), colStep.end());
}

void GLDisplayGpu::deleteTerrainMesh(TerrainMesh& m) {
    if (m.levels) glDeleteTextures(1, &m.levels);
    if (m.surface) glDeleteTextures(1, &m.surface);
    if (m.positions) glDeleteTextures(1, &m.positions);
    if (m.points) glDeleteBuffers(1, &m.points);
    if (m.indices) glDeleteBuffers(1, &m.indices);
    m = TerrainMesh{};
}

void GLDisplayGpu::prepareTerrainMesh(TerrainMesh& m, const TerrainLevelsUniforms& u, const std::vector<float>& points,
                                      const std::vector<int>& colStep) {
    const int cols = static_cast<int>(u.gridCols), rows = static_cast<int>(u.gridRows);
    const bool wrap = u.wrapCols != 0;
    if (cols < 2 || rows < 2 || !waterfallTexture_ || !terrainLevels_ || !terrainNormals_) {
        deleteTerrainMesh(m);
        return;
    }
    if (m.cols != cols || m.rows != rows || m.wrap != wrap || !m.levels) {
        deleteTerrainMesh(m);
        m.cols = cols;
        m.rows = rows;
        m.wrap = wrap;
        m.levels = newTexture2D(GL_R32F, cols, rows);
        m.surface = newTexture2D(GL_RGBA32F, cols, rows);
        m.positions = newTexture2D(GL_RGBA32F, cols, rows);
        glCreateBuffers(1, &m.points);
        for (GLuint t : {m.levels, m.surface, m.positions}) {
            glTextureParameteri(t, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
            glTextureParameteri(t, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        }
    }
    // The steps the kernels and the triangles follow: every column in a row without one.
    std::vector<int> steps(static_cast<size_t>(rows), 1);
    if (colStep.size() == static_cast<size_t>(rows))
        for (int r = 0; r < rows; ++r) steps[r] = std::clamp(colStep[r], 1, 4);
    if (!m.indices || m.colStep != steps) {
        if (m.indices) glDeleteBuffers(1, &m.indices);
        m.colStep = steps;
        const std::vector<uint32_t> indices = meshTriangles(cols, rows, steps, wrap);
        m.indexCount = static_cast<GLsizei>(indices.size());
        glCreateBuffers(1, &m.indices);
        glNamedBufferStorage(m.indices, static_cast<GLsizeiptr>(indices.size() * sizeof(uint32_t)), indices.data(), 0);
    }
    // Where the points stand (at equal steps when the pass was given none for this grid), then
    // each row's column step.
    std::vector<float> at;
    if (points.size() == static_cast<size_t>(cols + rows)) {
        at = points;
    } else {
        for (int c = 0; c < cols; ++c) at.push_back(static_cast<float>(c) / static_cast<float>(u.colDivisions));
        for (int r = 0; r < rows; ++r) at.push_back(static_cast<float>(r) / static_cast<float>(u.rowDivisions));
    }
    for (int s : steps) at.push_back(static_cast<float>(s));
    // Levels and normals depend on nothing else: without a new row, a new grid or new
    // constants the ones worked out last frame are the same to the bit.
    if (m.worked && m.workedHistory == waterfallGeneration_ && m.workedPoints == at &&
        std::memcmp(&m.workedUniforms, &u, sizeof u) == 0)
        return;
    m.worked = true;
    m.workedHistory = waterfallGeneration_;
    m.workedUniforms = u;
    m.workedPoints = at;
    ++terrainKernelRuns_;
    if (terrainOnCpu_ && !waterfallRows_.empty()) {
        workTerrainMesh(u, at, {waterfallRows_, width_, kWaterfallRows}, terrainImages_);
        glTextureSubImage2D(m.surface, 0, 0, 0, cols, rows, GL_RGBA, GL_FLOAT, terrainImages_.surface.data());
        glTextureSubImage2D(m.positions, 0, 0, 0, cols, rows, GL_RGBA, GL_FLOAT, terrainImages_.positions.data());
        return;
    }
    glNamedBufferData(m.points, static_cast<GLsizeiptr>(at.size() * sizeof(float)), at.data(), GL_STREAM_DRAW);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 2, m.points);
    glUseProgram(terrainLevels_);
    // Fresh storage for the constants, as for every other pass (see drawAll).
    glNamedBufferData(uniformBuffer_, TerrainLevelsUniforms::kGpuSize, &u, GL_STREAM_DRAW);
    glBindBufferBase(GL_UNIFORM_BUFFER, 1, uniformBuffer_);
    glBindTextureUnit(0, waterfallTexture_);
    glBindImageTexture(0, m.levels, 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_R32F);
    const GLuint groupsX = static_cast<GLuint>(cols + 15) / 16, groupsY = static_cast<GLuint>(rows + 15) / 16;
    glDispatchCompute(groupsX, groupsY, 1);
    glMemoryBarrier(GL_SHADER_IMAGE_ACCESS_BARRIER_BIT);
    glUseProgram(terrainNormals_);
    glBindImageTexture(0, m.levels, 0, GL_FALSE, 0, GL_READ_ONLY, GL_R32F);
    glBindImageTexture(1, m.surface, 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_RGBA32F);
    glBindImageTexture(2, m.positions, 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_RGBA32F);
    glDispatchCompute(groupsX, groupsY, 1);
    glMemoryBarrier(GL_TEXTURE_FETCH_BARRIER_BIT);
    glUseProgram(0);
}

}  // namespace bm
