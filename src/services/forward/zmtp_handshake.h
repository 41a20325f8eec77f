#pragma once
// What the ZMTP publisher reads of a new subscriber before it counts as one: the 64-byte
// greeting (the signature bytes 0 and 9 decide; the version is kept) and then one frame,
// normally the subscriber's READY, read whole and discarded. No sockets and no log here: the
// accept loop feeds the bytes it receives and acts on each step.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace bm {

class ZmtpHandshake {
public:
    static constexpr std::size_t greetingBytes = 64;
    // The frame after READY is the subscriber's own READY: a few dozen bytes.
    static constexpr std::size_t frameLimit = 1024;

    enum class Step {
        needMore,        // wait for more bytes
        greeted,         // the greeting passed: send READY, then call next() again
        complete,        // the frame was read whole; what follows belongs to the subscription
        badGreeting,     // the signature is wrong
        oversizedFrame,  // the frame announces more than frameLimit bytes (see frameSize())
    };

    // Bytes received from the peer, in order. Bytes past the frame are not kept.
    void append(std::span<const std::uint8_t> bytes);
    // The next step; once a final one (complete, badGreeting, oversizedFrame) is returned, the
    // same is returned again.
    Step next();

    bool isGreeted() const { return greeted_; }
    // Once greeted: the peer speaks ZMTP 3.1 or later, which has PING (3.0 has not).
    bool knowsPing() const { return major_ > 3 || (major_ == 3 && minor_ >= 1); }
    std::uint64_t frameSize() const { return frameSize_; }
    std::size_t bufferedBytes() const { return in_.size(); }

private:
    std::vector<std::uint8_t> in_;
    bool greeted_ = false;
    std::uint8_t major_ = 0, minor_ = 0;  // the peer's version, from its greeting
    bool greetedReported_ = false;
    Step final_ = Step::needMore;
    std::uint64_t frameSize_ = 0;
};

}  // namespace bm
