#pragma once
// The AIVDM feed: serves every accepted AIS sentence, one per line (CR LF), to TCP clients.
// Sends never wait, and every client gets whole lines: what its socket does not take at once
// waits in its own backlog (at most backlogLimitBytes) and goes out first when there is room. A
// client whose backlog would pass the limit is dropped after the rest of the line it has begun;
// one that does not take even that within drainGrace is reset. Clients are capped at maxClients.
//
// Threads: the accept thread adds clients, watches them for hang-ups (so a closed client frees
// its slot without any traffic: at once when it reset; when it closed cleanly and no line went
// out meanwhile, a newcomer at the cap takes its slot, see HalfClose), sends their backlogs when
// they have room and is the only one that closes them while running; broadcast runs on the AIS
// processor's thread and only shuts a failed client down; the main thread starts and stops the
// server and reads the counters.

#include "platform/feed_clients.h"
#include "platform/log.h"
#include "platform/socket.h"
#include "platform/thread.h"

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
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
    int clientCount() const { return clients_.count(); }
    int64_t sentencesPushed() const { return clients_.framesPushed(); }
    uint16_t port() const { return port_.load(std::memory_order_relaxed); }

    // Interface to listen on, host byte order (set while stopped): loopback unless the user
    // opened the services to the network.
    uint32_t listenAddress = INADDR_LOOPBACK;
    // How long a dropped client has to take the rest of its last line (set while stopped).
    std::chrono::milliseconds drainGrace{5000};

private:
    void acceptLoop();
    void acceptOne();
    std::atomic<uint16_t> port_;
    std::atomic<bool> _running{false};
    Fd serverFd;  // closed only by start/stop on the owning (main) thread
    FeedClients clients_{maxClients, backlogLimitBytes};  // its lock is held for a whole broadcast
    NamedThread acceptThread;
    LogThrottle refusals_;  // accept thread only
};

}  // namespace bm
