#pragma once
// The display engine's GPU interface on OpenGL 4.5 core (needs a current context).

#include "engine/display_gpu.h"
#include "engine/gpu_uniforms.h"
#include "engine/phosphor_image.h"
#include "engine/scale_up.h"
#include "engine/terrain_mesh.h"

#include <epoxy/gl.h>

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>
#include <string>
#include <utility>

namespace bm {

class SoftwareScreen;

class GLDisplayGpu final : public DisplayGpu {
public:
    // shaderDir: the folder holding the GLSL stages, one file per function name.
    explicit GLDisplayGpu(std::string shaderDir);
    ~GLDisplayGpu() override;
    GLDisplayGpu(const GLDisplayGpu&) = delete;
    GLDisplayGpu& operator=(const GLDisplayGpu&) = delete;

    bool setupPipelines() override;
    bool rasterisesInSoftware() const override { return softwareRasteriser_; }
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
    // Drawn into an offscreen colour and depth buffer of the scene's size, then copied into the
    // viewport of the window (scaled up with linear filtering when the scene is smaller).
    void renderDepthPass(GpuDepthTarget target, const GpuViewport& viewport, GpuSceneSize scene,
                         const std::array<double, 4>& clearColor, std::span<const GpuDraw> draws) override;
    void writeMeshPoints(GpuDepthTarget target, std::span<const float> columnU, std::span<const float> rowV,
                         std::span<const int> colStep) override;

    // The offscreen buffers of a depth pass (0 before its first frame), for tests that read
    // colour and depth back and check that the depth buffer is kept while the size holds.
    GLuint depthPassFramebuffer(GpuDepthTarget t) const { return depthTargets_[static_cast<int>(t)].fbo; }
    GLuint depthPassDepthTexture(GpuDepthTarget t) const { return depthTargets_[static_cast<int>(t)].depth; }
    // Whether that framebuffer's rows run top down (the pass was drawn for the window).
    bool depthPassTopDown(GpuDepthTarget t) const { return depthTargets_[static_cast<int>(t)].topDown; }
    // A depth target's mesh images (RGBA32F, a texel a grid point): normal and level, position and level.
    std::pair<GLuint, GLuint> terrainMeshImages(GpuDepthTarget t) const {
        const TerrainMesh& m = terrainMeshes_[static_cast<int>(t)];
        return {m.surface, m.positions};
    }

    // Times a mesh was worked out, by the kernels or on the CPU (only when its inputs changed).
    uint64_t terrainKernelRuns() const { return terrainKernelRuns_ + (threeD_ ? threeD_->terrainKernelRuns() : 0); }

    // Passes drawn so far; each covers its whole viewport (cleared, or copied in).
    uint64_t passesDrawn() const { return passesDrawn_; }

    // For tests: draw the waterfall image whole every pass instead of scrolling the last one.
    void setWaterfallScrolling(bool on) {
        waterfallScrolling_ = on;
        waterfallImage_.valid = false;
    }
    // Rows of the last waterfall pass drawn by the waterfall program (the rest were moved down).
    int waterfallRowsDrawn() const { return waterfallRowsDrawn_; }
    // Background images made so far: panes that keep their sizes make none after their first pass.
    uint64_t paneBackgroundsMade() const { return paneBackgroundsMade_; }
    // For tests: draw the graticule every pass instead of copying in the pane kept with it.
    void setGridKept(bool on) {
        gridKept_ = on;
        gridImage_.valid = false;
    }
    // Whether the last pass copied in the pane kept with its graticule.
    bool lastPassUsedKeptGrid() const { return lastPassUsedKeptGrid_; }

