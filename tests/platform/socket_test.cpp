// The socket helper on loopback: strict address parsing, host names looked up within a time
// limit, exact reads that tell a time-out from a
// closed peer, stops that wake blocked calls, sends that never raise SIGPIPE.
#include "platform/socket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Upper limit for waits that should end early. It is generous so that a loaded machine does not
// fail a test, and a passing run does not spend it, because each wait returns as soon as its event
// comes.
constexpr auto kGuard = 10s;

in_addr loopback() { return *bm::parseIPv4("127.0.0.1"); }

// Only a view: the text must outlive the span. A literal's terminating NUL is not part of it.
std::span<const std::byte> bytes(std::string_view s) { return std::as_bytes(std::span<const char>(s.data(), s.size())); }

// A connected pair over loopback: client side and the accepted server side.
struct TcpPair {
    bm::Fd client, server;
};

// One thread can do both ends, because the kernel completes the handshake for a listening socket
// before accept is called. Port 0 lets the kernel pick a free port, so tests running side by side
// do not collide. The listener goes on return; the accepted connection stays.
TcpPair connectedPair() {
    std::string error;
    auto listener = bm::TcpListener::listen(loopback(), 0, error);
    // EXPECT, since ASSERT returns without a value and works only in functions returning void.
    EXPECT_TRUE(listener) << error;
    auto connected = bm::tcpConnect(loopback(), listener->port(), 2s);
    EXPECT_TRUE(connected.fd) << connected.error;
    return {std::move(connected.fd), listener->accept()};
}

TEST(Ipv4, ParsesOnlyStrictDottedQuads) {
    const std::pair<const char*, const char*> good[] = {
        {"127.0.0.1", "127.0.0.1"}, {"0.0.0.0", "0.0.0.0"}, {"255.255.255.255", "255.255.255.255"},
        {"192.168.10.2", "192.168.10.2"}, {"10.0.0.100", "10.0.0.100"}};
    for (const auto& [text, formatted] : good) {
        const auto a = bm::parseIPv4(text);
        ASSERT_TRUE(a) << text;
        EXPECT_EQ(bm::formatIPv4(*a), formatted);
    }
    // s_addr is in network byte order. Formatting and parsing could both be reversed and still
    // agree with each other, so this pins the order itself.
    EXPECT_EQ(ntohl(bm::parseIPv4("1.2.3.4")->s_addr), 0x01020304u);
    const char* bad[] = {"",         "1.2.3",     "1.2.3.4.5", "256.1.1.1", "1.2.3.04",  "01.2.3.4", " 1.2.3.4",
                         "1.2.3.4 ", "1..3.4",    "1.2.3.",    ".1.2.3",    "a.b.c.d",   "1.2.3.4a", "1.2.3.-4",
                         "1.2.3.+4", "1000.2.3.4", "0x1.2.3.4", "1,2,3,4",  "localhost", "::1",      "1.2.3.4\n"};
    for (const char* text : bad) EXPECT_FALSE(bm::isValidIPv4(text)) << '"' << text << '"';
    // Eight bytes: the seven of a valid quad and a NUL, which a parser working on C strings would
    // not notice.
    EXPECT_FALSE(bm::isValidIPv4(std::string_view("1.2.3.4\0", 8)));
}

TEST(ResolveIPv4, TakesDottedQuadsAsTheyStandAndLooksUpNames) {
    struct Case {
        const char* host;
        const char* address;  // null: none
    };
    // The .invalid domain is reserved and never resolves, so that row does not depend on the
    // network's name server.
    for (const Case c : {Case{"192.168.10.2", "192.168.10.2"}, Case{"localhost", "127.0.0.1"},
                         Case{"no-such-host.invalid", nullptr}, Case{"", nullptr}}) {
        const auto a = bm::resolveIPv4(c.host, 20s);
        if (!c.address) {
            EXPECT_FALSE(a) << c.host;
            continue;
        }
        ASSERT_TRUE(a) << c.host;
        EXPECT_EQ(bm::formatIPv4(*a), c.address) << c.host;
    }
    // A dotted quad needs no look-up, so no time either.
    const auto literal = bm::resolveIPv4("10.0.0.100", 0ms);
    ASSERT_TRUE(literal);
    EXPECT_EQ(bm::formatIPv4(*literal), "10.0.0.100");
    // Passed on as a C string this would end at the NUL and look up plain "localhost", which
    // succeeds.
    EXPECT_FALSE(bm::resolveIPv4(std::string_view("localhost\0x", 11), 20s)) << "a NUL never reaches the resolver";
}

