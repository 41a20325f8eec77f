// "Settings saved" is the program's last line at exit, whatever runs: the services (rigctld, the
// web server) and the sources stop, and say so, before the settings are written. Once in this
// process with a network receiver streaming from the simulator and both servers listening, and
// once with the real binary ended by a signal while its saved services run. The in-process run
// also forwards the receiver's samples.
#include "app/application.h"
#include "engine/display_engine.h"
#include "engine/service_control.h"
#include "platform/log.h"
#include "platform/socket.h"
#include "receiver_sim/receiver_sim.h"
#include "state/app_state.h"
#include "support/app_driver.h"
#include "support/app_steps.h"
#include "support/program.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace bm {
namespace {

using bmtest::AppDriver;
using bmtest::runUntil;

// Index of the first line that contains `text`; -1 when none.
long indexOf(const std::vector<std::string>& lines, const std::string& text) {
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find(text) != std::string::npos) return static_cast<long>(i);
    return -1;
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

void expectSavedLast(const std::vector<std::string>& lines, const std::vector<std::string>& before) {
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Settings saved") << joined(lines);
    const long saved = indexOf(lines, "Settings saved");
    for (const auto& text : before) {
        const long at = indexOf(lines, text);
        EXPECT_GE(at, 0) << text << " missing\n" << joined(lines);
        EXPECT_LT(at, saved) << text << " after the save\n" << joined(lines);
    }
}

TEST(ExitOrder, ServicesAndSourcesStopBeforeTheSettingsAreSaved) {
    sim::ReceiverSimConfig c;
    c.model = sim::SimModel::tesmer;
    c.streamData = true;
    sim::ReceiverSim rx(c);
    ASSERT_TRUE(rx.start());

    std::string error;
    const Fd forwardTo = udpBind(*parseIPv4("127.0.0.1"), 0, 0, error);  // the kernel picks the port
    ASSERT_TRUE(forwardTo) << error;
    std::mutex mutex;
    std::vector<std::string> lines;
    {
        auto d = std::make_unique<AppDriver>();
        ASSERT_TRUE(d->ok()) << "no OpenGL 4.5 context";
        AppState& a = d->state();
        DisplayEngine& engine = *d->app().engine();
        a.rigctldPort = 0;  // the kernel picks the ports
        a.webServerPort = 0;
        a.rigctldEnabled = true;
        a.webServerEnabled = true;
        engine.serviceControl().startRigctld(a);
        engine.serviceControl().startWebServer(a);
        ASSERT_TRUE(engine.serviceControl().rigctldRunning());
        ASSERT_TRUE(engine.serviceControl().webServerRunning());
        a.source = SourceType::tesmer;
        a.tesmerIP = std::string("127.0.0.1");
        a.tesmerPort = rx.port();
        engine.connectTesmer(a);
        ASSERT_TRUE(runUntil(*d, [&] { return a.tesmerConnectionState.get() == TesmerConnectionState::streaming(); },
                             std::chrono::seconds(60)))
            << a.tesmerConnectionState.get().description();
        // The receiver's samples forwarded to a socket of this test.
        a.forwardTransport = ForwardTransport::udp;
        a.forwardIP = std::string("127.0.0.1");
        a.forwardPort = localPort(forwardTo.get());
        engine.startForward(a);
        ASSERT_TRUE(a.forwardEnabled.get());

        setLogSink([&](std::string_view line) {
            std::lock_guard lock(mutex);
            lines.emplace_back(line);
        });
        d->app().shutdown();  // what the program does when its loop ends
        d.reset();            // and then the objects go
    }
    setLogSink({});
    std::lock_guard lock(mutex);
    expectSavedLast(lines, {"IQForwarder: Stopped", "RigctldServer: Stopped", "WebServer: Stopped",
                            "TesmerConnection: Disconnected"});
}

// Two different ports the kernel hands out now, free again for the program to take.
std::pair<std::uint16_t, std::uint16_t> freeTcpPorts() {
    std::string error;
    const auto first = TcpListener::listen(*parseIPv4("127.0.0.1"), 0, error);
    const auto second = TcpListener::listen(*parseIPv4("127.0.0.1"), 0, error);
    if (!first || !second) return {0, 0};
    return {first->port(), second->port()};
}

TEST(ExitOrder, TheProgramEndedByASignalSavesLastWithItsServicesRunning) {
    bmtest::TempDir home;
    const std::string config = home.path() + "/config";
    std::filesystem::create_directories(config + "/brindlemoor");
    const auto [rigctld, web] = freeTcpPorts();
    ASSERT_NE(rigctld, 0);
    ASSERT_NE(web, 0);
    std::ofstream(config + "/brindlemoor/settings.json")
        << "{\"settingsSaved\": true, \"rigctldEnabled\": true, \"rigctldPort\": " << rigctld
        << ", \"webServerEnabled\": true, \"webServerPort\": " << web << "}";

    bmtest::Program program({{"HOME", home.path()}, {"XDG_CONFIG_HOME", config}});
    constexpr std::chrono::seconds kBound{90};
    // The saved switches start both servers on the first frame.
    ASSERT_TRUE(program.waitForLine("RigctldServer: Listening on port " + std::to_string(rigctld), kBound)) << program.output();
    ASSERT_TRUE(program.waitForLine("WebServer: Listening on port " + std::to_string(web), kBound)) << program.output();
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(kBound), 0) << program.output();
    expectSavedLast(splitLines(program.output()), {"RigctldServer: Stopped", "WebServer: Stopped"});
}

}  // namespace
}  // namespace bm
