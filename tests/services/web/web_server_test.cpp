// The server's threads against its main-queue hops, under ThreadSanitizer: this test's thread
// plays the main thread (it drains the queue), clients run on their own threads.
#include "demod/audio_ring_buffer.h"
#include "dsp/iq_ring_buffer.h"
#include "engine/display_engine.h"
#include "platform/defaults_store.h"
#include "platform/dispatch.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "services/web/web_protocol.h"
#include "services/web/web_server.h"
#include "state/app_state.h"
#include "support/log_capture.h"
#include "support/program.h"
#include "client_frames.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

namespace bm {
namespace {

using namespace std::chrono_literals;

class WebServerThreads : public ::testing::Test {
protected:
    WebServerThreads() : store_(dir_.path() + "/settings.json"), state_(store_), engine_(nullptr, [] { return 0.0; }) {
        state_.fftSize = 1024;
        engine_.activeRingBufferHook = [this](const AppState&) { return &ring_; };
    }
    ~WebServerThreads() override {
        stopWriters_ = true;
        for (auto& t : writers_) t.join();
    }

    std::unique_ptr<WebServer> makeServer(std::uint16_t port = 0, std::function<void()> beforeStreamClaim = {},
                                          std::chrono::milliseconds startWait = WebServerOptions{}.startWait) {
        WebServerOptions o;
        o.port = port;
        o.startWait = startWait;
        o.resourceDir = dir_.path();
        o.receiveTimeout = 1000ms;
        o.beforeStreamClaim = std::move(beforeStreamClaim);
        return std::make_unique<WebServer>(&engine_, &state_, queue_, o);
    }
    // Runs `client` on its own thread while this thread drains the main queue.
    template <typename F>
    auto withClient(F client) {
        auto result = std::async(std::launch::async, client);
        queue_.runUntil([&] { return result.wait_for(0ms) == std::future_status::ready; }, 20s);
        return result.get();
    }
    void feedRing() {
        writers_.emplace_back([this] {
            std::vector<int16_t> block(2048);
            for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<int16_t>(1000 * std::sin(0.3 * static_cast<double>(i)));
            while (!stopWriters_) {
                ring_.writeIQ(block.data(), static_cast<int64_t>(block.size()));
                std::this_thread::sleep_for(2ms);
            }
        });
    }
    void feedAudio(const std::shared_ptr<WebAudioRingBuffer>& audio) {
        writers_.emplace_back([this, audio] {
            std::vector<float> block(256, 0.25f);
            while (!stopWriters_) {
                audio->write(block.data(), 256);
                std::this_thread::sleep_for(5ms);
            }
        });
    }

