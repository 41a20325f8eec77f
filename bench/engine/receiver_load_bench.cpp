// The receiver's whole CPU load while it listens: a 2 MS/s source delivering in real time, wide
// FM demodulated into the audio device, and the display transforming at FFT 65536 at 60 frames
// per second (its GPU work left out). Reports CPU-seconds per second of the whole process
// ("cores") and which threads they go to. Widely used Linux receivers need about 0.75 of a core
// of this machine class for this work; ours should need half of that or less.
//
// Audio goes to SDL's disk driver writing /dev/null unless SDL_AUDIODRIVER says otherwise.
#include "dsp/iq_ring_buffer.h"
#include "engine/display_engine.h"
#include "platform/defaults_store.h"
#include "platform/dispatch.h"
#include "platform/thread.h"
#include "state/app_state.h"
#include "support/program.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <numbers>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace bm {
namespace {

class NullGpu : public DisplayGpu {
public:
    bool setupPipelines() override { return true; }
    bool hasPipeline(GpuPipeline) const override { return true; }
    void createTextures(int) override {}
    void writeBuffer(GpuBuffer, std::span<const float>) override {}
    void writeGrid(std::span<const GridVertex>) override {}
    void writeWaterfallRow(uint32_t, std::span<const float>) override {}
    void fillWaterfall(float) override {}
    void renewPhosphorTexture() override {}
    void writeColormap(const std::array<uint8_t, 1024>&) override {}
    bool dispatchPhosphorAccumulate(bool, const PhosphorUniforms&) override { return true; }
    void renderPass(const GpuViewport&, const std::array<double, 4>&, std::span<const GpuDraw>) override {}
};

double processCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// CPU seconds per thread name, from /proc (user + system).
std::map<std::string, double> threadCpuSeconds() {
    std::map<std::string, double> out;
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream f(e.path() / "stat");
        std::string line;
        std::getline(f, line);
        const auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::string name = line.substr(open + 1, close - open - 1);
        if (std::to_string(gettid()) == e.path().filename().string()) name = "display (main)";
        std::istringstream rest(line.substr(close + 2));
        std::string field;
        double utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) utime = std::stod(field);
            if (i == 15) stime = std::stod(field);
        }
        out[name] += (utime + stime) / tick;
    }
    return out;
}

// One second of wide FM at 250 kHz below the centre, 1 kHz at 50 kHz deviation: whole cycles
// of every frequency, so it repeats without a seam.
std::vector<int16_t> wfmSecond(double rate) {
    const auto n = static_cast<std::size_t>(rate);
    std::vector<int16_t> iq(2 * n);
    double phase = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / rate;
        iq[2 * i] = static_cast<int16_t>(std::lround(0.3 * 32767 * std::cos(phase)));
        iq[2 * i + 1] = static_cast<int16_t>(std::lround(0.3 * 32767 * std::sin(phase)));
        const double f = -250'000 + 50'000 * std::sin(2 * std::numbers::pi * 1'000 * t);
        phase = std::fmod(phase + 2 * std::numbers::pi * f / rate, 2 * std::numbers::pi);
    }
    return iq;
}

void BM_ListeningToWideFM(benchmark::State& st) {
    setenv("SDL_AUDIODRIVER", "disk", 0);
    setenv("SDL_DISKAUDIOFILE", "/dev/null", 0);
    constexpr double kRate = 2'000'000;
    const bmtest::TempDir scratch;
    const std::string& dir = scratch.path();
    DefaultsStore store(dir + "/settings.json");
    AppState app(store);
    app.fftSize = 65536;
    app.sampleRate = kRate;
    app.span = kRate;
    app.centerFrequency = 100'000'000.0;
    app.source = SourceType::tesmer;
    app.isRunning = true;
    app.switchDemodMode(DemodMode::wfm);
    app.demodFrequency = 100'000'000.0 - 250'000.0;

    auto ring = std::make_shared<IQRingBuffer>(1 << 23);
    DisplayEngine engine(std::make_unique<NullGpu>());
    engine.installControlHooks();
    engine.activeRingBufferHook = [&](const AppState&) { return ring.get(); };
    engine.setup(1400);
    engine.lastSource = SourceType::tesmer;

    // The receiver: 20 ms packets on its own clock.
    const std::vector<int16_t> second = wfmSecond(kRate);
    std::atomic<bool> feeding{true};
    std::thread source([&] {
        setCurrentThreadName("source");
        const std::size_t packet = 2 * static_cast<std::size_t>(kRate / 50);
        std::size_t at = 0;
        auto next = std::chrono::steady_clock::now();
        while (feeding.load()) {
            ring->writeIQ(second.data() + at, static_cast<int64_t>(packet));
            at = (at + packet) % second.size();
            next += std::chrono::milliseconds(20);
            std::this_thread::sleep_until(next);
        }
    });

    auto frameFor = [&](double seconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        auto next = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() < end) {
            ++engine.frameCounter;
            engine.runComputePass(app);
            MainQueue::shared().drain();
            next += std::chrono::microseconds(16'667);
            std::this_thread::sleep_until(next);
        }
    };
    frameFor(1.0);  // start-up: plans, filters, the audio prefill

    double cores = 0;
    std::map<std::string, double> perThread;
    for (auto _ : st) {
        const auto threads0 = threadCpuSeconds();
        const double cpu0 = processCpuSeconds();
        const auto wall0 = std::chrono::steady_clock::now();
        frameFor(5.0);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
        cores = (processCpuSeconds() - cpu0) / wall;
        for (const auto& [name, s] : threadCpuSeconds()) {
            const auto was = threads0.find(name);
            perThread[name] = (s - (was == threads0.end() ? 0.0 : was->second)) / wall;
        }
        st.SetIterationTime(wall);
    }
    const bool playing = app.demodIsPlaying.get();
    feeding = false;
    source.join();
    app.demodMode = DemodMode::off;
    frameFor(0.05);
    MainQueue::shared().clear();

    st.counters["cores"] = cores;
    st.counters["demodulating"] = playing ? 1 : 0;
    // What dominates: each thread's share of a core.
    for (const auto& [name, c] : perThread)
        if (c >= 0.005) st.counters["cores:" + name] = c;
}
BENCHMARK(BM_ListeningToWideFM)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace bm
