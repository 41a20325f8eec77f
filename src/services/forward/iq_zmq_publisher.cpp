/*
 * Publishes IQ samples over TCP to ZMTP subscribers with two threads. The accept thread alone
 * holds the unfinished handshakes and passes a finished one to admit(); the publish thread reads
 * the ring, builds one message and offers it to each subscriber without blocking. They meet at
 * clients_, which clientLock_ guards. What a socket does not take waits in that subscriber's
 * pending buffer and goes out ahead of anything newer; a subscriber whose backlog passes the cap
 * is dropped. start() needs both threads, or it throws, and stop() joins both before it closes the
 * sockets.
 */
#include "services/forward/iq_zmq_publisher.h"

#include "dsp/iq_ring_buffer.h"
#include "platform/log.h"
#include "platform/thread.h"
#include "platform/throttled_log.h"
#include "services/forward/zmtp_handshake.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>
#include <thread>

namespace bm {
namespace {

using Steady = std::chrono::steady_clock;

constexpr std::uint8_t greeting[64] = {0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0x7F, 3, 1, 'N', 'U', 'L', 'L', 0, 0, 0, 0,
                                       0,    0, 0, 0, 0, 0, 0, 0, 0, 0,    0, 0, 1};
constexpr std::uint8_t readyCommand[27] = {0x04, 25, 5,   'R', 'E', 'A', 'D', 'Y', 11,  'S', 'o', 'c', 'k', 'e',
                                           't',  '-', 'T', 'y', 'p', 'e', 0,   0,   0,   3,   'P', 'U', 'B'};

void putBE32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
void storeBE64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
}

// Bytes the socket took at once (0 when it would block); -1 when the peer is gone.
long sendNow(int fd, const std::uint8_t* data, std::size_t n) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE could
    // end the process.
    const ssize_t r = ::send(fd, data, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r >= 0) return static_cast<long>(r);
    // An interrupted call counts as nothing sent, so the caller simply tries again in a later
    // round.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    return -1;
}

}  // namespace

// A connection that is not yet a subscriber. These live in a local vector of acceptLoop, so they
// need no lock.
struct IQZMQPublisher::Handshake {
    Fd fd;
    Steady::time_point deadline;
    ZmtpHandshake reader;
};

IQZMQPublisher::IQZMQPublisher(Options options) : options_(std::move(options)) {}

IQZMQPublisher::~IQZMQPublisher() { stop(); }

// Gives the ring, or null once its owner has released it. For a shared ring the pointer is valid
// only while `hold` keeps its share; for a borrowed one `hold` stays empty and the caller of
// start() must keep the ring alive.
IQRingBuffer* IQZMQPublisher::lockRing(std::shared_ptr<IQRingBuffer>& hold) const {
    if (!ringShared_) return ring_;
    hold = ringOwned_.lock();
    return hold.get();
}

bool IQZMQPublisher::start(IQRingBuffer& ring, std::uint16_t port) {
    if (running_) return true;
    port_ = port;
    ringOwned_ = ring.weak_from_this();
    // Without a shared_ptr owner the weak pointer is expired at once; this flag keeps that case
    // apart from a ring released later.
    ringShared_ = !ringOwned_.expired();
    ring_ = &ring;

    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        logf("IQZMQPublisher: socket() failed {}", errno);
        return false;
    }
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in addr = makeAddress(options_.bindAddress, port);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        logf("IQZMQPublisher: bind() port {} failed errno {}", port, errno);
        return false;
    }
    if (::listen(fd.get(), kListenBacklog) != 0) {
        logf("IQZMQPublisher: listen() failed {}", errno);
        return false;
    }
    // Reads back the port actually bound, which differs from the argument when that was 0 and the
    // system chose one.
    port_ = localPort(fd.get());
    // The member takes the socket only once it is listening; until then an early return closes it
    // through the local Fd.
    listenFd_ = std::move(fd);
    packetsSent_ = 0;
    bytesSent_ = 0;
    clientCount_ = 0;
    packetCount_ = 0;

    ring.enableForwardReader();
    acceptThread_ = NamedThread("IQZMQAccept", [this](std::stop_token s) { acceptLoop(std::move(s)); });
    if (acceptThread_.running())
        pumpThread_ = NamedThread("IQZMQPublish", [this](std::stop_token s) { publishLoop(std::move(s)); });
    // One test covers both threads, because the publisher's is not even tried when the accept
    // thread was refused. stop() on the one that was never made does nothing.
    if (!pumpThread_.running()) {
        logf("IQZMQPublisher: ⚠️ not started — {}", kNoThreadReason);
        acceptThread_.stop();
        pumpThread_.stop();
        ring.disableForwardReader();
        listenFd_.reset();
        // Thrown after the accept thread is joined and the reader is off, so that nothing still
        // uses the ring or the listening socket.
        throw ThreadsRefused();
    }
    running_ = true;
    const bool open = options_.bindAddress.s_addr != htonl(INADDR_LOOPBACK);
    if (open)
        logf("IQZMQPublisher: ⚠️ open to the network: listening on {}:{}, no login", formatIPv4(options_.bindAddress),
             port_);
    else
        logLine("IQZMQPublisher: only this computer can connect (127.0.0.1)");
    logf("IQZMQPublisher: ZMTP PUB on tcp://{}:{}, VRT {} samples/packet",
         options_.bindAddress.s_addr == htonl(INADDR_ANY) ? std::string("*") : formatIPv4(options_.bindAddress), port_,
         samplesPerPacket);
    return true;
}