    bmtest::TempDir dir_;
    DefaultsStore store_;
    AppState state_;
    MainQueue queue_;
    DisplayEngine engine_;
    IQRingBuffer ring_{1 << 16};
    std::atomic<bool> stopWriters_{false};
    std::vector<std::thread> writers_;
};

std::string hostHeader(std::uint16_t port) { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }

std::string request(std::uint16_t port, const std::string& text, std::chrono::milliseconds wait = 10000ms) {
    auto c = tcpConnect("127.0.0.1", port, 2000ms);
    if (!c.fd) return {};
    sendAll(c.fd.get(), text, 2000ms);
    std::string out;
    std::byte buf[4096];
    while (true) {
        const IoResult r = recvSome(c.fd.get(), buf, wait);  // the server closes after its reply
        if (!r.ok()) break;
        out.append(reinterpret_cast<const char*>(buf), r.bytes);
    }
    return out;
}

// A WebSocket client that reads whole server frames.
struct WsClient {
    Fd fd;
    std::string head;  // the server's answer to the upgrade
    bool open(std::uint16_t port, const std::string& path, const std::string& extraHeaders = {}) {
        auto c = tcpConnect("127.0.0.1", port, 2000ms);
        fd = std::move(c.fd);
        if (!fd) return false;
        const std::string host = extraHeaders.find("Host:") == std::string::npos ? hostHeader(port) : "";
        sendAll(fd.get(), "GET " + path + " HTTP/1.1\r\n" + host + extraHeaders + "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n", 2000ms);
        head.clear();
        std::byte b[1];
        while (head.find("\r\n\r\n") == std::string::npos) {
            if (!recvExact(fd.get(), b, 10000ms).ok()) return false;
            head += static_cast<char>(b[0]);
        }
        return head.starts_with("HTTP/1.1 101");
    }
    void send(const std::vector<std::uint8_t>& bytes) { sendAll(fd.get(), std::as_bytes(std::span(bytes)), 2000ms); }
    // The next close frame's payload, skipping other frames; none when the connection ended first.
    std::optional<std::vector<std::uint8_t>> closeFrame() {
        while (true) {
            auto [op, payload] = next();
            if (op < 0) return std::nullopt;
            if (op == 8) return payload;
        }
    }
    // opcode and payload of the next frame; opcode -1 when the connection ended.
    std::pair<int, std::vector<std::uint8_t>> next() {
        std::uint8_t h[2];
        if (!recvExact(fd.get(), std::as_writable_bytes(std::span(h)), 10000ms).ok()) return {-1, {}};
        std::uint64_t len = h[1] & 0x7F;
        if (len >= 126) {
            std::uint8_t ext[8];
            const std::size_t n = len == 126 ? 2 : 8;
            if (!recvExact(fd.get(), std::as_writable_bytes(std::span(ext, n)), 10000ms).ok()) return {-1, {}};
            len = 0;
            for (std::size_t i = 0; i < n; ++i) len = (len << 8) | ext[i];
        }
        std::vector<std::byte> payload;
        if (!recvExact(fd.get(), payload, len, 1 << 20, 10000ms).ok()) return {-1, {}};
        std::vector<std::uint8_t> out(len);
        std::memcpy(out.data(), payload.data(), len);
        return {h[0] & 0x0F, out};
    }
};

TEST_F(WebServerThreads, StartTwiceAndAPortInUse) {
    auto server = makeServer();
    ASSERT_TRUE(server->start());
    EXPECT_TRUE(server->start());
    EXPECT_EQ(engine_.webAudioRing, server->webAudioBuffer());
    auto second = makeServer(server->port());
    EXPECT_FALSE(second->start());
    EXPECT_FALSE(second->isRunning());
    server->stop();
    EXPECT_FALSE(server->isRunning());
    EXPECT_EQ(engine_.webAudioRing, nullptr);
    server->stop();  // nothing more
}

TEST_F(WebServerThreads, StatusAndControlsGoThroughTheMainQueue) {
    auto server = makeServer();
    ASSERT_TRUE(server->start());
    const auto port = server->port();
    const std::string status = withClient([port] { return request(port, "GET /api/status HTTP/1.1\r\n" + hostHeader(port) + "\r\n"); });
    EXPECT_NE(status.find("\"fftSize\":1024"), std::string::npos) << status;
    const std::string body = "{\"frequency\":14200000}";
    const std::string reply = withClient([&] {
        return request(port, "POST /api/freq HTTP/1.1\r\n" + hostHeader(port) + "Content-Type: application/json\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body);
    });
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK")) << reply;
    queue_.drain();
    EXPECT_EQ(state_.centerFrequency.get(), 14200000.0);
    EXPECT_EQ(state_.tuningMode.get(), TuningMode::demod);
    server->stop();
}

// A tune from the page follows the rule every other path follows: on the 1-channel network
// receiver (10 MHz wide here) the centre is never below half the span.
TEST_F(WebServerThreads, ACentreFromThePageIsNeverBelowHalfTheSpan) {
    state_.source = SourceType::tesmer;
    state_.sampleRate = 10'000'000.0;
    state_.span = 10'000'000.0;
    auto server = makeServer();
    ASSERT_TRUE(server->start());
    const auto port = server->port();
    const std::pair<double, double> cases[] = {{1'000'000, 5'000'000}, {20'000'000, 20'000'000}, {4'999'999, 5'000'000}};
    for (const auto& [asked, centre] : cases) {
        const std::string body = "{\"frequency\":" + std::to_string(static_cast<long long>(asked)) + "}";
        const std::string reply = withClient([&] {
            return request(port, "POST /api/freq HTTP/1.1\r\n" + hostHeader(port) + "Content-Type: application/json\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\n\r\n" + body);
        });
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK")) << reply;
        queue_.drain();
        EXPECT_EQ(state_.centerFrequency.get(), centre) << asked;
        EXPECT_EQ(state_.demodFrequency.get(), asked) << asked;
    }
    server->stop();
}

// A start that the source completes later (here the VITA-49 listener's bind) is answered with
// its outcome: the failure's reason as a refusal, done once it streams, and "202 Accepted" while
// it is still under way when the wait ends.
TEST_F(WebServerThreads, AStartThatEndsLaterIsAnsweredWithItsOutcome) {
    struct Case {
        const char* name;
        std::optional<TesmerConnectionState> outcome;  // none: still connecting
        const char* status;
        const char* body;
    };
    const Case cases[] = {
        {"bind fails", TesmerConnectionState::error("UDP bind failed on port 50100"), "HTTP/1.1 409 Conflict",
         "{\"error\":\"UDP bind failed on port 50100\"}"},
        {"streams", TesmerConnectionState::streaming(), "HTTP/1.1 200 OK", "{\"ok\":true}"},
        {"still connecting", std::nullopt, "HTTP/1.1 202 Accepted", "{\"ok\":true,\"pending\":true}"},
        {"stopped before it streams", TesmerConnectionState::disconnected(), "HTTP/1.1 409 Conflict",
         "{\"error\":\"Stopped before the source streamed\"}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A connect under way: the start waits for it instead of starting another.
        state_.source = SourceType::vrtReceiver;
        state_.vrtConnectionState = TesmerConnectionState::connecting();
        auto server = makeServer(0, {}, 1500ms);
        ASSERT_TRUE(server->start());
        const auto port = server->port();
        if (c.outcome) queue_.postAfter(200ms, [this, o = *c.outcome] { state_.vrtConnectionState = o; });
        const std::string body = "{\"action\":\"start\"}";
        const std::string reply = withClient([&] {
            return request(port, "POST /api/run HTTP/1.1\r\n" + hostHeader(port) + "Content-Type: application/json\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\n\r\n" + body);
        });
        EXPECT_TRUE(reply.starts_with(c.status)) << reply;
        EXPECT_TRUE(reply.ends_with(c.body)) << reply;
        server->stop();
        queue_.drain();
    }
}

// The main thread busy (this test does not drain the queue meanwhile), as while the VITA-49
// listener's first start sets up its ring: the status reports what the main thread last
// published, at once, instead of giving up on it with an error.
TEST_F(WebServerThreads, StatusReportsWhatIsKnownWhileTheMainThreadIsBusy) {
    auto server = makeServer();
    ASSERT_TRUE(server->start());
    const auto port = server->port();
    state_.centerFrequency = 7.1e6;
    server->publishState(state_);  // the frame before the main thread got busy
    state_.centerFrequency = 9e6;   // not published yet
    std::vector<std::future<std::string>> polls;
    for (int i = 0; i < 3; ++i)
        polls.push_back(std::async(std::launch::async, [port] { return request(port, "GET /api/status HTTP/1.1\r\n" + hostHeader(port) + "\r\n"); }));
    for (auto& poll : polls) {
        const std::string reply = poll.get();
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK")) << reply;
        EXPECT_NE(reply.find("\"centerFrequency\":7100000.0,"), std::string::npos) << reply;
    }
    EXPECT_EQ(queue_.pendingCount(), 0u);  // nothing was asked of the main thread
    server->publishState(state_);
    EXPECT_NE(request(port, "GET /api/status HTTP/1.1\r\n" + hostHeader(port) + "\r\n").find("\"centerFrequency\":9000000.0,"),
              std::string::npos);
    server->stop();
}

// A client that sent more after its request (here while the page is still being read) gets the
// reply and an orderly end: closed with those bytes unread, the connection would be reset, and a
// reset can take the reply with it before the client has read it.
TEST_F(WebServerThreads, BytesSentAfterARequestDoNotResetItsReply) {
    // The page is a pipe: its reader waits in the open and the read until this test writes it.
    const std::string page = dir_.path() + "/WebClient.html";
    ASSERT_EQ(::mkfifo(page.c_str(), 0600), 0);
    auto server = makeServer();
    ASSERT_TRUE(server->start());
    const auto port = server->port();
    auto c = tcpConnect("127.0.0.1", port, 2000ms);
    ASSERT_TRUE(c.fd);
    const int fd = c.fd.get();
    ASSERT_TRUE(sendAll(fd, "GET / HTTP/1.1\r\n" + hostHeader(port) + "\r\n", 2000ms).ok());
    // Taken whole, and its thread has the page open (a writer can open the pipe only then).
    Fd writer;
    for (int i = 0; i < 10000 && !writer; ++i) {
        writer.reset(::open(page.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        if (!writer) std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(writer);
    ASSERT_TRUE(sendAll(fd, std::string_view("and more"), 2000ms).ok());
    // Until the server's side has the bytes (acknowledged them).
    for (tcp_info info{};;) {
        socklen_t len = sizeof info;
        ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len), 0);
        if (info.tcpi_unacked == 0) break;
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(::write(writer.get(), "<html>page</html>", 17), 17);
    writer.reset();  // the page's end
    const timeval tenSeconds{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tenSeconds, sizeof tenSeconds);
    const auto [reply, end] = withClient([fd] {
        std::string out;
        char buf[4096];
        while (true) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return std::pair{out, n == 0 ? std::string("orderly end") : std::string(std::strerror(errno))};
            out.append(buf, static_cast<std::size_t>(n));
        }
    });
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK")) << reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\n<html>page</html>")) << reply;
    EXPECT_EQ(end, "orderly end");
    server->stop();
}

TEST_F(WebServerThreads, DisplacedSpectrumClientIsClosedByItsOwnThread) {
    feedRing();
    auto server = makeServer();
    ASSERT_TRUE(server->start());
    const auto port = server->port();
    WsClient first, second;
    ASSERT_TRUE(withClient([&] { return first.open(port, "/ws/spectrum?format=u4&fps=20") && first.next().first == 2; }));
    EXPECT_EQ(server->clientCount(), 1);
    const auto closing = withClient([&] {
        if (!second.open(port, "/ws/spectrum?format=u8&fps=20")) return std::vector<std::uint8_t>{};
        while (true) {
            auto [op, payload] = first.next();
            if (op == 8 || op < 0) return payload;
        }
    });
    EXPECT_EQ(closing, (std::vector<std::uint8_t>{0x0F, 0xA1}));
    EXPECT_EQ(withClient([&] { return first.next().first; }), -1);  // then closed
    EXPECT_TRUE(withClient([&] { return second.next().first == 2; }));
    queue_.runUntil([&] { return server->clientCount() == 1; }, 20s);
    EXPECT_EQ(server->clientCount(), 1);
    // Stop with a stream open: every thread ends and is joined; the client sees the end.
    server->stop();
    EXPECT_EQ(server->clientCount(), 0);
    bool ended = false;
    for (int i = 0; i < 100 && !ended; ++i) ended = second.next().first < 0;
    EXPECT_TRUE(ended);
}

// A stream's thread may be slow to get going; the client that came after it keeps the stream.
TEST_F(WebServerThreads, AStreamWhoseThreadStartsLateDoesNotDisplaceALaterClient) {
    feedRing();
    for (const std::string path : {"/ws/audio?format=raw", "/ws/spectrum?format=u8&fps=20"}) {
        SCOPED_TRACE(path);
        std::atomic<int> claims{0};
        std::atomic<bool> go{false};
        auto server = makeServer(0, [&] {
            if (claims++ == 0)
                while (!go.load()) std::this_thread::sleep_for(1ms);
        });
        // Lets the stalled thread go on whatever happens below, before the server is stopped.
        const std::unique_ptr<std::atomic<bool>, void (*)(std::atomic<bool>*)> letGo(&go, [](std::atomic<bool>* g) { *g = true; });
        ASSERT_TRUE(server->start());
        const auto port = server->port();
        feedAudio(server->webAudioBuffer());
        WsClient early, late;
        // The early one is answered, then its thread stalls before it takes the stream.
        ASSERT_TRUE(withClient([&] { return early.open(port, path); }));
        ASSERT_TRUE(withClient([&] { return late.open(port, path) && late.next().first > 0; }));
        go = true;
        // Going on now, the early thread finds itself displaced; the later client streams on.
        const auto earlyClose = withClient([&] {
            for (int i = 0; i < 40; ++i)
                if (auto [op, payload] = early.next(); op == 8 || op < 0) return payload;
            return std::vector<std::uint8_t>{};
        });
        EXPECT_EQ(earlyClose, (std::vector<std::uint8_t>{0x0F, 0xA1}));
        std::vector<int> lateOps;
        withClient([&] {
            for (int i = 0; i < 5; ++i) lateOps.push_back(late.next().first);
            return true;
        });
        EXPECT_EQ(lateOps, std::vector<int>(5, 2));  // data frames, no close
        server->stop();
    }
}

TEST_F(WebServerThreads, AudioFramesWhileTheDemodulatorWrites) {
    auto server = makeServer();
    ASSERT_TRUE(server->start());
    feedAudio(server->webAudioBuffer());
    WsClient client;
    const auto frames = withClient([&] {
        std::vector<std::vector<std::uint8_t>> out;
        if (!client.open(server->port(), "/ws/audio?format=raw")) return out;
        for (int i = 0; i < 6; ++i) out.push_back(client.next().second);
        return out;
    });
    ASSERT_EQ(frames.size(), 6u);
    EXPECT_EQ(std::string(frames[0].begin(), frames[0].end()), "{\"sampleRate\":8000.0,\"format\":\"raw\"}");
    for (std::size_t i = 1; i < frames.size(); ++i) {
        ASSERT_FALSE(frames[i].empty());
        EXPECT_EQ(frames[i][0], 0x10);
        const std::size_t n = (frames[i].size() - 1) / 4;
        EXPECT_GE(n, 512u);
        EXPECT_LE(n, 1024u);
        float first;
        std::memcpy(&first, &frames[i][1], 4);
        EXPECT_EQ(first, 0.25f);
    }
    // A new rate is announced before the next audio.
    server->webAudioBuffer()->setSampleRate(12000);
    const auto announced = withClient([&] {
        while (true) {
            auto [op, payload] = client.next();
            if (op == 1 || op < 0) return std::string(payload.begin(), payload.end());
        }
    });
    EXPECT_EQ(announced, "{\"sampleRate\":12000.0,\"format\":\"raw\"}");
    server->stop();
}

// ---- Hostile clients -------------------------------------------------------------------------

using webtest::clientFrame;

// Threads of this process, as the kernel counts them.
std::size_t threadCount() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                                  std::filesystem::directory_iterator()));
}

