// The tuning knob behind a fake HID layer: reports → steps by the curves, buttons, LED reports,
// heartbeat and hot-plug, all driven by a manual clock.
#include "services/knob/rc28_controller.h"

#include "platform/defaults_store.h"
#include "services/knob/fake_knob.h"
#include "state/app_state.h"
#include "support/program.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace bm {
namespace {

using namespace std::chrono_literals;

using bmtest::FakeKnob;
using Report = bmtest::KnobReport;

// Fixture that wires the controller to the fake backend and a clock the tests move by hand.
// Nothing happens by itself: a queued report is read, or a heartbeat sent, only while run()
// advances the clock and drains queue_.
class Knob : public ::testing::Test {
protected:
    Knob() : store_(dir_.path() + "/settings.json"), state_(store_), queue_(clock_) {
        auto backend = std::make_unique<bmtest::FakeKnobBackend>();
        // The backend gets pointers to the fixture's map and flag, so a test can plug, unplug or
        // refuse a knob after the controller has taken ownership of the backend.
        backend->attached = &attached_;
        backend->refuseOpen = &refuseOpen_;
        knob_ = std::make_unique<RC28Controller>(std::move(backend), queue_);
        state_.centerFrequency = 10'000'000.0;
        state_.demodFrequency = 10'000'000.0;
        state_.span = 2'000'000.0;
        state_.sampleRate = 2'000'000.0;
    }
    std::shared_ptr<FakeKnob> plug(const std::string& path = "/dev/hidraw7") {
        auto k = std::make_shared<FakeKnob>();
        attached_[path] = k;
        return k;
    }
    // Advances the clock in poll steps, draining the queue like the frames do.
    void run(std::chrono::milliseconds total) {
        // Small steps matter: one big jump would not give repeating work its turn at each interval
        // in between. The last drain also makes run(0ms) useful, as it then handles what is
        // already due.
        for (auto t = 0ms; t < total; t += 10ms) {
            clock_.advance(10ms);
            queue_.drain();
        }
        queue_.drain();
    }
    void turn(FakeKnob& k, std::uint8_t steps, std::uint8_t direction, std::uint8_t buttons = 7) {
        // Byte 1 holds the step count, byte 3 the direction (1 up, 2 down) and byte 5 the buttons,
        // where a cleared bit is a pressed button. So 7 is none pressed, 6 is mute, 5 switches the
        // tuning mode and 3 steps the demodulator mode.
        k.input.push_back({0, steps, 0, direction, 0, buttons});
        run(20ms);
    }
    // The LED bits are in byte 2, and a set bit is a dark LED. 0xEE stands for no report sent and
    // matches none of the values the tests expect.
    static std::uint8_t lastLED(const FakeKnob& k) { return k.output.empty() ? 0xEE : k.output.back().at(2); }