    // The persistence image accumulated on the CPU and its glow drawn only where a texel can
    // show (the way on a software rasteriser), or by the compute kernel and over the whole pane.
    // Set before the textures are made; tests compare the two.
    void setPhosphorOnCpu(bool on) { phosphorOnCpu_ = on; }
    // For tests: the glow drawn by its fragment program in its boxes instead of composed over
    // the background on the CPU and copied in (only with the image on the CPU).
    void setGlowComposed(bool on) { glowComposed_ = on; }
    // Whether the last pass composed its glow on the CPU.
    bool lastPassComposedGlow() const { return passComposesGlow_; }
    // Pixels the last persistence draw covered (the pane's area when drawn whole), and the
    // persistence texture (width × 128 R32F) for tests that read it back.
    long phosphorPixelsDrawn() const { return phosphorPixelsDrawn_; }
    GLuint phosphorTexture() const { return phosphorTexture_; }
    // The terrain and dome meshes' levels, normals and positions worked out on the CPU (the way
    // on a software rasteriser) or by the compute kernels; tests compare the two.
    void setTerrainOnCpu(bool on) {
        terrainOnCpu_ = on;
        for (TerrainMesh& m : terrainMeshes_) m.worked = false;
    }
    // For tests: the demodulator and marker overlays drawn over their whole pane instead of
    // only where they can show.
    void setOverlaysBounded(bool on) { overlaysBounded_ = on; }
    // Pixels the overlays of the last 2-D pass covered.
    long overlayPixelsDrawn() const { return overlayPixelsDrawn_; }
    // For tests: the terrain and the dome drawn by the one program that branches on the light
    // mode, instead of by the one built for the mode in use.
    void setLightPrograms(bool on) { lightPrograms_ = on; }

    // The 3-D passes drawn on another screen of the software rasteriser (its own rasteriser
    // threads), by a GLDisplayGpu of its own that is handed the history and the colormap as
    // they change; each picture is read back and copied into the pane. Null: drawn here. Only
    // on a software rasteriser, whose history is also kept on the CPU; the screen outlives this.
    // False (and drawn here) when that GLDisplayGpu could not be set up.
    bool drawThreeDOn(SoftwareScreen* screen);
    // Whether the 3-D passes are drawn on another screen (they go back here if that fails).
    bool drawsThreeDElsewhere() const { return threeD_ != nullptr; }

