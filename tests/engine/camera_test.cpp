// Camera maths of the 3-D and spherical waterfalls: matrices, projection to the view and the
// dome's visibility tests.
#include "engine/camera.h"
#include "platform/defaults_store.h"
#include "state/app_state.h"
#include "support/program.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace bm {
namespace {

// The temporary directory is declared before the store, and the store before the state, because
// members are built in that order and each one needs the one before it. Destruction runs in
// reverse, so the state goes before the store it was built on.
class CameraTest : public ::testing::Test {
protected:
    CameraTest() : store_(dir_.path() + "/settings.json"), a(store_) {}
    bmtest::TempDir dir_;
    DefaultsStore store_;

public:
    AppState a;
};

// Applies the perspective divide by hand, so w must not be zero: the point has to lie off the
// camera plane.
float depthOf(const Float4x4& m, Float3 p) {
    const Float4 c = transform(m, p);
    return c.z / c.w;
}

TEST_F(CameraTest, PerspectiveMapsNearAndFarToDepthZeroAndOne) {
    // With a 90 degree field of view the y scale is 1 / tan(45°) = 1, and an aspect of 2 halves it
    // for x. Clip z is -1.5z - 1.5 and w is -z, so z = -1 gives 0/1 and z = -3 gives 3/3.
    const Float4x4 m = perspectiveMatrix(std::numbers::pi_v<float> / 2, 2, 1, 3);
    EXPECT_FLOAT_EQ(m.columns[0].x, 0.5f);
    EXPECT_FLOAT_EQ(m.columns[1].y, 1.0f);
    EXPECT_NEAR(depthOf(m, {0, 0, -1}), 0.0f, 1e-6);
    EXPECT_NEAR(depthOf(m, {0, 0, -3}), 1.0f, 1e-6);
    const Float4x4 usual = perspectiveMatrix(1.0f, 1.0f, 0.1f, 100.0f);
    // far / (near - far) = 100 / -99.9, and the next value is that times near, 0.1.
    EXPECT_NEAR(usual.columns[2].z, -1.001001f, 1e-6);
    EXPECT_NEAR(usual.columns[3].z, -0.1001001f, 1e-6);
}

TEST_F(CameraTest, FrontCameraSitsOnPlusZAndSeesTheOriginInTheMiddle) {
    a.wf3DAzimuth = 0.0f;
    a.wf3DElevation = 0.0f;
    a.wf3DDistance = 5.0f;
    a.wf3DHeightScale = 0.0f;
    const Float3 eye = wf3DEye(a);
    EXPECT_FLOAT_EQ(eye.x, 0.0f);
    EXPECT_FLOAT_EQ(eye.y, 0.0f);
    EXPECT_FLOAT_EQ(eye.z, 5.0f);
    const auto p = projectWorldToView({0, 0, 0}, a, 800, 600);
    ASSERT_TRUE(p);
    EXPECT_NEAR(p->x, 400, 1e-3);
    EXPECT_NEAR(p->y, 300, 1e-3);
    // Right of the target appears right of the centre, above it higher up (y grows downwards).
    EXPECT_GT(projectWorldToView({0.5f, 0, 0}, a, 800, 600)->x, 400);
    EXPECT_LT(projectWorldToView({0, 0.5f, 0}, a, 800, 600)->y, 300);
    // Positive azimuth swings the camera toward +x.
    a.wf3DAzimuth = std::numbers::pi_v<float> / 2;
    EXPECT_NEAR(wf3DEye(a).x, 5.0f, 1e-5);
}

TEST_F(CameraTest, PointsBehindTheEyeAndEmptyViewsHaveNoPosition) {
    a.wf3DAzimuth = 0.0f;
    a.wf3DElevation = 0.0f;
    a.wf3DDistance = 5.0f;
    a.wf3DHeightScale = 0.0f;
    // The eye is at z = 5 looking toward -z, so z = 6 is one unit behind it. At z = 5 the divide
    // would be by zero.
    EXPECT_FALSE(projectWorldToView({0, 0, 6}, a, 800, 600));   // behind
    EXPECT_FALSE(projectWorldToView({0, 0, 5}, a, 800, 600));   // in the camera plane
    EXPECT_FALSE(projectWorldToView({0, 0, 0}, a, 0, 600));
    EXPECT_FALSE(projectWorldToView({0, 0, 0}, a, 800, -1));
    EXPECT_FALSE(projectSphereWorldToView({0, 0, 0}, a, 800, 0));
    // Floor labels disappear with the camera past the front edge looking away from it.
    a.wf3DPanZ = -2.0f;
    a.wf3DDistance = 1.0f;
    a.wf3DElevation = 0.349f;
    // At 0.349 rad, about 20 degrees, a distance of 1 puts the eye near z = -2 + 0.94 = -1.06, so
    // the label at z = 1 is behind it.
    EXPECT_FALSE(projectWorldToView({0, 0.002f, 1.0f}, a, 800, 600));
}

TEST_F(CameraTest, SphereLookingStraightDownStaysFinite) {
    a.sphereElevation = AppState::sphereMaxElevation;
    a.sphereElevation = 1.5707964f;  // even just past a quarter turn
    // Looking straight down, the view direction is parallel to a vertical up vector; normalising
    // their zero cross product would give NaN.
    const Float4x4 m = sphereViewProjMatrix(a, 1.5f);
    for (const Float4& c : m.columns)
        for (float v : {c.x, c.y, c.z, c.w}) EXPECT_TRUE(std::isfinite(v));
    const auto centre = projectSphereWorldToView({0, 0, 0}, a, 300, 200);
    ASSERT_TRUE(centre);
    EXPECT_NEAR(centre->x, 150, 1e-2);
    EXPECT_NEAR(centre->y, 100, 1e-2);
}

TEST_F(CameraTest, NearSideAndOcclusionOfTheDome) {
    a.sphereAzimuth = 0.0f;
    a.sphereElevation = 0.3f;
    a.sphereDistance = 7.0f;
    const Float3 eye = sphereEye(a);
    const float n = std::sqrt(eye.x * eye.x + eye.y * eye.y + eye.z * eye.z);
    // The point of the unit sphere directly under the eye; its negation is the farthest point.
    const Float3 nearest{eye.x / n, eye.y / n, eye.z / n};
    EXPECT_TRUE(sphereIsNearSide(nearest, a));
    EXPECT_FALSE(sphereIsNearSide({-nearest.x, -nearest.y, -nearest.z}, a));

    struct Case {
        const char* name;
        Float3 p;
        bool occluded;
    };
    // The eye is near (0, 2.07, 6.69). A point is hidden when its line to the eye crosses the unit
    // sphere at y above 0; the line from (0, -0.9, -0.2) leaves the sphere near y = -0.42, so
    // nothing drawn covers it.
    const Case cases[] = {
        {"in front of the dome", {0, 0.2f, 1.3f}, false},
        {"far side of the upper half", {0, 0.5f, -0.866f}, true},
        {"far rim behind the dome", {0, 0.0f, -1.23f}, true},
        {"reached through the lower half (not drawn)", {0, -0.9f, -0.2f}, false},
        {"the eye itself", eye, false},
        {"beside the dome", {2.0f, 0.0f, 0.0f}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(sphereIsOccluded(c.p, a), c.occluded) << c.name;
}

}  // namespace
}  // namespace bm
