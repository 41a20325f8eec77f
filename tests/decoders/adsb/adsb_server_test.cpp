// Beast feed: frame bytes and escaping, a loopback client, removal of dead clients, the client
// cap, bind failures and stop.
#include "decoders/adsb/adsb_server.h"
#include "support/log_capture.h"

#include "beast_client.h"
#include "decoders/clients_that_left.h"

#include "platform/log.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bm {
namespace {

using bmtest::LogCapture;

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using beasttest::connectTo;
using beasttest::readSome;
using beasttest::waitFor;

// Undoes the 0x1A doubling of one frame; checks the escape and type bytes.
std::vector<uint8_t> unescape(const std::vector<uint8_t>& frame) {
    std::vector<uint8_t> body;
    EXPECT_GE(frame.size(), 2u);
    EXPECT_EQ(frame[0], 0x1A);
    for (size_t k = 2; k < frame.size(); ++k) {
        body.push_back(frame[k]);
        if (frame[k] == 0x1A) {
            EXPECT_LT(k + 1, frame.size());
            EXPECT_EQ(frame[k + 1], 0x1A) << "lone 0x1A at " << k;
            ++k;
        }
    }
    return body;
}

// Splits a Beast byte stream into unescaped frame bodies (timestamp, signal, data) of type '3'.
std::vector<std::vector<uint8_t>> splitFrames(const std::vector<uint8_t>& stream) {
    std::vector<std::vector<uint8_t>> frames;
    size_t k = 0;
    while (k + 2 <= stream.size()) {
        EXPECT_EQ(stream[k], 0x1A);
        EXPECT_EQ(stream[k + 1], 0x33);
        k += 2;
        std::vector<uint8_t> body;
        while (body.size() < 6 + 1 + 14 && k < stream.size()) {
            body.push_back(stream[k]);
            if (stream[k] == 0x1A) ++k;  // the doubled escape
            ++k;
        }
        frames.push_back(body);
    }
    return frames;
}

const std::vector<uint8_t> kIdent = {0x8D, 0x48, 0x40, 0xD6, 0x20, 0x2C, 0xC3,
                                     0x71, 0xC3, 0x2C, 0xE0, 0x57, 0x60, 0x98};

TEST(ADSBServer, FrameEscapesEvery1AAfterTheType) {
    std::vector<uint8_t> data = kIdent;
    data[2] = 0x1A;
    data[13] = 0x1A;
    const auto frame = ADSBServer::buildFrame(data, 112, 0x1A, 0x1A00001A1A05ull);
    const std::vector<uint8_t> expected = {
        0x1A, 0x33,                                                  // escape, type '3'
        0x1A, 0x1A, 0x00, 0x00, 0x1A, 0x1A, 0x1A, 0x1A, 0x05,        // timestamp
        0x1A, 0x1A,                                                  // signal
        0x8D, 0x48, 0x1A, 0x1A, 0xD6, 0x20, 0x2C, 0xC3, 0x71, 0xC3, 0x2C, 0xE0, 0x57, 0x60, 0x1A, 0x1A};
    EXPECT_THAT(frame, ElementsAreArray(expected));
    // The worst case fits in 2 + 2 * 21 bytes.
    EXPECT_EQ(ADSBServer::buildFrame(std::vector<uint8_t>(14, 0x1A), 112, 0x1A, 0x1A1A1A1A1A1Aull).size(), 44u);
}

TEST(ADSBServer, ShortArrayIsPaddedAndShortFramesUseType2) {
    const std::vector<uint8_t> eleven(kIdent.begin(), kIdent.begin() + 11);
    auto frame = ADSBServer::buildFrame(eleven, 112, 7, 1);
    ASSERT_EQ(frame.size(), 23u);
    EXPECT_THAT(std::vector<uint8_t>(frame.end() - 3, frame.end()), ElementsAreArray({0, 0, 0}));
    auto shortFrame = ADSBServer::buildFrame(kIdent, 56, 7, 1);
    EXPECT_EQ(shortFrame[1], 0x32);
    EXPECT_EQ(shortFrame.size(), 2u + 6 + 1 + 7);
}

TEST(ADSBServer, ClientReceivesFramesWithUptimeTimestamp) {
    LogCapture log;
    ADSBServer server(0);
    server.pushFrame(kIdent, 112, 50);
    EXPECT_EQ(server.framesPushed(), 0);  // not running, no clients
    server.start();
    ASSERT_TRUE(server.running());
    ASSERT_NE(server.port(), 0);
    EXPECT_EQ(log.count("ADSBServer: Listening on port " + std::to_string(server.port())), 1);

    server.pushFrame(kIdent, 112, 50);
    EXPECT_EQ(server.framesPushed(), 0);  // nobody to send to

    const int fd = connectTo(server.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(waitFor([&] { return log.count("ADSBServer: Client connected from 127.0.0.1 (total: 1)") == 1; }));
    EXPECT_EQ(server.clientCount(), 1);

    const uint64_t before = ADSBServer::timestampNow();
    server.pushFrame(kIdent, 112, 0x1A);
    const uint64_t after = ADSBServer::timestampNow();
    EXPECT_EQ(server.framesPushed(), 1);
    const auto raw = readSome(fd, 2 + 6 + 2 + 14);
    ASSERT_GE(raw.size(), 2u);
    EXPECT_EQ(raw[1], 0x33);
    const auto body = unescape(raw);
    ASSERT_EQ(body.size(), 6u + 1 + 14);
    uint64_t ts = 0;
    for (int k = 0; k < 6; ++k) ts = (ts << 8) | body[k];
    EXPECT_GE(ts, before);
    EXPECT_LE(ts, after);
    EXPECT_EQ(body[6], 0x1A);
    EXPECT_THAT(std::vector<uint8_t>(body.begin() + 7, body.end()), ElementsAreArray(kIdent));

    server.stop();
    EXPECT_FALSE(server.running());
    EXPECT_EQ(server.clientCount(), 0);
    EXPECT_EQ(server.framesPushed(), 0);
    EXPECT_EQ(log.count("ADSBServer: Stopped"), 1);
    // The client sees the end of the stream.
    uint8_t b;
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1);
    EXPECT_EQ(::recv(fd, &b, 1, 0), 0);
    ::close(fd);
    server.stop();  // a second stop does nothing
    EXPECT_EQ(log.count("ADSBServer: Stopped"), 1);
}

TEST(ADSBServer, ClosedClientIsRemovedAndTheOtherKeepsReceiving) {
    LogCapture log;
    ADSBServer server(0);
    server.start();
    const int keep = connectTo(server.port());
    const int gone = connectTo(server.port());
    ASSERT_TRUE(waitFor([&] { return server.clientCount() == 2; }));
    ::close(gone);
    // The first send after the peer closed may still succeed; the reset fails a later one. The
    // accept thread removes it (its count is stored just before the line is logged).
    int pushes = 0;
    while (server.clientCount() == 2 && pushes < 200) {
        server.pushFrame(kIdent, 112, 9);
        ++pushes;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(waitFor([&] {
        return server.clientCount() == 1 && log.count("ADSBServer: Removed 1 disconnected client(s), 1 remaining") == 1;
    })) << server.clientCount();
    EXPECT_EQ(server.clientCount(), 1);
    EXPECT_EQ(log.count("ADSBServer: Removed 1 disconnected client(s), 1 remaining"), 1);
    // Each frame is 23 bytes, more when the timestamp holds a 0x1A.
    const auto got = readSome(keep, static_cast<size_t>(pushes) * 23);
    std::vector<uint8_t> all = got;
    for (int tries = 0; tries < 20 && splitFrames(all).size() < static_cast<size_t>(pushes); ++tries) {
        const auto more = readSome(keep, 1, 100);
        all.insert(all.end(), more.begin(), more.end());
    }
    const auto frames = splitFrames(all);
    ASSERT_EQ(frames.size(), static_cast<size_t>(pushes));
    for (const auto& f : frames) EXPECT_THAT(std::vector<uint8_t>(f.begin() + 7, f.end()), ElementsAreArray(kIdent));
    ::close(keep);
    server.stop();
}

TEST(ADSBServer, HangUpsFreeTheirSlotsWithoutAnyTraffic) {
    // More connect/close cycles than the cap, with no frame sent: each closed client must be
    // noticed by itself, or the list fills with dead entries and new clients are refused. One that
    // resets is noticed at once. One that closes cleanly looks like a reader that only shut its
    // sending side (nothing may be sent into a reader's stream to ask) until its host lets the
    // connection go, a minute by default, here a second (TCP_LINGER2); then keepalive finds it.
    LogCapture log;
    ADSBServer server(0);
    server.start();
    int taken = 0;
    auto take = [&] {
        const int fd = connectTo(server.port());
        if (fd >= 0 && !waitFor([&] { return log.count("(total: ") > taken; })) ADD_FAILURE() << "client " << taken << " not taken";
        ++taken;
        return fd;
    };
    for (int i = 0; i < ADSBServer::maxClients + 16; ++i) {
        const int fd = take();
        ASSERT_GE(fd, 0);
        const linger abort{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(fd);
    }
    ASSERT_TRUE(waitFor([&] { return server.clientCount() == 0; })) << server.clientCount();
    for (int round = 0; round < 2; ++round) {
        std::vector<int> clean;
        for (int i = 0; i < ADSBServer::maxClients; ++i) clean.push_back(take());
        for (const int fd : clean) {
            const int seconds = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_LINGER2, &seconds, sizeof seconds);
            ::close(fd);
        }
        ASSERT_TRUE(waitFor([&] { return server.clientCount() == 0; }, 60000)) << server.clientCount();
    }
    EXPECT_EQ(log.count("Client limit"), 0);
    const int fresh = connectTo(server.port());
    ASSERT_TRUE(waitFor([&] { return server.clientCount() == 1; }));
    server.pushFrame(kIdent, 112, 9);
    EXPECT_EQ(splitFrames(readSome(fresh, 23)).size(), 1u);
    ::close(fresh);
    server.stop();
}

// 64 clients that connect and close on a quiet feed, whose host holds the closed connections
// for two minutes: a newcomer is not locked out meanwhile but takes the slot of the first of
// them, and gets exactly the feed's frames.
TEST(ADSBServer, ClientsThatLeftAQuietFeedDoNotLockNewcomersOut) {
    LogCapture log;
    ADSBServer server(0);
    server.start();
    const auto taken = [&] { return log.count("(total: "); };
    ASSERT_TRUE(bmtest::feed::connectAndLeave(server.port(), ADSBServer::maxClients, taken));
    ASSERT_TRUE(waitFor([&] { return server.clientCount() == ADSBServer::maxClients; })) << server.clientCount();
    const int fresh = bmtest::feed::connectUntilTaken(server.port(), taken);
    ASSERT_GE(fresh, 0) << log.all();
    EXPECT_EQ(log.count("ADSBServer: Client limit (64) reached — closed the client that shut its sending side longest "
                        "ago and was sent nothing since, to make room"),
              1)
        << log.all();
    EXPECT_EQ(server.clientCount(), ADSBServer::maxClients);
    server.pushFrame(kIdent, 112, 9);
    std::vector<uint8_t> got = readSome(fresh, 23);
    const std::vector<uint8_t> more = readSome(fresh, 1, 500);  // a doubled 0x1A, and nothing else
    got.insert(got.end(), more.begin(), more.end());
    const auto frames = splitFrames(got);
    ASSERT_EQ(frames.size(), 1u);
    uint64_t timestamp = 0;
    for (int k = 0; k < 6; ++k) timestamp = timestamp << 8 | frames[0][static_cast<size_t>(k)];
    EXPECT_EQ(got, ADSBServer::buildFrame(kIdent, 112, 9, timestamp));
    ::close(fresh);
    server.stop();
}

TEST(ADSBServer, FramesWhileClientsComeAndGoAndTheServerRestarts) {
    // Frames pushed from another thread while clients close and the server stops and starts:
    // a send must never race the close of its descriptor (whose number the system may hand out
    // again at once). ThreadSanitizer, which tracks descriptors, checks this in the _tsan build.
    ADSBServer server(0);
    server.start();
    const uint16_t port = server.port();
    std::atomic<bool> done{false};
    std::thread pusher([&] {
        while (!done.load()) server.pushFrame(kIdent, 112, 9);
    });
    for (int round = 0; round < 10; ++round) {
        const int a = connectTo(port), b = connectTo(port);
        waitFor([&] { return server.clientCount() == 2; }, 500);
        ::close(a);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        server.stop();
        server.start(port);
        ASSERT_TRUE(server.running());
        ::close(b);
    }
    done = true;
    pusher.join();
    server.stop();
}

TEST(ADSBServer, ClientCapIsReportedOnce) {
    LogCapture log;
    ADSBServer server(0);
    server.start();
    std::vector<int> fds;
    // One at a time: the listen backlog is small.
    for (int i = 0; i < ADSBServer::maxClients; ++i) {
        fds.push_back(connectTo(server.port()));
        ASSERT_TRUE(waitFor([&] { return server.clientCount() == i + 1; }));
    }
    // Three more: each is closed at once; the limit is logged once.
    for (int i = 0; i < 3; ++i) {
        const int extra = connectTo(server.port());
        ASSERT_GE(extra, 0);
        uint8_t b;
        pollfd p{extra, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 20000), 1);
        EXPECT_LE(::recv(extra, &b, 1, 0), 0);
        ::close(extra);
    }
    EXPECT_EQ(server.clientCount(), ADSBServer::maxClients);
    EXPECT_EQ(log.count("ADSBServer: Client limit (64) reached — refusing new connections"), 1);
    for (int fd : fds) ::close(fd);
    server.stop();
}

// Out of descriptors, accept fails every 100 ms until one frees up: said once, not ten times a
// second, and the pending client is taken as soon as it can be.
TEST(ADSBServer, AcceptErrorIsReportedOnceUntilItClears) {
    LogCapture log;
    ADSBServer server(0);
    server.start();
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(client, 0);
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    // No descriptor above the highest one open now: the next accept fails with EMFILE.
    const int probe = ::dup(0);
    ASSERT_GE(probe, 0);
    ::close(probe);
    rlimit tight = original;
    tight.rlim_cur = static_cast<rlim_t>(probe);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server.port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int connected = ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // The first failure, then a few of the 100 ms retries, before a descriptor frees up.
    const bool failed = waitFor([&] { return log.count("ADSBServer: accept() failed: " + std::to_string(EMFILE)) > 0; });
    std::this_thread::sleep_for(std::chrono::milliseconds(450));
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
    ASSERT_EQ(connected, 0);
    ASSERT_TRUE(failed);
    EXPECT_EQ(log.count("ADSBServer: accept() failed: " + std::to_string(EMFILE)), 1);
    EXPECT_TRUE(waitFor([&] { return log.count("ADSBServer: Client connected from 127.0.0.1 (total: 1)") == 1; }));
    ::close(client);
    server.stop();
}

TEST(ADSBServer, PortInUseLeavesServerStopped) {
    LogCapture log;
    ADSBServer first(0);
    first.start();
    ASSERT_TRUE(first.running());
    ADSBServer second(0);
    second.start(first.port());
    EXPECT_FALSE(second.running());
    EXPECT_EQ(log.count("ADSBServer: bind() port " + std::to_string(first.port()) + " failed: " +
                        std::to_string(EADDRINUSE)),
              1);
    second.stop();
    EXPECT_EQ(log.count("ADSBServer: Stopped"), 0);
    first.stop();
    // A stopped server starts again.
    first.start(0);
    EXPECT_TRUE(first.running());
}

TEST(ADSBServer, StopWakesABlockedAcceptPromptly) {
    LogCapture log;
    for (int round = 0; round < 20; ++round) {
        ADSBServer server(0);
        server.start();
        ASSERT_TRUE(server.running());
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 3));
        const auto t0 = std::chrono::steady_clock::now();
        server.stop();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    }
}

}  // namespace
}  // namespace bm
