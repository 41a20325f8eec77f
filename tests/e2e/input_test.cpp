// Input as a person's desktop delivers it, in the whole program: keys pressed and released
// within one frame still edit and commit a text field; after the window has moved (xdotool on a
// private X server, no window manager) a click still lands on the control under the pointer.
// Also the VITA-49 listener's LISTEN button, which spans the panel and takes a click anywhere on it.
#include "app/application.h"
#include "state/app_state.h"
#include "support/app_driver.h"
#include "support/app_steps.h"
#include "support/x_server.h"
#include "ui/source/source_panel.h"
#include "ui/window/layout.h"
#include "ui/window/main_window.h"
#include "ui/window/toolbar.h"

#include <gtest/gtest.h>
#include <imgui.h>
// After gtest: Xlib's macros (None, Bool, Status …) would break its templates.
#include <SDL_syswm.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <cstdlib>
#include <string>
#include <vector>

namespace bm {
namespace {

using namespace std::chrono_literals;
using bmtest::AppDriver;
using bmtest::clickSourceRow;
using bmtest::digitCell;
using bmtest::openSourcePanel;
using bmtest::typeIntoSourceRow;
using bmtest::runUntil;
using bmtest::sourcePanel;

// A UDP port nobody listens on now (the kernel's choice), for the listener to take.
int freeUdpPort() {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd >= 0) close(fd);
        return 0;
    }
    close(fd);
    return ntohs(a.sin_port);
}

// Opens SRC, picks the VITA-49 listener and waits for its rows.
SourcePanel* openListener(AppDriver& d) {
    if (!openSourcePanel(d)) return nullptr;
    if (!clickSourceRow(d, "source:VRT Receiver")) return nullptr;
    runUntil(d, [&] { return d.state().source.get() == SourceType::vrtReceiver && sourcePanel(d) &&
                             sourcePanel(d)->hitRects().count("row:Port"); });
    return sourcePanel(d);
}

TEST(InputE2E, KeysShorterThanAFrameEditAndCommitATextField) {
    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    ASSERT_NE(openListener(d), nullptr);
    const int port = freeUdpPort();
    ASSERT_GT(port, 0);

    // Each key pressed and released before the next frame: End and BackSpace clear the field and
    // then the typo, Return commits.
    ASSERT_TRUE(clickSourceRow(d, "row:Port", 20));
    d.frames(2);
    d.quickKey(SDLK_END);
    for (int i = 0; i < 8; ++i) d.quickKey(SDLK_BACKSPACE);
    d.text(std::to_string(port) + "7");
    d.quickKey(SDLK_BACKSPACE);
    d.quickKey(SDLK_RETURN);
    ASSERT_TRUE(runUntil(d, [&] { return d.state().vrtListenPort.get() == port; }))
        << "the typed port was not committed: " << d.state().vrtListenPort.get();
    EXPECT_FALSE(ImGui::GetIO().WantTextInput) << "Return left the field open";
}

TEST(InputE2E, ListenSpansThePanelAndTakesAClickNearItsEdge) {
    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    SourcePanel* p = openListener(d);
    ASSERT_NE(p, nullptr);
    const int port = freeUdpPort();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(typeIntoSourceRow(d, "row:Port", std::to_string(port)));
    ASSERT_EQ(d.state().vrtListenPort.get(), port);

    p = sourcePanel(d);
    ASSERT_NE(p, nullptr);
    const UIRect row = p->hitRects().at("source:VRT Receiver");  // a row as wide as the panel
    const UIRect listen = p->hitRects().at("button:connect");
    EXPECT_NEAR(listen.w, row.w - 2 * 16, 1.0);
    EXPECT_NEAR(listen.x, row.x + 16, 1.0);
    // A click 6 pt inside its left end (beside the word, far from the middle) listens.
    ASSERT_TRUE(clickSourceRow(d, "button:connect", listen.w - 6));
    // The listener's first start makes its ring (seconds of samples) off the main thread, which
    // takes a while on a loaded machine; frames go on meanwhile.
    ASSERT_TRUE(runUntil(d, [&] { return d.state().vrtConnectionState.get().kind() == TesmerConnectionState::Kind::streaming; },
                         std::chrono::seconds(60)))
        << d.state().vrtConnectionState.get().description();
    ASSERT_NE(openSourcePanel(d), nullptr);
    ASSERT_TRUE(clickSourceRow(d, "button:connect"));  // STOP
    EXPECT_TRUE(runUntil(d, [&] { return d.state().vrtConnectionState.get().kind() == TesmerConnectionState::Kind::disconnected; }));
}

// Runs a program to its end; its exit status, -1 when it could not run.
int run(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The X window id of an SDL window; empty when there is none.
std::string xWindow(SDL_Window* w) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    return SDL_GetWindowWMInfo(w, &info) ? std::to_string(info.info.x11.window) : std::string();
}

