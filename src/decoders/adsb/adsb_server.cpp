// Beast TCP feed: listening socket, accept thread and non-blocking fan-out of frames.
#include "decoders/adsb/adsb_server.h"

#include "platform/log.h"
#include "platform/thread.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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
    any.s_addr = htonl(INADDR_ANY);
    std::string error;
    listener_ = TcpListener::listen(any, wanted, error, 4);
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
    bool refusing = false;  // the client limit was reported and still holds
    int lastError = 0;      // an accept error is reported once until an accept succeeds
    while (_running.load(std::memory_order_acquire)) {
        sockaddr_in peer{};
        Fd client = listener_->accept(&peer);
        if (!client) {
            const int err = errno;
            if (!_running.load(std::memory_order_acquire)) break;
            if (err != lastError) logf("ADSBServer: accept() failed: {}", err);
            lastError = err;  // e.g. EMFILE: retried quietly every 100 ms
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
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
                clients.push_back(std::move(client));
                total = static_cast<int>(clients.size());
                clientCount_.store(total, std::memory_order_relaxed);
            }
        }
        if (total == 0) {  // over the cap: `client` closes as it goes out of scope
            if (!refusing) {
                logf("ADSBServer: Client limit ({}) reached — refusing new connections", maxClients);
                refusing = true;
            }
            continue;
        }
        refusing = false;
        logf("ADSBServer: Client connected from {} (total: {})", formatIPv4(peer.sin_addr), total);
    }
}

void ADSBServer::pushFrame(const std::vector<uint8_t>& msgBytes, int msgBits, uint8_t signalLevel) {
    std::vector<int> targets;
    {
        std::lock_guard lock(clientLock);
        if (clients.empty()) return;
        for (const Fd& c : clients) targets.push_back(c.get());
    }
    const std::vector<uint8_t> frame = buildFrame(msgBytes, msgBits, signalLevel, timestampNow());
    std::vector<int> failed;
    for (int fd : targets) {
        // One call, never waiting: a full socket buffer loses this frame for that client only.
        const ssize_t sent = ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) failed.push_back(fd);
    }
    framesPushed_.fetch_add(1, std::memory_order_relaxed);
    if (failed.empty()) return;
    int remaining = 0;
    {
        std::lock_guard lock(clientLock);
        std::erase_if(clients, [&](const Fd& c) {
            return std::find(failed.begin(), failed.end(), c.get()) != failed.end();
        });
        remaining = static_cast<int>(clients.size());
        clientCount_.store(remaining, std::memory_order_relaxed);
    }
    logf("ADSBServer: Removed {} disconnected client(s), {} remaining", failed.size(), remaining);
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
        clients.clear();
        clientCount_.store(0, std::memory_order_relaxed);
    }
    framesPushed_.store(0, std::memory_order_relaxed);
    logLine("ADSBServer: Stopped");
}

}  // namespace bm
