// The ZMTP publisher against libzmq (python3-zmq) subscribers on loopback and raw-socket peers:
// message layout and samples, subscriber count up and down, refused greetings and oversized
// handshake frames, stalled handshakes that hold up nobody, the subscriber cap, a slow reader
// dropped at the backlog cap while a fast one keeps receiving, one that never reads dropped near
// the cap, one that keeps sending left unread, a normal close told from a drop, occupied ports
// and failed thread creation.
#include "services/forward/iq_zmq_publisher.h"

#include "dsp/iq_ring_buffer.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "support/log_capture.h"
#include "support/program.h"
#include "services/forward/forward_fixtures.h"
#include "services/forward/peer.h"

#include <gtest/gtest.h>

#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>

namespace bm {
namespace {

using bmtest::be;
using bmtest::Bytes;
using namespace std::chrono_literals;

constexpr int kSamples = IQZMQPublisher::samplesPerPacket;

in_addr loopback() { return in_addr{htonl(INADDR_LOOPBACK)}; }

// A python3-zmq SUB socket taking `messages` messages; with `progress` it prints its count
// after each one.
struct ZmqPeer {
    bmtest::TempDir dir;
    std::string dump = dir.path() + "/messages.bin";
    bmtest::RunningPeer peer;
    ZmqPeer(std::uint16_t port, int messages, bool progress = false)
        : peer({"/usr/bin/python3", bmtest::forwardPeerPath("zmq_sub.py"), std::to_string(port),
                std::to_string(messages), dump, progress ? "progress" : ""}) {
        EXPECT_EQ(peer.readLine(30s), "connected") << peer.rest();
    }
    std::vector<std::vector<Bytes>> finish() {
        EXPECT_TRUE(peer.exited(25s));
        EXPECT_EQ(peer.exitCode(), 0) << peer.rest();
        return bmtest::readMessages(dump);
    }
};

// Writes the sample pattern into the ring, one packet's worth at a time.
struct Feeder {
    std::shared_ptr<IQRingBuffer> ring = std::make_shared<IQRingBuffer>(1 << 22);
    std::int64_t at = 0;  // 16-bit values written
    void packets(int n) {
        for (int i = 0; i < n; ++i) {
            const auto v = bmtest::pattern(at, 2 * kSamples);
            ring->writeIQ(v.data(), 2 * kSamples);
            at += 2 * kSamples;
        }
    }
};

// A ZMTP peer on a raw socket: greeting, then the READY frame, as a SUB would send them; it
// greets with ZMTP 3.`minor`.
Fd rawSubscriber(std::uint16_t port, bool completeHandshake, int receiveBuffer = 0, std::uint8_t minor = 1) {
    Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
    if (receiveBuffer > 0) ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    const sockaddr_in addr = makeAddress(loopback(), port);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return {};
    if (!completeHandshake) return fd;
    std::uint8_t greeting[64] = {0xFF, 0, 0, 0, 0, 0, 0, 0, 1, 0x7F, 3, minor, 'N', 'U', 'L', 'L'};
    sendAll(fd.get(), std::as_bytes(std::span(greeting)), 2s);
    const std::uint8_t ready[] = {0x04, 25, 5, 'R', 'E', 'A', 'D', 'Y', 11, 'S', 'o', 'c', 'k', 'e', 't', '-', 'T',
                                  'y', 'p', 'e', 0, 0, 0, 3, 'S', 'U', 'B'};
    sendAll(fd.get(), std::as_bytes(std::span(ready)), 2s);
    return fd;
}

TEST(ZmqPublisher, LibzmqSubscriberGetsWholePacketsWithTheRingsSamples) {
    Feeder feed;
    IQZMQPublisher pub;
    ASSERT_TRUE(pub.start(*feed.ring, 0));
    ZmqPeer sub(pub.port(), 3);
    ASSERT_TRUE(bmtest::waitUntil([&] { return pub.subscriberCount() == 1; }));
    const auto before = std::time(nullptr);
    feed.packets(3);
    auto msgs = sub.finish();
    const auto after = std::time(nullptr);
    ASSERT_EQ(msgs.size(), 3u);
    for (std::size_t m = 0; m < msgs.size(); ++m) {
        ASSERT_EQ(msgs[m].size(), 1u) << "one frame, no topic";
        const Bytes& p = msgs[m][0];
        ASSERT_EQ(p.size(), 40028u);
        EXPECT_EQ(be(p, 0, 4), 0x18E02717u | (m << 16));
        EXPECT_EQ(be(p, 4, 4), 0u);
        EXPECT_EQ(be(p, 8, 8), 0x00FF545400000000u);
        EXPECT_GE(be(p, 16, 4), static_cast<std::uint64_t>(before) & 0xFFFFFFFF);
        EXPECT_LE(be(p, 16, 4), static_cast<std::uint64_t>(after) & 0xFFFFFFFF);
        EXPECT_LT(be(p, 20, 8), 1000000000000u);
        const auto want = bmtest::pattern(static_cast<std::int64_t>(m) * 2 * kSamples, 2 * kSamples);
        EXPECT_EQ(std::memcmp(p.data() + 28, want.data(), want.size() * 2), 0) << "message " << m;
    }
    EXPECT_GE(pub.packetCount(), 3);
    pub.stop();
    EXPECT_EQ(pub.subscriberCount(), 0);
    EXPECT_EQ(pub.packetCount(), 0);
    EXPECT_EQ(pub.byteCount(), 0);
}

TEST(ZmqPublisher, SubscriberCountRisesAndFalls) {
    bmtest::LogCapture log;
    Feeder feed;
    IQZMQPublisher pub;
    ASSERT_TRUE(pub.start(*feed.ring, 0));
    feed.packets(2);  // no subscriber: built all the same
    ASSERT_TRUE(bmtest::waitUntil([&] { return pub.packetCount() == 2; }));
    {
        ZmqPeer a(pub.port(), 1);
        ZmqPeer b(pub.port(), 1);
        ASSERT_TRUE(bmtest::waitUntil([&] { return pub.subscriberCount() == 2; })) << log.all();
        // The count is stored just before the line is logged.
        EXPECT_TRUE(bmtest::waitUntil([&] { return log.contains("IQZMQPublisher: subscriber connected (2 total)"); }))
            << log.all();
        feed.packets(1);
        a.finish();
        b.finish();
    }
    // Gone peers are noticed when a send to them fails.
    ASSERT_TRUE(bmtest::waitUntil([&] {
        feed.packets(1);
        std::this_thread::sleep_for(5ms);
        return pub.subscriberCount() == 0;
    })) << log.all();
    EXPECT_TRUE(bmtest::waitUntil([&] { return log.contains("subscriber(s) disconnected, 0 left"); })) << log.all();
    EXPECT_GE(pub.byteCount(), 2 * 40037) << "one whole message to each";
    pub.stop();
}

// A subscriber that read everything and then closed is no slow one, whether samples were flowing
// when it left or not. While none flow, its clean close looks like a reader that only shut its
// sending side, and the PING the publisher then sends it is answered with a reset.
TEST(ZmqPublisher, NormalCloseIsLoggedApartFromADrop) {
    for (const bool flowing : {true, false}) {
        SCOPED_TRACE(flowing ? "samples flowing" : "idle");
        bmtest::LogCapture log;
        Feeder feed;
        IQZMQPublisher pub;
        ASSERT_TRUE(pub.start(*feed.ring, 0));
        {
            ZmqPeer sub(pub.port(), 2);
            ASSERT_TRUE(bmtest::waitUntil([&] { return pub.subscriberCount() == 1; })) << log.all();
            feed.packets(2);
            EXPECT_EQ(sub.finish().size(), 2u);
        }
        int finTimeout = 60;
        std::ifstream("/proc/sys/net/ipv4/tcp_fin_timeout") >> finTimeout;
        const auto bound = std::chrono::seconds(finTimeout) + halfClosedPeerIdle +
                           halfClosedPeerInterval * halfClosedPeerProbes + std::chrono::seconds(30);
        ASSERT_TRUE(bmtest::waitUntil(
            [&] {
                if (flowing) feed.packets(1);
                std::this_thread::sleep_for(5ms);
                return pub.subscriberCount() == 0;
            },
            std::chrono::duration_cast<std::chrono::milliseconds>(bound)))
            << log.all();
        EXPECT_TRUE(log.contains("IQZMQPublisher: 1 subscriber(s) disconnected, 0 left")) << log.all();
        EXPECT_FALSE(log.contains("slow subscriber")) << log.all();
        pub.stop();
    }
}

// Connections that never send their greeting, more of them than handshakes run at once: a
// libzmq subscriber that comes after them is served at once, not after their deadline.
TEST(ZmqPublisher, StalledHandshakesNeverHoldUpAGoodSubscriber) {
    for (const std::size_t stalled : {std::size_t{16}, IQZMQPublisher::maxHandshakes + 8}) {
        SCOPED_TRACE(stalled);
        bmtest::LogCapture log;
        Feeder feed;
        IQZMQPublisher::Options options;
        options.handshakeDeadline = 10min;  // far beyond every wait below
        IQZMQPublisher pub(options);
        ASSERT_TRUE(pub.start(*feed.ring, 0));
        std::vector<Fd> hung;
        for (std::size_t i = 0; i < stalled; ++i) {
            auto c = tcpConnect(loopback(), pub.port(), 10s);
            ASSERT_TRUE(c.fd) << i << ": " << c.error;
            // Our greeting shows the publisher took this one up before the next.
            std::byte greeting[64];
            ASSERT_TRUE(recvExact(c.fd.get(), greeting, 10s).ok()) << i;
            hung.push_back(std::move(c.fd));
        }
        ZmqPeer good(pub.port(), 1);
        ASSERT_TRUE(bmtest::waitUntil([&] { return pub.subscriberCount() == 1; }, 20s)) << log.all();
        feed.packets(1);
        EXPECT_EQ(good.finish().size(), 1u);
        pub.stop();
    }
}

// 64 subscribers are served; the 65th is closed before any greeting and said so in one line,
// however often it comes back; a place that comes free is taken again.
TEST(ZmqPublisher, SubscribersPastTheCapAreRefusedWithALogLine) {
    bmtest::LogCapture log;
    Feeder feed;
    IQZMQPublisher pub;
    ASSERT_TRUE(pub.start(*feed.ring, 0));
    constexpr auto kCap = IQZMQPublisher::maxSubscribers;
    std::vector<Fd> subs;
    for (std::size_t i = 0; i < kCap; ++i) {
        subs.push_back(rawSubscriber(pub.port(), true));
        ASSERT_TRUE(subs.back()) << i;
    }
    ASSERT_TRUE(bmtest::waitUntil([&] { return pub.subscriberCount() == static_cast<std::int64_t>(kCap); }))
        << log.all();
    auto refusedAtOnce = [&] {
        Fd extra = rawSubscriber(pub.port(), false);
        std::byte buf[64];
        const IoResult r = recvSome(extra.get(), buf, 20s);
        return r.status == IoStatus::closed;  // no greeting: closed straight away
    };
    for (int attempt = 0; attempt < 3; ++attempt) EXPECT_TRUE(refusedAtOnce()) << attempt;
    EXPECT_TRUE(log.contains("IQZMQPublisher: ⚠️ subscriber refused: 64 already connected")) << log.all();
    const std::string all = log.all();
    std::size_t lines = 0;
    for (std::size_t at = all.find("refused"); at != std::string::npos; at = all.find("refused", at + 1)) ++lines;
    EXPECT_EQ(lines, 1u) << "one line a minute, not one per attempt\n" << all;
    EXPECT_EQ(pub.subscriberCount(), static_cast<std::int64_t>(kCap));

    subs.pop_back();  // one leaves: noticed while idle
    ASSERT_TRUE(bmtest::waitUntil([&] { return pub.subscriberCount() == static_cast<std::int64_t>(kCap) - 1; }))
        << log.all();
    ZmqPeer late(pub.port(), 1);
    ASSERT_TRUE(bmtest::waitUntil([&] { return pub.subscriberCount() == static_cast<std::int64_t>(kCap); }))
        << log.all();
    feed.packets(1);
    EXPECT_EQ(late.finish().size(), 1u);
    pub.stop();
}

// 64 subscribers that complete the handshake, read what they are sent and close while no
// samples flow, their host holding the closed connections for two minutes (answering keepalive):
// those that spoke ZMTP 3.1 answer the PING the publisher then sends with a reset and leave;
// those that spoke 3.0, which has no PING, are in doubt until a newcomer takes the place of the
// first of them. Either way a libzmq subscriber that comes next is served.
TEST(ZmqPublisher, SubscribersThatLeftAQuietFeedDoNotLockNewcomersOut) {
    for (const std::uint8_t minor : {1, 0}) {
        SCOPED_TRACE(minor == 1 ? "ZMTP 3.1" : "ZMTP 3.0");
        bmtest::LogCapture log;
        Feeder feed;
        IQZMQPublisher pub;
        ASSERT_TRUE(pub.start(*feed.ring, 0));
        constexpr auto kCap = static_cast<std::int64_t>(IQZMQPublisher::maxSubscribers);
        for (std::int64_t i = 0; i < kCap; ++i) {
            Fd sub = rawSubscriber(pub.port(), true, 0, minor);
            ASSERT_TRUE(sub) << i;
            ASSERT_TRUE(bmtest::waitUntil([&] { return log.count("subscriber connected") == i + 1; })) << i << "\n"
                                                                                                     << log.all();
            std::byte greetingAndReady[64 + 27];  // read, so that its close is no reset
            ASSERT_TRUE(recvExact(sub.get(), greetingAndReady, 10s).ok()) << i;
            const int hold = 120;
            ::setsockopt(sub.get(), IPPROTO_TCP, TCP_LINGER2, &hold, sizeof hold);
        }
        if (minor == 1) {
            EXPECT_TRUE(bmtest::waitUntil([&] { return pub.subscriberCount() == 0; }, 60s)) << log.all();
        } else {
            EXPECT_EQ(pub.subscriberCount(), kCap);
        }
        ZmqPeer late(pub.port(), 1);
        ASSERT_TRUE(bmtest::waitUntil([&] { return log.count("subscriber connected") == kCap + 1; }, 60s))
            << log.all();
        EXPECT_EQ(log.contains("IQZMQPublisher: 64 subscribers: closed the one that shut its sending side longest "
                               "ago and was sent nothing since, to make room"),
                  minor == 0)
            << log.all();
        feed.packets(1);
        EXPECT_EQ(late.finish().size(), 1u);
        pub.stop();
    }
}

TEST(ZmqPublisher, SubscribersAreWatchedForHangUpsAfterTheRingIsReleased) {
    bmtest::LogCapture log;
    Feeder feed;
    IQZMQPublisher pub;
    ASSERT_TRUE(pub.start(*feed.ring, 0));
    Fd sub = rawSubscriber(pub.port(), true);
    ASSERT_TRUE(bmtest::waitUntil([&] { return pub.subscriberCount() == 1; })) << log.all();
    feed.ring.reset();  // the source that owned it is gone
    sub.reset();
    EXPECT_TRUE(bmtest::waitUntil([&] { return pub.subscriberCount() == 0; })) << log.all();
    pub.stop();
}

// The frames a subscriber finds after the greeting and READY: PING commands (ZMTP 3.1: no
// time-to-live, no context) and messages; `bad` at anything else, `end` after the last whole one.
struct ZmtpFrames {
    int pings = 0, messages = 0;
    bool bad = false;
    std::size_t end = 0;
};
ZmtpFrames zmtpFrames(const Bytes& got, std::size_t at) {
    const Bytes ping{0x04, 7, 4, 'P', 'I', 'N', 'G', 0, 0};
    ZmtpFrames f;
    for (; at < got.size() && !f.bad; f.end = at) {
        const bool isPing = got[at] == 0x04;
        const std::size_t size = isPing ? ping.size() : IQZMQPublisher::messageBytes;
        if (got.size() - at < size) break;
        if (isPing) {
            f.bad = !std::equal(ping.begin(), ping.end(), got.begin() + static_cast<std::ptrdiff_t>(at));
            ++f.pings;
        } else {
            f.bad = got[at] != 0x02 || be(got, at + 1, 8) != IQZMQPublisher::packetBytes;  // flags, 8-byte size
            ++f.messages;
        }
        at += size;
    }
    return f;
}

// A subscriber that shuts its sending side after the handshake is a reader still: while no
// samples flow it is kept, and nothing is sent it but PING commands, which its ZMTP layer takes
// and passes nothing on (none reaches a libzmq application), even with urgent data read in line;
// the packets that follow reach it whole.
TEST(ZmqPublisher, SubscriberThatShutsItsSendingSideStillGetsThePackets) {
    bmtest::LogCapture log;
    Feeder feed;
    IQZMQPublisher pub;
    ASSERT_TRUE(pub.start(*feed.ring, 0));
    Fd sub = rawSubscriber(pub.port(), true);
    ASSERT_TRUE(sub);
    const int inline_ = 1;
    ASSERT_EQ(::setsockopt(sub.get(), SOL_SOCKET, SO_OOBINLINE, &inline_, sizeof inline_), 0);
    ASSERT_TRUE(bmtest::waitUntil([&] { return pub.subscriberCount() == 1; })) << log.all();
    Bytes got;
    std::byte chunk[65536];
    auto readUntil = [&](auto enough) {
        while (!enough()) {
            const IoResult r = recvSome(sub.get(), chunk, 30s);
            ASSERT_TRUE(r.ok() && r.bytes > 0) << "ended after " << got.size() << " bytes; " << log.all();
            const auto* b = reinterpret_cast<const std::uint8_t*>(chunk);
            got.insert(got.end(), b, b + r.bytes);
        }
    };
    // Its greeting (64 bytes) and READY command (flags, size, body), then the end of its sending.
    readUntil([&] { return got.size() >= 66 && got.size() >= 66u + got[65]; });
    ASSERT_EQ(got[64], 0x04) << "a READY command after the greeting";
    const std::size_t stream = 66u + got[65];
    ASSERT_EQ(::shutdown(sub.get(), SHUT_WR), 0);

    readUntil([&] { return zmtpFrames(got, stream).pings >= 2 || zmtpFrames(got, stream).bad; });
    EXPECT_EQ(pub.subscriberCount(), 1);
    feed.packets(3);
    readUntil([&] { return zmtpFrames(got, stream).messages >= 3 || zmtpFrames(got, stream).bad; });
    const ZmtpFrames frames = zmtpFrames(got, stream);
    EXPECT_FALSE(frames.bad) << "at byte " << frames.end;
    EXPECT_EQ(frames.messages, 3);
    EXPECT_EQ(frames.end, got.size()) << "part of a frame";
    EXPECT_EQ(pub.subscriberCount(), 1);
    pub.stop();
}

// The PING the publisher sends a subscriber that shut its sending side, as a libzmq SUB
// (python3-zmq) takes it from a publisher that stands in for ours: it answers with a PONG and
// passes nothing on, so the message after it is the only one its application gets.
TEST(ZmqPublisher, LibzmqSubscriberAnswersThePingAndPassesNothingOn) {
    std::string error;
    auto listener = TcpListener::listen(loopback(), 0, error);
    ASSERT_TRUE(listener) << error;
    ZmqPeer sub(listener->port(), 1);
    Fd pub = listener->accept();
    ASSERT_TRUE(pub);
    // A PUB's greeting (ZMTP 3.1, NULL); once the SUB's has come, READY, the PING, then a
    // one-frame message.
    Bytes greeting{0xFF, 0, 0, 0, 0, 0, 0, 0, 1, 0x7F, 3, 1, 'N', 'U', 'L', 'L'};
    greeting.resize(64, 0);
    ASSERT_TRUE(sendAll(pub.get(), std::as_bytes(std::span(greeting)), 10s).ok());
    std::byte itsGreeting[64];
    ASSERT_TRUE(recvExact(pub.get(), itsGreeting, 30s).ok());
    Bytes sent{0x04, 25,  5,   'R', 'E', 'A', 'D', 'Y', 11, 'S', 'o', 'c', 'k', 'e',
               't',  '-', 'T', 'y', 'p', 'e', 0,   0,   0,  3,   'P', 'U', 'B'};
    sent.insert(sent.end(), std::begin(IQZMQPublisher::pingCommand), std::end(IQZMQPublisher::pingCommand));
    const Bytes message{0x00, 5, 'h', 'e', 'l', 'l', 'o'};
    sent.insert(sent.end(), message.begin(), message.end());
    ASSERT_TRUE(sendAll(pub.get(), std::as_bytes(std::span(sent)), 10s).ok());

    const Bytes pong{0x04, 5, 4, 'P', 'O', 'N', 'G'};  // no context, as the PING had none
    Bytes answered;
    std::byte chunk[4096];
    while (std::search(answered.begin(), answered.end(), pong.begin(), pong.end()) == answered.end()) {
        const IoResult r = recvSome(pub.get(), chunk, 30s);
        ASSERT_TRUE(r.ok() && r.bytes > 0) << "no PONG in " << answered.size() << " bytes";
        const auto* b = reinterpret_cast<const std::uint8_t*>(chunk);
        answered.insert(answered.end(), b, b + r.bytes);
    }
    const auto msgs = sub.finish();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0], (std::vector<Bytes>{Bytes{'h', 'e', 'l', 'l', 'o'}}));
}

