// The paths that tune the centre or the demodulator by hand (the front panel's digits, the MKR
// panel's MKR→CF, a drag or scroll on the display, the RC-28 knob) asked to go below the band's
// lower edge: each ends where the state's rule puts it, the centre no lower than the source
// allows and the demodulator inside the band.
#include "engine/views/display_views.h"
#include "platform/dispatch.h"
#include "services/knob/fake_knob.h"
#include "services/knob/rc28_controller.h"
#include "state/app_state.h"
#include "ui/frontpanel/front_panel_model.h"
#include "ui/function_panels/marker_panel.h"
#include "ui_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace bm {
namespace {

using namespace std::chrono_literals;

class CentreRuleTest : public UIStateTest {
protected:
    CentreRuleTest() : queue_(clock_) {
        auto backend = std::make_unique<bmtest::FakeKnobBackend>();
        backend->attached = &attached_;
        backend->refuseOpen = &refuseOpen_;
        attached_["/dev/hidraw7"] = knob_;
        controller_ = std::make_unique<RC28Controller>(std::move(backend), queue_);
        controller_->start(a);
    }
    // The knob turned down by `reports` reports of 255 steps each (1 MHz on the centre's curve, at
    // least 80 kHz on the demodulator's).
    void turnKnobDown(int reports) {
        for (int i = 0; i < reports; ++i) {
            knob_->input.push_back({0, 255, 0, 2, 0, 7});
            for (int t = 0; t < 2; ++t) {
                clock_.advance(10ms);
                queue_.drain();
            }
        }
    }
    // Nothing the markers ask of an engine is needed here.
    struct NoEngine : MarkerEngine {
        float dbAt(double, const AppState&) const override { return -200; }
        Hit nudge(const AppState&, int) const override { return {}; }
        Hit peak(const AppState&) const override { return {}; }
        Hit nextPeak(const AppState&) const override { return {}; }
        Hit nextPeakLeft(const AppState&) const override { return {}; }
        Hit nextPeakRight(const AppState&) const override { return {}; }
        Hit min(const AppState&) const override { return {}; }
    } engine_;
    MKRPanelModel markers_{a, engine_};

    ManualClock clock_;
    MainQueue queue_;
    std::shared_ptr<bmtest::FakeKnob> knob_ = std::make_shared<bmtest::FakeKnob>();
    std::map<std::string, std::shared_ptr<bmtest::FakeKnob>> attached_;
    bool refuseOpen_ = false;
    std::unique_ptr<RC28Controller> controller_;
};

TEST_F(CentreRuleTest, EveryHandTunedPathBelowTheBandEdgeEndsWhereTheRulePutsIt) {
    ASSERT_TRUE(controller_->connected());
    constexpr double kSpan = 2e6;  // the Tesmer's lowest centre is then 1 MHz, the PlutoSDR's 70 MHz
    const auto digits = [](double v) { return [v](AppState& s) { FrontPanelModel::setTunedFrequency(s, v); }; };
    const auto markerToCentre = [this](double f) {
        return [this, f](AppState& s) {
            s.placeMarker(f, -10);
            markers_.markerToCenter();
        };
    };
    // Dragged by a whole view width (800 points): to the right lowers the centre by the span,
    // to the left lowers the demodulator by it.
    const auto drag = [](double dx) { return [dx](AppState& s) { Gestures::drag(s, dx, 0, 800, 400); }; };
    const auto scrollDown = [](AppState& s) { Gestures::stepTune(s, -1); };
    const auto knobDown = [this](int reports) { return [this, reports](AppState&) { turnKnobDown(reports); }; };
    struct Row {
        const char* path;
        SourceType source;
        TuningMode mode;
        double centre, demod;  // before
        std::function<void(AppState&)> act;
        double centreAfter, demodAfter;
    };
    const Row rows[] = {
        {"digits, centre", SourceType::tesmer, TuningMode::center, 1.5e6, 1.5e6, digits(0.2e6), 1e6, 1e6},
        {"digits, demodulator", SourceType::tesmer, TuningMode::demod, 1.5e6, 1.6e6, digits(0.2e6), 1.5e6, 0.5e6},
        {"digits, PlutoSDR centre", SourceType::plutoSDR, TuningMode::center, 70.5e6, 70.5e6, digits(10e6), 70e6, 70e6},
        {"MKR→CF, centre", SourceType::tesmer, TuningMode::center, 1.5e6, 1.5e6, markerToCentre(0.2e6), 1e6, 1e6},
        {"MKR→CF, demodulator kept in the band", SourceType::tesmer, TuningMode::demod, 1.5e6, 1.6e6, markerToCentre(0.2e6), 1e6,
         1.6e6},
        {"MKR→CF, PlutoSDR", SourceType::plutoSDR, TuningMode::center, 70.5e6, 70.5e6, markerToCentre(10e6), 70e6, 70e6},
        {"drag, centre", SourceType::tesmer, TuningMode::center, 1.5e6, 1.5e6, drag(800), 1e6, 1e6},
        {"drag, demodulator", SourceType::tesmer, TuningMode::demod, 1.5e6, 1.6e6, drag(-800), 1.5e6, 0.5e6},
        {"drag, PlutoSDR centre", SourceType::plutoSDR, TuningMode::center, 70.5e6, 70.5e6, drag(800), 70e6, 70e6},
        {"scroll, centre at its lowest", SourceType::tesmer, TuningMode::center, 1e6, 1e6, scrollDown, 1e6, 1e6},
        {"knob, centre", SourceType::tesmer, TuningMode::center, 1.5e6, 1.5e6, knobDown(2), 1e6, 1e6},
        {"knob, demodulator", SourceType::tesmer, TuningMode::demod, 1.5e6, 1.6e6, knobDown(25), 1.5e6, 0.5e6},
        {"knob, PlutoSDR centre", SourceType::plutoSDR, TuningMode::center, 70.5e6, 70.5e6, knobDown(2), 70e6, 70e6},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.path);
        a.source = SourceType::testSignal;
        a.span = kSpan;
        a.centerFrequency = r.centre;
        a.demodFrequency = r.demod;
        a.source = r.source;
        a.tuningMode = r.mode;
        ASSERT_EQ(a.centerFrequency.get(), r.centre);
        ASSERT_EQ(a.demodFrequency.get(), r.demod);
        r.act(a);
        EXPECT_EQ(a.centerFrequency.get(), r.centreAfter);
        EXPECT_EQ(a.demodFrequency.get(), r.demodAfter);
    }
}

}  // namespace
}  // namespace bm