TEST_F(WebServerThreads, HalfSentRequestsFromOnePeerDoNotLockOthersOut) {
    bmtest::LogCapture log;
    auto server = makeServer();
    ASSERT_TRUE(server->start());
    const auto port = server->port();
    // One peer keeps 20 half-sent requests open, opening another whenever the server lets one go.
    std::atomic<bool> stopAttack{false};
    std::atomic<int> opened{0};
    std::thread attacker([&] {
        std::vector<Fd> held(20);
        while (!stopAttack.load()) {
            for (Fd& fd : held) {
                if (fd) {
                    char b;
                    const ssize_t r = ::recv(fd.get(), &b, 1, MSG_DONTWAIT);
                    if (r >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) fd.reset();  // answered or closed
                }
                if (fd) continue;
                auto c = tcpConnect("127.0.0.1", port, 2000ms);
                if (!c.fd) continue;
                sendAll(c.fd.get(), "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1", 1000ms);
                fd = std::move(c.fd);
                ++opened;
            }
            std::this_thread::sleep_for(20ms);  // the attacker's pace
        }
    });
    queue_.runUntil([&] { return opened.load() >= 40; }, 30s);  // holding, and replacing what it lost
    int answered = 0;
    for (int i = 0; i < 20; ++i) {
        const std::string reply = withClient([port] { return request(port, "GET /api/status HTTP/1.1\r\n" + hostHeader(port) + "\r\n"); });
        answered += reply.starts_with("HTTP/1.1 200 OK");
    }
    stopAttack = true;
    attacker.join();
    EXPECT_GE(opened.load(), 40);
    EXPECT_EQ(answered, 20);
    // Said, and only once however often it happened within the minute.
    EXPECT_EQ(log.count("WebServer: ⚠️ too many unfinished requests from 127.0.0.1"), 1);
    server->stop();
}