// The one host rule of the address rows, the settings load and every connect. The resolver
// would take the refused numeric forms as addresses (inet_aton's legacy notations).
TEST(HostRule, TakesDottedQuadsAndNamesAndRefusesTheResolversNumericForms) {
    // The last label decides whether a name counts as numeric: "1.2.3.com" passes and
    // "example.123" below does not. "0x7fz" and "1e5" pass because neither is a whole decimal or
    // hexadecimal number.
    const char* good[] = {"127.0.0.1",  "192.168.1.100", "localhost",    "sdr-1.example.org", "a",
                          "3com.com",   "1.2.3.com",     "0x7f.example", "example.0x7fz",     "1e5",
                          "xn--bcher-kva.example", "LOCALHOST"};
    for (const char* host : good) EXPECT_TRUE(bm::isValidHost(host)) << '"' << host << '"';
    const char* bad[] = {
        // Numeric forms getaddrinfo and inet_aton accept.
        "127.1", "127.0.1", "0x7f.0.0.1", "0x7f.1", "0x7f000001", "0X7F000001", "2130706433", "0177.0.0.1",
        "0177.1", "017700000001", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "0x", "1.0x0", "example.123",
        // Not names at all.
        "", " localhost", "localhost ", "local host", "-a.example", "a-.example", "a..b", ".a", "a.",
        "a_b.example", "a:b", "[::1]", "::1", "1.2.3.4\n", "é.example"};
    for (const char* host : bad) EXPECT_FALSE(bm::isValidHost(host)) << '"' << host << '"';
    EXPECT_FALSE(bm::isValidHost(std::string_view("localhost\0x", 11)));
    // A label may have 63 characters; one more is refused, although the whole name is still short.
    EXPECT_TRUE(bm::isValidHost(std::string(63, 'a') + ".example"));
    EXPECT_FALSE(bm::isValidHost(std::string(64, 'a') + ".example"));
    // Grows as "a", "a.a", "a.a.a", so its length is odd and stops at exactly 253.
    std::string longest;
    while (longest.size() < 253) longest += longest.empty() ? "a" : ".a";
    EXPECT_TRUE(bm::isValidHost(longest.substr(0, 253)));
    // The extra letter only makes the last label "aa", which is valid, so the refusal can come
    // from the total length of 254 alone.
    EXPECT_FALSE(bm::isValidHost(longest.substr(0, 253) + "a"));
}

// A refused host never reaches the resolver, which would turn it into an address.
TEST(ResolveIPv4, RefusesNumericFormsBeforeAnyLookUp) {
    int lookUps = 0;
    // Answers for whatever name it is given, so an empty result in the loop below comes from the
    // host rule and not from a failed look-up.
    const auto countingLookup = [&lookUps](const std::string&) -> std::optional<in_addr> {
        ++lookUps;
        return bm::parseIPv4("127.0.0.1");
    };
    for (const char* host : {"127.1", "0x7f.0.0.1", "2130706433", "0177.0.0.1", "a..b"}) {
        EXPECT_FALSE(bm::resolveIPv4(host, 20s, countingLookup)) << host;
        EXPECT_FALSE(bm::resolveIPv4(host, 20s)) << host << " with the system's resolver";
    }
    EXPECT_EQ(lookUps, 0);
    // A name still goes to the resolver.
    const auto named = bm::resolveIPv4("sdr.example", 20s, countingLookup);
    ASSERT_TRUE(named);
    EXPECT_EQ(bm::formatIPv4(*named), "127.0.0.1");
    EXPECT_EQ(lookUps, 1);
}

