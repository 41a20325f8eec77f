#include "platform/feed_clients.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace bm {

namespace {

// What a client sent is never used; it is read only before the socket closes, so that the
// close ends the stream cleanly rather than with the reset Linux sends for unread input.
void discardInput(int fd) {
    char sink[65536];
    for (int i = 0; i < 64; ++i) {
        if (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) <= 0) return;
    }
}

}  // namespace

void HalfClose::seen(int fd, Clock::time_point now) {
    seen_ = true;
    fed_ = false;
    seenAt_ = now;
    watchHalfClosedPeer(fd);
}

void FeedClients::open() { wake_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)); }

void FeedClients::close() {
    std::lock_guard lock(lock_);
    for (Client& c : clients_) letGo(c);
    clients_.clear();
    wake_.reset();
    count_.store(0, std::memory_order_relaxed);
    framesPushed_.store(0, std::memory_order_relaxed);
}

FeedClients::Admission FeedClients::admit(Fd& client) {
    const int fd = client.get();
    std::lock_guard lock(lock_);
    bool tookSlot = false;
    if (clients_.size() >= maxClients_) {
        const auto doubt = slotInDoubt(clients_, &Client::halfClose);
        if (!doubt) return {false, clients_.size()};
        const auto gone = clients_.begin() + static_cast<std::ptrdiff_t>(*doubt);
        letGo(*gone);
        clients_.erase(gone);
        tookSlot = true;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The kernel would grow a client's send buffer to megabytes before the backlog limit is
    // ever reached, so a client that reads nothing would be held, with all that memory, long
    // past the grace period. Fixed at the backlog limit, it fills at the feed's own pace.
    const int sendBuffer = static_cast<int>(std::min<std::size_t>(backlogLimit_, 1 << 20));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    clients_.push_back(Client{std::move(client), FrameOutbox{backlogLimit_}});
    updateCount();
    return {true, clients_.size(), tookSlot};
}

bool FeedClients::empty() const {
    std::lock_guard lock(lock_);
    return clients_.empty();
}

int FeedClients::push(std::span<const std::uint8_t> frame, std::chrono::milliseconds drainGrace) {
    // Under the lock, so no descriptor can be closed (and its number reused) meanwhile.
    std::lock_guard lock(lock_);
    if (clients_.empty()) return 0;
    int slow = 0;
    bool newBacklog = false, changed = false;
    const auto now = HalfClose::Clock::now();
    for (Client& c : clients_) {
        if (c.shut || c.draining) continue;
        // Never waits: what the socket does not take now stays in the client's backlog.
        const bool hadBacklog = !c.out.empty();
        switch (c.out.push(c.fd.get(), frame)) {
            case FrameOutbox::Status::ok:
                newBacklog |= !hadBacklog && !c.out.empty();
                c.halfClose.sent(now);
                break;
            case FrameOutbox::Status::gone: endClient(c, false); changed = true; break;
            case FrameOutbox::Status::overLimit:
                dropSlow(c, drainGrace);
                changed = true;
                ++slow;
                break;
        }
    }
    if (changed) updateCount();
    if (newBacklog) wakeAcceptThread();
    framesPushed_.fetch_add(1, std::memory_order_relaxed);
    return slow;
}

int FeedClients::wait(int listenerFd) {
    // The listener and every client: a client that hangs up is noticed here even when no frame
    // is being sent, so its slot is freed; one with a backlog is also watched for room. What a
    // client sends is not watched: a feed only sends, and a client that keeps talking must not
    // wake this thread for every piece; its input waits in the kernel until the client closes.
    // The end of its sending is watched once, to find out whether it still reads.
    watched_.assign({pollfd{listenerFd, POLLIN, 0}, pollfd{wake_.get(), POLLIN, 0}});
    int timeoutMs = 200;
    {
        std::lock_guard lock(lock_);
        const auto now = std::chrono::steady_clock::now();
        for (const Client& c : clients_) {
            const bool owed = !c.shut && !c.out.empty();
            const short events = static_cast<short>((c.halfClose.seen() ? 0 : POLLRDHUP) | (owed ? POLLOUT : 0));
            watched_.push_back(pollfd{c.fd.get(), events, 0});
            if (c.draining && !c.shut) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(c.drainUntil - now).count();
                timeoutMs = std::clamp(static_cast<int>(left), 0, timeoutMs);
            }
        }
    }
    return ::poll(watched_.data(), watched_.size(), timeoutMs);
}

