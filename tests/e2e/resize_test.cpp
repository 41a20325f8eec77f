// The spectrum pane of COMBO after another program resizes the window to 3840 × 2160 as it
// appears, on a private X server, streaming from the simulated network receiver. Mesa's software
// path can give the window's framebuffer its new size a frame after the program has laid the
// pane out for it; nothing drawn in that frame may stay in the pane.
#include "app/application.h"
#include "engine/display_engine.h"
#include "receiver_sim/receiver_sim.h"
#include "state/app_state.h"
#include "support/app_driver.h"
#include "support/app_steps.h"
#include "support/x_server.h"
#include "ui/window/layout.h"

#include <gtest/gtest.h>
#include <SDL.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace bm {
namespace {

using bmtest::AppDriver;
using bmtest::Image;

int brightness(const std::uint8_t* p) { return p[0] + p[1] + p[2]; }

TEST(ResizeE2E, SpectrumPaneResizedAsTheWindowAppearsShowsItsGraticuleBeyondTheFirstSize) {
    bmtest::XServer x("3900x2300x24");
    ASSERT_TRUE(x.ok()) << "Xvfb did not start (xvfb, tools/deps/packages/display.txt)";
    ASSERT_EQ(access("/usr/bin/xdotool", X_OK), 0) << "xdotool is needed (tools/deps/packages/display.txt)";
    setenv("DISPLAY", x.display().c_str(), 1);
    sim::ReceiverSimConfig c;
    c.model = sim::SimModel::tesmer;
    c.streamData = true;
    sim::ReceiverSim rx(c);
    ASSERT_TRUE(rx.start());

    // Resized by another program the moment the window is mapped, while the first frames are drawn.
    const pid_t resizer = fork();
    ASSERT_GE(resizer, 0);
    if (resizer == 0) {
        execl("/usr/bin/xdotool", "xdotool", "search", "--sync", "--onlyvisible", "--name", "Brindlemoor", "windowsize",
              "%@", "3840", "2160", static_cast<char*>(nullptr));
        _exit(127);
    }
    AppDriver d("x11", {{"source", "Tesmer"}, {"tesmerIP", "127.0.0.1"}, {"tesmerPort", rx.port()}});
    int status = -1;
    ASSERT_EQ(waitpid(resizer, &status, 0), resizer);
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context on " << x.display();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "xdotool did not resize the window";
    ASSERT_TRUE(bmtest::runUntil(d, [&] {
        int w = 0, h = 0;
        SDL_GL_GetDrawableSize(d.app().window(), &w, &h);
        return w == 3840 && h == 2160;
    }));
    ASSERT_EQ(d.state().displayMode.get(), DisplayMode::combo);
    d.app().engine()->connectTesmer(d.state());
    ASSERT_TRUE(bmtest::runUntil(d, [&] { return d.state().tesmerConnectionState.get() == TesmerConnectionState::streaming(); }))
        << d.state().tesmerConnectionState.get().description();

    ASSERT_TRUE(d.layout().spectrumPane);
    const UIRect pane = *d.layout().spectrumPane;
    constexpr double kFirstWidth = 1400;  // the window's size before the resize: 1400 × 900
    ASSERT_GT(pane.right(), kFirstWidth + 400);
    // Every persistence setting draws over the graticule kept since the resize.
    for (const PersistenceLevelRow& row : kPersistenceLevelTable) {
        const PersistenceLevel level = row.value;
        d.state().persistenceLevel = level;
        d.frames(10);
        const Image shot = d.captureBackBuffer();
        SCOPED_TRACE(std::string("persistence ") + std::string(row.raw));
        if (level == PersistenceLevel::crt) bmtest::keep(shot, "resize_combo_3840x2160_crt");
        // The pane's background (the theme's, never black) everywhere beyond the first width.
        int black = 0, pixels = 0;
        for (double y = pane.y + 2; y < pane.bottom() - 2; y += 1)
            for (double px = kFirstWidth + 10; px < pane.right() - 2; px += 1, ++pixels)
                black += brightness(shot.at(px, y)) == 0;
        EXPECT_EQ(black, 0) << "black pixels of " << pixels << " in the pane beyond the first width";
        // The centre line (reddish) down the pane's middle, the carrier's trace crossing it at most.
        const double centre = pane.x + pane.w / 2;
        int red = 0, rows = 0;
        for (double y = pane.y + 2; y < pane.bottom() - 2; y += 1, ++rows) {
            bool any = false;
            for (double dx = -1; dx <= 1; dx += 1)
                if (const auto* p = shot.at(centre + dx, y); p[0] > p[1] + 40) any = true;
            red += any;
        }
        EXPECT_GT(red, rows * 8 / 10) << "rows of the centre line";
        // The graticule's middle horizontal line, lighter than the background, across the part
        // beyond the first width.
        int best = 0, columns = 0;
        const double background = brightness(shot.at(kFirstWidth + 50, pane.y + pane.h / 4 + 7));
        for (double dy = -2; dy <= 2; dy += 1) {
            int lit = 0;
            columns = 0;
            for (double px = kFirstWidth + 10; px < pane.right() - 2; px += 1, ++columns)
                lit += brightness(shot.at(px, pane.y + pane.h / 2 + dy)) > background + 12;
            best = std::max(best, lit);
        }
        EXPECT_GT(best, columns * 8 / 10) << "columns of the middle graticule line beyond the first width";
    }
}

}  // namespace
}  // namespace bm
