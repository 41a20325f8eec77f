// The MKR panel's model: which rows show, the select, NORMAL/DELTA and search rules, MKR→CF and
// MKR→RL, the excursion limits and the readout, against a scripted engine.
#include "state/app_state.h"
#include "ui/panels/formatters.h"
#include "ui/function_panels/marker_panel.h"
#include "ui_fixture.h"

#include <gtest/gtest.h>

namespace bm {
namespace {

// Stands in for the real engine: a test sets the hits beforehand, and reads afterwards which
// operations the model asked for and in what order. An empty hit means that nothing was found.
class ScriptedEngine : public MarkerEngine {
public:
    // The level given for any frequency, so a marker placed through dbAt reads −40 dB. Those reads
    // are not logged in calls.
    float level = -40;
    Hit nudgeHit, searchHit;
    // Mutable because the engine's operations are const and still have to log themselves.
    mutable std::vector<std::string> calls;
    float dbAt(double, const AppState&) const override { return level; }
    Hit nudge(const AppState&, int d) const override {
        // Only the sign of the step is logged; its size is lost, and 0 counts as "nudge+".
        calls.push_back(d < 0 ? "nudge-" : "nudge+");
        return nudgeHit;
    }
    Hit peak(const AppState&) const override { return record("peak"); }
    Hit nextPeak(const AppState&) const override { return record("next"); }
    Hit nextPeakLeft(const AppState&) const override { return record("left"); }
    Hit nextPeakRight(const AppState&) const override { return record("right"); }
    Hit min(const AppState&) const override { return record("min"); }

private:
    // The five searches share one scripted result, so only the logged name tells them apart.
    Hit record(const char* what) const {
        calls.push_back(what);
        return searchHit;
    }
};

class MKRPanelTest : public UIStateTest {
protected:
    // Declared before the model, which is built with it: members are initialised in order of
    // declaration.
    ScriptedEngine e;
    MKRPanelModel m{a, e};
    // Reads the markers afresh and returns a copy, so a value taken before an action does not
    // follow later changes. The index counts from 0, while button and readout texts count from 1:
    // mk(2) is button "3".
    SpectrumMarker mk(int i) const { return a.markers.get()[static_cast<std::size_t>(i)]; }
};

TEST_F(MKRPanelTest, ReadoutAndArrowsShowOnlyWhileAMarkerIsOn) {
    auto labels = rowLabels(m.rows());
    EXPECT_EQ(labels.front(), "MARKERS");
    EXPECT_EQ(labels[1], "NORMAL") << "no readout or arrows with every marker off";
    EXPECT_EQ(findButton(m.rows(), "\u25C0 FREQ"), nullptr);
    m.select(2);
    // Kept in a variable so that the rows outlive the pointers found in them.
    const auto rows = m.rows();
    ASSERT_NE(findRow(rows, FRowKind::twoLines, "readout"), nullptr);
    ASSERT_NE(findButton(rows, "FREQ \u25B6"), nullptr);
    for (const char* b : {"NORMAL", "DELTA", "1", "4", "PEAK", "NEXT PK", "PK LEFT", "PK RIGHT", "MIN SEARCH", "MKR\u2192CF",
                          "MKR\u2192RL", "MKR OFF", "ALL OFF"})
        EXPECT_NE(findButton(rows, b), nullptr) << b;
    const FRow* exc = findRow(rows, FRowKind::stepper, "Peak Excursion");
    ASSERT_NE(exc, nullptr);
    EXPECT_EQ(exc->value, "6 dB");
    // The excursion cannot be typed in; it changes through the stepper's arrows.
    EXPECT_FALSE(exc->hasCommit);
}

// Both markers are placed at the centre and both read the engine's −40 dB, so the difference is
// 0.0 dB and +0 Hz. The second becomes the active one and the first serves as its reference.
TEST_F(MKRPanelTest, DeltaFromNothingPlacesTwoMarkersAtTheCentre) {
    a.centerFrequency = 14.2e6;
    m.delta();
    EXPECT_TRUE(mk(0).enabled);
    EXPECT_TRUE(mk(1).enabled);
    EXPECT_EQ(mk(0).frequency, 14.2e6);
    EXPECT_EQ(mk(1).frequency, 14.2e6);
    EXPECT_EQ(a.activeMarkerIndex.get(), 1);
    EXPECT_TRUE(a.markerDeltaMode.get());
    const auto r = m.readout();
    ASSERT_EQ(r.line1.size(), 3u);
    EXPECT_EQ(r.line1[0].text, "\u0394MKR 2");
    EXPECT_EQ(r.line1[2].text, "0.0 dB");
    EXPECT_EQ(r.line1[2].color, StandardColor::green);
    EXPECT_EQ(r.line2[0].text, "+0 Hz");

    // Marker 1 active in delta mode: absolute form.
    m.select(0);
    // The reference has nothing to be compared with, so it shows its own frequency although delta
    // mode is still on.
    EXPECT_EQ(m.readout().line1[0].text, "MKR 1");
    EXPECT_EQ(m.readout().line2[0].text, "14.200000 MHz");
    // NORMAL ends delta mode with marker 1 active.
    m.select(1);
    // The second marker is made active first, so that the return to index 0 is seen to come from
    // normal().
    m.normal();
    EXPECT_FALSE(a.markerDeltaMode.get());
    EXPECT_EQ(a.activeMarkerIndex.get(), 0);
}

// The unit follows the size of the difference: 999 stays in Hz, 1500 becomes kHz with three
// decimals and 2500000 MHz with six. A rise in frequency carries a plus sign, a rise in level does
// not. Red is for a negative level difference; zero counts as green.
TEST_F(MKRPanelTest, DeltaReadoutTexts) {
    struct Case {
        double df;
        float ddb;
        std::string freq, db;
        ThemeColor dbColor;
    };
    const std::vector<Case> cases{{-1500, -3.3f, "-1.500 kHz", "-3.3 dB", StandardColor::red},
                                  {-2500000, 0, "-2.500000 MHz", "0.0 dB", StandardColor::green},
                                  {999, 12, "+999 Hz", "12.0 dB", StandardColor::green}};
    // Once is enough: it turns both markers on and delta mode with them, and the loop replaces
    // only their frequencies and levels.
    m.delta();
    for (const Case& c : cases) {
        // A local copy, which hides the fixture's mk() here; the edits reach the model only when
        // the whole set is assigned back.
        auto mk = a.markers.get();
        mk[0].frequency = 100e6;
        mk[0].dbValue = -50;
        mk[1].frequency = 100e6 + c.df;
        mk[1].dbValue = -50 + c.ddb;
        a.markers = mk;
        const auto r = m.readout();
        EXPECT_EQ(r.line2[0].text, c.freq);
        EXPECT_EQ(r.line1[2].text, c.db);
        EXPECT_EQ(r.line1[2].color, c.dbColor) << c.db;
    }
}

// The readout of a marker that has read no level (the no-level value −200 dB) shows "—", as
// does a delta over such a reference; MKR→RL then leaves the reference level.
TEST_F(MKRPanelTest, AMarkerWithoutALevelReadsNone) {
    // Plain subtraction would show −35 − (−200) = 165 dB, a number with no meaning, so one missing
    // level is enough to blank the difference.
    m.delta();
    auto mk = a.markers.get();
    mk[0].dbValue = -200;
    mk[1].dbValue = -35;
    a.markers = mk;
    EXPECT_EQ(m.readout().line1[2].text, "\u2014");
    EXPECT_EQ(m.readout().line1[2].color, StandardColor::white);
    m.normal();
    EXPECT_EQ(m.readout().line1[2].text, "\u2014") << "marker 1 itself";
    const float ref = a.spectrumRefLevel.get();
    m.markerToRefLevel();
    EXPECT_EQ(a.spectrumRefLevel.get(), ref);
    m.select(1);
    // The −35 dB set above is still there, so normal() left the second marker on and select() only
    // made it active; a fresh placement would read −40.
    EXPECT_EQ(m.readout().line1[2].text, "-35.0 dB");
}

TEST_F(MKRPanelTest, SelectButtonsSwitchActivePlaceAndTurnOff) {
    a.centerFrequency = 7e6;
    m.select(2);  // off: placed at centre, active
    EXPECT_EQ(a.activeMarkerIndex.get(), 2);
    EXPECT_TRUE(mk(2).enabled);
    EXPECT_EQ(mk(2).dbValue, -40.0f);
    m.select(2);  // active and on: off, stays active
    EXPECT_FALSE(mk(2).enabled);
    EXPECT_EQ(a.activeMarkerIndex.get(), 2);
    a.centerFrequency = 8e6;
    m.select(2);  // again: placed at the (new) centre
    EXPECT_TRUE(mk(2).enabled);
    EXPECT_EQ(mk(2).frequency, 8e6);
    // Turns marker 3 on and makes it active while marker 2 stays on, which sets up the next case.
    m.select(3);
    m.select(2);  // on but not active: only becomes active
    EXPECT_EQ(a.activeMarkerIndex.get(), 2);
    EXPECT_TRUE(mk(3).enabled);
    // The select buttons' looks: active, on, off.
    const auto rows = m.rows();
    const FButton* active = findButton(rows, "3");
    const FButton* on = findButton(rows, "4");
    const FButton* off = findButton(rows, "1");
    // The active marker is told by its wider outline and full colour; one that is only on has its
    // colour at 0.6 opacity.
    EXPECT_EQ(active->outlineWidth, 2);
    EXPECT_EQ(active->color, MKRPanelModel::markerColor(2));
    EXPECT_EQ(on->color, withOpacity(MKRPanelModel::markerColor(3), 0.6));
    EXPECT_EQ(off->color, AppTheme::labelMuted);
}

TEST_F(MKRPanelTest, SearchesTurnMarkerZeroOnFirstAndPlaceTheResult) {
    struct Case {
        MKRPanelModel::Search search;
        const char* call;
    };
    const std::vector<Case> cases{{MKRPanelModel::Search::peak, "peak"}, {MKRPanelModel::Search::nextPeak, "next"},
                                  {MKRPanelModel::Search::peakLeft, "left"}, {MKRPanelModel::Search::peakRight, "right"},
                                  {MKRPanelModel::Search::min, "min"}};
    for (const Case& c : cases) {
        a.disableAllMarkers();
        // An index other than 0, so that the check below shows the search moving it.
        a.activeMarkerIndex = 3;
        a.centerFrequency = 1e6;
        e.calls.clear();
        e.searchHit.reset();
        m.search(c.search);  // nothing found: marker 0 placed at centre by the ensure step
        EXPECT_EQ(e.calls, std::vector<std::string>{c.call});
        EXPECT_EQ(a.activeMarkerIndex.get(), 0);
        EXPECT_EQ(mk(0).frequency, 1e6);
        // The level differs from the engine's −40, which shows that the marker takes it from the
        // hit and does not read it again.
        e.searchHit = std::pair{1.25e6, -12.5f};
        m.search(c.search);
        EXPECT_EQ(mk(0).frequency, 1.25e6);
        EXPECT_EQ(mk(0).dbValue, -12.5f);
    }
    // An active marker that is on stays the one that moves.
    m.select(2);
    e.searchHit = std::pair{2e6, -3.0f};
    m.search(MKRPanelModel::Search::peak);
    EXPECT_EQ(mk(2).frequency, 2e6);
}

TEST_F(MKRPanelTest, ArrowsMoveOnlyWhereTheEngineHasAPoint) {
    m.select(0);
    e.nudgeHit = std::pair{1000.5, -60.0f};
    m.nudge(1);
    EXPECT_EQ(mk(0).frequency, 1000.5);
    e.nudgeHit.reset();  // past the edge
    m.nudge(1);
    EXPECT_EQ(mk(0).frequency, 1000.5);
    // The second nudge moved nothing but was still asked for: the engine decides where the edge
    // is, not the model.
    EXPECT_EQ(e.calls, (std::vector<std::string>{"nudge+", "nudge+"}));
}

// The reference level is the marker's level rounded up to a whole number of divisions: −37.2 / 10
// = −3.72 goes up to −3, giving −30. A level already on a division, like −40, stays, and 3.5 at 5
// per division gives 5.
TEST_F(MKRPanelTest, MarkerToReferenceLevelAndCentre) {
    struct Case {
        float db, scale, ref;
    };
    for (const Case& c : std::vector<Case>{{-37.2f, 10, -30}, {-40, 10, -40}, {3.5f, 5, 5}}) {
        a.spectrumScalePerDiv = c.scale;
        a.placeMarker(1e6, c.db);
        m.markerToRefLevel();
        EXPECT_EQ(a.spectrumRefLevel.get(), c.ref) << c.db;
    }
    // A marker placed before any spectrum reads the display's no-level value: no reference from it.
    a.placeMarker(1e6, -200.0f);
    m.markerToRefLevel();
    // Still the 5 from the last row of the table.
    EXPECT_EQ(a.spectrumRefLevel.get(), 5.0f);
    // In center mode the demodulator moves along with the centre; in demod mode, further down, it
    // keeps its own frequency and only the centre moves.
    a.tuningMode = TuningMode::center;
    a.placeMarker(3e6, -10);
    m.markerToCenter();
    EXPECT_EQ(a.centerFrequency.get(), 3e6);
    EXPECT_EQ(a.demodFrequency.get(), 3e6);
    a.tuningMode = TuningMode::demod;
    a.demodFrequency = 3.1e6;
    a.placeMarker(4e6, -10);
    m.markerToCenter();
    EXPECT_EQ(a.centerFrequency.get(), 4e6);
    EXPECT_EQ(a.demodFrequency.get(), 3.1e6);
    // With the active marker off both do nothing.
    m.markerOff();
    // With 5 dB per division still set, the last marker's −10 dB would give −10, so an unchanged
    // −7 shows that nothing was written.
    a.spectrumRefLevel = -7.0f;
    m.markerToRefLevel();
    m.markerToCenter();
    EXPECT_EQ(a.spectrumRefLevel.get(), -7.0f);
    EXPECT_EQ(a.centerFrequency.get(), 4e6);
}

TEST_F(MKRPanelTest, OffButtonsAndExcursionLimits) {
    m.delta();
    // Turns off the active marker only, which after delta() is the second one.
    m.markerOff();
    EXPECT_FALSE(mk(1).enabled);
    EXPECT_TRUE(mk(0).enabled);
    m.allOff();
    EXPECT_FALSE(a.anyMarkerEnabled());
    EXPECT_FALSE(a.markerDeltaMode.get());
    // Steps of 1 dB held within 1 to 20. From 1.5 a step down would give 0.5, which is raised to
    // 1.
    const std::vector<std::tuple<float, int, float>> steps{{6, -1, 5}, {1, -1, 1}, {20, 1, 20}, {19, 1, 20}, {1.5f, -1, 1}};
    for (const auto& [from, dir, to] : steps) {
        a.markerPeakExcursion = from;
        m.stepExcursion(dir);
        EXPECT_EQ(a.markerPeakExcursion.get(), to) << from;
    }
}

}  // namespace
}  // namespace bm
