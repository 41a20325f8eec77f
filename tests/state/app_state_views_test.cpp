// Camera moves and auto-orbit of the 3-D and spherical views, the continuum cycles and label,
// the IQ filter button and the marker members.
#include "state/app_state.h"
#include "state_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace bm {
namespace {

// Each test drives one AppState directly, calling the step methods by hand in place of a frame
// timer. GoogleTest constructs the fixture anew for every test, so s starts from its initial
// values each time, while the cases inside one test share it.
class ViewsTest : public test::StoreTest {
protected:
    // The base class is constructed before the members, which is why store() can be called in this
    // initializer.
    ViewsTest() : s(store()) {}
    // Declared ahead of s, so it is constructed before the state and destroyed after it.
    test::LogCapture log_;
    AppState s;
};

TEST_F(ViewsTest, SphereMoveSettlesOnItsTargetsAndEnds) {
    s.sphereAzimuth = 6.0f;
    // From 6.0 the nearest angle equal to 0 is one turn, 0.283 rad ahead, against 6.0 rad back.
    // Elevation 2.0 and distance 30 lie beyond their limits, so the targets are clamped as the
    // move starts.
    s.moveSphereTo(0.0f, 2.0f, 30.0f);
    EXPECT_EQ(s.sphereTargetAzimuth, 6.283185f);  // one whole turn, not back to 0
    EXPECT_EQ(s.sphereTargetElevation, AppState::sphereMaxElevation);
    EXPECT_EQ(s.sphereTargetDistance, AppState::sphereMaxDistance);
    EXPECT_TRUE(s.sphereTransitionActive);
    int frames = 0;
    // The cap of 1000 turns a move that never ends into a failed expectation instead of a hung
    // test.
    while (s.sphereTransitionActive && frames < 1000) {
        s.stepSphereTransition();
        ++frames;
    }
    EXPECT_LT(frames, 100);
    // Exact comparison: the move has to finish on the target itself, not just close to it.
    EXPECT_EQ(s.sphereAzimuth.get(), 6.283185f);
    EXPECT_EQ(s.sphereDistance.get(), 20.0f);
}

TEST_F(ViewsTest, FirstTransitionStepIsAFifthOfTheWay) {
    s.moveWF3DTo(1.0f, 0.349f, 2.5f);
    s.stepWF3DTransition();
    // The azimuth starts at 0 and a frame covers a fifth of the remaining 1.0 rad, giving 0.2.
    EXPECT_FLOAT_EQ(s.wf3DAzimuth.get(), 0.2f);
    EXPECT_EQ(s.wf3DTargetHeightScale, 0.25f);  // viewpoint preset keeps height and pans
    EXPECT_TRUE(s.wf3DTransitionActive);
}

TEST_F(ViewsTest, ThreeDMoveTakesTheShortWayRoundAndEndsOnTheStatedTarget) {
    struct Case {
        const char* name;
        float from, to;
        float firstStep;  // the azimuth after one frame
        // Includes the first step, which is taken before the loop.
        int maxFrames;
    };
    const Case cases[] = {
        // From 2.8 to -2.8 the short way crosses +pi (0.683 rad), not back through 0 (5.6 rad).
        {"across +pi", 2.8f, -2.8f, 2.8f + 0.2f * (6.283185f - 5.6f), 40},
        {"across -pi", -3.0f, 3.0f, -3.0f - 0.2f * 0.283185f, 40},
        {"90 degrees", 0.0f, 1.5707963f, 0.31415926f, 27},
        {"after manual orbiting to -0.783 (5.5 wrapped), back to 0", -0.7831853f, 0.0f, -0.7831853f * 0.8f, 40},
    };
    for (const Case& c : cases) {
        s.wf3DAzimuth = c.from;
        // The cases share s, so each one starts from rest whatever the previous case left behind.
        s.wf3DTransitionActive = false;
        s.moveWF3DTo(c.to, 0.349f, 2.5f);
        EXPECT_EQ(s.wf3DTargetAzimuth, c.to) << c.name;  // the target stays as stated
        s.stepWF3DTransition();
        EXPECT_NEAR(s.wf3DAzimuth.get(), AppState::wrappedAzimuth(c.firstStep), 1e-4) << c.name;
        int frames = 1;
        while (s.wf3DTransitionActive && frames < 1000) {
            s.stepWF3DTransition();
            // The range must hold during the move as well: going from 2.8 to -2.8 the azimuth
            // climbs past +pi and continues from near -pi.
            EXPECT_LE(std::fabs(s.wf3DAzimuth.get()), 3.1415927f) << c.name;
            ++frames;
        }
        EXPECT_LE(frames, c.maxFrames) << c.name;
        EXPECT_EQ(s.wf3DAzimuth.get(), c.to) << c.name;
    }
}

TEST_F(ViewsTest, AzimuthWrapsByWholeTurns) {
    struct Case {
        float in, out;
    };
    // The last input needs more than one turn: -20 + 3 * 6.283185 = -1.150445.
    for (const Case c : {Case{0.5f, 0.5f}, Case{3.14873f, -3.134455f}, Case{-3.2f, -3.2f + 6.283185f},
                         Case{6.3f, 6.3f - 6.283185f}, Case{-20.0f, -20.0f + 3 * 6.283185f}})
        EXPECT_NEAR(AppState::wrappedAzimuth(c.in), c.out, 1e-5) << c.in;
    // Infinity has no position within a turn, so the result is defined as 0.
    EXPECT_EQ(AppState::wrappedAzimuth(std::numeric_limits<float>::infinity()), 0.0f);
}

TEST_F(ViewsTest, AutoOrbitStepsAndWraps) {
    // Speed 2 advances 0.00873 rad per frame: 3.14 becomes 3.14873, which exceeds pi and wraps to
    // -3.134455.
    s.wf3DAutoOrbitSpeed = 2;
    s.wf3DAzimuth = 3.14f;
    s.stepWF3DAutoOrbit();
    EXPECT_FLOAT_EQ(s.wf3DAzimuth.get(), 3.14873f - 6.283185f);
    // The speeds cycle back to 0 after 2, so 3 is outside the cycle and must leave the camera
    // still.
    s.wf3DAutoOrbitSpeed = 3;
    const float before = s.wf3DAzimuth.get();
    s.stepWF3DAutoOrbit();
    EXPECT_EQ(s.wf3DAzimuth.get(), before);
    s.sphereAutoOrbitSpeed = 1;
    s.sphereTransitionActive = true;  // a spherical move pauses the orbit
    s.stepSphereAutoOrbit();
    EXPECT_EQ(s.sphereAzimuth.get(), 0.0f);
    s.sphereTransitionActive = false;
    s.stepSphereAutoOrbit();
    EXPECT_EQ(s.sphereAzimuth.get(), 0.00349f);
    EXPECT_EQ(AppState::nextLightMode(4), 0);
    EXPECT_EQ(AppState::nextOrbitSpeed(2), 0);
}

TEST_F(ViewsTest, ContinuumBandwidthCycleAndLabels) {
    // Columns are the start value, the value after one cycle step and its label. 100 kHz wraps to
    // 0, which reads FULL.
    const std::vector<std::tuple<double, double, std::string>> cases{
        {100000, 0, "FULL"}, {0, 500, "500 Hz"}, {7500, 10000, "10 kHz"}, {500, 1000, "1 kHz"}};
    for (const auto& [from, to, label] : cases) {
        s.continuumBW = from;
        s.cycleContinuumBW();
        EXPECT_EQ(s.continuumBW.get(), to) << from;
        EXPECT_EQ(s.continuumBWLabel(), label);
    }
    // The unit is chosen before rounding: 999.6 is below 1000, so it stays in Hz and rounds to
    // "1000 Hz" instead of becoming "1 kHz".
    const std::vector<std::pair<double, std::string>> labels{{1500, "1.5 kHz"}, {999.6, "1000 Hz"}, {-500, "-500 Hz"},
                                                             {15000, "15 kHz"}};
    for (const auto& [bw, label] : labels) {
        s.continuumBW = bw;
        EXPECT_EQ(s.continuumBWLabel(), label) << bw;
    }
}

TEST_F(ViewsTest, ContinuumAveragingCycle) {
    // The steps double up to 64 and then return to 1. A value outside the cycle, such as 3, also
    // goes to 1.
    const std::vector<std::pair<AppState::Int, AppState::Int>> cases{{1, 2}, {32, 64}, {64, 1}, {3, 1}};
    for (const auto& [from, to] : cases) {
        s.continuumAveraging = from;
        s.cycleContinuumAveraging();
        EXPECT_EQ(s.continuumAveraging.get(), to) << from;
    }
}

TEST_F(ViewsTest, IQFilterButton) {
    // 51 wraps to 0, and a tap count outside the cycle, such as 7, goes to 0 too.
    const std::vector<std::pair<AppState::Int, AppState::Int>> cases{{0, 3}, {25, 51}, {51, 0}, {7, 0}};
    for (const auto& [from, to] : cases) EXPECT_EQ(AppState::nextIQFilterTaps(from), to) << from;
}

TEST_F(ViewsTest, PlaceMarkerIsThreeChangesOfTheActiveMarker) {
    int changes = 0;
    auto sub = s.markers.subscribe([&](const AppState::Markers&) { ++changes; });
    EXPECT_FALSE(s.anyMarkerEnabled());
    s.activeMarkerIndex = 2;
    s.placeMarker(1.0e6, -50.0f);
    // One placement notifies three times, so a subscriber can run while the marker is only partly
    // filled in.
    EXPECT_EQ(changes, 3);
    EXPECT_EQ(s.activeMarker(), (SpectrumMarker{.index = 2, .frequency = 1.0e6, .dbValue = -50.0f, .enabled = true}));
    for (std::size_t i : {0u, 1u, 3u}) EXPECT_FALSE(s.markers.get()[i].enabled);
    EXPECT_TRUE(s.anyMarkerEnabled());
    s.disableActiveMarker();
    EXPECT_FALSE(s.anyMarkerEnabled());
}

TEST_F(ViewsTest, DisableAllMarkersAnnouncesEachMarkerAndEndsDelta) {
    int markerChanges = 0, deltaChanges = 0;
    auto a = s.markers.subscribe([&](const AppState::Markers&) { ++markerChanges; });
    auto b = s.markerDeltaMode.subscribe([&](const bool&) { ++deltaChanges; });
    // No marker was placed in this test, yet four notifications are expected: every slot is
    // announced whether or not it was enabled.
    s.disableAllMarkers();
    EXPECT_EQ(markerChanges, 4);
    EXPECT_EQ(deltaChanges, 1);
    EXPECT_FALSE(s.markerDeltaMode.get());
}

}  // namespace
}  // namespace bm
