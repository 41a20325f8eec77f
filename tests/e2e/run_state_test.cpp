// What the program says about its run, where a person sees it: the web page's status and run
// route (driven with curl), the source panel's rows and the log. A device source that never
// connected is not running at launch; a web start connects every kind as CONNECT does, and one
// that cannot start says why; a receiver that refuses its set-up is never reported as streaming.
#include "app/application.h"
#include "engine/control/device_sources.h"
#include "engine/display_engine.h"
#include "files/file_fixtures.h"
#include "hollowquest_server_sim.h"
#include "platform/log.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "sources/devices/rtl_sdr_library.h"
#include "sources/devices/uhd_library.h"
#include "state/app_state.h"
#include "support/app_driver.h"
#include "support/app_steps.h"
#include "support/child_process.h"
#include "support/network_families.h"
#include "support/program.h"
#include "support/web_requests.h"
#include "engine/control/network_sources.h"
#include "ui/frontpanel/front_panel.h"
#include "ui/source/source_panel.h"
#include "ui/window/layout.h"

#include <gtest/gtest.h>

#include <malloc.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace bm {
namespace {

using bmtest::AppDriver;
using bmtest::clickSourceRow;
using bmtest::keep;
using bmtest::openSourcePanel;
using bmtest::showSourcePanel;
using bmtest::runUntil;
using bmtest::sourcePanel;
using bmtest::typeIntoSourceRow;
using namespace std::chrono_literals;

// A port nobody holds now.
std::uint16_t freeTcpPort() {
    std::string error;
    std::optional<TcpListener> l = TcpListener::listen(*parseIPv4("127.0.0.1"), 0, error);
    return l ? l->port() : 0;
}

using bmtest::curl;
using bmtest::has;
using bmtest::run;
using bmtest::status;
using bmtest::url;

// The program started with a device source selected that never connected: the web status says
// it does not run; only the test signal runs at launch.
TEST(RunStateE2E, ADeviceSourceThatNeverConnectedDoesNotRunAtLaunch) {
    const std::uint16_t closed = freeTcpPort();  // the PlutoSDR's address: nobody listens there
    ASSERT_NE(closed, 0);
    const std::pair<SourceType, const char*> sources[] = {
        {SourceType::plutoSDR, "plutoSDR"}, {SourceType::rtlSDR, "rtlSDR"}, {SourceType::b210, "b210"},
        {SourceType::icR8600, "icR8600"},   {SourceType::krelby, "krelby"}, {SourceType::testSignal, "testSignal"},
    };
    for (const auto& [kind, source] : sources) {
        SCOPED_TRACE(source);
        bmtest::TempDir home;
        const std::string config = home.path() + "/config";
        std::filesystem::create_directories(config + "/brindlemoor");
        const std::uint16_t web = freeTcpPort();
        std::ofstream(config + "/brindlemoor/settings.json")
            << "{\"settingsSaved\": true, \"source\": \"" << rawValue(kind) << "\", \"plutoIP\": \"127.0.0.1\", \"plutoPort\": "
            << closed << ", \"webServerEnabled\": true, \"webServerPort\": " << web << "}";
        bmtest::Program program({{"HOME", home.path()}, {"XDG_CONFIG_HOME", config}});
        ASSERT_TRUE(program.waitForLine("WebServer: Listening on port " + std::to_string(web), 90s)) << program.output();
        const std::string reply = status(web);
        EXPECT_TRUE(has(reply, std::string("\"source\":\"") + source + "\"")) << reply;
        const bool running = kind == SourceType::testSignal;
        EXPECT_TRUE(has(reply, running ? "\"isRunning\":true" : "\"isRunning\":false")) << reply;
        program.signal(SIGTERM);
        EXPECT_EQ(program.wait(90s), 0) << program.output();
    }
}

class RunStateWeb : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
        web = freeTcpPort();
        ASSERT_NE(web, 0);
        d.state().webServerPort = web;
        d.state().webServerEnabled = true;
        d.app().engine()->serviceControl().startWebServer(d.state());  // as the settings switch does
        setLogSink([this](std::string_view line) {
            std::lock_guard lock(mutex);
            lines.emplace_back(line);
        });
        d.frames(5);
    }
    void TearDown() override { setLogSink({}); }
    bool logged(const std::string& text) {
        std::lock_guard lock(mutex);
        for (const auto& l : lines)
            if (has(l, text)) return true;
        return false;
    }
    // The last lines logged, for a failure's message.
    std::string logTail(std::size_t n = 30) {
        std::lock_guard lock(mutex);
        std::string out;
        for (std::size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i) out += lines[i] + "\n";
        return out;
    }
    // The 4-channel coherent receiver picked in the source panel, its address the simulator's.
    void selectFourChannelAt(bmtest::SimProcess& rx) {
        const std::uint16_t port = rx.waitForPort();
        ASSERT_NE(port, 0) << rx.output();
        ASSERT_LE(port, 65532);
        ASSERT_NE(openSourcePanel(d), nullptr);
        ASSERT_TRUE(clickSourceRow(d, "source:Tesmer 4CH Coherent"));
        ASSERT_TRUE(typeIntoSourceRow(d, "row:Address", "127.0.0.1:" + std::to_string(port)));
    }
    // The selected sub-panel's row of this kind, or none.
    std::optional<SrcRow> row(SrcRowKind kind) {
        SourcePanel* panel = sourcePanel(d);
        if (!panel) return std::nullopt;
        for (const auto& r : panel->model().rows())
            if (r.kind == kind) return r;
        return std::nullopt;
    }

    AppDriver d;
    std::uint16_t web = 0;
    std::mutex mutex;
    std::vector<std::string> lines;
};

// The B210 and the RTL-SDR without their driver library: a start from the web page is answered
// with the reason, the log says it, and the sub-panel shows the error under its note.
TEST_F(RunStateWeb, AWebStartWithoutTheDriverLibraryIsAnsweredWithTheReason) {
    const std::string nowhere = d.home() + "/no-such-library.so";
    RTLSDRLibrary rtlsdr(nowhere);
    UHDLibrary uhd(nowhere);
    ASSERT_FALSE(rtlsdr.isAvailable);
    ASSERT_FALSE(uhd.isAvailable);
    d.app().engine()->deviceSources().devices.rtlsdr = &rtlsdr;
    d.app().engine()->deviceSources().devices.uhd = &uhd;

    struct Case {
        const char* row;
        const char* error;
    };
    for (const Case& c : {Case{"source:RTL-SDR (RTL2832U)", "librtlsdr not installed"}, Case{"source:USRP B210 (UHD)", "UHD library not installed"}}) {
        SCOPED_TRACE(c.error);
        ASSERT_NE(showSourcePanel(d), nullptr);
        ASSERT_TRUE(clickSourceRow(d, c.row));
        EXPECT_FALSE(row(SrcRowKind::errorLine)) << "no error before a start";

        const std::string reply = run(web, "start", &d);
        EXPECT_TRUE(has(reply, "409 Conflict")) << reply;
        EXPECT_TRUE(has(reply, std::string("{\"error\":\"") + c.error + "\"}")) << reply;
        EXPECT_TRUE(logged(std::string("not started — ") + c.error));
        EXPECT_FALSE(d.state().isRunning.get());
        EXPECT_TRUE(has(status(web, &d), "\"isRunning\":false"));

        d.frames(3);
        const auto error = row(SrcRowKind::errorLine);
        ASSERT_TRUE(error) << "the sub-panel shows no error";
        EXPECT_EQ(error->label, c.error);
        keep(d.capture(), "run_state_no_driver");
    }
}

