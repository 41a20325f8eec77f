// Debian's rigctl (libhamlib-utils) and the Python binding (python3-hamlib) against the rigctld
// server of the running program.
#include "support/program.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Runs a command (no shell input from outside: our own fixed words and a port number) and
// returns its exit status and output.
std::pair<int, std::string> run(const std::string& command) {
    std::string out;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) return {-1, out};
    char buf[512];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    const int status = ::pclose(p);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

class RigctldPeers : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists("/usr/bin/rigctl")) GTEST_SKIP() << "libhamlib-utils is not installed";
        const std::string folder = home_.path() + "/config/brindlemoor";
        std::filesystem::create_directories(folder);
        // Tests running beside this one can take the port between its release here and the
        // program's bind: the program says so, and another port is tried.
        for (int attempt = 0; attempt < 3; ++attempt) {
            program_.reset();
            port_ = bmtest::freeTcpPort();
            std::ofstream(folder + "/settings.json") << "{\"settingsSaved\": true, \"rigctldEnabled\": true, \"rigctldPort\": "
                                                     << port_ << extraSettings() << "}";
            program_ = std::make_unique<bmtest::Program>(std::map<std::string, std::string>{
                {"HOME", home_.path()}, {"XDG_CONFIG_HOME", home_.path() + "/config"}});
            // The whole program starting on a loaded machine: a generous bound. Its first server
            // line is the bind's outcome.
            ASSERT_TRUE(program_->waitForLine("RigctldServer: ", 60s)) << program_->output();
            if (program_->waitForLine("RigctldServer: Listening on port " + std::to_string(port_), 5s)) return;
            if (program_->output().find("RigctldServer: bind() failed on port " + std::to_string(port_)) ==
                std::string::npos)
                break;
        }
        FAIL() << "rigctld did not listen\n" << program_->output();
    }
    void TearDown() override {
        if (!program_) return;
        program_->signal(SIGTERM);
        EXPECT_EQ(program_->wait(60s), 0) << program_->output();
        EXPECT_NE(program_->output().find("RigctldServer: Stopped"), std::string::npos);
    }
    std::string rigctl(const std::string& args) {
        // `timeout` bounds a hang: rigctl must finish on its own once the server closes.
        auto [status, out] = run("timeout 30 /usr/bin/rigctl -m 2 -r 127.0.0.1:" + std::to_string(port_) + " " + args);
        EXPECT_EQ(status, 0) << args << "\n" << out;
        // rigctl reports a failed open (also a capability block it cannot parse) but exits 0.
        EXPECT_EQ(out.find("error"), std::string::npos) << args << "\n" << out;
        return out;
    }
    // Further settings members for the program's start, each with its leading comma.
    virtual std::string extraSettings() const { return ""; }

    bmtest::TempDir home_;
    int port_ = 0;
    std::unique_ptr<bmtest::Program> program_;
};

TEST_F(RigctldPeers, RigctlReadsAndSetsFrequencyAndMode) {
    EXPECT_EQ(rigctl("f"), "10000000\n");
    EXPECT_EQ(rigctl("F 14074000"), "");
    // A change is read back at once, whenever the program draws its next frame.
    EXPECT_EQ(rigctl("f"), "14074000\n");
    EXPECT_EQ(rigctl("M LSB 2400"), "");
    EXPECT_EQ(rigctl("m").substr(0, 4), "LSB\n");
    EXPECT_EQ(rigctl("M USB 2400"), "");
    EXPECT_EQ(rigctl("m").substr(0, 4), "USB\n");
    EXPECT_EQ(rigctl("v"), "VFOA\n");
    // rigctl reads the capability block at every open; asked for it, it prints its own view.
    rigctl("'\\dump_state'");
    EXPECT_TRUE(program_->waitForLine("RigctldServer: Client disconnected (0 active)")) << program_->output();
}

