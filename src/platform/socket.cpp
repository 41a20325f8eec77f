/*
 * Wraps IPv4 sockets so that receives, connects and stream sends keep to a time limit and report
 * failures as values. A host text becomes an in_addr, from which tcpConnect, TcpListener or
 * udpBind makes a descriptor owned by an Fd; the transfer calls borrow its plain number. Timed
 * transfers share one scheme: a deadline fixed on entry, non-blocking calls, and waitFor() when
 * they must wait, so retries and partial transfers do not stretch the limit. Another thread ends a
 * blocked call by shutting the socket down, while the descriptor stays open until its owner closes
 * it.
 */
#include "platform/socket.h"

#include "platform/thread.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace bm {
namespace {

using PollClock = std::chrono::steady_clock;

std::string socketErrorText(int error) { return std::strerror(error); }

// Milliseconds left until `deadline`, for poll(); never negative.
int msLeft(PollClock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - PollClock::now()).count();
    if (left <= 0) return 0;
    // The cap keeps the count inside an int. A deadline further off than this still holds, because
    // waitFor() polls again when poll() gives up before the deadline.
    return left > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left);
}

// Waits for `events` on fd: the poll revents (> 0) when ready, 0 on time-out, -1 on error
// (errno set).
int waitFor(int fd, short events, PollClock::time_point deadline) {
    // Each pass works out the time left afresh, so a run of signals cannot lengthen the wait. With
    // 0.4 ms left the time-out becomes 0 and the loop polls without sleeping until the deadline
    // has truly passed.
    while (true) {
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, msLeft(deadline));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) {
            if (PollClock::now() >= deadline) return 0;
            continue;  // poll rounds its time-out down
        }
        // poll() counts a bad descriptor as ready, so it is turned into an error here. POLLERR and
        // POLLHUP do pass through as ready: the caller's next socket call then finds the actual
        // cause.
        if (p.revents & POLLNVAL) {
            errno = EBADF;
            return -1;
        }
        return p.revents;
    }
}

// These errors mean the connection is over rather than that a call went wrong, so failure()
// reports them as closed, with no error text.
bool peerGone(int error) { return error == ECONNRESET || error == EPIPE || error == ENOTCONN; }