// Starts that fail only after they were taken up (a port bind, a receiver's set-up) are answered
// with the failure's reason, not as done; one that succeeds is answered once the source streams.
TEST_F(RunStateWeb, AWebStartThatFailsLaterIsAnsweredWithTheReason) {
    // A UDP port this test holds, for the listener to fail on.
    const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const std::uint16_t taken = ntohs(a.sin_port);
    const std::uint16_t free = bmtest::freeLoopbackPort(SOCK_DGRAM);
    ASSERT_NE(free, 0);
    bmtest::SimProcess nak({"--model", "tesmer", "--port", "0", "--fault", "nak"});
    const std::uint16_t nakPort = nak.waitForPort();
    ASSERT_NE(nakPort, 0) << nak.output();

    struct Case {
        const char* name;
        SourceType source;
        std::uint16_t port;
        const char* status;
        std::string body;  // in the reply
    };
    const Case cases[] = {
        {"listener, port taken", SourceType::vrtReceiver, taken, "409 Conflict",
         "{\"error\":\"UDP bind failed on port " + std::to_string(taken) + "\"}"},
        {"receiver refuses its set-up", SourceType::tesmer, nakPort, "409 Conflict", "not accepted by device\"}"},
        {"listener, port free", SourceType::vrtReceiver, free, "200 OK", "{\"ok\":true}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        d.state().source = c.source;
        d.state().vrtListenPort = c.port;
        d.state().tesmerIP = std::string("127.0.0.1");
        d.state().tesmerPort = c.port;
        d.frames(2);
        const std::string reply = run(web, "start", &d);
        EXPECT_TRUE(has(reply, c.status)) << reply;
        EXPECT_TRUE(has(reply, c.body)) << reply;
        const auto& state = *d.state().connectionStateOf(c.source);
        if (has(reply, "409")) {
            EXPECT_TRUE(state.get().isError()) << state.get().description();
            EXPECT_TRUE(has(reply, state.get().message())) << reply;
            EXPECT_TRUE(has(status(web, &d), "\"isRunning\":false"));
        } else {
            EXPECT_EQ(state.get(), TesmerConnectionState::streaming()) << "answered before it streamed";
            EXPECT_TRUE(has(status(web, &d), "\"isRunning\":true"));
        }
        EXPECT_TRUE(has(run(web, "stop", &d), "200 OK"));
        EXPECT_TRUE(runUntil(d, [&] { return !d.state().isRunning.get(); }));
    }
    ::close(holder);
}

// The 4-channel coherent receiver started from the web page connects as CONNECT does, and is
// stopped from there too.
TEST_F(RunStateWeb, AWebStartConnectsTheFourChannelReceiver) {
    bmtest::SimProcess rx({"--model", "tesmer", "--port", "0"});
    ASSERT_NO_FATAL_FAILURE(selectFourChannelAt(rx));
    EXPECT_TRUE(has(status(web, &d), "\"isRunning\":false"));

    const std::string reply = run(web, "start", &d);
    EXPECT_TRUE(has(reply, "200 OK")) << reply;
    ASSERT_TRUE(runUntil(d, [&] { return d.state().tesmer4CHConnectionState.get() == TesmerConnectionState::streaming(); }, 30s))
        << d.state().tesmer4CHConnectionState.get().description();
    EXPECT_TRUE(has(status(web, &d), "\"isRunning\":true"));
    EXPECT_TRUE(runUntil(d, [&] {
        const auto p = d.state().tesmer4CHPacketsReceived.get();
        return p[0] > 0 && p[3] > 0;
    }));

    EXPECT_TRUE(has(run(web, "stop", &d), "200 OK"));
    EXPECT_TRUE(runUntil(d, [&] { return d.state().tesmer4CHConnectionState.get().kind() == TesmerConnectionState::Kind::disconnected; }));
    EXPECT_TRUE(has(status(web, &d), "\"isRunning\":false"));
}

// A receiver that refuses its set-up: the 4-channel CONNECT ends in the refused step's error at
// once, as the other modes do; the program never says it streams or runs.
TEST_F(RunStateWeb, AFourChannelReceiverThatRefusesItsSetUpIsNeverReportedStreaming) {
    bmtest::SimProcess rx({"--model", "tesmer", "--port", "0", "--fault", "nak"});
    ASSERT_NO_FATAL_FAILURE(selectFourChannelAt(rx));

    ASSERT_TRUE(clickSourceRow(d, "button:connect"));
    bool everRan = false;
    ASSERT_TRUE(runUntil(d, [&] {
        everRan = everRan || d.state().isRunning.get() ||
                  d.state().tesmer4CHConnectionState.get().kind() == TesmerConnectionState::Kind::streaming;
        return d.state().tesmer4CHConnectionState.get().isError();
    })) << d.state().tesmer4CHConnectionState.get().description();
    EXPECT_FALSE(everRan);
    EXPECT_EQ(d.state().tesmer4CHConnectionState.get().message(), "Channel setup not accepted by device");
    EXPECT_FALSE(logged("fully connected"));
    EXPECT_TRUE(has(status(web, &d), "\"isRunning\":false"));

    // The sub-panel shows the error where the person looks.
    ASSERT_NE(showSourcePanel(d), nullptr);
    d.frames(3);
    const auto error = row(SrcRowKind::errorLine);
    ASSERT_TRUE(error) << "the sub-panel shows no error";
    EXPECT_EQ(error->label, "Channel setup not accepted by device");
    keep(d.capture(), "run_state_setup_refused");
}

// ---- Starts that wait for their receiver ------------------------------------------------------

std::vector<std::string> startArgs(std::uint16_t web) {
    return {"curl", "-s", "-i", "--max-time", "90", "-X", "POST", "-H", "Content-Type: application/json", "--data",
            "{\"action\":\"start\"}", url(web, "/api/run")};
}

// Picks `source` in the source panel (opened when it is not) and types the simulator's address.
bool pick(AppDriver& d, SourceType source, std::uint16_t port) {
    if (!sourcePanel(d)) return bmtest::pickNetworkSource(d, source, port);
    return clickSourceRow(d, "source:" + std::string(displayName(source))) &&
           typeIntoSourceRow(d, "row:Address", "127.0.0.1:" + std::to_string(port));
}

// The connection state of the selected source, as the panel and the page show it.
TesmerConnectionState stateOf(AppDriver& d) { return d.state().connectionStateOf(d.state().source.get())->get(); }

// Sixteen starts from the page wait on a receiver that never answers: the server still answers
// the status and opens a stream meanwhile, and each start is answered with why nothing streams.
TEST_F(RunStateWeb, StartsWaitingOnASilentReceiverLeaveTheServerAnswering) {
    bmtest::SimProcess rx({"--model", "tesmer", "--port", "0", "--fault", "silent"});
    const std::uint16_t port = rx.waitForPort();
    ASSERT_NE(port, 0) << rx.output();
    ASSERT_TRUE(pick(d, SourceType::tesmer, port));
    d.frames(2);

    const auto taken = d.state().isPaused.changeCount();
    std::vector<std::unique_ptr<bmtest::ChildProcess>> starts;
    for (int i = 0; i < 16; ++i) starts.push_back(std::make_unique<bmtest::ChildProcess>(startArgs(web)));
    ASSERT_TRUE(runUntil(d, [&] { return d.state().isPaused.changeCount() >= taken + 16; }, 60s)) << "the starts were not taken up";
    ASSERT_EQ(stateOf(d), TesmerConnectionState::connecting());

    const std::string answer = status(web, &d);
    EXPECT_TRUE(has(answer, "200 OK")) << answer;
    EXPECT_TRUE(has(answer, "\"isRunning\":false")) << answer;
    const std::string upgrade = curl({"-N", "--max-time", "3", "-H", "Connection: Upgrade", "-H", "Upgrade: websocket", "-H",
                                      "Sec-WebSocket-Version: 13", "-H", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "-H",
                                      "Origin: http://127.0.0.1:" + std::to_string(web), url(web, "/ws/spectrum")},
                                     &d);
    EXPECT_TRUE(has(upgrade, "101 Switching Protocols")) << upgrade;
    EXPECT_EQ(stateOf(d), TesmerConnectionState::connecting()) << "the starts were answered before the receiver was given up";

    const std::string reason = "No response from 127.0.0.1:" + std::to_string(port);
    ASSERT_TRUE(runUntil(d, [&] { return std::all_of(starts.begin(), starts.end(), [](auto& c) { return c->done(); }); }, 90s));
    for (auto& c : starts) {
        EXPECT_TRUE(has(c->output(), "409 Conflict")) << c->output();
        EXPECT_TRUE(has(c->output(), "{\"error\":\"" + reason + "\"}")) << c->output();
    }
    EXPECT_EQ(stateOf(d), TesmerConnectionState::error(reason));
    EXPECT_FALSE(logged("not accepted by device"));
    EXPECT_TRUE(has(status(web, &d), "\"isRunning\":false"));
}

// A stop while a start waits answers that start with the reason; a start right after a stop
// (the two queued for the same frame) connects again and is answered once the source streams.
TEST_F(RunStateWeb, AStopDuringAStartAndAStartRightAfterAStop) {
    struct Case {
        SourceType source;
        const char* model;
    };
    for (const Case& c : {Case{SourceType::tesmer, "tesmer"}, Case{SourceType::pavlix, "pavlix"}}) {
        SCOPED_TRACE(c.model);
        {
            bmtest::SimProcess silent({"--model", c.model, "--port", "0", "--fault", "silent"});
            const std::uint16_t port = silent.waitForPort();
            ASSERT_NE(port, 0) << silent.output();
            ASSERT_TRUE(pick(d, c.source, port));
            d.frames(2);
            bmtest::ChildProcess start(startArgs(web));
            ASSERT_TRUE(runUntil(d, [&] { return stateOf(d) == TesmerConnectionState::connecting(); }, 60s))
                << stateOf(d).description();
            EXPECT_TRUE(has(run(web, "stop", &d), "200 OK"));
            ASSERT_TRUE(runUntil(d, [&] { return start.done(); }, 60s));
            EXPECT_TRUE(has(start.output(), "409 Conflict")) << start.output();
            EXPECT_TRUE(has(start.output(), "{\"error\":\"Stopped before the source streamed\"}")) << start.output();
            EXPECT_TRUE(has(status(web, &d), "\"isRunning\":false"));
        }
        bmtest::SimProcess rx({"--model", c.model, "--port", "0"});
        const std::uint16_t port = rx.waitForPort();
        ASSERT_NE(port, 0) << rx.output();
        ASSERT_TRUE(pick(d, c.source, port));
        d.frames(2);
        std::string reply = run(web, "start", &d);
        ASSERT_TRUE(has(reply, "200 OK")) << reply;
        ASSERT_EQ(stateOf(d), TesmerConnectionState::streaming());
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            // The stop is answered without a frame; no frame runs before the start is sent.
            EXPECT_TRUE(has(run(web, "stop", nullptr), "200 OK"));
            reply = run(web, "start", &d);
            EXPECT_TRUE(has(reply, "200 OK")) << reply;
            EXPECT_EQ(stateOf(d), TesmerConnectionState::streaming()) << stateOf(d).description();
            EXPECT_TRUE(d.state().isRunning.get());
            EXPECT_TRUE(has(status(web, &d), "\"isRunning\":true"));
        }
        EXPECT_TRUE(has(run(web, "stop", &d), "200 OK"));
        EXPECT_TRUE(runUntil(d, [&] { return !d.state().isRunning.get(); }));
    }
}