// A resolver that does not answer costs the caller the time limit, not its own delay; the
// look-up finishes on its own later.
TEST(ResolveIPv4, GivesUpOnALookUpThatDoesNotAnswerInTime) {
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        bool open = false, lookUpEnded = false;
    };
    // Shared, because the look-up may outlive this function: the lambda holds its own reference,
    // so the mutex and flags stay valid until both sides are done with them.
    auto gate = std::make_shared<Gate>();
    const auto began = std::chrono::steady_clock::now();
    // The gate opens only after this call has returned, so it has to come back on its own time
    // limit. An implementation that joined the look-up would wait here forever.
    const auto address = bm::resolveIPv4("slow.example", 200ms, [gate](const std::string&) -> std::optional<in_addr> {
        std::unique_lock lock(gate->m);
        gate->cv.wait(lock, [&] { return gate->open; });  // held until the test opens it
        gate->lookUpEnded = true;
        // Both sides wait on the same condition variable, each with its own flag as the predicate,
        // so a wake-up meant for the other side does no harm.
        gate->cv.notify_all();
        return bm::parseIPv4("10.1.2.3");
    });
    EXPECT_FALSE(address);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 30s) << "the caller waited for the look-up";
    // The flag is changed under the mutex; otherwise the look-up could test it, miss the change
    // and go to sleep after the notification.
    std::unique_lock lock(gate->m);
    gate->open = true;
    gate->cv.notify_all();
    // Waiting releases the mutex, which the look-up needs to wake and set lookUpEnded.
    EXPECT_TRUE(gate->cv.wait_for(lock, 30s, [&] { return gate->lookUpEnded; }));

    // An answer in time is taken.
    const auto quick = bm::resolveIPv4("quick.example", 30s, [](const std::string& host) -> std::optional<in_addr> {
        // Answers only if the name arrives unchanged.
        return host == "quick.example" ? bm::parseIPv4("10.1.2.4") : std::nullopt;
    });
    ASSERT_TRUE(quick);
    EXPECT_EQ(bm::formatIPv4(*quick), "10.1.2.4");
}

struct ExactCase {
    const char* name;
    std::string sent;
    bool closeAfter;
    bm::IoStatus status;
    // Expected both as the reported count and as the size of the output, on failures too.
    std::size_t bytes;
};

TEST(RecvExact, TellsTimeoutFromPeerClosedFromComplete) {
    const ExactCase cases[] = {
        {"complete", "abcd", false, bm::IoStatus::ok, 4},
        {"more than asked stays queued", "abcdef", false, bm::IoStatus::ok, 4},
        {"short then silent", "ab", false, bm::IoStatus::timeout, 2},
        {"nothing then silent", "", false, bm::IoStatus::timeout, 0},
        {"short then closed", "ab", true, bm::IoStatus::closed, 2},
        {"nothing then closed", "", true, bm::IoStatus::closed, 0},
        {"complete then closed", "abcd", true, bm::IoStatus::ok, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pair = connectedPair();
        ASSERT_TRUE(pair.server);
        // With an empty text there is nothing to send; the row tests pure silence or a bare close.
        if (!c.sent.empty()) {
            ASSERT_TRUE(bm::sendAll(pair.server.get(), c.sent, 1s).ok());
        }
        // The client has sent nothing that could lie unread here, so this is an orderly close: the
        // bytes already sent are delivered first and the end of the stream after them.
        if (c.closeAfter) pair.server.reset();
        std::vector<std::byte> out;
        // Short only where silence is the point: bytes or a close still on their way through a
        // loaded machine's loopback must not turn into a time-out.
        const auto wait = c.status == bm::IoStatus::timeout ? 100ms : std::chrono::milliseconds(kGuard);
        const auto r = bm::recvExact(pair.client.get(), out, 4, 1024, wait);
        EXPECT_EQ(r.status, c.status) << bm::ioStatusName(r.status);
        EXPECT_EQ(r.bytes, c.bytes);
        // A read cut short leaves the part that arrived in the vector, with no padding up to the
        // four bytes asked for.
        EXPECT_EQ(out.size(), c.bytes);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()), out.size()), c.sent.substr(0, c.bytes));
    }
}

TEST(RecvExact, RefusesAPeerLengthAboveTheBoundWithoutReading) {
    auto pair = connectedPair();
    ASSERT_TRUE(bm::sendAll(pair.server.get(), "xyz", 1s).ok());
    std::vector<std::byte> out;
    // Asks for 1 GiB against a bound of 1 MiB. The refusal has to come before the vector grows, or
    // a length sent by a peer could make the program allocate that much.
    EXPECT_EQ(bm::recvExact(pair.client.get(), out, 1u << 30, 1u << 20, 100ms).status, bm::IoStatus::tooLarge);
    EXPECT_TRUE(out.empty());
    // Nothing was consumed.
    EXPECT_TRUE(bm::recvExact(pair.client.get(), out, 3, 16, kGuard).ok());
}