struct BadPeerCase {
    const char* name;
    Bytes sent;
    const char* logLine;
};

TEST(ZmqPublisher, BadHandshakesAreRefusedWithoutHoldingUpOthers) {
    Feeder feed;
    IQZMQPublisher::Options options;
    options.handshakeDeadline = 500ms;
    IQZMQPublisher pub(options);
    ASSERT_TRUE(pub.start(*feed.ring, 0));

    Bytes zeroGreeting(64, 0);
    Bytes hugeFrame{0xFF, 0, 0, 0, 0, 0, 0, 0, 1, 0x7F, 3, 1, 'N', 'U', 'L', 'L'};
    hugeFrame.resize(64, 0);
    hugeFrame.insert(hugeFrame.end(), {0x06, 0, 0, 1, 0, 0, 0, 0, 0});  // a 1 TiB command
    const BadPeerCase cases[] = {
        {"greeting starting 0x00", zeroGreeting, "IQZMQPublisher: bad ZMTP greeting from peer"},
        {"silent peer", {}, "IQZMQPublisher: bad ZMTP greeting from peer"},
        {"huge READY frame", hugeFrame, "IQZMQPublisher: ⚠️ handshake frame of 1099511627776 bytes from peer refused"},
    };
    for (const auto& c : cases) {
        bmtest::LogCapture log;
        Fd bad = rawSubscriber(pub.port(), false);
        ASSERT_TRUE(bad) << c.name;
        if (!c.sent.empty()) sendAll(bad.get(), std::as_bytes(std::span(c.sent)), 2s);
        // While this one hangs, a real subscriber still connects.
        ZmqPeer good(pub.port(), 1);
        ASSERT_TRUE(bmtest::waitUntil([&] { return pub.subscriberCount() == 1; })) << c.name << "\n" << log.all();
        // The publisher closes the bad peer: after our 64-byte greeting, the end of the stream.
        std::vector<std::byte> all;
        std::byte buf[256];
        IoResult r;
        do {
            r = recvSome(bad.get(), buf, 3s);
            all.insert(all.end(), buf, buf + r.bytes);
        } while (r.ok());
        EXPECT_EQ(r.status, IoStatus::closed) << c.name;
        EXPECT_GE(all.size(), 64u);
        EXPECT_TRUE(log.contains(c.logLine)) << c.name << "\n" << log.all();
        EXPECT_EQ(pub.subscriberCount(), 1) << c.name;
        feed.packets(1);
        good.finish();
        ASSERT_TRUE(bmtest::waitUntil([&] {
            feed.packets(1);
            std::this_thread::sleep_for(5ms);
            return pub.subscriberCount() == 0;
        }));
    }
    pub.stop();
}