// A run request on a connection of its own, sent whole; its answer is read later.
Fd sendRun(std::uint16_t web, const std::string& body) {
    auto c = tcpConnect("127.0.0.1", web, 5s);
    if (!c.fd) return {};
    const std::string text = "POST /api/run HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(web) +
                             "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\n\r\n" + body;
    if (!sendAll(c.fd.get(), text, 5s).ok()) return {};
    return std::move(c.fd);
}
// What has come on `fd` so far, added to `into`; true once the server has closed it.
bool readArrived(int fd, std::string& into) {
    char buffer[4096];
    while (true) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) into.append(buffer, static_cast<std::size_t>(n));
        else return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }
}

// A stop sent right after a start, however close the two, is applied after it: the source ends
// stopped and the start is answered with why it did not stream. Both requests are with the
// server before the next frame (the stop is answered without one); the start is the longer
// request, as a page's may be, so a start read first but handled more slowly is not overtaken.
TEST_F(RunStateWeb, AStopRightAfterAStartLeavesTheSourceStopped) {
    bmtest::SimProcess rx({"--model", "pavlix", "--port", "0"});
    const std::uint16_t port = rx.waitForPort();
    ASSERT_NE(port, 0) << rx.output();
    ASSERT_TRUE(pick(d, SourceType::pavlix, port));
    d.frames(2);
    const std::string start = "{\"action\":\"start\"" + std::string(3000, ' ') + "}";
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        Fd started = sendRun(web, start);
        Fd stopped = sendRun(web, "{\"action\":\"stop\"}");
        ASSERT_TRUE(started && stopped);
        std::string stopReply, startReply;
        for (int i = 0; i < 2000 && !readArrived(stopped.get(), stopReply); ++i) std::this_thread::sleep_for(5ms);
        EXPECT_TRUE(has(stopReply, "200 OK")) << stopReply;
        ASSERT_TRUE(runUntil(d, [&] { return readArrived(started.get(), startReply); }, 60s));
        EXPECT_TRUE(has(startReply, "409 Conflict")) << startReply << logTail();
        EXPECT_TRUE(has(startReply, "{\"error\":\"Stopped before the source streamed\"}")) << startReply;
        d.frames(5);
        EXPECT_EQ(stateOf(d), TesmerConnectionState::disconnected()) << stateOf(d).description();
        EXPECT_FALSE(d.state().isRunning.get());
    }
    EXPECT_TRUE(has(status(web, &d), "\"isRunning\":false"));
}

// Clients that shut their sending side once the request is sent (socat reading urgent data in
// line, nc -N) are answered, with nothing before the answer: a status, a tune and a start that
// waits for its receiver.
TEST_F(RunStateWeb, ClientsThatHalfCloseAfterTheirRequestAreAnswered) {
    bmtest::SimProcess rx({"--model", "pavlix", "--port", "0"});
    const std::uint16_t port = rx.waitForPort();
    ASSERT_NE(port, 0) << rx.output();
    ASSERT_TRUE(pick(d, SourceType::pavlix, port));
    d.frames(2);
    const std::string host = "Host: 127.0.0.1:" + std::to_string(web) + "\r\n";
    auto post = [&](const char* path, const std::string& body) {
        return std::string("POST ") + path + " HTTP/1.1\r\n" + host + "Content-Type: application/json\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    struct Case {
        const char* name;
        std::string request;
        const char* body;
    };
    const Case cases[] = {
        {"status", "GET /api/status HTTP/1.1\r\n" + host + "\r\n", "\"isRunning\":false"},
        {"tune", post("/api/freq", "{\"frequency\":14200000}"), "{\"ok\":true}"},
        {"start", post("/api/run", "{\"action\":\"start\"}"), "{\"ok\":true}"},
    };
    const bmtest::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir.path() + "/" + c.name;
        std::ofstream(file, std::ios::binary) << c.request;
        for (const std::string& reader : {"socat -t 30 - TCP:127.0.0.1:" + std::to_string(web) + ",oobinline",
                                          "nc -N -w 30 127.0.0.1 " + std::to_string(web)}) {
            SCOPED_TRACE(reader);
            bmtest::ChildProcess client({"sh", "-c", reader + " < " + file});
            ASSERT_TRUE(runUntil(d, [&] { return client.done(); }, 60s));
            EXPECT_TRUE(client.output().starts_with("HTTP/1.1 200 OK")) << client.output();
            EXPECT_TRUE(has(client.output(), c.body)) << client.output();
        }
    }
    EXPECT_EQ(stateOf(d), TesmerConnectionState::streaming()) << stateOf(d).description();
    EXPECT_EQ(d.state().centerFrequency.get(), 14200000.0);
    EXPECT_TRUE(has(run(web, "stop", &d), "200 OK"));
}

