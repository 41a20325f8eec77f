#include "platform/dispatch.h"

#include "platform/log.h"
#include "platform/thread.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <stdexcept>

namespace bm {
namespace {

// A task that throws must not take a queue's thread (or the frame) down with it.
void runGuarded(const char* queueName, Task& task) {
    try {
        task();
    } catch (const std::exception& e) {
        logf("{}: ⚠️ a task threw: {}", queueName, e.what());
    } catch (...) {
        logf("{}: ⚠️ a task threw an unknown exception", queueName);
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Clocks

Clock& Clock::real() {
    static SteadyClock* clock = new SteadyClock;  // never destroyed: queues may outlive statics
    return *clock;
}

// Starts well away from the epoch so tests can subtract without reaching negative times.
ManualClock::ManualClock()
    : nowTicks_(std::chrono::duration_cast<Duration>(std::chrono::hours(1000)).count()) {}

Clock::TimePoint ManualClock::now() const { return TimePoint(Duration(nowTicks_.load())); }

void ManualClock::waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                            TimePoint deadline) const {
    // Only advance() moves the time, and it notifies every listener; the caller holds its lock
    // from its own check to here, so that notification cannot be missed.
    if (now() < deadline) cv.wait(lock);
}

std::uint64_t ManualClock::addListener(Listener listener) const {
    std::lock_guard lock(listenersMutex_);
    const auto id = nextListenerId_++;
    listeners_.emplace(id, std::move(listener));
    return id;
}

void ManualClock::removeListener(std::uint64_t id) const {
    std::lock_guard lock(listenersMutex_);
    listeners_.erase(id);
}

void ManualClock::advance(Duration by) {
    if (by.count() > 0) nowTicks_.fetch_add(by.count());
    notifyListeners();
}

void ManualClock::set(TimePoint to) {
    auto current = nowTicks_.load();
    while (to.time_since_epoch().count() > current &&
           !nowTicks_.compare_exchange_weak(current, to.time_since_epoch().count())) {
    }
    notifyListeners();
}

void ManualClock::notifyListeners() {
    std::lock_guard lock(listenersMutex_);
    for (auto& [id, listener] : listeners_) listener();
}

// ---------------------------------------------------------------------------------------------
// DelayedTasks

void DelayedTasks::add(Clock::TimePoint due, Task task) { tasks_.emplace(Key{due, nextSeq_++}, std::move(task)); }

std::vector<Task> DelayedTasks::takeDue(Clock::TimePoint now) {
    std::vector<Task> due;
    auto it = tasks_.begin();
    while (it != tasks_.end() && it->first.due <= now) {
        due.push_back(std::move(it->second));
        it = tasks_.erase(it);
    }
    return due;
}

// ---------------------------------------------------------------------------------------------
// MainQueue

MainQueue::MainQueue(const Clock& clock) : clock_(&clock) {}

MainQueue& MainQueue::shared() {
    static MainQueue* queue = new MainQueue;  // never destroyed: workers may post during exit
    return *queue;
}

// Notified under the lock: once a drain has run the task, the poster no longer touches the
// queue, so a queue that the draining side destroys right after is never used.
void MainQueue::post(Task task) {
    std::lock_guard lock(mutex_);
    immediate_.push_back(std::move(task));
    posted_.notify_all();
}

void MainQueue::postAt(Clock::TimePoint due, Task task) {
    std::lock_guard lock(mutex_);
    delayed_.add(due, std::move(task));
    posted_.notify_all();
}

std::size_t MainQueue::drain() {
    std::deque<Task> now;
    std::vector<Task> due;
    {
        std::lock_guard lock(mutex_);
        now.swap(immediate_);
        if (!delayed_.empty()) due = delayed_.takeDue(clock_.load()->now());
    }
    for (auto& task : now) runGuarded("MainQueue", task);
    for (auto& task : due) runGuarded("MainQueue", task);
    return now.size() + due.size();
}

bool MainQueue::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        drain();
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::unique_lock lock(mutex_);
        // Short waits also cover delayed tasks and conditions that change without a post.
        posted_.wait_for(lock, std::chrono::milliseconds(5), [this] { return !immediate_.empty(); });
    }
}

void MainQueue::setClock(const Clock& clock) {
    std::lock_guard lock(mutex_);
    if (!delayed_.empty()) throw std::logic_error("MainQueue::setClock with delayed tasks pending");
    clock_.store(&clock);
}

void MainQueue::clear() {
    std::deque<Task> immediate;
    DelayedTasks delayed;
    {
        std::lock_guard lock(mutex_);
        immediate.swap(immediate_);
        std::swap(delayed, delayed_);
    }
    // Destroyed outside the lock: a task's captures may post from their destructors.
}

std::size_t MainQueue::pendingCount() const {
    std::lock_guard lock(mutex_);
    return immediate_.size() + delayed_.size();
}

// ---------------------------------------------------------------------------------------------
// WorkQueue

WorkQueue::WorkQueue(std::size_t threads, std::string name) : name_(std::move(name)), wanted_(std::max<std::size_t>(threads, 1)) {
    if (!ready()) logf("WorkQueue: ⚠️ {} has no thread yet — {}", name_, kNoThreadReason);
}

WorkQueue::~WorkQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    std::lock_guard threadsLock(threadsMutex_);
    for (auto& t : threads_) t.join();
}

