// The spectrum pane's pass on the program's OpenGL path with a signal that moves, under the
// default CRT persistence: a chirp sweeping most of the span and a carrier hopping every half
// second over noise, a new spectrum each frame, as a busy band looks. The glow then lights much
// of the pane, which the built-in test signal's few still tones never do. Panes of the 2D page
// at 1920 × 1080 and 3840 × 2160 (and the test signal's look, still tones, for comparison).
// Each iteration is one frame waited for with glFinish; "all_threads_ms" is the CPU time of the
// whole process a frame. Under SDL_VIDEODRIVER=offscreen the renderer is Mesa's llvmpipe.
// BM_SPECTRUM_SHOTS=folder keeps a picture of each case's pane after its warm-up (the same
// frames whichever way the glow is drawn) for a person to compare.
#include "engine/display_engine.h"
#include "engine/gl/gl_display_gpu.h"
#include "platform/defaults_store.h"
#include "platform/dispatch.h"
#include "state/app_state.h"
#include "support/program.h"

#include <SDL.h>
#include <benchmark/benchmark.h>
#include <stb_image_write.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace bm {
namespace {

constexpr int kWindowWidth = 3840, kWindowHeight = 2160;

struct Scene {
    Scene() {
        mallopt(M_MMAP_THRESHOLD, 32 << 20);
        mallopt(M_TRIM_THRESHOLD, 128 << 20);
        if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) setenv("SDL_VIDEODRIVER", "offscreen", 0);
        // The window's screen rasterises on the main thread, as the program has it.
        setenv("LP_NUM_THREADS", "0", 0);
        if (SDL_Init(SDL_INIT_VIDEO) != 0) throw std::runtime_error(SDL_GetError());
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 4);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 5);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
        window = SDL_CreateWindow("bench", 0, 0, kWindowWidth, kWindowHeight, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
        if (!window) throw std::runtime_error(SDL_GetError());
        gl = SDL_GL_CreateContext(window);
        if (!gl) throw std::runtime_error(SDL_GetError());
        renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    }
    ~Scene() {
        MainQueue::shared().clear();
        SDL_GL_DeleteContext(gl);
        SDL_DestroyWindow(window);
        SDL_Quit();
    }
    SDL_Window* window = nullptr;
    SDL_GLContext gl = nullptr;
    std::string renderer;
};

Scene& scene() {
    static Scene s;
    return s;
}

double processCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           1e-6 * static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// Spectra of `width` pixels, frame after frame: noise near −95 dB, and for the moving signal a
// chirp (−30 dB, a hundredth of the span wide) sweeping 5 % … 95 % of the span in four seconds
// and a carrier (−45 dB) hopping every half second; for the test signal's look, three still
// tones.
class Band {
public:
    Band(int width, bool moving) : width_(width), moving_(moving), rng_(5) {
        std::normal_distribution<float> noise(0.0f, 2.5f);
        noise_.resize(static_cast<size_t>(width) * kNoiseRows);
        for (float& v : noise_) v = noise(rng_);
    }
    const std::vector<float>& next() {
        row_.assign(static_cast<size_t>(width_), 0.0f);
        const float* n = noise_.data() + static_cast<size_t>(frame_ % kNoiseRows) * static_cast<size_t>(width_);
        for (int x = 0; x < width_; ++x) row_[static_cast<size_t>(x)] = -95.0f + n[x];
        auto tone = [&](double at, float level, double halfWidth) {
            const int c = static_cast<int>(at * width_);
            const int h = std::max(1, static_cast<int>(halfWidth * width_));
            for (int x = std::max(0, c - 4 * h); x <= std::min(width_ - 1, c + 4 * h); ++x) {
                const double d = static_cast<double>(x - c) / h;
                const float v = level - static_cast<float>(6.0 * d * d);
                row_[static_cast<size_t>(x)] = std::max(row_[static_cast<size_t>(x)], v);
            }
        };
        if (moving_) {
            tone(0.05 + 0.9 * static_cast<double>(frame_ % 240) / 240.0, -30.0f, 0.005);
            if (frame_ % 30 == 0) hop_ = std::uniform_real_distribution<double>(0.05, 0.95)(rng_);
            tone(hop_, -45.0f, 0.001);
        } else {
            tone(0.25, -40.0f, 0.001);
            tone(0.5, -20.0f, 0.001);
            tone(0.8, -60.0f, 0.001);
        }
        ++frame_;
        return row_;
    }

private:
    static constexpr int kNoiseRows = 61;
    int width_;
    bool moving_;
    std::mt19937 rng_;
    std::vector<float> noise_, row_;
    double hop_ = 0.5;
    long frame_ = 0;
};

// args: pane width, pane height, moving (1) or still (0), warm-up frames before measuring (the
// glow grows over its first seconds), the glow composed on the CPU (1) or drawn by its fragment
// program in its boxes (0, the way before).
void BM_SpectrumFrame(benchmark::State& st) {
    Scene& sc = scene();
    const int w = static_cast<int>(st.range(0)), h = static_cast<int>(st.range(1));
    bmtest::TempDir dir;
    DefaultsStore store(dir.path() + "/settings.json");
    AppState state(store);
    // Paused: the spectra come from the band below, not the built-in test signal.
    state.isPaused = true;
    auto glGpu = std::make_unique<GLDisplayGpu>(std::string(BM_SOURCE_DIR) + "/resources/shaders");
    glGpu->setGlowComposed(st.range(4) != 0);
    DisplayEngine engine(std::move(glGpu));
    engine.setup(w);
    Band band(w, st.range(2) != 0);
    const GpuViewport vp{(kWindowWidth - w) / 2, 60, w, h};
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    auto frame = [&] {
        engine.updateSpectrum(band.next(), &state);
        engine.renderSpectrum(vp, state);
        glFinish();
    };
    for (int i = 0; i < st.range(3); ++i) frame();
    if (const char* folder = std::getenv("BM_SPECTRUM_SHOTS")) {
        std::vector<uint8_t> pixels(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glReadPixels(vp.x, vp.y, w, h, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
        const std::string path = std::string(folder) + "/spectrum-" + std::to_string(w) + "x" + std::to_string(h) +
                                 (st.range(2) ? "-moving" : "-still") + (st.range(4) ? "-composed" : "-program") + ".png";
        stbi_flip_vertically_on_write(1);
        stbi_write_png(path.c_str(), w, h, 4, pixels.data(), 4 * w);
    }
    st.SetLabel(sc.renderer);
    const double cpu0 = processCpuSeconds();
    for (auto _ : st) frame();
    st.counters["all_threads_ms"] =
        benchmark::Counter(1e3 * (processCpuSeconds() - cpu0) / static_cast<double>(st.iterations()));
    MainQueue::shared().clear();
}
// The 2D page's spectrum pane at 1920 × 1080 and 3840 × 2160.
BENCHMARK(BM_SpectrumFrame)
    ->ArgNames({"w", "h", "moving", "warmup", "composed"})
    ->Args({1790, 840, 1, 300, 0})
    ->Args({1790, 840, 1, 300, 1})
    ->Args({3710, 1727, 1, 300, 0})
    ->Args({3710, 1727, 1, 300, 1})
    ->Args({3710, 1727, 0, 300, 0})
    ->Args({3710, 1727, 0, 300, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

}  // namespace
}  // namespace bm