// A receiver that never answers is reported as not answering, not as refusing a setting, by each
// family whose connect meets it first in a set-up step; the sub-panel shows it.
TEST_F(RunStateWeb, ASilentReceiverIsReportedAsNotAnswering) {
    struct Case {
        SourceType source;
        const char* model;
    };
    for (const Case& c : {Case{SourceType::tesmer, "tesmer"}, Case{SourceType::pavlix, "pavlix"},
                          Case{SourceType::pavlix2CH, "pavlix"}}) {
        SCOPED_TRACE(rawValue(c.source));
        bmtest::SimProcess rx({"--model", c.model, "--port", "0", "--fault", "silent"});
        const std::uint16_t port = rx.waitForPort();
        ASSERT_NE(port, 0) << rx.output();
        ASSERT_TRUE(pick(d, c.source, port));
        ASSERT_TRUE(clickSourceRow(d, "button:connect"));
        ASSERT_TRUE(runUntil(d, [&] { return stateOf(d).isError(); }, 90s)) << stateOf(d).description();
        const std::string reason = "No response from 127.0.0.1:" + std::to_string(port);
        EXPECT_EQ(stateOf(d), TesmerConnectionState::error(reason));
        EXPECT_FALSE(logged("not accepted by device"));
        EXPECT_FALSE(d.state().isRunning.get());
        ASSERT_NE(showSourcePanel(d), nullptr);
        d.frames(3);
        const auto error = row(SrcRowKind::errorLine);
        ASSERT_TRUE(error) << "the sub-panel shows no error";
        EXPECT_EQ(error->label, reason);
    }
    keep(d.capture(), "run_state_silent_receiver");
}

// The process's address space now, from /proc (VmSize, in kB).
std::size_t addressSpaceBytes(int pid) {
    std::ifstream in("/proc/" + (pid ? std::to_string(pid) : std::string("self")) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
    return 0;
}

// With the address space limited to what the program holds plus 150 MB, the 1-channel receiver's
// ring (256 MB) cannot be mapped: CONNECT and the page's start are refused with that reason, in
// the log and in the sub-panel, and the program runs on (the next frames, the status).
TEST_F(RunStateWeb, ARingThatCannotBeMappedIsARefusalWithItsReason) {
    bmtest::SimProcess rx({"--model", "tesmer", "--port", "0"});
    const std::uint16_t port = rx.waitForPort();
    ASSERT_NE(port, 0) << rx.output();
    ASSERT_TRUE(pick(d, SourceType::tesmer, port));
    d.frames(3);
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_AS, &before), 0);
    const std::size_t vm = addressSpaceBytes(0);
    ASSERT_GT(vm, 0u);
    // Threads that start meanwhile (the web server's, the renderer's) would each reserve an
    // allocator arena of 64 MB of address space, which the limit leaves no room for: they share.
    ::mallopt(M_ARENA_MAX, 1);
    rlimit limited = before;
    limited.rlim_cur = vm + 200'000'000;
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &limited), 0);
    const std::string reason = "not enough memory for the sample ring of 256 MB";

    ASSERT_TRUE(clickSourceRow(d, "button:connect"));
    d.frames(3);
    EXPECT_EQ(stateOf(d), TesmerConnectionState::error(reason)) << stateOf(d).description();
    const std::string reply = run(web, "start", &d);
    ::setrlimit(RLIMIT_AS, &before);
    EXPECT_TRUE(has(reply, "409 Conflict")) << reply;
    EXPECT_TRUE(has(reply, "{\"error\":\"" + reason + "\"}")) << reply;
    EXPECT_TRUE(logged("Tesmer not started — " + reason));
    EXPECT_FALSE(d.state().isRunning.get());
    EXPECT_TRUE(has(status(web, &d), "\"isRunning\":false"));
    ASSERT_NE(showSourcePanel(d), nullptr);
    d.frames(3);
    const auto error = row(SrcRowKind::errorLine);
    ASSERT_TRUE(error) << "the sub-panel shows no error";
    EXPECT_EQ(error->label, reason);
    keep(d.capture(), "run_state_ring_refused");

    // With the memory there again, the same receiver connects (started from the page: the
    // panel's CONNECT may sit below its fold now that the error line is shown).
    const std::string again = run(web, "start", &d);
    EXPECT_TRUE(has(again, "200 OK")) << again << logTail();
    EXPECT_EQ(stateOf(d), TesmerConnectionState::streaming()) << stateOf(d).description();

    // An IQ file's playback ring (64 MB) with 32 MB to spare: the file is not opened, and says why.
    limited.rlim_cur = addressSpaceBytes(0) + 32'000'000;
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &limited), 0);
    const bool opened = d.app().engine()->openWAVFile(d.home() + "/recording.wav", d.state());
    ::setrlimit(RLIMIT_AS, &before);
    EXPECT_FALSE(opened);
    d.frames(2);
    EXPECT_EQ(d.state().wavPlaybackState.get(), WAVPlaybackState::error("not enough memory for the sample ring of 64 MB"));
    EXPECT_TRUE(logged("IQ file not opened — not enough memory for the sample ring of 64 MB"));
}

// RUN on the front panel where the receiver's start is refused (its ring cannot be mapped) or
// ends in an error (a receiver that never answers), and the space bar on a receiver left so: the
// reason under the buttons on the main window, as the sub-panel has it. It goes once it no longer
// holds: a start under way, another source.
TEST_F(RunStateWeb, RunAndTheSpaceBarSayOnTheMainWindowWhyNothingStarted) {
    bmtest::SimProcess rx({"--model", "tesmer", "--port", "0", "--fault", "silent"});
    const std::uint16_t port = rx.waitForPort();
    ASSERT_NE(port, 0) << rx.output();
    ASSERT_TRUE(pick(d, SourceType::tesmer, port));
    d.state().activePanel = std::nullopt;
    ASSERT_TRUE(runUntil(d, [&] { return !sourcePanel(d); }));
    ASSERT_NE(bmtest::frontPanel(d), nullptr);
    EXPECT_EQ(bmtest::redUnderTheButtons(d), 0);
    const auto [runX, runY] = bmtest::frontPanelButton(d, 1, 0);

    // The ring refused: the start fails at once.
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_AS, &before), 0);
    ::mallopt(M_ARENA_MAX, 1);
    rlimit limited = before;
    limited.rlim_cur = addressSpaceBytes(0) + 200'000'000;
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &limited), 0);
    d.click(runX, runY);
    d.frames(2);
    ::setrlimit(RLIMIT_AS, &before);
    const std::string refused = "not enough memory for the sample ring of 256 MB";
    ASSERT_EQ(stateOf(d), TesmerConnectionState::error(refused)) << stateOf(d).description();
    EXPECT_EQ(bmtest::frontPanel(d)->runRefusal(), refused);
    EXPECT_GT(bmtest::redUnderTheButtons(d), 50) << "the reason is not on the main window";
    keep(d.capture(), "run_ring_refused");

    // With the memory there, RUN connects: no reason while the start is under way, then the
    // receiver's silence.
    d.click(runX, runY);
    d.frames(2);
    ASSERT_EQ(stateOf(d), TesmerConnectionState::connecting()) << stateOf(d).description();
    EXPECT_EQ(bmtest::frontPanel(d)->runRefusal(), "");
    EXPECT_EQ(bmtest::redUnderTheButtons(d), 0);
    ASSERT_TRUE(runUntil(d, [&] { return stateOf(d).isError(); }, 90s)) << stateOf(d).description();
    d.frames(2);
    const std::string silent = "No response from 127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(stateOf(d), TesmerConnectionState::error(silent));
    EXPECT_EQ(bmtest::frontPanel(d)->runRefusal(), silent);
    EXPECT_GT(bmtest::redUnderTheButtons(d), 50);
    keep(d.capture(), "run_silent_receiver");

    // Another source: the reason goes. Back on the receiver the space bar asks for a run, which
    // starts nothing, and says why there.
    d.state().source = SourceType::testSignal;
    d.frames(2);
    EXPECT_EQ(bmtest::frontPanel(d)->runRefusal(), "");
    EXPECT_EQ(bmtest::redUnderTheButtons(d), 0);
    d.state().source = SourceType::tesmer;
    d.frames(2);
    EXPECT_EQ(bmtest::redUnderTheButtons(d), 0);
    d.key(SDLK_SPACE);
    EXPECT_FALSE(d.state().isRunning.get());
    EXPECT_EQ(bmtest::frontPanel(d)->runRefusal(), silent);
    EXPECT_GT(bmtest::redUnderTheButtons(d), 50);
    d.state().source = SourceType::pavlix;  // never connected
    d.frames(2);
    d.key(SDLK_SPACE);
    EXPECT_EQ(bmtest::frontPanel(d)->runRefusal(), "Pavlix is not connected: press RUN");
    EXPECT_GT(bmtest::redUnderTheButtons(d), 50);
}

