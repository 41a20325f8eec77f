// What a feed client finds when the feed closes: everything it was sent and then a clean end,
// or, when the frame it had begun could not be finished, a reset so that the torn frame never
// looks like a clean end. The feeds' own tests stop only when no client is owed anything.
#include "platform/feed_clients.h"

#include "decoders/feed_reader.h"
#include "platform/socket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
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
    ::setsockopt(accepted.get(), SOL_SOCKET, SO_SNDBUF, &c.sendBuffer, sizeof c.sendBuffer);

    FeedClients clients(4, 64 * kFrameBytes);
    clients.open();
    ASSERT_TRUE(clients.admit(accepted).admitted);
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

}  // namespace feed_clients_test