// What no receiver tunes to is refused by the program itself, by the rule the web API follows:
// rigctl reports the error and the frequency read back stays where it was.
TEST_F(RigctldPeers, RigctlFrequenciesOutsideOneHertzToOneHundredGigahertzAreRefused) {
    EXPECT_EQ(rigctl("F 14074000"), "");
    ASSERT_EQ(rigctl("f"), "14074000\n");
    for (const char* f : {"0.5", "1e-320", "1e12"}) {
        auto [status, out] = run("timeout 30 /usr/bin/rigctl -m 2 -r 127.0.0.1:" + std::to_string(port_) + " F " + f);
        EXPECT_NE(out.find("error"), std::string::npos) << f << "\n" << out;
    }
    // A later change is read back, and the refused ones changed nothing.
    EXPECT_EQ(rigctl("M LSB 2400"), "");
    EXPECT_EQ(rigctl("m").substr(0, 4), "LSB\n");
    EXPECT_EQ(rigctl("f"), "14074000\n");
}

// rigctl's W sends its command as typed, here bytes that are not UTF-8: the program answers
// "RPRT -1" at once, where it once sent nothing and rigctl sat out its own time-out.
TEST_F(RigctldPeers, RigctlGetsTheErrorReplyForALineThatIsNotUtf8) {
    auto [status, out] = run("timeout 30 /usr/bin/rigctl -vvvvv -m 2 -r 127.0.0.1:" + std::to_string(port_) +
                             " W '\xff\xfe' 0x0a");
    EXPECT_EQ(status, 0) << out;
    // rigctl's trace: the line it sent ("W ", 0xff 0xfe, …), then the reply it read.
    const auto sent = out.find("57 20 ff fe");
    ASSERT_NE(sent, std::string::npos) << out;
    const auto reply = out.find("RPRT -1.", sent);
    EXPECT_NE(reply, std::string::npos) << out.substr(sent);
    EXPECT_EQ(out.find("Timed out", sent), std::string::npos) << out.substr(sent);
    // The connection and the program carry on.
    EXPECT_EQ(rigctl("v"), "VFOA\n");
}

// Sockets the program holds open (listeners, clients, its own connections).
std::size_t openSockets(int pid) {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(entry.path(), ec).string().rfind("socket:", 0) == 0) ++n;
    }
    return n;
}

// All sixteen slots but one held by idle clients: rigctl takes the last one again and again, and
// each time it leaves the program closes its end at once, not when the next client comes.
TEST_F(RigctldPeers, RigctlLeavingFreesTheLastSlot) {
    std::vector<int> idle;
    for (int i = 0; i < 15; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(port_));
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        idle.push_back(fd);
    }
    ASSERT_TRUE(program_->waitForLine("RigctldServer: Client connected (15 active)", 30s)) << program_->output();
    const std::size_t held = openSockets(program_->pid());
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(rigctl("v"), "VFOA\n") << round;
        EXPECT_TRUE(bmtest::waitFor([&] { return openSockets(program_->pid()) == held; }, 30s))
            << round << ": " << openSockets(program_->pid()) << " sockets, " << held << " before";
    }
    for (int fd : idle) ::close(fd);
}

// A satellite tracker's downlink with a rate no pass can have is refused, told over a plain TCP
// connection (rigctl's raw command goes out prefixed with "w", so it cannot carry "\\sat_dl").
TEST_F(RigctldPeers, ADownlinkWithAnAbsurdRateIsRefused) {
    const std::string script = home_.path() + "/sat.py";
    std::ofstream(script) << R"(import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=30)
f = s.makefile("rw", newline="\n")
for line in ["\\sat_aos ISS", "\\sat_dl 145800000 -3000 inf", "\\sat_dl 145800000 -3000 1e9",
             "\\sat_dl 145800000 -3000 nan", "\\sat_dl 145800000 -3000 12.5"]:
    f.write(line + "\n")
    f.flush()
    print(f.readline().strip())
)";
    auto [status, out] = run("timeout 60 /usr/bin/python3 " + script + " " + std::to_string(port_));
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "RPRT 0\nRPRT -1\nRPRT -1\nRPRT -1\nRPRT 0\n");
}

// In IQ tune the centre goes to the nearest kHz; rigctl asking for 1 Hz or 499 Hz would put it on
// 0 Hz, so the program refuses (rigctl says so) and nothing moves.
class RigctldPeersIQTune : public RigctldPeers {
protected:
    std::string extraSettings() const override { return ", \"rigctldIQTune\": true, \"rigctldResetOnConnect\": false"; }
};

