#include "platform/frame_outbox.h"

#include <sys/socket.h>

#include <cerrno>

namespace bm {

FrameOutbox::Status FrameOutbox::flush(int fd) {
    while (!empty()) {
        const ssize_t n = ::send(fd, buffer_.data() + head_, buffer_.size() - head_, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) return Status::gone;
        head_ += static_cast<std::size_t>(n);
        while (!ends_.empty() && ends_.front() <= head_) {
            frontStart_ = ends_.front();
            ends_.pop_front();
        }
    }
    if (empty()) {
        buffer_.clear();
        head_ = frontStart_ = 0;
        ends_.clear();
    } else if (frontStart_ >= 65536 && frontStart_ * 2 >= buffer_.size()) {
        // Move the rest to the front now and then, not on every partial send; from the start
        // of the frame begun, so that it still tells how much of that frame is out.
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(frontStart_));
        for (std::size_t& end : ends_) end -= frontStart_;
        head_ -= frontStart_;
        frontStart_ = 0;
    }
    return Status::ok;
}

FrameOutbox::Status FrameOutbox::push(int fd, std::span<const std::uint8_t> frame) {
    if (!empty() && flush(fd) == Status::gone) return Status::gone;
    if (backlog() + frame.size() > limit_) return Status::overLimit;
    buffer_.insert(buffer_.end(), frame.begin(), frame.end());
    ends_.push_back(buffer_.size());
    return flush(fd);
}

void FrameOutbox::keepOnlyFrameBegun() {
    if (empty()) return;
    if (head_ == frontStart_) {  // the client has no byte of the first frame left
        buffer_.clear();
        head_ = frontStart_ = 0;
        ends_.clear();
        return;
    }
    buffer_.resize(ends_.front());
    ends_.resize(1);
}

}  // namespace bm