void IQZMQPublisher::stop() {
    if (!running_) return;
    running_ = false;
    acceptThread_.stop();  // polls with a short time-out, so the stop is seen at once
    // Both threads must have ended before the sockets close and the ring's reader is disabled,
    // since their loops use them without checking running_.
    pumpThread_.stop();
    listenFd_.reset();
    {
        std::lock_guard lock(clientLock_);
        clients_.clear();
        clientCount_ = 0;
    }
    std::shared_ptr<IQRingBuffer> hold;
    // Has to come before ringOwned_ is reset, because lockRing() needs it to reach a shared ring.
    // A ring already released needs no disabling.
    if (IQRingBuffer* ring = lockRing(hold)) ring->disableForwardReader();
    ringOwned_.reset();
    ring_ = nullptr;
    packetsSent_ = 0;
    bytesSent_ = 0;
    logLine("IQZMQPublisher: stopped");
}

// ---- Accept and handshakes -------------------------------------------------------------------

bool IQZMQPublisher::advanceHandshake(Handshake& h, bool& done) {
    done = false;
    // One read may hold several steps, so the loop goes on until the reader wants more bytes. The
    // result says whether to keep the entry in the handshake list; a finished handshake returns
    // false with `done` set, because its socket moves on to admit().
    for (;;) {
        switch (h.reader.next()) {
            case ZmtpHandshake::Step::needMore: return true;
            case ZmtpHandshake::Step::greeted:
                // The command must go out whole: there is no buffer for a remainder during the
                // handshake, so a short send ends the connection.
                if (sendNow(h.fd.get(), readyCommand, sizeof readyCommand) != static_cast<long>(sizeof readyCommand))
                    return false;
                continue;
            case ZmtpHandshake::Step::complete:
                done = true;  // what follows (the subscription) is never read
                return false;
            case ZmtpHandshake::Step::badGreeting:
                logLine("IQZMQPublisher: bad ZMTP greeting from peer");
                return false;
            case ZmtpHandshake::Step::oversizedFrame:
                logf("IQZMQPublisher: ⚠️ handshake frame of {} bytes from peer refused", h.reader.frameSize());
                return false;
        }
    }
}

bool IQZMQPublisher::roomForNewcomer() {
    std::lock_guard lock(clientLock_);
    // A full list still has room when one of its subscribers is in doubt, as admit() can close
    // that one. This is only an early look: the lock is released afterwards, and several
    // handshakes may be under way for the same place.
    return clients_.size() < maxSubscribers || slotInDoubt(clients_, &Client::halfClose);
}

