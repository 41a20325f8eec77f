// A real Beast peer: dump1090-mutability reads our feed through socat (its Beast input port)
// and must show the same aircraft, positions and callsigns as our own table; readers that shut
// their sending side read every frame.
#include "decoders/adsb/adsb_processor.h"
#include "decoders/adsb/adsb_server.h"

#include "adsb_gen/adsb_synth.h"
#include "dsp/iq_ring_buffer.h"
#include "platform/log.h"
#include "decoders/clients_that_left.h"
#include "decoders/half_closed_readers.h"
#include "support/log_capture.h"
#include "support/program.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace bm {
namespace {

using namespace std::chrono_literals;
using adsbsynth::Frame;

const char* kDump1090 = "/usr/bin/dump1090-mutability";
const char* kSocat = "/usr/bin/socat";

// A child process started without a shell, ended with SIGTERM and reaped.
class Child {
public:
    explicit Child(std::vector<std::string> args) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

uint16_t freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

bool listening(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

template <typename Pred>
bool waitFor(Pred pred, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return pred();
}

// dump1090-mutability, network only: reads Beast on a port of its own and writes its aircraft
// table (aircraft.json) into a directory of its own every second.
struct Dump1090 {
    bmtest::TempDir dir;
    const uint16_t beastIn = freePort();
    Child child{{kDump1090, "--net-only", "--net-bind-address", "127.0.0.1", "--net-bi-port", std::to_string(beastIn),
                 "--net-ri-port", "0", "--net-ro-port", "0", "--net-sbs-port", "0", "--net-bo-port", "0",
                 "--write-json", dir.path(), "--write-json-every", "1", "--quiet"}};
};

TEST(ADSBDump1090, ReadsOurBeastFeedAndShowsTheSameAircraft) {
    if (::access(kDump1090, X_OK) != 0 || ::access(kSocat, X_OK) != 0)
        GTEST_SKIP() << "dump1090-mutability or socat not installed";
    setLogSink([](std::string_view) {});

    Dump1090 dump1090;
    ASSERT_TRUE(dump1090.child.started());
    ASSERT_TRUE(waitFor([&] { return listening(dump1090.beastIn); }, 30s));

    auto ring = std::make_shared<IQRingBuffer>(4 * ADSBProcessor::blockSize);
    ADSBProcessor processor;
    processor.beastPort = 0;
    processor.decoderMode = ADSBDecoderMode::both;
    processor.start(ring, 2'000'000);
    ASSERT_TRUE(processor.beastServer.running());
    const std::string from = "TCP:127.0.0.1:" + std::to_string(processor.beastServer.port());
    Child socat({kSocat, "-u", from, "TCP:127.0.0.1:" + std::to_string(dump1090.beastIn)});
    ASSERT_TRUE(socat.started());
    ASSERT_TRUE(waitFor([&] { return processor.beastServer.clientCount() == 1; }, 30s));

    // Two aircraft, each with identification, an even/odd position pair and velocity, twice.
    struct Plane {
        uint32_t icao;
        const char* callsign;
        double lat, lon;
        int alt, east, north;
    };
    const Plane planes[] = {{0x4840D6, "KLM1023", 52.2572, 3.9194, 38000, 120, -400},
                            {0xA05F21, "N8437Q", 33.94, -84.52, 3500, -80, 60}};
    std::vector<std::pair<Frame, double>> frames;
    double t = 1000;
    for (int round = 0; round < 2; ++round) {
        for (const auto& p : planes) {
            for (const Frame& f : {adsbsynth::identification(p.icao, p.callsign),
                                   adsbsynth::airbornePosition(p.icao, p.alt, p.lat, p.lon, false),
                                   adsbsynth::airbornePosition(p.icao, p.alt, p.lat, p.lon, true),
                                   adsbsynth::airborneVelocity(p.icao, p.east, p.north, 0)}) {
                frames.emplace_back(f, t);
                t += 1500;
            }
        }
    }
    adsbsynth::Baseband bb;
    bb.sampleRate = 2'000'000;
    bb.iq.assign(2 * 2 * ADSBProcessor::blockSize, 0.0f);
    for (const auto& [f, start] : frames) bb.addFrame(f, start, 0.3, 0.5);
    std::vector<int16_t> samples(bb.iq.size());
    for (size_t k = 0; k < samples.size(); ++k) samples[k] = static_cast<int16_t>(std::lround(bb.iq[k] * 32767.0f));
    ring->writeIQ(samples.data(), static_cast<int64_t>(samples.size()));
    ASSERT_TRUE(waitFor([&] { return processor.messageCount() == static_cast<int>(frames.size()); }, 30s));

    // dump1090 lists an aircraft once it has heard it twice; wait for both with positions.
    nlohmann::json seen;
    const std::string jsonPath = dump1090.dir.path() + "/aircraft.json";
    const bool complete = waitFor(
        [&] {
            std::ifstream in(jsonPath);
            if (!in) return false;
            const auto doc = nlohmann::json::parse(in, nullptr, false);
            if (doc.is_discarded() || !doc.contains("aircraft")) return false;
            int withPosition = 0;
            for (const auto& a : doc["aircraft"]) withPosition += a.contains("lat") && a.contains("flight");
            seen = doc["aircraft"];
            return withPosition == 2;
        },
        60s);
    ASSERT_TRUE(complete) << seen.dump();

    const auto ours = processor.getAircraft();
    ASSERT_EQ(ours.size(), 2u);
    std::map<std::string, nlohmann::json> theirs;
    for (const auto& a : seen) theirs[a["hex"].get<std::string>()] = a;
    for (const auto& a : ours) {
        std::string hex = a.icaoHex();
        for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        SCOPED_TRACE(hex);
        ASSERT_TRUE(theirs.count(hex));
        const auto& d = theirs[hex];
        std::string flight = d["flight"].get<std::string>();
        while (!flight.empty() && flight.back() == ' ') flight.pop_back();
        EXPECT_EQ(flight, a.callsign.value_or(""));
        EXPECT_EQ(d["altitude"].get<int>(), a.altitude.value_or(-1));
        ASSERT_TRUE(a.latitude && a.longitude);
        EXPECT_NEAR(d["lat"].get<double>(), *a.latitude, 1e-4);
        EXPECT_NEAR(d["lon"].get<double>(), *a.longitude, 1e-4);
        ASSERT_TRUE(a.speed && a.heading);
        EXPECT_NEAR(d["speed"].get<double>(), *a.speed, 1.0);
        EXPECT_NEAR(d["track"].get<double>(), *a.heading, 2.0);  // dump1090 rounds its own way
    }
    processor.stop();
    setLogSink(nullptr);
}

// 64 clients that connected and closed while no frame went out, their host holding the closed
// connections for two minutes, fill the feed: dump1090 (through socat) still gets in, taking
// the place of one of them, and shows the aircraft it is sent.
TEST(ADSBDump1090, GetsInPastClientsThatLeftAQuietFeed) {
    if (::access(kDump1090, X_OK) != 0 || ::access(kSocat, X_OK) != 0)
        GTEST_SKIP() << "dump1090-mutability or socat not installed";
    bmtest::LogCapture log;
    Dump1090 dump1090;
    ASSERT_TRUE(dump1090.child.started());
    ASSERT_TRUE(waitFor([&] { return listening(dump1090.beastIn); }, 30s));

    ADSBServer server(0);
    server.start();
    ASSERT_TRUE(server.running());
    const auto taken = [&] { return log.count("(total: "); };
    ASSERT_TRUE(bmtest::feed::connectAndLeave(server.port(), ADSBServer::maxClients, taken));
    // Refused, socat ends at once; while that happens it is started again.
    std::optional<Child> socat;
    const auto deadline = std::chrono::steady_clock::now() + bmtest::feed::kNewcomerBound;
    while (!socat && std::chrono::steady_clock::now() < deadline) {
        const int before = taken();
        socat.emplace(std::vector<std::string>{kSocat, "-u", "TCP:127.0.0.1:" + std::to_string(server.port()),
                                               "TCP:127.0.0.1:" + std::to_string(dump1090.beastIn)});
        ASSERT_TRUE(socat->started());
        if (!waitFor([&] { return taken() > before; }, 2s)) socat.reset();
    }
    ASSERT_TRUE(socat) << log.all();
    EXPECT_TRUE(log.contains("Client limit (64) reached — closed the client")) << log.all();

    const Frame ident = adsbsynth::identification(0x4840D6, "KLM1023");
    nlohmann::json seen;
    const std::string jsonPath = dump1090.dir.path() + "/aircraft.json";
    const bool shown = waitFor(
        [&] {
            server.pushFrame(ident, 112, 9);  // dump1090 lists an aircraft once it has heard it twice
            std::ifstream in(jsonPath);
            const auto doc = in ? nlohmann::json::parse(in, nullptr, false) : nlohmann::json();
            if (doc.is_discarded() || !doc.contains("aircraft")) return false;
            seen = doc["aircraft"];
            for (const auto& a : seen)
                if (a.value("hex", "") == "4840d6" && a.value("flight", "").starts_with("KLM1023")) return true;
            return false;
        },
        60s);
    EXPECT_TRUE(shown) << seen.dump();
    server.stop();
}

// Beast frames as a reader finds them: 0x1A, the type, then timestamp, signal and data with every
// 0x1A doubled. The bodies of whole frames of type '3'; `torn` when bytes are left over.
struct BeastStream {
    std::vector<std::vector<uint8_t>> bodies;
    bool torn = false;
};
BeastStream splitBeast(const std::vector<uint8_t>& s) {
    BeastStream out;
    std::size_t k = 0;
    while (k < s.size()) {
        if (k + 2 > s.size() || s[k] != 0x1A || s[k + 1] != '3') {
            out.torn = true;
            return out;
        }
        k += 2;
        std::vector<uint8_t> body;
        while (body.size() < 6 + 1 + 14 && k < s.size()) {
            if (s[k] == 0x1A && (k + 1 >= s.size() || s[k + 1] != 0x1A)) break;
            body.push_back(s[k]);
            k += s[k] == 0x1A ? 2 : 1;
        }
        if (body.size() != 6 + 1 + 14) {
            out.torn = true;
            return out;
        }
        out.bodies.push_back(std::move(body));
    }
    return out;
}

// Readers that shut their sending side as they connect (a script, and socat as nc -N reads),
// urgent data in line, are readers still: each gets every frame whole, no other byte, and then
// a clean end.
TEST(ADSBDump1090, HalfClosedReadersGetEveryFrameWhole) {
    if (::access(kSocat, X_OK) != 0) GTEST_SKIP() << "socat not installed";
    setLogSink([](std::string_view) {});
    ADSBServer server(0);
    server.start();
    ASSERT_TRUE(server.running());
    bmtest::feed::HalfClosedReaders readers(server.port());
    ASSERT_EQ(readers.scriptSaw(), "kept");
    ASSERT_TRUE(waitFor([&] { return server.clientCount() == 2; }, 30s)) << server.clientCount();
    const Frame ident = adsbsynth::identification(0x4840D6, "KLM1023");
    constexpr int kFrames = 200;
    for (int i = 0; i < kFrames; ++i) server.pushFrame(ident, 112, 9);
    server.stop();
    for (auto got : {readers.script(), readers.socat()}) {
        EXPECT_TRUE(got.ended);
        const BeastStream frames = splitBeast(got.bytes);
        EXPECT_FALSE(frames.torn);
        ASSERT_EQ(frames.bodies.size(), static_cast<std::size_t>(kFrames));
        for (const auto& b : frames.bodies) EXPECT_TRUE(std::equal(ident.begin(), ident.end(), b.begin() + 7));
    }
    setLogSink(nullptr);
}

}  // namespace
}  // namespace bm
