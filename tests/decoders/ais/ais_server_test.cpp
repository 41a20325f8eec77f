// The AIVDM TCP feed on loopback: line format, counters, bind failure, slow and closed clients,
// the client cap and a stop that wakes the blocked accept.

#include "decoders/ais/ais_net_util.h"
#include "decoders/ais/ais_server.h"
#include "decoders/clients_that_left.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using bm::AISServer;

const std::string sentence = "!AIVDM,1,1,,B,177KQJ5000G?tO`K>RA1wUbN0TKH,0*5C";

// Waits until the server has counted `n` clients.
bool waitClients(const AISServer& s, int n) {
    return bmtest::waitFor([&] { return s.clientCount() == n; });
}

TEST(AisServer, SendsLinesToEveryClient) {
    bmtest::LogCapture log;
    AISServer server(0);
    server.broadcast(sentence);  // not running: nothing
    server.start();
    ASSERT_TRUE(server.isRunning());
    ASSERT_NE(server.port(), 0);
    EXPECT_TRUE(log.has("AISServer: listening on port " + std::to_string(server.port()) + " (AIVDM/NMEA over TCP)"));

    server.broadcast(sentence);  // no client: not counted
    EXPECT_EQ(server.sentencesPushed(), 0);

    bmtest::LineClient a(server.port()), b(server.port());
    ASSERT_TRUE(waitClients(server, 2));
    // The count is stored just before the line is logged.
    EXPECT_TRUE(bmtest::waitFor([&] { return log.has("AISServer: client connected (2 total)"); }));
    server.broadcast(sentence);
    server.broadcast("!AIVDM,1,1,,A,15M67FC000G?ufbE`FepT@3n00Sa,0*5F");
    EXPECT_EQ(a.readLine(), sentence);
    EXPECT_EQ(b.readLine(), sentence);
    EXPECT_EQ(a.readLine(), "!AIVDM,1,1,,A,15M67FC000G?ufbE`FepT@3n00Sa,0*5F");
    EXPECT_EQ(server.sentencesPushed(), 2);

    server.broadcast("!AIVDM caf\xc3\xa9");  // not ASCII: not sent
    server.broadcast(sentence);
    EXPECT_EQ(a.readLine(), sentence);

    server.stop();
    EXPECT_FALSE(server.isRunning());
    EXPECT_EQ(server.clientCount(), 0);
    EXPECT_EQ(server.sentencesPushed(), 0);
    EXPECT_TRUE(log.has("AISServer: stopped"));
    EXPECT_TRUE(a.closedByPeer());
}

TEST(AisServer, BusyPortLogsBindFailure) {
    bmtest::LogCapture log;
    AISServer first(0);
    first.start();
    ASSERT_TRUE(first.isRunning());
    AISServer second(first.port());
    second.start();
    EXPECT_FALSE(second.isRunning());
    EXPECT_TRUE(log.has("AISServer: bind() port " + std::to_string(first.port()) + " failed: errno 98"));
}

