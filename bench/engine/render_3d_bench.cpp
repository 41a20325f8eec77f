// Frame time of the 3-D terrain and the spherical dome passes at 1400 × 900 on the program's own
// OpenGL path, with the full 1,024 × 512 grid (fit 0) and with the mesh fitted to the pane as a
// software rasteriser gets it (fit 1), against the 2-D waterfall and spectrum passes. Each iteration is one
// frame waited for with glFinish. The renderer is printed with the results: under
// SDL_VIDEODRIVER=offscreen it is Mesa's software rasteriser (llvmpipe) unless a GPU is there.
#include "engine/display_engine.h"
#include "engine/gl/gl_display_gpu.h"
#include "platform/defaults_store.h"
#include "platform/dispatch.h"
#include "state/app_state.h"
#include "support/program.h"

#include <SDL.h>
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace bm {
namespace {

constexpr int kWidth = 1400, kHeight = 900;

// Row r of the history: a few carriers over noise with relief.
void reliefRow(std::vector<float>& row, int r) {
    for (size_t i = 0; i < row.size(); ++i) {
        const int x = static_cast<int>(i);
        row[i] = -95.0f + 5.0f * std::sin(0.37f * static_cast<float>(x) + static_cast<float>(r)) + ((x % 230) < 4 ? 70.0f : 0.0f);
    }
}

// One window, context, engine and state for every benchmark of the run.
struct Scene {
    Scene() {
        // The heap kept as the program keeps it (main.cpp): the driver's per-draw buffers would
        // otherwise come from fresh mappings each frame, and page faults would be measured.
        mallopt(M_MMAP_THRESHOLD, 32 << 20);
        mallopt(M_TRIM_THRESHOLD, 128 << 20);
        if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) setenv("SDL_VIDEODRIVER", "offscreen", 0);
        if (SDL_Init(SDL_INIT_VIDEO) != 0) throw std::runtime_error(SDL_GetError());
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 4);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 5);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
        window = SDL_CreateWindow("bench", 0, 0, kWidth, kHeight, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
        if (!window) throw std::runtime_error(SDL_GetError());
        gl = SDL_GL_CreateContext(window);
        if (!gl) throw std::runtime_error(SDL_GetError());
        store = std::make_unique<DefaultsStore>(dir.path() + "/settings.json");
        state = std::make_unique<AppState>(*store);
        auto glGpu = std::make_unique<GLDisplayGpu>(std::string(BM_SOURCE_DIR) + "/resources/shaders");
        gpu = glGpu.get();
        engine = std::make_unique<DisplayEngine>(std::move(glGpu));
        engine->setup(kWidth);
        // A full history of rows with relief: a few carriers over noise.
        std::vector<float> row(kWidth);
        for (int r = 0; r < 1024; ++r) {
            reliefRow(row, r);
            engine->writeWaterfallRowDirect(row);
        }
        renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    }
    ~Scene() {
        engine.reset();
        MainQueue::shared().clear();
        SDL_GL_DeleteContext(gl);
        SDL_DestroyWindow(window);
        SDL_Quit();
    }
    SDL_Window* window = nullptr;
    SDL_GLContext gl = nullptr;
    bmtest::TempDir dir;  // outlives the settings kept in it
    std::unique_ptr<DefaultsStore> store;
    std::unique_ptr<AppState> state;
    std::unique_ptr<DisplayEngine> engine;
    GLDisplayGpu* gpu = nullptr;  // the engine's
    std::string renderer;
};

Scene& scene() {
    static Scene s;
    return s;
}

// CPU time of every thread of the process (the renderer's own threads included), in seconds.
double processCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + 1e-6 * static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// Frames drawn and waited for; "all_threads_ms" is the CPU time of the whole process a frame,
// which a busy machine inflates far less than the wall time.
template <typename Draw>
void frames(benchmark::State& st, Draw draw) {
    Scene& s = scene();
    st.SetLabel(s.renderer);
    const double cpu0 = processCpuSeconds();
    for (auto _ : st) {
        draw(s);
        glFinish();
    }
    st.counters["all_threads_ms"] =
        benchmark::Counter(1e3 * (processCpuSeconds() - cpu0) / static_cast<double>(st.iterations()));
}

// The grid drawn, in the label: "cols x rows".
void labelGrid(benchmark::State& st, DisplayEngine::MeshGrid g) {
    st.SetLabel(scene().renderer + ", grid " + std::to_string(g.cols) + " x " + std::to_string(g.rows));
}

// A new history row before each frame (row 1), as while the display scrolls, or none (row 0), as
// while it is paused or between rows: then the levels and normals of the last frame stand.
void newRowIf(bool on, Scene& s) {
    static std::vector<float> row(kWidth);
    static int r = 0;
    if (!on) return;
    reliefRow(row, r++);
    s.engine->writeWaterfallRowDirect(row);
}

