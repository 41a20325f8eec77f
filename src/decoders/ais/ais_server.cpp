#include "decoders/ais/ais_server.h"

#include "platform/log.h"
#include "platform/throttled_log.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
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
    _running.store(true, std::memory_order_release);
    try {
        acceptThread = NamedThread("AISServer", [this](std::stop_token) { acceptLoop(); });
    } catch (const std::system_error& e) {
        logf("AISServer: pthread_create failed: {}", e.code().value());
        _running.store(false, std::memory_order_release);
        serverFd.reset();
        return;
    }
    logf("AISServer: listening on port {} (AIVDM/NMEA over TCP)", port_.load());
}

void AISServer::acceptLoop() {
    std::vector<pollfd> watched;
    while (isRunning()) {
        watched.assign(1, pollfd{serverFd.get(), POLLIN, 0});
        {
            std::lock_guard guard(clientLock);
            for (const Client& c : clients) watched.push_back(pollfd{c.fd.get(), POLLIN | POLLRDHUP, 0});
        }
        const int ready = ::poll(watched.data(), watched.size(), 200);
        if (!isRunning()) break;
        if (ready <= 0) continue;
        std::vector<int> gone;
        for (std::size_t i = 1; i < watched.size(); ++i) {
            const pollfd& p = watched[i];
            if (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) {
                gone.push_back(p.fd);
            } else if (p.revents & POLLIN) {
                char scratch[512];  // clients have nothing to say to the feed
                if (::recv(p.fd, scratch, sizeof scratch, MSG_DONTWAIT) == 0) gone.push_back(p.fd);
            }
        }
        if (!gone.empty()) {
            std::size_t remaining = 0;
            {
                std::lock_guard guard(clientLock);
                std::erase_if(clients, [&](const Client& c) {
                    return std::find(gone.begin(), gone.end(), c.fd.get()) != gone.end();
                });
                remaining = clients.size();
                clientCount_.store(static_cast<int>(remaining));
            }
            logf("AISServer: dropped {} client(s), {} remaining", gone.size(), remaining);
        }
        if (watched[0].revents != 0) acceptOne();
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
    const int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::fcntl(c, F_SETFL, ::fcntl(c, F_GETFL) | O_NONBLOCK);
    size_t total = 0;
    {
        std::lock_guard guard(clientLock);
        if (clients.size() >= maxClients) {
            total = clients.size();
        } else {
            clients.push_back(Client{std::move(client)});
            total = clients.size();
            clientCount_.store(static_cast<int>(total));
        }
    }
    if (client) {
        // A client that reconnects in a loop must not flood the log.
        logThrottled(refusals_, fmt::format("AISServer: client refused ({} connected, limit {})", total, maxClients));
        return;  // closed by its Fd
    }
    logf("AISServer: client connected ({} total)", total);
}

void AISServer::broadcast(std::string_view sentence) {
    if (!isRunning()) return;
    if (std::any_of(sentence.begin(), sentence.end(), [](char c) { return static_cast<unsigned char>(c) > 127; }))
        return;  // not ASCII
    std::string line(sentence);
    line += "\r\n";

    std::lock_guard guard(clientLock);
    if (clients.empty()) return;
    for (auto& client : clients) {
        if (client.shut) continue;
        // One attempt, no waiting: a client that cannot take the whole line now (gone, or not
        // reading) is dropped rather than left with a torn sentence. Shut down here; the accept
        // thread sees the hang-up and closes it.
        if (!sendAll(client.fd.get(), line, std::chrono::milliseconds(0)).ok()) {
            client.shut = true;
            client.fd.shutdown();
        }
    }
    sentencesPushed_.fetch_add(1, std::memory_order_relaxed);
}

void AISServer::stop() {
    if (!isRunning()) return;
    _running.store(false, std::memory_order_release);
    serverFd.shutdown();  // wakes the blocked accept (closing alone would not)
    acceptThread.stop();
    serverFd.reset();
    {
        std::lock_guard guard(clientLock);
        clients.clear();
        clientCount_.store(0);
    }
    sentencesPushed_.store(0);
    logLine("AISServer: stopped");
}

}  // namespace bm
