// What the program says about its run, where a person sees it: the web page's status and run
// route (driven with curl), the source panel's rows and the log. A device source that never
// connected is not running at launch; a web start connects every kind as CONNECT does, and one
// that cannot start says why; a receiver that refuses its set-up is never reported as streaming.
#include "app/application.h"
#include "engine/control/device_sources.h"
#include "engine/display_engine.h"
#include "platform/log.h"
#include "platform/socket.h"
#include "sources/devices/rtl_sdr_library.h"
#include "sources/devices/uhd_library.h"
#include "state/app_state.h"
#include "support/app_driver.h"
#include "support/app_steps.h"
#include "support/child_process.h"
#include "support/program.h"
#include "ui/source/source_panel.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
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

// curl's status line and body for a request to the program's web server; frames go on while it
// waits, since the server answers through the main thread. Without a driver, the program runs
// its own frames and curl is simply waited for.
std::string curl(const std::vector<std::string>& args, AppDriver* d = nullptr) {
    std::vector<std::string> argv{"curl", "-s", "-i", "--max-time", "20"};
    argv.insert(argv.end(), args.begin(), args.end());
    bmtest::ChildProcess c(argv);
    if (d) runUntil(*d, [&] { return c.done(); }, 30s);
    else
        for (int i = 0; i < 600 && !c.done(); ++i) std::this_thread::sleep_for(50ms);
    return c.output();
}
std::string url(std::uint16_t port, const char* path) { return "http://127.0.0.1:" + std::to_string(port) + path; }
std::string status(std::uint16_t port, AppDriver* d = nullptr) { return curl({url(port, "/api/status")}, d); }
std::string run(std::uint16_t port, const char* action, AppDriver* d) {
    return curl({"-X", "POST", "-H", "Content-Type: application/json", "--data", std::string("{\"action\":\"") + action + "\"}",
                 url(port, "/api/run")},
                d);
}
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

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
        for (const auto& r : sourcePanel(d)->model().rows())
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
        ASSERT_NE(sourcePanel(d) ? sourcePanel(d) : openSourcePanel(d), nullptr);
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
    ASSERT_NE(sourcePanel(d) ? sourcePanel(d) : openSourcePanel(d), nullptr);
    d.frames(3);
    const auto error = row(SrcRowKind::errorLine);
    ASSERT_TRUE(error) << "the sub-panel shows no error";
    EXPECT_EQ(error->label, "Channel setup not accepted by device");
    keep(d.capture(), "run_state_setup_refused");
}

}  // namespace
}  // namespace bm
