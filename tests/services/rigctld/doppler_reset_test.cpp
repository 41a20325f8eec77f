// The engine's Doppler reset hooks, with and without a rigctld server.
#include "engine/display_engine.h"
#include "engine/recording_gpu.h"
#include "platform/defaults_store.h"
#include "platform/dispatch.h"
#include "state/app_state.h"
#include "state/doppler_ramp.h"
#include "support/program.h"

#include <gtest/gtest.h>

#include <memory>

namespace bm {
namespace {

struct FakeRigctld : NetworkServerService {
    explicit FakeRigctld(int* resets) : resets_(resets) {}
    bool start() override { return true; }
    void stop() override {}
    std::int64_t clientCount() const override { return 0; }
    void resetDopplerState() override { ++*resets_; }
    int* resets_;
};

// Fixture with non-zero Doppler values, so that a zero seen later can only come from the reset.
// The main queue is shared by the whole process, so it is cleared before and after each test; a
// task left over would otherwise run against a state_ that is already destroyed.
class DopplerReset : public ::testing::Test {
protected:
    DopplerReset() : store_(dir_.path() + "/settings.json"), state_(store_) {
        MainQueue::shared().clear();
        engine_ = std::make_unique<DisplayEngine>(std::make_unique<RecordingGpu>());
        state_.dopplerBaseFrequency = 145800000.0;
        state_.dopplerOffsetHz = 1234.0;
        state_.dopplerRateHzPerSec = -20.0;
    }
    ~DopplerReset() override { MainQueue::shared().clear(); }
    void expectZeroed() {
        // The zeros are written by a queued task, so they appear only after this drain.
        MainQueue::shared().drain();
        EXPECT_EQ(state_.dopplerBaseFrequency.get(), 0.0);
        EXPECT_EQ(state_.dopplerOffsetHz.get(), 0.0);
        EXPECT_EQ(state_.dopplerRateHzPerSec.get(), 0.0);
    }
    bmtest::TempDir dir_;
    DefaultsStore store_;
    AppState state_;
    std::unique_ptr<DisplayEngine> engine_;
};

TEST_F(DopplerReset, WithoutAServerTheSettingsStillGoToZero) {
    engine_->resetDopplerForRigctld(state_);
    EXPECT_EQ(state_.dopplerOffsetHz.get(), 1234.0) << "written by the main queue, not in the call";
    expectZeroed();
}

TEST_F(DopplerReset, ARunningServerForgetsItsTuneStateAndPass) {
    int resets = 0;
    engine_->serviceFactories.rigctld = [&](std::uint16_t) { return std::make_unique<FakeRigctld>(&resets); };
    engine_->serviceControl().startRigctld(state_);
    ASSERT_TRUE(engine_->serviceControl().rigctldRunning());
    engine_->resetDopplerForRigctld(state_);
    // Checked before the queue is drained: the server is reset inside the call, unlike the
    // settings.
    EXPECT_EQ(resets, 1);
    expectZeroed();
}

TEST_F(DopplerReset, QueuedZeroingOutlivingTheEngineTouchesOnlyState) {
    engine_->postDopplerZero(state_);
    // The engine is destroyed while the task is still queued, so the task may use state_, which
    // lives on, but nothing of the engine.
    engine_.reset();
    expectZeroed();
}

TEST(DopplerRampRestart, OffsetContinuesWithoutAJump) {
    bmtest::TempDir dir;
    DefaultsStore store(dir.path() + "/settings.json");
    AppState state(store);
    state.dopplerRamping = true;
    state.dopplerRateHzPerSec = 100.0;
    DopplerRamp ramp;
    // The first step only sets the time reference; the second adds 0.5 s at 100 Hz/s, which is 50
    // Hz.
    ramp.step(state, 10.0);
    ramp.step(state, 10.5);
    EXPECT_DOUBLE_EQ(state.dopplerOffsetHz.get(), 50.0);
    // Restarting moves the time reference to 10.9 and keeps the offset, so the next step adds 0.1
    // s, or 10 Hz, to 50. Counting from 10.5 instead would give 100 Hz.
    ramp.restart(10.9);  // a phase reset 0.4 s later
    ramp.step(state, 11.0);
    EXPECT_NEAR(state.dopplerOffsetHz.get(), 60.0, 1e-9);
}

}  // namespace
}  // namespace bm
