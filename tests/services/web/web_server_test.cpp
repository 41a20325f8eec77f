// The server's threads against its main-queue hops, under ThreadSanitizer: this test's thread
// plays the main thread (it drains the queue), clients run on their own threads.
#include "demod/audio_ring_buffer.h"
#include "dsp/iq_ring_buffer.h"
#include "engine/display_engine.h"
#include "platform/defaults_store.h"
#include "platform/dispatch.h"
#include "platform/socket.h"
#include "services/web/web_server.h"
#include "state/app_state.h"
#include "support/program.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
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

    std::unique_ptr<WebServer> makeServer(std::uint16_t port = 0) {
        WebServerOptions o;
        o.port = port;
        o.resourceDir = dir_.path();
        o.receiveTimeout = 1000ms;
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

std::string request(std::uint16_t port, const std::string& text) {
    auto c = tcpConnect("127.0.0.1", port, 2000ms);
    if (!c.fd) return {};
    sendAll(c.fd.get(), text, 2000ms);
    std::string out;
    std::byte buf[4096];
    while (true) {
        const IoResult r = recvSome(c.fd.get(), buf, 10000ms);  // the server closes after its reply
        if (!r.ok()) break;
        out.append(reinterpret_cast<const char*>(buf), r.bytes);
    }
    return out;
}

// A WebSocket client that reads whole server frames.
struct WsClient {
    Fd fd;
    bool open(std::uint16_t port, const std::string& path) {
        auto c = tcpConnect("127.0.0.1", port, 2000ms);
        fd = std::move(c.fd);
        if (!fd) return false;
        sendAll(fd.get(), "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n", 2000ms);
        std::string head;
        std::byte b[1];
        while (head.find("\r\n\r\n") == std::string::npos) {
            if (!recvExact(fd.get(), b, 10000ms).ok()) return false;
            head += static_cast<char>(b[0]);
        }
        return head.starts_with("HTTP/1.1 101");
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
    const std::string status = withClient([port] { return request(port, "GET /api/status HTTP/1.1\r\n\r\n"); });
    EXPECT_NE(status.find("\"fftSize\":1024"), std::string::npos) << status;
    const std::string body = "{\"frequency\":14200000}";
    const std::string reply = withClient([&] {
        return request(port, "POST /api/freq HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body);
    });
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK")) << reply;
    queue_.drain();
    EXPECT_EQ(state_.centerFrequency.get(), 14200000.0);
    EXPECT_EQ(state_.tuningMode.get(), TuningMode::demod);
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

}  // namespace
}  // namespace bm