// `bytes` is what had been moved before the failure, so a caller can tell a message cut short from
// one that never began.
IoResult failure(int error, std::size_t bytes) {
    if (peerGone(error)) return {IoStatus::closed, bytes, {}};
    return {IoStatus::error, bytes, socketErrorText(error)};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Fd

Fd& Fd::operator=(Fd&& other) noexcept {
    // release() empties `other` before reset() stores the number, so two objects never both close
    // it. The descriptor held here until now is closed by reset().
    if (this != &other) reset(other.release());
    return *this;
}

int Fd::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

// Takes ownership of `fd`, which must not be the descriptor already held: that one is closed
// first.
void Fd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

void Fd::shutdown() const {
    // fd_ keeps its value: closing here would free the number for reuse while another thread may
    // still be calling on it.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

const char* ioStatusName(IoStatus status) {
    switch (status) {
        case IoStatus::ok: return "ok";
        case IoStatus::timeout: return "timed out";
        case IoStatus::closed: return "closed by peer";
        case IoStatus::error: return "error";
        case IoStatus::tooLarge: return "too large";
    }
    // Reached only by a value outside the enumerators; the switch has no default.
    return "?";
}

// ---------------------------------------------------------------------------------------------
// IPv4

std::optional<in_addr> parseIPv4(std::string_view text) {
    std::uint32_t value = 0;
    int parts = 0;
    std::size_t i = 0;
    while (parts < 4) {
        if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
        const std::size_t start = i;
        unsigned part = 0;
        // Stopping after three digits keeps `part` at 999 or less, so it cannot overflow however
        // long the run of digits is.
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3)
            part = part * 10 + static_cast<unsigned>(text[i++] - '0');
        if (i < text.size() && text[i] >= '0' && text[i] <= '9') return std::nullopt;  // 4+ digits
        // A lone "0" passes, while "00" and "01" do not: a leading zero means octal to some
        // parsers, which would then read another address.
        if (part > 255 || (i - start > 1 && text[start] == '0')) return std::nullopt;
        value = (value << 8) | part;
        ++parts;
        if (parts < 4) {
            if (i >= text.size() || text[i] != '.') return std::nullopt;
            ++i;
        }
    }
    if (i != text.size()) return std::nullopt;
    in_addr address{};
    address.s_addr = htonl(value);
    return address;
}

bool isValidIPv4(std::string_view text) { return parseIPv4(text).has_value(); }

namespace {

bool isHostHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A label the resolver's address parser would take as a number: decimal (octal with a leading
// 0) or hexadecimal with "0x", also "0x" alone.
bool isNumericHostLabel(std::string_view label) {
    // For "0x" alone the range after the prefix is empty, and all_of over an empty range is true,
    // so it counts as a number.
    if (label.size() >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X'))
        return std::all_of(label.begin() + 2, label.end(), isHostHexDigit);
    return !label.empty() && std::all_of(label.begin(), label.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Dotted quads are accepted first, since their last label is a number and would fail the name rule
// below. "127.1" has well-formed labels but is refused for its last one, while "1.example" passes.
bool isValidHost(std::string_view host) {
    if (parseIPv4(host)) return true;
    if (host.empty() || host.size() > 253) return false;
    std::string_view last;
    std::size_t pos = 0;
    while (true) {
        const auto dot = host.find('.', pos);
        const auto label = host.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
        // An empty label comes from "a..b", a leading dot or a trailing one, so a fully qualified
        // "host." is refused too.
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        // The cast matters: isalnum() is undefined for negative values, which a plain char above
        // 0x7F may have.
        for (char c : label)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
        last = label;
        if (dot == std::string_view::npos) break;
        pos = dot + 1;
    }
    // A name ending in a number is an address in the resolver's legacy forms, not a name.
    return !isNumericHostLabel(last);
}

std::string formatIPv4(const in_addr& address) {
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, buf, sizeof buf);
    return buf;
}

// The address is already in network order and is copied as it is; only the port is given in host
// order and converted.
sockaddr_in makeAddress(const in_addr& address, std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr = address;
    sa.sin_port = htons(port);
    return sa;
}

namespace {

// The system's resolver (files, DNS … as nsswitch.conf says): the first IPv4 address.
std::optional<in_addr> systemLookup(const std::string& name) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Naming one socket type keeps getaddrinfo from listing the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    std::optional<in_addr> found;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &list) == 0) {
        // The address is copied out of the list, so it outlives freeaddrinfo().
        for (const addrinfo* p = list; p && !found; p = p->ai_next)
            if (p->ai_family == AF_INET && p->ai_addr) found = reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr;
        ::freeaddrinfo(list);
    }
    return found;
}

}  // namespace

std::optional<in_addr> resolveIPv4(std::string_view host, std::chrono::milliseconds timeout) {
    return resolveIPv4(host, timeout, systemLookup);
}

std::optional<in_addr> resolveIPv4(std::string_view host, std::chrono::milliseconds timeout, HostLookup lookup) {
    // A literal address returns here, with no thread and no wait.
    if (auto literal = parseIPv4(host)) return literal;
    // Refused before the resolver sees it: getaddrinfo would read "127.1" as 127.0.0.1.
    if (!isValidHost(host) || !lookup) return std::nullopt;
    // getaddrinfo has no time limit of its own, and a DNS server that does not answer holds it
    // for many seconds. It runs on a thread of its own; a caller that stops waiting leaves it
    // the shared result to finish into, so nothing it touches goes away under it.
    struct Lookup {
        std::mutex mutex;
        std::condition_variable finished;
        bool done = false;
        std::optional<in_addr> address;
    };
    // The thread gets its own reference to the result and its own copy of the name, because `host`
    // is only a view of text that may be gone once this call has timed out.
    auto shared = std::make_shared<Lookup>();
    std::optional<std::thread> thread = tryStartThread([shared, lookup = std::move(lookup), name = std::string(host)] {
        // The look-up runs before the mutex is taken. wait_for() must take that mutex again before
        // it can return, so holding it during a slow look-up would keep the caller past its
        // time-out.
        const std::optional<in_addr> found = lookup(name);
        // Notified under the lock, so the waiter's return (and with it the last release of
        // `shared`) is ordered after notify_all for ThreadSanitizer too.
        std::lock_guard lock(shared->mutex);
        shared->address = found;
        shared->done = true;
        shared->finished.notify_all();
    });
    if (!thread) return std::nullopt;  // no thread to be had: as good as no answer
    thread->detach();
    std::unique_lock lock(shared->mutex);
    // The predicate is tested before sleeping, so a look-up that has already finished is not
    // missed, and a spurious wake-up does not pass for an answer. On return the lock is released
    // before `shared`, which holds its mutex.
    if (!shared->finished.wait_for(lock, timeout, [&] { return shared->done; })) return std::nullopt;
    return shared->address;
}

// ---------------------------------------------------------------------------------------------
// TCP

ConnectResult tcpConnect(const in_addr& address, std::uint16_t port, std::chrono::milliseconds timeout) {
    ConnectResult result;
    // Non-blocking from the start, so connect() returns EINPROGRESS and the wait follows `timeout`
    // instead of the kernel's own, much longer limit.
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        result.error = socketErrorText(errno);
        return result;
    }
    const sockaddr_in sa = makeAddress(address, port);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        if (errno != EINPROGRESS) {
            result.error = socketErrorText(errno);
            return result;
        }
        const int ready = waitFor(fd.get(), POLLOUT, PollClock::now() + timeout);
        if (ready == 0) {
            result.error = "timed out";
            return result;
        }
        if (ready < 0) {
            result.error = socketErrorText(errno);
            return result;
        }
        // Writable means only that the attempt has ended: a refused connection polls as ready too.
        // SO_ERROR tells success (0) from failure.
        int soError = 0;
        socklen_t len = sizeof soError;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soError, &len) != 0) soError = errno;
        if (soError != 0) {
            result.error = socketErrorText(soError);
            return result;
        }
    }
    // Reads the flags first so that only O_NONBLOCK is cleared.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    // Handed over only after success; each earlier return leaves result.fd empty and lets the
    // local Fd close the socket.
    result.fd = std::move(fd);
    return result;
}