// A browser on the same machine as a flooding client connects and is descheduled before it
// sends its request; meanwhile the flood makes the server close unfinished requests from the
// address, oldest first. The browser's connection, with nothing sent yet, is not among them.
TEST_F(WebServerThreads, AConnectionThatHasSentNothingYetIsNotClosedForItsAddressesFlood) {
    auto server = makeServer();
    ASSERT_TRUE(server->start());
    const auto port = server->port();
    auto halfSent = [port] {
        auto c = tcpConnect("127.0.0.1", port, 2000ms);
        sendAll(c.fd.get(), "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1", 1000ms);
        return std::move(c.fd);
    };
    auto closed = [](const Fd& fd) {
        std::byte b[1];
        return recvSome(fd.get(), b, 10000ms).status == IoStatus::closed;
    };
    // As many unfinished requests as one address may hold, then the browser, then a burst.
    std::vector<Fd> older, burst;
    for (int i = 0; i < 8; ++i) older.push_back(halfSent());
    auto browser = tcpConnect("127.0.0.1", port, 2000ms);
    ASSERT_TRUE(browser.fd);
    for (int i = 0; i < 9; ++i) burst.push_back(halfSent());
    // The burst closed the eight older ones and then one more: its own first.
    for (const Fd& fd : older) EXPECT_TRUE(closed(fd));
    EXPECT_TRUE(closed(burst.front()));
    // The browser's request, sent now, is answered.
    const std::string reply = withClient([&] {
        sendAll(browser.fd.get(), "GET /api/status HTTP/1.1\r\n" + hostHeader(port) + "\r\n", 2000ms);
        std::string out;
        std::byte buf[4096];
        for (IoResult r; (r = recvSome(browser.fd.get(), buf, 10000ms)).ok();) out.append(reinterpret_cast<const char*>(buf), r.bytes);
        return out;
    });
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK")) << reply;
    server->stop();
}

