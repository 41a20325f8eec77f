// The program when the system has no thread to give. The real binary, its address space limited
// (prlimit on the running process) so that no thread stack fits: web requests are refused with
// 503 and the program runs on, and what was changed is in the settings it saves at exit. In this
// process, helper threads refused from the start: the IQ, 2CH and 3-D pages draw on the main
// thread alone.
#include "app/application.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "state/app_state.h"
#include "support/app_driver.h"
#include "support/app_steps.h"
#include "support/child_process.h"
#include "support/program.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace bm {
namespace thread_refusal_e2e {

using bmtest::AppDriver;
using bmtest::runUntil;
using namespace std::chrono_literals;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The process's address space now, from /proc (VmSize, in bytes).
std::size_t addressSpaceBytes(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
    return 0;
}

// prlimit(1) on `pid`'s address space, the soft limit only (the hard one could not be raised
// again); true when it took.
bool limitAddressSpace(int pid, const std::string& bytes) {
    bmtest::ChildProcess limit({"/usr/bin/prlimit", "--pid", std::to_string(pid), "--as=" + bytes + ":"});
    return limit.waitExit(20s) == 0;
}

// One request on a connection of its own; the answer until the server closes (empty if none).
std::string ask(std::uint16_t port, const std::string& text) {
    auto c = tcpConnect("127.0.0.1", port, 5s);
    if (!c.fd || !sendAll(c.fd.get(), text, 5s).ok()) return {};
    std::string out;
    std::byte buffer[4096];
    while (true) {
        const IoResult r = recvSome(c.fd.get(), buffer, 20000ms);
        if (!r.ok() || r.bytes == 0) break;
        out.append(reinterpret_cast<const char*>(buffer), r.bytes);
    }
    return out;
}

// Requests that arrive together, while the program is stopped (SIGSTOP): the server, let go,
// takes them in one round and needs a thread for each at once, more than the few stacks of
// earlier threads that the C library keeps for reuse. Under a limit that leaves room for no new
// stack, the rest are refused with 503, each answered, and the program runs on.
TEST(ThreadRefusalE2E, WithNoThreadToBeHadWebRequestsAreRefusedAndTheProgramRunsOn) {
    if (!std::filesystem::exists("/usr/bin/prlimit")) GTEST_SKIP() << "util-linux prlimit is not installed";
    bmtest::TempDir home;
    const std::string config = home.path() + "/config";
    std::filesystem::create_directories(config + "/brindlemoor");
    const std::uint16_t web = bmtest::freeTcpPort();
    ASSERT_NE(web, 0);
    std::ofstream(config + "/brindlemoor/settings.json")
        << "{\"settingsSaved\": true, \"webServerEnabled\": true, \"webServerPort\": " << web << "}";
    bmtest::Program program({{"HOME", home.path()}, {"XDG_CONFIG_HOME", config}});
    ASSERT_TRUE(program.waitForLine("WebServer: Listening on port " + std::to_string(web), 90s)) << program.output();
    // Past its start-up (shaders, first textures), which allocates far more than a frame does.
    ASSERT_TRUE(program.waitForLine("Brindlemoor: first frame drawn", 90s)) << program.output();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(web) + "\r\n";
    const std::string status = "GET /api/status HTTP/1.1\r\n" + host + "\r\n";
    ASSERT_TRUE(has(ask(web, status), "200 OK"));

    program.signal(SIGSTOP);
    const std::size_t vm = addressSpaceBytes(program.pid());
    ASSERT_GT(vm, 0u);
    // 4 MB to spare: less than one thread's stack (8 MB), enough for what a frame allocates.
    ASSERT_TRUE(limitAddressSpace(program.pid(), std::to_string(vm + 4'000'000)));
    constexpr int kRequests = 24;
    std::vector<Fd> clients;
    for (int i = 0; i < kRequests; ++i) {
        auto c = tcpConnect("127.0.0.1", web, 5s);
        ASSERT_TRUE(c.fd) << c.error;
        ASSERT_TRUE(sendAll(c.fd.get(), status, 5s).ok());
        clients.push_back(std::move(c.fd));
    }
    program.signal(SIGCONT);
    int refused = 0;
    for (Fd& c : clients) {
        std::string reply;
        std::byte buffer[4096];
        while (true) {
            const IoResult r = recvSome(c.get(), buffer, 30000ms);
            if (!r.ok() || r.bytes == 0) break;
            reply.append(reinterpret_cast<const char*>(buffer), r.bytes);
        }
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK") || reply.starts_with("HTTP/1.1 503 Service Unavailable")) << reply;
        refused += reply.starts_with("HTTP/1.1 503") ? 1 : 0;
    }
    EXPECT_GT(refused, 0) << "every request got a thread: the limit did not bite";
    EXPECT_TRUE(program.waitForLine("WebServer: ⚠️ no thread could be made for a request: answered 503", 10s)) << program.output();

    // With room again, the same server serves, and the main thread applies a change.
    ASSERT_TRUE(limitAddressSpace(program.pid(), "unlimited")) << program.output();
    const std::string body = "{\"frequency\":14200000}";
    const std::string tuned = ask(web, "POST /api/freq HTTP/1.1\r\n" + host + "Content-Type: application/json\r\nContent-Length: " +
                                                std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_TRUE(has(tuned, "200 OK")) << tuned;
    const std::string after = ask(web, status);
    EXPECT_TRUE(has(after, "\"centerFrequency\":14200000.0")) << after;

    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(90s), 0) << program.output();
    std::ifstream saved(config + "/brindlemoor/settings.json");
    const nlohmann::json settings = nlohmann::json::parse(saved, nullptr, false);
    ASSERT_FALSE(settings.is_discarded());
    EXPECT_EQ(settings.value("centerFrequency", 0.0), 14200000.0) << settings.dump();
}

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
