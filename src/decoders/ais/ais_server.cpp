#include "decoders/ais/ais_server.h"

#include "platform/log.h"
#include "platform/throttled_log.h"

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
    wake_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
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
    constexpr std::size_t firstClient = 2;  // after the listener and the wake-up
    while (isRunning()) {
        watched.assign({pollfd{serverFd.get(), POLLIN, 0}, pollfd{wake_.get(), POLLIN, 0}});
        int timeoutMs = 200;
        {
            std::lock_guard guard(clientLock);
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
        if (!isRunning()) break;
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
                char scratch[512];  // clients have nothing to say to the feed
                if (::recv(p.fd, scratch, sizeof scratch, MSG_DONTWAIT) == 0) gone.push_back(p.fd);
            }
        }
        std::size_t removed = 0, remaining = 0;
        {
            std::lock_guard guard(clientLock);
            const auto now = std::chrono::steady_clock::now();
            for (std::size_t i = firstClient; i < watched.size(); ++i) {
                if (!(watched[i].revents & POLLOUT)) continue;
                const auto it = std::find_if(clients.begin(), clients.end(),
                                             [&](const Client& c) { return c.fd.get() == watched[i].fd; });
                if (it == clients.end() || it->shut) continue;
                if (it->out.flush(it->fd.get()) == FrameOutbox::Status::gone) endClient(*it, false);
                else if (it->draining && it->out.empty()) endClient(*it, false);  // its last line is whole
            }
            for (Client& c : clients) {
                // Still has not taken the rest of its last line: reset, so that the torn line
                // reads as an error rather than as a clean end.
                if (c.draining && !c.shut && now >= c.drainUntil) endClient(c, true);
            }
            if (!gone.empty()) {
                removed = std::erase_if(clients, [&](const Client& c) {
                    return std::find(gone.begin(), gone.end(), c.fd.get()) != gone.end();
                });
            }
            updateCount();
            remaining = clients.size();
        }
        if (removed > 0) logf("AISServer: dropped {} client(s), {} remaining", removed, remaining);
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
            updateCount();
        }
    }
    if (client) {
        // A client that reconnects in a loop must not flood the log.
        logThrottled(refusals_, fmt::format("AISServer: client refused ({} connected, limit {})", total, maxClients));
        return;  // closed by its Fd
    }
    logf("AISServer: client connected ({} total)", total);
}

void AISServer::endClient(Client& c, bool reset) {
    if (reset) resetConnection(c.fd.get());
    // The accept thread sees the hang-up, removes and closes it.
    c.shut = true;
    c.fd.shutdown();
}

void AISServer::dropSlow(Client& c) {
    c.draining = true;
    c.out.keepOnlyFrameBegun();
    if (c.out.empty()) {
        endClient(c, false);
        return;
    }
    c.drainUntil = std::chrono::steady_clock::now() + drainGrace;
    wakeAcceptThread();
}

void AISServer::updateCount() {
    const auto served = std::count_if(clients.begin(), clients.end(), [](const Client& c) { return !c.shut && !c.draining; });
    clientCount_.store(static_cast<int>(served));
}

void AISServer::wakeAcceptThread() const {
    const uint64_t one = 1;
    [[maybe_unused]] const auto r = ::write(wake_.get(), &one, sizeof one);
}

void AISServer::broadcast(std::string_view sentence) {
    if (!isRunning()) return;
    if (std::any_of(sentence.begin(), sentence.end(), [](char c) { return static_cast<unsigned char>(c) > 127; }))
        return;  // not ASCII
    std::string line(sentence);
    line += "\r\n";
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(line.data()), line.size());

    int slow = 0;
    {
        std::lock_guard guard(clientLock);
        if (clients.empty()) return;
        bool newBacklog = false, changed = false;
        for (auto& client : clients) {
            if (client.shut || client.draining) continue;
            // Never waits: what the socket does not take now stays in the client's backlog.
            const bool hadBacklog = !client.out.empty();
            switch (client.out.push(client.fd.get(), bytes)) {
                case FrameOutbox::Status::ok: newBacklog |= !hadBacklog && !client.out.empty(); break;
                case FrameOutbox::Status::gone: endClient(client, false); changed = true; break;
                case FrameOutbox::Status::overLimit:
                    dropSlow(client);
                    changed = true;
                    ++slow;
                    break;
            }
        }
        if (changed) updateCount();
        if (newBacklog) wakeAcceptThread();
        sentencesPushed_.fetch_add(1, std::memory_order_relaxed);
    }
    // Said outside the lock: a log sink never runs under it.
    if (slow > 0) logf("AISServer: dropping {} client(s) that do not keep up (over {} bytes behind)", slow, backlogLimitBytes);
}

void AISServer::stop() {
    if (!isRunning()) return;
    _running.store(false, std::memory_order_release);
    serverFd.shutdown();  // wakes the blocked accept (closing alone would not)
    acceptThread.stop();
    serverFd.reset();
    {
        std::lock_guard guard(clientLock);
        for (Client& c : clients) {
            // A line begun is finished if the socket takes it now; else the client is reset
            // rather than left with a torn line that looks like a clean end.
            c.out.keepOnlyFrameBegun();
            if (!c.shut && !c.out.empty() && c.out.flush(c.fd.get()) == FrameOutbox::Status::ok && !c.out.empty())
                endClient(c, true);
        }
        clients.clear();
        wake_.reset();
        clientCount_.store(0);
    }
    sentencesPushed_.store(0);
    logLine("AISServer: stopped");
}

}  // namespace bm