TEST_F(RigctldPeersIQTune, RigctlBelowHalfAKilohertzIsRefused) {
    for (const char* f : {"1", "499"}) {
        auto [status, out] = run("timeout 30 /usr/bin/rigctl -m 2 -r 127.0.0.1:" + std::to_string(port_) + " F " + f);
        EXPECT_NE(out.find("error"), std::string::npos) << f << "\n" << out;
    }
    // The refused ones changed nothing.
    EXPECT_EQ(rigctl("M LSB 2400"), "");
    EXPECT_EQ(rigctl("m").substr(0, 4), "LSB\n");
    EXPECT_EQ(rigctl("f"), "10000000\n");
    // A frequency the centre can go near is tuned as before: base plus offset read back.
    EXPECT_EQ(rigctl("F 145800123"), "");
    EXPECT_EQ(rigctl("f"), "145800123\n");
}

// On the 1-channel network receiver, 10 MHz wide, the centre is at least half the span whichever
// path tunes it: rigctl's F and the page's /api/freq both give 5 MHz for 1 MHz, as a connect does.
class RigctldPeersOnTheWideReceiver : public RigctldPeers {
protected:
    RigctldPeersOnTheWideReceiver() : web_(bmtest::freeTcpPort()) {}
    std::string extraSettings() const override {
        return ", \"source\": \"Tesmer\", \"sampleRate\": 10000000.0, \"span\": 10000000.0, \"centerFrequency\": 20000000.0, "
               "\"webServerEnabled\": true, \"webServerPort\": " + std::to_string(web_);
    }
    std::string web(const std::string& args) {
        auto [status, out] = run("timeout 30 curl -s --max-time 20 " + args + " http://127.0.0.1:" + std::to_string(web_) +
                                 (args.empty() ? "/api/status" : "/api/freq"));
        EXPECT_EQ(status, 0) << out;
        return out;
    }
    // The centre the status reports once the main thread has applied the change (polled: a
    // rigctld change is answered before the frame that applies it).
    bool centreBecomes(const std::string& hz) {
        const std::string wanted = "\"centerFrequency\":" + hz + ",";
        for (int i = 0; i < 100; ++i) {
            const std::string status = web("");
            if (status.find(wanted) != std::string::npos) return true;
            last_ = status;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    int web_;
    std::string last_;
};

TEST_F(RigctldPeersOnTheWideReceiver, EveryPathKeepsTheCentreAtLeastHalfTheSpan) {
    ASSERT_TRUE(program_->waitForLine("WebServer: Listening on port " + std::to_string(web_), 30s)) << program_->output();
    EXPECT_TRUE(centreBecomes("20000000.0")) << last_;
    EXPECT_EQ(rigctl("F 1000000"), "");
    EXPECT_EQ(rigctl("f"), "1000000\n") << "the demodulator is where it was asked to be";
    EXPECT_TRUE(centreBecomes("5000000.0")) << last_;
    EXPECT_EQ(rigctl("F 30000000"), "");
    EXPECT_TRUE(centreBecomes("30000000.0")) << last_;
    EXPECT_EQ(web("-X POST -H 'Content-Type: application/json' --data '{\"frequency\":1000000}'"), "{\"ok\":true}");
    EXPECT_TRUE(centreBecomes("5000000.0")) << last_;
}

TEST_F(RigctldPeers, PythonHamlibOpensTheRig) {
    if (!std::filesystem::exists("/usr/lib/python3/dist-packages/Hamlib.py")) GTEST_SKIP() << "python3-hamlib missing";
    const std::string script = home_.path() + "/rig.py";
    std::ofstream(script) << R"(import sys, Hamlib
Hamlib.rig_set_debug(Hamlib.RIG_DEBUG_NONE)
rig = Hamlib.Rig(Hamlib.RIG_MODEL_NETRIGCTL)
rig.set_conf("rig_pathname", "127.0.0.1:" + sys.argv[1])
rig.open()
if rig.error_status != 0:
    sys.exit("open failed: %d" % rig.error_status)
# A change is read back at once.
rig.set_freq(Hamlib.RIG_VFO_CURR, 7074000)
print(int(rig.get_freq()))
rig.set_mode(Hamlib.RIG_MODE_LSB)
print(Hamlib.rig_strrmode(rig.get_mode()[0]))
rig.close()
)";
    auto [status, out] = run("timeout 90 /usr/bin/python3 " + script + " " + std::to_string(port_));
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "7074000\nLSB\n");
}

}  // namespace