void BM_Waterfall3DFrame(benchmark::State& st) {
    scene().state->wf3DLightMode = static_cast<AppState::Int>(st.range(0));
    scene().engine->fitMeshesToPane = st.range(1) != 0;
    const bool newRow = st.range(2) != 0;
    const uint64_t runs = scene().gpu->terrainKernelRuns();
    frames(st, [&](Scene& s) {
        newRowIf(newRow, s);
        s.engine->renderWaterfall3D({0, 0, kWidth, kHeight}, *s.state);
    });
    labelGrid(st, scene().engine->waterfall3DGrid(*scene().state, kWidth, kHeight));
    st.counters["kernel_runs"] = static_cast<double>(scene().gpu->terrainKernelRuns() - runs);
}
BENCHMARK(BM_Waterfall3DFrame)
    ->ArgNames({"light", "fit", "row"})
    ->Args({0, 0, 1})
    ->Args({1, 0, 1})
    ->Args({1, 1, 1})
    ->Args({1, 1, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

// Elevation in hundredths of a radian: 148 is the page's opening view from nearly overhead, 61
// the CF preset's from the side.
void BM_SphericalWFFrame(benchmark::State& st) {
    scene().state->sphereShowInterior = st.range(0) != 0;
    scene().state->sphereElevation = static_cast<float>(st.range(2)) / 100.0f;
    scene().engine->fitMeshesToPane = st.range(1) != 0;
    const bool newRow = st.range(3) != 0;
    const uint64_t runs = scene().gpu->terrainKernelRuns();
    frames(st, [&](Scene& s) {
        newRowIf(newRow, s);
        s.engine->renderSphericalWF({0, 0, kWidth, kHeight}, *s.state);
    });
    labelGrid(st, scene().engine->sphericalWFGrid(*scene().state, kWidth, kHeight));
    st.counters["kernel_runs"] = static_cast<double>(scene().gpu->terrainKernelRuns() - runs);
}
BENCHMARK(BM_SphericalWFFrame)
    ->ArgNames({"interior", "fit", "elevation", "row"})
    ->Args({0, 0, 61, 1})
    ->Args({1, 0, 61, 1})
    ->Args({0, 1, 61, 1})
    ->Args({1, 1, 61, 1})
    ->Args({0, 0, 148, 1})
    ->Args({0, 1, 148, 1})
    ->Args({0, 1, 148, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

// The 2-D waterfall pass for comparison (the 3-D passes run only while their page is shown), a
// new row each frame as the display scrolls, drawn into the window (fbo 0) or into a framebuffer
// object (fbo 1). Copied into the window the kept image must not be flipped: on llvmpipe a flip
// goes through a shader pixel by pixel, a copy is a memory copy.
void BM_Waterfall2DFrame(benchmark::State& st) {
    scene();  // the context first
    GLuint fbo = 0, color = 0;
    if (st.range(0) != 0) {
        glCreateTextures(GL_TEXTURE_2D, 1, &color);
        glTextureStorage2D(color, 1, GL_RGBA8, kWidth, kHeight);
        glCreateFramebuffers(1, &fbo);
        glNamedFramebufferTexture(fbo, GL_COLOR_ATTACHMENT0, color, 0);
    }
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    std::vector<float> row(kWidth);
    int r = 0;
    frames(st, [&](Scene& s) {
        reliefRow(row, r++);
        s.engine->writeWaterfallRowDirect(row);
        s.engine->renderWaterfall({0, 0, kWidth, kHeight / 2}, *s.state);
    });
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    if (fbo) glDeleteFramebuffers(1, &fbo);
    if (color) glDeleteTextures(1, &color);
}
BENCHMARK(BM_Waterfall2DFrame)
    ->ArgName("fbo")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);

// The spectrum pass at the program's defaults (the persistence glow, the graticule, the trace of
// the built-in test signal, a new spectrum each frame) into the window, with the graticule
// kept with the pane's background (kept 1, as on a software rasteriser) or drawn every frame.
void BM_SpectrumFrame(benchmark::State& st) {
    Scene& sc = scene();
    sc.gpu->setGridKept(st.range(0) != 0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    frames(st, [&](Scene& s) { s.engine->renderSpectrum({0, kHeight / 2, kWidth, 400}, *s.state); });
    sc.gpu->setGridKept(true);
}
BENCHMARK(BM_SpectrumFrame)
    ->ArgName("kept")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);

// The spectrum and waterfall passes with the WFM demodulator's overlay (its passband 200 kHz
// wide), drawn only where it shows (bounded 1) or over both panes (bounded 0), a new row each
// frame.
void BM_DemodOverlayFrame(benchmark::State& st) {
    Scene& sc = scene();
    sc.gpu->setOverlaysBounded(st.range(0) != 0);
    sc.state->switchDemodMode(DemodMode::wfm);
    sc.state->showDemodOnWaterfall = true;
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    std::vector<float> row(kWidth);
    int r = 0;
    frames(st, [&](Scene& s) {
        reliefRow(row, r++);
        s.engine->writeWaterfallRowDirect(row);
        s.engine->renderSpectrum({0, kHeight / 2, kWidth, 400}, *s.state);
        s.engine->renderWaterfall({0, 0, kWidth, kHeight / 2}, *s.state);
    });
    sc.state->switchDemodMode(DemodMode::off);
    sc.gpu->setOverlaysBounded(true);
}
BENCHMARK(BM_DemodOverlayFrame)
    ->ArgName("bounded")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);

}  // namespace
}  // namespace bm
