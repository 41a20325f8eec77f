#pragma once
// What one client of a feed is still owed, for servers that write whole frames or lines to a
// non-blocking TCP socket (the Beast and AIVDM feeds). A send the socket takes only in part
// keeps its rest here, and the rest goes out before anything newer, so the client's stream is
// never cut inside a frame. The backlog is bounded: a frame that would pass the bound is
// refused and the caller drops the client, after the frame it has begun (keepOnlyFrameBegun).
//
// Not locked: the owner serialises calls (the feeds hold their client lock).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace bm {

class FrameOutbox {
public:
    enum class Status {
        ok,         // sent, or kept to send later
        overLimit,  // the frame would take the backlog past the limit: not queued
        gone,       // the peer went away (a send failed); nothing more can be sent
    };

    explicit FrameOutbox(std::size_t limitBytes) : limit_(limitBytes) {}

    // Sends the backlog, then `frame`, as far as the socket takes them now; keeps the rest.
    Status push(int fd, std::span<const std::uint8_t> frame);
    // Sends as much of the backlog as the socket takes now.
    Status flush(int fd);
    // Forgets the frames the client has no byte of yet: what is left (possibly nothing) ends
    // the frame whose first bytes are already sent.
    void keepOnlyFrameBegun();

    bool empty() const { return head_ == buffer_.size(); }
    std::size_t backlog() const { return buffer_.size() - head_; }
    std::size_t limit() const { return limit_; }

private:
    std::size_t limit_;
    std::vector<std::uint8_t> buffer_;  // [head_, size) still to send
    std::size_t head_ = 0;
    std::size_t frontStart_ = 0;     // where the first frame not wholly sent starts
    std::deque<std::size_t> ends_;   // end offset of each frame not wholly sent
};

}  // namespace bm
