#pragma once
// Task queues and timers: the main queue drained once per frame, a small pool for blocking
// device sequences, serial queues for control clients, and repeating timers. All of them read
// time from an injectable Clock so tests can step time by hand.

#include "platform/thread.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bm {

using Task = std::function<void()>;

// ---------------------------------------------------------------------------------------------
// Clocks

class Clock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;
    using Listener = std::function<void()>;

    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;

    // Blocks on `cv` (with `lock` held, as condition_variable::wait) until it is notified or
    // this clock reaches `deadline`. Spurious returns are allowed; callers re-check.
    virtual void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                           TimePoint deadline) const = 0;

    // Queues that sleep on this clock register here to be woken when the time jumps (manual
    // clocks). The real clock never jumps, so the default does nothing. Never call these while
    // holding a lock that a listener takes.
    virtual std::uint64_t addListener(Listener) const { return 0; }
    virtual void removeListener(std::uint64_t) const {}

    // The process-wide steady clock.
    static Clock& real();
};

class SteadyClock final : public Clock {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                   TimePoint deadline) const override {
        cv.wait_until(lock, deadline);
    }
};

// Time moves only when a test says so. Safe to read and advance from any thread; advancing wakes
// every queue waiting on this clock so it can run what became due.
class ManualClock final : public Clock {
public:
    ManualClock();
    TimePoint now() const override;
    void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                   TimePoint deadline) const override;
    std::uint64_t addListener(Listener listener) const override;
    void removeListener(std::uint64_t id) const override;

    void advance(Duration by);
    void set(TimePoint to);  // never moves backwards

private:
    void notifyListeners();
    std::atomic<std::int64_t> nowTicks_;
    mutable std::mutex listenersMutex_;  // held while listeners run, so removal waits for them
    mutable std::map<std::uint64_t, Listener> listeners_;
    mutable std::uint64_t nextListenerId_ = 1;
};

// ---------------------------------------------------------------------------------------------
// A queue that runs tasks now or at a time on its clock; timers run on any of them.

class DelayedTaskQueue {
public:
    virtual ~DelayedTaskQueue() = default;
    virtual void post(Task task) = 0;
    virtual void postAt(Clock::TimePoint due, Task task) = 0;
    void postAfter(Clock::Duration delay, Task task) { postAt(clock().now() + delay, std::move(task)); }
    virtual const Clock& clock() const = 0;
};

// Delayed tasks ordered by due time, ties in the order they were posted.
class DelayedTasks {
public:
    void add(Clock::TimePoint due, Task task);
    bool empty() const { return tasks_.empty(); }
    Clock::TimePoint nextDue() const { return tasks_.begin()->first.due; }
    // Removes and returns every task due at or before `now`, in due order.
    std::vector<Task> takeDue(Clock::TimePoint now);
    void clear() { tasks_.clear(); }
    std::size_t size() const { return tasks_.size(); }

private:
    struct Key {
        Clock::TimePoint due;
        std::uint64_t seq;
        bool operator<(const Key& o) const { return due != o.due ? due < o.due : seq < o.seq; }
    };
    std::map<Key, Task> tasks_;
    std::uint64_t nextSeq_ = 0;
};

// ---------------------------------------------------------------------------------------------
// MainQueue: any thread posts; the main thread drains once per frame (tests drain by hand).

class MainQueue final : public DelayedTaskQueue {
public:
    explicit MainQueue(const Clock& clock = Clock::real());
    MainQueue(const MainQueue&) = delete;
    MainQueue& operator=(const MainQueue&) = delete;

    // The program's queue. It is never destroyed, so workers may post to it at any time.
    static MainQueue& shared();

    void post(Task task) override;
    void postAt(Clock::TimePoint due, Task task) override;
    const Clock& clock() const override { return *clock_; }

    // Main thread only. Runs, in this order: the tasks posted before the call (first in, first
    // out), then the delayed tasks due by the clock's time at the call (by due time, ties in post
    // order). Tasks posted while draining wait for the next drain. Returns how many ran.
    std::size_t drain();

    // Tests: drains repeatedly, sleeping until something is posted, until `done()` is true or
    // `timeout` of real time has passed. Returns `done()`.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

