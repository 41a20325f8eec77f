// Frame time of the 3-D terrain and the spherical dome passes at 1400 × 900 on the program's own
// OpenGL path, with the full 1,024 × 512 grid (fit 0) and with the mesh fitted to the pane as a
// software rasteriser gets it (fit 1), against the 2-D waterfall and spectrum passes; and the
// 3-D passes as the program draws them on a software rasteriser (on a screen of their own with
// rasteriser threads, BM_THREE_D_THREADS of them, default 2) at window sizes up to 3840 × 2160,
// at the pane's size or capped and scaled up. Each iteration is one frame waited for with
// glFinish. The renderer is printed with the results: under SDL_VIDEODRIVER=offscreen it is
// Mesa's software rasteriser (llvmpipe) unless a GPU is there.
#include "engine/display_engine.h"
#include "engine/gl/gl_display_gpu.h"
#include "engine/gl/software_screen.h"
#include "engine/scale_up.h"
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
#include <ctime>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace bm {
namespace {

constexpr int kWidth = 1400, kHeight = 900;
// The window: as large as the largest pane drawn into it.
constexpr int kWindowWidth = 3840, kWindowHeight = 2160;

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
        window = SDL_CreateWindow("bench", 0, 0, kWindowWidth, kWindowHeight, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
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

// CPU time of the calling thread, in seconds.
double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Frames drawn and waited for; "all_threads_ms" is the CPU time of the whole process a frame,
// which a busy machine inflates far less than the wall time; "main_ms" the calling thread's.
template <typename Draw>
void frames(benchmark::State& st, Draw draw) {
    Scene& s = scene();
    st.SetLabel(s.renderer);
    const double cpu0 = processCpuSeconds(), main0 = threadCpuSeconds();
    for (auto _ : st) {
        draw(s);
        glFinish();
    }
    const double n = static_cast<double>(st.iterations());
    st.counters["all_threads_ms"] = benchmark::Counter(1e3 * (processCpuSeconds() - cpu0) / n);
    st.counters["main_ms"] = benchmark::Counter(1e3 * (threadCpuSeconds() - main0) / n);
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
    scene().engine->threeDPixelCap = 0;  // the whole 1400 x 900, as before there was a cap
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
    scene().engine->threeDPixelCap = 0;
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

// The 3-D screen of the program on a software rasteriser: opened once, with BM_THREE_D_THREADS
// rasteriser threads (default 2, as the program gives it); null where there is none.
SoftwareScreen* threeDScreen() {
    static std::unique_ptr<SoftwareScreen> screen = [] {
        Scene& s = scene();
        const char* had = std::getenv("LP_NUM_THREADS");
        const std::string before = had ? had : "";
        const char* threads = std::getenv("BM_THREE_D_THREADS");
        setenv("LP_NUM_THREADS", threads ? threads : "2", 1);
        std::string why;
        auto opened = SoftwareScreen::open(&why);
        if (had) setenv("LP_NUM_THREADS", before.c_str(), 1);
        else unsetenv("LP_NUM_THREADS");
        if (opened)
            opened->setWindowContext([&s] { SDL_GL_MakeCurrent(s.window, nullptr); },
                                     [&s] { SDL_GL_MakeCurrent(s.window, s.gl); });
        return opened;
    }();
    return screen.get();
}

// A 3-D page's pass as the program draws it on a software rasteriser: on the 3-D screen, read
// back and copied into the window, a new row each frame, the opening view; the page of a window
// of w x h (130 pixels narrower, 433 lower: the bars and the front panel), drawn at its own
// size (cap 0) or at most cap thousand pixels (the dome too) and scaled up. main_ms is the main thread's CPU a
// frame (setting up the triangles, reading back and copying in); the wall time a frame adds
// the wait for the rasteriser threads.
void BM_ThreeDPage(benchmark::State& st) {
    Scene& sc = scene();
    SoftwareScreen* screen = threeDScreen();
    if (!screen || !sc.gpu->drawThreeDOn(screen)) {
        st.SkipWithError("no 3-D screen (not a software rasteriser)");
        return;
    }
    const bool dome = st.range(0) != 0;
    const int w = static_cast<int>(st.range(1)) - 130, h = static_cast<int>(st.range(2)) - 433;
    sc.engine->fitMeshesToPane = true;
    sc.engine->threeDPixelCap = static_cast<int>(st.range(3)) * 1000;
    sc.engine->domePixelCap = sc.engine->threeDPixelCap;  // the dome drawn at the cap given too
    sc.state->wf3DLightMode = 1;
    sc.state->sphereShowInterior = false;
    sc.state->sphereElevation = 1.48f;
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    frames(st, [&](Scene& s) {
        newRowIf(true, s);
        if (dome) s.engine->renderSphericalWF({0, 0, w, h}, *s.state);
        else s.engine->renderWaterfall3D({0, 0, w, h}, *s.state);
    });
    const GpuSceneSize drawn = sc.engine->threeDSceneSize(w, h, dome);
    const auto g = dome ? sc.engine->sphericalWFGrid(*sc.state, w, h) : sc.engine->waterfall3DGrid(*sc.state, w, h);
    st.SetLabel(sc.renderer + ", " + std::to_string(screen->rasteriserThreads()) + " threads, drawn " +
                std::to_string(drawn.width) + " x " + std::to_string(drawn.height) + ", grid " + std::to_string(g.cols) +
                " x " + std::to_string(g.rows));
    sc.engine->threeDPixelCap = DisplayEngine::softwareThreeDPixels;
    sc.engine->domePixelCap = DisplayEngine::softwareDomePixels;
    sc.gpu->drawThreeDOn(nullptr);
}
BENCHMARK(BM_ThreeDPage)
    ->ArgNames({"dome", "w", "h", "cap"})
    ->ArgsProduct({{0, 1}, {1400}, {900}, {0}})
    ->ArgsProduct({{0, 1}, {1920}, {1080}, {0, 450, 600, 800, 1000}})
    ->ArgsProduct({{0, 1}, {3840}, {2160}, {0, 450, 600, 800, 1000, 1200}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

// A 3-D page's scene scaled up on the CPU to a 3840 x 2160 window's page (3710 x 1727) from the
// size the cap gives it there, as the program does before copying it in, on one thread or
// shared among a few.
void BM_ScaleUp(benchmark::State& st) {
    const int sw = static_cast<int>(st.range(0)), sh = static_cast<int>(st.range(1)), dw = 3710, dh = 1727;
    std::vector<uint8_t> src(static_cast<size_t>(sw) * sh * 4), dst(static_cast<size_t>(dw) * dh * 4);
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 37 + i / 4099);
    LinearScaler scaler;
    scaler.setThreads(static_cast<int>(st.range(2)));
    for (auto _ : st) {
        scaler.scale(src.data(), sw, sh, dst.data(), dw, dh);
        benchmark::DoNotOptimize(dst.data());
    }
}
BENCHMARK(BM_ScaleUp)
    ->ArgNames({"sw", "sh", "threads"})
    ->ArgsProduct({{1135}, {528}, {1, 2, 4}})
    ->Args({1311, 610, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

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
