// The running program on the VITA-49 listener, fed by a real VITA-49 sender: a frequency set over
// rigctld is read back as set at once, on the same connection and on a new one, and the web
// API's status shows what was set through it.
#include "dsp/iq_ring_buffer.h"
#include "platform/socket.h"
#include "services/forward/iq_forwarder.h"
#include "support/program.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Reads from `fd` until `lines` line feeds arrived or the peer closed (30 s bound a loaded
// machine: a web start is answered once the listener streams; every caller expects the reply).
std::string readLines(const bm::Fd& fd, int lines) {
    std::string out;
    std::byte buf[4096];
    const auto until = std::chrono::steady_clock::now() + 30s;
    while ((lines < 0 || std::count(out.begin(), out.end(), '\n') < lines) && std::chrono::steady_clock::now() < until) {
        const auto r = bm::recvSome(fd.get(), buf, 100ms);
        if (r.status == bm::IoStatus::timeout) continue;
        if (!r.ok()) break;
        out.append(reinterpret_cast<const char*>(buf), r.bytes);
    }
    return out;
}

class RigctldReadBack : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string folder = home_.path() + "/config/brindlemoor";
        std::filesystem::create_directories(folder);
        // Tests running beside this one can take a port between its release here and the
        // program's bind: the program says so, and other ports are tried.
        for (int attempt = 0; attempt < 3; ++attempt) {
            program_.reset();
            rigPort_ = bmtest::freeLoopbackPort(SOCK_STREAM);
            webPort_ = bmtest::freeLoopbackPort(SOCK_STREAM);
            vrtPort_ = bmtest::freeLoopbackPort(SOCK_DGRAM);
            nlohmann::json settings = {{"settingsSaved", true},    {"rigctldEnabled", true},
                                       {"rigctldPort", rigPort_},  {"webServerEnabled", true},
                                       {"webServerPort", webPort_}, {"source", "VRT Receiver"},
                                       {"vrtListenPort", vrtPort_}};
            std::ofstream(folder + "/settings.json") << settings.dump();
            program_ = std::make_unique<bmtest::Program>(std::map<std::string, std::string>{
                {"HOME", home_.path()}, {"XDG_CONFIG_HOME", home_.path() + "/config"}});
            // The whole program starting on a loaded machine: a generous bound.
            const bool rig = program_->waitForLine("RigctldServer: Listening on port " + std::to_string(rigPort_), 60s);
            const bool web = program_->waitForLine("WebServer: Listening on port " + std::to_string(webPort_), 10s);
            if (rig && web) return;
        }
        FAIL() << "the servers did not listen\n" << program_->output();
    }
    void TearDown() override {
        sending_ = false;
        if (writer_.joinable()) writer_.join();
        forwarder_.stop();
        if (!program_) return;
        program_->signal(SIGTERM);
        EXPECT_EQ(program_->wait(60s), 0) << program_->output();
    }

    // One HTTP/1.1 exchange with the program's web server, as its own page makes it.
    std::string http(const std::string& method, const std::string& path, const std::string& body = {}) {
        auto c = bm::tcpConnect("127.0.0.1", webPort_, 5s);
        if (!c.fd) return {};
        const std::string host = "127.0.0.1:" + std::to_string(webPort_);
        std::string request = method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                              "\r\nConnection: close\r\n";
        if (!body.empty())
            request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        request += "\r\n" + body;
        bm::sendAll(c.fd.get(), request, 5s);
        return readLines(c.fd, -1);
    }
    nlohmann::json status() {
        const std::string reply = http("GET", "/api/status");
        const auto at = reply.find("\r\n\r\n");
        if (at == std::string::npos) return {};
        return nlohmann::json::parse(reply.substr(at + 4), nullptr, false);
    }

    // A VITA-49 sender on 100 MHz, 1 MS/s: our own UDP forwarder fed with a steady tone.
    void startSender() {
        ring_ = std::make_unique<bm::IQRingBuffer>(1 << 20);
        ring_->enableForwardReader();
        ASSERT_TRUE(forwarder_.start(*ring_, "127.0.0.1", vrtPort_, "VRT360-CS16LE", 100e6, 1e6));
        writer_ = std::thread([this] {
            std::vector<std::int16_t> block(2 * 1000);
            for (std::size_t i = 0; i < block.size(); i += 2) block[i] = static_cast<std::int16_t>(i % 64 * 256);
            while (sending_) {
                ring_->writeIQ(block.data(), static_cast<std::int64_t>(block.size()));
                std::this_thread::sleep_for(1ms);  // about 1 MS/s
            }
        });
    }

    bmtest::TempDir home_;
    std::uint16_t rigPort_ = 0, webPort_ = 0, vrtPort_ = 0;
    std::unique_ptr<bmtest::Program> program_;
    std::unique_ptr<bm::IQRingBuffer> ring_;
    bm::IQForwarder forwarder_;
    std::atomic<bool> sending_{true};
    std::thread writer_;
};

TEST_F(RigctldReadBack, AFrequencySetIsReadBackAtOnceWhileTheListenerStreams) {
    startSender();
    const std::string run = http("POST", "/api/run", R"({"action":"start"})");
    ASSERT_NE(run.find("200 OK"), std::string::npos) << run;
    ASSERT_TRUE(program_->waitForLine("DisplayEngine: ✓ VRT Receiver listening on port " + std::to_string(vrtPort_), 30s))
        << program_->output();
    // The sender's context has reached the state: the listener runs on it.
    ASSERT_TRUE(bmtest::waitFor([&] { return status().value("centerFrequency", 0.0) == 100e6; }, 30s))
        << status().dump() << "\n" << program_->output();

    // Set and read in one segment: the answer comes before the program's next frame.
    auto a = bm::tcpConnect("127.0.0.1", rigPort_, 5s);
    ASSERT_TRUE(a.fd) << a.error;
    bm::sendAll(a.fd.get(), std::string("F 7074000\nf\n"), 2s);
    EXPECT_EQ(readLines(a.fd, 2), "RPRT 0\n7074000\n");
    auto b = bm::tcpConnect("127.0.0.1", rigPort_, 5s);
    ASSERT_TRUE(b.fd) << b.error;
    bm::sendAll(b.fd.get(), std::string("f\n"), 2s);
    EXPECT_EQ(readLines(b.fd, 1), "7074000\n") << "a new connection";

    // Hamlib's rigctl, one connection: set, then read.
    if (std::filesystem::exists("/usr/bin/rigctl")) {
        const std::string cmd =
            "timeout 30 /usr/bin/rigctl -m 2 -r 127.0.0.1:" + std::to_string(rigPort_) + " F 7090000 f 2>&1";
        std::string out;
        if (FILE* p = ::popen(cmd.c_str(), "r")) {
            char buf[256];
            while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
            ::pclose(p);
        }
        EXPECT_EQ(out, "7090000\n");
    }

    // The web API reads on the main thread after the change it queued.
    const std::string set = http("POST", "/api/demod", R"({"frequency":7080000})");
    ASSERT_NE(set.find("200 OK"), std::string::npos) << set;
    EXPECT_EQ(status().value("demodFrequency", 0.0), 7080000.0);
    EXPECT_EQ(status().value("centerFrequency", 0.0), 7090000.0);
}

}  // namespace
