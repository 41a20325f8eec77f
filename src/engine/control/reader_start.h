#pragma once
// How a reader of a source's samples (the demodulator, the ADS-B and AIS decoders, the direction
// finder) answers a start refused for want of a thread or memory, the same for each: the reason
// is kept for where the reader's state is shown, the first refusal is logged in one line, and
// the start is tried again at most once a second while the reader stays switched on and its
// source streams. It clears when the reader starts, is switched off or its source stops.
//
// The readers reserve what they can be refused before they set anything up, so a try refused
// again logs nothing. Main thread only.

#include <functional>
#include <string>

namespace bm {

class ReaderStart {
public:
    // Seconds on a monotonic clock.
    using Seconds = std::function<double()>;
    static constexpr double retrySeconds = 1;

    // `what` names the reader in the log line ("Demodulation", "ADS-B decoding" …); an empty
    // clock is the steady clock.
    explicit ReaderStart(std::string what, Seconds now = {});

    // Runs `start`; a throw from it is a refusal: its reason kept (startRefusalText), the next
    // try a retry interval away, logged when no refusal was kept before. False then; true
    // (and nothing kept) when it returned.
    bool attempt(const std::function<void()>& start);
    // No refusal is kept, or the kept one is due to be tried again.
    bool mayTry() const;
    bool refused() const { return !reason_.empty(); }
    // Why the last start was refused; "" when none is kept.
    const std::string& reason() const { return reason_; }
    // The reader started by other means, was switched off or its source stopped.
    void clear() { reason_.clear(); }

private:
    std::string what_;
    Seconds now_;
    std::string reason_;
    double retryAt_ = 0;
};

}  // namespace bm