    // Tests: swap the clock (only while no delayed task is pending) and drop pending tasks.
    void setClock(const Clock& clock);
    void clear();
    std::size_t pendingCount() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable posted_;
    std::atomic<const Clock*> clock_;
    std::deque<Task> immediate_;
    DelayedTasks delayed_;
};

// ---------------------------------------------------------------------------------------------
// WorkQueue: a few threads for blocking sequences (connects, device set-up). Tasks may run in
// parallel and in any order; one that must follow another belongs on a SerialQueue.

class WorkQueue {
public:
    // Makes the threads the system gives, up to `threads`; never throws for want of one.
    explicit WorkQueue(std::size_t threads = 4, std::string name = "bm-work");
    // Runs the tasks already posted, then joins every thread (the shared pool does this at exit,
    // so sequences must not block for ever: give them time-outs). A pool that never had a thread
    // drops them.
    ~WorkQueue();
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;

    static WorkQueue& shared();
    // Tasks posted while the pool has no thread wait for one (the next post or ready() makes it).
    void post(Task task);

    // True when the pool has a thread; makes the ones it lacks first. A start that needs the pool
    // asks this before it changes anything, and fails with its reason when it is false.
    bool ready();

private:
    void run();
    std::string name_;
    std::size_t wanted_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Task> tasks_;
    bool stopping_ = false;
    std::mutex threadsMutex_;  // held while threads are made and joined
    std::vector<std::thread> threads_;
    std::atomic<bool> hasThread_{false};
};

// ---------------------------------------------------------------------------------------------
// SerialQueue: one thread, tasks one at a time in post order, delayed tasks when due.

class SerialQueue final : public DelayedTaskQueue {
public:
    // Never throws for want of a thread: a queue made when the system had none has none until
    // ready() makes it, and its tasks wait until then.
    explicit SerialQueue(std::string name, const Clock& clock = Clock::real());
    // Finishes the running task and the tasks posted for now; drops delayed ones; joins. Never
    // destroy a queue from one of its own tasks.
    ~SerialQueue() override;
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void post(Task task) override;
    void postAt(Clock::TimePoint due, Task task) override;
    const Clock& clock() const override { return clock_; }

    // Blocks until every task posted before the call, and every delayed task due by the clock's
    // time at the call, has run. Never call it from a task of this queue. A queue that has no
    // thread (and can have none now) runs nothing: it returns at once.
    void sync();
    bool isCurrent() const { return std::this_thread::get_id() == threadId_.load(); }

    // True when the queue has its thread; makes it first if the system had none to give before.
    // A start that needs the queue asks this before it changes anything, and fails with its
    // reason when it is false.
    bool ready();

private:
    void run();
    const Clock& clock_;
    std::string name_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Task> immediate_;
    DelayedTasks delayed_;
    bool stopping_ = false;
    std::uint64_t listenerId_ = 0;
    std::mutex threadMutex_;  // held while the thread is made and joined
    std::thread thread_;
    std::atomic<std::thread::id> threadId_{};
};

// ---------------------------------------------------------------------------------------------
// RepeatingTimer: calls `fn` on a queue every `interval`, first one interval after start. Firings
// stay on the start time's grid and never burst: ticks that fell due before a late firing began
// are merged into it, and those that fell due while `fn` ran are merged into one firing right
// after it (so a callback that takes longer than the interval runs again at once).
// After cancel() (or destruction) returns, `fn` is not running and will not run again, whichever
// thread calls it (cancel from inside `fn` is allowed). A cancel from another thread waits for a
// running `fn`, so never cancel while holding a lock that `fn` takes.

class RepeatingTimer {
public:
    RepeatingTimer() = default;
    RepeatingTimer(DelayedTaskQueue& queue, Clock::Duration interval, Task fn);
    ~RepeatingTimer() { cancel(); }
    RepeatingTimer(RepeatingTimer&&) noexcept = default;
    RepeatingTimer& operator=(RepeatingTimer&& other) noexcept;
    RepeatingTimer(const RepeatingTimer&) = delete;
    RepeatingTimer& operator=(const RepeatingTimer&) = delete;

    void cancel();
    bool active() const;

private:
    struct State;
    static void schedule(const std::shared_ptr<State>& state, Clock::TimePoint due);
    std::shared_ptr<State> state_;
};

}  // namespace bm