// No thread to be had when a source is started (the test hook; the real limit and the page's
// 409: below): RUN and the page's start are refused with the reason, under the buttons, on every
// source kind whose start makes a queue or a thread, the space bar then says the same, and the
// program runs on; with threads again the same RUN starts each of them.
TEST_F(RunStateWeb, AStartWithNoThreadToBeHadIsRefusedWithItsReasonOnEverySourceKind) {
    const std::string path = d.home() + "/tone.wav";
    bmtest::writeBytes(path, bmtest::plainWav(48000, bmtest::iqPattern(48000)));
    ASSERT_TRUE(d.app().engine()->openWAVFile(path, d.state()));
    d.state().activePanel = std::nullopt;
    d.frames(3);
    ASSERT_NE(bmtest::frontPanel(d), nullptr);
    const auto [runX, runY] = bmtest::frontPanelButton(d, 1, 0);
    const std::string reason(kNoThreadReason);
    const SourceType kinds[] = {SourceType::pavlix,   SourceType::pavlix2CH, SourceType::wenhart,
                                SourceType::trummock, SourceType::tesmer4CH, SourceType::plutoSDR,
                                SourceType::icR8600,  SourceType::krelby,    SourceType::wavFile};

    // Every start while no thread can be had (the objects the starts make have none either).
    for (const SourceType kind : kinds) {
        SCOPED_TRACE(displayName(kind));
        d.state().source = kind;
        d.frames(2);
        {
            std::lock_guard lock(mutex);
            lines.clear();
        }
        refuseThreadsForTesting(true);
        d.click(runX, runY);
        d.frames(2);
        EXPECT_FALSE(d.state().isRunning.get());
        EXPECT_EQ(bmtest::frontPanel(d)->runRefusal(), reason);
        EXPECT_GT(bmtest::redUnderTheButtons(d), 50) << "the reason is not on the main window";
        EXPECT_TRUE(logged(" not started — " + reason)) << logTail();
        d.key(SDLK_SPACE);
        d.frames(2);
        EXPECT_EQ(bmtest::frontPanel(d)->runRefusal(), reason);
        // The page's start as its route takes it (the route needs a thread of its own to be asked).
        EXPECT_EQ(d.app().engine()->webStartSource(d.state()), reason);
        refuseThreadsForTesting(false);
        EXPECT_TRUE(has(status(web, &d), "\"isRunning\":false"));
    }

    // Threads again: the same RUN starts each source (a connect under way, or the file playing).
    for (const SourceType kind : kinds) {
        SCOPED_TRACE(displayName(kind));
        d.state().source = kind;
        d.frames(2);
        d.click(runX, runY);
        d.frames(2);
        EXPECT_NE(bmtest::frontPanel(d)->runRefusal(), reason);
        if (kind == SourceType::wavFile) {
            EXPECT_EQ(d.state().wavPlaybackState.get(), WAVPlaybackState::playing());
        } else {
            EXPECT_NE(stateOf(d), TesmerConnectionState::error(reason)) << stateOf(d).description();
            EXPECT_NE(stateOf(d), TesmerConnectionState::disconnected()) << stateOf(d).description();
        }
        d.app().engine()->stopSource(kind, d.state());
        d.state().isRunning = false;
        d.frames(2);
    }
    EXPECT_TRUE(has(status(web, &d), "200 OK"));
}

// The RTL-SDR and the B210 (their stub libraries) when their queues were made but no thread can
// be had for the stream (the test hook): RUN says that reason under the buttons and the page's
// start is answered 409 with it, not "Stream start failed"; with threads again RUN streams.
TEST_F(RunStateWeb, AtTheThreadLimitTheUsbReceiversAreRefusedWithTheThreadReason) {
    RTLSDRLibrary rtlsdr(STUB_RTLSDR_FULL);
    UHDLibrary uhd(STUB_UHD_FULL);
    ASSERT_TRUE(rtlsdr.isAvailable);
    ASSERT_TRUE(uhd.isAvailable);
    DeviceSourceControl& devices = d.app().engine()->deviceSources();
    devices.devices.rtlsdr = &rtlsdr;
    devices.devices.uhd = &uhd;
    d.state().activePanel = std::nullopt;
    d.frames(3);
    ASSERT_NE(bmtest::frontPanel(d), nullptr);
    const auto [runX, runY] = bmtest::frontPanelButton(d, 1, 0);
    const std::string reason(kNoThreadReason);
    for (const SourceType kind : {SourceType::rtlSDR, SourceType::b210}) {
        SCOPED_TRACE(displayName(kind));
        d.state().source = kind;
        d.frames(2);
        const auto& state = *d.state().connectionStateOf(kind);

        refuseThreadsForTesting(true);
        d.click(runX, runY);
        const bool ended = runUntil(d, [&] { return state.get().isError(); });
        refuseThreadsForTesting(false);
        ASSERT_TRUE(ended) << state.get().description();
        d.frames(2);
        EXPECT_EQ(state.get(), TesmerConnectionState::error(reason)) << state.get().description();
        EXPECT_FALSE(d.state().isRunning.get());
        EXPECT_EQ(bmtest::frontPanel(d)->runRefusal(), reason);
        EXPECT_GT(bmtest::redUnderTheButtons(d), 50) << "the reason is not on the main window";
        EXPECT_TRUE(logged(" not started — " + reason)) << logTail();
        keep(d.capture(), kind == SourceType::rtlSDR ? "run_rtlsdr_no_thread" : "run_b210_no_thread");

        // The page's start (its route is served without a thread of its own).
        refuseThreadsForTesting(true);
        const std::string reply = run(web, "start", &d);
        refuseThreadsForTesting(false);
        EXPECT_TRUE(has(reply, "409 Conflict")) << reply << logTail();
        EXPECT_TRUE(has(reply, "{\"error\":\"" + reason + "\"}")) << reply;

        d.click(runX, runY);
        ASSERT_TRUE(runUntil(d, [&] { return state.get() == TesmerConnectionState::streaming(); }, 30s))
            << state.get().description();
        d.frames(2);
        EXPECT_EQ(bmtest::frontPanel(d)->runRefusal(), "");
        EXPECT_EQ(bmtest::redUnderTheButtons(d), 0);
        d.app().engine()->stopSource(kind, d.state());
        d.state().isRunning = false;
        d.frames(2);
    }
    devices.shutdown();  // the receive threads end before the libraries are unloaded
    devices.devices.rtlsdr = nullptr;
    devices.devices.uhd = nullptr;
}