bool WorkQueue::ready() {
    std::lock_guard threadsLock(threadsMutex_);
    while (threads_.size() < wanted_) {
        std::optional<std::thread> t = tryStartThread(name_, [this] { run(); });
        if (!t) break;  // fewer threads: the pool runs on with those it has
        threads_.push_back(std::move(*t));
    }
    hasThread_ = !threads_.empty();
    return hasThread_;
}

WorkQueue& WorkQueue::shared() {
    static WorkQueue queue;
    return queue;
}

void WorkQueue::post(Task task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    cv_.notify_one();
    if (!hasThread_.load()) ready();
}

void WorkQueue::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        cv_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
        if (tasks_.empty()) return;  // stopping and nothing left
        Task task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        runGuarded("WorkQueue", task);
        task = nullptr;  // captures die outside the lock
        lock.lock();
    }
}

// ---------------------------------------------------------------------------------------------
// SerialQueue

SerialQueue::SerialQueue(std::string name, const Clock& clock) : clock_(clock), name_(std::move(name)) {
    listenerId_ = clock_.addListener([this] {
        std::lock_guard lock(mutex_);
        cv_.notify_all();
    });
    if (!ready()) logf("SerialQueue: ⚠️ {} has no thread yet — {}", name_, kNoThreadReason);
}

SerialQueue::~SerialQueue() {
    clock_.removeListener(listenerId_);
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    std::lock_guard threadLock(threadMutex_);
    if (thread_.joinable()) thread_.join();
}

bool SerialQueue::ready() {
    std::lock_guard threadLock(threadMutex_);
    if (thread_.joinable()) return true;
    std::optional<std::thread> t = tryStartThread(name_, [this] {
        threadId_ = std::this_thread::get_id();
        run();
    });
    if (!t) return false;
    threadId_ = t->get_id();
    thread_ = std::move(*t);
    return true;
}

void SerialQueue::post(Task task) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        immediate_.push_back(std::move(task));
        cv_.notify_all();
    }
}

void SerialQueue::postAt(Clock::TimePoint due, Task task) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        delayed_.add(due, std::move(task));
        cv_.notify_all();
    }
}

void SerialQueue::sync() {
    if (!ready()) return;
    std::mutex doneMutex;
    std::condition_variable doneCv;
    bool done = false;
    // Immediate tasks always run before delayed ones, and delayed ones in (due, post) order, so
    // a marker due now runs after everything the caller can see.
    postAt(clock_.now(), [&] {
        std::lock_guard lock(doneMutex);
        done = true;
        doneCv.notify_all();
    });
    std::unique_lock lock(doneMutex);
    doneCv.wait(lock, [&] { return done; });
}

void SerialQueue::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        if (!immediate_.empty()) {
            Task task = std::move(immediate_.front());
            immediate_.pop_front();
            lock.unlock();
            runGuarded(name_.c_str(), task);
            task = nullptr;
            lock.lock();
            continue;
        }
        if (stopping_) break;
        if (!delayed_.empty()) {
            auto due = delayed_.takeDue(clock_.now());
            if (!due.empty()) {
                lock.unlock();
                for (auto& task : due) runGuarded(name_.c_str(), task);
                due.clear();
                lock.lock();
                continue;
            }
            clock_.waitUntil(cv_, lock, delayed_.nextDue());
        } else {
            cv_.wait(lock);
        }
    }
    DelayedTasks dropped;
    std::swap(dropped, delayed_);
    lock.unlock();
}

// ---------------------------------------------------------------------------------------------
// RepeatingTimer

struct RepeatingTimer::State {
    DelayedTaskQueue* queue = nullptr;
    Clock::Duration interval{};
    Task fn;
    std::mutex runMutex;  // held while fn runs, so a cancel from elsewhere waits for it
    std::atomic<bool> cancelled{false};
    std::atomic<std::thread::id> firingThread{};
};

RepeatingTimer::RepeatingTimer(DelayedTaskQueue& queue, Clock::Duration interval, Task fn)
    : state_(std::make_shared<State>()) {
    if (interval.count() <= 0) throw std::invalid_argument("RepeatingTimer: interval must be positive");
    state_->queue = &queue;
    state_->interval = interval;
    state_->fn = std::move(fn);
    schedule(state_, queue.clock().now() + interval);
}

RepeatingTimer& RepeatingTimer::operator=(RepeatingTimer&& other) noexcept {
    if (this != &other) {
        cancel();
        state_ = std::move(other.state_);
    }
    return *this;
}

void RepeatingTimer::schedule(const std::shared_ptr<State>& state, Clock::TimePoint due) {
    state->queue->postAt(due, [state, due] {
        std::unique_lock lock(state->runMutex);
        if (state->cancelled.load()) return;
        // Ticks that fell due before this firing started are merged into it.
        const auto started = state->queue->clock().now();
        state->firingThread.store(std::this_thread::get_id());
        state->fn();
        state->firingThread.store(std::thread::id{});
        if (state->cancelled.load()) return;
        // The next tick on the grid after the start; if it fell due while fn ran (a callback
        // that waits on a peer), it fires at once rather than at the slot after that.
        const auto next = due + state->interval * ((started - due) / state->interval + 1);
        schedule(state, next);
    });
}

void RepeatingTimer::cancel() {
    if (!state_) return;
    if (state_->firingThread.load() == std::this_thread::get_id()) {
        state_->cancelled.store(true);  // from inside fn: the firing sees it when fn returns
        return;
    }
    std::lock_guard lock(state_->runMutex);
    state_->cancelled.store(true);
}

bool RepeatingTimer::active() const { return state_ && !state_->cancelled.load(); }

}  // namespace bm
