// The engine's per-frame work split between the main loop and the view that draws: the control
// part runs once a frame whether a view runs the display part (COMBO), none does (the DF page, an
// engine no view has set up) or a view runs alone without the loop; work after the samples sees
// the rows the display wrote that frame. With the real control hooks and no view at all, the
// saved servers start on the first frame and the frame rate is published.
#include "engine/display_engine.h"
#include "engine/recording_gpu.h"
#include "platform/defaults_store.h"
#include "platform/dispatch.h"
#include "state/app_state.h"
#include "support/program.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace bm {
namespace frame_pass_test {

// One engine with counting hooks in place of the control layer, on the test signal.
struct CountingEngine {
    CountingEngine() : store(home.path() + "/settings.json"), state(store) {
        auto g = std::make_unique<RecordingGpu>();
        gpu = g.get();
        engine = std::make_unique<DisplayEngine>(std::move(g));
        engine->servicesBeforeSamplesHook = [this](AppState&) { ++before; };
        engine->afterSamplesHook = [this](AppState&) { ++pollers; };
        engine->servicesAfterSamplesHook = [this](AppState&) {
            ++after;
            rowsSeenAfter = gpu->waterfallRows.size();
        };
        state.source = SourceType::testSignal;
        state.isRunning = true;
    }
    void viewFrame() {
        ++engine->frameCounter;
        engine->runComputePass(state);
    }
    // The main loop's frame; `view`: a view draws and runs the display part in between.
    void loopFrame(bool view) {
        engine->runFramePass(state);
        if (view) viewFrame();
        engine->finishFramePass(state);
    }

    bmtest::TempDir home;
    DefaultsStore store;
    AppState state;
    RecordingGpu* gpu = nullptr;
    std::unique_ptr<DisplayEngine> engine;
    int before = 0, pollers = 0, after = 0;
    std::size_t rowsSeenAfter = 0;
};

TEST(FramePass, TheControlPartRunsOnceAFrameWithOrWithoutAViewAndAfterTheDisplayRead) {
    struct Case {
        const char* name;
        bool setUp, loop, view, paused;
        int pollers;
        std::size_t rows;  // waterfall rows of the frame (test signal, medium speed: 4)
    };
    const std::vector<Case> cases = {
        {"COMBO: the loop and the spectrum view", true, true, true, false, 1, 4},
        {"DF: the loop, no view", true, true, false, false, 1, 0},
        {"no view has set the engine up", false, true, false, false, 1, 0},
        {"a view without the loop", true, false, true, false, 1, 4},
        {"paused: no samples, no pollers", true, true, true, true, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CountingEngine e;
        if (c.setUp) e.engine->setup(1024);
        e.state.isPaused = c.paused;
        for (int frame = 1; frame <= 3; ++frame) {
            const std::size_t rowsBefore = e.gpu->waterfallRows.size();
            if (c.loop) e.loopFrame(c.view);
            else e.viewFrame();
            EXPECT_EQ(e.before, frame);
            EXPECT_EQ(e.pollers, frame * c.pollers);
            EXPECT_EQ(e.after, frame);
            EXPECT_EQ(e.gpu->waterfallRows.size() - rowsBefore, c.rows);
            EXPECT_EQ(e.rowsSeenAfter, e.gpu->waterfallRows.size()) << "after-samples work ran before the read";
        }
        MainQueue::shared().clear();
    }
}

TEST(FramePass, ASourceOrFFTSizeChangeIsFollowedOnceAlsoWithoutAView) {
    CountingEngine e;
    int fftChanges = 0, sourceChanges = 0;
    e.engine->fftSizeChangedHook = [&](AppState&) { ++fftChanges; };
    e.engine->sourceChangedHook = [&](AppState&) { ++sourceChanges; };
    e.engine->setup(1024);
    const int fills = e.gpu->waterfallFills;
    e.state.fftSize = 8192;
    e.state.source = SourceType::vrtReceiver;
    e.loopFrame(false);
    EXPECT_EQ(fftChanges, 1);
    EXPECT_EQ(sourceChanges, 1);
    EXPECT_EQ(e.gpu->waterfallFills - fills, 2) << "each change clears the waterfall";
    e.loopFrame(true);
    e.loopFrame(false);
    EXPECT_EQ(fftChanges, 1);
    EXPECT_EQ(sourceChanges, 1);
    MainQueue::shared().clear();
}

struct ServerLog {
    std::vector<std::uint16_t> started;
    int published = 0;
};

class FakeServer : public NetworkServerService {
public:
    FakeServer(ServerLog& log, std::uint16_t port) : log_(log), port_(port) {}
    bool start() override {
        log_.started.push_back(port_);
        return true;
    }
    void stop() override {}
    std::int64_t clientCount() const override { return 0; }
    void publishState(const AppState&) override { ++log_.published; }

private:
    ServerLog& log_;
    std::uint16_t port_;
};

TEST(FramePass, WithNoViewTheSavedServersStartOnTheFirstFrameAndTheFrameRateIsPublished) {
    bmtest::TempDir home;
    DefaultsStore store(home.path() + "/settings.json");
    AppState state(store);
    double now = 100.0;
    // No GPU and no set-up: the engine as the DF page leaves it.
    DisplayEngine engine(nullptr, [&] { return now; });
    ServerLog rigctld, web;
    engine.serviceFactories.rigctld = [&](std::uint16_t port) { return std::make_unique<FakeServer>(rigctld, port); };
    engine.serviceFactories.webServer = [&](std::uint16_t port) { return std::make_unique<FakeServer>(web, port); };
    engine.installControlHooks();
    state.displayMode = DisplayMode::df;
    state.rigctldEnabled = true;
    state.rigctldPort = 4600;
    state.webServerEnabled = true;
    state.webServerPort = 8600;
    MainQueue::shared().clear();

    engine.runFramePass(state);
    engine.finishFramePass(state);
    EXPECT_EQ(rigctld.started, std::vector<std::uint16_t>{4600});
    EXPECT_EQ(web.started, std::vector<std::uint16_t>{8600});
    // The read-back state goes to the servers every frame.
    const int published = rigctld.published;
    engine.runFramePass(state);
    engine.finishFramePass(state);
    EXPECT_GT(rigctld.published, published);

    MainQueue::shared().drain();
    for (int i = 0; i < 180; ++i) {
        now += 1.0 / 60;
        engine.runFramePass(state);
        engine.finishFramePass(state);
    }
    MainQueue::shared().drain();
    EXPECT_NEAR(state.fps.get(), 60.0, 2.0);
    EXPECT_EQ(state.fftRate.get(), 0.0);
    MainQueue::shared().clear();
}

}  // namespace frame_pass_test
}  // namespace bm