// A connect that fails shows its error line under CONNECT; at the default window and at the
// smallest the program allows, the panel shows both, and a click on CONNECT where the panel says
// it lies starts a connect.
TEST_F(RunStateWeb, ConnectStaysInViewUnderItsErrorLineAndTakesTheClick) {
    const std::uint16_t closed = freeTcpPort();
    ASSERT_NE(closed, 0);
    ASSERT_TRUE(pick(d, SourceType::tesmer, closed));
    const WindowSize smallest = minimumWindowSize();
    for (const auto& [w, h] : {std::pair{1400, 900}, std::pair{smallest.width, smallest.height}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        SDL_SetWindowSize(d.app().window(), w, h);
        ASSERT_TRUE(runUntil(d, [&, w = w] { return d.layout().toolbar.right() > w - 10 && d.layout().toolbar.right() <= w; }));
        // RUN on the front panel with the panel closed; then the panel is opened to see why.
        d.state().activePanel = std::nullopt;
        ASSERT_TRUE(runUntil(d, [&] { return !sourcePanel(d); }));
        const auto [runX, runY] = bmtest::frontPanelButton(d, 1, 0);
        d.click(runX, runY);
        ASSERT_TRUE(runUntil(d, [&] { return stateOf(d).isError(); }, 30s)) << stateOf(d).description();
        ASSERT_NE(openSourcePanel(d), nullptr);
        d.frames(3);
        const UIRect col = d.layout().panelColumn;
        const auto& rects = sourcePanel(d)->hitRects();
        ASSERT_EQ(rects.count("button:connect"), 1u);
        ASSERT_EQ(rects.count("error"), 1u);
        const UIRect button = rects.at("button:connect"), error = rects.at("error");
        EXPECT_GE(button.y, col.y);
        EXPECT_LE(error.bottom(), col.bottom() + 0.5) << "the error line below the panel's fold";
        keep(d.capture(), "connect_under_error");
        const int connects = [&] {
            std::lock_guard lock(mutex);
            return static_cast<int>(std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
                return has(l, "DisplayEngine: Connecting to Tesmer at 127.0.0.1:");
            }));
        }();
        d.click(button.x + button.w / 2, button.y + button.h / 2);
        ASSERT_TRUE(runUntil(d, [&] {
            std::lock_guard lock(mutex);
            return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
                       return has(l, "DisplayEngine: Connecting to Tesmer at 127.0.0.1:");
                   }) > connects;
        })) << "the click on CONNECT started no connect";
        ASSERT_TRUE(runUntil(d, [&] { return stateOf(d).isError(); }, 30s));
    }
}

// The centre of a receiver at 1 MHz with a 2 MHz span: widening the span (typed on the front
// panel's span digits, or from the browser's /api/span with curl) raises the centre so the band
// stays at or above 0 Hz, and the receiver is retuned there as for a tune.
TEST_F(RunStateWeb, AWiderSpanRaisesTheCentreAndRetunesTheReceiver) {
    bmtest::SimProcess rx({"--model", "tesmer", "--port", "0"});
    const std::uint16_t port = rx.waitForPort();
    ASSERT_NE(port, 0) << rx.output();
    d.state().tesmerSampleRateIndex = 6;  // 10 MS/s
    ASSERT_TRUE(pick(d, SourceType::tesmer, port));
    ASSERT_TRUE(clickSourceRow(d, "button:connect"));
    ASSERT_TRUE(runUntil(d, [&] { return stateOf(d) == TesmerConnectionState::streaming(); }, 30s)) << stateOf(d).description();
    d.state().activePanel = std::nullopt;
    ASSERT_TRUE(runUntil(d, [&] { return !sourcePanel(d); }));
    const RetuneTracker& retune = d.app().engine()->networkSources().retune(SourceType::tesmer);
    auto at = [&](double span, double centre) {
        d.state().tuningMode = TuningMode::center;
        d.state().span = span;
        d.state().centerFrequency = centre;
        d.state().demodFrequency = centre;
        return runUntil(d, [&] { return retune.lastSentFrequency == centre && !retune.pending; });
    };

    // The span digits.
    ASSERT_TRUE(at(2e6, 1e6));
    const UIRect digit = bmtest::digitCell(d.layout(), true, 4);
    d.moveTo(digit.x + digit.w / 2, digit.y + digit.h / 2);
    d.text("10");
    d.frames(2);
    d.key(SDLK_RETURN);
    d.frames(2);
    EXPECT_EQ(d.state().span.get(), 10e6);
    EXPECT_EQ(d.state().centerFrequency.get(), 5e6);
    EXPECT_EQ(d.state().demodFrequency.get(), 5e6);
    EXPECT_TRUE(runUntil(d, [&] { return retune.lastSentFrequency == 5e6 && !retune.pending; })) << retune.lastSentFrequency;

    // The browser.
    ASSERT_TRUE(at(2e6, 1e6));
    const std::string reply = curl({"-X", "POST", "-H", "Content-Type: application/json", "--data", "{\"span\":10000000}",
                                    url(web, "/api/span")},
                                   &d);
    EXPECT_TRUE(has(reply, "200 OK")) << reply;
    ASSERT_TRUE(runUntil(d, [&] { return d.state().span.get() == 10e6; }));
    EXPECT_EQ(d.state().centerFrequency.get(), 5e6);
    EXPECT_TRUE(runUntil(d, [&] { return retune.lastSentFrequency == 5e6 && !retune.pending; })) << retune.lastSentFrequency;
    EXPECT_TRUE(has(status(web, &d), "\"centerFrequency\":5000000")) << status(web, &d);
}

// The program ended as a person ends it (SIGTERM): it exits cleanly, and the centre frequency
// it saves is `centre`.
void expectSavedAtExit(bmtest::Program& program, const std::string& config, double centre) {
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(90s), 0) << program.output();
    std::ifstream saved(config + "/brindlemoor/settings.json");
    const nlohmann::json settings = nlohmann::json::parse(saved, nullptr, false);
    ASSERT_FALSE(settings.is_discarded());
    EXPECT_EQ(settings.value("centerFrequency", 0.0), centre) << settings.dump();
}

