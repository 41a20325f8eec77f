#pragma once
// The AIVDM feed: serves every accepted AIS sentence, one per line (CR LF), to TCP clients.
// Sends never wait, and every client gets whole lines: what its socket does not take at once
// waits in its own backlog (at most backlogLimitBytes) and goes out first when there is room. A
// client whose backlog would pass the limit is dropped after the rest of the line it has begun;
// one that does not take even that within drainGrace is reset. Clients are capped at maxClients.
//
// Threads: the accept thread adds clients, watches them for hang-ups (so a closed client frees
// its slot without any traffic), sends their backlogs when they have room and is the only one
// that closes them while running; broadcast runs on the AIS processor's thread and only shuts a
// failed client down; the main thread starts and stops the server and reads the counters.

#include "platform/frame_outbox.h"
#include "platform/log.h"
#include "platform/socket.h"
#include "platform/thread.h"

#include <netinet/in.h>

#include <atomic>
#include <chrono>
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
    // Bytes a client may fall behind (some 300 sentences) before it is dropped.
    static constexpr size_t backlogLimitBytes = 16384;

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
    // How long a dropped client has to take the rest of its last line (set while stopped).
    std::chrono::milliseconds drainGrace{5000};

private:
    void acceptLoop();
    void acceptOne();
    struct Client {
        Fd fd;
        FrameOutbox out{backlogLimitBytes};
        bool shut = false;      // ended: shut down, closed by the accept thread
        bool draining = false;  // dropped: only the rest of its last line still goes out
        std::chrono::steady_clock::time_point drainUntil{};
    };
    // Caller holds clientLock. Ends a client's stream; a reset when its last line is torn.
    static void endClient(Client& c, bool reset);
    // Caller holds clientLock. Drops a client that fell too far behind, between lines.
    void dropSlow(Client& c);
    // Caller holds clientLock: clients still being served (not ended or dropped).
    void updateCount();
    void wakeAcceptThread() const;

    std::atomic<uint16_t> port_;
    std::atomic<bool> _running{false};
    Fd serverFd;  // closed only by start/stop on the owning (main) thread
    Fd wake_;     // eventfd: a backlog appeared, poll for room
    NamedThread acceptThread;
    std::vector<Client> clients;
    std::mutex clientLock;  // guards clients; held for a whole broadcast (sends never wait)
    std::atomic<int> clientCount_{0};
    std::atomic<int64_t> sentencesPushed_{0};
    LogThrottle refusals_;  // accept thread only
};

}  // namespace bm
