/*
 * Drives an AD9361-based radio through a text protocol on TCP, in the style of an IIO daemon: a
 * command line goes out, then a status or length line comes back, sometimes followed by a body.
 * Two sockets are used. The control socket carries attribute reads and writes, one exchange at a
 * time under controlLock_, while the stream socket belongs to a thread that requests buffers and
 * copies 16-bit I/Q into the shared ring. connect must succeed first, because it learns the device
 * names that later commands are built from and stores the address that startStreaming dials again.
 * stopStreaming ends the thread by shutting its socket down and joining it, and disconnect does
 * that before closing the control socket.
 */
#include "sources/devices/pluto_sdr_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/log.h"
#include "platform/number_format.h"
#include "platform/socket.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "sources/devices/pluto_sdr_fir.h"

namespace bm {
namespace {

constexpr const char* crlf = "\r\n";

using Deadline = std::chrono::steady_clock::time_point;
// Each exchange (request, reply line, reply body) has one overall deadline, so a daemon that
// drips its reply a byte at a time cannot hold a caller (or the control lock) for long.
constexpr std::chrono::milliseconds kExchangeTimeout{2000};
// After a "0" reply (no data ready yet) the stream asks again after this pause.
constexpr std::chrono::milliseconds kEmptyReplyPause{5};

// Take the deadline once, before the request is sent, and pass it to each receive of that
// exchange. Taking a new one per receive would let the total wait grow with the number of pieces.
Deadline exchangeDeadline() { return std::chrono::steady_clock::now() + kExchangeTimeout; }

// Waits until `fd` has something to read (or has failed); false once `deadline` has passed.
bool waitReadable(int fd, Deadline deadline) {
    // The loop is needed because one poll waits at most 1000 ms and may be interrupted; each pass
    // works out the time left again. With 1500 ms left, the first poll waits up to 1000 ms and the
    // second about 500 ms.
    while (true) {
        // The cast drops fractions of a millisecond, so a remainder below 1 ms already counts as
        // expired.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
        // A positive result also covers hang-up and socket errors. The caller's recv then returns
        // 0 or -1, so those failures surface there and not here.
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

// Returns true only when the whole block has been handed to the socket. After false, part of it
// may already have gone out, so the exchange cannot be resumed.
bool sendBytes(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    std::size_t sent = 0;
    while (sent < size) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it the
        // process would receive SIGPIPE. send may also accept fewer bytes than offered, hence the
        // running offset.
        ssize_t n = ::send(fd, p + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

bool sendText(int fd, const std::string& text) { return sendBytes(fd, text.data(), text.size()); }

// Fills exactly `size` bytes or fails. The deadline covers the whole block, not each piece, and a
// connection closed by the peer (recv returning 0) counts as failure even when some bytes have
// arrived.
bool recvExactFd(int fd, void* into, std::size_t size, Deadline deadline) {
    char* p = static_cast<char*>(into);
    std::size_t got = 0;
    while (got < size) {
        if (!waitReadable(fd, deadline)) return false;
        ssize_t n = ::recv(fd, p + got, size - got, 0);
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// Bounds single blocking socket calls. This matters for sends, which have no deadline of their
// own; line and body receives are already limited by waitReadable.
void setTimeouts(int fd, int seconds) {
    timeval tv{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Discards bytes left over from an earlier exchange that timed out or was refused, so the next
// reply is read in step with its request.
void discardStale(int fd) {
    // MSG_DONTWAIT makes the loop stop as soon as the receive queue is empty, so this adds no wait
    // when the previous exchange ended cleanly. Only bytes that have already arrived are removed.
    char scratch[4096];
    while (::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0) {
    }
}

// Accepts a string only if all of it is a decimal number that fits 64 bits. "2400000000" parses,
// "+2400000000" parses only with allowPlus, and "", "12a", "-5" and a value too large for 64 bits
// all give nullopt.
std::optional<std::uint64_t> parseUnsigned(std::string_view s, bool allowPlus) {
    if (allowPlus && !s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

PlutoSDRClient::PlutoSDRClient(std::int64_t bufferCapacity)
    : ringBuffer_(std::make_shared<IQRingBuffer>(bufferCapacity)) {}

// disconnect leaves controlFD_ at -1, so a gain job that still runs from the queue gets false from
// writeAttr at once. Those jobs capture `this`, so the queue has to be synced before the members
// are destroyed.
PlutoSDRClient::~PlutoSDRClient() {
    disconnect();
    controlQueue_.sync();
}

// The three name getters return copies taken under namesLock_, since connect and disconnect
// rewrite the strings while the stream thread or a control caller may be reading them. namesLock_
// is the innermost lock: it is taken while controlLock_ or streamFdLock_ is held, so take neither
// of those while holding it.
std::string PlutoSDRClient::phyDevice() const {
    std::lock_guard lock(namesLock_);
    return phyDevice_;
}
std::string PlutoSDRClient::cfDevice() const {
    std::lock_guard lock(namesLock_);
    return cfDevice_;
}
std::string PlutoSDRClient::deviceName() const {
    std::lock_guard lock(namesLock_);
    return deviceName_;
}

// The handler is stored without a lock and read by the stream thread, so set it before
// startStreaming. It runs on that thread and must not call stopStreaming, startStreaming or
// disconnect, because the thread would then try to join itself.
void PlutoSDRClient::setStreamEndedHandler(std::function<void()> handler) {
    streamEndedHandler_ = std::move(handler);
}

// ---------------------------------------------------------------------------------------------
// Connection

std::optional<int> PlutoSDRClient::tcpConnect(const std::string& ip, std::uint16_t port, const std::string& label) {
    const auto address = parseIPv4(ip);
    if (!address) {
        logLine("PlutoSDR: Invalid IP '" + ip + "'");
        return std::nullopt;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr = *address;

    // Up to three attempts, but only "host unreachable" and "network unreachable" are tried again,
    // 500 ms apart. Any other error, a timeout, or the same error on the third attempt ends the
    // call with nullopt and the descriptor closed.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            logf("PlutoSDR: socket() failed, errno={}", errno);
            return std::nullopt;
        }
        // The socket is non-blocking only while connecting, so that poll can limit the wait to 3
        // s. The flag is cleared again on success because the send and receive helpers expect a
        // blocking socket.
        int flags = ::fcntl(fd, F_GETFL, 0);
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
        if (rc != 0 && errno != EINPROGRESS) {
            // errno is saved before close, which may overwrite it.
            int err = errno;
            ::close(fd);
            if ((err == EHOSTUNREACH || err == ENETUNREACH) && attempt <= 2) {
                logf("PlutoSDR: {} attempt {} — ARP resolving, retry in 500ms...", label, attempt);
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                continue;
            }
            logf("PlutoSDR: {} connect failed, errno={}", label, err);
            return std::nullopt;
        }
        // A non-zero result here means the connection is still in progress; an immediate success
        // skips this block.
        if (rc != 0) {
            pollfd p{fd, POLLOUT, 0};
            int ready = ::poll(&p, 1, 3000);
            if (ready <= 0) {
                ::close(fd);
                logf("PlutoSDR: {} connect timed out (3s)", label);
                return std::nullopt;
            }
            // Writability only says that the attempt has finished, not that it succeeded. SO_ERROR
            // holds the actual outcome, and an unreachable host can be reported here as well as by
            // connect itself, so the retry rule is repeated.
            int soError = 0;
            socklen_t len = sizeof soError;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len);
            if (soError != 0) {
                ::close(fd);
                if ((soError == EHOSTUNREACH || soError == ENETUNREACH) && attempt <= 2) {
                    logf("PlutoSDR: {} attempt {} — SO_ERROR {}, retry in 500ms...", label, attempt, soError);
                    std::this_thread::sleep_for(std::chrono::milliseconds(500));
                    continue;
                }
                logf("PlutoSDR: {} connect failed, SO_ERROR={}", label, soError);
                return std::nullopt;
            }
        }
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        setTimeouts(fd, 1);
        int rcvbuf = 1 << 20;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        std::string line = fmt::format("PlutoSDR: {} TCP connected to {}:{}", label, ip, port);
        if (attempt >= 2) line += fmt::format(" (attempt {})", attempt);
        logLine(line);
        return fd;
    }
    return std::nullopt;
}

std::optional<std::string> PlutoSDRClient::recvLine(int fd) { return recvLine(fd, exchangeDeadline()); }

// Reads one byte at a time so that nothing after the newline is consumed: a binary body may follow
// directly and belongs to recvExactFd. Carriage returns are dropped and blanks trimmed, so "
// 12\r\n" yields "12". An empty line is a valid result, distinct from the nullopt given for a
// timeout, a closed connection or text that is not UTF-8.
std::optional<std::string> PlutoSDRClient::recvLine(int fd, std::chrono::steady_clock::time_point deadline) {
    std::string bytes;
    char c = 0;
    // Caps the memory one line can use when no newline comes; collecting stops at 4095 bytes.
    while (bytes.size() < 4095) {
        if (!waitReadable(fd, deadline)) return std::nullopt;
        ssize_t n = ::recv(fd, &c, 1, 0);
        if (n <= 0) return std::nullopt;
        if (c == '\r') continue;
        if (c == '\n') break;
        bytes.push_back(c);
    }
    if (!validUtf8(bytes)) return std::nullopt;
    return std::string(trim(bytes, " \t"));
}

// Starts a fresh deadline of its own, so an exchange that ends with this call can take longer than
// kExchangeTimeout counted from its request. A line that is not an integer gives nullopt, the same
// as no line.
std::optional<std::int64_t> PlutoSDRClient::recvInteger(int fd) {
    auto line = recvLine(fd, exchangeDeadline());
    if (!line) return std::nullopt;
    return parseInt(*line);
}

// Must be the first exchange on a new socket, control or stream alike. Any non-empty reply is
// accepted; the version itself is only logged.
bool PlutoSDRClient::verifyVersion(int fd) {
    const Deadline deadline = exchangeDeadline();
    if (!sendText(fd, std::string("VERSION") + crlf)) return false;
    auto line = recvLine(fd, deadline);
    if (!line) return false;
    logLine("PlutoSDR: IIOD version '" + *line + "'");
    return !line->empty();
}

// Returns true straight away if a control socket is already open, even when a different address is
// given; call disconnect first to change devices. Dialling happens before controlLock_ is taken,
// so the retries and connect waits do not hold that lock.
bool PlutoSDRClient::connect(const std::string& ip, std::uint16_t port) {
    if (controlFD_.load() >= 0) {
        logLine("PlutoSDR: Already connected");
        return true;
    }
    auto fd = tcpConnect(ip, port, "control");
    if (!fd) return false;
    // The handshake holds the control lock so a poller's command cannot slip between the PRINT
    // request and its reply.
    std::lock_guard lock(controlLock_);
    {
        // controlFD_ changes under controlFdLock_ as well, because disconnect may use the
        // descriptor without owning controlLock_.
        std::lock_guard fdLock(controlFdLock_);
        controlFD_ = *fd;
    }
    connectedIP_ = ip;
    connectedPort_ = port;
    auto fail = [&](const char* text) {
        logLine(text);
        closeControlFd(/*sayExit=*/false);
        return false;
    };
    if (!verifyVersion(*fd)) return fail("PlutoSDR: VERSION handshake failed");
    if (!parseDeviceContext()) return fail("PlutoSDR: Failed to parse device context");
    logLine("PlutoSDR: Connected — phy=" + phyDevice() + " cf=" + cfDevice() + " name='" + deviceName() + "'");
    return true;
}

// Expects the caller to hold controlLock_, as connect does. The reply to PRINT is a length line
// followed by the XML text, and one deadline covers both. Succeeds only if both the ad9361-phy and
// cf-ad9361-lpc devices are listed.
bool PlutoSDRClient::parseDeviceContext() {
    int fd = controlFD_.load();
    if (fd < 0) return false;
    const Deadline deadline = exchangeDeadline();
    if (!sendText(fd, std::string("PRINT") + crlf)) return false;
    auto line = recvLine(fd, deadline);
    auto length = line ? parseInt(*line) : std::nullopt;
    if (!length || *length < 1) {
        logLine("PlutoSDR: PRINT returned invalid length");
        return false;
    }
    // Checked before the buffer is allocated, so the length sent by the daemon cannot set an
    // arbitrary allocation size.
    if (*length > maxContextBytes) {
        logf("PlutoSDR: PRINT length {} exceeds the {} byte limit", *length, maxContextBytes);
        return false;
    }
    // One byte more than the announced length is read, because the daemon ends the body with a
    // newline that the length does not count. Left in the socket, it would be taken as an empty
    // first line of the next reply. The resize below removes it from the text.
    std::string xml(static_cast<std::size_t>(*length) + 1, '\0');
    if (!recvExactFd(fd, xml.data(), xml.size(), deadline)) {
        logf("PlutoSDR: Failed to read XML context ({} bytes)", *length);
        return false;
    }
    xml.resize(static_cast<std::size_t>(*length));
    if (!validUtf8(xml)) {
        logLine("PlutoSDR: XML not valid UTF-8");
        return false;
    }

    // A plain text scan, not an XML parser: it visits each "<device " tag up to its closing
    // bracket and looks for quoted attributes inside that tag only. Tags lacking an id or a name
    // are skipped.
    std::string phy, cf;
    std::size_t at = 0;
    while (true) {
        auto open = xml.find("<device ", at);
        if (open == std::string::npos) break;
        auto close = xml.find('>', open);
        if (close == std::string::npos) break;
        std::string_view tag(xml.data() + open, close - open + 1);
        at = close + 1;
        auto field = [&](std::string_view key) -> std::optional<std::string> {
            std::string pattern = std::string(key) + "=\"";
            auto b = tag.find(pattern);
            if (b == std::string_view::npos) return std::nullopt;
            b += pattern.size();
            auto e = tag.find('"', b);
            if (e == std::string_view::npos) return std::nullopt;
            return std::string(tag.substr(b, e - b));
        };
        auto id = field("id");
        auto name = field("name");
        if (!id || !name) continue;
        if (*name == "ad9361-phy") {
            phy = *name;
            logLine("PlutoSDR: Found PHY device: " + *name + " (id=" + *id + ")");
        } else if (*name == "cf-ad9361-lpc") {
            cf = *name;
            logLine("PlutoSDR: Found CF (RX ADC) device: " + *name + " (id=" + *id + ")");
        }
    }

    // Default shown when the description is absent or names neither "PlutoSDR" nor "ADALM".
    // Otherwise the part before the first comma is used, or the whole text if it has no comma and
    // at most 39 bytes.
    std::string name = "ADALM-PLUTO";
    if (auto b = xml.find("description=\""); b != std::string::npos) {
        // Skips the 13 characters of description=" to reach the first character of the value.
        b += 13;
        if (auto e = xml.find('"', b); e != std::string::npos) {
            std::string description = xml.substr(b, e - b);
            logLine("PlutoSDR: Context description: " + description);
            if (description.find("PlutoSDR") != std::string::npos || description.find("ADALM") != std::string::npos) {
                if (auto comma = description.find(','); comma != std::string::npos) {
                    name = trim(std::string_view(description).substr(0, comma), " \t");
                } else if (description.size() <= 39) {
                    name = description;
                }
            }
        }
    }
    {
        // The three names are replaced together under one lock, after all parsing is done, so no
        // lock is held during the network reads.
        std::lock_guard lock(namesLock_);
        phyDevice_ = phy;
        cfDevice_ = cf;
        deviceName_ = name;
    }
    if (!phy.empty() && !cf.empty()) return true;
    logLine("PlutoSDR: Could not find required devices in XML context");
    logLine("PlutoSDR: phy='" + phy + "' cf='" + cf + "'");
    return false;
}

// Swapping in -1 and closing happen under controlFdLock_, so disconnect can never shut down a
// number that has been closed and reused by another socket. Calling it with no open descriptor
// does nothing.
void PlutoSDRClient::closeControlFd(bool sayExit) {
    std::lock_guard fdLock(controlFdLock_);
    const int fd = controlFD_.exchange(-1);
    if (fd < 0) return;
    if (sayExit) sendText(fd, std::string("EXIT") + crlf);
    ::close(fd);
}

void PlutoSDRClient::disconnect() {
    // An exchange stalled on the device holds the control lock: shut its socket down so that it
    // fails at once, rather than waiting for it. Only the lock holder closes the descriptor.
    {
        // If the lock is free, it is released at the end of this block and the socket stays
        // usable, so the normal path can still send EXIT below. If it is busy, the shutdown makes
        // the holder's pending receive fail and it lets go of controlLock_.
        std::unique_lock busy(controlLock_, std::try_to_lock);
        if (!busy.owns_lock()) {
            std::lock_guard fdLock(controlFdLock_);
            if (const int fd = controlFD_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
        }
    }
    // The stream is stopped while the device names are still set, because its CLOSE command needs
    // cfDevice(). controlLock_ is not held here, so joining the thread does not block control
    // callers.
    stopStreaming();
    {
        std::lock_guard lock(controlLock_);
        closeControlFd(/*sayExit=*/true);
        connectedIP_.clear();
        connectedPort_ = 0;
    }
    {
        std::lock_guard lock(namesLock_);
        deviceName_.clear();
        phyDevice_.clear();
        cfDevice_.clear();
    }
    logLine("PlutoSDR: Disconnected");
}

// ---------------------------------------------------------------------------------------------
// Attributes

std::optional<std::string> PlutoSDRClient::readAttr(const std::string& command, const std::string& attribute,
                                                    bool channelForm) {
    const char* fn = channelForm ? "PlutoSDR: readChannelAttr" : "PlutoSDR: readDeviceAttr";
    const char* readWord = channelForm ? "PlutoSDR: READ " : "PlutoSDR: READ dev ";
    std::lock_guard lock(controlLock_);
    int fd = controlFD_.load();
    if (fd < 0) return std::nullopt;
    // Bytes left by a failed exchange must go before the request is sent; otherwise an old value
    // could be read as this one's count line.
    discardStale(fd);
    const Deadline deadline = exchangeDeadline();
    if (!sendText(fd, command + crlf)) {
        logLine(std::string(fn) + " send failed for " + attribute);
        return std::nullopt;
    }
    auto line = recvLine(fd, deadline);
    if (!line) {
        logLine(std::string(fn) + " no count line for " + attribute);
        return std::nullopt;
    }
    auto count = parseInt(*line);
    if (!count || *count <= 0) {
        logLine(std::string(fn) + " bad count '" + *line + "' for " + attribute);
        return std::nullopt;
    }
    if (*count > maxAttributeBytes) {
        logf("{} count {} too large for {}", fn, *count, attribute);
        return std::nullopt;
    }
    std::string bytes(static_cast<std::size_t>(*count), '\0');
    if (!recvExactFd(fd, bytes.data(), bytes.size(), deadline)) {
        logLine(std::string(fn) + " recvExact failed for " + attribute);
        return std::nullopt;
    }
    char next = 0;
    // The value is followed by a newline that the count leaves out. Peeking first removes that
    // byte only if it really is a newline; the 1 s receive timeout set in tcpConnect limits the
    // wait when nothing follows.
    if (::recv(fd, &next, 1, MSG_PEEK) == 1 && next == '\n') ::recv(fd, &next, 1, 0);
    std::optional<std::string> value;
    if (validUtf8(bytes)) value = trim(bytes, " \t\r\n");
    logf("{}{} count={} value='{}'", readWord, attribute, *count, value ? *value : std::string("nil"));
    return value;
}

std::optional<std::string> PlutoSDRClient::readChannelAttr(const std::string& channel, bool isOutput,
                                                           const std::string& attribute) {
    // The direction word is part of the address, as a channel name may exist both as input and
    // output: for example "READ ad9361-phy INPUT voltage0 hardwaregain". phyDevice() releases
    // namesLock_ before readAttr takes controlLock_.
    std::string cmd = "READ " + phyDevice() + (isOutput ? " OUTPUT " : " INPUT ") + channel + " " + attribute;
    return readAttr(cmd, attribute, true);
}

std::optional<std::string> PlutoSDRClient::readDeviceAttr(const std::string& device, const std::string& attribute) {
    return readAttr("READ " + device + " " + attribute, attribute, false);
}

// Sends one WRITE and waits for its integer status, where a negative number means refusal.
// logCommand, failPrefix and attribute serve the log only. False can mean not connected, a send
// failure, no usable status or a refusal.
bool PlutoSDRClient::writeAttr(const std::string& command, const std::string& logCommand,
                               const std::string& failPrefix, const std::string& attribute, const std::string& value) {
    std::lock_guard lock(controlLock_);
    int fd = controlFD_.load();
    if (fd < 0) return false;
    discardStale(fd);
    // The announced length includes the terminating zero byte appended below. For the value
    // "2400000000" that is 10 + 1 = 11, and exactly 11 bytes follow the command line; a mismatch
    // would leave the daemon out of step with the next command.
    std::size_t length = value.size() + 1;
    std::string wire = command + " " + std::to_string(length) + crlf + value;
    wire.push_back('\0');
    logf("PlutoSDR: CMD> {} {} [value={}]", logCommand, length, value);
    if (!sendText(fd, wire)) return false;
    auto status = recvInteger(fd);
    if (!status) return false;
    if (*status < 0) {
        logf("PlutoSDR: {}{}={} failed: {}", failPrefix, attribute, value, *status);
        return false;
    }
    return true;
}

bool PlutoSDRClient::writeChannelAttr(const std::string& channel, bool isOutput, const std::string& attribute,
                                      const std::string& value) {
    std::string body = phyDevice() + (isOutput ? " OUTPUT " : " INPUT ") + channel + " " + attribute;
    return writeAttr("WRITE " + body, "WRITE " + body, "WRITE ", attribute, value);
}

bool PlutoSDRClient::writeDeviceAttr(const std::string& device, const std::string& attribute,
                                     const std::string& value) {
    return writeAttr("WRITE " + device + " " + attribute, "WRITE dev " + device + " " + attribute, "WRITE dev ",
                     attribute, value);
}

// Like writeAttr, but the bytes go out exactly as given: no zero byte is added and the length is
// data.size(). Header and data are two sends, kept together by controlLock_.
bool PlutoSDRClient::writeDeviceAttrRaw(const std::string& device, const std::string& attribute,
                                        std::span<const std::byte> data) {
    std::lock_guard lock(controlLock_);
    int fd = controlFD_.load();
    if (fd < 0) return false;
    discardStale(fd);
    std::string header = "WRITE " + device + " " + attribute + " " + std::to_string(data.size()) + crlf;
    if (!sendText(fd, header)) return false;
    if (!sendBytes(fd, data.data(), data.size())) return false;
    auto status = recvInteger(fd);
    if (!status) return false;
    if (*status < 0) {
        logf("PlutoSDR: WRITE dev raw {} ({} bytes) failed: {}", attribute, data.size(), *status);
        return false;
    }
    logf("PlutoSDR: WRITE dev raw {} ({} bytes) OK", attribute, data.size());
    return true;
}

// ---------------------------------------------------------------------------------------------
// Radio settings

bool PlutoSDRClient::setFrequency(std::uint64_t hz) {
    // Only a successful write updates actualFrequency_, and it stores the requested value;
    // queryFrequency is the call that asks the device.
    bool ok = writeChannelAttr("altvoltage0", true, "frequency", std::to_string(hz));
    if (ok) actualFrequency_ = hz;
    return ok;
}

bool PlutoSDRClient::setRFBandwidth(std::uint32_t hz) {
    return writeChannelAttr("voltage0", false, "rf_bandwidth", std::to_string(hz));
}

bool PlutoSDRClient::setGainMode(const std::string& mode) {
    return writeChannelAttr("voltage0", false, "gain_control_mode", mode);
}

bool PlutoSDRClient::setGain(int db) {
    // Manual mode is requested first so that the gain value applies instead of the automatic
    // control. The result of this write is ignored, and the return value reflects the gain write
    // alone.
    writeChannelAttr("voltage0", false, "gain_control_mode", "manual");
    int g = std::clamp(db, PlutoSDRConfig::gainMin, PlutoSDRConfig::gainMax);
    // The value is sent as decimal text with six places, so a gain of 20 goes out as "20.000000".
    return writeChannelAttr("voltage0", false, "hardwaregain", std::to_string(g) + ".000000");
}

bool PlutoSDRClient::setRFPort(const std::string& port) {
    return writeChannelAttr("voltage0", false, "rf_port_select", port);
}

bool PlutoSDRClient::powerDownTX() { return writeChannelAttr("altvoltage1", true, "powerdown", "1"); }

std::optional<std::uint64_t> PlutoSDRClient::queryFrequency() {
    auto text = readChannelAttr("altvoltage0", true, "frequency");
    if (!text) return std::nullopt;
    return parseUnsigned(*text, true);
}

// Stores the value and posts a job, so the caller does not wait for the device. Requests made
// while the queue is busy collapse: after 10, 20 and 30, the first job to run takes 30 and the
// others find nothing. `done` is still called for each request, with true for those that found
// nothing.
void PlutoSDRClient::setGainAsync(int db, std::function<void(bool)> done) {
    {
        std::lock_guard lock(pendingLock_);
        pendingGain_ = db;
    }
    controlQueue_.post([this, done = std::move(done)] {
        std::optional<int> gain;
        {
            std::lock_guard lock(pendingLock_);
            // Taking and clearing the value in one step under the lock means each stored value is
            // written once. The lock is released before setGain, so a new request is not held up
            // by network traffic.
            gain.swap(pendingGain_);
        }
        // A later request already took the value: this one is superseded.
        bool ok = gain ? setGain(*gain) : true;
        if (done) done(ok);
    });
}

// Same scheme as setGainAsync, with its own pending slot: a mode request never replaces a waiting
// gain request, nor the reverse.
void PlutoSDRClient::setGainModeAsync(std::string mode, std::function<void(bool)> done) {
    {
        std::lock_guard lock(pendingLock_);
        pendingGainMode_ = std::move(mode);
    }
    controlQueue_.post([this, done = std::move(done)] {
        std::optional<std::string> m;
        {
            std::lock_guard lock(pendingLock_);
            m.swap(pendingGainMode_);
        }
        bool ok = m ? setGainMode(*m) : true;
        if (done) done(ok);
    });
}

// ---------------------------------------------------------------------------------------------
// Sample rate and FIR

std::optional<std::uint32_t> PlutoSDRClient::querySampleRate() {
    auto value = readChannelAttr("voltage0", true, "sampling_frequency");
    if (!value) {
        logLine("PlutoSDR: querySampleRate READ failed");
        return std::nullopt;
    }
    logLine("PlutoSDR: querySampleRate raw value: '" + *value + "'");
    // Whole numbers are the normal case. One that does not fit 32 bits is not cut down; it falls
    // through to the floating-point path, which applies the same limit and rejects it.
    if (auto u = parseUnsigned(*value, false); u && *u <= std::numeric_limits<std::uint32_t>::max())
        return static_cast<std::uint32_t>(*u);
    // Accepts replies written with a decimal point or exponent: "2500000.7" is truncated to
    // 2500000. The finite and range checks must precede the cast, since converting an out-of-range
    // double to an integer is undefined behaviour.
    if (!value->empty() && !std::isspace(static_cast<unsigned char>(value->front()))) {
        double d = 0;
        auto [p, ec] = std::from_chars(value->data(), value->data() + value->size(), d);
        if (ec == std::errc() && p == value->data() + value->size() && std::isfinite(d)) {
            double t = std::trunc(d);
            if (t > -1 && t < 4294967296.0) return static_cast<std::uint32_t>(t);
        }
    }
    logLine("PlutoSDR: querySampleRate parse failed for '" + *value + "'");
    return std::nullopt;
}

// Tries the device attribute first and falls back to the channel attribute for devices that refuse
// it. Failure of both is only logged, so callers carry on without knowing.
void PlutoSDRClient::setFIREnabled(bool on) {
    const char* v = on ? "1" : "0";
    const char* word = on ? "enabled" : "disabled";
    if (writeDeviceAttr(phyDevice(), "in_out_voltage_filter_fir_en", v)) {
        logf("PlutoSDR: FIR {} (device attr)", word);
    } else if (writeChannelAttr("out", false, "voltage_filter_fir_en", v)) {
        logf("PlutoSDR: FIR {} (channel attr)", word);
    } else {
        logLine("PlutoSDR: FIR enable/disable failed");
    }
}

// Changes rate and FIR filter together, in this order: filter off, new taps loaded, then rate and
// filter on in an order that depends on the rate. It issues many separate exchanges and does not
// hold controlLock_ between them, so other control commands can fall in between. The result tells
// whether the final rate write succeeded, not whether the filter was enabled.
bool PlutoSDRClient::setSampleRate(std::uint32_t hz) {
    auto fir = PlutoSDRFIR::forRate(hz);
    logf("PlutoSDR: setSampleRate({}) — dec={} taps={}", hz, fir.factor, fir.taps.size());
    const std::string phy = phyDevice();
    auto current = querySampleRate();

    bool firOn = false;
    // The channel attribute is consulted only if the device attribute cannot be read; a "0" from
    // the first is final. If neither can be read, the filter is taken as off and the switch-off
    // step is skipped.
    if (auto v = readDeviceAttr(phy, "in_out_voltage_filter_fir_en")) firOn = *v == "1";
    else if (auto c = readChannelAttr("out", false, "voltage_filter_fir_en")) firOn = *c == "1";

    if (firOn) {
        // Rates up to 2083333 are the ones this method runs with the filter on, so the rate is
        // raised to 3000000 before the filter goes off. From 1000000 it steps through 3000000;
        // from 2500000 no step is needed.
        if (current && *current >= 1 && *current <= 2083333)
            writeChannelAttr("voltage0", true, "sampling_frequency", "3000000");
        setFIREnabled(false);
    }

    std::string text = PlutoSDRFIR::configText(fir.taps, fir.factor);
    bool result = false;
    if (!writeDeviceAttrRaw(phy, "filter_fir_config", std::as_bytes(std::span(text.data(), text.size())))) {
        logLine("PlutoSDR: FIR config write failed");
        // Without new taps the requested rate is still tried, and its outcome becomes the result.
        // The filter is not switched on again on this path.
        result = writeChannelAttr("voltage0", true, "sampling_frequency", std::to_string(hz));
        if (auto r = querySampleRate()) actualSampleRate_ = *r;
        return result;
    }
    // The two branches meet without a gap: 2083334 and above set the rate first and then enable
    // the filter, while 2083333 and below enable the filter first, because the low rate depends on
    // its decimation.
    if (hz >= 2083334) {
        result = writeChannelAttr("voltage0", true, "sampling_frequency", std::to_string(hz));
        setFIREnabled(true);
    } else {
        // The reply is a space-separated list of name:rate items, of which only DAC and TXSAMP are
        // used. If it cannot be read, the check is skipped and the filter is enabled at the
        // present rate.
        if (auto rates = readDeviceAttr(phy, "tx_path_rates")) {
            std::int64_t dac = 0, txsamp = 0;
            std::size_t at = 0;
            while (at <= rates->size()) {
                auto end = rates->find(' ', at);
                if (end == std::string::npos) end = rates->size();
                std::string_view token(rates->data() + at, end - at);
                // Anything that is not a plain number fitting a signed 64-bit value becomes 0. For
                // TXSAMP, 0 turns the check below off and so also prevents a division by zero.
                auto number = [](std::string_view rest) {
                    auto v = parseUnsigned(rest, false);
                    return v && *v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                               ? static_cast<std::int64_t>(*v)
                               : 0;
                };
                if (token.starts_with("DAC:")) dac = number(token.substr(4));
                if (token.starts_with("TXSAMP:")) txsamp = number(token.substr(7));
                at = end + 1;
            }
            // The tap count may be at most 16 times the whole-number ratio of the two rates. With
            // DAC 8000000 and TXSAMP 1000000 the ratio is 8 and the limit 128, so 128 taps pass.
            // With DAC 12000000 and TXSAMP 2000000 the limit is 96, so the same taps need the step
            // to 3000000 before the filter is enabled.
            if (txsamp >= 1 && static_cast<std::int64_t>(fir.taps.size()) > 16 * (dac / txsamp))
                writeChannelAttr("voltage0", true, "sampling_frequency", "3000000");
        }
        setFIREnabled(true);
        result = writeChannelAttr("voltage0", true, "sampling_frequency", std::to_string(hz));
    }
    // The rate read back is preferred, as the device may settle on a slightly different value; the
    // requested rate is recorded only when reading fails.
    if (auto r = querySampleRate()) {
        actualSampleRate_ = *r;
        logf("PlutoSDR: Sample rate requested={} actual={} (FIR dec={}x)", hz, *r, fir.factor);
    } else {
        actualSampleRate_ = hz;
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// Streaming

bool PlutoSDRClient::openStream(int fd, const char* prefix) {
    const std::string cf = cfDevice();
    sendText(fd, "SET " + cf + " BUFFERS_COUNT 4" + crlf);
    // The reply to SET is read only to keep the socket in step; its content, even an error, does
    // not stop the OPEN. Skipping this read would make the SET reply look like the status of OPEN.
    recvLine(fd);
    // The mask has its two lowest bits set, selecting two channels, whose samples arrive
    // interleaved.
    if (!sendText(fd, "OPEN " + cf + " " + std::to_string(readBufSamples_) + " 00000003" + crlf)) {
        logf("PlutoSDR: {}OPEN send failed", prefix);
        return false;
    }
    auto status = recvInteger(fd);
    if (!status || *status < 0) {
        logf("PlutoSDR: {}OPEN failed", prefix);
        return false;
    }
    return true;
}

// Opens a second connection to the address stored by connect and starts the receive thread. The
// rate argument is unused; set the rate through setSampleRate. Returns false on connection or
// protocol failure, and throws ThreadsRefused, with the socket closed and the flags reset, when no
// thread can be started.
bool PlutoSDRClient::startStreaming(std::uint32_t /*sampleRate*/) {
    if (streamRunning_.load()) {
        // A stream whose thread gave up is restarted rather than reported as running.
        if (!streamEnded_.load()) return true;
        stopStreaming();
    }
    if (connectedIP_.empty()) {
        logLine("PlutoSDR: Not connected, can't start streaming");
        return false;
    }
    auto fd = tcpConnect(connectedIP_, connectedPort_, "stream");
    if (!fd) {
        logLine("PlutoSDR: Stream TCP connect failed");
        return false;
    }
    if (!verifyVersion(*fd)) {
        logLine("PlutoSDR: Stream VERSION failed");
        ::close(*fd);
        return false;
    }
    readBufSamples_ = readBufSamplesDefault;
    readBufBytes_ = readBufBytesDefault;
    if (!openStream(*fd, "")) {
        ::close(*fd);
        return false;
    }
    // The buffer is sized before the thread starts and keeps that size while it runs. streamLoop
    // compares each chunk length with it, so the 256 spare bytes are the margin by which a chunk
    // may exceed readBufBytes_.
    if (recvBuffer_.size() < static_cast<std::size_t>(readBufBytes_ + 256)) recvBuffer_.assign(readBufBytes_ + 256, {});
    // The ring and the counters are reset while no stream thread exists, so this cannot collide
    // with its writes.
    ringBuffer_->reset();
    chunksReceived_ = 0;
    readErrors_ = 0;
    setTimeouts(*fd, 2);
    // The descriptor and both flags must be set before the thread exists: streamLoop returns or
    // ends at once if it finds no descriptor or streamRunning_ false.
    streamFD_ = *fd;
    streamEnded_ = false;
    streamRunning_ = true;
    std::optional<std::thread> thread = tryStartThread([this] { streamLoop(); });
    if (!thread) {
        streamRunning_ = false;
        ::close(*fd);
        streamFD_ = -1;
        logf("PlutoSDR: ⚠️ not streaming — {}", kNoThreadReason);
        throw ThreadsRefused();
    }
    streamThread_ = std::move(*thread);
    logf("PlutoSDR: Streaming started — {} samples/read, {} bytes/read", readBufSamples_, readBufBytes_);
    return true;
}

// Safe to repeat: without a running stream it returns at once. A thread that ended by itself
// leaves streamRunning_ true, so this call still joins it and closes its socket.
void PlutoSDRClient::stopStreaming() {
    if (!streamRunning_.load()) return;
    int fd = -1;
    {
        // Clearing the flag and reading the descriptor under one lock settles a race with
        // reopenStream, which checks the flag under the same lock before it publishes a new
        // socket. Either it sees the stop and closes that socket itself, or the new socket is
        // visible here and gets shut down.
        std::lock_guard lock(streamFdLock_);
        streamRunning_ = false;
        fd = streamFD_.load();
        if (fd >= 0) {
            const std::string cf = cfDevice();
            sendText(fd, "CLOSE " + cf + crlf);
            sendText(fd, std::string("EXIT") + crlf);
            // Wake the thread but keep the descriptor number ours until it has ended.
            ::shutdown(fd, SHUT_RDWR);
        }
    }
    // Joined without streamFdLock_, since the thread may need that lock in reopenStream to finish.
    if (streamThread_.joinable()) streamThread_.join();
    // Read again after the join, because reopenStream may have closed the earlier descriptor and
    // stored -1 in the meantime. Closing the first copy could hit a number already reused
    // elsewhere.
    fd = streamFD_.exchange(-1);
    if (fd >= 0) ::close(fd);
    logf("PlutoSDR: Streaming stopped — {} chunks, {} errors", chunksReceived_.load(), readErrors_.load());
}

// Runs on the stream thread and replaces its socket after repeated errors. True means streamFD_
// holds a fresh, opened stream; false means the loop must end, either because a step failed or
// because a stop was requested.
bool PlutoSDRClient::reopenStream(int& consecutiveErrors, bool& showFirst) {
    logf("PlutoSDR: {} consecutive errors — reopening stream", consecutiveErrors);
    int fd = streamFD_.load();
    std::size_t drained = 0;
    std::vector<std::byte> scratch(65536);
    while (fd >= 0) {
        ssize_t n = ::recv(fd, scratch.data(), scratch.size(), MSG_DONTWAIT);
        if (n <= 0) break;
        drained += static_cast<std::size_t>(n);
    }
    if (drained > 0) logf("PlutoSDR: Drained {} stale bytes", drained);
    {
        // Closing and storing -1 form one step under the lock, so stopStreaming never sends to or
        // shuts down a descriptor that is already closed.
        std::lock_guard lock(streamFdLock_);
        if (fd >= 0) {
            sendText(fd, "CLOSE " + cfDevice() + crlf);
            ::close(fd);
        }
        streamFD_ = -1;
    }
    auto giveUp = [&] {
        logLine("PlutoSDR: Stream reopen failed, giving up");
        return false;
    };
    // Checked before dialling, as a connection attempt can take seconds and stopStreaming is
    // waiting to join this thread.
    if (!streamRunning_.load()) return false;
    auto nfd = tcpConnect(connectedIP_, connectedPort_, "stream-reopen");
    if (!nfd) {
        logLine("PlutoSDR: Stream reopen TCP connect failed");
        return giveUp();
    }
    if (!verifyVersion(*nfd)) {
        logLine("PlutoSDR: Stream reopen VERSION failed");
        ::close(*nfd);
        return giveUp();
    }
    if (!openStream(*nfd, "Stream reopen ")) {
        ::close(*nfd);
        return giveUp();
    }
    setTimeouts(*nfd, 2);
    {
        // A stop may have come while connecting, when streamFD_ was -1 and there was nothing to
        // shut down. The new socket is then closed here and not published, so the loop cannot
        // block on it.
        std::lock_guard lock(streamFdLock_);
        if (!streamRunning_.load()) {
            ::close(*nfd);
            return false;
        }
        streamFD_ = *nfd;
    }
    logLine("PlutoSDR: Stream reopened successfully");
    consecutiveErrors = 0;
    // Makes the loop log the channel mask and first samples once more for the new connection.
    showFirst = true;
    return true;
}

// Body of the stream thread. Each pass sends one READBUF and reads its reply as chunks: a length
// line, a channel-mask line before the first chunk only, then the bytes. It leaves when a stop is
// requested, a send fails or a reopen fails.
void PlutoSDRClient::streamLoop() {
    if (streamFD_.load() < 0 || recvBuffer_.empty()) return;
    logf("PlutoSDR: Stream loop started — readBufBytes={} readBufSamples={}", readBufBytes_, readBufSamples_);
    using Clock = std::chrono::steady_clock;
    auto windowStart = Clock::now();
    std::int64_t windowBytes = 0, windowReadbufs = 0;
    bool showFirst = true;
    int consecutiveErrors = 0;
    const std::string cf = cfDevice();
    const std::string readbuf = "READBUF " + cf + " " + std::to_string(readBufBytes_) + crlf;

    while (streamRunning_.load() && streamFD_.load() >= 0) {
        int fd = streamFD_.load();
        // One deadline covers the request and all chunks of its reply, so a slow buffer counts as
        // failed even if single chunks keep arriving.
        const Deadline deadline = exchangeDeadline();
        bool empty = false;
        // A failed send ends the loop directly, without the three tries or the reopen that failed
        // replies get. If no stop was requested, it is reported as an unexpected end below.
        if (!sendText(fd, readbuf)) {
            if (streamRunning_.load()) {
                ++readErrors_;
                logLine("PlutoSDR: READBUF send failed");
            }
            break;
        }
        ++windowReadbufs;
        std::int64_t remaining = readBufBytes_;
        bool firstChunk = true;
        bool failed = false;
        // Errors count only while the stream is wanted: the shutdown in stopStreaming also makes a
        // pending receive fail, and that is part of a normal stop.
        auto fail = [&] {
            if (streamRunning_.load()) {
                ++readErrors_;
                failed = true;
            }
        };
        while (streamRunning_.load() && remaining > 0) {
            auto line = recvLine(fd, deadline);
            if (!line) {
                if (streamRunning_.load())
                    logf("PlutoSDR: recvLine failed for chunk size (readbuf #{})", windowReadbufs);
                fail();
                break;
            }
            auto length = parseInt(*line);
            if (!length) {
                if (streamRunning_.load()) logLine("PlutoSDR: Bad chunk size line: '" + line->substr(0, 40) + "'");
                fail();
                break;
            }
            // A zero length ends the reply. As the first line it means no data was ready, which
            // leads to the short pause below and is not an error; after some chunks it just means
            // a shorter buffer.
            if (*length == 0) {
                empty = firstChunk;
                break;
            }
            if (*length < 0) {
                if (streamRunning_.load()) logf("PlutoSDR: READBUF error code: {}", *length);
                fail();
                break;
            }
            if (firstChunk) {
                auto mask = recvLine(fd, deadline);
                if (!mask) {
                    fail();
                    break;
                }
                if (showFirst) logf("PlutoSDR: Channel mask: '{}', first chunk size: {}", *mask, *length);
            }
            // Must come before the receive, which writes the announced number of bytes into
            // recvBuffer_ without checking its size.
            if (*length > static_cast<std::int64_t>(recvBuffer_.size())) {
                logf("PlutoSDR: Chunk too large: {} > {}", *length, recvBuffer_.size());
                fail();
                break;
            }
            if (!recvExactFd(fd, recvBuffer_.data(), static_cast<std::size_t>(*length), deadline)) {
                if (streamRunning_.load()) logf("PlutoSDR: recvExact failed for {} bytes", *length);
                fail();
                break;
            }
            // Whole 16-bit values only; an odd trailing byte cannot be a sample.
            std::int64_t values = *length / 2;
            const auto* samples = reinterpret_cast<const std::int16_t*>(recvBuffer_.data());
            if (showFirst && firstChunk) {
                std::string list;
                for (std::int64_t i = 0; i < std::min<std::int64_t>(values, 8); ++i)
                    list += (i ? ", " : "") + std::to_string(samples[i]);
                logf("PlutoSDR: First {} int16 values: [{}]", std::min<std::int64_t>(values, 8), list);
                logLine("PlutoSDR: (expected interleaved I0,Q0,I1,Q1,...)");
                showFirst = false;
            }
            // Clearing the lowest bit keeps the count even, so only complete I/Q pairs enter the
            // ring. A chunk of 4094 bytes holds 2047 values, of which 2046 are written.
            ringBuffer_->writeIQ(samples, values & ~std::int64_t{1});
            ++chunksReceived_;
            windowBytes += *length;
            if (!streamRunning_.load()) break;
            remaining -= *length;
            firstChunk = false;
        }
        // Nothing ready yet: asking again at once would only spin the daemon and this thread.
        if (empty && streamRunning_.load()) std::this_thread::sleep_for(kEmptyReplyPause);
        // Any pass without a failure, an empty reply included, resets the count, so only three
        // failed passes in a row cause a reopen.
        if (!failed) {
            consecutiveErrors = 0;
        } else if (streamRunning_.load()) {
            // The increment comes first and the reopen runs only from the third failure on: at 1
            // and 2 the loop simply asks again on the same socket. A successful reopen sets the
            // count back to 0.
            if (++consecutiveErrors >= 3 && !reopenStream(consecutiveErrors, showFirst)) break;
        }
        double elapsed = std::chrono::duration<double>(Clock::now() - windowStart).count();
        // Rates are divided by the time really elapsed, since a pass may end well after the 2 s
        // mark: 16000000 bytes in 2.5 s are logged as 6.4 MB/s.
        if (elapsed >= 2.0) {
            logf("PlutoSDR: {:.1f} MB/s, {:.0f} readbufs/s, {} chunks total, {} errors",
                 static_cast<double>(windowBytes) / elapsed / 1e6, static_cast<double>(windowReadbufs) / elapsed,
                 chunksReceived_.load(), readErrors_.load());
            windowStart = Clock::now();
            windowBytes = windowReadbufs = 0;
        }
    }
    logLine("PlutoSDR: Stream loop ended");
    // streamRunning_ still being true means nobody asked for the end. It stays true on purpose of
    // the restart logic: stopStreaming then still joins this thread, and startStreaming sees
    // streamEnded_ and restarts. The flag is set before the handler runs, so the handler already
    // finds it true.
    if (streamRunning_.load()) {
        streamEnded_ = true;
        logLine("PlutoSDR: Stream ended unexpectedly — the source has stopped receiving");
        if (streamEndedHandler_) streamEndedHandler_();
    }
}

}  // namespace bm
