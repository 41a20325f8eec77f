#include "decoders/ais/ais_server.h"

#include "platform/log.h"
#include "platform/thread.h"
#include "platform/throttled_log.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <span>
#include <string>
#include <system_error>
#include <thread>

namespace bm {

void AISServer::start(std::optional<uint16_t> port) {
    if (isRunning()) return;
    if (port) port_.store(*port);
    const uint16_t want = port_.load();

    // socket/bind/listen by hand so each failure logs its own line with its errno.
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        logf("AISServer: socket() failed: {}", errno);
        return;
    }
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(listenAddress);
    sa.sin_port = htons(want);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        logf("AISServer: bind() port {} failed: errno {}", want, errno);
        return;
    }
    if (::listen(fd.get(), kListenBacklog) != 0) {
        logf("AISServer: listen() failed: {}", errno);
        return;
    }
    port_.store(localPort(fd.get()));
    // Accepted only when poll says a connection waits; one that went away meanwhile must not block.
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
    serverFd = std::move(fd);
    clients_.open();
    _running.store(true, std::memory_order_release);
    acceptThread = NamedThread("AISServer", [this](std::stop_token) { acceptLoop(); });
    if (!acceptThread.running()) {
        logf("AISServer: ⚠️ not listening — {}", kNoThreadReason);
        _running.store(false, std::memory_order_release);
        serverFd.reset();
        return;
    }
    logf("AISServer: listening on port {} (AIVDM/NMEA over TCP)", port_.load());
}

void AISServer::acceptLoop() {
    while (isRunning()) {
        const int ready = clients_.wait(serverFd.get());
        if (!isRunning()) break;
        if (ready < 0) continue;
        const FeedClients::Round round = clients_.service();
        if (round.removed > 0) logf("AISServer: dropped {} client(s), {} remaining", round.removed, round.remaining);
        if (round.listenerReady) acceptOne();
    }
}

void AISServer::acceptOne() {
    const int c = ::accept4(serverFd.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
        // stop() shuts the socket down, which ends the loop; other errors retry.
        if (isRunning() && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return;
    }
    Fd client(c);
    const FeedClients::Admission admission = clients_.admit(client);
    if (!admission.admitted) {
        // A client that reconnects in a loop must not flood the log.
        logThrottled(refusals_, fmt::format("AISServer: client refused ({} connected, limit {})", admission.total, maxClients));
        return;  // closed by its Fd
    }
    if (admission.tookSlotInDoubt)
        logf("AISServer: client limit ({}) reached: closed the client that shut its sending side longest ago "
             "and was sent nothing since, to make room",
             maxClients);
    logf("AISServer: client connected ({} total)", admission.total);
}

void AISServer::broadcast(std::string_view sentence) {
    if (!isRunning()) return;
    if (std::any_of(sentence.begin(), sentence.end(), [](char c) { return static_cast<unsigned char>(c) > 127; }))
        return;  // not ASCII
    std::string line(sentence);
    line += "\r\n";
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(line.data()), line.size());

    const int slow = clients_.push(bytes, drainGrace);
    // Said outside the lock: a log sink never runs under it.
    if (slow > 0) logf("AISServer: dropping {} client(s) that do not keep up (over {} bytes behind)", slow, backlogLimitBytes);
}

void AISServer::stop() {
    if (!isRunning()) return;
    _running.store(false, std::memory_order_release);
    serverFd.shutdown();  // wakes the blocked accept (closing alone would not)
    acceptThread.stop();
    serverFd.reset();
    clients_.close();
    logLine("AISServer: stopped");
}

}  // namespace bm
