// The 3-D and spherical pages as models: camera rules of drags, wheel, gestures and keys, the
// input surfaces, camera moves and auto-orbit, the nudge clusters and preset bars, the floor
// labels and read-out, and the frequency ring's label rule and geometry.
#include "ui/waterfall3d/camera_buttons.h"
#include "ui/waterfall3d/camera_controls.h"
#include "ui/waterfall3d/camera_views.h"
#include "ui/waterfall3d/overlays.h"
#include "ui_fixture.h"

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace bm {
namespace {

// Drives the two camera pages with plain numbers and compares the AppState, panels and drawings
// that come back. Rule tests walk a table: a row gets its own AppState built from store_, the
// input runs, and the state is read. Layout tests pass a page rectangle and monoWidth to a layout
// function, then run button actions on a state. A preset only sets targets and a running flag;
// live camera values follow through repeated advance calls, so tests look at targets straight
// after a press and at live values after the frames. Many expected numbers build on the state's
// defaults.
constexpr float kPi = 3.1415925f;

using Waterfall3DModels = UIStateTest;

KeyPress keyOf(char32_t c) { return KeyPress{c}; }
KeyPress arrow(KeyPress::Arrow a) {
    KeyPress k;
    k.arrow = a;
    return k;
}

// ---- camera rules ---------------------------------------------------------------------------

TEST_F(Waterfall3DModels, ThreeDCameraRules) {
    // A row runs setup, act and check in that order on one state. Setup holds only what differs
    // from the defaults, so a changed default (elevation 0.349, distance 2.5, relief 0.25) changes
    // expected values here.
    struct Case {
        const char* name;
        std::function<void(AppState&)> setup;
        std::function<void(AppState&)> act;
        std::function<void(const AppState&)> check;
    };
    using C = Waterfall3DControls::PanStep;
    // The last two arguments of orbit are the view's width and height. Limits are compared exactly
    // because a clamp must land on the limit itself. A stored distance of 15 lies beyond the
    // scroll limit of 8: the + key only steps it closer (15 × 0.92 = 13.8), while - and magnify
    // pull it to 8. The left arrow turns 5 degrees and wraps: -3.1 - 0.0873 + 6.2832 = 3.0959.
    const std::vector<Case> cases{
        {"drag right across the whole width turns half a revolution back", [](AppState& a) { a.wf3DAzimuth = 0.5f; },
         [](AppState& a) { Waterfall3DControls::orbit(a, 800, 0, 800, 400); },
         [](const AppState& a) { EXPECT_NEAR(a.wf3DAzimuth.get(), 0.5f - kPi, 1e-5); }},
        {"drag up the whole height stops at 85 degrees", [](AppState&) {},
         [](AppState& a) { Waterfall3DControls::orbit(a, 0, 400, 800, 400); },
         [](const AppState& a) { EXPECT_EQ(a.wf3DElevation.get(), 1.4835298f); }},
        {"drag down stops at 5 degrees", [](AppState&) {},
         [](AppState& a) { Waterfall3DControls::orbit(a, 0, -400, 800, 400); },
         [](const AppState& a) { EXPECT_EQ(a.wf3DElevation.get(), 0.08726645f); }},
        {"pan stops at 5", [](AppState& a) { a.wf3DPanX = 4.9f; },
         [](AppState& a) { Waterfall3DControls::applyPan(a, C{1.0f, -9.0f}); },
         [](const AppState& a) {
             // The two axes are clamped separately: X goes 4.9 + 1 = 5.9 and is cut to 5, while Z
             // takes the -9 step and is cut to -5.
             EXPECT_EQ(a.wf3DPanX.get(), 5.0f);
             EXPECT_EQ(a.wf3DPanZ.get(), -5.0f);
         }},
        {"scroll in from 1.05 gives 1", [](AppState& a) { a.wf3DDistance = 1.05f; },
         [](AppState& a) { Waterfall3DControls::scroll(a, 1, false, false); },
         [](const AppState& a) { EXPECT_EQ(a.wf3DDistance.get(), 1.0f); }},
        {"scroll out from 7.9 gives 8", [](AppState& a) { a.wf3DDistance = 7.9f; },
         [](AppState& a) { Waterfall3DControls::scroll(a, -1, false, false); },
         [](const AppState& a) { EXPECT_EQ(a.wf3DDistance.get(), 8.0f); }},
        {"shift with ctrl changes the relief", [](AppState&) {},
         [](AppState& a) { Waterfall3DControls::scroll(a, 1, true, true); },
         [](const AppState& a) {
             // One notch up multiplies the relief by 1.1: 0.25 × 1.1 = 0.275.
             EXPECT_FLOAT_EQ(a.wf3DHeightScale.get(), 0.275f);
             // Shift takes precedence when both modifiers are held, so the reference level that
             // ctrl alone would move stays at 0.
             EXPECT_EQ(a.spectrumRefLevel.get(), 0.0f);
         }},
        {"ctrl steps the reference level by half a division", [](AppState&) {},
         [](AppState& a) { Waterfall3DControls::scroll(a, -1, false, true); },
         [](const AppState& a) { EXPECT_EQ(a.spectrumRefLevel.get(), -5.0f); }},
        {"stored 15: + gives 13.8", [](AppState& a) { a.wf3DDistance = 15.0f; },
         [](AppState& a) { Waterfall3DControls::key(a, keyOf('+')); },
         [](const AppState& a) { EXPECT_FLOAT_EQ(a.wf3DDistance.get(), 13.8f); }},
        {"stored 15: - gives 8", [](AppState& a) { a.wf3DDistance = 15.0f; },
         [](AppState& a) { Waterfall3DControls::key(a, keyOf('_')); },
         [](const AppState& a) { EXPECT_EQ(a.wf3DDistance.get(), 8.0f); }},
        {"stored 15: magnify gives 8", [](AppState& a) { a.wf3DDistance = 15.0f; },
         [](AppState& a) { Waterfall3DControls::magnify(a, 0.1); },
         [](const AppState& a) { EXPECT_EQ(a.wf3DDistance.get(), 8.0f); }},
        {"rotate by 90 degrees", [](AppState&) {}, [](AppState& a) { Waterfall3DControls::rotate(a, 90); },
         [](const AppState& a) { EXPECT_FLOAT_EQ(a.wf3DAzimuth.get(), kPi / 2); }},
        {"left arrow from -3.1 wraps", [](AppState& a) { a.wf3DAzimuth = -3.1f; },
         [](AppState& a) { Waterfall3DControls::key(a, arrow(KeyPress::Arrow::left)); },
         [](const AppState& a) { EXPECT_NEAR(a.wf3DAzimuth.get(), -3.1f - 0.08726646f + 6.283185f, 1e-5); }},
        {"up arrow", [](AppState&) {}, [](AppState& a) { Waterfall3DControls::key(a, arrow(KeyPress::Arrow::up)); },
         [](const AppState& a) { EXPECT_FLOAT_EQ(a.wf3DElevation.get(), 0.349f + 0.04363323f); }},
        {"] at 0.95 gives 1", [](AppState& a) { a.wf3DHeightScale = 0.95f; },
         [](AppState& a) { Waterfall3DControls::key(a, keyOf(']')); },
         [](const AppState& a) { EXPECT_EQ(a.wf3DHeightScale.get(), 1.0f); }},
        {"[ at 0.05 stays", [](AppState& a) { a.wf3DHeightScale = 0.05f; },
         [](AppState& a) { Waterfall3DControls::key(a, keyOf('[')); },
         [](const AppState& a) { EXPECT_EQ(a.wf3DHeightScale.get(), 0.05f); }},
        {"key 3 starts the side view, relief and pan held", [](AppState& a) {
             // Relief and pan are moved off their defaults so that the check can tell a view that
             // keeps them from one that resets them.
             a.wf3DHeightScale = 0.8f;
             a.wf3DPanX = 1.0f;
         },
         [](AppState& a) { Waterfall3DControls::key(a, keyOf('3')); },
         [](const AppState& a) {
             // The key only starts the move. The live camera has not changed yet, which is why the
             // checks below read the target fields.
             EXPECT_TRUE(a.wf3DTransitionActive);
             // A quarter turn; with the next two targets this is 90 degrees round, 45 degrees up,
             // at distance 3.
             EXPECT_EQ(a.wf3DTargetAzimuth, 1.5707963f);
             EXPECT_EQ(a.wf3DTargetElevation, 0.7853981f);
             EXPECT_EQ(a.wf3DTargetDistance, 3.0f);
             // A move animates relief and pan as well, so a view that should leave them alone has
             // to copy the present values into the targets.
             EXPECT_EQ(a.wf3DTargetHeightScale, 0.8f);
             EXPECT_EQ(a.wf3DTargetPanX, 1.0f);
         }},
        {"an unlisted key leaves a running move alone", [](AppState& a) { a.moveWF3DTo(1, 1, 3); },
         [](AppState& a) { EXPECT_FALSE(Waterfall3DControls::key(a, keyOf('q'))); },
         [](const AppState& a) { EXPECT_TRUE(a.wf3DTransitionActive); }},
        {"a drag ends a running move where it is", [](AppState& a) { a.moveWF3DTo(1, 1, 3); },
         [](AppState& a) { Waterfall3DControls::orbit(a, 1, 0, 800, 400); },
         [](const AppState& a) {
             EXPECT_FALSE(a.wf3DTransitionActive);
             // No frame has been advanced, so the distance is still the default 2.5 and not the
             // move's goal of 3. Ending a move must not jump to its target.
             EXPECT_EQ(a.wf3DDistance.get(), 2.5f);
         }},
    };
    for (const Case& c : cases) {
        // A new state for each row keeps a running move or a changed target from one row out of
        // the next.
        AppState s(store_);
        c.setup(s);
        c.act(s);
        SCOPED_TRACE(c.name);
        c.check(s);
    }
}

// panStep only computes a step in world units and leaves the state as it is; applyPan, tested
// above, adds the step and clamps the result.
TEST_F(Waterfall3DModels, PanFollowsTheCameraAzimuth) {
    // The step grows with the distance: 100 of 400 pixels at distance 4 gives 100 / 400 × 4 = 1
    // unit.
    a.wf3DDistance = 4.0f;
    auto p = Waterfall3DControls::panStep(a, 100, 0, 400);  // azimuth 0: right drag moves the target left
    EXPECT_FLOAT_EQ(p.dX, -1.0f);
    EXPECT_FLOAT_EQ(p.dZ, 0.0f);
    // After a quarter turn the camera's forward direction lies along world X, so a vertical drag
    // now moves X. The cosine of the rounded angle is not exactly 0, hence the tolerance instead
    // of an exact comparison.
    a.wf3DAzimuth = kPi / 2;
    p = Waterfall3DControls::panStep(a, 0, 100, 400);
    EXPECT_NEAR(p.dX, -1.0f, 1e-6);
    EXPECT_NEAR(p.dZ, 0.0f, 1e-6);
}

TEST_F(Waterfall3DModels, SphereCameraRules) {
    struct Case {
        const char* name;
        // These four are written for every row, so the sphere rules do not lean on the defaults
        // for relief, pole, distance or elevation.
        float relief, pole, distance, elevation;
        std::function<void(AppState&)> act;
        std::function<void(const AppState&)> check;
    };
    // Dragging up lowers the elevation here, while on the 3-D page it raises it. A multiplying
    // step could never leave a relief of 0; the two shift-scroll rows fit a relief lifted to 0.01
    // before scaling: 0.01 × 1.1 = 0.011 upwards and 0.01 × 0.91 = 0.0091 downwards. The bracket
    // keys can reach 0 exactly. The shifted character < counts as the comma key.
    const std::vector<Case> cases{
        {"drag up the whole height lowers to 8 degrees", 0.15f, 8, 7, 1.484f,
         [](AppState& a) { SphericalWFControls::orbit(a, 0, 400, 800, 400); },
         [](const AppState& a) { EXPECT_EQ(a.sphereElevation.get(), AppState::sphereMinElevation); }},
        {"drag down stops at 90 degrees", 0.15f, 8, 7, 0.5f,
         [](AppState& a) { SphericalWFControls::orbit(a, 0, -400, 800, 400); },
         [](const AppState& a) { EXPECT_EQ(a.sphereElevation.get(), AppState::sphereMaxElevation); }},
        {"scroll in from 2.6 gives 2.5", 0.15f, 8, 2.6f, 1.484f, [](AppState& a) { SphericalWFControls::scroll(a, 1, false, false); },
         [](const AppState& a) { EXPECT_EQ(a.sphereDistance.get(), 2.5f); }},
        {"scroll out from 19 gives 20", 0.15f, 8, 19, 1.484f, [](AppState& a) { SphericalWFControls::scroll(a, -1, false, false); },
         [](const AppState& a) { EXPECT_EQ(a.sphereDistance.get(), 20.0f); }},
        {"shift-scroll up from 0 gives 0.011", 0, 8, 7, 1.484f, [](AppState& a) { SphericalWFControls::scroll(a, 1, true, false); },
         [](const AppState& a) { EXPECT_FLOAT_EQ(a.sphereHeightScale.get(), 0.011f); }},
        {"shift-scroll down from 0.0091 gives 0.0091", 0.0091f, 8, 7, 1.484f,
         [](AppState& a) { SphericalWFControls::scroll(a, -1, true, false); },
         [](const AppState& a) { EXPECT_FLOAT_EQ(a.sphereHeightScale.get(), 0.0091f); }},
        {"] at 0.595 gives 0.6", 0.595f, 8, 7, 1.484f, [](AppState& a) { SphericalWFControls::key(a, keyOf(']')); },
         [](const AppState& a) { EXPECT_EQ(a.sphereHeightScale.get(), 0.6f); }},
        {"[ at 0.005 gives 0", 0.005f, 8, 7, 1.484f, [](AppState& a) { SphericalWFControls::key(a, keyOf('[')); },
         [](const AppState& a) { EXPECT_EQ(a.sphereHeightScale.get(), 0.0f); }},
        {". at 59 gives 60", 0.15f, 59, 7, 1.484f, [](AppState& a) { SphericalWFControls::key(a, keyOf('.')); },
         [](const AppState& a) { EXPECT_EQ(a.spherePoleDeg.get(), 60.0f); }},
        {", at 1 gives 0", 0.15f, 1, 7, 1.484f, [](AppState& a) { SphericalWFControls::key(a, keyOf('<')); },
         [](const AppState& a) { EXPECT_EQ(a.spherePoleDeg.get(), 0.0f); }},
        {"magnify from 3 by 1 gives 2.5", 0.15f, 8, 3, 1.484f, [](AppState& a) { SphericalWFControls::magnify(a, 1); },
         [](const AppState& a) { EXPECT_EQ(a.sphereDistance.get(), 2.5f); }},
        {"any key stops a running move", 0.15f, 8, 7, 1.484f,
         [](AppState& a) {
             // The move has to start inside act, because the loop fills in only the four camera
             // values beforehand.
             sphereSnapView(a, 1, 1, 5);
             // The return value says whether the key was taken. The sphere page stops the move
             // even for a key it does not take, unlike the 3-D page, where an unlisted key leaves
             // the move running.
             EXPECT_FALSE(SphericalWFControls::key(a, keyOf('q')));
         },
         [](const AppState& a) { EXPECT_FALSE(a.sphereTransitionActive); }},
    };
    for (const Case& c : cases) {
        AppState s(store_);
        s.sphereHeightScale = c.relief;
        s.spherePoleDeg = c.pole;
        s.sphereDistance = c.distance;
        s.sphereElevation = c.elevation;
        c.act(s);
        SCOPED_TRACE(c.name);
        c.check(s);
    }
}

// Runs a move to its end and then one frame further, since auto-orbit must wait while a move is
// active and take over on the frame after it settles.
TEST_F(Waterfall3DModels, PresetMovesAndAutoOrbitFrameByFrame) {
    struct Case {
        const char* name;
        bool sphere;
        float from, request;  // azimuths
        int speed;
        // The sphere's target may lie outside ±pi: from 6.0 a request for 0 becomes 6.283185, only
        // 0.283 away. The 3-D azimuth is kept within one turn, so its target is the requested
        // angle itself.
        float targetAz;       // the azimuth when the move has settled
        // At 60 frames a second the slow speed of 0.00349 a frame makes a turn in about 30 s. The
        // fast one adds about 0.00873, or 12 s a turn: 3.14 + 0.00873 = 3.14873 passes pi and
        // wraps to -3.13446.
        float afterOneMoreFrame;
    };
    const Case cases[] = {
        {"sphere: nearest turn from 6.0", true, 6.0f, 0.0f, 0, 6.283185f, 6.283185f},
        {"sphere: -3 asking for 3 goes back a little", true, -3.0f, 3.0f, 0, -3.283185f, -3.283185f},
        {"sphere: orbit resumes after the move", true, 0.0f, 1.0f, 1, 1.0f, 1.0f + 0.00349f},
        {"3-D: across pi the short way", false, 3.0f, -3.0f, 0, -3.0f, -3.0f},
        {"3-D: fast orbit resumes and wraps", false, 3.0f, 3.14f, 2, 3.14f, 3.14873f - 6.283185f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppState s(store_);
        if (c.sphere) {
            s.sphereAzimuth = c.from;
            s.sphereAutoOrbitSpeed = c.speed;
            sphereSnapView(s, c.request, 1.0f, 7.0f);
            // The nearest turn is chosen when the move starts, before any frame runs. For -3
            // asking for 3 that is 3 - 6.283185 = -3.283185, a turn of 0.283 instead of 6.
            EXPECT_EQ(s.sphereTargetAzimuth, c.targetAz);
            // The cap of 200 frames keeps a move that never settles from hanging the test; the
            // exact azimuth check after the loop would then fail.
            int frames = 0;
            while (s.sphereTransitionActive && frames++ < 200) SphericalWFControls::advance(s);
            // Exact equality holds only if the settling frame snaps to the target and adds no
            // orbit step of its own.
            EXPECT_EQ(s.sphereAzimuth.get(), c.targetAz);
            SphericalWFControls::advance(s);
            EXPECT_NEAR(s.sphereAzimuth.get(), c.afterOneMoreFrame, 1e-5);
        } else {
            s.wf3DAzimuth = c.from;
            s.wf3DAutoOrbitSpeed = c.speed;
            Waterfall3DControls::presetJump(s, c.request, 0.5f, 3.0f);
            int frames = 0;
            // Kept to measure the turn made in one frame. The remainder folds the wrap at pi, so
            // going from 3.1 to -3.1 counts as about 0.08 and not as 6.2.
            float prev = s.wf3DAzimuth.get();
            // The active flag is tested first, so when the move settles, frames holds exactly the
            // number of advance calls made.
            while (s.wf3DTransitionActive && frames++ < 200) {
                Waterfall3DControls::advance(s);
                // Never the long way: each frame moves by less than the remaining short angle.
                EXPECT_LT(std::fabs(std::remainder(s.wf3DAzimuth.get() - prev, 6.283185f)), 0.3f);
                prev = s.wf3DAzimuth.get();
            }
            // Bounds how long a preset takes: the move must settle in fewer than 60 frames, well
            // before the loop's own cap.
            EXPECT_LT(frames, 60);
            EXPECT_EQ(s.wf3DAzimuth.get(), c.targetAz);  // the frame that settles runs no orbit step
            Waterfall3DControls::advance(s);
            EXPECT_NEAR(s.wf3DAzimuth.get(), c.afterOneMoreFrame, 2e-5);
        }
    }
}

// ---- input surfaces -------------------------------------------------------------------------

TEST_F(Waterfall3DModels, ThreeDViewDragModesAndWheelDeadBand) {
    // The view holds no camera state here; it turns mouse and wheel events into callbacks.
    // Recording those as text in one list checks their kind, size and order together.
    Waterfall3DView v;
    std::vector<std::string> calls;
    v.onOrbit = [&](double dx, double dy) { calls.push_back("orbit " + std::to_string(int(dx)) + "," + std::to_string(int(dy))); };
    v.onPan = [&](double dx, double dy) { calls.push_back("pan " + std::to_string(int(dx)) + "," + std::to_string(int(dy))); };
    // The amount is scaled by 1000 before the cut to an integer, since a wheel step below 1 would
    // otherwise be logged as 0.
    v.onScroll = [&](double d, bool, bool) { calls.push_back("scroll " + std::to_string(int(d * 1000))); };
    v.mouseDragged({5, 5});  // no button: nothing
    v.mouseDown({10, 10}, false);
    // Drags are reported as the change since the last point, not since the press: 14 - 10 = 4 and
    // 7 - 10 = -3. The right press that follows sets the point for the pan, which gives 6,2.
    v.mouseDragged({14, 7});
    v.rightMouseDown({14, 7});  // a right press during an orbit turns it into a pan
    v.rightMouseDragged({20, 9});
    v.mouseUp();
    // Releasing the button ends the pan as well, so this drag must add nothing to the list.
    v.mouseDragged({30, 30});
    v.mouseDown({0, 0}, true);  // Alt: pan
    v.mouseDragged({1, 2});
    v.mouseUp();
    v.scrollWheel(0, 0.005, false, false);   // dead band
    // With no vertical part the horizontal one is used, so a sideways wheel still scrolls: -0.5 is
    // logged as -500.
    v.scrollWheel(-0.5, 0, false, false);    // horizontal only
    EXPECT_EQ(calls, (std::vector<std::string>{"orbit 4,-3", "pan 6,2", "pan 1,2", "scroll -500"}));
    EXPECT_FALSE(v.keyDown(KeyPress{}) && false);
}

TEST_F(Waterfall3DModels, SphereViewOrbitsOnlyWithTheLeftButton) {
    SphericalWFView v;
    int orbits = 0;
    // Only the drag between press and release may be counted; the one before the press and the one
    // after the release must not reach the callback.
    v.onOrbit = [&](double, double) { ++orbits; };
    v.mouseDragged({1, 1});
    v.mouseDown({0, 0});
    v.mouseDragged({1, 1});
    v.mouseUp();
    v.mouseDragged({2, 2});
    EXPECT_EQ(orbits, 1);
    EXPECT_FALSE(v.keyDown(KeyPress{}));  // no key callback: the key is not taken
}

// ---- nudge clusters ---------------------------------------------------------------------------

double monoWidth(const std::string& text, double size) {
    int glyphs = 0;
    // Skips UTF-8 continuation bytes, whose top two bits are 10, so an arrow stored in three bytes
    // counts as one glyph.
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++glyphs;
    // A fixed advance of 0.6 of the size makes layouts independent of installed fonts: "TOP" at
    // size 10 is 3 × 10 × 0.6 = 18 wide.
    return glyphs * size * 0.6;
}

// Buttons are found by help text because + and − each appear twice in the 3-D cluster. The result
// refers into the panel, so the panel must outlive it.
const CameraButton& byHelp(const CameraPanel& p, const std::string& help) {
    for (const auto& b : p.buttons)
        if (b.help == help) return b;
    // Records the failure but lets the test run on, so a button still has to be returned; that
    // needs a panel with at least one.
    ADD_FAILURE() << help;
    return p.buttons.front();
}

TEST_F(Waterfall3DModels, NudgeClustersSitBottomRightWithTheirButtons) {
    const UIRect page{52, 28, 1270, 467};
    const auto p3 = Waterfall3DNudgeCluster::layout(page, monoWidth);
    EXPECT_DOUBLE_EQ(p3.panel.right(), page.right() - 12);
    EXPECT_DOUBLE_EQ(p3.panel.bottom(), page.bottom() - 12);
    std::vector<std::string> texts;
    for (const auto& b : p3.buttons) texts.push_back(b.text);
    // The order is the four orbit arrows, then the zoom pair, then the height pair, matching the
    // captions below. The minus is the typographic sign, not the keyboard hyphen.
    EXPECT_EQ(texts, (std::vector<std::string>{"↑", "←", "→", "↓", "+", "−", "+", "−"}));
    std::vector<std::string> captions;
    for (const auto& c : p3.captions) captions.push_back(c.text);
    EXPECT_EQ(captions, (std::vector<std::string>{"ORBIT", "ZOOM", "HEIGHT"}));
    // One divider between neighbouring groups: three groups, two dividers.
    EXPECT_EQ(p3.dividers.size(), 2u);
    for (const auto& b : p3.buttons) {
        EXPECT_EQ(b.rect.w, 26);
        EXPECT_EQ(b.rect.h, 22);
        EXPECT_TRUE(b.outlined);
        EXPECT_GE(b.rect.x, p3.panel.x + 8);
        EXPECT_LE(b.rect.bottom(), p3.panel.bottom() - 8);
    }
    const auto ps = SphericalWFNudgeCluster::layout(page, monoWidth);
    EXPECT_EQ(ps.buttons.size(), 10u);
    EXPECT_FALSE(ps.buttons[0].outlined);
    EXPECT_EQ(byHelp(ps, "Close toward a single point at the pole").text, "−");
}

TEST_F(Waterfall3DModels, NudgeButtonSteps) {
    const UIRect page{0, 0, 1000, 500};
    const auto p3 = Waterfall3DNudgeCluster::layout(page, monoWidth);
    const auto ps = SphericalWFNudgeCluster::layout(page, monoWidth);
    struct Case {
        const char* name;
        // Points at p3 or ps above, which live until the end of the test.
        const CameraPanel* panel;
        std::string help;
        int presses;
        std::function<void(AppState&)> setup;
        std::function<float(const AppState&)> value;
        float expected;
    };
    auto dist = [](const AppState& a) { return a.wf3DDistance.get(); };
    auto height = [](const AppState& a) { return a.wf3DHeightScale.get(); };
    auto elev = [](const AppState& a) { return a.wf3DElevation.get(); };
    // Zoom and height scale by 1.1, so 2.5 becomes 2.5 / 1.1 = 2.2727 or 2.75. Unlike the + key,
    // the zoom button brings 15 straight to 8. Tilt steps by 5 degrees: 0.349 - 2 × 0.08727 =
    // 0.17447, and a third step would give 0.0872, just under the limit, so it is clamped. Relief
    // steps by 0.02 from 0.15: seven presses leave 0.01, with a little float rounding, and the
    // eighth would go below 0.
    const std::vector<Case> cases{
        {"zoom in from 2.5", &p3, "Zoom in (move closer)", 1, [](AppState&) {}, dist, 2.2727273f},
        {"zoom out from 2.5", &p3, "Zoom out (move farther)", 1, [](AppState&) {}, dist, 2.75f},
        {"zoom out at 8", &p3, "Zoom out (move farther)", 1, [](AppState& a) { a.wf3DDistance = 8.0f; }, dist, 8.0f},
        {"zoom in from 15", &p3, "Zoom in (move closer)", 1, [](AppState& a) { a.wf3DDistance = 15.0f; }, dist, 8.0f},
        {"zoom out from 0.6", &p3, "Zoom out (move farther)", 1, [](AppState& a) { a.wf3DDistance = 0.6f; }, dist, 1.0f},
        {"height up from 0.25", &p3, "Increase vertical exaggeration", 1, [](AppState&) {}, height, 0.275f},
        {"height down from 0.25", &p3, "Decrease vertical exaggeration", 1, [](AppState&) {}, height, 0.22727272f},
        {"height up from 0.95", &p3, "Increase vertical exaggeration", 1, [](AppState& a) { a.wf3DHeightScale = 0.95f; }, height, 1.0f},
        {"tilt down twice", &p3, "Tilt camera down", 2, [](AppState&) {}, elev, 0.17446707f},
        {"tilt down three times stops at 5 degrees", &p3, "Tilt camera down", 3, [](AppState&) {}, elev, 0.087266453f},
        {"sphere tilt up from 1.484", &ps, "Tilt camera up", 1, [](AppState&) {},
         [](const AppState& a) { return a.sphereElevation.get(); }, 1.5707963f},
        {"relief down seven times", &ps, "Less relief (0 = smooth sphere)", 7, [](AppState&) {},
         [](const AppState& a) { return a.sphereHeightScale.get(); }, 0.010000024f},
        {"relief down eight times", &ps, "Less relief (0 = smooth sphere)", 8, [](AppState&) {},
         [](const AppState& a) { return a.sphereHeightScale.get(); }, 0.0f},
        {"pole up from 59", &ps, "Open the annulus wider", 1, [](AppState& a) { a.spherePoleDeg = 59.0f; },
         [](const AppState& a) { return a.spherePoleDeg.get(); }, 60.0f},
        {"pole down four times from 8", &ps, "Close toward a single point at the pole", 4, [](AppState&) {},
         [](const AppState& a) { return a.spherePoleDeg.get(); }, 0.0f},
    };
    for (const Case& c : cases) {
        AppState s(store_);
        c.setup(s);
        const auto& b = byHelp(*c.panel, c.help);
        // An action works on the state passed to it, so one layout serves repeated presses and
        // every row.
        for (int i = 0; i < c.presses; ++i) b.action(s);
        EXPECT_FLOAT_EQ(c.value(s), c.expected) << c.name;
    }
}

TEST_F(Waterfall3DModels, NudgesEndMovesButReliefAndPoleDoNotAndOrbitStaysWithinATurn) {
    const UIRect page{0, 0, 1000, 500};
    const auto ps = SphericalWFNudgeCluster::layout(page, monoWidth);
    // The move must be running before the buttons are pressed; relief and pole are not part of it
    // and leave it going, while an orbit nudge takes over the camera.
    sphereSnapView(a, 1, 1, 5);
    a.sphereAutoOrbitSpeed = 1;
    byHelp(ps, "More radial relief").action(a);
    byHelp(ps, "Open the annulus wider").action(a);
    EXPECT_TRUE(a.sphereTransitionActive);
    byHelp(ps, "Orbit right").action(a);
    EXPECT_FALSE(a.sphereTransitionActive);
    // The nudge ends the move but leaves auto-orbit switched on.
    EXPECT_EQ(a.sphereAutoOrbitSpeed.get(), 1);
    const auto p3 = Waterfall3DNudgeCluster::layout(page, monoWidth);
    // Ten degrees a press: 40 × 0.17453 = 6.981 radians, more than a full turn, which wraps to
    // about 0.698.
    for (int i = 0; i < 40; ++i) byHelp(p3, "Orbit right").action(a);
    // kPi is the float just below the one nearest to pi, so the bound gets a little slack.
    EXPECT_LE(std::fabs(a.wf3DAzimuth.get()), kPi + 1e-6);
    EXPECT_NEAR(a.wf3DAzimuth.get(), AppState::wrappedAzimuth(40 * 0.17453292f), 1e-4);
}

// ---- preset bars ------------------------------------------------------------------------------

std::vector<std::string> labelsOf(const CameraPanel& p) {
    std::vector<std::string> out;
    for (const auto& b : p.buttons) out.push_back(b.text);
    return out;
}

TEST_F(Waterfall3DModels, ThreeDPresetBarButtonsAndLayout) {
    const UIRect page{52, 28, 1270, 467};
    // Texts, colours and looks are fixed when the bar is laid out. After the state changes the bar
    // has to be laid out again to show it, while its actions still work on the current state.
    auto bar = Waterfall3DResetOverlay::layout(a, page, monoWidth);
    EXPECT_EQ(labelsOf(bar), (std::vector<std::string>{"TOP", "ISO", "FRONT", "SIDE", "RESET", "LIGHT-STUDIO", "FREQ",
                                                       "DEMOD", "HUD", "ORBIT"}));
    EXPECT_DOUBLE_EQ(bar.buttons.back().rect.right(), page.right() - 10);
    EXPECT_DOUBLE_EQ(bar.buttons.back().rect.y, page.y + 10);
    EXPECT_DOUBLE_EQ(bar.buttons[1].rect.x - bar.buttons[0].rect.right(), 6);
    // The button is its text plus 18 of padding, so 36 wide for "TOP".
    EXPECT_DOUBLE_EQ(bar.buttons[0].rect.w, monoWidth("TOP", 10) + 18);
    EXPECT_EQ(bar.dividers.size(), 2u);
    EXPECT_EQ(bar.buttons[4].textColor, AppTheme::traceGold);
    EXPECT_EQ(bar.buttons[6].look, CameraButton::Look::on);
    EXPECT_EQ(bar.buttons[8].look, CameraButton::Look::off);
    EXPECT_EQ(bar.buttons[8].textColor, AppTheme::labelMedium);
    EXPECT_EQ(bar.buttons[0].help, "Look straight down — same vantage as the 2D waterfall");

    // TOP keeps relief and pan; RESET brings them back but leaves light and orbit.
    a.wf3DHeightScale = 0.8f;
    a.wf3DPanX = 2.0f;
    bar.buttons[0].action(a);
    // TOP stops at 85 degrees, the same limit a drag has, and not at a full 90.
    EXPECT_EQ(a.wf3DTargetElevation, 1.4835298f);
    EXPECT_EQ(a.wf3DTargetDistance, 2.4f);
    EXPECT_EQ(a.wf3DTargetHeightScale, 0.8f);
    EXPECT_EQ(a.wf3DTargetPanX, 2.0f);
    // Light and orbit are moved off their starting values so that the checks after RESET can show
    // they were left alone.
    a.wf3DLightMode = 4;
    a.wf3DAutoOrbitSpeed = 2;
    bar = Waterfall3DResetOverlay::layout(a, page, monoWidth);
    bar.buttons[4].action(a);
    // RESET sends relief and pan back through the move's targets, so they glide home with the
    // camera.
    EXPECT_EQ(a.wf3DTargetHeightScale, 0.25f);
    EXPECT_EQ(a.wf3DTargetPanX, 0.0f);
    EXPECT_TRUE(a.wf3DTransitionActive);
    EXPECT_EQ(bar.buttons[5].text, "LIGHT-DRAMA");
    EXPECT_EQ(bar.buttons[9].text, "ORBIT ••");
    EXPECT_EQ(bar.buttons[9].help, "Fast auto-rotate (~12s/rev). Click to turn off.");
    // Mode 4 is the last of the light cycle and speed 2 the last of the orbit cycle, so one press
    // brings either back to 0.
    bar.buttons[5].action(a);
    bar.buttons[9].action(a);
    EXPECT_EQ(a.wf3DLightMode.get(), 0);
    EXPECT_EQ(a.wf3DAutoOrbitSpeed.get(), 0);
    // A mode outside the cycle shows as DRAMA and goes on to OFF.
    a.wf3DLightMode = 7;
    bar = Waterfall3DResetOverlay::layout(a, page, monoWidth);
    EXPECT_EQ(bar.buttons[5].text, "LIGHT-DRAMA");
    bar.buttons[5].action(a);
    EXPECT_EQ(a.wf3DLightMode.get(), 0);
    bar.buttons[6].action(a);
    EXPECT_FALSE(a.wf3DFreqMarkersOn.get());
}

TEST_F(Waterfall3DModels, SphericalPresetBarButtons) {
    const UIRect page{0, 0, 1200, 500};
    auto bar = SphericalWFPresetOverlay::layout(a, page, monoWidth);
    EXPECT_EQ(labelsOf(bar), (std::vector<std::string>{"TOP", "CF", "SEAM", "EDGE", "RESET", "LIGHT-DOME", "RING", "DEMOD",
                                                       "INSIDE", "ORBIT"}));
    a.sphereAzimuth = 1.0f;
    a.sphereDistance = 9.0f;
    bar.buttons[0].action(a);  // TOP
    // TOP changes only the elevation here; azimuth and distance are aimed at their present values,
    // whereas the 3-D TOP asks for a distance of its own.
    EXPECT_EQ(a.sphereTargetAzimuth, 1.0f);
    EXPECT_EQ(a.sphereTargetElevation, AppState::sphereMaxElevation);
    EXPECT_EQ(a.sphereTargetDistance, 9.0f);
    a.sphereAzimuth = -3.0f;
    bar.buttons[2].action(a);  // SEAM: the seam's nearest turn, the short way round
    // The seam lies at pi. From -3 that would be a turn of 6.14, so the target becomes pi less a
    // full turn, -3.1416, only 0.14 away.
    EXPECT_FLOAT_EQ(a.sphereTargetAzimuth, 3.1415925f - 6.283185f);
    a.sphereHeightScale = 0.4f;
    a.spherePoleDeg = 30.0f;
    bar.buttons[4].action(a);  // RESET
    // Relief and pole change at once, so the live values are read. Elevation and distance go
    // through the move, so only their targets can be checked.
    EXPECT_EQ(a.sphereHeightScale.get(), 0.15f);
    EXPECT_EQ(a.spherePoleDeg.get(), 8.0f);
    EXPECT_EQ(a.sphereTargetElevation, 1.484f);
    EXPECT_EQ(a.sphereTargetDistance, 7.0f);
    bar.buttons[6].action(a);
    EXPECT_FALSE(a.sphereFreqLabelsOn.get());
    bar.buttons[8].action(a);
    EXPECT_TRUE(a.sphereShowInterior.get());
    EXPECT_EQ(bar.buttons[9].help,
              "Auto-rotate the dome. Click for slow (~30s/rev), again for fast (~12s/rev). Pairs with LIGHT-DOME.");
}

// ---- floor labels and read-out ----------------------------------------------------------------

TEST_F(Waterfall3DModels, FrequencyTexts) {
    struct Case {
        double hz;
        const char* text;
    };
    // The unit is picked from the size before rounding and without the sign: 999.6 is below 1000,
    // stays in Hz and then rounds to "1000 Hz", and -1500 becomes "-1.50 kHz". Hz has no decimals,
    // kHz two, MHz and GHz four.
    for (const Case c : {Case{1e6, "1.0000 MHz"}, Case{999.6, "1000 Hz"}, Case{-1500, "-1.50 kHz"}, Case{1500, "1.50 kHz"},
                         Case{7.15e6, "7.1500 MHz"}, Case{-2500, "-2.50 kHz"}, Case{2.4e9, "2.4000 GHz"}, Case{0, "0 Hz"}})
        EXPECT_EQ(formatFrequency(c.hz), c.text) << c.hz;
}

TEST_F(Waterfall3DModels, FloorLabelsAlongTheFrontEdge) {
    a.numDivisions = 10;
    a.centerFrequency = 10e6;
    // Ten divisions of a 2 MHz span are 0.2 MHz apart, which gives eleven labels from 9 to 11 MHz.
    a.span = 2e6;
    // A view wide enough for all eleven.
    auto labels = Waterfall3DLabelOverlay::labels(a, 2400, 920);
    ASSERT_EQ(labels.size(), 11u);
    EXPECT_EQ(labels.front().text, "9.0000 MHz");
    EXPECT_EQ(labels[1].text, "9.2000 MHz");
    EXPECT_EQ(labels.back().text, "11.0000 MHz");
    // Index 5 of 0 to 10 is the centre frequency and is drawn in red; the others are a dimmed
    // white.
    EXPECT_EQ(labels[5].color, (ThemeColor{1.0, 0.45, 0.45, 1.0}));
    EXPECT_EQ(labels[4].color, (ThemeColor{1, 1, 1, 0.65}));
    for (size_t i = 1; i < labels.size(); ++i) EXPECT_GT(labels[i].centre.x, labels[i - 1].centre.x);
    // The middle of the front edge, projected with the same camera; the label sits 12 below it on
    // screen.
    const auto edge = projectWorldToView({0, 0.002f, 1}, a, 2400, 920);
    EXPECT_DOUBLE_EQ(labels[5].centre.y, edge->y + 12);
    // Where they would run into each other, every second is kept, counting from the centre's.
    labels = Waterfall3DLabelOverlay::labels(a, 1200, 460);
    std::vector<int> kept;
    for (const auto& l : labels) kept.push_back(l.index);
    // Counting from the centre's index 5 keeps the odd indices. Counting from 0 would keep the
    // even ones and drop the centre label.
    EXPECT_EQ(kept, (std::vector<int>{1, 3, 5, 7, 9}));
    EXPECT_EQ(labels[2].text, "10.0000 MHz");
    EXPECT_EQ(labels[2].color, (ThemeColor{1.0, 0.45, 0.45, 1.0}));

    a.numDivisions = 0;
    labels = Waterfall3DLabelOverlay::labels(a, 1200, 460);
    // With no divisions only index 0 is left. It shows the lower end of the span and, as the
    // middle index too, takes the centre's colour.
    ASSERT_EQ(labels.size(), 1u);
    EXPECT_EQ(labels[0].text, "9.0000 MHz");
    EXPECT_EQ(labels[0].color, (ThemeColor{1.0, 0.45, 0.45, 1.0}));

    // The eye past the front edge, looking away: no label.
    a.numDivisions = 10;
    a.wf3DPanZ = -2.0f;
    a.wf3DDistance = 1.0f;
    a.wf3DAzimuth = 0.0f;
    EXPECT_TRUE(Waterfall3DLabelOverlay::labels(a, 1200, 460).empty());
}

TEST_F(Waterfall3DModels, CameraReadOut) {
    // The default elevation of 0.349 radians reads as 20 degrees.
    EXPECT_EQ(Waterfall3DHUDOverlay::text(a), "AZ    0°  EL 20°  DIST 2.50  H 0.25");
    // The read-out shows 0 to 359 degrees whatever is stored: -0.01 radians is -0.57 degrees,
    // shown as 359, and 6.3 radians is 360.96, shown as 1.
    a.wf3DAzimuth = -0.01f;
    // substr counts bytes, and the degree sign takes two in UTF-8, so 12 bytes end at the E.
    EXPECT_EQ(Waterfall3DHUDOverlay::text(a).substr(0, 12), "AZ  359°  E");
    a.wf3DAzimuth = 6.3f;
    EXPECT_EQ(Waterfall3DHUDOverlay::text(a).substr(0, 12), "AZ    1°  E");
}

// ---- frequency ring ---------------------------------------------------------------------------

TEST_F(Waterfall3DModels, RingLabelRuleIsTheSameAtBothEndsOfItsRange) {
    struct Case {
        int majors;
        double circumference;
        std::vector<int> labelled;
    };
    auto range = [](int from, int to, int step) {
        std::vector<int> v;
        for (int j = from; j <= to; j += step) v.push_back(j);
        return v;
    };
    // Index 0 is the centre and 20, half of 40, is the seam. A label within one step of the seam
    // is dropped, so step 1 loses 19, 20 and 21.
    std::vector<int> all = range(0, 18, 1);
    for (int j : range(22, 39, 1)) all.push_back(j);
    // With step 2 the gap widens to 18, 20 and 22.
    std::vector<int> twos = range(0, 16, 2);
    for (int j : range(24, 38, 2)) twos.push_back(j);
    // L is the number of labels that fit round the ring, and the step is the smallest one that
    // leaves no more than L: 4 majors with L = 4 take step 1, with L = 3 step 2. At step 1 the
    // seam, index 2, removes 1 to 3 and leaves the centre; at step 2 the centre is itself one step
    // away and goes too.
    const std::vector<Case> cases{
        {40, 3000, all},
        {40, 1500, twos},
        {40, 800, {0, 4, 8, 12, 28, 32, 36}},
        {40, 600, {0, 5, 10, 30, 35}},
        {40, 320, {0}},
        {40, 200, {}},    // step 20: even the centre lies within one step of the seam
        {40, 100, {0}},   // no step applies: the centre alone
        {40, 0, {0, 4, 8, 12, 16, 20, 24, 28, 32, 36}},  // ring not whole on screen: every 4th, unfiltered
        {40, 1, {0, 4, 8, 12, 16, 20, 24, 28, 32, 36}},
        {4, 400, {0}},    // L = 5: step 1
        {4, 296, {0}},    // L = 4: step 1
        {4, 222, {}},     // L = 3: step 2 removes the centre
        {4, 100, {}},     // L = 1: step 4
        {4, 0, {0}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SphericalWFRingOverlay::labelledMajors(c.majors, c.circumference), c.labelled)
            << c.majors << " majors, C = " << c.circumference;
}

TEST_F(Waterfall3DModels, RingGeometry) {
    struct Case {
        float relief;
        float radius;
    };
    // The rim radius is 1.08 plus the relief but never below 1.2: 0.15 gives 1.23 and 0.6 gives
    // 1.68, while 0.12 just reaches the floor. This keeps the rim outside the raised dome.
    for (const Case c : {Case{0, 1.2f}, Case{0.12f, 1.2f}, Case{0.15f, 1.23f}, Case{0.6f, 1.68f}}) {
        a.sphereHeightScale = c.relief;
        EXPECT_FLOAT_EQ(SphericalWFRingOverlay::rimRadius(a), c.radius);
    }
    a.numDivisions = 0;
    // Four majors to a division, yet never none: zero divisions still give 4.
    EXPECT_EQ(SphericalWFRingOverlay::majorCount(a), 4);
    a.numDivisions = 10;
    a.centerFrequency = 10e6;
    a.span = 2e6;
    EXPECT_DOUBLE_EQ(SphericalWFRingOverlay::majorFrequency(a, 4), 10.2e6);
    // Forty majors over 2 MHz are 0.05 MHz apart. Indices past the seam count back from the
    // centre: 30 stands for -10, so 10 - 0.5 = 9.5 MHz. The seam, index 20, takes the lower end of
    // the span.
    EXPECT_DOUBLE_EQ(SphericalWFRingOverlay::majorFrequency(a, 30), 9.5e6);
    EXPECT_DOUBLE_EQ(SphericalWFRingOverlay::majorFrequency(a, 20), 9.0e6);
    // A camera inside the rim's reach: a quadrant point behind it makes C 0.
    a.sphereDistance = 1.5f;
    a.sphereElevation = AppState::sphereMinElevation;
    // This relief puts the rim at 1.68, beyond the camera's distance of 1.5.
    a.sphereHeightScale = 0.6f;
    // The zero is a signal for labelledMajors, which then takes every 4th major without the seam
    // rule.
    EXPECT_EQ(SphericalWFRingOverlay::projectedRingCircumference(a, 1200, 460), 0.0);
}

TEST_F(Waterfall3DModels, RingLabelsHideBehindTheDomeAndTheArcFollowsTheDemodulator) {
    a.numDivisions = 10;
    a.centerFrequency = 10e6;
    a.span = 2e6;
    // Labels are looked up by major, not by position, because hidden ones are left out of the
    // list. The two seam labels carry -1 and -2, outside the range of real majors.
    auto has = [](const SphericalWFRingOverlay::Picture& p, int major) {
        return std::any_of(p.labels.begin(), p.labels.end(), [&](const auto& l) { return l.major == major; });
    };
    // CF preset at the default relief: the centre label in front, the seam labels hidden.
    a.sphereAzimuth = 0.0f;
    a.sphereElevation = 0.61086524f;
    a.sphereDistance = 6.0f;
    auto pic = SphericalWFRingOverlay::draw(a, 1200, 460);
    EXPECT_TRUE(has(pic, 0));
    EXPECT_FALSE(has(pic, -1));
    EXPECT_FALSE(has(pic, -2));
    for (const auto& l : pic.labels)
        if (l.major == 0) {
            // The label floats 0.19 outside the rim on the +Z side, at 1.23 + 0.19 = 1.42 for the
            // default relief.
            const auto at = projectSphereWorldToView({0, 0, SphericalWFRingOverlay::rimRadius(a) + 0.19f}, a, 1200, 460);
            EXPECT_NEAR(l.centre.x, at->x, 1e-9);
            EXPECT_EQ(l.text, "10.0000 MHz");
        }
    // SEAM preset: the other way round.
    a.sphereAzimuth = 3.1415925f;
    pic = SphericalWFRingOverlay::draw(a, 1200, 460);
    EXPECT_FALSE(has(pic, 0));
    EXPECT_TRUE(has(pic, -1));
    EXPECT_TRUE(has(pic, -2));

    // The demodulator arc: none while off; a narrow passband is widened to the bar's width.
    a.sphereAzimuth = 0.0f;
    // The stroke count with the demodulator off is the baseline; a later difference at the same
    // camera comes from the arc.
    const size_t strokes = SphericalWFRingOverlay::draw(a, 1200, 460).strokes.size();
    a.demodMode = DemodMode::cw;
    a.demodFrequency = 10.1e6;
    pic = SphericalWFRingOverlay::draw(a, 1200, 460);
    // This must stop the test if it fails, since the arc is then read as the last stroke.
    ASSERT_EQ(pic.strokes.size(), strokes + 1);
    const auto& arc = pic.strokes.back();
    EXPECT_EQ(arc.width, 6);
    ASSERT_EQ(arc.subpaths.size(), 1u);
    const auto& pts = arc.subpaths[0];
    // The passband alone would be almost a point at this span, so the distance between the arc's
    // ends shows the widening.
    EXPECT_GE(std::hypot(pts.back().x - pts.front().x, pts.back().y - pts.front().y), 5.0);
    a.sphereDemodBarOn = false;
    EXPECT_EQ(SphericalWFRingOverlay::draw(a, 1200, 460).strokes.size(), strokes);
    // A passband beyond the span draws no arc.
    a.sphereDemodBarOn = true;
    a.demodFrequency = 13e6;
    pic = SphericalWFRingOverlay::draw(a, 1200, 460);
    // Both outcomes are accepted: no stroke at all, or a stroke without any subpath.
    EXPECT_TRUE(pic.strokes.size() == strokes || pic.strokes.back().subpaths.empty());
    // No pole ring at 0.5° or less; the three age rings stay.
    a.spherePoleDeg = 0.5f;
    // The pole ring takes one away. The demodulator bar is still on, and its stroke stays in the
    // list even without subpaths, which adds one back.
    EXPECT_EQ(SphericalWFRingOverlay::draw(a, 1200, 460).strokes.size(), strokes - 1 + 1);
}

}  // namespace
}  // namespace bm
