#pragma once
// What every source's connect, disconnect and pollers share, whatever the device:
//   - SourceLifetime: the connect generation of one source and the gate its blocking sequence
//     passes before it starts anything that runs on (a receive thread, a stream);
//   - ControlFrame: the queues and the liveness token that completions hold weakly, so a
//     completion of a superseded connect, or one that outlives the engine, does nothing;
//   - RetuneTracker: the one-command-in-flight bookkeeping of a frequency poller;
//   - StallWatch: the watchdog's note of a stream whose count stopped moving.
// Later sources (device clients, files, the VITA-49 listener) use the same three pieces.

#include "engine/source_stats_poller.h"
#include "platform/dispatch.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace bm {

// Holds a sequence's running flag up for the life of one sequence.
struct RunningFlag {
    explicit RunningFlag(std::atomic<bool>& f) : flag(f) { flag = true; }
    ~RunningFlag() { flag = false; }
    RunningFlag(const RunningFlag&) = delete;
    RunningFlag& operator=(const RunningFlag&) = delete;
    std::atomic<bool>& flag;
};

// One per source. The main thread begins a connect (a new generation) and cancels it (another
// one); the work sequence holds the object strongly and asks `current()` between its blocking
// steps. Anything that starts a thread does so inside `startIfCurrent`, under the same lock the
// teardown takes, so a cancelled sequence can never leave a thread running behind a disconnect.
class SourceLifetime {
public:
    using Ticket = std::uint64_t;

    Ticket begin() { return generation_.fetch_add(1) + 1; }
    void cancel() { generation_.fetch_add(1); }
    bool current(Ticket t) const { return generation_.load() == t; }

    // Runs `start` only while `t` is current; false when stale (nothing ran) or `start` failed.
    bool startIfCurrent(Ticket t, const std::function<bool()>& start) {
        std::lock_guard lock(gate_);
        return current(t) && start();
    }
    // The teardown's side of the gate: after cancel(), stops what a sequence may have started.
    void underGate(const std::function<void()>& stop) {
        std::lock_guard lock(gate_);
        stop();
    }

    // True while a blocking sequence of this source runs on the work queue.
    std::atomic<bool> sequenceRunning{false};

private:
    std::atomic<Ticket> generation_{0};
    std::mutex gate_;
};

// The queues the control classes use, the statistics poller they feed, and the token that tells
// a queued completion whether its owner still exists. Owned by the engine.
class ControlFrame {
public:
    explicit ControlFrame(MainQueue& main = MainQueue::shared(), WorkQueue& work = WorkQueue::shared(),
                          const Clock& clock = Clock::real())
        : main_(main), work_(work), clock_(clock), stats_(clock, main), alive_(std::make_shared<char>(0)) {}

    MainQueue& mainQueue() { return main_; }
    WorkQueue& workQueue() { return work_; }
    const Clock& clock() const { return clock_; }
    SourceStatsPoller& stats() { return stats_; }

    // Weak view of the owner: a completion checks it on the main thread before touching the engine.
    std::weak_ptr<void> alive() const { return alive_; }

    // Posts `fn` to the main queue; it runs only while `lifetime` is still at `ticket` (a
    // disconnect or newer connect drops it). AppState-only completions use this form.
    void postIfCurrent(const std::shared_ptr<SourceLifetime>& lifetime, SourceLifetime::Ticket ticket,
                       std::function<void()> fn) {
        main_.post([lifetime, ticket, fn = std::move(fn)] {
            if (lifetime->current(ticket)) fn();
        });
    }
    // As postIfCurrent; `engineFn` runs after `fn` and only while the owner exists.
    void postIfCurrent(const std::shared_ptr<SourceLifetime>& lifetime, SourceLifetime::Ticket ticket,
                       std::function<void()> fn, std::function<void()> engineFn) {
        main_.post([lifetime, ticket, alive = alive(), fn = std::move(fn), engineFn = std::move(engineFn)] {
            if (!lifetime->current(ticket)) return;
            if (fn) fn();
            if (engineFn && !alive.expired()) engineFn();
        });
    }

private:
    MainQueue& main_;
    WorkQueue& work_;
    const Clock& clock_;
    SourceStatsPoller stats_;
    std::shared_ptr<char> alive_;
};

// The frequency poller's bookkeeping (main thread only): a value is handed out only when it
// differs from the last one handed out and no command is in flight, so a burst of changes puts at
// most one command on the wire and the value current when it returns goes next.
struct RetuneTracker {
    double lastSentFrequency = 0;
    double lastSentVernierHz = 0;
    bool pending = false;

    // True when (f, v) is to be sent now; it is then recorded as sent and the flag set.
    bool take(double f, double v = 0) {
        if ((f == lastSentFrequency && v == lastSentVernierHz) || pending) return false;
        lastSentFrequency = f;
        lastSentVernierHz = v;
        pending = true;
        return true;
    }
    // The device was tuned to `f` with no vernier (a connect's publish).
    void published(double f) {
        lastSentFrequency = f;
        lastSentVernierHz = 0;
    }
    void reset() { *this = RetuneTracker{}; }
};

// A streaming source (device or network receiver) whose samples stop for this long is lost.
inline constexpr std::chrono::milliseconds kSourceStallTimeout{4000};

// Notices a count (samples, packets) that stops moving. Main thread, once per frame.
struct StallWatch {
    std::int64_t count = -1;
    Clock::TimePoint since{};

    // True once `n` has stayed the same for `timeout` (the first call only starts the watch).
    bool stalled(std::int64_t n, Clock::TimePoint now, Clock::Duration timeout) {
        if (n != count) {
            count = n;
            since = now;
            return false;
        }
        return now - since >= timeout;
    }
    void reset() { count = -1; }
};

}  // namespace bm
