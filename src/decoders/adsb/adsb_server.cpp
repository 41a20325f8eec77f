// Beast TCP feed: listening socket, accept thread and non-blocking fan-out of frames.
#include "decoders/adsb/adsb_server.h"

#include "platform/log.h"
#include "platform/thread.h"
#include "platform/throttled_log.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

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
    clients_.open();
    // Accepted only when poll says a connection waits; one that went away meanwhile must not block.
    ::fcntl(listener_->fd(), F_SETFL, ::fcntl(listener_->fd(), F_GETFL) | O_NONBLOCK);
    _running.store(true, std::memory_order_release);
    std::optional<std::thread> accept = tryStartThread([this] { acceptLoop(); });
    if (!accept) {
        logf("ADSBServer: ⚠️ not listening — {}", kNoThreadReason);
        _running.store(false, std::memory_order_release);
        listener_.reset();
        return;
    }
    acceptThread = std::move(*accept);
    logf("ADSBServer: Listening on port {}", port_.load(std::memory_order_relaxed));
}

void ADSBServer::acceptLoop() {
    setCurrentThreadName("ADSBServer-Accept");
    int lastError = 0;  // an accept error is reported once until an accept succeeds
    while (_running.load(std::memory_order_acquire)) {
        const int ready = clients_.wait(listener_->fd());
        if (!_running.load(std::memory_order_acquire)) break;
        if (ready < 0) continue;
        const FeedClients::Round round = clients_.service();
        if (round.removed > 0)
            logf("ADSBServer: Removed {} disconnected client(s), {} remaining", round.removed, round.remaining);
        if (round.listenerReady) acceptOne(lastError);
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
    const FeedClients::Admission admission = clients_.admit(client);
    if (!admission.admitted) {  // over the cap: `client` closes as it goes out of scope
        // A client that reconnects in a loop must not flood the log.
        logThrottled(refusals_, fmt::format("ADSBServer: Client limit ({}) reached — refusing new connections", maxClients));
        return;
    }
    if (admission.tookSlotInDoubt)
        logf("ADSBServer: Client limit ({}) reached — closed the client that shut its sending side longest ago "
             "and was sent nothing since, to make room",
             maxClients);
    logf("ADSBServer: Client connected from {} (total: {})", formatIPv4(peer.sin_addr), admission.total);
}

void ADSBServer::pushFrame(const std::vector<uint8_t>& msgBytes, int msgBits, uint8_t signalLevel) {
    if (clients_.empty()) return;
    const std::vector<uint8_t> frame = buildFrame(msgBytes, msgBits, signalLevel, timestampNow());
    const int slow = clients_.push(frame, drainGrace);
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
    clients_.close();
    logLine("ADSBServer: Stopped");
}

}  // namespace bm