TEST(AisServer, ClosedClientDroppedOthersKeepReceiving) {
    bmtest::LogCapture log;
    AISServer server(0);
    server.start();
    bmtest::LineClient stays(server.port());
    auto gone = std::make_unique<bmtest::LineClient>(server.port());
    ASSERT_TRUE(waitClients(server, 2));
    gone.reset();
    // The first send after the peer closed may still succeed; the reset comes back soon after.
    // The accept thread removes it (its count is stored just before the line is logged).
    for (int i = 0; i < 200 && server.clientCount() == 2; ++i) {
        server.broadcast(sentence);
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(waitClients(server, 1));
    EXPECT_TRUE(bmtest::waitFor([&] { return log.has("AISServer: dropped 1 client(s), 1 remaining"); }));
    // The accept thread may notice the hang-up before the loop sent anything at all.
    server.broadcast(sentence);
    EXPECT_EQ(stays.readLine(), sentence);
}

TEST(AisServer, HangUpsFreeTheirSlotsWithoutAnyTraffic) {
    // More connect/close cycles than the cap, with no sentence sent: each closed client must be
    // noticed by itself, or the list fills with dead entries and new clients are refused. One that
    // resets is noticed at once. One that closes cleanly looks like a reader that only shut its
    // sending side (nothing may be sent into a reader's stream to ask) until its host lets the
    // connection go, a minute by default, here a second (TCP_LINGER2); then keepalive finds it.
    bmtest::LogCapture log;
    AISServer server(0);
    server.start();
    for (size_t i = 0; i < AISServer::maxClients + 8; ++i) {
        {
            bmtest::LineClient c(server.port());
            ASSERT_TRUE(waitClients(server, 1)) << "client " << i << " not taken";
            const linger abort{1, 0};
            ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
        ASSERT_TRUE(waitClients(server, 0)) << "client " << i << " not noticed gone";
    }
    for (int round = 0; round < 2; ++round) {
        {
            std::vector<std::unique_ptr<bmtest::LineClient>> clean;
            for (size_t i = 0; i < AISServer::maxClients; ++i) {
                clean.push_back(std::make_unique<bmtest::LineClient>(server.port()));
                const int seconds = 1;
                ::setsockopt(clean.back()->fd(), IPPROTO_TCP, TCP_LINGER2, &seconds, sizeof seconds);
            }
            ASSERT_TRUE(waitClients(server, static_cast<int>(AISServer::maxClients)));
        }
        ASSERT_TRUE(bmtest::waitFor([&] { return server.clientCount() == 0; }, std::chrono::seconds(60)))
            << server.clientCount();
    }
    EXPECT_FALSE(log.hasPrefix("AISServer: client refused"));
    bmtest::LineClient fresh(server.port());
    ASSERT_TRUE(waitClients(server, 1));
    server.broadcast(sentence);
    EXPECT_EQ(fresh.readLine(), sentence);
}

// 32 clients that connect and close on a quiet feed, whose host holds the closed connections
// for two minutes: a newcomer is not locked out meanwhile but takes the slot of the first of
// them, and gets exactly the feed's lines.
TEST(AisServer, ClientsThatLeftAQuietFeedDoNotLockNewcomersOut) {
    bmtest::LogCapture log;
    AISServer server(0);
    server.start();
    const auto taken = [&] { return log.count("AISServer: client connected ("); };
    ASSERT_TRUE(bmtest::feed::connectAndLeave(server.port(), AISServer::maxClients, taken));
    ASSERT_TRUE(waitClients(server, static_cast<int>(AISServer::maxClients))) << server.clientCount();
    const int fresh = bmtest::feed::connectUntilTaken(server.port(), taken);
    ASSERT_GE(fresh, 0) << log.all();
    EXPECT_EQ(log.count("AISServer: client limit (32) reached: closed the client that shut its sending side longest "
                        "ago and was sent nothing since, to make room"),
              1)
        << log.all();
    EXPECT_EQ(server.clientCount(), static_cast<int>(AISServer::maxClients));
    server.broadcast(sentence);
    server.stop();
    const bmtest::feed::Stream got = bmtest::feed::readToEnd(fresh, 4096, 0us);
    ::close(fresh);
    EXPECT_EQ(got.end, bmtest::feed::End::clean);
    EXPECT_EQ(std::string(got.bytes.begin(), got.bytes.end()), sentence + "\r\n");
}

TEST(AisServer, BroadcastsWhileClientsComeAndGoAndTheServerRestarts) {
    // A send must never race the close of its descriptor; ThreadSanitizer, which tracks
    // descriptors, checks this in the _tsan build.
    AISServer server(0);
    server.start();
    const uint16_t port = server.port();
    std::atomic<bool> done{false};
    std::thread sender([&] {
        while (!done.load()) server.broadcast(sentence);
    });
    for (int round = 0; round < 10; ++round) {
        auto a = std::make_unique<bmtest::LineClient>(port);
        bmtest::LineClient b(port);
        // Both are taken once each has been sent a line. Neither reads, so with lines pouring out
        // both are soon dropped: the count is 2 only for a moment, and a wait for it could miss it.
        for (const int fd : {a->fd(), b.fd()}) {
            pollfd p{fd, POLLIN, 0};
            EXPECT_EQ(::poll(&p, 1, 20000), 1) << "round " << round;
        }
        a.reset();
        std::this_thread::sleep_for(5ms);
        server.stop();
        server.start(port);
        ASSERT_TRUE(server.isRunning());
    }
    done = true;
    sender.join();
    server.stop();
}

TEST(AisServer, ClientThatStopsReadingIsDroppedWithoutBlocking) {
    AISServer server(0);
    server.start();
    bmtest::LineClient slow(server.port(), 4096);  // never reads
    bmtest::LineClient fast(server.port());
    ASSERT_TRUE(waitClients(server, 2));
    std::atomic<bool> done{false};
    std::atomic<int> fastLines{0};
    std::thread reader([&] {
        while (!done) {
            if (!fast.readLine(50ms).empty()) ++fastLines;
        }
    });
    int sent = 0;
    // Each broadcast returns at once; the slow client goes once its buffers are full. The fast
    // one is kept at most a few hundred lines behind, well inside its buffers however its
    // reader is scheduled, so only the slow one can fill up.
    constexpr int kAhead = 200;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (server.clientCount() == 2 && std::chrono::steady_clock::now() < until) {
        if (sent - fastLines.load() >= kAhead) {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        server.broadcast(sentence);
        if (++sent % 50 == 0) std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(server.clientCount(), 1);
    const int before = fastLines.load();
    server.broadcast(sentence);
    bmtest::waitFor([&] { return fastLines.load() != before; });
    done = true;
    reader.join();
    EXPECT_GT(fastLines.load(), before);
}

// A client that reads nothing is dropped once about its backlog limit is queued for it, not
// after the kernel has grown its send buffer to megabytes.
TEST(AisServer, SilentClientIsDroppedOnceAboutItsBacklogIsQueued) {
    AISServer server(0);
    server.start();
    bmtest::LineClient silent(server.port(), 2048);
    ASSERT_TRUE(waitClients(server, 1));
    const std::size_t line = sentence.size() + 2;
    std::size_t sent = 0;
    while (server.clientCount() == 1 && sent < (64u << 20)) {
        server.broadcast(sentence);
        sent += line;
    }
    EXPECT_EQ(server.clientCount(), 0);
    EXPECT_LT(sent, 6 * AISServer::backlogLimitBytes);
    server.stop();
}

TEST(AisServer, CapsClients) {
    bmtest::LogCapture log;
    AISServer server(0);
    server.start();
    std::vector<std::unique_ptr<bmtest::LineClient>> clients;
    for (size_t i = 0; i < AISServer::maxClients; ++i) clients.push_back(std::make_unique<bmtest::LineClient>(server.port()));
    ASSERT_TRUE(waitClients(server, static_cast<int>(AISServer::maxClients)));
    // A client that comes back again and again is refused each time and said once a minute.
    for (int attempt = 0; attempt < 3; ++attempt) {
        bmtest::LineClient extra(server.port());
        EXPECT_TRUE(extra.closedByPeer()) << attempt;
    }
    EXPECT_EQ(server.clientCount(), static_cast<int>(AISServer::maxClients));
    EXPECT_EQ(log.count("AISServer: client refused"), 1) << log.all();
    server.broadcast(sentence);
    EXPECT_EQ(clients.back()->readLine(), sentence);
}

TEST(AisServer, StopWakesAcceptAndRestarts) {
    AISServer server(0);
    server.start();
    const uint16_t port = server.port();
    std::this_thread::sleep_for(20ms);  // let the accept thread block
    server.stop();                      // returns only after the thread joined
    EXPECT_FALSE(bmtest::LineClient(port).connected());
    server.start(port);
    ASSERT_TRUE(server.isRunning());
    bmtest::LineClient c(port);
    EXPECT_TRUE(c.connected());
    ASSERT_TRUE(waitClients(server, 1));
    server.start();  // already running: nothing happens
    EXPECT_EQ(server.clientCount(), 1);
}

}  // namespace
