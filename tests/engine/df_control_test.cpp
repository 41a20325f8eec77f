// Direction-finding control through the engine's calls, with four test rings handed over by the
// 4-channel rings hooks as the multi-channel source control hands over its receivers' rings:
// one processor at most, nothing without four rings, the DF mode of the compute pass (start
// once, live status, stop on leaving the mode or changing the source) and the DF page's tick.
#include "decoders/doa/doa_processor.h"
#include "decoders/doa/doa_signal.h"
#include "dsp/iq_ring_buffer.h"
#include "engine/control/df_control.h"
#include "engine/display_engine.h"
#include "engine/recording_gpu.h"
#include "platform/defaults_store.h"
#include "platform/dispatch.h"
#include "platform/log.h"
#include "state/app_state.h"
#include "support/frame_loop.h"
#include "support/log_capture.h"
#include "support/program.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bm {
namespace {

using bmtest::LogCapture;

using namespace std::chrono_literals;

class DFControlTest : public ::testing::Test {
protected:
    DFControlTest() : store_(home_.path() + "/settings.json"), state_(store_) {
        engine_ = std::make_unique<DisplayEngine>(std::make_unique<RecordingGpu>());
        engine_->installControlHooks();
        rings_ = bmtest::makeRings(1 << 18);
        for (int k = 0; k < 2; ++k) extra_.push_back(std::make_shared<IQRingBuffer>(1 << 18));
        engine_->tesmer4CHRingsHook = [this](const AppState&) -> std::optional<DisplayEngine::ChannelRings> {
            if (channels_ == 0) return std::nullopt;
            DisplayEngine::ChannelRings c;
            for (int k = 0; k < channels_; ++k) c.rings.push_back(rings_[k].get());
            c.running.assign(c.rings.size(), true);
            return c;
        };
        engine_->tesmer4CHIRingsHook = [this](const AppState&) -> std::optional<DisplayEngine::ChannelRings> {
            DisplayEngine::ChannelRings c;
            for (auto& r : rings_) c.rings.push_back(r.get());
            for (auto& r : extra_) c.rings.push_back(r.get());
            c.running.assign(c.rings.size(), true);
            return c;
        };
        engine_->setup(256);
        state_.source = SourceType::tesmer4CH;
        engine_->lastSource = SourceType::tesmer4CH;
        state_.sampleRate = 2'000'000.0;
        state_.centerFrequency = 10'000'000.0;
        state_.demodFrequency = 10'000'000.0;
        state_.isRunning = true;
        MainQueue::shared().clear();
    }
    ~DFControlTest() override {
        engine_.reset();
        MainQueue::shared().clear();
    }
    // One compute pass with a block of silence in each channel first.
    void frame() {
        const std::vector<int16_t> silence(2 * 4096, 0);
        for (auto& r : rings_) bmtest::writeBlock(*r, silence);
        ++engine_->frameCounter;
        engine_->runComputePass(state_);
        MainQueue::shared().drain();
    }
    bool framesUntil(const std::function<bool()>& done) { return bmtest::runFrames([this] { frame(); }, done, 20s); }
    void switchTo(SourceType kind) {
        state_.selectSource(kind, [this](SourceType old) { engine_->leaveSource(old, state_); });
    }

    bmtest::TempDir home_;
    DefaultsStore store_;
    AppState state_;
    std::unique_ptr<DisplayEngine> engine_;
    std::vector<std::shared_ptr<IQRingBuffer>> rings_, extra_;
    int channels_ = 4;
};

TEST_F(DFControlTest, StartingTwiceLeavesOneProcessor) {
    LogCapture log;
    engine_->startDOA(state_);
    DOAProcessor* first = engine_->doaProcessor();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->running());
    engine_->startDOA(state_);
    ASSERT_TRUE(engine_->doaProcessor());
    EXPECT_TRUE(engine_->doaProcessor()->running());
    EXPECT_EQ(log.countExact("DisplayEngine: DOA started"), 2);
    EXPECT_EQ(log.countExact("DOAProcessor: Stopped"), 1);  // the first was stopped and joined
    engine_->stopDOA();
    EXPECT_FALSE(engine_->doaProcessor());
    EXPECT_EQ(log.countExact("DOAProcessor: Stopped"), 2);
    engine_->stopDOA();  // harmless without one
}