    // The folder of shader stages beside the running executable.
    static std::string defaultShaderDir();

private:
    // defines: lines put before the stages' own text (after the shared declarations' #version).
    GLuint buildProgram(const char* vertexName, const char* fragmentName, const std::string& defines = {});
    GLuint buildCompute(const char* name);
    // The pipelines' programs (those of the 3-D passes only, for a GLDisplayGpu that draws no
    // others), the old ones deleted; false when none could be built.
    bool buildPipelines(bool threeDOnly);
    GLuint compileStage(GLenum type, const std::string& name, bool* missing, const std::string& defines = {});
    // The program a draw runs: for the terrain and the dome, the one built for its light mode.
    GLuint programFor(const GpuDraw& d);
    void deleteLightModePrograms();
    void deleteTextures();
    struct DepthTarget {
        GLuint fbo = 0, color = 0, depth = 0;
        int width = 0, height = 0;
        bool topDown = false;  // rows in the window's order, for the window
    };
    void ensureDepthTarget(DepthTarget& t, int width, int height, bool topDown);
    // Draws a depth pass into its target's offscreen buffers (left bound); the caller binds back.
    void drawDepthImage(GpuDepthTarget target, int width, int height, bool topDown,
                        const std::array<double, 4>& clearColor, std::span<const GpuDraw> draws);
    // A depth pass drawn on the other screen at the scene's size and its picture, scaled up to
    // the pane's (width × height) where it is smaller, copied into this context's image of it
    // (bound for reading after); false when the other screen failed (then drawn here).
    bool drawDepthImageElsewhere(GpuDepthTarget target, int width, int height, GpuSceneSize scene, bool topDown,
                                 const std::array<double, 4>& clearColor, std::span<const GpuDraw> draws);
    // Hands the other screen's GLDisplayGpu what changed here since the last pass (its context
    // current).
    void syncThreeD();
    // The mesh of a terrain or dome pass: a level, a normal and a position per grid point,
    // worked out when the history or the grid changes, by the terrainLevels and terrainNormals
    // kernels or (terrainOnCpu_) by workTerrainMesh, from where the points stand (u of each
    // column, then v of each row), and the triangles as indices of grid points (each point is
    // shaded once, not once per corner of the six triangles around it).
    struct TerrainMesh {
        GLuint levels = 0, surface = 0, positions = 0, points = 0, indices = 0;
        int cols = 0, rows = 0;
        bool wrap = false;
        std::vector<int> colStep;  // each row's, as the indices were made for
        GLsizei indexCount = 0;
        // What the levels and normals were last worked out from: the same again, they stand.
        bool worked = false;
        TerrainLevelsUniforms workedUniforms;
        std::vector<float> workedPoints;
        uint64_t workedHistory = 0;
    };
    void prepareTerrainMesh(TerrainMesh& m, const TerrainLevelsUniforms& u, const std::vector<float>& points,
                            const std::vector<int>& colStep);
    void deleteTerrainMesh(TerrainMesh& m);
    void deleteDepthTarget(DepthTarget& t);
    void drawAll(std::span<const GpuDraw> draws, bool withDepth);
    // The persistence draw of a 2-D pass (scissored to the pass's viewport).
    void drawGlow(const GpuDraw& d);
    // An overlay of a 2-D pass, cut to where it shows.
    void drawOverlay(const GpuDraw& d);
    // The draw once in each box of the pass's viewport (scissored); the pixels covered.
    long drawInBoxes(const GpuDraw& d, std::span<const PanePixels> boxes);
    // The waterfall image of a 2-D pass (its clear colour and the waterfall draw) into the
    // viewport of the bound framebuffer.
    void drawWaterfallImage(const GpuViewport& viewport, const std::array<double, 4>& clearColor, const GpuDraw& draw);
    void deleteWaterfallImage();
    // An image of a pane's size to copy into the bound framebuffer: kept top down in the
    // window's byte order for the window (a copy into it is then no flip), else bottom up.
    static void createPaneImage(GLuint* fbo, GLuint* color, int width, int height, bool topDown);
    // A colour texture for such an image: in the window's byte order, or RGBA8.
    static GLuint newColorTexture(int width, int height, bool windowOrder);
    static void deletePaneImage(GLuint* fbo, GLuint* color);
    // Copies image rows [from, to) to the framebuffer's rows from y up; a top-down image is read
    // bottom row first.
    static void copyPaneRows(GLuint fbo, bool topDown, GLuint dst, int width, int from, int to, int x, int y);
    // Copies the framebuffer's pane at (x, y) into an image of its size, kept as copyPaneRows
    // reads it.
    static void copyIntoPaneImage(GLuint src, GLuint fbo, bool topDown, int width, int height, int x, int y);
    // Clears the viewport of the bound framebuffer to the colour (scissor test on after).
    void clearViewport(const GpuViewport& viewport, const std::array<double, 4>& clearColor);
    // Pixels of the viewport of the bound framebuffer (origin its bottom left) cleared to the
    // colour, from the kept background image on a software rasteriser.
    void clearPaneRect(const GpuViewport& viewport, const std::array<double, 4>& clearColor, const PanePixels& r);
    // The framebuffer of the kept background image of a pane this size, in this row order and
    // colour, made when missing (the bound framebuffer and the scissor test as they were).
    GLuint paneBackground(int width, int height, bool topDown, const std::array<double, 4>& clearColor);
    struct PaneBackground {
        GLuint fbo = 0, color = 0;
        int width = 0, height = 0;
        bool topDown = false;
        std::array<double, 4> clearColor{};
        uint64_t used = 0;  // when last handed out (paneBackgroundUses_)
    };
    // One for each row order and colour in use, as large as the largest pane it served (any of
    // its pixels will do): the spectrum's and the waterfall's panes, of other sizes, share them
    // rather than make one anew for each other every frame.
    std::array<PaneBackground, 2> paneBackgrounds_;
    uint64_t paneBackgroundUses_ = 0, paneBackgroundsMade_ = 0;
    // A pass that starts with the graticule (after the persistence glow, if any) on a software
    // rasteriser: the pane's background with the graticule drawn over it is kept and copied in,
    // since thin lines cost llvmpipe far more than their pixels. The demodulator's overlays that
    // follow the graticule are kept with it: a passband is a translucent band the pane's height,
    // which on a 4K pane cost more than the rest of the pass. Where the glow shows, the
    // background is put back and the graticule and those overlays drawn again over the glow, as
    // drawn in order.
    void drawOverKeptGrid(const GpuViewport& viewport, const std::array<double, 4>& clearColor,
                          std::span<const GpuDraw> draws, size_t gridAt);
    struct GridImage {
        GLuint fbo = 0, color = 0;
        GpuViewport viewport;
        bool topDown = false;
        std::array<double, 4> clearColor{};
        uint64_t grid = 0;  // gridGeneration_ drawn
        GLint vertexStart = 0, vertexCount = 0;
        std::vector<std::array<std::byte, 208>> overlays;  // constants of the overlays drawn
        bool valid = false;
    };
    GridImage gridImage_;
    // Whether the framebuffer has the pixels of the pane at vp (a window's may not yet have taken
    // its new size): read back through a probe of two pixels, made on first use.
    bool framebufferHolds(GLuint framebuffer, const GpuViewport& vp);
    GLuint holdsProbeFbo_ = 0, holdsProbeColor_ = 0;
    bool holdsProbeWindowOrder_ = false;
    uint64_t gridGeneration_ = 0;  // bumped by every writeGrid
    bool gridKept_ = true;
    bool lastPassUsedKeptGrid_ = false;
    // The pane's pixels the persistence draw covers: boxes around the parts where the glow can
    // show when the image is on the CPU, else the whole pane. Elsewhere in a box the fragment
    // program discards every pixel, so a few boxes draw the same picture as the exact parts
    // for fewer draws: on a software rasteriser each draw's change of scissor stores the
    // fragment state anew (tens of kilobytes).
    std::vector<PanePixels> glowBoxes(const GpuViewport& viewport) const;
    std::vector<PanePixels> passGlowBoxes_;  // the current pass's
    // The glow of a pass that starts with it, composed over the pass's background on the CPU
    // (glowComposer_) box by box, put in an image of the pane's size kept as a pane image is
    // (top down in the window's byte order for the window) and copied from there into the
    // pane: two memory copies a pixel where the fragment program shaded it.
    void composeGlow();
    bool glowComposed_ = true;
    bool passComposesGlow_ = false;
    std::array<double, 4> passClearColor_{};
    GlowComposer glowComposer_;
    std::vector<uint32_t> glowStaging_;
    GLuint glowFbo_ = 0, glowColor_ = 0;
    int glowImageWidth_ = 0, glowImageHeight_ = 0;
    bool glowImageTopDown_ = false;
    // Copies `r` (pane pixels) of a pane image of the pane's height into the bound framebuffer's
    // pane at vp (scissor test off).
    static void copyPaneRect(GLuint fbo, bool topDown, GLuint dst, const GpuViewport& vp, const PanePixels& r);