TEST_F(WebServerThreads, HeadNotWholeInTimeIsAnsweredAtTheHeaderDeadline) {
    WebServerOptions o;
    o.port = 0;
    o.resourceDir = dir_.path();
    o.headerTimeout = 1000ms;
    o.receiveTimeout = 60s;  // far beyond the wait below: only the header deadline can answer
    WebServer server(&engine_, &state_, queue_, o);
    ASSERT_TRUE(server.start());
    const auto port = server.port();
    const std::string reply = withClient([port] { return request(port, "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1"); });
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 408 Request Timeout")) << reply;
    server.stop();
}

TEST_F(WebServerThreads, ForeignHostIsRefusedOnEveryRouteAndUpgrade) {
    auto server = makeServer();
    ASSERT_TRUE(server->start());
    const auto port = server->port();
    const std::string p = std::to_string(port);
    state_.centerFrequency = 10e6;
    const std::string body = "{\"frequency\":14200000}";
    auto post = [&](const std::string& host) {
        return withClient([&] {
            return request(port, "POST /api/freq HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                                     "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                                     "\r\n\r\n" + body);
        });
    };
    // A page on a name that resolves here (DNS rebinding): Origin equals Host, and still refused.
    for (const std::string& host : {"evil.example:" + p, "127.0.0.1.evil.example:" + p, "127.0.0.1:" + std::to_string(port + 1)}) {
        EXPECT_TRUE(post(host).starts_with("HTTP/1.1 421 Misdirected Request")) << host;
        EXPECT_TRUE(withClient([&] { return request(port, "GET /api/status HTTP/1.1\r\nHost: " + host + "\r\n\r\n"); })
                        .starts_with("HTTP/1.1 421")) << host;
        for (const char* path : {"/ws/spectrum", "/ws/audio"}) {
            WsClient ws;
            EXPECT_FALSE(withClient([&] { return ws.open(port, path, "Host: " + host + "\r\nOrigin: http://" + host + "\r\n"); }));
            EXPECT_TRUE(ws.head.starts_with("HTTP/1.1 421")) << path << " " << ws.head;
        }
    }
    EXPECT_TRUE(withClient([&] { return request(port, "GET / HTTP/1.1\r\n\r\n"); }).starts_with("HTTP/1.1 421"));  // no Host
    queue_.drain();
    EXPECT_EQ(state_.centerFrequency.get(), 10e6);
    EXPECT_EQ(server->clientCount(), 0);
    // This machine's own names with the server's port are served.
    for (const std::string& host : {"127.0.0.1:" + p, "localhost:" + p, "[::1]:" + p}) EXPECT_TRUE(post(host).starts_with("HTTP/1.1 200 OK")) << host;
    server->stop();
}

TEST_F(WebServerThreads, MalformedFramesCloseTheStreamWithTheirStatus) {
    feedRing();
    auto server = makeServer();
    ASSERT_TRUE(server->start());
    using B = std::vector<std::uint8_t>;
    const B protocolError{0x03, 0xEA}, tooBig{0x03, 0xF1};
    B oversized = clientFrame(0x82, B(WsFrameReader::kMaxClientPayload + 1, 7));
    oversized.resize(8);  // the header alone: refused before its payload is awaited
    struct Case {
        const char* what;
        B bytes;
        B status;
    };
    const Case cases[] = {
        {"unmasked ping", clientFrame(0x89, {'x'}, false), protocolError},
        {"unmasked close", clientFrame(0x88, {}, false), protocolError},
        {"RSV1 without an extension", clientFrame(0xC2, {1, 2}), protocolError},
        {"ping over 125 bytes", clientFrame(0x89, B(126, 1)), protocolError},
        {"fragmented ping", clientFrame(0x09, {1}), protocolError},
        {"frame over the client limit", oversized, tooBig},
    };
    for (const char* path : {"/ws/audio", "/ws/spectrum?fps=20"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(path) + ": " + c.what);
            WsClient ws;
            const auto seen = withClient([&] {
                std::vector<int> opcodes;
                if (!ws.open(server->port(), path)) return opcodes;
                ws.send(c.bytes);
                while (true) {
                    auto [op, payload] = ws.next();
                    opcodes.push_back(op);
                    if (op == 8) {
                        EXPECT_EQ(payload, c.status);
                    }
                    if (op < 0) return opcodes;  // then closed by the server
                }
            });
            ASSERT_GE(seen.size(), 2u);
            EXPECT_EQ(seen[seen.size() - 2], 8);
            EXPECT_EQ(std::count(seen.begin(), seen.end(), 10), 0);  // a ping that breaks the rules gets no pong
        }
    }
    server->stop();
}