ConnectResult tcpConnect(std::string_view ipv4, std::uint16_t port, std::chrono::milliseconds timeout) {
    // Takes a dotted quad only. A host name has to go through resolveIPv4() first, whose wait is
    // separate from this time-out.
    const auto address = parseIPv4(ipv4);
    if (!address) return {Fd{}, "invalid IPv4 address"};
    return tcpConnect(*address, port, timeout);
}

std::optional<TcpListener> TcpListener::listen(const in_addr& address, std::uint16_t port, std::string& error) {
    TcpListener listener;
    listener.fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener.fd_) {
        error = socketErrorText(errno);
        return std::nullopt;
    }
    // Must be set before bind(): it lets a restarted server take its port again while old
    // connections there are still in TIME_WAIT.
    const int one = 1;
    ::setsockopt(listener.fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in sa = makeAddress(address, port);
    if (::bind(listener.fd_.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listener.fd_.get(), kListenBacklog) != 0) {
        error = socketErrorText(errno);
        return std::nullopt;
    }
    // Asked of the kernel rather than copied from `port`, which may be 0 for a port the kernel
    // picks.
    listener.port_ = localPort(listener.fd_.get());
    return listener;
}

Fd TcpListener::accept(sockaddr_in* peer) {
    while (true) {
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        const int fd = ::accept4(fd_.get(), reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
        if (fd >= 0) {
            // `peer` is written only for an accepted connection and keeps its old value otherwise.
            if (peer) *peer = sa;
            return Fd(fd);
        }
        // A client that gave up before we took it is no reason to stop listening.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return Fd{};  // EINVAL after stop(), or a real error
    }
}

void TcpListener::stop() { fd_.shutdown(); }

// ---------------------------------------------------------------------------------------------
// UDP

Fd udpSocket(std::string& error) {
    Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) error = socketErrorText(errno);
    return fd;
}