TEST(RecvExact, GathersPiecesArrivingOverTime) {
    auto pair = connectedPair();
    // TCP keeps no message borders, so the pauses make it likely that the six bytes reach the
    // reader in several parts, which it has to gather within one call.
    std::thread sender([&] {
        for (const char* piece : {"he", "ll", "o!"}) {
            bm::sendAll(pair.server.get(), piece, 1s);
            std::this_thread::sleep_for(10ms);
        }
    });
    std::vector<std::byte> out;
    const auto r = bm::recvExact(pair.client.get(), out, 6, 64, kGuard);
    // The thread uses pair by reference and must end before pair does; a std::thread destroyed
    // without a join ends the program.
    sender.join();
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()), out.size()), "hello!");
}

TEST(TcpListener, StopWakesAnAcceptBlockedInAnotherThread) {
    std::string error;
    auto listener = bm::TcpListener::listen(loopback(), 0, error);
    ASSERT_TRUE(listener) << error;
    EXPECT_NE(listener->port(), 0);
    auto accepted = std::async(std::launch::async, [&] { return static_cast<bool>(listener->accept()); });
    EXPECT_EQ(accepted.wait_for(50ms), std::future_status::timeout);  // really blocked
    listener->stop();
    ASSERT_EQ(accepted.wait_for(kGuard), std::future_status::ready);
    EXPECT_FALSE(accepted.get());
    // The stop is lasting, not a single wake-up, so an accept loop that calls again after it does
    // not block.
    EXPECT_FALSE(listener->accept());  // later calls return at once
}