FeedClients::Round FeedClients::service() {
    constexpr std::size_t firstClient = 2;  // after the listener and the wake-up
    Round round;
    round.listenerReady = watched_.size() >= firstClient && watched_[0].revents != 0;
    if (watched_.size() >= firstClient && watched_[1].revents != 0) {
        uint64_t count;
        [[maybe_unused]] const auto r = ::read(wake_.get(), &count, sizeof count);
    }
    std::vector<int> gone, doneSending;
    for (std::size_t i = firstClient; i < watched_.size(); ++i) {
        const pollfd& p = watched_[i];
        if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) gone.push_back(p.fd);
        else if (p.revents & POLLRDHUP) doneSending.push_back(p.fd);
    }
    std::lock_guard lock(lock_);
    const auto now = std::chrono::steady_clock::now();
    for (Client& c : clients_) {
        if (std::find(doneSending.begin(), doneSending.end(), c.fd.get()) == doneSending.end()) continue;
        // The end of its sending says nothing about its reading: a reader stays, a client that
        // closed answers the next frame or a keepalive probe with a reset and goes in a later
        // round, or a newcomer at the cap takes its slot.
        if (!c.shut) c.halfClose.seen(c.fd.get(), now);
    }
    for (std::size_t i = firstClient; i < watched_.size(); ++i) {
        if (!(watched_[i].revents & POLLOUT)) continue;
        const auto it = std::find_if(clients_.begin(), clients_.end(),
                                     [&](const Client& c) { return c.fd.get() == watched_[i].fd; });
        if (it == clients_.end() || it->shut) continue;
        if (it->out.flush(it->fd.get()) == FrameOutbox::Status::gone) {
            endClient(*it, false);
            continue;
        }
        it->halfClose.sent(now);
        if (it->draining && it->out.empty()) endClient(*it, false);  // its last frame is whole
    }
    for (Client& c : clients_) {
        // Still has not taken the rest of its last frame: reset, so that the torn frame reads
        // as an error rather than as a clean end.
        if (c.draining && !c.shut && now >= c.drainUntil) endClient(c, true);
    }
    if (!gone.empty()) {
        round.removed = std::erase_if(clients_, [&](const Client& c) {
            if (std::find(gone.begin(), gone.end(), c.fd.get()) == gone.end()) return false;
            discardInput(c.fd.get());
            return true;
        });
    }
    updateCount();
    round.remaining = clients_.size();
    return round;
}

void FeedClients::letGo(Client& c) {
    // A frame begun is finished if the socket takes it now; else the client is reset rather
    // than left with a torn frame that looks like a clean end.
    c.out.keepOnlyFrameBegun();
    if (!c.shut && !c.out.empty() && c.out.flush(c.fd.get()) == FrameOutbox::Status::ok && !c.out.empty())
        endClient(c, true);
    discardInput(c.fd.get());
}

void FeedClients::endClient(Client& c, bool reset) {
    if (reset) resetConnection(c.fd.get());
    // The accept thread sees the hang-up, removes and closes it.
    c.shut = true;
    c.fd.shutdown();
}

void FeedClients::dropSlow(Client& c, std::chrono::milliseconds drainGrace) {
    c.draining = true;
    c.out.keepOnlyFrameBegun();
    if (c.out.empty()) {
        endClient(c, false);
        return;
    }
    c.drainUntil = std::chrono::steady_clock::now() + drainGrace;
    wakeAcceptThread();
}

void FeedClients::updateCount() {
    const auto served = std::count_if(clients_.begin(), clients_.end(), [](const Client& c) { return !c.shut && !c.draining; });
    count_.store(static_cast<int>(served), std::memory_order_relaxed);
}

void FeedClients::wakeAcceptThread() const {
    const uint64_t one = 1;
    [[maybe_unused]] const auto r = ::write(wake_.get(), &one, sizeof one);
}

}  // namespace bm