Fd udpBind(const in_addr& address, std::uint16_t port, int receiveBufferBytes, std::string& error) {
    Fd fd = udpSocket(error);
    // udpSocket() has already filled in `error`.
    if (!fd) return fd;
    // Asked for before bind(), so the buffer is in place when the first datagram can arrive. A
    // refusal is not reported here; receiveBufferSize() shows what was granted.
    if (receiveBufferBytes > 0)
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof receiveBufferBytes);
    const sockaddr_in sa = makeAddress(address, port);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        error = socketErrorText(errno);
        return Fd{};
    }
    return fd;
}

// Linux doubles the requested size to cover its own bookkeeping, so a granted 65536 reads back as
// 131072. 0 means the query failed.
int receiveBufferSize(int fd) {
    int size = 0;
    socklen_t len = sizeof size;
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &len) != 0) return 0;
    return size;
}

// Returns the port in host order, or 0 when the query fails or the socket has no port yet.
std::uint16_t localPort(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
    return ntohs(sa.sin_port);
}

IoResult recvFrom(int fd, std::span<std::byte> buffer, std::chrono::milliseconds timeout, sockaddr_in* from) {
    const auto deadline = PollClock::now() + timeout;
    while (true) {
        const int ready = waitFor(fd, POLLIN, deadline);
        if (ready == 0) return {IoStatus::timeout, 0, {}};
        if (ready < 0) return failure(errno, 0);
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sa),
                                     &len);
        // A shut-down unbound UDP socket polls as hung up but a non-blocking read says "again":
        // that is the stop, not a reason to spin.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && (ready & POLLHUP)) return {IoStatus::closed, 0, {}};
        // Readiness is only a hint: Linux can drop a datagram with a bad checksum after poll() has
        // reported it. MSG_DONTWAIT turns that into EAGAIN instead of a block past the deadline,
        // and the loop waits again.
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n < 0) return failure(errno, 0);
        if (from) *from = sa;
        // A zero-length datagram is a valid message, so n == 0 is ok here, whereas on a stream it
        // means the end.
        return {IoStatus::ok, static_cast<std::size_t>(n), {}};
    }
}

IoResult sendTo(int fd, std::span<const std::byte> data, const sockaddr_in& to) {
    while (true) {
        const ssize_t n = ::sendto(fd, data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
                                   sizeof to);
        if (n < 0 && errno == EINTR) continue;
        // Does not go through failure(), so even ECONNRESET comes back as error with its text, not
        // as closed.
        if (n < 0) return {IoStatus::error, 0, socketErrorText(errno)};
        return {IoStatus::ok, static_cast<std::size_t>(n), {}};
    }
}

// ---------------------------------------------------------------------------------------------
// Streams

IoResult sendAll(int fd, std::span<const std::byte> data, std::chrono::milliseconds timeout) {
    const auto deadline = PollClock::now() + timeout;
    std::size_t sent = 0;
    // Sends first and polls only when the kernel's buffer is full, so a zero time-out still sends
    // what fits. If 60000 of 100000 bytes are taken, the next send starts at offset 60000. Empty
    // data returns ok without touching the socket.
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return failure(errno, sent);
        const int ready = waitFor(fd, POLLOUT, deadline);
        if (ready == 0) return {IoStatus::timeout, sent, {}};
        if (ready < 0) return failure(errno, sent);
    }
    return {IoStatus::ok, sent, {}};
}