TEST(ZmqPublisher, SlowReaderIsDroppedWhileFastOneKeepsReceiving) {
    bmtest::LogCapture log;
    Feeder feed;
    IQZMQPublisher pub;
    ASSERT_TRUE(pub.start(*feed.ring, 0));
    Fd slow = rawSubscriber(pub.port(), true, 4096);  // never reads
    ASSERT_TRUE(slow);
    ASSERT_TRUE(bmtest::waitUntil([&] { return pub.subscriberCount() == 1; }));
    constexpr int kFastMessages = 400;
    ZmqPeer fast(pub.port(), kFastMessages, true);
    ASSERT_TRUE(bmtest::waitUntil([&] { return pub.subscriberCount() == 2; }));
    // The feed stays at most a few messages ahead of what the fast subscriber has read, far
    // below the backlog cap however its process is scheduled; the slow one takes every message
    // until its buffers and the cap are full.
    constexpr int kAhead = 4;
    int fed = 0, read = 0;
    while (read < kFastMessages) {
        for (; fed < kFastMessages && fed - read < kAhead; ++fed) feed.packets(1);
        const std::string line = fast.peer.readLine(30s);
        ASSERT_FALSE(line.empty()) << "fast subscriber stalled after " << read << " messages\n"
                                   << fast.peer.rest() << log.all();
        read = std::stoi(line);
    }
    ASSERT_TRUE(fast.peer.exited(30s)) << log.all();
    EXPECT_TRUE(bmtest::waitUntil([&] { return log.contains("IQZMQPublisher: dropped 1 slow subscriber(s), 1 left"); }))
        << log.all();
    auto msgs = fast.finish();
    ASSERT_EQ(msgs.size(), static_cast<std::size_t>(kFastMessages));
    for (std::size_t m = 0; m < msgs.size(); ++m)  // every message, in order
        ASSERT_EQ(msgs[m][0][1], 0xE0 | ((msgs[0][0][1] + m) & 0x0F)) << m;
    pub.stop();
}

