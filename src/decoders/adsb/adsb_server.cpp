// Beast TCP feed: listening socket, accept thread and non-blocking fan-out of frames.
#include "decoders/adsb/adsb_server.h"

#include "platform/log.h"
#include "platform/thread.h"
#include "platform/throttled_log.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace bm {

ADSBServer::ADSBServer(uint16_t port) : port_(port) {}

ADSBServer::~ADSBServer() { stop(); }

uint64_t ADSBServer::timestampNow() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
    return (static_cast<uint64_t>(ns) / 83) & 0xFFFFFFFFFFFFull;
}

std::vector<uint8_t> ADSBServer::buildFrame(const std::vector<uint8_t>& msgBytes, int msgBits,
                                            uint8_t signalLevel, uint64_t timestamp) {
    const bool isLong = msgBits == 112;
    const size_t dataLen = isLong ? 14 : 7;
    std::vector<uint8_t> out;
    out.reserve(2 + 2 * (6 + 1 + dataLen));
    out.push_back(0x1A);
    out.push_back(isLong ? 0x33 : 0x32);
    auto put = [&](uint8_t b) {
        out.push_back(b);
        if (b == 0x1A) out.push_back(0x1A);
    };
    for (int shift = 40; shift >= 0; shift -= 8) put(static_cast<uint8_t>(timestamp >> shift));
    put(signalLevel);
    for (size_t k = 0; k < dataLen; ++k) put(k < msgBytes.size() ? msgBytes[k] : 0);
    return out;
}

void ADSBServer::start(std::optional<uint16_t> port) {
    if (_running.load(std::memory_order_acquire)) return;
    if (port) port_.store(*port, std::memory_order_relaxed);
    const uint16_t wanted = port_.load(std::memory_order_relaxed);

    in_addr any{};
    any.s_addr = htonl(listenAddress);
    std::string error;
    listener_ = TcpListener::listen(any, wanted, error);
    if (!listener_) {
        // The helper does socket, bind and listen in one; tell them apart by the error.
        const int err = errno;
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM || err == EAFNOSUPPORT)
            logf("ADSBServer: socket() failed: {}", err);
        else if (err == EADDRINUSE || err == EACCES || err == EADDRNOTAVAIL || err == EINVAL)
            logf("ADSBServer: bind() port {} failed: {}", wanted, err);
        else
            logf("ADSBServer: listen() failed: {}", err);
        return;
    }
    port_.store(listener_->port(), std::memory_order_relaxed);
    wake_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    // Accepted only when poll says a connection waits; one that went away meanwhile must not block.
    ::fcntl(listener_->fd(), F_SETFL, ::fcntl(listener_->fd(), F_GETFL) | O_NONBLOCK);
    _running.store(true, std::memory_order_release);
    try {
        acceptThread = std::thread([this] { acceptLoop(); });
    } catch (const std::system_error& e) {
        logf("ADSBServer: pthread_create failed: {}", e.code().value());
        _running.store(false, std::memory_order_release);
        listener_.reset();
        return;
    }
    logf("ADSBServer: Listening on port {}", port_.load(std::memory_order_relaxed));
}

void ADSBServer::acceptLoop() {
    setCurrentThreadName("ADSBServer-Accept");
    int lastError = 0;  // an accept error is reported once until an accept succeeds
    std::vector<pollfd> watched;
    constexpr std::size_t firstClient = 2;  // after the listener and the wake-up
    while (_running.load(std::memory_order_acquire)) {
        // The listener and every client: a client that hangs up is noticed here even when no
        // frame is being sent, so its slot is freed; one with a backlog is also watched for room.
        watched.assign({pollfd{listener_->fd(), POLLIN, 0}, pollfd{wake_.get(), POLLIN, 0}});
        int timeoutMs = 200;
        {
            std::lock_guard lock(clientLock);
            const auto now = std::chrono::steady_clock::now();
            for (const Client& c : clients) {
                const bool owed = !c.shut && !c.out.empty();
                watched.push_back(pollfd{c.fd.get(), static_cast<short>(POLLIN | POLLRDHUP | (owed ? POLLOUT : 0)), 0});
                if (c.draining && !c.shut) {
                    const auto left = std::chrono::ceil<std::chrono::milliseconds>(c.drainUntil - now).count();
                    timeoutMs = std::clamp(static_cast<int>(left), 0, timeoutMs);
                }
            }
        }
        const int ready = ::poll(watched.data(), watched.size(), timeoutMs);
        if (!_running.load(std::memory_order_acquire)) break;
        if (ready < 0) continue;
        if (watched[1].revents != 0) {
            uint64_t count;
            [[maybe_unused]] const auto r = ::read(wake_.get(), &count, sizeof count);
        }
        std::vector<int> gone;
        for (std::size_t i = firstClient; i < watched.size(); ++i) {
            const pollfd& p = watched[i];
            if (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) {
                gone.push_back(p.fd);
            } else if (p.revents & POLLIN) {
                char scratch[512];
                if (::recv(p.fd, scratch, sizeof scratch, MSG_DONTWAIT) == 0) gone.push_back(p.fd);
            }
        }
        std::size_t removed = 0;
        int remaining = 0;
        {
            std::lock_guard lock(clientLock);
            const auto now = std::chrono::steady_clock::now();
            for (std::size_t i = firstClient; i < watched.size(); ++i) {
                if (!(watched[i].revents & POLLOUT)) continue;
                const auto it = std::find_if(clients.begin(), clients.end(),
                                             [&](const Client& c) { return c.fd.get() == watched[i].fd; });
                if (it == clients.end() || it->shut) continue;
                if (it->out.flush(it->fd.get()) == FrameOutbox::Status::gone) endClient(*it, false);
                else if (it->draining && it->out.empty()) endClient(*it, false);  // its last frame is whole
            }
            for (Client& c : clients) {
                // Still has not taken the rest of its last frame: reset, so that the torn frame
                // reads as an error rather than as a clean end.
                if (c.draining && !c.shut && now >= c.drainUntil) endClient(c, true);
            }
            if (!gone.empty()) {
                removed = std::erase_if(clients, [&](const Client& c) {
                    return std::find(gone.begin(), gone.end(), c.fd.get()) != gone.end();
                });
            }
            updateCount();
            remaining = static_cast<int>(clients.size());
        }
        if (removed > 0) logf("ADSBServer: Removed {} disconnected client(s), {} remaining", removed, remaining);
        if (watched[0].revents != 0) acceptOne(lastError);
    }
}

