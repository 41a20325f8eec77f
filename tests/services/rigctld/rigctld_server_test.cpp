// The rigctld server on loopback with scripted clients: the command table, SAT_PROTO ownership,
// hostile input, two clients, and stopping with clients connected.
#include "services/rigctld/rigctld_server.h"

#include "platform/defaults_store.h"
#include "platform/log.h"
#include "platform/socket.h"
#include "state/app_state.h"
#include "support/program.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <atomic>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include <thread>

namespace bm {
namespace {

using namespace std::chrono_literals;

class RigctldTest : public ::testing::Test {
protected:
    RigctldTest() : store_(dir_.path() + "/settings.json"), state_(store_) {
        state_.rigctldResetOnConnect = false;
        state_.centerFrequency = 145800000.0;  // first: the demodulator is kept in the band around it
        state_.demodFrequency = 145800000.9;
        state_.sampleRate = 2'000'000.0;
    }
    ~RigctldTest() override {
        if (server_) server_->stop();
    }

    void startServer() {
        RigctldOptions o;
        o.port = 0;
        o.version = "9.9.9";
        o.appState = &state_;
        o.queue = &queue_;
        o.wallSeconds = [this] { return now_; };
        o.resetDopplerPhase = [this] { ++phaseResets_; };
        o.postDopplerZero = [this] { ++zeroPosts_; };
        o.maxClients = 4;
        server_ = std::make_unique<RigctldServer>(std::move(o));
        server_->publishState(state_);
        ASSERT_TRUE(server_->start());
    }
    // One frame of the main thread: run the queued tasks, publish the values again.
    void frame() {
        queue_.drain();
        server_->publishState(state_);
    }
    Fd connect() {
        auto r = tcpConnect("127.0.0.1", server_->port(), 2s);
        EXPECT_TRUE(r.fd) << r.error;
        return std::move(r.fd);
    }
    // Sends `line` + LF and reads until `lines` reply lines arrived (or 10 s passed: a bound for
    // a loaded machine; every caller expects the reply).
    static std::string ask(const Fd& fd, const std::string& line, int lines = 1) {
        sendAll(fd.get(), line + "\n", 2s);
        return readLines(fd, lines);
    }
    static std::string readLines(const Fd& fd, int lines) {
        std::string out;
        std::byte buf[4096];
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (std::count(out.begin(), out.end(), '\n') < lines && std::chrono::steady_clock::now() < until) {
            const auto r = recvSome(fd.get(), buf, 100ms);
            if (r.status == IoStatus::timeout) continue;
            if (!r.ok()) break;
            out.append(reinterpret_cast<const char*>(buf), r.bytes);
        }
        return out;
    }
    // True when the server closed the connection within 10 s.
    static bool closedByServer(const Fd& fd) {
        std::byte buf[256];
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < until) {
            const auto r = recvSome(fd.get(), buf, 100ms);
            if (r.status == IoStatus::closed || r.status == IoStatus::error) return true;
        }
        return false;
    }
    bool waitClients(std::int64_t n) {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (server_->clientCount() != n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
        return server_->clientCount() == n;
    }

    bmtest::TempDir dir_;
    DefaultsStore store_;
    AppState state_;
    MainQueue queue_;
    std::unique_ptr<RigctldServer> server_;
    double now_ = 1000.0;
    int phaseResets_ = 0;
    std::atomic<int> zeroPosts_{0};  // posted from the accept thread
};

TEST_F(RigctldTest, CommandTableReplies) {
    startServer();
    Fd c = connect();
    struct Case {
        const char* line;
        const char* reply;
        int lines;
    };
    const Case cases[] = {
        {"f", "145800000\n", 1},
        {"\\get_freq", "145800000\n", 1},
        {"i", "145800000\n", 1},
        {"v", "VFOA\n", 1},
        {"\\get_lock_mode", "0\n", 1},
        {"V VFOB", "RPRT 0\n", 1},
        {"s", "0\nVFOA\n", 2},
        {"m", "USB\n10000\n", 2},
        {"F", "RPRT -1\n", 1},
        {"F 0", "RPRT -1\n", 1},
        {"F -5", "RPRT -1\n", 1},
        {"F abc", "RPRT -1\n", 1},
        {"F inf", "RPRT -1\n", 1},
        {"F nan", "RPRT -1\n", 1},
        {"F 1e13", "RPRT -1\n", 1},
        // The shared rule for every route that tunes: finite, 1 Hz … 100 GHz.
        {"F 1e-320", "RPRT -1\n", 1},
        {"F 0.5", "RPRT -1\n", 1},
        {"F 1e12", "RPRT -1\n", 1},
        {"F 100000000000.5", "RPRT -1\n", 1},
        {"F\t14074000", "RPRT -4\n", 1},
        {"M", "RPRT -1\n", 1},
        {"M RTTY 2400", "RPRT -1\n", 1},
        {"t", "RPRT -4\n", 1},
        {"+f", "RPRT -4\n", 1},
        {"\\sat_ul 1", "RPRT -9\n", 1},
        {"\\sat_dl 1 2", "RPRT -11\n", 1},
        {"\\sat_los", "RPRT 0\n", 1},
        {"\\sat_aos", "RPRT -1\n", 1},
        {"\\sat_caps", "SAT_PROTO=1\nNAME=Brindlemoor\nVERSION=9.9.9\nDL=true\nUL=false\nEND\nRPRT 0\n", 7},
    };
    for (const Case& k : cases) EXPECT_EQ(ask(c, k.line, k.lines), k.reply) << k.line;
    const std::string dump = ask(c, "\\dump_state", 23);
    EXPECT_EQ(dump.size(), 150u);
    EXPECT_EQ(dump.substr(0, 6), "0\n2\n2\n");
    frame();
    EXPECT_EQ(state_.demodFrequency.get(), 145800000.9) << "refused commands change nothing";
    EXPECT_EQ(state_.satProtoArmed.get(), false);
}

TEST_F(RigctldTest, SegmentsLinesAndBlankInput) {
    startServer();
    Fd c = connect();
    sendAll(c.get(), std::string("f\nm\n"), 2s);
    EXPECT_EQ(readLines(c, 3), "145800000\nUSB\n10000\n");
    sendAll(c.get(), std::string("\\get_"), 2s);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(ask(c, "vfo\r"), "VFOA\n");
    sendAll(c.get(), std::string("\n   \n"), 2s);  // blank and spaces: no reply
    EXPECT_EQ(ask(c, "v"), "VFOA\n");
}

// A line that is not UTF-8 is a bad line like any other: it is answered with the error reply
// (a client waiting for it would otherwise hang), changes nothing and keeps the connection.
TEST_F(RigctldTest, LinesThatAreNotUtf8GetTheErrorReply) {
    startServer();
    Fd c = connect();
    const DemodMode mode = state_.demodMode.get();
    const char* lines[] = {
        "\xff\xfe",             // bytes that never occur in UTF-8
        "F 14074000\xc3",        // a sequence cut short at the end
        "M LSB\x80 2400",        // a lone continuation byte in an argument
        "\\set_freq \xc0\xaf",  // an overlong form of '/'
        "F \xed\xa0\x80",        // a UTF-16 surrogate
        "q\xff",                 // not the quit command
    };
    for (const char* line : lines) EXPECT_EQ(ask(c, line), "RPRT -1\n") << testing::PrintToString(std::string(line));
    // Two at once, and the connection still serves a good line after them.
    sendAll(c.get(), std::string("\xff\n\xfe\r\n"), 2s);
    EXPECT_EQ(readLines(c, 2), "RPRT -1\nRPRT -1\n");
    EXPECT_EQ(ask(c, "f"), "145800000\n");
    frame();
    EXPECT_EQ(state_.demodFrequency.get(), 145800000.9);
    EXPECT_EQ(state_.demodMode.get(), mode);
}

TEST_F(RigctldTest, SetFrequencyAndModeGoThroughTheMainQueue) {
    startServer();
    Fd c = connect();
    EXPECT_EQ(ask(c, "F  14074000.7"), "RPRT 0\n");
    EXPECT_EQ(ask(c, "M pktusb 3000"), "RPRT 0\n");
    EXPECT_EQ(state_.demodFrequency.get(), 145800000.9) << "only the main thread writes";
    frame();
    EXPECT_EQ(state_.centerFrequency.get(), 14074000.7);
    EXPECT_EQ(state_.demodFrequency.get(), 14074000.7);
    EXPECT_EQ(state_.tuningMode.get(), TuningMode::demod);
    EXPECT_EQ(state_.demodMode.get(), DemodMode::usb);
    EXPECT_EQ(ask(c, "f"), "14074000\n");
    EXPECT_EQ(ask(c, "M FM"), "RPRT 0\n");
    frame();
    EXPECT_EQ(ask(c, "m", 2).substr(0, 3), "FM\n");
    EXPECT_EQ(state_.demodFrequency.get(), 14074000.7) << "a mode change keeps the frequency";
    // The ends of the range are taken.
    for (const auto& [line, hz] : {std::pair{"F 1", 1.0}, std::pair{"F 1e11", 1e11}}) {
        EXPECT_EQ(ask(c, line), "RPRT 0\n") << line;
        frame();
        EXPECT_EQ(state_.demodFrequency.get(), hz) << line;
    }
}

TEST_F(RigctldTest, IQTuneRetunesThenTracksTheOffsetAndRate) {
    state_.rigctldIQTune = true;
    startServer();
    Fd c = connect();
    EXPECT_EQ(ask(c, "F 145800123"), "RPRT 0\n");
    frame();
    EXPECT_EQ(state_.centerFrequency.get(), 145800000.0);
    EXPECT_EQ(state_.dopplerBaseFrequency.get(), 145800000.0);
    EXPECT_EQ(state_.dopplerOffsetHz.get(), 123.0);
    EXPECT_EQ(state_.dopplerSource.get(), DopplerSource::rigctld);
    EXPECT_TRUE(state_.dopplerEnabled.get());
    EXPECT_EQ(state_.tuningMode.get(), TuningMode::center);
    EXPECT_EQ(ask(c, "f"), "145800123\n");

    struct Step {
        double dt, f, offset, rate;
    };
    const Step steps[] = {{1.0, 145800623, 623, 500}, {0.005, 145800633, 633, 0}, {3.0, 145800643, 643, 0},
                          {1.0, 145950000, 150000, 0}};  // 150 kHz in 1 s: no rate
    for (const Step& s : steps) {
        now_ += s.dt;
        EXPECT_EQ(ask(c, "F " + std::to_string(static_cast<long long>(s.f))), "RPRT 0\n");
        frame();
        EXPECT_EQ(state_.dopplerOffsetHz.get(), s.offset) << s.f;
        EXPECT_EQ(state_.dopplerRateHzPerSec.get(), s.rate) << s.f;
        EXPECT_EQ(state_.centerFrequency.get(), 145800000.0);
    }
    // More than 0.4 × sample rate from the base: a new base, rounded to the nearest kHz.
    EXPECT_EQ(ask(c, "F 146800500"), "RPRT 0\n");
    frame();
    EXPECT_EQ(state_.dopplerBaseFrequency.get(), 146801000.0);
    EXPECT_EQ(state_.dopplerOffsetHz.get(), -500.0);
}

// IQ tune moves the centre to the nearest kHz: a request whose centre would be 0 Hz is refused
// and changes nothing (the pass stays armed); once a centre is set, such a request is an offset.
TEST_F(RigctldTest, IQTuneNeverMovesTheCentreToZero) {
    state_.rigctldIQTune = true;
    startServer();
    Fd c = connect();
    EXPECT_EQ(ask(c, "\\sat_aos ISS"), "RPRT 0\n");
    frame();
    for (const char* line : {"F 1", "F 499", "F 499.99", "\\set_freq 250"}) {
        EXPECT_EQ(ask(c, line), "RPRT -1\n") << line;
        frame();
        EXPECT_EQ(state_.centerFrequency.get(), 145800000.0) << line;
        EXPECT_EQ(state_.demodFrequency.get(), 145800000.9) << line;
        EXPECT_EQ(state_.dopplerBaseFrequency.get(), 0.0) << line;
        EXPECT_TRUE(state_.satProtoArmed.get()) << line;
    }
    struct Step {
        const char* line;
        double centre, offset;
        const char* answer;
    };
    const Step steps[] = {{"F 500", 1000, -500, "500\n"}, {"F 1", 1000, -999, "1\n"}, {"F 1499.5", 1000, 499.5, "1499\n"}};
    for (const Step& k : steps) {
        now_ += 1.0;
        EXPECT_EQ(ask(c, k.line), "RPRT 0\n") << k.line;
        frame();
        EXPECT_EQ(state_.centerFrequency.get(), k.centre) << k.line;
        EXPECT_EQ(state_.dopplerBaseFrequency.get(), k.centre) << k.line;
        EXPECT_EQ(state_.dopplerOffsetHz.get(), k.offset) << k.line;
        EXPECT_EQ(ask(c, "f"), k.answer) << k.line;
    }
}

// The receivers whose centre must be at least half the span (the 1-channel network receiver
// here, 10 MHz wide) get from rigctld what a connect or the knob would send them: every tune of
// the centre, plain, by IQ tune or by a pass's downlink, is raised to 5 MHz.
TEST_F(RigctldTest, TheCentreIsNeverBelowHalfTheSpan) {
    state_.source = SourceType::tesmer;
    state_.sampleRate = 10'000'000.0;
    state_.span = 10'000'000.0;
    struct Case {
        bool iqTune;
        std::vector<const char*> lines;
        double centre, demod;
    };
    const Case cases[] = {
        {false, {"F 1000000"}, 5'000'000, 1'000'000},
        {false, {"F 20000000"}, 20'000'000, 20'000'000},
        {true, {"F 1000000"}, 5'000'000, 1'000'000},
        {false, {"\\sat_aos ISS", "\\sat_dl 1000000 0 0"}, 5'000'000, 1'000'000},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.lines.back());
        state_.centerFrequency = 145'800'000.0;
        state_.demodFrequency = 145'800'000.0;
        state_.dopplerBaseFrequency = 0.0;
        state_.rigctldIQTune = k.iqTune;
        startServer();
        Fd c = connect();
        for (const char* line : k.lines) {
            EXPECT_EQ(ask(c, line), "RPRT 0\n") << line;
            frame();
        }
        EXPECT_EQ(state_.centerFrequency.get(), k.centre);
        EXPECT_EQ(state_.demodFrequency.get(), k.demod);
        c.reset();
        server_->stop();
        server_.reset();
        state_.satProtoArmed = false;
    }
}

TEST_F(RigctldTest, SatProtoOwnershipTable) {
    startServer();
    Fd a = connect();
    Fd b = connect();
    ASSERT_TRUE(waitClients(2));
    EXPECT_EQ(ask(a, "\\sat_aos ISS ZARYA"), "RPRT 0\n");
    frame();
    EXPECT_TRUE(state_.satProtoArmed.get());
    EXPECT_EQ(state_.satProtoBirdName.get(), "ISS");
    EXPECT_EQ(state_.dopplerSource.get(), DopplerSource::rigctld);

    struct Case {
        Fd* who;
        const char* line;
        const char* reply;
    };
    const Case refused[] = {
        {&b, "\\sat_aos AO-91", "RPRT -9\n"},        // another client's pass is not taken over
        {&b, "\\sat_dl 145800000 100 1", "RPRT -9\n"},
        {&b, "\\sat_los", "RPRT 0\n"},               // answered, but changes nothing
        {&a, "\\sat_dl 145800000", "RPRT -1\n"},
        {&a, "\\sat_dl inf 1", "RPRT -1\n"},
        {&a, "\\sat_dl -1 1", "RPRT -1\n"},
        {&a, "\\sat_dl 2e12 1", "RPRT -1\n"},
        {&a, "\\sat_dl 1e12 1", "RPRT -1\n"},
        {&a, "\\sat_dl 1e-320 1", "RPRT -1\n"},
        {&a, "\\sat_dl 145800000 nan", "RPRT -1\n"},
        {&a, "\\sat_dl 145800000 1e9", "RPRT -1\n"},
        // A rate no pass can have is refused, not taken as 0.
        {&a, "\\sat_dl 145800000 -3000 inf", "RPRT -1\n"},
        {&a, "\\sat_dl 145800000 -3000 -infinity", "RPRT -1\n"},
        {&a, "\\sat_dl 145800000 -3000 +inf", "RPRT -1\n"},
        {&a, "\\sat_dl 145800000 -3000 nan", "RPRT -1\n"},
        {&a, "\\sat_dl 145800000 -3000 1e400", "RPRT -1\n"},
        {&a, "\\sat_dl 145800000 -3000 1e9", "RPRT -1\n"},
        {&a, "\\sat_dl 145800000 -3000 -100000.5", "RPRT -1\n"},
    };
    for (const Case& k : refused) EXPECT_EQ(ask(*k.who, k.line), k.reply) << k.line;
    frame();
    EXPECT_NE(server_->satProtoOwner(), -1);
    EXPECT_TRUE(state_.satProtoArmed.get());
    EXPECT_EQ(state_.satProtoBirdName.get(), "ISS");
    EXPECT_EQ(state_.dopplerBaseFrequency.get(), 0.0);

    EXPECT_EQ(ask(a, "\\sat_dl 145800000 -3200.5 12.5"), "RPRT 0\n");
    frame();
    EXPECT_EQ(state_.centerFrequency.get(), 145800000.0);
    EXPECT_EQ(state_.dopplerBaseFrequency.get(), 145800000.0);
    EXPECT_EQ(state_.dopplerOffsetHz.get(), -3200.5);
    EXPECT_EQ(state_.dopplerRateHzPerSec.get(), 12.5);
    EXPECT_EQ(ask(a, "f"), "145796799\n");
    // Two spaces before the rate, a further word, a rate that is no number: the rate becomes 0.
    for (const char* line : {"\\sat_dl 145800000.2 -3000  12", "\\sat_dl 145800000 -3000 12 x",
                             "\\sat_dl 145800000 -3000 fast", "\\sat_dl 145800000 -3000 +-5"}) {
        state_.dopplerRateHzPerSec = 5.0;
        EXPECT_EQ(ask(a, line), "RPRT 0\n");
        frame();
        EXPECT_EQ(state_.dopplerRateHzPerSec.get(), 0.0) << line;
        EXPECT_EQ(state_.dopplerBaseFrequency.get(), 145800000.0) << "within 0.5 Hz: no retune";
    }
    // The owner's own second AOS renames the pass.
    EXPECT_EQ(ask(a, "\\sat_aos SO-50"), "RPRT 0\n");
    frame();
    EXPECT_EQ(state_.satProtoBirdName.get(), "SO-50");

    // B's disconnect changes nothing; A's LOS disarms; then B may start a pass.
    b.shutdown();
    b.reset();
    ASSERT_TRUE(waitClients(1));
    frame();
    EXPECT_TRUE(state_.satProtoArmed.get());
    EXPECT_EQ(ask(a, "\\sat_los"), "RPRT 0\n");
    frame();
    EXPECT_FALSE(state_.satProtoArmed.get());
    EXPECT_EQ(state_.satProtoBirdName.get(), "");
    EXPECT_EQ(state_.dopplerOffsetHz.get(), 0.0);
    EXPECT_EQ(state_.dopplerSource.get(), DopplerSource::off);
    EXPECT_FALSE(state_.dopplerEnabled.get());
    EXPECT_EQ(state_.dopplerBaseFrequency.get(), 145800000.0) << "the base stays";
    EXPECT_EQ(phaseResets_, 1);
    EXPECT_EQ(ask(a, "\\sat_dl 145800000 1"), "RPRT -11\n");
}

TEST_F(RigctldTest, OwnerDisconnectSetFreqAndResetDisarm) {
    startServer();
    {
        Fd a = connect();
        EXPECT_EQ(ask(a, "\\sat_aos ISS"), "RPRT 0\n");
        EXPECT_EQ(ask(a, "\\sat_dl 437800000 500 -2"), "RPRT 0\n");
        frame();
        ASSERT_TRUE(state_.satProtoArmed.get());
    }
    ASSERT_TRUE(waitClients(0));
    frame();
    EXPECT_FALSE(state_.satProtoArmed.get());
    EXPECT_EQ(state_.dopplerOffsetHz.get(), 0.0);

    Fd b = connect();
    Fd c = connect();
    EXPECT_EQ(ask(b, "\\sat_aos AO-7"), "RPRT 0\n");
    frame();
    EXPECT_EQ(ask(c, "F 14074000"), "RPRT 0\n");  // a plain tune ends the pass first
    frame();
    EXPECT_FALSE(state_.satProtoArmed.get());
    EXPECT_EQ(state_.centerFrequency.get(), 14074000.0);
    EXPECT_EQ(ask(c, "\\sat_aos AO-7"), "RPRT 0\n");
    frame();
    server_->resetSatProto();
    frame();
    EXPECT_FALSE(state_.satProtoArmed.get());
    EXPECT_EQ(server_->satProtoOwner(), -1);
}

TEST_F(RigctldTest, ResetOnConnectOnlyWhenOn) {
    startServer();
    Fd a = connect();
    EXPECT_EQ(ask(a, "\\sat_aos ISS"), "RPRT 0\n");
    Fd b = connect();
    ASSERT_TRUE(waitClients(2));
    EXPECT_EQ(zeroPosts_, 0);
    EXPECT_NE(server_->satProtoOwner(), -1);
    state_.rigctldResetOnConnect = true;
    frame();
    Fd c = connect();
    ASSERT_TRUE(waitClients(3));
    // Posted by the accept thread right after it counted the client.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (zeroPosts_ == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(zeroPosts_, 1);
    EXPECT_EQ(server_->satProtoOwner(), -1);
}

TEST_F(RigctldTest, QuitClosesTheConnection) {
    startServer();
    for (const char* quit : {"q", "Q", "\\quit"}) {
        Fd c = connect();
        sendAll(c.get(), std::string(quit) + "\n", 1s);
        EXPECT_TRUE(closedByServer(c)) << quit;
    }
    EXPECT_TRUE(waitClients(0));
}

TEST_F(RigctldTest, HostileInputDropsOnlyThatClient) {
    startServer();
    Fd good = connect();
    Fd bad = connect();
    // A line without end: dropped once it passes 1 KiB.
    sendAll(bad.get(), std::string(4000, 'F'), 2s);
    EXPECT_TRUE(closedByServer(bad));
    // Control characters in a satellite name stay out of the log's line structure.
    EXPECT_EQ(RigctldServer::sanitizeForLog("ISS\x1b[31m\rfake"), "ISS?[31m?fake");
    EXPECT_EQ(ask(good, "v"), "VFOA\n");
    EXPECT_EQ(ask(good, "F " + std::string(1000, '9')), "RPRT -1\n");
}

// A client that asks and asks but reads nothing: once a reply cannot be sent whole, the server
// ends the connection instead of sending later replies after a torn one.
TEST_F(RigctldTest, AReplyCutShortEndsTheConnection) {
    startServer();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 2048;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const sockaddr_in to = makeAddress(in_addr{htonl(INADDR_LOOPBACK)}, server_->port());
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    ASSERT_TRUE(waitClients(1));

    std::atomic<bool> done{false};
    std::thread asker([&] {
        std::string many;
        for (int i = 0; i < 1000; ++i) many += "v\n";
        std::size_t at = 0;  // a send cut short by the time-out goes on where it stopped
        while (!done.load()) {
            const IoResult r = sendAll(fd, std::string_view(many).substr(at), 200ms);
            if (!r.ok() && r.status != IoStatus::timeout) return;  // the server has ended it
            at = (at + r.bytes) % many.size();
        }
    });
    const bool ended = bmtest::waitFor([&] { return server_->clientCount() == 0; }, 60s);
    done = true;
    asker.join();
    ASSERT_TRUE(ended) << "a client whose reply was cut short is still served";

    // What the client then reads: whole replies, and at most one torn one, at the very end.
    // (Whether the end reads as a reset depends on whether the client's own send saw it first.)
    std::string got;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            got.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(fd);
    const std::size_t whole = got.size() / 5 * 5;
    for (std::size_t at = 0; at < whole; at += 5) ASSERT_EQ(got.compare(at, 5, "VFOA\n"), 0) << "at byte " << at;
    const std::string tail = got.substr(whole);
    EXPECT_EQ(tail, std::string("VFOA\n").substr(0, tail.size()));
}

TEST_F(RigctldTest, ClientCapRefusesExtraConnections) {
    std::mutex logMutex;
    std::string logged;
    setLogSink([&](std::string_view line) {
        std::lock_guard lock(logMutex);
        logged += std::string(line) + "\n";
    });
    startServer();
    std::vector<Fd> clients;
    for (int i = 0; i < 4; ++i) clients.push_back(connect());
    ASSERT_TRUE(waitClients(4));
    // A client that comes back again and again is refused each time and said once a minute.
    for (int attempt = 0; attempt < 3; ++attempt) {
        Fd extra = connect();
        EXPECT_TRUE(closedByServer(extra)) << attempt;
    }
    EXPECT_EQ(ask(clients[0], "v"), "VFOA\n");
    setLogSink({});
    EXPECT_NE(logged.find("RigctldServer: client refused (4 already connected)"), std::string::npos) << logged;
    std::size_t lines = 0;
    for (auto at = logged.find("refused"); at != std::string::npos; at = logged.find("refused", at + 1)) ++lines;
    EXPECT_EQ(lines, 1u) << logged;
}

// Descriptors open in this process: the test's ends of the connections and the server's.
std::size_t openDescriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

TEST_F(RigctldTest, AClientThatLeavesIsClosedAndFreesItsSlotAtOnce) {
    startServer();
    const std::size_t before = openDescriptors();
    std::vector<Fd> clients;
    for (int i = 0; i < 4; ++i) clients.push_back(connect());
    ASSERT_TRUE(waitClients(4));
    EXPECT_EQ(openDescriptors(), before + 8);
    // One hangs up and nobody else connects: the server closes its end all the same.
    clients.back().reset();
    clients.pop_back();
    EXPECT_TRUE(bmtest::waitFor([&] { return server_->clientCount() == 3 && openDescriptors() == before + 6; }))
        << server_->clientCount() << " clients, " << openDescriptors() - before << " descriptors";
    // Its slot serves the next client; the cap still holds after it.
    clients.push_back(connect());
    EXPECT_EQ(ask(clients.back(), "v"), "VFOA\n");
    Fd extra = connect();
    EXPECT_TRUE(closedByServer(extra));
    EXPECT_EQ(server_->clientCount(), 4);
}

TEST_F(RigctldTest, ASetIsReadBackAtOnceOnEveryConnection) {
    struct Case {
        bool iqTune;
        const char* set;
        const char* get;
        const char* reply;
        int lines;
    };
    const Case cases[] = {
        {false, "F 7074000", "f", "7074000\n", 1},
        {false, "F 7075000", "i", "7075000\n", 1},
        {true, "F 145800123", "f", "145800123\n", 1},  // retune: base and offset
        {true, "F 145800623", "f", "145800623\n", 1},  // offset only
        {false, "M LSB", "m", "LSB\n", 2},
    };
    for (const Case& k : cases) {
        state_.rigctldIQTune = k.iqTune;
        startServer();
        Fd a = connect();
        // In one segment: answered before any frame could apply the change.
        sendAll(a.get(), std::string(k.set) + "\n" + k.get + "\n", 2s);
        EXPECT_EQ(readLines(a, 1 + k.lines).substr(0, 7 + std::strlen(k.reply)), std::string("RPRT 0\n") + k.reply)
            << k.set;
        Fd b = connect();
        EXPECT_EQ(ask(b, k.get, k.lines).substr(0, std::strlen(k.reply)), k.reply) << k.set << ", a new connection";
        // The frame's publish before the change has been applied does not bring the old value back.
        server_->publishState(state_);
        EXPECT_EQ(ask(b, k.get, k.lines).substr(0, std::strlen(k.reply)), k.reply) << k.set << ", before applied";
        frame();
        EXPECT_EQ(ask(b, k.get, k.lines).substr(0, std::strlen(k.reply)), k.reply) << k.set << ", applied";
        server_->stop();
    }
    // A change the queue drops does not hold the values: the next frame publishes them again.
    startServer();
    Fd c = connect();
    EXPECT_EQ(ask(c, "F 3500000"), "RPRT 0\n");
    queue_.clear();
    state_.centerFrequency = 3600000.0;
    state_.demodFrequency = 3600000.0;
    server_->publishState(state_);
    EXPECT_EQ(ask(c, "f"), "3600000\n");
}

TEST_F(RigctldTest, StopShutsClientsDownAndExecutesNothingAfter) {
    startServer();
    Fd c = connect();
    ASSERT_TRUE(waitClients(1));
    server_->stop();
    EXPECT_TRUE(closedByServer(c));
    EXPECT_EQ(server_->clientCount(), 0);
    sendAll(c.get(), std::string("F 7000000\n"), 1s);
    EXPECT_EQ(server_->processCommand("F 7000000", 99), "");
    queue_.drain();
    EXPECT_EQ(state_.centerFrequency.get(), 145800000.0);
    // Started again on a new port, it serves again.
    ASSERT_TRUE(server_->start());
    Fd d = connect();
    EXPECT_EQ(ask(d, "v"), "VFOA\n");
}

TEST_F(RigctldTest, NothingAnsweredWithoutState) {
    RigctldOptions o;
    o.port = 0;
    o.queue = &queue_;
    RigctldServer server(std::move(o));
    EXPECT_EQ(server.processCommand("f", 5), "0\n");
    EXPECT_EQ(server.processCommand("m", 5), "USB\n2950\n");
    EXPECT_EQ(server.processCommand("F 7000000", 5), "RPRT -1\n");
    EXPECT_EQ(server.processCommand("\\sat_dl 1 2", 5), "RPRT -1\n");
    EXPECT_EQ(queue_.pendingCount(), 0u);
}

TEST(RigctldMapping, HamlibNames) {
    struct Case {
        const char* name;
        std::optional<DemodMode> mode;
    };
    const Case cases[] = {{"USB", DemodMode::usb}, {"pktusb", DemodMode::usb}, {"PKTLSB", DemodMode::lsb},
                          {"AM", DemodMode::am},   {"PKTFM", DemodMode::nfm},  {"WFM", DemodMode::wfm},
                          {"AMS", DemodMode::sam}, {"CWR", DemodMode::cw},     {"RTTY", std::nullopt},
                          {"", std::nullopt}};
    for (const Case& c : cases) EXPECT_EQ(RigctldServer::mapHamlibToDemod(c.name), c.mode) << c.name;
    EXPECT_STREQ(RigctldServer::hamlibModeName(DemodMode::off), "USB");
    EXPECT_STREQ(RigctldServer::hamlibModeName(DemodMode::nfm), "FM");
}

}  // namespace
}  // namespace bm