// A subscriber that reads nothing is dropped once about the backlog cap is queued for it, not
// after the kernel has grown its send buffer to megabytes.
TEST(ZmqPublisher, SilentSubscriberIsDroppedOnceAboutTheBacklogCapIsQueued) {
    bmtest::LogCapture log;
    Feeder feed;
    IQZMQPublisher pub;
    ASSERT_TRUE(pub.start(*feed.ring, 0));
    Fd silent = rawSubscriber(pub.port(), true, 4096);
    ASSERT_TRUE(silent);
    ASSERT_TRUE(bmtest::waitUntil([&] { return pub.subscriberCount() == 1; })) << log.all();
    int fed = 0;
    while (pub.subscriberCount() == 1 && fed < 1000) {
        feed.packets(1);
        ++fed;
        ASSERT_TRUE(bmtest::waitUntil([&] { return pub.packetCount() >= fed; })) << log.all();
    }
    EXPECT_EQ(pub.subscriberCount(), 0);
    EXPECT_TRUE(log.contains("IQZMQPublisher: dropped 1 slow subscriber(s), 0 left")) << log.all();
    EXPECT_LT(static_cast<std::size_t>(fed) * IQZMQPublisher::messageBytes, 5 * IQZMQPublisher::backlogCap);
    pub.stop();
}

