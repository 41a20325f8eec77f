// The engine's per-frame work on every page of the running program. Saved on the DF page, which
// has no spectrum or waterfall beneath it, the program still starts its web server and rigctld
// within its first frames, and a receiver is retuned while the page is shown (rigctl, from
// libhamlib-utils, and curl as the peers). On each display mode in turn, a tuning sent over the
// web reaches rigctld's read-back one frame later. And the VITA-49 listener started with AM saved
// demodulates at once: the 1 kHz tone of an AM sender comes out of SDL's disk audio driver.
#include "app/application.h"
#include "demod/signal_tools.h"
#include "engine/display_engine.h"
#include "platform/socket.h"
#include "receiver_sim/receiver_sim.h"
#include "receiver_sim/udp_streamer.h"
#include "state/app_state.h"
#include "support/app_driver.h"
#include "support/app_steps.h"
#include "support/child_process.h"
#include "support/float_file.h"
#include "support/log_capture.h"

#include "support/program.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

namespace bm {
namespace every_page_e2e {

using bmtest::AppDriver;
using bmtest::runUntil;
using namespace std::chrono_literals;

// A program run to its end without frames of ours in between (10 s bound a loaded machine).
std::string runPeer(std::vector<std::string> argv) {
    bmtest::ChildProcess p(std::move(argv));
    const int code = p.waitExit(10s);
    return code == 0 ? p.output() : "exit " + std::to_string(code) + ": " + p.output();
}

// rigctld's answer to `f` on a new connection; rigctld answers from its own threads.
std::string readFrequency(std::uint16_t port) {
    auto c = tcpConnect("127.0.0.1", port, 5s);
    if (!c.fd) return "no connection: " + c.error;
    sendAll(c.fd.get(), std::string_view("f\n"), 2s);
    std::string out;
    std::byte buf[256];
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (out.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
        const auto r = recvSome(c.fd.get(), buf, 100ms);
        if (r.status == IoStatus::timeout) continue;
        if (!r.ok()) break;
        out.append(reinterpret_cast<const char*>(buf), r.bytes);
    }
    return out;
}

// POSTs a tuning to the web API. The server answers a change once it has queued it for the
// main thread, so no frame runs meanwhile.
std::string webTune(std::uint16_t port, double hz) {
    return runPeer({"curl", "-s", "-i", "--max-time", "10", "-X", "POST", "-H", "Content-Type: application/json",
                    "--data", "{\"frequency\":" + std::to_string(static_cast<long long>(hz)) + "}",
                    "http://127.0.0.1:" + std::to_string(port) + "/api/freq"});
}

std::string frequencyLine(double hz) { return std::to_string(static_cast<long long>(hz)) + "\n"; }

TEST(EveryPageE2E, SavedOnTheDFPageTheServicesStartAndARemoteTuneRetunesTheReceiver) {
    sim::ReceiverSimConfig rc;
    rc.model = sim::SimModel::tesmer;
    rc.streamData = true;
    sim::ReceiverSim receiver(rc);
    ASSERT_TRUE(receiver.start());
    const std::uint16_t rig = bmtest::freeLoopbackPort(SOCK_STREAM), web = bmtest::freeLoopbackPort(SOCK_STREAM);
    ASSERT_TRUE(rig && web);

    bmtest::LogCapture log;
    AppDriver d("offscreen", {{"settingsSaved", true},
                              {"displayMode", "DF"},
                              {"rigctldEnabled", true},
                              {"rigctldPort", rig},
                              {"webServerEnabled", true},
                              {"webServerPort", web},
                              {"source", "Tesmer"},
                              {"tesmerIP", "127.0.0.1"},
                              {"tesmerPort", receiver.port()}});
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    ASSERT_EQ(d.state().displayMode.get(), DisplayMode::df);
    // The driver has run the program's first two frames.
    EXPECT_TRUE(log.contains("RigctldServer: Listening on port " + std::to_string(rig))) << log.all();
    EXPECT_TRUE(log.contains("WebServer: Listening on port " + std::to_string(web))) << log.all();

    // Started over the web, as the page's RUN does (the server answers through the main thread).
    bmtest::ChildProcess run({"curl", "-s", "-i", "--max-time", "20", "-X", "POST", "-H",
                              "Content-Type: application/json", "--data", R"({"action":"start"})",
                              "http://127.0.0.1:" + std::to_string(web) + "/api/run"});
    ASSERT_TRUE(runUntil(d, [&] { return run.done(); }, 30s));
    ASSERT_NE(run.output().find("200 OK"), std::string::npos) << run.output();
    ASSERT_TRUE(runUntil(d, [&] { return d.state().tesmerConnectionState.get() == TesmerConnectionState::streaming(); },
                         60s))
        << d.state().tesmerConnectionState.get().description() << "\n" << log.all();
    ASSERT_EQ(d.state().displayMode.get(), DisplayMode::df);

    // Hamlib's rigctl tunes; the next frame applies it, and the receiver follows on the page.
    EXPECT_EQ(runPeer({"rigctl", "-m", "2", "-r", "127.0.0.1:" + std::to_string(rig), "F", "7074000"}), "");
    d.frames(1);
    EXPECT_EQ(d.state().centerFrequency.get(), 7'074'000.0);
    EXPECT_TRUE(runUntil(d, [&] { return receiver.snapshot().frequencyHz == 7'074'000; }, 20s))
        << "the receiver stayed on " << receiver.snapshot().frequencyHz << " Hz";
    EXPECT_EQ(runPeer({"rigctl", "-m", "2", "-r", "127.0.0.1:" + std::to_string(rig), "f"}), "7074000\n");

    // The web tunes; one frame later rigctld reads it back.
    EXPECT_NE(webTune(web, 7'090'000).find("200 OK"), std::string::npos);
    d.frames(1);
    EXPECT_EQ(readFrequency(rig), "7090000\n");
    EXPECT_TRUE(runUntil(d, [&] { return receiver.snapshot().frequencyHz == 7'090'000; }, 20s))
        << "the receiver stayed on " << receiver.snapshot().frequencyHz << " Hz";
}

TEST(EveryPageE2E, OnEveryDisplayModeAWebTuneReachesRigctldWithinAFrame) {
    const std::uint16_t rig = bmtest::freeLoopbackPort(SOCK_STREAM), web = bmtest::freeLoopbackPort(SOCK_STREAM);
    ASSERT_TRUE(rig && web);
    AppDriver d("offscreen", {{"settingsSaved", true},
                              {"rigctldEnabled", true},
                              {"rigctldPort", rig},
                              {"webServerEnabled", true},
                              {"webServerPort", web}});
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    ASSERT_EQ(readFrequency(rig).rfind("no connection", 0), std::string::npos) << "rigctld does not answer";

    double hz = 14'000'000;
    for (const DisplayModeRow& row : kDisplayModeTable) {
        SCOPED_TRACE(std::string(row.raw));
        d.state().displayMode = row.value;
        d.frames(3);  // the page made and drawn
        hz += 1'000;
        ASSERT_NE(webTune(web, hz).find("200 OK"), std::string::npos);
        d.frames(1);
        EXPECT_EQ(d.state().centerFrequency.get(), hz);
        EXPECT_EQ(readFrequency(rig), frequencyLine(hz));
    }
}

using bmtest::readFloats;

TEST(EveryPageE2E, TheVITA49ListenerStartsTheSavedAMDemodulator) {
    const std::uint16_t port = bmtest::freeLoopbackPort(SOCK_DGRAM);
    ASSERT_NE(port, 0);
    // SDL's disk driver records what would be played, taking it at the sound card's pace as
    // the sender sends at its sample rate.
    bmtest::LogCapture log;
    AppDriver d("offscreen", bmtest::listenerWithAMSaved(port));
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    ASSERT_EQ(d.state().demodMode.get(), DemodMode::am);
    ASSERT_FALSE(d.app().engine()->demodRunning()) << "nothing to demodulate before the listener runs";

    // LISTEN in the source panel, as a person starts it.
    ASSERT_TRUE(bmtest::startListener(d)) << d.state().vrtConnectionState.get().description() << "\n" << log.all();
    EXPECT_TRUE(d.app().engine()->demodRunning()) << log.all();

    // A VITA-49 sender: 80 % AM by 1 kHz, 100 kHz above the centre, at the listener's rate.
    sim::StreamConfig sc;
    sc.format = sim::StreamFormat::vrt;
    sc.sampleRate = 1e6;
    sc.signal = sim::SignalConfig{};
    sim::UdpStreamer sender(sc);
    ASSERT_TRUE(sender.start(port, -1));

    const std::string played = d.home() + "/sdlaudio.raw";
    auto playedSeconds = [&] {
        std::error_code ec;
        const auto bytes = std::filesystem::file_size(played, ec);
        return ec ? 0.0 : static_cast<double>(bytes) / sizeof(float) / 48'000.0;
    };
    ASSERT_TRUE(runUntil(d, [&] { return playedSeconds() >= 2.0; }, 60s))
        << "played " << playedSeconds() << " s\n" << log.all();
    sender.stop();
    EXPECT_TRUE(d.state().demodIsPlaying.get());

    const auto audio = readFloats(played);
    const auto first = std::find_if(audio.begin(), audio.end(), [](float v) { return v != 0.0f; });
    ASSERT_NE(first, audio.end()) << "only silence was played";
    // Past the filters' and the AGC's start-up; 100 ms pieces, so that a hiccup of a loaded
    // machine spoils one piece and not the verdict.
    const auto from = static_cast<std::size_t>(first - audio.begin()) + 24'000;
    const std::size_t piece = 4'800;
    ASSERT_GE(audio.size(), from + 5 * piece) << "played " << audio.size() / 48'000.0 << " s";
    std::vector<double> freq;
    for (std::size_t at = from; at + piece <= audio.size(); at += piece)
        freq.push_back(bmtest::zeroCrossingFrequency(std::span<const float>(audio.data() + at, piece), 48'000));
    std::sort(freq.begin(), freq.end());
    EXPECT_NEAR(freq[freq.size() / 2], 1'000.0, 5.0) << "median of " << freq.size() << " pieces";
}

}  // namespace every_page_e2e
}  // namespace bm
