#pragma once
// The one helper every network client and server uses for BSD sockets. Rules it keeps:
// MSG_NOSIGNAL on every send; a stop is shutdown() → join → close(), because closing alone does
// not wake a blocked call on Linux; only the owning thread closes (Fd's destructor); every
// length read from a peer is bounded before it is used (recvExact's maxBytes).

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bm {

// Owns one file descriptor; closes it on destruction. Move-only.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release();
    void reset(int fd = -1);

    // Wakes any call blocked on this socket in another thread (recv, accept, poll) without
    // closing it. Safe from any thread; the owner still closes.
    void shutdown() const;

private:
    int fd_ = -1;
};

enum class IoStatus {
    ok,
    timeout,   // nothing (or not all) arrived in time
    closed,    // the peer closed the connection (or the socket was shut down)
    error,     // any other failure; errno-style text in the result
    tooLarge,  // the peer asked for more than the caller's bound
};

const char* ioStatusName(IoStatus status);

struct IoResult {
    IoStatus status = IoStatus::ok;
    std::size_t bytes = 0;  // bytes moved, also on failure
    std::string error;      // for IoStatus::error
    bool ok() const { return status == IoStatus::ok; }
};

// ---------------------------------------------------------------------------------------------
// IPv4 addresses

// Strict dotted quad: four decimal parts 0 … 255, no leading zeros, no spaces, nothing else.
std::optional<in_addr> parseIPv4(std::string_view text);
bool isValidIPv4(std::string_view text);
std::string formatIPv4(const in_addr& address);
sockaddr_in makeAddress(const in_addr& address, std::uint16_t port);

// The one rule for a host that a person types, a settings file stores or a connect is given: a
// strict dotted quad, or a host name of labels (letters, digits, inner '-'; 1 … 63 characters
// each, 253 in all) whose last label is not a number. The resolver reads "127.1", "0x7f.0.0.1",
// "2130706433" and "0177.0.0.1" as addresses of its own making; this rule refuses them, so that
// what is shown is what is connected to.
bool isValidHost(std::string_view host);
// Why isValidHost refused a host, as the address rows show it.
inline constexpr std::string_view kNotAHostText = "Not an IPv4 address or host name";

// A dotted quad as it stands, else the first IPv4 address the system's resolver gives for the
// host name within `timeout`; nullopt when there is none in time or the host breaks
// isValidHost (then no look-up is made). Blocks up to `timeout`: call
// it off the frame loop. A look-up that outlasts the wait finishes on its own thread.
std::optional<in_addr> resolveIPv4(std::string_view host, std::chrono::milliseconds timeout);
// The same with the name look-up given (tests stand in for a resolver that does not answer).
using HostLookup = std::function<std::optional<in_addr>(const std::string& host)>;
std::optional<in_addr> resolveIPv4(std::string_view host, std::chrono::milliseconds timeout, HostLookup lookup);
// How long a connect waits for a host name's address before it gives up.
inline constexpr std::chrono::milliseconds kHostLookupTimeout{5000};

// ---------------------------------------------------------------------------------------------
// TCP

struct ConnectResult {
    Fd fd;
    std::string error;  // empty on success; "timed out", "Connection refused", …
};

// Connects within `timeout`; the socket returned is blocking (the calls here time out by poll).
ConnectResult tcpConnect(const in_addr& address, std::uint16_t port, std::chrono::milliseconds timeout);
ConnectResult tcpConnect(std::string_view ipv4, std::uint16_t port, std::chrono::milliseconds timeout);

// Connections the kernel completes before a server accepts them. A short queue drops the SYNs
// of a burst (a page opening its requests and streams at once), and each dropped one costs its
// client a second before the retry: take what the system allows.
inline constexpr int kListenBacklog = SOMAXCONN;

// A listening socket. accept() blocks until a client comes or stop() (from any thread) wakes it.
class TcpListener {
public:
    // Binds `address`:`port` (port 0: the kernel picks; see port()). SO_REUSEADDR is set.
    static std::optional<TcpListener> listen(const in_addr& address, std::uint16_t port, std::string& error);
    std::uint16_t port() const { return port_; }
    // An accepted connection, or an empty Fd once stopped or on error.
    Fd accept(sockaddr_in* peer = nullptr);
    // Any thread: wakes a blocked accept() and makes later ones return at once.
    void stop();
    int fd() const { return fd_.get(); }

private:
    Fd fd_;
    std::uint16_t port_ = 0;
};

// ---------------------------------------------------------------------------------------------
// UDP

// Binds a UDP socket to `address`:`port` (0: any free port). When receiveBufferBytes > 0 it
// asks for that SO_RCVBUF (the kernel may grant less; see receiveBufferSize()).
Fd udpBind(const in_addr& address, std::uint16_t port, int receiveBufferBytes, std::string& error);
Fd udpSocket(std::string& error);  // unbound, for sending
int receiveBufferSize(int fd);
std::uint16_t localPort(int fd);

// Waits up to `timeout` for one datagram; `bytes` is its size (cut to the buffer). After
// Fd::shutdown() it returns IoStatus::closed.
IoResult recvFrom(int fd, std::span<std::byte> buffer, std::chrono::milliseconds timeout, sockaddr_in* from);
IoResult sendTo(int fd, std::span<const std::byte> data, const sockaddr_in& to);

// ---------------------------------------------------------------------------------------------
// Streams

// Sends everything (MSG_NOSIGNAL), waiting up to `timeout` in total for room.
IoResult sendAll(int fd, std::span<const std::byte> data, std::chrono::milliseconds timeout);
IoResult sendAll(int fd, std::string_view text, std::chrono::milliseconds timeout);

// Receives exactly `n` bytes within `timeout` in total. A peer-supplied `n` above `maxBytes` is
// refused before anything is read or allocated (IoStatus::tooLarge).
IoResult recvExact(int fd, std::vector<std::byte>& out, std::size_t n, std::size_t maxBytes,
                   std::chrono::milliseconds timeout);
IoResult recvExact(int fd, std::span<std::byte> out, std::chrono::milliseconds timeout);

// Receives whatever arrives first (at least one byte) within `timeout`.
IoResult recvSome(int fd, std::span<std::byte> buffer, std::chrono::milliseconds timeout);

// Ends a TCP connection at once with a reset, dropping whatever is still unsent, so that a peer
// left with part of a message sees an error rather than a clean end. The descriptor stays open
// for its owner to close.
void resetConnection(int fd);

// For a server whose client has shut its sending side (POLLRDHUP): that client may still read
// (nc -N), or may have closed for good, which TCP shows the same way until data reaches it.
// Nothing is sent into its stream to find out: even urgent data lands there for a reader with
// SO_OOBINLINE. A closed client answers the next data sent to it with a reset; while none goes
// out, TCP keepalive probes, which carry no data, are answered by its host until that lets the
// connection go (tcp_fin_timeout, a minute by default) and then with a reset, and not at all by
// a host that is gone. Either way the socket then polls POLLHUP | POLLERR.
inline constexpr std::chrono::seconds halfClosedPeerIdle{5};      // quiet before the first probe
inline constexpr std::chrono::seconds halfClosedPeerInterval{5};  // between unanswered probes
inline constexpr int halfClosedPeerProbes = 3;                    // unanswered: the host is gone
void watchHalfClosedPeer(int fd);

}  // namespace bm