// The largest buffer the kernel grows a TCP socket's send or receive buffer to.
std::size_t tcpBufferMax(const char* file) {
    std::ifstream in(std::string("/proc/sys/net/ipv4/") + file);
    std::size_t min = 0, def = 0, max = 8 << 20;
    in >> min >> def >> max;
    return max;
}

// A subscriber that keeps sending while no samples flow: what it sends is not read (only the
// kernels' buffers take it), and when it goes away that is still seen.
TEST(ZmqPublisher, SubscriberThatKeepsSendingIsNotReadAndItsEndIsStillSeen) {
    bmtest::LogCapture log;
    Feeder feed;
    IQZMQPublisher pub;
    ASSERT_TRUE(pub.start(*feed.ring, 0));
    Fd talker = rawSubscriber(pub.port(), true);
    ASSERT_TRUE(talker);
    ASSERT_TRUE(bmtest::waitUntil([&] { return pub.subscriberCount() == 1; })) << log.all();
    const std::size_t buffers = tcpBufferMax("tcp_wmem") + tcpBufferMax("tcp_rmem");
    const std::vector<std::byte> talk(2 * buffers + (8 << 20));
    const IoResult sent = sendAll(talker.get(), talk, 2s);
    EXPECT_EQ(sent.status, IoStatus::timeout);
    EXPECT_LE(sent.bytes, buffers);
    EXPECT_EQ(pub.subscriberCount(), 1);
    resetConnection(talker.get());  // its end, with the publisher's window full
    EXPECT_TRUE(bmtest::waitUntil([&] { return pub.subscriberCount() == 0; })) << log.all();
    pub.stop();
}