TEST_F(WebServerThreads, AudioClientIsReadAndReleasedWithoutAudioFlowing) {
    auto server = makeServer();
    ASSERT_TRUE(server->start());
    const auto port = server->port();
    const std::size_t before = threadCount();
    const std::vector<std::uint8_t> closeEmpty;  // the server's answer to a close: 0x88 0x00
    // A close frame is answered and the connection let go; so is a client that just goes away.
    for (const bool politely : {true, false}) {
        SCOPED_TRACE(politely ? "close frame" : "connection closed");
        WsClient ws;
        ASSERT_TRUE(withClient([&] { return ws.open(port, "/ws/audio") && ws.next().first == 1; }));
        EXPECT_EQ(threadCount(), before + 1);
        // A ping is answered with its own payload although no audio flows.
        ws.send(clientFrame(0x89, {'h', 'i'}));
        EXPECT_EQ(withClient([&] { return ws.next(); }), (std::pair<int, std::vector<std::uint8_t>>{10, {'h', 'i'}}));
        if (politely) {
            ws.send(clientFrame(0x88, {0x03, 0xE8}));
            EXPECT_EQ(withClient([&] { return ws.closeFrame(); }), closeEmpty);
            EXPECT_EQ(withClient([&] { return ws.next().first; }), -1);
        } else {
            ws.fd.reset();
        }
        EXPECT_TRUE(queue_.runUntil([&] { return threadCount() == before; }, 10s)) << threadCount() << " " << before;
    }
    server->stop();
}

// ---- Starts that wait for their source -----------------------------------------------------------

std::string startRequest(std::uint16_t port) {
    const std::string body = "{\"action\":\"start\"}";
    return "POST /api/run HTTP/1.1\r\n" + hostHeader(port) + "Content-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// This process's TCP connections on local port `port` whose peer has closed and that are still
// held open here (CLOSE_WAIT), from /proc/net/tcp.
int heldAfterPeerLeft(std::uint16_t port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // the column names
    int held = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        const auto colon = local.find(':');
        if (colon != std::string::npos && std::stoul(local.substr(colon + 1), nullptr, 16) == port && state == "08") ++held;
    }
    return held;
}

// Starts waiting on a receiver that never answers take no serving thread: with as many of them
// as the server serves requests at once, the status is still answered and a stream still opens;
// when the source streams, every one of them is answered.
TEST_F(WebServerThreads, PendingStartsHoldNoServingSlot) {
    state_.source = SourceType::vrtReceiver;
    state_.vrtConnectionState = TesmerConnectionState::connecting();
    auto server = makeServer(0, {}, 60s);
    ASSERT_TRUE(server->start());
    const auto port = server->port();
    const int starts = WebServerOptions{}.maxConnections;
    const std::size_t before = threadCount();
    const auto taken = state_.isPaused.changeCount();
    std::vector<std::future<std::string>> replies;
    for (int i = 0; i < starts; ++i)
        replies.push_back(std::async(std::launch::async, [port] { return request(port, startRequest(port), 60000ms); }));
    // Every start has been taken up by the main thread, and waits.
    ASSERT_TRUE(queue_.runUntil([&] { return state_.isPaused.changeCount() >= taken + starts; }, 20s));
    EXPECT_TRUE(queue_.runUntil([&] { return threadCount() == before + starts; }, 5s))
        << threadCount() - before - starts << " threads held besides the clients'";

    const std::string status = withClient([port] { return request(port, "GET /api/status HTTP/1.1\r\n" + hostHeader(port) + "\r\n"); });
    EXPECT_TRUE(status.starts_with("HTTP/1.1 200 OK")) << status;
    WsClient ws;
    EXPECT_TRUE(withClient([&] { return ws.open(port, "/ws/spectrum"); })) << ws.head;
    ws.fd.reset();

    state_.vrtConnectionState = TesmerConnectionState::streaming();
    for (auto& r : replies) {
        const std::string reply = withClient([&] { return r.get(); });
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK")) << reply;
        EXPECT_TRUE(reply.ends_with("{\"ok\":true}")) << reply;
    }
    server->stop();
}

// A client that leaves while its start waits is let go at once, not held until the wait ends.
TEST_F(WebServerThreads, AWaitingStartIsLetGoWhenItsClientLeaves) {
    state_.source = SourceType::vrtReceiver;
    state_.vrtConnectionState = TesmerConnectionState::connecting();
    auto server = makeServer(0, {}, 60s);
    ASSERT_TRUE(server->start());
    const auto port = server->port();
    const auto taken = state_.isPaused.changeCount();
    auto c = tcpConnect("127.0.0.1", port, 2000ms);
    ASSERT_TRUE(c.fd);
    ASSERT_TRUE(sendAll(c.fd.get(), startRequest(port), 2000ms).ok());
    ASSERT_TRUE(queue_.runUntil([&] { return state_.isPaused.changeCount() > taken; }, 20s));
    c.fd.reset();
    EXPECT_TRUE(queue_.runUntil([&] { return heldAfterPeerLeft(port) == 0; }, 10s)) << "the departed client's connection is still held";
    server->stop();
}

