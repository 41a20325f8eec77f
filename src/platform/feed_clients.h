#pragma once
// The clients of a TCP feed that pushes whole frames or lines to everyone connected (the Beast
// and AIVDM feeds). Each client has its own FrameOutbox: sends never wait, and what a socket
// does not take at once goes out first when it has room. A client whose backlog would pass the
// limit is dropped after the rest of the frame it has begun; one that does not take even that
// within the grace period is reset, so the torn frame reads as an error, not as a clean end.
// The kernel's send buffer for a client is held to the backlog limit too, so that one that reads
// nothing reaches the limit soon. What clients send is never read while they are served (a feed
// only sends): a client that keeps talking is held back by TCP, not served by this thread.
// A client that shuts its sending side (nc -N) is still a reader and is served to the end.
//
// Threads: the feed's accept thread admits clients, waits for them (hang-ups, room for a
// backlog, the end of a grace period) and is the only one that closes them while the feed runs;
// push runs on the producer's thread and only shuts a failed client down; open/close and the
// counters belong to the thread that starts and stops the feed. Every send happens under one
// lock, so no descriptor is closed (and its number reused) while a send is under way. Nothing
// here logs: the feed says what happened, outside the lock.

#include "platform/frame_outbox.h"
#include "platform/socket.h"

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace bm {

class FeedClients {
public:
    FeedClients(std::size_t maxClients, std::size_t backlogLimitBytes)
        : maxClients_(maxClients), backlogLimit_(backlogLimitBytes) {}
    FeedClients(const FeedClients&) = delete;
    FeedClients& operator=(const FeedClients&) = delete;

    // Before the accept thread starts: the wake-up it waits on besides the sockets.
    void open();
    // After the accept thread has ended: a frame begun is finished if the socket takes it now,
    // else that client is reset; then every client is closed and the counters are zeroed.
    void close();

    struct Admission {
        bool admitted;      // false: over the cap, `client` is left to the caller to close
        std::size_t total;  // clients held, counting this one when admitted
    };
    // Accept thread: makes `client` non-blocking and takes it, unless the cap is reached.
    Admission admit(Fd& client);

    // Producer: sends `frame` to every client still served. Returns how many clients it dropped
    // for falling too far behind (they get `drainGrace` to take the rest of their last frame).
    int push(std::span<const std::uint8_t> frame, std::chrono::milliseconds drainGrace);
    bool empty() const;

    // Accept thread, one round: wait for the listener, the wake-up or any client...
    int wait(int listenerFd);
    struct Round {
        bool listenerReady = false;  // a connection waits to be accepted
        std::size_t removed = 0;     // clients closed because they hung up or were ended
        std::size_t remaining = 0;
    };
    // ... then send backlogs that have room, end the drops whose grace is over or whose last
    // frame is whole, and close the clients that hung up.
    Round service();

    // Clients still being served (not ended or dropped).
    int count() const { return count_.load(std::memory_order_relaxed); }
    // Frames pushed while there was at least one client.
    std::int64_t framesPushed() const { return framesPushed_.load(std::memory_order_relaxed); }

private:
    struct Client {
        Fd fd;
        FrameOutbox out;
        bool shut = false;      // ended: shut down, closed by the accept thread
        bool draining = false;  // dropped: only the rest of its last frame still goes out
        bool doneSending = false;  // shut its sending side: still served while it reads
        std::chrono::steady_clock::time_point drainUntil{};
    };
    // Caller holds lock_. Ends a client's stream; a reset when its last frame is torn.
    static void endClient(Client& c, bool reset);
    // Caller holds lock_. Drops a client that fell too far behind, between frames.
    void dropSlow(Client& c, std::chrono::milliseconds drainGrace);
    // Caller holds lock_.
    void updateCount();
    void wakeAcceptThread() const;

    const std::size_t maxClients_;
    const std::size_t backlogLimit_;
    Fd wake_;  // eventfd: a backlog appeared, poll for room
    mutable std::mutex lock_;
    std::vector<Client> clients_;  // connection order; closed when removed
    std::vector<pollfd> watched_;  // accept thread only: what the last wait polled
    std::atomic<int> count_{0};
    std::atomic<std::int64_t> framesPushed_{0};
};

}  // namespace bm