IoResult sendAll(int fd, std::string_view text, std::chrono::milliseconds timeout) {
    return sendAll(fd, std::as_bytes(std::span<const char>(text.data(), text.size())), timeout);
}

IoResult recvExact(int fd, std::span<std::byte> out, std::chrono::milliseconds timeout) {
    const auto deadline = PollClock::now() + timeout;
    std::size_t got = 0;
    // Pieces are joined until `out` is full: 4 bytes arriving as 1 and 3 take two passes under the
    // same deadline. Asking for no more than the rest leaves the next message's bytes in the
    // socket.
    while (got < out.size()) {
        const int ready = waitFor(fd, POLLIN, deadline);
        if (ready == 0) return {IoStatus::timeout, got, {}};
        if (ready < 0) return failure(errno, got);
        const ssize_t n = ::recv(fd, out.data() + got, out.size() - got, MSG_DONTWAIT);
        // The length asked for is above 0 inside this loop, so a result of 0 can only be the end
        // of the stream. `got` tells a clean end (0) from one inside a message.
        if (n == 0) return {IoStatus::closed, got, {}};
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && (ready & POLLHUP)) return {IoStatus::closed, got, {}};
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n < 0) return failure(errno, got);
        got += static_cast<std::size_t>(n);
    }
    return {IoStatus::ok, got, {}};
}

IoResult recvExact(int fd, std::vector<std::byte>& out, std::size_t n, std::size_t maxBytes,
                   std::chrono::milliseconds timeout) {
    if (n > maxBytes) {
        out.clear();
        return {IoStatus::tooLarge, 0, {}};
    }
    out.resize(n);
    IoResult r = recvExact(fd, std::span<std::byte>(out), timeout);
    // Cuts the vector to what arrived, so the zeros that resize(n) added are not taken for data: a
    // peer that closes after 3 of 10 bytes leaves a size of 3.
    out.resize(r.bytes);
    return r;
}

IoResult recvSome(int fd, std::span<std::byte> buffer, std::chrono::milliseconds timeout) {
    // recv() with no room returns 0, which the code below would take for a closed connection.
    if (buffer.empty()) return {IoStatus::ok, 0, {}};
    const auto deadline = PollClock::now() + timeout;
    while (true) {
        const int ready = waitFor(fd, POLLIN, deadline);
        if (ready == 0) return {IoStatus::timeout, 0, {}};
        if (ready < 0) return failure(errno, 0);
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n == 0) return {IoStatus::closed, 0, {}};
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && (ready & POLLHUP)) return {IoStatus::closed, 0, {}};
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n < 0) return failure(errno, 0);
        return {IoStatus::ok, static_cast<std::size_t>(n), {}};
    }
}

void watchHalfClosedPeer(int fd) {
    // Probes carry no data (the sequence number before the next byte), so no reader finds them.
    const int on = 1, probes = halfClosedPeerProbes;
    // With 5 s of quiet, then 3 probes 5 s apart, a vanished host is given up after about 5 + 3 ×
    // 5 = 20 s. Keepalive is switched on last, once its timings are set.
    const int idleSeconds = static_cast<int>(halfClosedPeerIdle.count());
    const int intervalSeconds = static_cast<int>(halfClosedPeerInterval.count());
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof idleSeconds);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intervalSeconds, sizeof intervalSeconds);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
}

void resetConnection(int fd) {
    // Linger on with zero seconds makes close() discard unsent data and send a reset instead of an
    // orderly end.
    const linger abort{1, 0};  // should the close come first after all
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    sockaddr unspecified{};
    unspecified.sa_family = AF_UNSPEC;  // TCP: disconnect now, with a reset
    ::connect(fd, &unspecified, sizeof unspecified);
}

}  // namespace bm