    // The waterfall image is kept between passes: one texture row per pixel row, newest at the
    // top, so when only new rows were written and nothing else changed, the last image moved
    // down by their number plus those rows drawn is the image drawn whole. On a software
    // rasteriser that spares shading the whole pane every frame. The image is a ring: moving it
    // down is advancing `offset`, the image row that holds the pane's bottom row.
    struct WaterfallImage {
        GLuint fbo = 0, color = 0;
        int offset = 0;
        int width = 0, height = 0;
        bool topDown = false;  // rows stored top first (for a copy into the window)
        WaterfallUniforms uniforms;
        std::array<double, 4> clearColor{};
        bool valid = false;
    };
    WaterfallImage waterfallImage_;
    uint32_t waterfallRowsSinceImage_ = 0;  // rows written since the image was drawn
    bool waterfallScrolling_ = true;
    int waterfallRowsDrawn_ = 0;
    // The persistence image on the CPU (phosphorOnCpu_): the texture's contents, the live trace
    // it is accumulated from, and where its glow can show.
    bool phosphorOnCpu_ = false;
    PhosphorAccumulator phosphor_;
    std::vector<float> phosphorTrace_;
    long phosphorPixelsDrawn_ = 0;
    bool overlaysBounded_ = true;
    long overlayPixelsDrawn_ = 0;
    // While set, an overlay's boxes are cut to it (pane pixels): the overlay drawn again within
    // one glow box only.
    std::optional<PanePixels> overlayClip_;
    GpuViewport passViewport_;
    uint64_t passesDrawn_ = 0;

