// Camera moves and auto-orbit of the 3-D and spherical views, the continuum cycles and label,
// the IQ filter button and the marker members.
#include "state/app_state.h"
#include "state_test_support.h"

#include <gtest/gtest.h>

namespace bm {
namespace {

class ViewsTest : public test::StoreTest {
protected:
    ViewsTest() : s(store()) {}
    test::LogCapture log_;
    AppState s;
};

TEST_F(ViewsTest, SphereMoveSettlesOnItsTargetsAndEnds) {
    s.sphereAzimuth = 6.0f;
    s.moveSphereTo(0.0f, 2.0f, 30.0f);
    EXPECT_EQ(s.sphereTargetAzimuth, 6.283185f);  // one whole turn, not back to 0
    EXPECT_EQ(s.sphereTargetElevation, AppState::sphereMaxElevation);
    EXPECT_EQ(s.sphereTargetDistance, AppState::sphereMaxDistance);
    EXPECT_TRUE(s.sphereTransitionActive);
    int frames = 0;
    while (s.sphereTransitionActive && frames < 1000) {
        s.stepSphereTransition();
        ++frames;
    }
    EXPECT_LT(frames, 100);
    EXPECT_EQ(s.sphereAzimuth.get(), 6.283185f);
    EXPECT_EQ(s.sphereDistance.get(), 20.0f);
}

TEST_F(ViewsTest, FirstTransitionStepIsAFifthOfTheWay) {
    s.moveWF3DTo(1.0f, 0.349f, 2.5f);
    s.stepWF3DTransition();
    EXPECT_FLOAT_EQ(s.wf3DAzimuth.get(), 0.2f);
    EXPECT_EQ(s.wf3DTargetHeightScale, 0.25f);  // viewpoint preset keeps height and pans
    EXPECT_TRUE(s.wf3DTransitionActive);
}

TEST_F(ViewsTest, AutoOrbitStepsAndWraps) {
    s.wf3DAutoOrbitSpeed = 2;
    s.wf3DAzimuth = 3.14f;
    s.stepWF3DAutoOrbit();
    EXPECT_FLOAT_EQ(s.wf3DAzimuth.get(), 3.14873f - 6.283185f);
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
    const std::vector<std::tuple<double, double, std::string>> cases{
        {100000, 0, "FULL"}, {0, 500, "500 Hz"}, {7500, 10000, "10 kHz"}, {500, 1000, "1 kHz"}};
    for (const auto& [from, to, label] : cases) {
        s.continuumBW = from;
        s.cycleContinuumBW();
        EXPECT_EQ(s.continuumBW.get(), to) << from;
        EXPECT_EQ(s.continuumBWLabel(), label);
    }
    const std::vector<std::pair<double, std::string>> labels{{1500, "1.5 kHz"}, {999.6, "1000 Hz"}, {-500, "-500 Hz"},
                                                             {15000, "15 kHz"}};
    for (const auto& [bw, label] : labels) {
        s.continuumBW = bw;
        EXPECT_EQ(s.continuumBWLabel(), label) << bw;
    }
}

TEST_F(ViewsTest, ContinuumAveragingCycle) {
    const std::vector<std::pair<AppState::Int, AppState::Int>> cases{{1, 2}, {32, 64}, {64, 1}, {3, 1}};
    for (const auto& [from, to] : cases) {
        s.continuumAveraging = from;
        s.cycleContinuumAveraging();
        EXPECT_EQ(s.continuumAveraging.get(), to) << from;
    }
}

TEST_F(ViewsTest, IQFilterButton) {
    const std::vector<std::pair<AppState::Int, AppState::Int>> cases{{0, 3}, {25, 51}, {51, 0}, {7, 0}};
    for (const auto& [from, to] : cases) EXPECT_EQ(AppState::nextIQFilterTaps(from), to) << from;
}

TEST_F(ViewsTest, PlaceMarkerIsThreeChangesOfTheActiveMarker) {
    int changes = 0;
    auto sub = s.markers.subscribe([&](const AppState::Markers&) { ++changes; });
    EXPECT_FALSE(s.anyMarkerEnabled());
    s.activeMarkerIndex = 2;
    s.placeMarker(1.0e6, -50.0f);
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
    s.disableAllMarkers();
    EXPECT_EQ(markerChanges, 4);
    EXPECT_EQ(deltaChanges, 1);
    EXPECT_FALSE(s.markerDeltaMode.get());
}

}  // namespace
}  // namespace bm