TEST(ZmqPublisher, OccupiedPortAndRepeatedStart) {
    bmtest::LogCapture log;
    std::string error;
    auto holder = TcpListener::listen(loopback(), 0, error);
    ASSERT_TRUE(holder) << error;
    Feeder feed;
    IQZMQPublisher pub;
    EXPECT_FALSE(pub.start(*feed.ring, holder->port()));
    EXPECT_FALSE(pub.isRunning());
    EXPECT_TRUE(log.contains("IQZMQPublisher: bind() port " + std::to_string(holder->port()) + " failed errno 98"))
        << log.all();
    ASSERT_TRUE(pub.start(*feed.ring, 0));
    const auto port = pub.port();
    EXPECT_TRUE(pub.start(*feed.ring, holder->port()));  // already running: unchanged
    EXPECT_EQ(pub.port(), port);
    EXPECT_TRUE(log.contains("IQZMQPublisher: ZMTP PUB on tcp://127.0.0.1:" + std::to_string(port)));
    pub.stop();
    EXPECT_TRUE(log.contains("IQZMQPublisher: stopped"));
}

TEST(ZmqPublisher, FailedThreadCreationUndoesTheStart) {
    bmtest::LogCapture log;
    Feeder feed;
    IQZMQPublisher pub;
    allowThreadsForTesting(1);  // the accept thread, not the publisher's
    bool refused = false;
    try {
        pub.start(*feed.ring, 0);
    } catch (const ThreadsRefused&) {
        refused = true;  // the reason its caller shows
    }
    refuseThreadsForTesting(false);
    ASSERT_TRUE(refused);
    EXPECT_FALSE(pub.isRunning());
    EXPECT_TRUE(log.contains("IQZMQPublisher: ⚠️ not started — no thread could be made")) << log.all();
    // Nothing listens and the forward cursor is off again.
    EXPECT_FALSE(tcpConnect("127.0.0.1", pub.port(), 1s).fd);
    feed.packets(1);
    std::vector<std::int16_t> out(2 * kSamples);
    EXPECT_EQ(feed.ring->readForward(kSamples, out.data()), 0);
}

}  // namespace
}  // namespace bm
