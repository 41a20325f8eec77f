// What a feed client finds when the feed closes: everything it was sent and then a clean end,
// or, when the frame it had begun could not be finished, a reset so that the torn frame never
// looks like a clean end. The feeds' own tests stop only when no client is owed anything.
// Clients that never read are dropped once the feed's own backlog is full, not after the kernel
// has queued megabytes for them; clients that keep talking are not read; clients that only shut
// their sending side are readers still.
#include "platform/feed_clients.h"

#include "decoders/feed_reader.h"
#include "platform/socket.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace feed_clients_test {

using bm::FeedClients;
using bmtest::feed::End;

constexpr std::size_t kFrameBytes = 997;  // odd, so a full socket seldom ends on a boundary

// Frame `seq`: its number in the first four bytes, then the number's low byte repeated.
std::vector<uint8_t> numberedFrame(uint32_t seq) {
    std::vector<uint8_t> f(kFrameBytes, static_cast<uint8_t>(seq));
    for (int k = 0; k < 4; ++k) f[k] = static_cast<uint8_t>(seq >> (24 - 8 * k));
    return f;
}

struct Received {
    std::size_t wholeFrames = 0;
    bool inOrder = true;
    bool torn = false;  // bytes after the last whole frame
};

Received splitFrames(const std::vector<uint8_t>& bytes) {
    Received r;
    r.wholeFrames = bytes.size() / kFrameBytes;
    r.torn = bytes.size() % kFrameBytes != 0;
    for (std::size_t i = 0; i < r.wholeFrames; ++i) {
        const std::vector<uint8_t> want = numberedFrame(static_cast<uint32_t>(i));
        if (!std::equal(want.begin(), want.end(), bytes.begin() + static_cast<std::ptrdiff_t>(i * kFrameBytes)))
            r.inOrder = false;
    }
    return r;
}

struct CloseCase {
    const char* name;
    int receiveBuffer;  // the client's, asked before connecting
    int sendBuffer;     // the feed's side of the connection
    uint32_t frames;    // pushed before the feed closes, the client reading nothing meanwhile
    bool allTaken;      // the sockets hold every frame, so nothing is owed at close
};

class FeedClientsClose : public ::testing::TestWithParam<CloseCase> {};