TEST_F(DFControlTest, NothingStartsWithoutFourChannelRings) {
    struct Case {
        const char* name;
        SourceType source;
        int channels;
        bool starts;
    };
    const std::vector<Case> cases = {
        {"coherent, not connected", SourceType::tesmer4CH, 0, false},
        {"coherent, three rings", SourceType::tesmer4CH, 3, false},
        {"coherent, four rings", SourceType::tesmer4CH, 4, true},
        {"interleaved, six channels: the first four", SourceType::tesmer4CHInterleaved, 4, true},
        {"1-channel source", SourceType::tesmer, 4, false},
        {"2-channel source", SourceType::pavlix2CH, 4, false},
    };
    for (const Case& c : cases) {
        LogCapture log;
        state_.source = c.source;
        channels_ = c.channels;
        engine_->startDOA(state_);
        EXPECT_EQ(engine_->doaProcessor() != nullptr, c.starts) << c.name;
        EXPECT_EQ(log.countExact("DisplayEngine: DOA started"), c.starts ? 1 : 0) << c.name;
        engine_->stopDOA();
    }
}

TEST_F(DFControlTest, DFModeStartsOncePublishesAndStopsOnLeaving) {
    LogCapture log;
    state_.displayMode = DisplayMode::df;
    ASSERT_TRUE(framesUntil([&] { return state_.dfPeakDOAText.get() != "---"; }));
    EXPECT_EQ(log.countExact("DisplayEngine: DF tab active, starting DOA (source=Tesmer 4CH Coherent)"), 1);
    EXPECT_EQ(log.countExact("DisplayEngine: DOA started"), 1);
    EXPECT_TRUE(engine_->lastDFActive);
    // The built-in test source sits at 45°.
    EXPECT_EQ(state_.dfPeakDOAText.get().rfind("45° az, ", 0), 0u) << state_.dfPeakDOAText.get();
    EXPECT_GE(state_.dfSignalCount.get(), 1);

    // The array settings reach the running processor every tick.
    state_.dfNorthOffsetDeg = 30.0;
    EXPECT_TRUE(framesUntil([&] { return state_.dfPeakDOAText.get().rfind("15° az, ", 0) == 0; }))
        << state_.dfPeakDOAText.get();

    engine_->doaProcessor()->testAzimuthDeg = 100;
    state_.displayMode = DisplayMode::combo;
    frame();
    EXPECT_FALSE(engine_->doaProcessor());
    EXPECT_FALSE(engine_->lastDFActive);
    EXPECT_EQ(log.countExact("DOAProcessor: Stopped"), 1);
    frame();
    EXPECT_EQ(log.countExact("DOAProcessor: Stopped"), 1);

    // Back on the page: a new processor, its test source at the default again.
    state_.displayMode = DisplayMode::df;
    frame();
    ASSERT_TRUE(engine_->doaProcessor());
    EXPECT_EQ(engine_->doaProcessor()->testAzimuthDeg.load(), 45);
    EXPECT_EQ(log.countExact("DisplayEngine: DOA started"), 2);
}

// Entering DF: the page is made (and starts the finder through its tick) and the compute pass
// sees the mode, in either order; whichever comes second uses the running finder instead of
// restarting it. Leaving and entering again is the same.
TEST_F(DFControlTest, ThePageAndTheComputePassShareOneFinder) {
    for (const bool pageFirst : {true, false}) {
        SCOPED_TRACE(pageFirst ? "page first" : "compute pass first");
        LogCapture log;
        for (int entry = 1; entry <= 2; ++entry) {
            SCOPED_TRACE(entry);
            state_.displayMode = DisplayMode::df;
            if (pageFirst) engine_->dfPageTick(state_);
            frame();
            if (!pageFirst) engine_->dfPageTick(state_);
            DOAProcessor* started = engine_->doaProcessor();
            ASSERT_TRUE(started);
            frame();
            engine_->dfPageTick(state_);
            EXPECT_EQ(engine_->doaProcessor(), started);
            EXPECT_TRUE(engine_->lastDFActive);
            EXPECT_EQ(log.countExact("DisplayEngine: DOA started"), entry);
            EXPECT_EQ(log.countExact("DOAProcessor: Stopped"), entry - 1);
            ASSERT_TRUE(framesUntil([&] { return state_.dfPeakDOAText.get() != "---"; }));

            state_.displayMode = DisplayMode::combo;
            engine_->stopDOA();  // the page, when it is taken down
            frame();
            state_.dfPeakDOAText = "---";
        }
    }
}

