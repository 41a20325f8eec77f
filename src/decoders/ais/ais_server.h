#pragma once
// The AIVDM feed: serves every accepted AIS sentence, one per line (CR LF), to TCP clients.
// Sends never wait: a client whose socket cannot take a whole sentence at once is dropped, so
// a slow client never holds up the decoder. Clients are capped at maxClients.
//
// Threads: the accept thread adds clients, watches them for hang-ups (so a closed client frees
// its slot without any traffic) and is the only one that closes them while running; broadcast
// runs on the AIS processor's thread and only shuts a failed client down; the main thread starts
// and stops the server and reads the counters.

#include "platform/log.h"
#include "platform/socket.h"
#include "platform/thread.h"

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace bm {

class AISServer final {
public:
    static constexpr uint16_t defaultPort = 10110;
    static constexpr size_t maxClients = 32;

    explicit AISServer(uint16_t port = defaultPort) : port_(port) {}
    ~AISServer() { stop(); }
    AISServer(const AISServer&) = delete;
    AISServer& operator=(const AISServer&) = delete;

    // A given port replaces the stored one (0: the kernel picks; port() then tells which).
    // Does nothing when already running.
    void start(std::optional<uint16_t> port = std::nullopt);
    // Wakes and joins the accept thread, closes every client, zeroes the counters.
    void stop();
    // Sends `sentence` + CR LF to every client (no-op when stopped or without clients).
    void broadcast(std::string_view sentence);

    bool isRunning() const { return _running.load(std::memory_order_acquire); }
    int clientCount() const { return clientCount_.load(std::memory_order_relaxed); }
    int64_t sentencesPushed() const { return sentencesPushed_.load(std::memory_order_relaxed); }
    uint16_t port() const { return port_.load(std::memory_order_relaxed); }

    // Interface to listen on, host byte order (set while stopped): loopback unless the user
    // opened the services to the network.
    uint32_t listenAddress = INADDR_LOOPBACK;

private:
    void acceptLoop();
    void acceptOne();
    struct Client {
        Fd fd;
        bool shut = false;  // a send failed: shut down, closed by the accept thread
    };

    std::atomic<uint16_t> port_;
    std::atomic<bool> _running{false};
    Fd serverFd;  // closed only by start/stop on the owning (main) thread
    NamedThread acceptThread;
    std::vector<Client> clients;
    std::mutex clientLock;  // guards clients; held for a whole broadcast (sends never wait)
    std::atomic<int> clientCount_{0};
    std::atomic<int64_t> sentencesPushed_{0};
    LogThrottle refusals_;  // accept thread only
};

}  // namespace bm