TEST_P(FeedClientsClose, ClientGetsWholeFramesThenACleanEndOrAReset) {
    const CloseCase c = GetParam();
    in_addr loopback{};
    loopback.s_addr = htonl(INADDR_LOOPBACK);
    std::string error;
    std::optional<bm::TcpListener> listener = bm::TcpListener::listen(loopback, 0, error);
    ASSERT_TRUE(listener) << error;
    const int client = bmtest::feed::connectSmall(listener->port(), c.receiveBuffer);
    ASSERT_GE(client, 0);
    bm::Fd accepted = listener->accept();
    ASSERT_TRUE(accepted);
    const int feedSide = accepted.get();

    FeedClients clients(4, 64 * kFrameBytes);
    clients.open();
    ASSERT_TRUE(clients.admit(accepted).admitted);
    ::setsockopt(feedSide, SOL_SOCKET, SO_SNDBUF, &c.sendBuffer, sizeof c.sendBuffer);
    for (uint32_t seq = 0; seq < c.frames; ++seq) ASSERT_EQ(clients.push(numberedFrame(seq), std::chrono::seconds(5)), 0);
    EXPECT_EQ(clients.framesPushed(), c.frames);
    clients.close();
    EXPECT_EQ(clients.count(), 0);
    EXPECT_EQ(clients.framesPushed(), 0);

    const bmtest::feed::Stream stream = bmtest::feed::readToEnd(client, 4096, std::chrono::microseconds(0));
    ::close(client);
    const Received got = splitFrames(stream.bytes);
    EXPECT_TRUE(got.inOrder);
    ASSERT_NE(stream.end, End::timeout);
    if (c.allTaken) {
        EXPECT_EQ(stream.end, End::clean);
        EXPECT_EQ(got.wholeFrames, c.frames);
        EXPECT_FALSE(got.torn);
    } else {
        EXPECT_LT(got.wholeFrames, c.frames);
        if (got.torn) {
            EXPECT_EQ(stream.end, End::reset) << "a torn frame before a clean end";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FeedClientsClose,
                         ::testing::Values(CloseCase{"AllTaken", 1 << 20, 1 << 20, 8, true},
                                           CloseCase{"NeverRead", 1024, 4096, 48, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A feed with one client connected over loopback, and the feed's end of it to look at.
class FeedClientsPeer : public ::testing::Test {
protected:
    static constexpr std::size_t kBacklogLimit = 64 * kFrameBytes;

    void connect(int clientReceiveBuffer) {
        in_addr loopback{};
        loopback.s_addr = htonl(INADDR_LOOPBACK);
        std::string error;
        listener = bm::TcpListener::listen(loopback, 0, error);
        ASSERT_TRUE(listener) << error;
        client = bmtest::feed::connectSmall(listener->port(), clientReceiveBuffer);
        ASSERT_GE(client, 0);
        bm::Fd accepted = listener->accept();
        ASSERT_TRUE(accepted);
        feedSide = accepted.get();  // stays open while the client is held
        clients.open();
        ASSERT_TRUE(clients.admit(accepted).admitted);
    }
    // Bytes the client sent that the feed's socket holds unread.
    int unread() const {
        int queued = -1;
        ::ioctl(feedSide, FIONREAD, &queued);
        return queued;
    }
    void TearDown() override {
        clients.close();
        if (client >= 0) ::close(client);
    }

    std::optional<bm::TcpListener> listener;
    FeedClients clients{4, kBacklogLimit};
    int client = -1;
    int feedSide = -1;
};

// A client that reads nothing: the frames the feed gets rid of before dropping it are its
// backlog and what the kernel holds on both ends, a few times the backlog limit, not the
// megabytes the kernel would otherwise grow its send buffer to.
TEST_F(FeedClientsPeer, SilentClientIsDroppedOnceAboutItsBacklogLimitIsQueued) {
    connect(4096);
    std::size_t taken = 0;
    int dropped = 0;
    for (uint32_t seq = 0; dropped == 0 && taken < (64u << 20); ++seq) {
        dropped = clients.push(numberedFrame(seq), std::chrono::milliseconds(100));
        if (dropped == 0) taken += kFrameBytes;
    }
    ASSERT_EQ(dropped, 1);
    EXPECT_EQ(clients.count(), 0);
    EXPECT_LT(taken, 6 * kBacklogLimit);
    int sendBuffer = 0;
    socklen_t len = sizeof sendBuffer;
    ASSERT_EQ(::getsockopt(feedSide, SOL_SOCKET, SO_SNDBUF, &sendBuffer, &len), 0);
    EXPECT_LE(static_cast<std::size_t>(sendBuffer), 2 * kBacklogLimit);  // the kernel doubles what it is asked
}

// A client that keeps sending: its bytes wake nothing and are not read; it is still served whole
// frames, and the feed's close is still a clean end for it.
TEST_F(FeedClientsPeer, TalkingClientIsNotReadAndStillGetsFramesAndACleanEnd) {
    connect(1 << 20);
    const std::vector<char> talk(8192, 'x');
    ASSERT_EQ(::send(client, talk.data(), talk.size(), 0), static_cast<ssize_t>(talk.size()));
    ASSERT_TRUE(bmtest::waitFor([&] { return unread() == static_cast<int>(talk.size()); }));

    EXPECT_EQ(clients.wait(listener->fd()), 0) << "woken by what the client sent";
    const FeedClients::Round round = clients.service();
    EXPECT_EQ(round.removed, 0u);
    EXPECT_EQ(unread(), static_cast<int>(talk.size()));

    for (uint32_t seq = 0; seq < 3; ++seq) ASSERT_EQ(clients.push(numberedFrame(seq), std::chrono::seconds(5)), 0);
    EXPECT_EQ(clients.count(), 1);
    clients.close();
    const bmtest::feed::Stream stream = bmtest::feed::readToEnd(client, 4096, std::chrono::microseconds(0));
    EXPECT_EQ(stream.end, End::clean);
    const Received got = splitFrames(stream.bytes);
    EXPECT_EQ(got.wholeFrames, 3u);
    EXPECT_TRUE(got.inOrder);
    EXPECT_FALSE(got.torn);
}

// A client that talked and then left is told apart from one that only shut its sending side,
// without anything sent into a reader's stream: at once when it reset, by the next frame that
// reaches it when it closed cleanly, and with no frame by keepalive once its host has let the
// connection go (here after a second, TCP_LINGER2; a minute by default).
struct LeaveCase {
    const char* name;
    bool reset;        // closed with a reset (SO_LINGER 0)
    bool frameAfter;   // a frame is pushed once it has left
};

class FeedClientsLeft : public FeedClientsPeer, public ::testing::WithParamInterface<LeaveCase> {};

TEST_P(FeedClientsLeft, TalkingClientThatLeftIsRemoved) {
    const LeaveCase c = GetParam();
    connect(1 << 20);
    const std::vector<char> talk(8192, 'x');
    ASSERT_EQ(::send(client, talk.data(), talk.size(), 0), static_cast<ssize_t>(talk.size()));
    if (c.reset) {
        const linger abort{1, 0};
        ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    } else {
        const int seconds = 1;
        ::setsockopt(client, IPPROTO_TCP, TCP_LINGER2, &seconds, sizeof seconds);
    }
    ::close(client);
    client = -1;
    if (c.frameAfter) {
        // Once its end has been seen: a frame to a client that is still there would be read.
        ASSERT_TRUE(bmtest::waitFor([&] { return clients.wait(listener->fd()) > 0; }));
        clients.service();
        ASSERT_EQ(clients.push(numberedFrame(0), std::chrono::seconds(5)), 0);
    }
    std::size_t removed = 0;
    const auto bound = bm::halfClosedPeerIdle + bm::halfClosedPeerInterval * bm::halfClosedPeerProbes + std::chrono::seconds(30);
    ASSERT_TRUE(bmtest::waitFor(
        [&] {
            if (clients.wait(listener->fd()) > 0) removed += clients.service().removed;
            return removed > 0;
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(bound)));
    EXPECT_EQ(removed, 1u);
    EXPECT_TRUE(clients.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, FeedClientsLeft,
                         ::testing::Values(LeaveCase{"Reset", true, false}, LeaveCase{"ClosedThenAFrame", false, true},
                                           LeaveCase{"ClosedAndQuiet", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A client that shuts only its sending side (nc -N) still reads: it stays, and gets every frame
// whole, nothing else (urgent data read in line), and then a clean end, also when it had frames
// waiting and when it talked first.
struct HalfCloseCase {
    const char* name;
    std::size_t talkBytes;    // sent before it shuts its sending side
    uint32_t framesBefore;    // pushed before it shuts its sending side, read only at the end
};

class FeedClientsHalfClosed : public FeedClientsPeer, public ::testing::WithParamInterface<HalfCloseCase> {};

TEST_P(FeedClientsHalfClosed, ReaderIsKeptAndGetsEveryFrameWhole) {
    const HalfCloseCase c = GetParam();
    connect(1 << 20);
    const int inline_ = 1;
    ASSERT_EQ(::setsockopt(client, SOL_SOCKET, SO_OOBINLINE, &inline_, sizeof inline_), 0);
    uint32_t seq = 0;
    for (; seq < c.framesBefore; ++seq) ASSERT_EQ(clients.push(numberedFrame(seq), std::chrono::seconds(5)), 0);
    if (c.talkBytes > 0) {
        const std::vector<char> talk(c.talkBytes, 'x');
        ASSERT_EQ(::send(client, talk.data(), talk.size(), 0), static_cast<ssize_t>(talk.size()));
    }
    ASSERT_EQ(::shutdown(client, SHUT_WR), 0);

    // Rounds until the end of its sending has been seen, and two more, which a peer's reset
    // would end within a round.
    std::size_t removed = 0;
    int seen = 0, rounds = 0;
    for (; rounds < 50 && seen == 0; ++rounds) {
        seen = clients.wait(listener->fd());
        if (seen > 0) removed += clients.service().removed;
    }
    ASSERT_GT(seen, 0) << "the end of its sending was never seen";
    for (int more = 0; more < 2; ++more) {
        if (clients.wait(listener->fd()) > 0) removed += clients.service().removed;
    }
    EXPECT_EQ(removed, 0u);
    EXPECT_EQ(clients.count(), 1);

    for (; seq < c.framesBefore + 3; ++seq) ASSERT_EQ(clients.push(numberedFrame(seq), std::chrono::seconds(5)), 0);
    clients.close();
    const bmtest::feed::Stream stream = bmtest::feed::readToEnd(client, 4096, std::chrono::microseconds(0));
    EXPECT_EQ(stream.end, End::clean);
    const Received got = splitFrames(stream.bytes);
    EXPECT_EQ(got.wholeFrames, c.framesBefore + 3);
    EXPECT_TRUE(got.inOrder);
    EXPECT_FALSE(got.torn);
}

INSTANTIATE_TEST_SUITE_P(Cases, FeedClientsHalfClosed,
                         ::testing::Values(HalfCloseCase{"Quiet", 0, 0}, HalfCloseCase{"FramesWaiting", 0, 5},
                                           HalfCloseCase{"TalkedFirst", 8192, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// A full feed whose clients shut their sending side (readers here, so that each one's fate
// shows; to the feed they look like clients that closed): a newcomer takes the slot of the one
// in doubt longest, which gets a clean end between frames; one that has been sent a frame since
// is a reader and keeps its slot, and with none in doubt the newcomer is refused.
struct CapCase {
    const char* name;
    std::vector<int> shutBeforeFrame;  // clients that shut their sending side, in order, before frame 0
    std::vector<int> shutAfterFrame;   // ... after frame 0, before the newcomer comes
    int letGo;                         // the client whose slot the newcomer takes; -1: refused
};

class FeedClientsAtCap : public ::testing::TestWithParam<CapCase> {
protected:
    static constexpr std::size_t kCap = 3;

    void SetUp() override {
        in_addr loopback{};
        loopback.s_addr = htonl(INADDR_LOOPBACK);
        std::string error;
        listener = bm::TcpListener::listen(loopback, 0, error);
        ASSERT_TRUE(listener) << error;
        clients.open();
    }
    void TearDown() override {
        clients.close();
        for (const int fd : peers) ::close(fd);
    }
    // A client connects; the feed takes it (or not).
    FeedClients::Admission connect() {
        peers.push_back(bmtest::feed::connectSmall(listener->port(), 1 << 20));
        EXPECT_GE(peers.back(), 0);
        bm::Fd accepted = listener->accept();
        EXPECT_TRUE(accepted);
        return clients.admit(accepted);
    }
    // Client `i` shuts its sending side; rounds of the accept thread until the feed has seen it.
    void shutSending(int i) {
        ASSERT_EQ(::shutdown(peers[static_cast<std::size_t>(i)], SHUT_WR), 0);
        int seen = 0;
        for (int rounds = 0; rounds < 50 && seen == 0; ++rounds) {
            seen = clients.wait(listener->fd());
            if (seen > 0) {
                EXPECT_EQ(clients.service().removed, 0u);
            }
        }
        ASSERT_GT(seen, 0) << "the end of its sending was never seen";
    }

    std::optional<bm::TcpListener> listener;
    FeedClients clients{kCap, 64 * kFrameBytes};
    std::vector<int> peers;
};

TEST_P(FeedClientsAtCap, NewcomerTakesTheSlotOfTheClientInDoubtLongest) {
    const CapCase c = GetParam();
    for (std::size_t i = 0; i < kCap; ++i) ASSERT_TRUE(connect().admitted);
    for (const int i : c.shutBeforeFrame) shutSending(i);
    ASSERT_EQ(clients.push(numberedFrame(0), std::chrono::seconds(5)), 0);
    for (const int i : c.shutAfterFrame) shutSending(i);

    const FeedClients::Admission newcomer = connect();
    EXPECT_EQ(newcomer.admitted, c.letGo >= 0);
    EXPECT_EQ(newcomer.tookSlotInDoubt, c.letGo >= 0);
    EXPECT_EQ(newcomer.total, kCap);
    ASSERT_EQ(clients.push(numberedFrame(1), std::chrono::seconds(5)), 0);
    clients.close();

    for (std::size_t i = 0; i < kCap; ++i) {
        SCOPED_TRACE(i);
        const bmtest::feed::Stream stream = bmtest::feed::readToEnd(peers[i], 4096, std::chrono::microseconds(0));
        EXPECT_EQ(stream.end, End::clean);
        const Received got = splitFrames(stream.bytes);
        EXPECT_EQ(got.wholeFrames, static_cast<int>(i) == c.letGo ? 1u : 2u);
        EXPECT_TRUE(got.inOrder);
        EXPECT_FALSE(got.torn);
    }
    const bmtest::feed::Stream late = bmtest::feed::readToEnd(peers[kCap], 4096, std::chrono::microseconds(0));
    EXPECT_EQ(late.end, End::clean);
    EXPECT_EQ(late.bytes, c.letGo >= 0 ? numberedFrame(1) : std::vector<uint8_t>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, FeedClientsAtCap,
                         ::testing::Values(CapCase{"NoneInDoubt", {}, {}, -1},
                                           CapCase{"QuietOnesLongestFirst", {}, {1, 0}, 1},
                                           CapCase{"ReadersSentAFrameSinceKeepTheirSlots", {0, 1}, {}, -1},
                                           CapCase{"OnlyTheOneInDoubt", {0, 1}, {2}, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace feed_clients_test