TEST_F(DFControlTest, SourceChangesStopAndRestartInDFMode) {
    LogCapture log;
    state_.source = SourceType::tesmer;
    engine_->lastSource = SourceType::tesmer;
    state_.displayMode = DisplayMode::df;
    frame();
    frame();
    EXPECT_FALSE(engine_->doaProcessor());
    EXPECT_EQ(state_.dfPeakDOAText.get(), "---");

    state_.source = SourceType::tesmer4CH;
    frame();
    frame();
    ASSERT_TRUE(engine_->doaProcessor());
    EXPECT_EQ(log.countExact("DisplayEngine: DF tab active, starting DOA (source=Tesmer 4CH Coherent)"), 1);

    // A switch as the source panel makes it: leaving the coherent receiver stopped it; the next
    // tick starts one on the interleaved receiver's rings.
    switchTo(SourceType::tesmer4CHInterleaved);
    frame();
    EXPECT_EQ(log.countExact("DOAProcessor: Stopped"), 1);
    frame();
    ASSERT_TRUE(engine_->doaProcessor());
    EXPECT_EQ(log.countExact("DisplayEngine: DF tab active, starting DOA (source=Tesmer 4CH Interleaved)"), 1);

    switchTo(SourceType::pavlix);
    frame();
    EXPECT_FALSE(engine_->doaProcessor());
    EXPECT_FALSE(engine_->lastDFActive);
}

TEST_F(DFControlTest, PageTickRetriesUntilTheReceiversExistAndFollowsTheSource) {
    channels_ = 0;
    engine_->dfPageTick(state_);
    EXPECT_FALSE(engine_->doaProcessor());
    channels_ = 4;  // connected now
    engine_->dfPageTick(state_);
    DOAProcessor* p = engine_->doaProcessor();
    ASSERT_TRUE(p);
    engine_->dfPageTick(state_);
    EXPECT_EQ(engine_->doaProcessor(), p);  // running: kept

    // The tick publishes the status too (no compute pass runs on the DF page).
    const auto end = std::chrono::steady_clock::now() + 20s;
    const std::vector<int16_t> silence(2 * 4096, 0);
    while (state_.dfPeakDOAText.get() == "---" && std::chrono::steady_clock::now() < end) {
        for (auto& r : rings_) bmtest::writeBlock(*r, silence);
        engine_->dfPageTick(state_);
        MainQueue::shared().drain();
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(state_.dfPeakDOAText.get().rfind("45° az, ", 0), 0u);

    state_.source = SourceType::tesmer4CHInterleaved;
    engine_->dfPageTick(state_);
    ASSERT_TRUE(engine_->doaProcessor());
    state_.source = SourceType::tesmer;
    engine_->dfPageTick(state_);
    EXPECT_FALSE(engine_->doaProcessor());
}

// A start the finder refuses for its settings (a source whose rate is not known yet) is not
// tried again on every page tick with the same settings: said once, and no "DOA started"; once
// the rate is known the next tick starts it.
TEST_F(DFControlTest, PageTickDoesNotRestartAFinderItsSettingsRefused) {
    LogCapture log;
    state_.sampleRate = 0.0;
    for (int i = 0; i < 30; ++i) engine_->dfPageTick(state_);
    EXPECT_FALSE(engine_->doaProcessor());
    EXPECT_EQ(log.count("DOAProcessor: Invalid input rate"), 1) << log.all();
    EXPECT_EQ(log.countExact("DisplayEngine: DOA started"), 0);
    EXPECT_EQ(engine_->dfStartRefusal(), "") << "not a refusal for want of a thread or memory";

    state_.sampleRate = 2'000'000.0;
    engine_->dfPageTick(state_);
    ASSERT_TRUE(engine_->doaProcessor());
    EXPECT_TRUE(engine_->doaProcessor()->running());
    EXPECT_EQ(log.countExact("DisplayEngine: DOA started"), 1);
}

}  // namespace
}  // namespace bm
