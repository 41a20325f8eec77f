#pragma once
// Beast binary feed over TCP: every frame the ADS-B processor hands over goes to every connected
// client (viewers, aggregators, MLAT clients). What clients send is not read while they are
// served (TCP holds back one that keeps talking) and is discarded when they close.
//
// Each client gets whole frames: what its socket does not take at once waits in its own backlog
// (at most backlogLimitBytes) and goes out first when the socket has room. A client whose
// backlog would pass the limit is dropped, after the rest of the frame it has begun; one that
// does not even take that within drainGrace is reset. At the cap, a newcomer takes the slot of a
// client that shut its sending side and has been sent nothing since (see HalfClose).
//
// Threads: an accept thread, which also watches the clients for hang-ups, sends their backlogs
// when they have room and is the only one that closes them while running; pushFrame from the
// processor's worker (holding the aircraft lock, which is always taken before the clients'
// lock), which sends under the clients' lock and only shuts a failed client down; start/stop and
// the counters from the main thread.

#include "platform/feed_clients.h"
#include "platform/log.h"
#include "platform/socket.h"

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

namespace bm {

class ADSBServer final {
public:
    // More clients than this are refused (each holds a descriptor and a copy of every frame).
    static constexpr int maxClients = 64;
    // Bytes a client may fall behind (about 1500 frames) before it is dropped.
    static constexpr std::size_t backlogLimitBytes = 65536;

    explicit ADSBServer(uint16_t port = 30005);
    ~ADSBServer();
    ADSBServer(const ADSBServer&) = delete;
    ADSBServer& operator=(const ADSBServer&) = delete;

    // Starts listening; a given port replaces the current one (0: the kernel picks one, and
    // port() tells which). Nothing when already running.
    void start(std::optional<uint16_t> port = std::nullopt);
    // Stops listening, ends the accept thread, closes every client. Nothing when stopped.
    void stop();
    // Sends one frame to every client; returns at once when there is none.
    void pushFrame(const std::vector<uint8_t>& msgBytes, int msgBits, uint8_t signalLevel);

    bool running() const { return _running.load(std::memory_order_acquire); }
    int clientCount() const { return clients_.count(); }
    int64_t framesPushed() const { return clients_.framesPushed(); }
    uint16_t port() const { return port_.load(std::memory_order_relaxed); }

    // Interface to listen on, host byte order (set while stopped): loopback unless the user
    // opened the services to the network.
    uint32_t listenAddress = INADDR_LOOPBACK;
    // How long a dropped client has to take the rest of its last frame (set while stopped).
    std::chrono::milliseconds drainGrace{5000};

    // One escaped Beast frame: 0x1A, type '3' (112 bits) or '2', 48-bit timestamp, signal,
    // 14 or 7 frame bytes (missing bytes sent as 0); every 0x1A after the type byte doubled.
    static std::vector<uint8_t> buildFrame(const std::vector<uint8_t>& msgBytes, int msgBits,
                                           uint8_t signalLevel, uint64_t timestamp);
    // Monotonic clock in ~83 ns ticks (close to the Beast 12 MHz clock), low 48 bits.
    static uint64_t timestampNow();

private:
    void acceptLoop();
    void acceptOne(int& lastError);
    std::atomic<uint16_t> port_;
    std::atomic<bool> _running{false};
    std::optional<TcpListener> listener_;  // the listening socket while running
    FeedClients clients_{maxClients, backlogLimitBytes};
    std::thread acceptThread;
    LogThrottle refusals_;  // accept thread only
};

}  // namespace bm