// A start asked for before the main thread runs its first frame (here it is busy for 3 s) waits
// for it as it waits for the source, and is answered with the outcome.
TEST_F(WebServerThreads, AStartBeforeTheFirstFrameIsAnsweredWithItsOutcome) {
    state_.source = SourceType::vrtReceiver;
    state_.vrtConnectionState = TesmerConnectionState::connecting();
    auto server = makeServer();
    ASSERT_TRUE(server->start());
    const auto port = server->port();
    auto reply = std::async(std::launch::async, [port] { return request(port, startRequest(port)); });
    std::this_thread::sleep_for(3s);  // no frame yet
    queue_.postAfter(100ms, [this] { state_.vrtConnectionState = TesmerConnectionState::streaming(); });
    const std::string answer = withClient([&] { return reply.get(); });
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
    EXPECT_TRUE(answer.ends_with("{\"ok\":true}")) << answer;
    server->stop();
}

// ---- Clients that half-close, threads that cannot be made -------------------------------------

// `text` sent, then the client's sending side shut (as nc -N and some scripts do); what comes
// back until the server closes, read with urgent data in line.
std::string halfClosedRequest(std::uint16_t port, const std::string& text) {
    auto c = tcpConnect("127.0.0.1", port, 2000ms);
    if (!c.fd) return {};
    // Urgent data, were any sent, would be read in line here: only the answer's bytes may come.
    const int inline_ = 1;
    ::setsockopt(c.fd.get(), SOL_SOCKET, SO_OOBINLINE, &inline_, sizeof inline_);
    sendAll(c.fd.get(), text, 2000ms);
    ::shutdown(c.fd.get(), SHUT_WR);
    std::string out;
    std::byte buf[4096];
    while (true) {
        const IoResult r = recvSome(c.fd.get(), buf, 10000ms);
        if (!r.ok() || r.bytes == 0) break;
        out.append(reinterpret_cast<const char*>(buf), r.bytes);
    }
    return out;
}

std::string postRequest(std::uint16_t port, const std::string& path, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\n" + hostHeader(port) + "Content-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Each control route reads its own member from the parsed object: at the top level, among any
// others, escapes decoded. A body without it, or with a value the route does not know, is
// refused with what the route takes and changes nothing (the bodies once taken by a search of
// the text, and an unknown action once answered 200 for nothing done).
TEST_F(WebServerThreads, ControlRoutesReadTheirMemberFromTheParsedObject) {
    state_.source = SourceType::testSignal;
    state_.demodMode = DemodMode::usb;
    auto server = makeServer();
    ASSERT_TRUE(server->start());
    const auto port = server->port();
    auto post = [&](const char* path, const std::string& body) {
        const std::string reply = withClient([&] { return request(port, postRequest(port, path, body)); });
        queue_.drain();
        return reply;
    };
    auto seen = [&] {
        return std::make_tuple(state_.centerFrequency.get(), state_.demodFrequency.get(), state_.demodMode.get(),
                                state_.isRunning.get(), state_.isPaused.get(), state_.spectrumRefLevel.get(), state_.span.get(),
                                state_.spectrumScalePerDiv.get());
    };
    const std::pair<const char*, const char*> refused[] = {
        {"/api/run", R"({"action":"st}art"})"},
        {"/api/run", R"({"x":{"action":"start"}})"},
        {"/api/run", R"({"x":"action","y":"start"})"},
        {"/api/run", R"({"action":"bogus"})"},
        {"/api/run", R"({"action":"pause","action":"start"})"},
        {"/api/run", R"({"action":1})"},
        {"/api/run", "{}"},
        {"/api/mode", R"({"mode":"}}W}F}M}}"})"},
        {"/api/mode", R"({"x":"mode","y":"WFM"})"},
        {"/api/freq", R"({"note":"frequency","f":7050000})"},
        {"/api/demod", R"({"x":{"frequency":7050000}})"},
        {"/api/gain", R"({"note":"refLevel","refLevel":"-20"})"},
        {"/api/span", R"({"span":[5000]})"},
        {"/api/scale", R"({"x":"scalePerDiv"})"},
    };
    const auto before = seen();
    for (const auto& [path, body] : refused) {
        SCOPED_TRACE(std::string(path) + " " + body);
        const std::string reply = post(path, body);
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request")) << reply;
        EXPECT_TRUE(reply.ends_with(controlRefusal(path))) << reply;
        EXPECT_EQ(seen(), before);
    }
    EXPECT_NE(post("/api/run", R"({"action":"st\u0061rt"})").find("{\"ok\":true}"), std::string::npos);
    EXPECT_TRUE(state_.isRunning.get()) << "an escaped action is read as it means";
    EXPECT_TRUE(post("/api/run", R"({"note":"x","action":"STOP"})").starts_with("HTTP/1.1 200 OK"));
    EXPECT_FALSE(state_.isRunning.get());
    EXPECT_NE(post("/api/run", R"({"action":"start","note":"x"})").find("{\"ok\":true}"), std::string::npos);
    EXPECT_TRUE(state_.isRunning.get()) << "the action before another member is read too";
    EXPECT_TRUE(post("/api/mode", R"({"x":1,"mode":"\u0077fm"})").starts_with("HTTP/1.1 200 OK"));
    EXPECT_EQ(state_.demodMode.get(), DemodMode::wfm);
    EXPECT_TRUE(post("/api/freq", R"({"frequency":7050000,"note":"frequency"})").starts_with("HTTP/1.1 200 OK"));
    EXPECT_EQ(state_.centerFrequency.get(), 7050000.0);
    server->stop();
}