    // Declaration order matters here: store_ needs the directory, state_ the store and queue_ the
    // clock. knob_ comes last so that it is destroyed first, while the queue and the map it
    // reaches through its backend still exist.
    bmtest::TempDir dir_;
    DefaultsStore store_;
    AppState state_;
    ManualClock clock_;
    MainQueue queue_;
    std::map<std::string, std::shared_ptr<FakeKnob>> attached_;
    bool refuseOpen_ = false;
    std::unique_ptr<RC28Controller> knob_;
};

TEST_F(Knob, StepCurves) {
    struct Case {
        AccelPreset curve;
        int steps;
        double hz;
    };
    // The fine curve is 1 Hz per step up to 36 steps and then climbs steeply. The ICOM curve is
    // ten times that, as in 525.306 against 5253.06 Hz at 40 steps, and reaches 1 MHz at 255. Zero
    // steps still give 1 Hz.
    const Case cases[] = {{AccelPreset::fine, 0, 1},       {AccelPreset::fine, 1, 1},
                          {AccelPreset::fine, 35, 35},     {AccelPreset::fine, 36, 36},
                          {AccelPreset::fine, 40, 525.306}, {AccelPreset::fine, 100, 79553.9},
                          {AccelPreset::icom, 1, 10},      {AccelPreset::icom, 35, 350},
                          {AccelPreset::icom, 40, 5253.06}, {AccelPreset::icom, 100, 795539},
                          {AccelPreset::icom, 255, 1e6},   {AccelPreset::turbo, 30, 30000}};
    for (const Case& c : cases)
        EXPECT_NEAR(knob_->stepFor(c.curve, c.steps), c.hz, c.hz * 1e-5) << rawValue(c.curve) << " " << c.steps;
    EXPECT_EQ(accelPresetFromRaw("STEEP"), AccelPreset::steep);
    EXPECT_EQ(accelPresetFromRaw("steep"), std::nullopt);
}

TEST_F(Knob, ReportsTuneTheDemodulatorOrTheCentre) {
    auto k = plug();
    knob_->start(state_);
    ASSERT_TRUE(knob_->connected());
    state_.tuningMode = TuningMode::demod;
    // Demodulator mode uses the fine curve, so one step is 1 Hz and 35 steps are 35 Hz.
    turn(*k, 1, 1);
    EXPECT_EQ(state_.demodFrequency.get(), 10'000'001.0);
    turn(*k, 35, 2);
    EXPECT_EQ(state_.demodFrequency.get(), 10'000'001.0 - 35);
    turn(*k, 5, 0);  // no direction: nothing
    turn(*k, 5, 3);
    EXPECT_EQ(state_.demodFrequency.get(), 10'000'001.0 - 35);
    state_.tuningMode = TuningMode::center;
    // Centre mode uses the ICOM curve, where 40 steps are 5253.06 Hz, and the demodulator moves
    // along with the centre.
    turn(*k, 40, 1);
    EXPECT_NEAR(state_.centerFrequency.get(), 10'005'253.06, 0.01);
    EXPECT_EQ(state_.demodFrequency.get(), state_.centerFrequency.get());
    // Each of these turns is 1 MHz down. Ten of them leave about 5253 Hz, and the eleventh would
    // go negative, so it shows the stop at zero.
    turn(*k, 255, 2);
    turn(*k, 255, 2);
    turn(*k, 255, 2);
    turn(*k, 255, 2);
    turn(*k, 255, 2);
    turn(*k, 255, 2);
    turn(*k, 255, 2);
    turn(*k, 255, 2);
    turn(*k, 255, 2);
    turn(*k, 255, 2);
    turn(*k, 255, 2);
    EXPECT_EQ(state_.centerFrequency.get(), 0.0) << "never below 0 Hz";
    k->input.push_back({0, 9, 0, 1, 0});  // short report: ignored
    run(20ms);
    EXPECT_EQ(state_.centerFrequency.get(), 0.0);
}

// On a receiver whose centre must be at least half the span (the 1-channel network receiver,
// 2 MHz wide here) the knob turned far down stops the centre at 1 MHz, as every other path does.
TEST_F(Knob, TheCentreStopsAtHalfTheSpanOnTheWideReceiver) {
    auto k = plug();
    knob_->start(state_);
    ASSERT_TRUE(knob_->connected());
    state_.source = SourceType::tesmer;
    state_.tuningMode = TuningMode::center;
    // Nine turns of 1 MHz bring the centre from 10 MHz to 1 MHz, half of the 2 MHz span; the last
    // two must not move it further.
    for (int i = 0; i < 11; ++i) turn(*k, 255, 2);
    EXPECT_EQ(state_.centerFrequency.get(), 1'000'000.0);
    EXPECT_EQ(state_.demodFrequency.get(), 1'000'000.0);
}

TEST_F(Knob, ButtonsActOncePerPress) {
    auto k = plug();
    knob_->start(state_);
    state_.tuningMode = TuningMode::demod;
    // Ten is even on purpose: if every report toggled mute, the state would end where it began and
    // the check below would fail.
    for (int i = 0; i < 10; ++i) turn(*k, 0, 0, 6);  // mute held
    EXPECT_TRUE(state_.demodMuted.get());
    turn(*k, 0, 0, 7);
    turn(*k, 0, 0, 6);
    EXPECT_FALSE(state_.demodMuted.get());
    turn(*k, 0, 0, 7);
    turn(*k, 0, 0, 5);
    EXPECT_EQ(state_.tuningMode.get(), TuningMode::center);
    turn(*k, 0, 0, 1);  // two buttons (from a held one): nothing
    turn(*k, 0, 0, 7);
    turn(*k, 0, 0, 4);  // two at once
    EXPECT_EQ(state_.tuningMode.get(), TuningMode::center);
    EXPECT_FALSE(state_.demodMuted.get());
    state_.demodMode = DemodMode::sam;
    turn(*k, 0, 0, 7);
    // The mode wraps from the last entry to off, and the next press, after a release, goes on to
    // AM.
    turn(*k, 0, 0, 3);
    EXPECT_EQ(state_.demodMode.get(), DemodMode::off);
    turn(*k, 0, 0, 7);
    // Both halves of the report count: the press moves off to AM, and two ICOM steps add 20 Hz to
    // the centre, which the demodulator follows.
    turn(*k, 2, 1, 3);  // a press and a turn in one report
    EXPECT_EQ(state_.demodMode.get(), DemodMode::am);
    EXPECT_EQ(state_.demodFrequency.get(), 10'000'020.0) << "centre mode, ICOM curve";
}

TEST_F(Knob, LEDsFollowStateAndTheHeartbeatBlinks) {
    auto k = plug();
    // State is set before start() because the very first LED report must already show it.
    state_.tuningMode = TuningMode::demod;
    state_.demodMode = DemodMode::usb;
    knob_->start(state_);
    ASSERT_EQ(k->output.size(), 1u);
    EXPECT_EQ(k->output[0], (Report{0x00, 0x01, 0x08})) << "link LED off until the first tick";
    run(500ms);
    EXPECT_EQ(lastLED(*k), 0x00);
    run(500ms);
    EXPECT_EQ(lastLED(*k), 0x08);
    state_.demodMuted = true;  // from another panel: shows at the next tick
    run(500ms);
    // Bit 3, the link LED, flips at each tick and is back to lit here, while muting sets bit 0 and
    // so darkens that LED.
    EXPECT_EQ(lastLED(*k), 0x01);
    const auto sent = k->output.size();
    run(2000ms);
    EXPECT_EQ(k->output.size(), sent + 4) << "a report every 500 ms";
    knob_->stop();
    EXPECT_EQ(lastLED(*k), 0x0F) << "all off at stop";
    run(2000ms);
    EXPECT_EQ(lastLED(*k), 0x0F);
    // The four heartbeats plus the one report from stop(); the 2 s run before this shows that no
    // tick is left behind.
    EXPECT_EQ(k->output.size(), sent + 5);
}

TEST_F(Knob, HotPlug) {
    knob_->start(state_);
    EXPECT_FALSE(knob_->connected());
    auto k = plug();
    // A knob plugged in after start() is found by a repeated scan, so the test allows a little
    // over a second for it.
    run(1100ms);
    ASSERT_TRUE(knob_->connected());
    const auto first = k->output.at(0);
    k->gone = true;  // unplugged: the read fails
    // The path must leave the list too, or a later scan could open the same dead knob again.
    attached_.clear();
    run(100ms);
    EXPECT_FALSE(knob_->connected());
    const auto sentWhileGone = k->output.size();
    run(1500ms);
    EXPECT_EQ(k->output.size(), sentWhileGone) << "no heartbeat while unplugged";
    auto again = plug("/dev/hidraw8");
    run(1100ms);
    ASSERT_TRUE(knob_->connected());
    EXPECT_EQ(again->output.at(0), first) << "the first LED report always goes out";
    // A knob that cannot be opened is skipped until plugged again.
    attached_.clear();
    run(1100ms);
    refuseOpen_ = true;
    plug("/dev/hidraw9");
    // The path is listed but open() returns null; the wait is long enough for several scans, none
    // of which may end up connected.
    run(3100ms);
    EXPECT_FALSE(knob_->connected());
}

}  // namespace
}  // namespace bm
