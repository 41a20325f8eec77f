/*
 * Makes threads and turns a refusal by the system into an empty result instead of an exception.
 * The plain tryStartThread is where a running std::thread is constructed; the named overload,
 * ThreadReservation and NamedThread go through it, so the test bound holds for them too. A
 * reservation parks its thread on a shared gate until run() or the destructor opens it.
 * NamedThread pairs its thread with a stop source, and stop() requests the stop and then joins.
 */
#include "platform/thread.h"

#include "platform/log.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>

namespace bm {

namespace {
// Tests: how many more threads may be made; negative: no bound.
std::atomic<int> threadsAllowed{-1};
// Counts refusals by the bound above; a start that the system itself refuses is not added.
std::atomic<long> threadsRefused{0};

bool takeAllowedThread() {
    int left = threadsAllowed.load(std::memory_order_relaxed);
    while (left >= 0) {
        if (left == 0) {
            threadsRefused.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        // A failed exchange reloads `left`, so two callers cannot both take the last permit: with
        // 1 left, one stores 0 and the other loops, sees 0 and is refused.
        if (threadsAllowed.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) return true;
    }
    return true;
}
}  // namespace

std::optional<std::thread> tryStartThread(std::function<void()> body) {
    if (!takeAllowedThread()) return std::nullopt;
    try {
        return std::thread(std::move(body));
    } catch (const std::system_error&) {  // pthread_create: EAGAIN, no stack to map
        return std::nullopt;
    } catch (const std::bad_alloc&) {  // the thread's own state
        return std::nullopt;
    }
}

std::optional<std::thread> tryStartThread(std::string name, std::function<void()> body) {
    return tryStartThread([name = std::move(name), body = std::move(body)] {
        setCurrentThreadName(name);
        body();
    });
}

struct ThreadReservation::Gate {
    std::mutex lock;
    std::condition_variable decided;
    bool given = false;
    std::function<void()> body;  // empty when given without one
};

std::optional<ThreadReservation> ThreadReservation::make(std::string name) {
    auto gate = std::make_shared<Gate>();
    // The thread holds its own share of the gate, because after run() the reservation may be
    // destroyed before the thread has woken.
    std::optional<std::thread> thread = tryStartThread([gate, name = std::move(name)] {
        if (!name.empty()) setCurrentThreadName(name);
        std::function<void()> body;
        {
            std::unique_lock lock(gate->lock);
            // The predicate covers spurious wake-ups and a gate opened before the thread got here.
            // The body is moved out so that it runs without the lock.
            gate->decided.wait(lock, [&] { return gate->given; });
            body = std::move(gate->body);
        }
        if (body) body();
    });
    if (!thread) return std::nullopt;
    return ThreadReservation(std::move(gate), std::move(*thread));
}

ThreadReservation::ThreadReservation(std::shared_ptr<Gate> gate, std::thread thread)
    : gate_(std::move(gate)), thread_(std::move(thread)) {}

ThreadReservation::~ThreadReservation() {
    // After run() or a move thread_ is empty, so only an unused reservation opens the gate,
    // without a body, and joins.
    if (!thread_.joinable()) return;
    {
        std::lock_guard lock(gate_->lock);
        gate_->given = true;
    }
    gate_->decided.notify_one();
    thread_.join();
}

std::thread ThreadReservation::run(std::function<void()> body) && {
    {
        std::lock_guard lock(gate_->lock);
        gate_->body = std::move(body);
        gate_->given = true;
    }
    gate_->decided.notify_one();
    return std::move(thread_);
}

void refuseThreadsForTesting(bool refuse) { threadsAllowed.store(refuse ? 0 : -1, std::memory_order_relaxed); }
void allowThreadsForTesting(int count) { threadsAllowed.store(count, std::memory_order_relaxed); }
long threadsRefusedForTesting() { return threadsRefused.load(std::memory_order_relaxed); }

void setCurrentThreadName(std::string_view name) {
    char buf[16] = {};
    // At most 15 bytes are copied, so the zeroed last byte still ends the string: a 20-byte name
    // loses its last 5.
    std::memcpy(buf, name.data(), std::min<std::size_t>(name.size(), sizeof buf - 1));
    pthread_setname_np(pthread_self(), buf);
}

bool requestRealtimePriority(std::string_view name, int priority) {
    sched_param param{};
    int error = 0;
    for (int policy : {SCHED_FIFO, SCHED_RR}) {
        // Each policy has its own range, so the priority is clamped anew for each.
        param.sched_priority = std::clamp(priority, sched_get_priority_min(policy), sched_get_priority_max(policy));
        error = pthread_setschedparam(pthread_self(), policy, &param);
        if (error == 0) return true;
    }
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true))
        logf("Thread: ⚠️ real-time priority refused for {} ({}); running at normal priority", name,
             std::strerror(error));
    return false;
}

NamedThread::NamedThread(std::string name, Body body) : name_(std::move(name)) {
    // The thread captures a token and not `this`, so the object can be moved while the body runs.
    if (std::optional<std::thread> t =
            tryStartThread(name_, [body = std::move(body), token = stop_.get_token()] { body(token); }))
        thread_ = std::move(*t);
}

NamedThread::NamedThread(std::string name, Body body, ThreadReservation reserved) : name_(std::move(name)) {
    thread_ = std::move(reserved).run([name = name_, body = std::move(body), token = stop_.get_token()] {
        setCurrentThreadName(name);
        body(token);
    });
}

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
    if (this != &other) {
        // The old thread must be joined first: assigning over a joinable std::thread terminates
        // the program.
        stop();
        name_ = std::move(other.name_);
        stop_ = std::move(other.stop_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

NamedThread NamedThread::loop(std::string name, std::function<void()> step) {
    return NamedThread(std::move(name), [step = std::move(step)](std::stop_token token) {
        while (!token.stop_requested()) step();
    });
}

void NamedThread::stop() {
    if (!thread_.joinable()) return;
    // The request has to precede the join, which would otherwise wait for a body that was never
    // told to return.
    stop_.request_stop();
    thread_.join();
}

}  // namespace bm