// On a PlutoSDR (tuned from 70 MHz) the page cannot put the demodulator outside the band: a tune
// below the range takes both to the raised centre, a demodulator frequency outside the band
// stops at its edge, and a mode switched on after a connect raised the centre finds the
// demodulator in the band with it.
TEST_F(WebServerThreads, TheDemodulatorFromThePageStaysInsideTheBand) {
    struct Case {
        const char* path;
        const char* body;
        double centre, demod;
    };
    const Case cases[] = {
        {"/api/freq", "{\"frequency\":10200000}", 70e6, 70e6},
        {"/api/freq", "{\"frequency\":433500000}", 433.5e6, 433.5e6},
        {"/api/demod", "{\"frequency\":10200000}", 70e6, 69e6},
        {"/api/demod", "{\"frequency\":70300000}", 70e6, 70.3e6},
        {"/api/mode", "{\"mode\":\"AM\"}", 70e6, 70e6},
    };
    auto server = makeServer();
    ASSERT_TRUE(server->start());
    const auto port = server->port();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.body);
        // A stored centre of 10 MHz, the demodulator there and off, raised by the connect.
        state_.source = SourceType::testSignal;
        state_.sampleRate = 2e6;
        state_.span = 2e6;
        state_.demodMode = DemodMode::off;
        state_.centerFrequency = 10e6;
        state_.demodFrequency = 10e6;
        state_.source = SourceType::plutoSDR;
        state_.limitCenterFrequencyForConnect(SourceType::plutoSDR);
        const std::string reply = withClient([&] { return request(port, postRequest(port, c.path, c.body)); });
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK")) << reply;
        queue_.drain();
        EXPECT_EQ(state_.centerFrequency.get(), c.centre);
        EXPECT_EQ(state_.demodFrequency.get(), c.demod);
    }
    server->stop();
}

// A client's end after its whole request means it sends no more: the request is answered, also
// a start that waits for its source.
TEST_F(WebServerThreads, AClientThatHalfClosesAfterItsRequestIsAnswered) {
    state_.source = SourceType::vrtReceiver;
    auto server = makeServer(0, {}, 60s);
    ASSERT_TRUE(server->start());
    const auto port = server->port();
    struct Case {
        const char* name;
        std::string request;
        const char* body;
    };
    const Case cases[] = {
        {"status", "GET /api/status HTTP/1.1\r\n" + hostHeader(port) + "\r\n", "\"fftSize\":1024"},
        {"tune", postRequest(port, "/api/freq", "{\"frequency\":14200000}"), "{\"ok\":true}"},
        {"start", postRequest(port, "/api/run", "{\"action\":\"start\"}"), "{\"ok\":true}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A connect under way, which streams a little after the start is taken up.
        state_.vrtConnectionState = TesmerConnectionState::connecting();
        queue_.postAfter(300ms, [this] { state_.vrtConnectionState = TesmerConnectionState::streaming(); });
        const std::string reply = withClient([&] { return halfClosedRequest(port, c.request); });
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK")) << reply;
        EXPECT_NE(reply.find(c.body), std::string::npos) << reply;
    }
    queue_.drain();
    EXPECT_EQ(state_.centerFrequency.get(), 14200000.0);
    server->stop();
}

// Sets the refusal for the test's scope, lifted however it ends.
struct NoThreads {
    NoThreads() { refuseThreadsForTesting(true); }
    ~NoThreads() { refuseThreadsForTesting(false); }
};

// No thread can be made for a request: it is refused with 503 and the server runs on. A change
// of the run state needs no thread of its own and still goes through.
TEST_F(WebServerThreads, ARequestNoThreadCanBeMadeForIsRefusedAndTheServerRunsOn) {
    auto server = makeServer();
    ASSERT_TRUE(server->start());
    const auto port = server->port();
    const std::string status = "GET /api/status HTTP/1.1\r\n" + hostHeader(port) + "\r\n";
    {
        NoThreads refused;
        for (const std::string& text : {status, postRequest(port, "/api/freq", "{\"frequency\":7100000}")}) {
            const std::string reply = withClient([&] { return request(port, text); });
            EXPECT_TRUE(reply.starts_with("HTTP/1.1 503 Service Unavailable")) << reply;
        }
        state_.isPaused = false;
        const std::string pause = withClient([&] { return request(port, postRequest(port, "/api/run", "{\"action\":\"pause\"}")); });
        EXPECT_TRUE(pause.starts_with("HTTP/1.1 200 OK")) << pause;
        EXPECT_TRUE(queue_.runUntil([&] { return state_.isPaused.get(); }, 10s));
        WsClient ws;
        EXPECT_FALSE(withClient([&] { return ws.open(port, "/ws/spectrum"); })) << ws.head;
        EXPECT_TRUE(ws.head.starts_with("HTTP/1.1 503 Service Unavailable")) << ws.head;
    }
    EXPECT_NE(state_.centerFrequency.get(), 7100000.0) << "a refused change was applied";
    const std::string reply = withClient([&] { return request(port, status); });
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK")) << reply;
    EXPECT_TRUE(server->isRunning());
    server->stop();
}

// Without a thread to accept connections the server does not start, and says so.
TEST_F(WebServerThreads, AServerWithoutItsAcceptThreadDoesNotStart) {
    bmtest::LogCapture log;
    auto server = makeServer();
    {
        NoThreads refused;
        EXPECT_FALSE(server->start());
    }
    EXPECT_FALSE(server->isRunning());
    EXPECT_TRUE(log.contains("WebServer: ⚠️ not started: no thread could be made to accept connections"));
    EXPECT_EQ(engine_.webAudioRing, nullptr);
    ASSERT_TRUE(server->start());  // with threads to be had again, on the same object
    server->stop();
}

}  // namespace
}  // namespace bm