// Clients that connect at once, before the server gets to accept any: every handshake completes.
// A short queue drops the SYNs beyond it, and each of those clients waits a second to retry.
TEST(TcpListener, TakesABurstOfConnectionsBeforeItAccepts) {
    std::string error;
    auto listener = bm::TcpListener::listen(loopback(), 0, error);
    ASSERT_TRUE(listener) << error;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr = loopback();
    sa.sin_port = htons(listener->port());
    constexpr int kClients = 64;
    std::vector<bm::Fd> clients;
    for (int i = 0; i < kClients; ++i) {
        // Non-blocking, so one thread can start every handshake without waiting for any of them. A
        // blocking connect would hold up the clients after it and there would be no burst.
        clients.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        const int r = ::connect(clients.back().get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
        // 0 means connected at once, EINPROGRESS that the handshake is under way; both are good
        // starts.
        ASSERT_TRUE(r == 0 || errno == EINPROGRESS) << std::strerror(errno);
    }
    // Until every client is connected, or one of them has had to send its SYN again.
    for (int connected = 0; connected < kClients;) {
        // Counted afresh on each pass, so the loop ends only when a single pass finds all 64
        // established.
        connected = 0;
        for (int i = 0; i < kClients; ++i) {
            tcp_info info{};
            socklen_t len = sizeof info;
            ASSERT_EQ(::getsockopt(clients[static_cast<std::size_t>(i)].get(), IPPROTO_TCP, TCP_INFO, &info, &len), 0);
            // Also what ends the loop when a SYN is dropped: the kernel sends it again after about
            // a second, and the test fails here instead of polling on.
            ASSERT_EQ(info.tcpi_retransmits, 0) << "client " << i << " sent its SYN again";
            connected += info.tcpi_state == TCP_ESTABLISHED;
        }
        std::this_thread::sleep_for(1ms);
    }
    // The connections are already queued, so these accepts have nothing to wait for.
    for (int i = 0; i < kClients; ++i) EXPECT_TRUE(listener->accept()) << i;
}

TEST(Fd, ShutdownWakesARecvBlockedInAnotherThread) {
    auto pair = connectedPair();
    auto received = std::async(std::launch::async, [&] {
        std::byte b[4];
        // The limit of 5 s is below kGuard, so a receive that is not woken ends as a time-out and
        // fails the status check, rather than the wait for the future.
        return bm::recvSome(pair.client.get(), b, 5s).status;
    });
    // Gives the other thread time to block; a shutdown before the receive began would not test the
    // waking.
    EXPECT_EQ(received.wait_for(50ms), std::future_status::timeout);
    // Shutdown, not close: closing a descriptor does not reliably wake a thread blocked on it, and
    // its number could be reused while that thread still holds it.
    pair.client.shutdown();
    ASSERT_EQ(received.wait_for(kGuard), std::future_status::ready);
    EXPECT_EQ(received.get(), bm::IoStatus::closed);
}

TEST(SendAll, APeerThatClosedIsReportedWithoutSigpipe) {
    auto pair = connectedPair();
    pair.server.reset();
    const std::string block(64 * 1024, 'x');
    // The loop below runs only while this is ok, so it relies on a fresh IoResult counting as ok.
    bm::IoResult r;
    // The first sends may still be accepted by the kernel; a reset follows.
    for (int i = 0; i < 100 && r.ok(); ++i) r = bm::sendAll(pair.client.get(), block, 1s);
    EXPECT_EQ(r.status, bm::IoStatus::closed) << r.error;  // and the process is still alive
}

TEST(SendAll, TimesOutWhenThePeerDoesNotRead) {
    auto pair = connectedPair();
    // Small buffers at both ends keep what the kernel takes without a reader far below the 16 MiB
    // sent, so the send has to stall.
    const int small = 4096;
    ::setsockopt(pair.client.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(pair.server.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const std::string big(16 * 1024 * 1024, 'x');
    const auto r = bm::sendAll(pair.client.get(), big, 100ms);
    EXPECT_EQ(r.status, bm::IoStatus::timeout);
    // A timed-out send may have delivered a part; the count says how much was taken, and the rest
    // is still unsent.
    EXPECT_LT(r.bytes, big.size());
}

TEST(TcpConnect, ReportsRefusedAndInvalidAddresses) {
    // Borrowed from a listener that is closed again, which gives a port that was free a moment ago
    // without naming a fixed one that might be in use.
    std::uint16_t port = 0;
    {
        std::string error;
        auto listener = bm::TcpListener::listen(loopback(), 0, error);
        ASSERT_TRUE(listener);
        port = listener->port();
    }  // closed: nothing listens there now
    const auto refused = bm::tcpConnect("127.0.0.1", port, 2s);
    EXPECT_FALSE(refused.fd);
    EXPECT_FALSE(refused.error.empty());
    const auto invalid = bm::tcpConnect("999.1.1.1", 80, 2s);
    EXPECT_FALSE(invalid.fd);
    // The exact wording is pinned, so changing the message means changing this line.
    EXPECT_EQ(invalid.error, "invalid IPv4 address");
}

TEST(TcpConnect, ConnectedSocketIsBlockingAndUsable) {
    std::string error;
    auto listener = bm::TcpListener::listen(loopback(), 0, error);
    ASSERT_TRUE(listener);
    auto c = bm::tcpConnect("127.0.0.1", listener->port(), 2s);
    ASSERT_TRUE(c.fd) << c.error;
    sockaddr_in peer{};
    bm::Fd s = listener->accept(&peer);
    ASSERT_TRUE(s);
    EXPECT_EQ(bm::formatIPv4(peer.sin_addr), "127.0.0.1");
    ASSERT_TRUE(bm::sendAll(c.fd.get(), "ping", 1s).ok());
    std::byte buf[4];
    // This form takes a buffer instead of a vector and a bound: the buffer's size, four bytes, is
    // the length that must arrive.
    EXPECT_TRUE(bm::recvExact(s.get(), buf, 1s).ok());
}

TEST(Udp, ReceivesDatagramsWithTheirSenderAndTimesOut) {
    std::string error;
    bm::Fd rx = bm::udpBind(loopback(), 0, 256 * 1024, error);
    ASSERT_TRUE(rx) << error;
    // The kernel may cap the size asked for, so the check is a floor well below the 256 KiB
    // requested, not an equality.
    EXPECT_GE(bm::receiveBufferSize(rx.get()), 64 * 1024);
    const std::uint16_t port = bm::localPort(rx.get());
    ASSERT_NE(port, 0);

    std::byte buf[16];
    sockaddr_in from{};
    EXPECT_EQ(bm::recvFrom(rx.get(), buf, 20ms, &from).status, bm::IoStatus::timeout);

    bm::Fd tx = bm::udpSocket(error);
    ASSERT_TRUE(tx);
    // 23 bytes for a 16-byte buffer. Unlike a stream, a datagram does not keep its remaining 7
    // bytes for the next read.
    ASSERT_TRUE(bm::sendTo(tx.get(), bytes("datagram-longer-than-16"), bm::makeAddress(loopback(), port)).ok());
    const auto r = bm::recvFrom(rx.get(), buf, kGuard, &from);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.bytes, 16u);  // cut to the buffer
    EXPECT_EQ(bm::formatIPv4(from.sin_addr), "127.0.0.1");
}

TEST(Udp, ShutdownWakesABlockedReceive) {
    std::string error;
    bm::Fd rx = bm::udpBind(loopback(), 0, 0, error);
    ASSERT_TRUE(rx);
    auto received = std::async(std::launch::async, [&] {
        std::byte b[8];
        return bm::recvFrom(rx.get(), b, 5s, nullptr).status;
    });
    EXPECT_EQ(received.wait_for(50ms), std::future_status::timeout);
    // A UDP receive has no peer whose close could end it, so closed here means this side's own
    // shutdown.
    rx.shutdown();
    ASSERT_EQ(received.wait_for(kGuard), std::future_status::ready);
    EXPECT_EQ(received.get(), bm::IoStatus::closed);
}

// A peer that is not us: Debian's Python sends length-prefixed messages in small pieces, with
// pauses, then one length far above our bound, then closes.
TEST(PythonPeer, LengthPrefixedMessagesAreReadExactlyAndBounded) {
    std::string error;
    auto listener = bm::TcpListener::listen(loopback(), 0, error);
    ASSERT_TRUE(listener) << error;
    // Each frame is a four-byte big-endian length and then the body, cut into pieces of 7 bytes.
    // "first" makes 9 bytes, sent as 7 and 2, so the first piece holds the header and "fir": the
    // reader must take the header without swallowing the start of the body.
    const std::string script = R"(
import socket, struct, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
for body in (b"first", b"", b"x" * 5000):
    frame = struct.pack(">I", len(body)) + body
    for n, i in enumerate(range(0, len(frame), 7)):
        s.sendall(frame[i:i + 7])
        if n % 100 == 0:
            time.sleep(0.002)
s.sendall(struct.pack(">I", 0x7fffffff))
time.sleep(0.05)
s.close()
)";
    // Kept in a variable because argv holds only a pointer into it.
    const std::string port = std::to_string(listener->port());
    const char* argv[] = {"/usr/bin/python3", "-c", script.c_str(), port.c_str(), nullptr};
    pid_t pid = 0;
    // posix_spawn returns the error number itself, with 0 for success. The listener is already
    // open, so the child can connect before accept is reached.
    ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), environ), 0);
    bm::Fd peer = listener->accept();
    ASSERT_TRUE(peer);

    // Returns the status and passes the length out through the reference; the length means
    // something only when the status is ok.
    auto readLength = [&](std::uint32_t& length) {
        std::byte header[4];
        const auto r = bm::recvExact(peer.get(), header, kGuard);
        std::uint32_t be;
        std::memcpy(&be, header, 4);
        length = ntohl(be);
        return r.status;
    };
    std::vector<std::string> bodies;
    std::uint32_t length = 0;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(readLength(length), bm::IoStatus::ok);
        std::vector<std::byte> body;
        // The second body has length 0, which must succeed with no bytes rather than wait or
        // report a close. The bound of 64 KiB leaves room for the 5000 bytes of the third.
        ASSERT_EQ(bm::recvExact(peer.get(), body, length, 64 * 1024, kGuard).status, bm::IoStatus::ok);
        bodies.emplace_back(reinterpret_cast<const char*>(body.data()), body.size());
    }
    EXPECT_EQ(bodies, (std::vector<std::string>{"first", "", std::string(5000, 'x')}));
    ASSERT_EQ(readLength(length), bm::IoStatus::ok);
    std::vector<std::byte> body;
    // The length is 0x7fffffff, about 2 GiB, against a bound of 64 KiB. The script sends no body
    // for it, so a reader that tried would meet the close instead.
    EXPECT_EQ(bm::recvExact(peer.get(), body, length, 64 * 1024, kGuard).status, bm::IoStatus::tooLarge);
    // Nothing follows the refused length, so the next read finds the end of the stream.
    EXPECT_EQ(readLength(length), bm::IoStatus::closed);
    int status = 0;
    // Reaps the child. An uncaught exception in the script, such as a failed send, would give a
    // non-zero exit code.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
