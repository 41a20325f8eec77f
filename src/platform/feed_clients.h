#pragma once
// The clients of a TCP feed that pushes whole frames or lines to everyone connected (the Beast
// and AIVDM feeds). Each client has its own FrameOutbox: sends never wait, and what a socket
// does not take at once goes out first when it has room. A client whose backlog would pass the
// limit is dropped after the rest of the frame it has begun; one that does not take even that
// within the grace period is reset, so the torn frame reads as an error, not as a clean end.
// The kernel's send buffer for a client is held to the backlog limit too, so that one that reads
// nothing reaches the limit soon. What clients send is never read while they are served (a feed
// only sends): a client that keeps talking is held back by TCP, not served by this thread.
// A client that shuts its sending side (nc -N) is still a reader and is served to the end,
// unless the feed is at its cap, it is in doubt (HalfClose) and a newcomer takes its slot.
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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace bm {

// A client that has shut its sending side (POLLRDHUP) may still read (nc -N) or may have closed
// for good: TCP shows both alike until data reaches it, which a closed one answers with a reset,
// and nothing may go into a reader's stream just to ask. So until data has gone to it since, it
// is in doubt. Keepalive finds a closed one only once its host lets the connection go (a minute
// by default), and a feed that is quiet meanwhile must not lock newcomers out: at the cap, a
// newcomer takes the slot of the client in doubt longest (slotInDoubt). One that has been sent
// data since and is still there is a reader, and keeps its slot.
class HalfClose {
public:
    using Clock = std::chrono::steady_clock;

    // The end of its sending was seen: from now keepalive watches the socket, too.
    void seen(int fd, Clock::time_point now);
    // Data went to it.
    void sent(Clock::time_point now) {
        fed_ = seen_;
        lastSent_ = now;
    }
    bool seen() const { return seen_; }
    bool inDoubt() const { return seen_ && !fed_; }
    // Since the end of its sending was seen or data last went to it, whichever is later.
    Clock::duration quietFor(Clock::time_point now) const { return now - std::max(seenAt_, lastSent_); }
    Clock::time_point seenAt() const { return seenAt_; }

private:
    bool seen_ = false;
    bool fed_ = false;
    Clock::time_point seenAt_{};
    Clock::time_point lastSent_{};
};

// The client in doubt longest among `clients` (its index; `halfClose` is the member that
// tells), whose slot a newcomer at the cap takes; none when no client is in doubt.
template <typename Clients, typename HalfCloseOf>
std::optional<std::size_t> slotInDoubt(const Clients& clients, HalfCloseOf halfClose) {
    std::optional<std::size_t> oldest;
    for (std::size_t i = 0; i < std::size(clients); ++i) {
        const HalfClose& h = std::invoke(halfClose, clients[i]);
        if (h.inDoubt() && (!oldest || h.seenAt() < std::invoke(halfClose, clients[*oldest]).seenAt())) oldest = i;
    }
    return oldest;
}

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
        bool tookSlotInDoubt = false;  // at the cap: the client in doubt longest was let go for it
    };
    // Accept thread: makes `client` non-blocking and takes it. At the cap it takes the slot of
    // the client in doubt longest (which gets a clean end, between frames), or is refused.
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
        HalfClose halfClose;    // shut its sending side: still served while it reads
        std::chrono::steady_clock::time_point drainUntil{};
    };
    // Caller holds lock_. Ends a client's stream; a reset when its last frame is torn.
    static void endClient(Client& c, bool reset);
    // Caller holds lock_. Before the client is closed: the frame begun is finished if the socket
    // takes it now, else the client is reset; what it sent is read away.
    static void letGo(Client& c);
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