void IQZMQPublisher::admit(Fd fd, bool knowsPing) {
    std::lock_guard lock(clientLock_);
    // Checked again under the lock that covers the insertion, since the list may have filled up
    // while this handshake was running.
    if (clients_.size() >= maxSubscribers) {
        const auto doubt = slotInDoubt(clients_, &Client::halfClose);
        if (!doubt) {
            noteRefused();
            return;  // closed here
        }
        // Erasing the entry gives up its socket and whatever was still pending for it.
        clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(*doubt));
        logf("IQZMQPublisher: {} subscribers: closed the one that shut its sending side longest ago and was sent "
             "nothing since, to make room",
             maxSubscribers);
    }
    // Left to itself the kernel grows a subscriber's send buffer to megabytes, so one that reads
    // nothing would be dropped a hundred messages behind rather than at the backlog cap.
    const int sendBuffer = static_cast<int>(backlogCap);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    // The subscriber starts with nothing pending, so its first bytes are the start of a whole
    // message.
    clients_.push_back(Client{std::move(fd), {}, knowsPing, {}});
    clientCount_ = static_cast<std::int64_t>(clients_.size());
    logf("IQZMQPublisher: subscriber connected ({} total)", clients_.size());
}

void IQZMQPublisher::noteRefused() {
    // A refused libzmq peer reconnects every 100 ms: one line a minute says enough.
    logThrottled(refusals_, fmt::format("IQZMQPublisher: ⚠️ subscriber refused: {} already connected", maxSubscribers));
}

void IQZMQPublisher::acceptLoop(std::stop_token stop) {
    std::vector<Handshake> handshakes;  // oldest first
    std::vector<pollfd> fds;
    std::uint8_t buffer[4096];
    while (!stop.stop_requested()) {
        fds.clear();
        // Always listening: pending handshakes never hold up a new peer.
        fds.push_back({listenFd_.get(), POLLIN, 0});
        // Handshake i sits at fds[i + 1], behind the listener. The list must not change between
        // here and the pass that reads the results.
        for (auto& h : handshakes) fds.push_back({h.fd.get(), POLLIN, 0});
        // The 50 ms limit bounds how late a stop request or an expired deadline is noticed when no
        // socket stirs.
        const int n = ::poll(fds.data(), fds.size(), 50);
        // An interrupted poll goes on: the entries were just built with no events set, so the
        // round checks the deadlines and nothing else.
        if (n < 0 && errno != EINTR) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        const auto now = Steady::now();

        // Handshakes in progress, each against its own deadline.
        for (std::size_t i = handshakes.size(); i-- > 0;) {
            // The pass runs from the back, so erasing entry i moves only entries already handled
            // and the lower ones still match their poll results.
            Handshake& h = handshakes[i];
            const short ev = fds[i + 1].revents;
            bool keep = true, done = false;
            if (ev & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t r = ::recv(h.fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
                if (r > 0) {
                    h.reader.append(std::span(buffer, static_cast<std::size_t>(r)));
                    keep = advanceHandshake(h, done);
                } else if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                    if (!h.reader.isGreeted()) logLine("IQZMQPublisher: bad ZMTP greeting from peer");
                    keep = false;
                }
            }
            // Checked even when bytes have just arrived, so a peer that trickles its greeting
            // cannot extend its time. A finished handshake has `keep` false and passes this by.
            if (keep && now >= h.deadline) {
                if (!h.reader.isGreeted()) logLine("IQZMQPublisher: bad ZMTP greeting from peer");
                keep = false;
            }
            // The socket is moved out before the entry is erased, because `h` refers to that
            // entry.
            if (done) admit(std::move(h.fd), h.reader.knowsPing());
            if (!keep) handshakes.erase(handshakes.begin() + static_cast<std::ptrdiff_t>(i));
        }

        if (fds[0].revents & POLLIN) {
            Fd conn(::accept4(listenFd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
            // The waiting connection would make poll return at once again, so without the pause a
            // lasting accept error would spin this loop.
            if (!conn) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));  // back off after accept errors
                continue;
            }
            if (!roomForNewcomer()) {
                noteRefused();  // closed before any greeting
                continue;
            }
            const int one = 1;
            ::setsockopt(conn.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            // Our greeting goes first, without waiting for the peer's. If the new socket does not
            // take it whole, `conn` closes the connection at the end of the round.
            if (sendNow(conn.get(), greeting, sizeof greeting) != static_cast<long>(sizeof greeting)) continue;
            // The oldest pending handshake has had the longest to finish; it makes room.
            if (handshakes.size() >= maxHandshakes) {
                if (!handshakes.front().reader.isGreeted()) logLine("IQZMQPublisher: bad ZMTP greeting from peer");
                handshakes.erase(handshakes.begin());
            }
            // Appending keeps the list oldest first, which the eviction above relies on.
            handshakes.push_back(Handshake{std::move(conn), Steady::now() + options_.handshakeDeadline, {}});
        }
    }
}