void ADSBServer::acceptOne(int& lastError) {
    sockaddr_in peer{};
    Fd client = listener_->accept(&peer);
    if (!client) {
        const int err = errno;
        if (!_running.load(std::memory_order_acquire) || err == EAGAIN || err == EWOULDBLOCK) return;
        if (err != lastError) logf("ADSBServer: accept() failed: {}", err);
        lastError = err;  // e.g. EMFILE: retried quietly every 100 ms
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return;
    }
    lastError = 0;
    const int fd = client.get();
    int total = 0;
    {
        std::lock_guard lock(clientLock);
        if (static_cast<int>(clients.size()) < maxClients) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            clients.push_back(Client{std::move(client)});
            total = static_cast<int>(clients.size());
            updateCount();
        }
    }
    if (total == 0) {  // over the cap: `client` closes as it goes out of scope
        // A client that reconnects in a loop must not flood the log.
        logThrottled(refusals_, fmt::format("ADSBServer: Client limit ({}) reached — refusing new connections", maxClients));
        return;
    }
    logf("ADSBServer: Client connected from {} (total: {})", formatIPv4(peer.sin_addr), total);
}

void ADSBServer::endClient(Client& c, bool reset) {
    if (reset) resetConnection(c.fd.get());
    // The accept thread sees the hang-up, removes and closes it.
    c.shut = true;
    c.fd.shutdown();
}

void ADSBServer::dropSlow(Client& c) {
    c.draining = true;
    c.out.keepOnlyFrameBegun();
    if (c.out.empty()) {
        endClient(c, false);
        return;
    }
    c.drainUntil = std::chrono::steady_clock::now() + drainGrace;
    wakeAcceptThread();
}

void ADSBServer::updateCount() {
    const auto served = std::count_if(clients.begin(), clients.end(), [](const Client& c) { return !c.shut && !c.draining; });
    clientCount_.store(static_cast<int>(served), std::memory_order_relaxed);
}

void ADSBServer::wakeAcceptThread() const {
    const uint64_t one = 1;
    [[maybe_unused]] const auto r = ::write(wake_.get(), &one, sizeof one);
}

void ADSBServer::pushFrame(const std::vector<uint8_t>& msgBytes, int msgBits, uint8_t signalLevel) {
    {
        std::lock_guard lock(clientLock);
        if (clients.empty()) return;
    }
    const std::vector<uint8_t> frame = buildFrame(msgBytes, msgBits, signalLevel, timestampNow());
    int slow = 0;
    {
        // Under the lock, so no descriptor can be closed (and its number reused) meanwhile.
        std::lock_guard lock(clientLock);
        bool newBacklog = false, changed = false;
        for (Client& c : clients) {
            if (c.shut || c.draining) continue;
            // Never waits: what the socket does not take now stays in the client's backlog.
            const bool hadBacklog = !c.out.empty();
            switch (c.out.push(c.fd.get(), frame)) {
                case FrameOutbox::Status::ok: newBacklog |= !hadBacklog && !c.out.empty(); break;
                case FrameOutbox::Status::gone: endClient(c, false); changed = true; break;
                case FrameOutbox::Status::overLimit:
                    dropSlow(c);
                    changed = true;
                    ++slow;
                    break;
            }
        }
        if (changed) updateCount();
        if (newBacklog) wakeAcceptThread();
    }
    framesPushed_.fetch_add(1, std::memory_order_relaxed);
    // Said outside the lock: a log sink never runs under it.
    if (slow > 0) logf("ADSBServer: Dropping {} client(s) that do not keep up (over {} bytes behind)", slow, backlogLimitBytes);
}

void ADSBServer::stop() {
    if (!_running.load(std::memory_order_acquire)) return;
    _running.store(false, std::memory_order_release);
    // Closing alone does not wake a blocked accept on Linux: shut down, join, then close.
    listener_->stop();
    if (acceptThread.joinable()) acceptThread.join();
    listener_.reset();
    {
        std::lock_guard lock(clientLock);
        for (Client& c : clients) {
            // A frame begun is finished if the socket takes it now; else the client is reset
            // rather than left with a torn frame that looks like a clean end.
            c.out.keepOnlyFrameBegun();
            if (!c.shut && !c.out.empty() && c.out.flush(c.fd.get()) == FrameOutbox::Status::ok && !c.out.empty())
                endClient(c, true);
        }
        clients.clear();
        wake_.reset();
        clientCount_.store(0, std::memory_order_relaxed);
    }
    framesPushed_.store(0, std::memory_order_relaxed);
    logLine("ADSBServer: Stopped");
}

}  // namespace bm
