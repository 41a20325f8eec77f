// The bm-receiver-sim program as a user runs it: start, answer a control client, stop on SIGTERM.
#include "sources/network/pavlix_connection.h"

#include "sources/network/net_test_support.h"
#include "platform/socket.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <regex>

extern char** environ;

namespace bm {
namespace {

using namespace std::chrono_literals;

class SimProcess {
public:
    explicit SimProcess(std::vector<std::string> args) {
        args.insert(args.begin(), std::string(BM_BINARY_DIR) + "/tools/receiver_sim/bm-receiver-sim");
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int fds[2];
        if (::pipe(fds) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[1]);
        fd_ = fds[0];
    }
    ~SimProcess() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) ::close(fd_);
    }
    // Reads output until `pattern` matches; returns the match (empty on time-out or exit). The
    // bounds here and below are for a stuck program: a loaded machine starts processes slowly.
    std::smatch waitFor(const std::regex& pattern, std::chrono::milliseconds timeout = 15000ms) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::smatch m;
        while (!std::regex_search(output_, m, pattern) && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char buf[512];
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) break;
            output_.append(buf, static_cast<std::size_t>(n));
        }
        std::regex_search(output_, m, pattern);
        return m;
    }
    int waitExit(std::chrono::milliseconds timeout = 15000ms) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        int status = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                drain();  // collect the last lines
                return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            }
            std::this_thread::sleep_for(10ms);
        }
        return -1000;
    }
    void signal(int sig) { ::kill(pid_, sig); }
    // Reads what is left once the program has exited (until end of file).
    void drain() {
        char buf[512];
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 500) <= 0) return;
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) return;
            output_.append(buf, static_cast<std::size_t>(n));
        }
    }
    const std::string& output() const { return output_; }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    bool exited_ = false;
    std::string output_;
};

TEST(ReceiverSimProgram, ServesAControlClientAndStopsOnSigterm) {
    SimProcess sim({"--model", "pavlix", "--port", "0", "--serial", "PX-42"});
    const std::smatch m = sim.waitFor(std::regex(R"(listening on 127\.0\.0\.1:(\d+))"));
    ASSERT_FALSE(m.empty()) << sim.output();
    const int port = std::stoi(m[1].str());

    bmtest::LogCapture log;
    ControlTimeouts t;
    t.io = 3000ms;
    PavlixConnection client(Clock::real(), t);
    ASSERT_TRUE(client.connect("127.0.0.1", static_cast<std::uint16_t>(port)));
    client.queryDeviceInfo();
    EXPECT_EQ(client.deviceName(), "Pavlix");
    EXPECT_EQ(client.serialNumber(), "PX-42");
    EXPECT_EQ(client.setSampleRate(250'000), 250'000u);
    EXPECT_TRUE(client.startStreaming());
    EXPECT_TRUE(client.stopStreaming());
    client.disconnect();

    sim.signal(SIGTERM);
    EXPECT_EQ(sim.waitExit(), 0) << sim.output();
    EXPECT_NE(sim.output().find("ReceiverSim: stopping"), std::string::npos);
}

TEST(ReceiverSimProgram, StreamsTheChosenSignalToTheClientThatStartedStreaming) {
    SimProcess sim({"--model", "pavlix", "--port", "0", "--modulation", "cw", "--offset", "50000", "--level", "-10",
                    "--noise", "-120"});
    const std::smatch m = sim.waitFor(std::regex(R"(listening on 127\.0\.0\.1:(\d+))"));
    ASSERT_FALSE(m.empty()) << sim.output();
    const auto port = static_cast<std::uint16_t>(std::stoi(m[1].str()));
    std::string error;
    Fd udp = udpBind(*parseIPv4("127.0.0.1"), port, 1 << 20, error);
    ASSERT_TRUE(udp) << error;

    bmtest::LogCapture log;
    PavlixConnection client;
    ASSERT_TRUE(client.connect("127.0.0.1", port));
    EXPECT_EQ(client.setSampleRate(1'000'000), 1'000'000u);
    ASSERT_TRUE(client.startStreaming());

    // Native packets of 256 samples: a CW carrier 50 kHz up, 10 dB below full scale.
    std::uint8_t buf[2048];
    const IoResult r = recvSome(udp.get(), std::as_writable_bytes(std::span(buf)), 10000ms);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r.bytes, 4u + 256 * 4);
    EXPECT_EQ(buf[0] | (buf[1] << 8), 0x8404);
    const double expected = 32767.0 * std::pow(10.0, -0.5);
    std::complex<double> turn;  // sample-to-sample rotation, averaged
    std::complex<double> prev;
    for (int k = 0; k < 256; ++k) {
        const auto i = static_cast<std::int16_t>(buf[4 + 4 * k] | (buf[5 + 4 * k] << 8));
        const auto q = static_cast<std::int16_t>(buf[6 + 4 * k] | (buf[7 + 4 * k] << 8));
        const std::complex<double> z(i, q);
        EXPECT_NEAR(std::abs(z), expected, 3.0);
        if (k > 0) turn += z * std::conj(prev);
        prev = z;
    }
    EXPECT_NEAR(std::arg(turn) / (2 * std::numbers::pi) * 1e6, 50000.0, 50.0);

    EXPECT_TRUE(client.stopStreaming());
    client.disconnect();
    sim.signal(SIGTERM);
    EXPECT_EQ(sim.waitExit(), 0) << sim.output();
    EXPECT_NE(sim.output().find("streaming to 127.0.0.1"), std::string::npos) << sim.output();
}

TEST(ReceiverSimProgram, RejectsBadArguments) {
    const std::vector<std::vector<std::string>> cases = {
        {"--model", "nonesuch"}, {"--port", "70000"}, {"--port", "12ab"}, {"--port", "-1"}, {"--frequency", "1"},
        {"--port"}, {"--modulation", "ssb"}, {"--level", "3"}, {"--offset", "1e9"}, {"--noise", "nan"}};
    for (const auto& args : cases) {
        SimProcess sim(args);
        EXPECT_EQ(sim.waitExit(), 2) << args[0] << " " << (args.size() > 1 ? args[1] : "") << "\n" << sim.output();
    }
}

TEST(ReceiverSimProgram, ReportsAnAddressItCannotUse) {
    SimProcess sim({"--bind", "localhost", "--port", "0"});
    EXPECT_EQ(sim.waitExit(), 1);
    EXPECT_NE(sim.output().find("invalid bind address 'localhost'"), std::string::npos) << sim.output();
}

}  // namespace
}  // namespace bm