// The whole program under an address-space limit (prlimit on the running process): the page's
// start on the 1-channel receiver is refused with the reason, the program runs on, and what the
// person changed meanwhile is in the settings it saves at exit.
TEST(RunStateE2E, ARingRefusedUnderAnAddressSpaceLimitLeavesTheProgramRunning) {
    if (!std::filesystem::exists("/usr/bin/prlimit")) GTEST_SKIP() << "util-linux prlimit is not installed";
    bmtest::SimProcess rx({"--model", "tesmer", "--port", "0"});
    const std::uint16_t port = rx.waitForPort();
    ASSERT_NE(port, 0) << rx.output();
    bmtest::TempDir home;
    const std::string config = home.path() + "/config";
    std::filesystem::create_directories(config + "/brindlemoor");
    const std::uint16_t web = freeTcpPort();
    std::ofstream(config + "/brindlemoor/settings.json")
        << "{\"settingsSaved\": true, \"source\": \"Tesmer\", \"tesmerIP\": \"127.0.0.1\", \"tesmerPort\": " << port
        << ", \"webServerEnabled\": true, \"webServerPort\": " << web << "}";
    bmtest::Program program({{"HOME", home.path()}, {"XDG_CONFIG_HOME", config}});
    ASSERT_TRUE(program.waitForLine("WebServer: Listening on port " + std::to_string(web), 90s)) << program.output();
    EXPECT_TRUE(has(status(web), "\"isRunning\":false"));
    const std::size_t vm = addressSpaceBytes(program.pid());
    ASSERT_GT(vm, 0u);
    bmtest::ChildProcess limit({"/usr/bin/prlimit", "--pid", std::to_string(program.pid()), "--as=" + std::to_string(vm + 150'000'000)});
    for (int i = 0; i < 200 && !limit.done(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(limit.done()) << limit.output();

    const std::string reason = "not enough memory for the sample ring of 256 MB";
    const std::string reply = run(web, "start", nullptr);
    EXPECT_TRUE(has(reply, "409 Conflict")) << reply;
    EXPECT_TRUE(has(reply, "{\"error\":\"" + reason + "\"}")) << reply;
    EXPECT_TRUE(program.waitForLine("Tesmer not started — " + reason, 10s)) << program.output();
    const std::string tuned = curl({"-X", "POST", "-H", "Content-Type: application/json", "--data", "{\"frequency\":14200000}",
                                    url(web, "/api/freq")});
    EXPECT_TRUE(has(tuned, "200 OK")) << tuned;
    const std::string after = status(web);
    EXPECT_TRUE(has(after, "\"centerFrequency\":14200000.0")) << after;
    EXPECT_TRUE(has(after, "\"isRunning\":false")) << after;

    expectSavedAtExit(program, config, 14200000.0);
}

// A pids cgroup holding one process, so that it can be held at its thread count; removed (the
// process moved back first when it still runs) at the end. Not made (ok() false) where the
// system offers none to this test: no pids controller, or no right to make one.
class PidsCgroup {
public:
    explicit PidsCgroup(int pid) : pid_(pid) {
        namespace fs = std::filesystem;
        for (const std::string root : {"/sys/fs/cgroup/pids", "/sys/fs/cgroup"})
            if (fs::exists(root + "/cgroup.procs") && (fs::exists(root + "/pids.max") || root.ends_with("/pids") || hasPidsController(root))) {
                root_ = root;
                break;
            }
        if (root_.empty()) return;
        dir_ = root_ + "/bm-test-" + std::to_string(::getpid()) + "-" + std::to_string(pid);
        std::error_code ec;
        if (!fs::create_directory(dir_, ec) || !write("cgroup.procs", std::to_string(pid))) {
            fs::remove(dir_, ec);
            dir_.clear();
        }
    }
    ~PidsCgroup() {
        if (dir_.empty()) return;
        if (::kill(pid_, 0) == 0) writeFile(root_ + "/cgroup.procs", std::to_string(pid_));
        std::error_code ec;
        std::filesystem::remove(dir_, ec);
    }
    PidsCgroup(const PidsCgroup&) = delete;
    PidsCgroup& operator=(const PidsCgroup&) = delete;

    bool ok() const { return !dir_.empty(); }
    int current() const {
        std::ifstream in(dir_ + "/pids.current");
        int n = -1;
        in >> n;
        return n;
    }
    bool setMax(const std::string& max) const { return write("pids.max", max); }

private:
    static bool hasPidsController(const std::string& root) {
        std::ifstream in(root + "/cgroup.controllers");
        std::string word;
        while (in >> word)
            if (word == "pids") return true;
        return false;
    }
    static bool writeFile(const std::string& path, const std::string& text) {
        std::ofstream out(path);
        out << text;
        out.flush();
        return static_cast<bool>(out);
    }
    bool write(const std::string& file, const std::string& text) const { return writeFile(dir_ + "/" + file, text); }
    int pid_;
    std::string root_, dir_;
};

// The whole program held at its thread count (a pids cgroup, one task to spare for the request
// that asks): the page's start is refused 409 with the reason (whichever of its queues or its
// receive thread went without), the program runs on, and with the limit lifted the same start
// streams; what the person changed is saved at exit.
TEST(RunStateE2E, AtItsThreadLimitAStartIsRefusedWithItsReasonAndTheProgramRunsOn) {
    bmtest::SimProcess rx({"--model", "pavlix", "--port", "0"});
    const std::uint16_t port = rx.waitForPort();
    ASSERT_NE(port, 0) << rx.output();
    bmtest::TempDir home;
    const std::string config = home.path() + "/config";
    std::filesystem::create_directories(config + "/brindlemoor");
    const std::uint16_t web = freeTcpPort();
    std::ofstream(config + "/brindlemoor/settings.json")
        << "{\"settingsSaved\": true, \"source\": \"" << rawValue(SourceType::pavlix) << "\", \"pavlixIP\": \"127.0.0.1\", "
        << "\"pavlixPort\": " << port << ", \"webServerEnabled\": true, \"webServerPort\": " << web << "}";
    bmtest::Program program({{"HOME", home.path()}, {"XDG_CONFIG_HOME", config}});
    ASSERT_TRUE(program.waitForLine("WebServer: Listening on port " + std::to_string(web), 90s)) << program.output();
    ASSERT_TRUE(program.waitForLine("Brindlemoor: first frame drawn", 90s)) << program.output();
    PidsCgroup group(program.pid());
    if (!group.ok()) {
        program.signal(SIGTERM);
        program.wait(90s);
        GTEST_SKIP() << "no pids cgroup can be made here";
    }

    // One task to spare: the request's own thread. Another thread of the program may take it
    // for a moment; the request is then answered 503 and asked again.
    const std::string reason(kNoThreadReason);
    std::string reply;
    for (int attempt = 0; attempt < 20; ++attempt) {
        ASSERT_TRUE(group.setMax(std::to_string(group.current() + 1)));
        reply = run(web, "start", nullptr);
        if (!has(reply, "503 Service Unavailable")) break;
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_TRUE(has(reply, "409 Conflict")) << reply << program.output();
    EXPECT_TRUE(has(reply, "{\"error\":\"" + reason + "\"}")) << reply;
    // Still answering: served, or refused 503 while its one spare task is taken.
    const std::string alive = status(web);
    EXPECT_TRUE(has(alive, "200 OK") || has(alive, "503 Service Unavailable")) << alive;

    ASSERT_TRUE(group.setMax("max"));
    const std::string tuned = curl({"-X", "POST", "-H", "Content-Type: application/json", "--data", "{\"frequency\":14200000}",
                                    url(web, "/api/freq")});
    EXPECT_TRUE(has(tuned, "200 OK")) << tuned;
    EXPECT_TRUE(has(status(web), "\"isRunning\":false"));
    const std::string again = run(web, "start", nullptr);
    EXPECT_TRUE(has(again, "200 OK")) << again << program.output();
    EXPECT_TRUE(has(status(web), "\"isRunning\":true"));
    const std::string stopped = run(web, "stop", nullptr);
    EXPECT_TRUE(has(stopped, "200 OK")) << stopped;
    expectSavedAtExit(program, config, 14200000.0);
}

// prlimit(1) on `pid`'s address space, the soft limit only (the hard one could not be raised
// again); true when it took.
bool limitAddressSpace(int pid, const std::string& bytes) {
    bmtest::ChildProcess limit({"/usr/bin/prlimit", "--pid", std::to_string(pid), "--as=" + bytes + ":"});
    return limit.waitExit(20s) == 0;
}

// A settings folder under `home` as a person's earlier run left it: the web server on `web`, and
// `members` (JSON members, each with its trailing comma). Returned for XDG_CONFIG_HOME.
std::string settingsWithWebServer(const bmtest::TempDir& home, std::uint16_t web, const std::string& members = {}) {
    const std::string config = home.path() + "/config";
    std::filesystem::create_directories(config + "/brindlemoor");
    std::ofstream(config + "/brindlemoor/settings.json")
        << "{\"settingsSaved\": true, " << members << "\"webServerEnabled\": true, \"webServerPort\": " << web << "}";
    return config;
}

// The same, with the remote receiver chosen and pointed at `serverPort` on 127.0.0.1.
std::string settingsWithRemoteReceiver(const bmtest::TempDir& home, std::uint16_t web, std::uint16_t serverPort) {
    return settingsWithWebServer(home, web,
                                 "\"source\": \"" + std::string(rawValue(SourceType::hollowquest)) +
                                     "\", \"hollowquestIP\": \"127.0.0.1\", \"hollowquestPort\": " +
                                     std::to_string(serverPort) + ", ");
}

// The remote receiver started from the page in the whole program with little memory left (its
// address space held at its size + 8 MB): the start ends refused 409 with its reason, said in the
// log, never answered 202 "pending" with nothing said; with the limit lifted the same start
// streams.
TEST(RunStateE2E, TheRemoteReceiversStartWithLittleMemoryLeftEndsRefusedWithItsReason) {
    if (!std::filesystem::exists("/usr/bin/prlimit")) GTEST_SKIP() << "util-linux prlimit is not installed";
    HollowquestServerSim sim(HollowquestServerSim::Options{});
    std::string error;
    ASSERT_TRUE(sim.start(0, error)) << error;
    bmtest::TempDir home;
    const std::uint16_t web = freeTcpPort();
    ASSERT_NE(web, 0);
    const std::string config = settingsWithRemoteReceiver(home, web, sim.port());
    bmtest::Program program({{"HOME", home.path()}, {"XDG_CONFIG_HOME", config}});
    ASSERT_TRUE(program.waitForLine("WebServer: Listening on port " + std::to_string(web), 90s)) << program.output();
    ASSERT_TRUE(program.waitForLine("Brindlemoor: first frame drawn", 90s)) << program.output();
    ASSERT_TRUE(has(status(web), "\"isRunning\":false"));

    // The request needs a thread of its own: one refused for want of room is answered 503 and
    // asked again.
    std::string reply;
    for (int attempt = 0; attempt < 20; ++attempt) {
        const std::size_t vm = addressSpaceBytes(program.pid());
        ASSERT_GT(vm, 0u);
        ASSERT_TRUE(limitAddressSpace(program.pid(), std::to_string(vm + 8'000'000)));
        reply = run(web, "start", nullptr);
        if (!has(reply, "503 Service Unavailable")) break;
        ASSERT_TRUE(limitAddressSpace(program.pid(), "unlimited"));
        std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(limitAddressSpace(program.pid(), "unlimited")) << program.output();
    EXPECT_TRUE(has(reply, "409 Conflict")) << reply << program.output();
    EXPECT_FALSE(has(reply, "pending")) << reply;
    const auto body = nlohmann::json::parse(reply.substr(std::min(reply.find("\r\n\r\n"), reply.size())), nullptr, false);
    const std::string reason = body.is_object() ? body.value("error", std::string()) : std::string();
    EXPECT_FALSE(reason.empty()) << reply;
    EXPECT_TRUE(program.waitForLine("Hollowquest not started — " + reason, 10s)) << program.output();

    const std::string again = run(web, "start", nullptr);
    EXPECT_TRUE(has(again, "200 OK")) << again << program.output();
    EXPECT_TRUE(has(status(web), "\"isRunning\":true"));
    EXPECT_TRUE(has(run(web, "stop", nullptr), "200 OK"));
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(90s), 0) << program.output();
}

// The remote receiver's server goes away while it plays (SDL's disk driver stands in for the sound
// card): the source is lost, and its audio stops with it instead of playing on until the next
// connect.
TEST(RunStateE2E, ALostRemoteReceiverLeavesNoAudioPlaying) {
    auto sim = std::make_unique<HollowquestServerSim>(HollowquestServerSim::Options{});
    std::string error;
    ASSERT_TRUE(sim->start(0, error)) << error;
    bmtest::TempDir home;
    const std::uint16_t web = freeTcpPort();
    ASSERT_NE(web, 0);
    const std::string config = settingsWithRemoteReceiver(home, web, sim->port());
    const std::string played = home.path() + "/played.raw";
    bmtest::Program program({{"HOME", home.path()}, {"XDG_CONFIG_HOME", config}, {"SDL_AUDIODRIVER", "disk"},
                             {"SDL_DISKAUDIOFILE", played}});
    ASSERT_TRUE(program.waitForLine("WebServer: Listening on port " + std::to_string(web), 90s)) << program.output();
    ASSERT_TRUE(program.waitForLine("Brindlemoor: first frame drawn", 90s)) << program.output();
    const auto playedBytes = [&] {
        std::error_code ec;
        const auto n = std::filesystem::file_size(played, ec);
        return ec ? std::uintmax_t{0} : n;
    };
    EXPECT_TRUE(has(run(web, "start", nullptr), "200 OK")) << program.output();
    ASSERT_TRUE(program.waitForLine("DisplayEngine: Hollowquest connected and streaming", 20s)) << program.output();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (playedBytes() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    ASSERT_GT(playedBytes(), 0u) << "the remote receiver's audio does not play";

    sim.reset();  // the server goes away
    ASSERT_TRUE(program.waitForLine("Hollowquest device lost — receive stopped", 20s)) << program.output();
    std::this_thread::sleep_for(500ms);
    const auto atLoss = playedBytes();
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(playedBytes(), atLoss) << "the lost receiver's audio plays on";
    EXPECT_TRUE(has(status(web), "\"isRunning\":false"));
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(90s), 0) << program.output();
}

// Requests that arrive together while the program is stopped (SIGSTOP): the server, let go, takes
// them in one round and needs a thread for each at once, more than the few stacks of earlier
// threads that the C library keeps for reuse. Under a limit that leaves room for no new stack
// the rest are refused with 503, each answered, and the program runs on: with room again it
// serves and applies a change, and saves it at exit.
TEST(RunStateE2E, WithNoThreadToBeHadWebRequestsAreRefusedAndTheProgramRunsOn) {
    if (!std::filesystem::exists("/usr/bin/prlimit")) GTEST_SKIP() << "util-linux prlimit is not installed";
    bmtest::TempDir home;
    const std::uint16_t web = freeTcpPort();
    ASSERT_NE(web, 0);
    const std::string config = settingsWithWebServer(home, web);
    bmtest::Program program({{"HOME", home.path()}, {"XDG_CONFIG_HOME", config}});
    ASSERT_TRUE(program.waitForLine("WebServer: Listening on port " + std::to_string(web), 90s)) << program.output();
    // Past its start-up (shaders, first textures), which allocates far more than a frame does.
    ASSERT_TRUE(program.waitForLine("Brindlemoor: first frame drawn", 90s)) << program.output();
    ASSERT_TRUE(has(status(web), "200 OK"));

    program.signal(SIGSTOP);
    const std::size_t vm = addressSpaceBytes(program.pid());
    ASSERT_GT(vm, 0u);
    // 4 MB to spare: less than one thread's stack (8 MB), enough for what a frame allocates.
    ASSERT_TRUE(limitAddressSpace(program.pid(), std::to_string(vm + 4'000'000)));
    const std::string request = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(web) + "\r\n\r\n";
    std::vector<Fd> clients;
    for (int i = 0; i < 24; ++i) {
        auto c = tcpConnect("127.0.0.1", web, 5s);
        ASSERT_TRUE(c.fd) << c.error;
        ASSERT_TRUE(sendAll(c.fd.get(), request, 5s).ok());
        clients.push_back(std::move(c.fd));
    }
    program.signal(SIGCONT);
    int refused = 0;
    for (Fd& c : clients) {
        std::string reply;
        for (int i = 0; i < 6000 && !readArrived(c.get(), reply); ++i) std::this_thread::sleep_for(5ms);
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK") || reply.starts_with("HTTP/1.1 503 Service Unavailable")) << reply;
        refused += reply.starts_with("HTTP/1.1 503") ? 1 : 0;
    }
    EXPECT_GT(refused, 0) << "every request got a thread: the limit did not bite";
    EXPECT_TRUE(program.waitForLine("WebServer: ⚠️ no thread could be made for a request: answered 503", 10s)) << program.output();

    ASSERT_TRUE(limitAddressSpace(program.pid(), "unlimited")) << program.output();
    const std::string tuned = curl({"-X", "POST", "-H", "Content-Type: application/json", "--data", "{\"frequency\":14200000}",
                                    url(web, "/api/freq")});
    EXPECT_TRUE(has(tuned, "200 OK")) << tuned;
    EXPECT_TRUE(has(status(web), "\"centerFrequency\":14200000.0"));
    expectSavedAtExit(program, config, 14200000.0);
}

}  // namespace
}  // namespace bm