// ---- Publishing ------------------------------------------------------------------------------

bool IQZMQPublisher::drainPending(Client& c, HalfClose::Clock::time_point now) {
    // False means the connection is gone; true says nothing about how much was sent, so a caller
    // looks at `pending` for that.
    if (c.pending.empty()) return true;
    const long r = sendNow(c.fd.get(), c.pending.data(), c.pending.size());
    if (r < 0) return false;
    // Noted only when the socket took bytes: an attempt that would block does not count as
    // something sent.
    if (r > 0) c.halfClose.sent(now);
    c.pending.erase(c.pending.begin(), c.pending.begin() + r);
    bytesSent_.fetch_add(r, std::memory_order_relaxed);
    return true;
}

// Runs for each subscriber while the ring has no full packet, when no message send would show that
// a peer has gone. The caller holds clientLock_; false asks for removal.
bool IQZMQPublisher::watchIdle(Client& c, HalfClose::Clock::time_point now) {
    if (!drainPending(c, now)) return false;
    // Subscriptions and anything else a subscriber sends are not used, so they are not read:
    // one that keeps sending is held back by TCP instead of being read here every round. The
    // end of its sending is no hang-up (it may still read).
    pollfd p{c.fd.get(), static_cast<short>(c.halfClose.seen() ? 0 : POLLRDHUP), 0};
    // Once the half-close is noted no event is requested, as POLLRDHUP would be reported again in
    // every round. POLLHUP, POLLERR and POLLNVAL are reported without being asked for.
    if (::poll(&p, 1, 0) > 0) {
        if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return false;
        if (p.revents & POLLRDHUP) c.halfClose.seen(c.fd.get(), now);
    }
    // One that closed answers a PING with a reset, seen in a later round; a reader's ZMTP layer
    // takes it and passes nothing on. Between messages only, so that no message is cut.
    if (!c.halfClose.seen() || !c.knowsPing || !c.pending.empty() || c.halfClose.quietFor(now) < pingHalfClosedAfter)
        return true;
    const long r = sendNow(c.fd.get(), pingCommand, sizeof pingCommand);
    if (r < 0) return false;
    if (r > 0) c.halfClose.sent(now);
    bytesSent_.fetch_add(r, std::memory_order_relaxed);
    // Keeps the part of the PING that was not taken, all of it when r is 0, so that the next
    // message cannot start in the middle of it.
    c.pending.assign(pingCommand + r, pingCommand + sizeof pingCommand);
    return true;
}

IQZMQPublisher::Fate IQZMQPublisher::broadcastTo(Client& c, const std::vector<std::uint8_t>& message,
                                                 HalfClose::Clock::time_point now) {
    // Older bytes go first. If some remain, the new message is queued whole behind them, since
    // sending it now would put it in the middle of an unfinished one.
    if (!c.pending.empty()) {
        if (!drainPending(c, now)) return Fate::closed;
        if (c.pending.size() > backlogCap) return Fate::slow;
        if (!c.pending.empty()) {
            c.pending.insert(c.pending.end(), message.begin(), message.end());
            // A subscriber over the cap is dropped rather than made to miss messages.
            return c.pending.size() <= backlogCap ? Fate::keep : Fate::slow;
        }
    }
    const long r = sendNow(c.fd.get(), message.data(), message.size());
    if (r < 0) return Fate::closed;  // the subscriber went away
    if (r > 0) c.halfClose.sent(now);
    bytesSent_.fetch_add(r, std::memory_order_relaxed);
    // Only the unsent tail is kept: if 600 bytes of a 1000-byte message are taken, the last 400
    // wait and lead the next send.
    if (static_cast<std::size_t>(r) < message.size()) c.pending.assign(message.begin() + r, message.end());
    return Fate::keep;
}

