// Gesture actions of the 2-D views on the state: tuning, scale and reference level, markers
// and the cursor readout, driven through the views' input with synthetic events.
#include "engine/display_engine.h"
#include "engine/recording_gpu.h"
#include "engine/views/display_views.h"
#include "platform/defaults_store.h"
#include "platform/dispatch.h"
#include "state/app_state.h"
#include "support/program.h"

#include <gtest/gtest.h>

#include <cmath>

namespace bm {
namespace {

class GestureTest : public ::testing::Test {
protected:
    GestureTest()
        : store_(dir_.path() + "/settings.json"),
          state_(store_),
          engine_(std::make_unique<RecordingGpu>()),
          spectrum_(engine_, state_),
          waterfall_(engine_, state_) {
        for (InteractiveView* v : {&spectrum_.input, &waterfall_.input}) {
            v->boundsWidth = 1000;
            v->boundsHeight = 400;
        }
        state_.centerFrequency = 10e6;
        state_.span = 2e6;
        state_.demodFrequency = 10e6;
        state_.source = SourceType::tesmer;
        MainQueue::shared().drain();
    }
    ~GestureTest() override { MainQueue::shared().clear(); }
    void settle() { MainQueue::shared().drain(); }
    bmtest::TempDir dir_;
    DefaultsStore store_;
    AppState state_;
    DisplayEngine engine_;
    SpectrumView spectrum_;
    WaterfallView waterfall_;
};

TEST_F(GestureTest, WheelStepSnapsToTheGridThenSteps) {
    struct Case {
        TuningMode mode;
        double start;
        double delta;
        double expectCenter;
        double expectDemod;
    };
    const double step = 5000;
    const Case cases[] = {
        {TuningMode::center, 10002400, +1, 10005000, 10005000},
        {TuningMode::center, 10002400, -3, 9995000, 9995000},  // only the sign counts
        {TuningMode::demod, 10999000, +1, 10e6, 11000000},      // clamped to the band edge
    };
    for (const auto& c : cases) {
        state_.tuneSteps.modify([&](auto& s) { s[tuneStepGroupForMode(state_.demodMode.get())] = step; });
        state_.tuningMode = c.mode;
        if (c.mode == TuningMode::center) {
            state_.centerFrequency = c.start;
        } else {
            state_.centerFrequency = 10e6;
            state_.demodFrequency = c.start;
        }
        spectrum_.input.scrollWheel(0, c.delta, false, ScrollPhase::none, false, 0);
        EXPECT_EQ(state_.centerFrequency.get(), c.mode == TuningMode::center ? c.start : 10e6)
            << "changes land through the main queue";
        settle();
        EXPECT_DOUBLE_EQ(state_.centerFrequency.get(), c.expectCenter);
        EXPECT_DOUBLE_EQ(state_.demodFrequency.get(), c.expectDemod);
    }
}

TEST_F(GestureTest, CommandScrollWalksTheScaleLadder) {
    struct Case {
        float from;
        double delta;
        float to;
    };
    for (const Case c : {Case{10, 1, 9}, Case{10, -1, 15}, Case{1, 1, 1}, Case{20, -1, 20}, Case{12, 1, 10},
                         Case{12, -1, 15}}) {
        state_.spectrumScalePerDiv = c.from;
        waterfall_.input.scrollWheel(0, c.delta, false, ScrollPhase::none, false, InteractiveView::kCommand);
        settle();
        EXPECT_EQ(state_.spectrumScalePerDiv.get(), c.to) << c.from << " " << c.delta;
    }
}

TEST_F(GestureTest, DragsRetuneOrMoveTheListeningFrequencyAndTheReferenceLevel) {
    state_.tuningMode = TuningMode::center;
    spectrum_.input.mouseDown({100, 100}, 1, 0);
    spectrum_.input.mouseDragged({106, 100});   // locks horizontal, delivers 6 points
    spectrum_.input.mouseDragged({600, 100});   // half the width more
    spectrum_.input.mouseUp({600, 100});
    settle();
    EXPECT_DOUBLE_EQ(state_.centerFrequency.get(), 10e6 - 500 * 2e6 / 1000);
    EXPECT_DOUBLE_EQ(state_.demodFrequency.get(), state_.centerFrequency.get());

    state_.tuningMode = TuningMode::demod;
    state_.demodFrequency = state_.centerFrequency.get();
    waterfall_.input.mouseDown({0, 0}, 1, 0);
    waterfall_.input.mouseDragged({5, 0});
    waterfall_.input.mouseDragged({2005, 0});  // far beyond: clamped to the band's top
    settle();
    EXPECT_DOUBLE_EQ(state_.demodFrequency.get(), state_.centerFrequency.get() + 1e6);

    state_.spectrumRefLevel = 0;
    state_.spectrumScalePerDiv = 10;
    spectrum_.input.mouseDown({10, 10}, 1, 0);
    spectrum_.input.mouseDragged({10, 16});
    spectrum_.input.mouseDragged({10, 410});  // full height upward: +100 dB, capped at +100
    settle();
    EXPECT_EQ(state_.spectrumRefLevel.get(), 100.0f);
    spectrum_.input.mouseDown({10, 410}, 1, 0);
    spectrum_.input.mouseDragged({10, 404});
    spectrum_.input.mouseDragged({10, -2000});
    settle();
    EXPECT_EQ(state_.spectrumRefLevel.get(), -150.0f);  // the scale's bottom never below −250 dB
}

TEST_F(GestureTest, ClicksTuneAndFileSourceKeepsItsCentre) {
    state_.tuningMode = TuningMode::center;
    spectrum_.input.mouseDown({750, 50}, 2, 0);
    settle();
    EXPECT_DOUBLE_EQ(state_.centerFrequency.get(), 10.5e6);
    EXPECT_DOUBLE_EQ(state_.demodFrequency.get(), 10.5e6);
    state_.source = SourceType::wavFile;
    spectrum_.input.mouseDown({250, 50}, 2, 0);
    settle();
    EXPECT_DOUBLE_EQ(state_.centerFrequency.get(), 10.5e6);
    // A right click sets the listening frequency whatever the mode and source.
    waterfall_.input.rightMouseDown({250, 50});
    waterfall_.input.rightMouseUp({250, 50});
    settle();
    EXPECT_DOUBLE_EQ(state_.demodFrequency.get(), 10e6);
}

TEST_F(GestureTest, HoverReadsTheTraceAndCommandClickPlacesTheMarker) {
    // Before the engine is set up: no readout; Ctrl-click puts the marker under the pointer at −200 dB.
    spectrum_.input.mouseMoved({250, 200});
    spectrum_.input.mouseDown({250, 10}, 1, InteractiveView::kCommand);
    settle();
    EXPECT_FALSE(state_.cursor.active.get());
    const auto early = state_.markers.get()[static_cast<size_t>(state_.activeMarkerIndex.get())];
    EXPECT_TRUE(early.enabled);
    EXPECT_DOUBLE_EQ(early.frequency, 9.5e6);
    EXPECT_EQ(early.dbValue, -200.0f);
    engine_.setup(1000);
    std::vector<float> trace(1000, -90);
    trace[999] = -12;
    trace[500] = -33;
    engine_.updateSpectrum(trace, nullptr);
    spectrum_.input.mouseMoved({1000, 200});  // right edge: the last element
    settle();
    EXPECT_EQ(state_.cursor.db.get(), -12.0f);
    EXPECT_TRUE(state_.cursor.active.get());
    waterfall_.input.mouseMoved({500, 200});
    settle();
    EXPECT_EQ(state_.cursor.db.get(), -200.0f);
    EXPECT_DOUBLE_EQ(state_.cursor.frequency.get(), 10e6);
    spectrum_.input.mouseExited();
    settle();
    EXPECT_FALSE(state_.cursor.active.get());
    spectrum_.input.mouseDown({500, 10}, 1, InteractiveView::kCommand);
    settle();
    const auto m = state_.markers.get()[static_cast<size_t>(state_.activeMarkerIndex.get())];
    EXPECT_TRUE(m.enabled);
    EXPECT_EQ(m.dbValue, -33.0f);
    EXPECT_DOUBLE_EQ(m.frequency, 9e6 + 2e6 * 500.5 / 1000);  // on the point it reads: its middle
    waterfall_.input.mouseDown({100, 10}, 1, InteractiveView::kCommand);  // nothing on the waterfall
    settle();
    EXPECT_DOUBLE_EQ(state_.markers.get()[0].frequency, m.frequency);
}

// A pane narrower than the 256 points: the waterfall shows in each column the texel that holds
// the column's middle, and hovering that column gives that point's frequency.
TEST_F(GestureTest, WaterfallHoverGivesTheFrequencyOfThePointItsColumnShows) {
    engine_.setup(200);
    ASSERT_EQ(engine_.spectrumWidth, 256);
    waterfall_.input.boundsWidth = 200;
    waterfall_.draw({0, 0, 200, 400});
    const double left = 9e6, perPoint = 2e6 / 256;
    int wrong = 0;
    for (int c = 0; c < 200; ++c) {
        waterfall_.input.mouseMoved({c + 0.5, 200});
        settle();
        const int texel = static_cast<int>((c + 0.5) / 200 * 256);  // as the waterfall's fragment program picks it
        wrong += std::abs(state_.cursor.frequency.get() - (left + (texel + 0.5) * perPoint)) > 1e-3;
    }
    EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace bm
