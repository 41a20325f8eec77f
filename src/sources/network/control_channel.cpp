/*
 * Runs request-and-reply exchanges over one TCP connection to a receiver, with log texts and some
 * steps chosen by style_. exchangeLocked sends a request and reads framed messages with
 * readOneMessage until one fits or it gives up; the query methods build on this and parse the
 * parameters. exchangeMutex_ lets one connect, exchange, flush or drain run at a time, fdMutex_
 * keeps the descriptor from being closed under interrupt or peerClosed, and stateMutex_ guards
 * state, observer and identity. Where locks nest, exchangeMutex_ is taken first. Without a socket
 * an exchange returns an empty reply at once.
 */
#include "sources/network/control_channel.h"

#include "platform/socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

namespace bm {

namespace {

// A view of the same memory, without a copy, in the byte type that the socket helpers take.
std::span<std::byte> asBytes(std::uint8_t* p, std::size_t n) { return std::as_writable_bytes(std::span(p, n)); }

// These errors can pass once the local network has resolved the device's address, so connectLocked
// tries again on them and gives up on others.
bool unreachable(int err) { return err == EHOSTUNREACH || err == ENETUNREACH; }

}  // namespace

namespace {

const char* stylePrefix(ControlStyle style) {
    switch (style) {
        case ControlStyle::tesmer: return "TesmerConnection: ";
        case ControlStyle::wenhart: return "Wenhart: ";
        case ControlStyle::pavlix: return "Pavlix: ";
    }
    return "";
}

}  // namespace

ControlChannel::ControlChannel(ControlStyle style, ControlTimeouts timeouts)
    : style_(style), timeouts_(timeouts), prefix_(stylePrefix(style)) {}

// Takes fdMutex_ but not exchangeMutex_, so no other thread may still be inside a method when the
// object goes. The observer is not told; disconnect does that.
ControlChannel::~ControlChannel() {
    closing_ = true;
    std::lock_guard fdLock(fdMutex_);
    const int fd = fd_.exchange(-1);
    if (fd >= 0) ::close(fd);
}

void ControlChannel::log(std::string_view text) const {
    std::string line = prefix();
    line += text;
    logLine(line);
}

// ---------------------------------------------------------------------------------------------
// State and identity

TesmerConnectionState ControlChannel::state() const {
    std::lock_guard lock(stateMutex_);
    return state_;
}

// The observer is copied under the lock and called after its release, so it may call state() or
// setStateObserver. connectLocked and failConnection come here with exchangeMutex_ held, so the
// observer must not wait for a thread that needs an exchange.
void ControlChannel::setState(const TesmerConnectionState& s) {
    StateObserver observer;
    {
        std::lock_guard lock(stateMutex_);
        state_ = s;
        observer = observer_;
    }
    if (observer) observer(s);
}

// A setState that copied the old observer just before can still call it after this returns, so
// what that observer refers to must live long enough.
void ControlChannel::setStateObserver(StateObserver observer) {
    std::lock_guard lock(stateMutex_);
    observer_ = std::move(observer);
}

std::string ControlChannel::deviceName() const {
    std::lock_guard lock(stateMutex_);
    return deviceName_;
}

std::string ControlChannel::serialNumber() const {
    std::lock_guard lock(stateMutex_);
    return serialNumber_;
}

// An empty optional leaves its field alone, while an empty string clears it: queryDeviceInfo sets
// one field at a time and disconnect wipes both.
void ControlChannel::setIdentity(std::optional<std::string> name, std::optional<std::string> serial) {
    std::lock_guard lock(stateMutex_);
    if (name) deviceName_ = std::move(*name);
    if (serial) serialNumber_ = std::move(*serial);
}

// ---------------------------------------------------------------------------------------------
// Connect and close

bool ControlChannel::connect(const std::string& ip, std::uint16_t port) {
    // Held through all waits and retries, so exchanges on other threads wait until the attempt is
    // over.
    std::lock_guard lock(exchangeMutex_);
    // An earlier interrupt leaves closing_ set; left that way, failConnection would report nothing
    // and peerClosed would always answer false.
    closing_ = false;
    return connectLocked(ip, port);
}

bool ControlChannel::connectLocked(const std::string& ip, std::uint16_t port) {
    if (fd_.load() >= 0) {
        // The tesmer style keeps its open socket and announces no new state; the other styles
        // close theirs and connect afresh.
        if (style_ == ControlStyle::tesmer) {
            log("Already connected");
            return true;
        }
        closeSocketLocked();
    }

    const std::optional<in_addr> parsed = parseIPv4(ip);
    if (!parsed) {
        logf("Invalid IP address '{}'", ip);
        setState(TesmerConnectionState::error("Invalid IP: " + ip));
        return false;
    }
    const sockaddr_in addr = makeAddress(*parsed, port);

    const double waitSeconds = static_cast<double>(timeouts_.connectWait.count()) / 1000.0;
    // Unreachable errors are retried after attempts 1 and 2, so there are at most three attempts.
    // Each uses a new socket, since the state of one whose connect failed is not specified, and
    // each has its own connectWait.
    for (int attempt = 1;; ++attempt) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
        if (fd < 0) {
            logf("Failed to create TCP socket, errno={}", errno);
            setState(TesmerConnectionState::error("Socket creation failed"));
            return false;
        }
        // Non-blocking mode makes connect return at once with EINPROGRESS, so that the poll below
        // sets the waiting time instead of the system's own, much longer limit.
        const int flags = ::fcntl(fd, F_GETFL, 0);
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);

        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 &&
            errno != EINPROGRESS) {
            // Saved first, because close may overwrite errno.
            const int err = errno;
            ::close(fd);
            if (unreachable(err) && attempt <= 2) {
                logf("Attempt {} — errno {} (ARP resolving), retrying in {}ms...", attempt, err,
                     timeouts_.retryPause.count());
                std::this_thread::sleep_for(timeouts_.retryPause);
                continue;
            }
            logf("TCP connect to {}:{} failed, errno={}", ip, port, err);
            setState(TesmerConnectionState::error(fmt::format("Connect failed (errno {})", err)));
            return false;
        }

        pollfd pfd{fd, POLLOUT, 0};
        int ready = 0;
        const auto deadline = std::chrono::steady_clock::now() + timeouts_.connectWait;
        for (;;) {
            // The remaining time is worked out again after each EINTR, so signals cannot stretch
            // the wait. It is clamped at 0 because a negative poll time-out means waiting without
            // end.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            ready = ::poll(&pfd, 1, static_cast<int>(std::max<long>(0, left.count())));
            if (ready < 0 && errno == EINTR) continue;
            break;
        }
        if (ready <= 0) {
            ::close(fd);
            logf("TCP connect to {}:{} timed out ({}s)", ip, port, waitSeconds);
            setState(TesmerConnectionState::error(fmt::format("Timeout {}:{}", ip, port)));
            return false;
        }

        // A socket turns writable when connecting fails as well as when it succeeds; only SO_ERROR
        // tells which.
        int soError = 0;
        socklen_t len = sizeof soError;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len);
        if (soError != 0) {
            ::close(fd);
            if (unreachable(soError) && attempt <= 2) {
                logf("Attempt {} — SO_ERROR {} (ARP resolving), retrying in {}ms...", attempt,
                     soError, timeouts_.retryPause.count());
                std::this_thread::sleep_for(timeouts_.retryPause);
                continue;
            }
            logf("TCP connect to {}:{} failed, SO_ERROR={}", ip, port, soError);
            setState(TesmerConnectionState::error(
                soError == ECONNREFUSED ? fmt::format("Refused {}:{}", ip, port)
                                        : fmt::format("Error {} {}:{}", soError, ip, port)));
            return false;
        }

        // Blocking again; every read and write below is bounded by poll with the io time-out.
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        {
            // fd_ is set only once the connection stands, so other methods never see a half-open
            // socket. The lock ends before setState, which keeps the observer from running under
            // fdMutex_.
            std::lock_guard fdLock(fdMutex_);
            fd_ = fd;
        }
        setState(TesmerConnectionState::connected());
        if (style_ == ControlStyle::tesmer && attempt >= 2) {
            logf("TCP connected to {}:{} (on attempt {})", ip, port, attempt);
        } else {
            logf("TCP connected to {}:{}", ip, port);
        }
        return true;
    }
}

