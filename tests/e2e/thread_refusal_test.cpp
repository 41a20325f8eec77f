// The program when the system has no thread to give, in this process: helper threads refused
// from the start, the IQ, 2CH and 3-D pages draw on the main thread alone. (The real binary under
// an address-space limit: run_state_test.cpp.)
#include "app/application.h"
#include "platform/thread.h"
#include "state/app_state.h"
#include "support/app_driver.h"
#include "support/app_steps.h"
#include "ui/window/layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bm {
namespace thread_refusal_e2e {

using bmtest::AppDriver;

// Lit pixels (any channel above `level`) in a rectangle of the picture, in points.
int litPixels(const bmtest::Image& shot, const UIRect& r, int level = 40) {
    int lit = 0;
    for (double y = r.y + 0.5; y < r.bottom(); y += 1)
        for (double x = r.x + 0.5; x < r.right(); x += 1) {
            const std::uint8_t* p = shot.at(x, y);
            if (p[0] > level || p[1] > level || p[2] > level) ++lit;
        }
    return lit;
}

// Sets the refusal for the test's scope, lifted however it ends.
struct NoThreads {
    NoThreads() { refuseThreadsForTesting(true); }
    ~NoThreads() { refuseThreadsForTesting(false); }
};

// No helper thread can be made from the start: the pages whose pictures are shared out among
// helpers draw them on the main thread alone, frame after frame, on the test signal.
TEST(ThreadRefusalE2E, WithoutHelperThreadsThePagesStillDraw) {
    NoThreads refused;
    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    d.frames(3);
    for (const DisplayMode mode : {DisplayMode::iq, DisplayMode::pavlix2ch, DisplayMode::waterfall3D}) {
        SCOPED_TRACE(rawValue(mode));
        d.state().displayMode = mode;
        d.frames(20);
        ASSERT_EQ(d.state().displayMode.get(), mode);
        const bmtest::Image shot = d.capture();
        EXPECT_GT(litPixels(shot, d.layout().page), static_cast<int>(d.layout().page.w)) << "the page is blank";
    }
}

}  // namespace thread_refusal_e2e
}  // namespace bm
