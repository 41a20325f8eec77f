// The VITA-49 listener in the whole program, started and stopped in the source panel as a person
// does, with a sender on loopback: the status bar counts its packets while it streams, and after
// STOP the saved demodulator and its audio stay stopped.
#include "app/application.h"
#include "engine/display_engine.h"
#include "receiver_sim/receiver_sim.h"
#include "receiver_sim/udp_streamer.h"
#include "state/app_state.h"
#include "support/app_driver.h"
#include "support/app_steps.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/program.h"
#include "ui/window/layout.h"
#include "ui/window/status_views.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

namespace bm {
namespace {

using bmtest::AppDriver;
using bmtest::runUntil;
using namespace std::chrono_literals;

// The right end, in points, of what is drawn in the left half of the status bar (its left-aligned
// items); the bar's own colour is sampled at its left padding.
double leftItemsEnd(const bmtest::Image& shot, const UIRect& bar) {
    const std::uint8_t* bg = shot.at(bar.x + 1, bar.y + bar.h / 2);
    const int br = bg[0], bgG = bg[1], bb = bg[2];
    double end = bar.x;
    for (double x = bar.x; x < bar.x + bar.w / 2; x += 0.5)
        for (double y = bar.y + 2; y < bar.y + bar.h - 2; y += 0.5) {
            const std::uint8_t* p = shot.at(x, y);
            if (std::abs(p[0] - br) + std::abs(p[1] - bgG) + std::abs(p[2] - bb) > 90) {
                end = x;
                break;
            }
        }
    return end;
}

bool shows(const std::vector<TextItem>& items, const std::string& text) {
    return std::any_of(items.begin(), items.end(), [&](const TextItem& i) { return i.text == text; });
}

TEST(ListenerE2E, TheBarCountsItsPacketsAndAStopLeavesTheSavedDemodulatorStopped) {
    const std::uint16_t port = bmtest::freeLoopbackPort(SOCK_DGRAM);
    ASSERT_NE(port, 0);
    bmtest::LogCapture log;
    AppDriver d("offscreen", bmtest::listenerWithAMSaved(port));
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    DisplayEngine& engine = *d.app().engine();

    ASSERT_TRUE(bmtest::startListener(d)) << d.state().vrtConnectionState.get().description() << "\n" << log.all();
    ASSERT_TRUE(engine.demodRunning()) << log.all();

    // A VITA-49 sender of the simulator's pattern at the listener's 1 MS/s.
    sim::StreamConfig stream;
    stream.format = sim::StreamFormat::vrt;
    sim::UdpStreamer sender(stream);
    ASSERT_TRUE(sender.start(port, -1));

    // The packet count reaches the bar, where the other network receivers show theirs.
    ASSERT_TRUE(runUntil(d, [&] { return d.state().vrtPacketsReceived.get() >= 100; }, 30s)) << log.all();
    ASSERT_FALSE(d.state().activePanel.get()) << "LISTEN closes the panel";
    d.frames(2);
    const bmtest::Image streaming = d.capture();
    const auto items = StatusBar::items(d.state());
    EXPECT_TRUE(shows(items, fmt::format("{} pkts", d.state().vrtPacketsReceived.get())));
    EXPECT_TRUE(shows(items, "1 MS/s"));
    bmtest::keep(streaming, "listener_streaming");

    // STOP, with the sender still sending.
    ASSERT_NE(bmtest::openSourcePanel(d), nullptr);
    ASSERT_TRUE(bmtest::clickSourceRow(d, "button:connect"));
    ASSERT_TRUE(runUntil(d, [&] { return d.state().vrtConnectionState.get().kind() == TesmerConnectionState::Kind::disconnected; }))
        << d.state().vrtConnectionState.get().description();
    const int starts = log.count("DemodProcessor: blockSize=");
    EXPECT_EQ(starts, 1) << log.all();

    // Frames go on for a while: nothing starts on the stopped listener.
    EXPECT_FALSE(runUntil(d, [&] { return engine.demodRunning() || d.state().demodIsPlaying.get(); }, 2s))
        << "the demodulator started again after STOP\n" << log.all();
    EXPECT_EQ(log.count("DemodProcessor: blockSize="), starts) << log.all();
    EXPECT_EQ(d.state().demodMode.get(), DemodMode::am) << "the saved mode stays for the next start";
    sender.stop();

    // The bar's packet count is gone with the stream.
    if (d.state().activePanel.get()) d.key(SDLK_ESCAPE);
    ASSERT_TRUE(runUntil(d, [&] { return !d.state().activePanel.get(); }));
    d.frames(20);  // past the panel's slide
    const bmtest::Image stopped = d.capture();
    EXPECT_FALSE(shows(StatusBar::items(d.state()), "1 MS/s"));
    bmtest::keep(stopped, "listener_stopped");
    EXPECT_GT(leftItemsEnd(streaming, d.layout().statusBar), leftItemsEnd(stopped, d.layout().statusBar) + 20)
        << "the bar drew no more while streaming than after STOP";
}

// The listener up and nothing sent to it yet: no spectrum, so AUTO SCALE, from the browser (curl as
// the page) and on the front panel, leaves the scale and the reference as they are.
TEST(ListenerE2E, AutoScaleBeforeAnyPacketKeepsTheScaleAndTheReference) {
    const std::uint16_t port = bmtest::freeLoopbackPort(SOCK_DGRAM);
    const std::uint16_t web = bmtest::freeLoopbackPort(SOCK_STREAM);
    ASSERT_NE(port, 0);
    ASSERT_NE(web, 0);
    bmtest::LogCapture log;
    nlohmann::json saved = bmtest::listenerWithAMSaved(port);
    saved["webServerEnabled"] = true;
    saved["webServerPort"] = web;
    AppDriver d("offscreen", saved);
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    ASSERT_TRUE(bmtest::startListener(d)) << d.state().vrtConnectionState.get().description() << "\n" << log.all();
    ASSERT_TRUE(runUntil(d, [&] { return log.contains("WebServer: Listening on port " + std::to_string(web)); })) << log.all();
    d.frames(10);
    ASSERT_EQ(d.state().vrtPacketsReceived.get(), 0);
    ASSERT_TRUE(d.state().isRunning.get());
    const float scale = d.state().spectrumScalePerDiv.get(), ref = d.state().spectrumRefLevel.get();

    bmtest::ChildProcess curl({"curl", "-s", "-i", "--max-time", "20", "-X", "POST", "-H", "Content-Type: application/json",
                               "--data", "{}", "http://127.0.0.1:" + std::to_string(web) + "/api/autoscale"});
    ASSERT_TRUE(runUntil(d, [&] { return curl.done(); }, 30s));
    EXPECT_NE(curl.output().find("200 OK"), std::string::npos) << curl.output();
    d.frames(3);
    EXPECT_EQ(d.state().spectrumScalePerDiv.get(), scale);
    EXPECT_EQ(d.state().spectrumRefLevel.get(), ref);

    const auto [x, y] = bmtest::frontPanelButton(d, 0, 2);  // AUTO SCALE
    d.click(x, y);
    d.frames(3);
    EXPECT_EQ(d.state().spectrumScalePerDiv.get(), scale);
    EXPECT_EQ(d.state().spectrumRefLevel.get(), ref);
    bmtest::keep(d.capture(), "autoscale_before_any_packet");
}

}  // namespace
}  // namespace bm