    std::string shaderDir_;
    std::array<GLuint, kGpuPipelineCount> programs_{};
    std::array<bool, kGpuPipelineCount> blending_{};
    // The terrain's, the dome's and the dome interior's programs built for one light mode each,
    // on first use: a software rasteriser runs every branch of a shader on every pixel, so the
    // general program pays for all five lights (and the terrain for a position it then ignores).
    static constexpr int kLightModes = 5;
    std::array<std::array<GLuint, kLightModes>, 3> lightModePrograms_{};
    bool lightPrograms_ = true;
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
    std::array<TerrainMesh, 2> terrainMeshes_{};
    uint64_t waterfallGeneration_ = 0;  // counts changes of the waterfall texture's contents
    uint64_t terrainKernelRuns_ = 0;
    std::array<std::vector<float>, 2> meshPoints_;  // each depth target's, as last written
    std::array<std::vector<int>, 2> meshColSteps_;
    const TerrainMesh* drawingMesh_ = nullptr;  // the mesh of the depth pass being drawn
    GLuint terrainLevels_ = 0, terrainNormals_ = 0;
    bool softwareRasteriser_ = false;
    // The meshes worked out on the CPU (terrainOnCpu_) from a copy of the waterfall texture's
    // rows, kept on a software rasteriser.
    bool terrainOnCpu_ = false;
    std::vector<float> waterfallRows_;
    TerrainMeshImages terrainImages_;

    // The 3-D passes on another screen (drawThreeDOn): its GLDisplayGpu, what it still lacks, and
    // the pictures it drew as copied in here (colour only, in the depth targets' byte order).
    SoftwareScreen* threeDScreen_ = nullptr;
    std::unique_ptr<GLDisplayGpu> threeD_;
    // Its names belong to a context that is gone: the destructor deletes nothing.
    bool contextGone_ = false;
    // Deletes the 3-D screen's GLDisplayGpu and its objects, or drops its context with them
    // where it can no longer be made current.
    void releaseThreeD();
    struct ThreeDLacks {
        bool textures = true;   // the history's size (and all of its rows)
        bool allRows = true;
        std::vector<uint32_t> rows;  // written since, in order
        bool colormap = false;
        bool pipelines = false;
    };
    ThreeDLacks threeDLacks_;
    std::array<uint8_t, 1024> colormapTexels_{};
    bool hasColormap_ = false;
    bool pipelinesSetUp_ = false;
    bool threeDPassLogged_ = false;
    std::array<DepthTarget, 2> threeDImages_{};
    std::vector<uint8_t> threeDPixels_;
    std::vector<uint8_t> threeDScenePixels_;  // a scene smaller than its pane, before it is scaled up
    LinearScaler threeDScaler_;
};

}  // namespace bm