// The caller holds exchangeMutex_, so no read or write is using the descriptor. The exchange with
// -1 makes a second call harmless.
void ControlChannel::closeSocketLocked() {
    std::lock_guard fdLock(fdMutex_);
    const int fd = fd_.exchange(-1);
    if (fd >= 0) ::close(fd);
}

// Uses shutdown, not close: a thread blocked on the socket wakes up, yet the descriptor number
// stays taken and cannot be reused under it. exchangeMutex_ is not taken, since the exchange to be
// woken holds it. closing_ must be set before the shutdown, so that the woken thread finds it in
// failConnection.
void ControlChannel::interrupt() {
    closing_ = true;
    std::lock_guard fdLock(fdMutex_);
    const int fd = fd_.load();
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void ControlChannel::disconnect() {
    // Wake an exchange that waits on the device, then close once it has let go.
    interrupt();
    {
        std::lock_guard lock(exchangeMutex_);
        closeSocketLocked();
    }
    // State and identity are set after the exchange lock is released, so this observer call does
    // not hold up other exchanges.
    setState(TesmerConnectionState::disconnected());
    setIdentity(std::string(), std::string());
    log("Disconnected");
    // Cleared last, so that an exchange woken by the interrupt above has finished, without a
    // report, before errors count again.
    closing_ = false;
}

// Closes the socket and announces the caller's state. Unlike disconnect it does not interrupt a
// running exchange but waits for it, and it keeps the device name and serial number.
void ControlChannel::closeLost(const TesmerConnectionState& newState) {
    {
        std::lock_guard lock(exchangeMutex_);
        closeSocketLocked();
    }
    setState(newState);
}

// A poll with zero time-out that reads nothing, so queued replies stay in place. It does not take
// exchangeMutex_ and so can answer while an exchange is waiting.
bool ControlChannel::peerClosed() const {
    std::lock_guard fdLock(fdMutex_);  // the descriptor is not closed (and reused) under the poll
    const int fd = fd_.load();
    if (fd < 0 || closing_.load()) return false;
    pollfd p{fd, POLLRDHUP, 0};
    // POLLHUP and POLLERR are reported without being asked for; POLLRDHUP has to be requested and
    // means that the peer has closed its sending side.
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Called with exchangeMutex_ held, as closeSocketLocked needs it. The socket is closed even when
// nothing is reported.
void ControlChannel::failConnection(const std::string& logText, const std::string& stateText) {
    closeSocketLocked();
    if (closing_) return;  // our own disconnect woke the call: nothing to report
    log(logText);
    setState(TesmerConnectionState::error(stateText));
}

// ---------------------------------------------------------------------------------------------
// Reading

ControlChannel::RecvResult ControlChannel::recvExact(std::uint8_t* buf, std::size_t n,
                                                     std::chrono::milliseconds timeout) {
    // The descriptor can be used here without fdMutex_, because the caller holds exchangeMutex_,
    // which disconnect and closeLost need before they close it.
    const int fd = fd_.load();
    if (fd < 0) return RecvResult::failed;
    const IoResult r = ::bm::recvExact(fd, asBytes(buf, n), timeout);
    switch (r.status) {
        case IoStatus::ok: return RecvResult::ok;
        case IoStatus::timeout:
            if (r.bytes == 0) return RecvResult::timeout;  // nothing came: the link stays up
            // Part of a message came and the rest did not: later reads would start inside it
            // and pair replies with the wrong requests.
            failConnection(fmt::format("recv timed out inside a message (n={}, got {}), closing socket", n, r.bytes),
                           "Recv failed");
            return RecvResult::failed;
        case IoStatus::closed:
            // The device closed the connection: never a time-out.
            failConnection(fmt::format("connection closed by device (n={}), closing socket", n),
                           "Connection closed by device");
            return RecvResult::failed;
        case IoStatus::error:
        case IoStatus::tooLarge: break;
    }
    failConnection(fmt::format("recv failed (n={}, {}), closing socket", n, r.error), "Recv failed");
    return RecvResult::failed;
}

// Reads the two header bytes with the caller's time-out and the body with timeouts_.io, so a short
// drain wait does not cut off a body that is on its way. nullopt means that no full message was
// obtained.
std::optional<ControlChannel::Message> ControlChannel::readOneMessage(std::chrono::milliseconds timeout) {
    std::uint8_t hdr[2];
    const RecvResult head = recvExact(hdr, 2, timeout);
    if (head != RecvResult::ok) {
        if (style_ == ControlStyle::wenhart) log("readOneMessage — header recv failed");
        // silent_ is set only when not one header byte came, which sets a quiet device apart from
        // a broken connection.
        if (head == RecvResult::timeout) silent_ = true;
        return std::nullopt;
    }
    silent_ = false;
    // The low 13 bits hold the length, these two header bytes included. Bytes 0A 00 give length 10
    // and type 0, leaving a body of 8: two for the item code and six for parameters.
    const std::size_t length = (hdr[0] | (hdr[1] << 8)) & 0x1FFF;
    Message m;
    m.type = static_cast<std::uint8_t>(hdr[1] >> 5);
    // This test also keeps length - 2 from wrapping round for lengths 0 and 1.
    if (length < 3) return m;  // header only: a NAK
    Bytes body(length - 2);
    if (recvExact(body.data(), body.size(), timeouts_.io) != RecvResult::ok) {
        if (style_ != ControlStyle::tesmer)
            logf("readOneMessage — body recv failed (expected {} bytes)", length - 2);
        return std::nullopt;
    }
    m.bodyLength = body.size();
    // One byte cannot hold an item code, so item keeps its initial value and no parameters are
    // set.
    if (body.size() < 2) return m;
    m.item = static_cast<std::uint16_t>(body[0] | (body[1] << 8));
    m.params.assign(body.begin() + 2, body.end());
    return m;
}

// ---------------------------------------------------------------------------------------------
// Exchange

ControlReply ControlChannel::exchange(const Bytes& message, std::optional<std::uint16_t> expectedItem) {
    std::lock_guard lock(exchangeMutex_);
    return exchangeLocked(message, expectedItem);
}

ControlReply ControlChannel::exchange(std::uint16_t item, const Bytes& params, std::uint8_t msgType) {
    // The item sent is also the item expected in the reply.
    return exchange(ASCPProtocol::buildMessage(item, params, msgType), item);
}

// Sends one message and waits for its reply; the caller holds exchangeMutex_. Without an expected
// item, the first message with a non-zero item is taken. A default ControlReply stands for no
// answer, whether the connection was lost, the device stayed silent or nothing matched.
ControlReply ControlChannel::exchangeLocked(const Bytes& message, std::optional<std::uint16_t> expected) {
    const int fd = fd_.load();
    if (fd < 0) return {};
    const std::uint16_t shown = expected.value_or(0);

    // A quiet drain also sets silent_ through readOneMessage, so it is cleared to speak for this
    // request alone.
    silent_ = false;
    const IoResult w = sendAll(fd, std::as_bytes(std::span(message)), timeouts_.io);
    // After a failed send the device may hold part of a message and would read the next request as
    // the rest of it, so the socket is closed.
    if (!w.ok()) {
        const std::size_t sent = w.bytes;
        if (style_ == ControlStyle::tesmer) {
            failConnection(fmt::format("Send failed, sent={} expected={}, closing socket", sent, message.size()),
                           "Send failed");
        } else {
            failConnection(fmt::format("Send failed for CI 0x{:x}, sent={}, closing socket", shown, sent),
                           "Send failed");
        }
        return {};
    }

    // The device may send messages of its own between request and reply. If item 0x0018 arrives
    // while 0x0020 is expected, it is logged and dropped, and the next message is read. After five
    // misses the request counts as unanswered.
    for (int i = 0; i < 5; ++i) {
        std::optional<Message> m = readOneMessage(timeouts_.io);
        if (!m) return {};
        // A NAK names no item, so it is taken to answer the request just sent.
        if (m->item == 0) {
            logf("NAK for CI 0x{:x}", shown);
            return {ControlReply::Status::nak, {}};
        }
        if (!expected || m->item == *expected) return {ControlReply::Status::reply, std::move(m->params)};
        const std::size_t shownLength = style_ == ControlStyle::tesmer ? m->bodyLength : m->params.size();
        logf("Skipping CI=0x{:x} ({}b) while waiting for CI=0x{:x}", m->item, shownLength, shown);
    }
    logf("No matching response for CI 0x{:x}", shown);
    return {};
}

// ---------------------------------------------------------------------------------------------
// Flush, drain, queries

void ControlChannel::flushReceiveBuffer() {
    // Discards what has already arrived. An old reply left in the queue could carry the same item
    // code as the next request and be taken for its answer, as exchangeLocked matches by code
    // alone.
    std::lock_guard lock(exchangeMutex_);
    const int fd = fd_.load();
    if (fd < 0) return;
    std::size_t total = 0;
    std::uint8_t buf[4096];
    IoResult r;
    // A zero time-out takes only what is already queued: the flush never waits.
    while ((r = recvSome(fd, asBytes(buf, sizeof buf), std::chrono::milliseconds(0))).ok()) total += r.bytes;
    if (total > 0) logf("Flushed {} stale bytes from TCP buffer", total);
    // The loop ends on any result other than ok. An empty queue is the normal end; a closed
    // connection has to be reported.
    if (r.status == IoStatus::closed) {
        failConnection("connection closed by device (flush), closing socket", "Connection closed by device");
    }
}

void ControlChannel::drainUnsolicited() {
    // Waits for messages that the device sends unasked and throws them away, until it has been
    // quiet for timeouts_.drain or a limit is reached.
    std::lock_guard lock(exchangeMutex_);
    const int fd = fd_.load();
    if (fd < 0) return;
    // The drain holds the exchange lock: a device that never stops sending must not keep it.
    constexpr std::size_t kDrainByteLimit = 64 * 1024;
    const auto deadline = std::chrono::steady_clock::now() + timeouts_.drainLimit;
    const auto timeLeft = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    };
    // This style discards raw bytes without looking at message borders; the others read message by
    // message, so that each item code can be logged.
    if (style_ == ControlStyle::tesmer) {
        std::size_t total = 0;
        std::uint8_t buf[4096];
        IoResult r;
        bool cutShort = false;
        while (true) {
            const auto left = timeLeft();
            // Checked before each read, so the total can pass 65536 by at most 4095 bytes, one
            // buffer less one.
            if (total >= kDrainByteLimit || left.count() <= 0) {
                cutShort = true;
                break;
            }
            if (!(r = recvSome(fd, asBytes(buf, sizeof buf), std::min(timeouts_.drain, left))).ok()) {
                // A wait cut short by the time limit is not the quiet time that ends a drain.
                cutShort = r.status == IoStatus::timeout && left < timeouts_.drain;
                break;
            }
            total += r.bytes;
        }
        if (cutShort) {
            logf("Drain stopped after {} unsolicited bytes: the device keeps sending", total);
            return;
        }
        if (r.status == IoStatus::closed) {
            failConnection("connection closed by device (drain), closing socket", "Connection closed by device");
        }
        if (total == 0) {
            log("No unsolicited messages");
        } else {
            logf("Drained {} unsolicited bytes", total);
        }
        return;
    }
    int count = 0;
    // Ten messages or the time limit end the loop, as does the first wait that brings no message.
    while (count < 10 && timeLeft().count() > 0) {
        std::optional<Message> m = readOneMessage(std::min(timeouts_.drain, timeLeft()));
        if (!m) break;
        logf("Drained unsolicited CI=0x{:x}", m->item);
        ++count;
    }
    if (count == 0) {
        log("No unsolicited messages");
    } else {
        logf("Drained {} unsolicited message(s)", count);
    }
}

// Makes two separate exchanges, so another thread's request may run between them. An unanswered
// query keeps the earlier value of its field, and the serial number is asked for even if the name
// failed.
void ControlChannel::queryDeviceInfo() {
    const ControlReply name = exchange(ASCPProtocol::buildQuery(ASCPCI::deviceName), 0x0001);
    if (name.isReply()) setIdentity(ASCPProtocol::parseStringResponse(name.params), std::nullopt);
    const ControlReply serial = exchange(ASCPProtocol::buildQuery(ASCPCI::serialNumber), 0x0002);
    if (serial.isReply()) setIdentity(std::nullopt, ASCPProtocol::parseStringResponse(serial.params));
    const std::string n = deviceName();
    const std::string s = serialNumber();
    // The tesmer style logs this line only when at least one of the two texts is known.
    if (style_ != ControlStyle::tesmer || !n.empty() || !s.empty()) {
        logf("Device='{}' Serial='{}'", n, s);
    }
}

// Returns 0 when there is no usable answer, so callers cannot tell that from a device reporting 0
// Hz.
std::uint64_t ControlChannel::queryFrequency() {
    const ControlReply r = exchange(ASCPProtocol::buildQuery(ASCPCI::frequency), 0x0020);
    // The parser would turn a short reply into 0; testing the size here logs it as no response
    // instead. Parameters 00 00 E1 F5 05 00 give 100000000 Hz, logged as 100.000000 MHz.
    if (r.isReply() && r.params.size() >= 6) {
        const std::uint64_t hz = ASCPProtocol::parseFrequencyResponse(r.params);
        logf("Query freq → {} Hz ({:.6f} MHz)", hz, static_cast<double>(hz) / 1e6);
        return hz;
    }
    log("Query freq → no response");
    return 0;
}

// Works like queryFrequency with a four-byte value: parameters 00 80 84 1E 00 give 2000000 Hz, and
// 0 again means no usable answer.
std::uint32_t ControlChannel::querySampleRate() {
    const ControlReply r = exchange(ASCPProtocol::buildQuery(ASCPCI::sampleRate), 0x00B8);
    if (r.isReply() && r.params.size() >= 5) {
        const std::uint32_t hz = ASCPProtocol::parseSampleRateResponse(r.params);
        logf("Query rate → {} Hz", hz);
        return hz;
    }
    log("Query rate → no response");
    return 0;
}

}  // namespace bm