// Needs clientLock_ held and one fate per subscriber, in the same order.
void IQZMQPublisher::removeGone(std::vector<Fate>& fates) {
    std::size_t slow = 0, closed = 0, kept = 0;
    for (std::size_t i = 0; i < clients_.size(); ++i) {
        if (fates[i] == Fate::keep) {
            // Kept entries slide forward in order: for keep, closed, keep, entry 2 moves to place
            // 1 and the list is cut to 2. The test avoids moving an entry onto itself.
            if (kept != i) clients_[kept] = std::move(clients_[i]);
            ++kept;
        } else {
            ++(fates[i] == Fate::slow ? slow : closed);
        }
    }
    clients_.resize(kept);
    if (slow + closed == 0) return;
    clientCount_ = static_cast<std::int64_t>(clients_.size());
    if (slow > 0) logf("IQZMQPublisher: dropped {} slow subscriber(s), {} left", slow, clients_.size());
    if (closed > 0) logf("IQZMQPublisher: {} subscriber(s) disconnected, {} left", closed, clients_.size());
}

void IQZMQPublisher::publishLoop(std::stop_token stop) {
    std::vector<std::uint8_t> message(messageBytes);
    // The frame's first byte and its length are the same for every message, so they are written
    // once, ahead of the loop.
    message[0] = 0x02;
    storeBE64(message.data() + 1, packetBytes);
    std::vector<Fate> fates;
    fates.reserve(maxSubscribers);
    while (!stop.stop_requested()) {
        std::shared_ptr<IQRingBuffer> hold;
        // A null ring and one with less than a full packet take the same idle path, which watches
        // the subscribers and then sleeps.
        IQRingBuffer* ring = lockRing(hold);
        auto* payload = reinterpret_cast<std::int16_t*>(message.data() + frameHeaderBytes + headerWords * 4);
        // A released ring is idle for good: its subscribers are still watched for hang-ups.
        if (!ring || ring->readForward(samplesPerPacket, payload) < samplesPerPacket) {
            {
                std::lock_guard lock(clientLock_);
                const auto now = HalfClose::Clock::now();
                fates.assign(clients_.size(), Fate::keep);
                for (std::size_t i = 0; i < clients_.size(); ++i) {
                    if (!watchIdle(clients_[i], now)) fates[i] = Fate::closed;
                }
                removeGone(fates);
            }
            // Lets go of the share before sleeping, so that this thread does not delay the ring's
            // release.
            hold.reset();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        hold.reset();

        std::uint8_t* p = message.data() + frameHeaderBytes;
        p[0] = 0x18;
        // Only the low four bits of the count are sent, so packet 17 carries 1.
        p[1] = static_cast<std::uint8_t>(0xE0 | (packetCount_ & 0x0F));
        p[2] = static_cast<std::uint8_t>(packetWords >> 8);
        p[3] = static_cast<std::uint8_t>(packetWords & 0xFF);
        putBE32(p + 4, 0);
        putBE32(p + 8, dusmarlOUI);
        putBE32(p + 12, 0);
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        putBE32(p + 16, static_cast<std::uint32_t>(now.tv_sec));
        // Nanoseconds become picoseconds: 250,000,000 ns give 250,000,000,000, which needs the
        // 64-bit field. The time is that of building the packet, after its samples were read.
        storeBE64(p + 20, static_cast<std::uint64_t>(now.tv_nsec) * 1000u);
        ++packetCount_;

        {
            // The lock is held for the whole round, and admit() waits for it meanwhile; the sends
            // must therefore never block.
            std::lock_guard lock(clientLock_);
            const auto now = HalfClose::Clock::now();
            // Resizing is enough here, as the loop below overwrites each fate; the idle path sets
            // only the closed ones and so fills the list with `keep` first.
            fates.resize(clients_.size());
            for (std::size_t i = 0; i < clients_.size(); ++i) fates[i] = broadcastTo(clients_[i], message, now);
            removeGone(fates);
        }
        // Counts messages built, once each however many subscribers there are, even none;
        // bytesSent_ adds up what each socket took.
        packetsSent_.fetch_add(1, std::memory_order_relaxed);
    }
}

}  // namespace bm