// The program on a private X server, clicked through the server's own pointer by xdotool.
class XInputE2E : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(x.ok()) << "Xvfb did not start (xvfb, tools/deps/packages/display.txt)";
        ASSERT_EQ(access("/usr/bin/xdotool", X_OK), 0) << "xdotool is needed (tools/deps/packages/display.txt)";
        setenv("DISPLAY", x.display().c_str(), 1);
        d = std::make_unique<AppDriver>("x11");
        ASSERT_TRUE(d->ok()) << "no OpenGL 4.5 context on " << x.display();
        window = xWindow(d->app().window());
        ASSERT_FALSE(window.empty());
        d->frames(3);
    }
    void TearDown() override { d.reset(); }  // the program's window before the X server

    // A real click in the middle of SRC, which must open the source panel.
    void clickSourceButton() {
        UIRect src;
        for (const auto& b : Toolbar::buttons(d->state(), d->layout().toolbar, false))
            if (b.label == "SRC") src = b.rect;
        ASSERT_GT(src.w, 0);
        const std::string cx = std::to_string(static_cast<int>(src.x + src.w / 2));
        const std::string cy = std::to_string(static_cast<int>(src.y + src.h / 2));
        ASSERT_EQ(run({"/usr/bin/xdotool", "mousemove", "--window", window, cx, cy, "click", "1"}), 0);
        EXPECT_TRUE(runUntil(*d, [&] { return sourcePanel(*d) != nullptr; }))
            << "the click at SRC (" << cx << ", " << cy << ") opened nothing";
    }

    bmtest::XServer x;
    std::unique_ptr<AppDriver> d;
    std::string window;
};

TEST_F(XInputE2E, ClickLandsOnItsControlAfterTheWindowMoves) {
    // Moved by another program, as xdotool does on a desktop without a window manager.
    ASSERT_EQ(run({"/usr/bin/xdotool", "windowmove", "--sync", window, "173", "131"}), 0);
    d->frames(3);
    clickSourceButton();
}

// A window manager moves its frame, not the window in it: the window keeps its place in the
// frame and hears of no move. Clicks must still land where they are made.
TEST_F(XInputE2E, ClickLandsOnItsControlAfterItsFrameMoves) {
    // Destroyed at SDL_Quit, after the program's window (first, it would take that window along).
    SDL_Window* frame = SDL_CreateWindow("frame", 40, 30, 1500, 1000, SDL_WINDOW_SHOWN);
    ASSERT_NE(frame, nullptr);
    const std::string frameId = xWindow(frame);
    ASSERT_FALSE(frameId.empty());
    ASSERT_EQ(run({"/usr/bin/xdotool", "windowreparent", window, frameId}), 0);
    d->frames(3);
    ASSERT_EQ(run({"/usr/bin/xdotool", "windowmove", "--sync", frameId, "260", "190"}), 0);
    d->frames(3);
    clickSourceButton();
}

// A frequency typed onto the tuned digits through the X server's own keyboard (xdotool types a
// key at a time, faster than the frames come): every key lands, the first entry of the run too.
TEST_F(XInputE2E, KeysTypedOntoTheDigitsAllLand) {
    const UIRect digit = digitCell(d->layout(), false, 4);
    ASSERT_EQ(run({"/usr/bin/xdotool", "mousemove", "--window", window, std::to_string(static_cast<int>(digit.x + digit.w / 2)),
                   std::to_string(static_cast<int>(digit.y + digit.h / 2))}),
              0);
    ASSERT_TRUE(runUntil(*d, [&] { return d->app().mainWindow() != nullptr && ImGui::IsAnyItemHovered(); }));
    for (const auto& [typed, hz] : {std::pair{"14.2", 14.2e6}, std::pair{"7.1", 7.1e6}}) {
        ASSERT_EQ(run({"/usr/bin/xdotool", "type", "--delay", "5", typed}), 0);
        d->frames(3);
        ASSERT_EQ(run({"/usr/bin/xdotool", "key", "Return"}), 0);
        EXPECT_TRUE(runUntil(*d, [&] { return d->state().centerFrequency.get() == hz; }))
            << typed << " tuned to " << d->state().centerFrequency.get();
    }
}

// ImGui's wish for the pointer's shape reaches the window: the resize arrows over a digit of the
// tuned frequency (drag or scroll to step it), the arrow again away from it.
TEST_F(XInputE2E, PointerTakesTheShapeImGuiAsksFor) {
    const PointerShape* shape = d->app().pointerShape();
    ASSERT_NE(shape, nullptr);
    ASSERT_NE(shape->cursorFor(ImGuiMouseCursor_ResizeNS), nullptr) << "no system cursors on " << x.display();
    auto pointAt = [&](double px, double py) {
        ASSERT_EQ(run({"/usr/bin/xdotool", "mousemove", "--window", window, std::to_string(static_cast<int>(px)),
                       std::to_string(static_cast<int>(py))}),
                  0);
    };
    const UIRect digit = digitCell(d->layout(), false, 4);
    pointAt(digit.x + digit.w / 2, digit.y + digit.h / 2);
    EXPECT_TRUE(runUntil(*d, [&] { return SDL_GetCursor() == shape->cursorFor(ImGuiMouseCursor_ResizeNS); }))
        << "over the digit at (" << digit.x << ", " << digit.y << ")";
    ASSERT_TRUE(d->layout().spectrumPane.has_value());
    const UIRect pane = *d->layout().spectrumPane;
    pointAt(pane.x + pane.w / 2, pane.y + pane.h / 2);
    EXPECT_TRUE(runUntil(*d, [&] { return SDL_GetCursor() == shape->cursorFor(ImGuiMouseCursor_Arrow); }))
        << "over the spectrum";
}

}  // namespace
}  // namespace bm
