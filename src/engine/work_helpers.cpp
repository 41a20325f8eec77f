/*
 * Splits a job into numbered parts that the calling thread and its waiting helpers claim from one
 * shared counter. run() publishes the job under the mutex, wakes the helpers, works too, then
 * closes the job and waits for those still inside; loop() is the helpers' side of that handshake.
 */
#include "engine/work_helpers.h"

#include "platform/log.h"
#include "platform/thread.h"

namespace bm {

// Helpers that cannot be made (no address space left for a stack) leave their share to the
// others and the caller: with none, run() does all of the work on the calling thread.
WorkHelpers::WorkHelpers(int count) {
    for (int i = 0; i < count; ++i) {
        std::optional<std::thread> helper = tryStartThread([this, i] { loop(i + 1); });
        if (!helper) {
            logf("WorkHelpers: ⚠️ {} of {} helper threads could be made; the caller does the rest", i, count);
            break;
        }
        threads_.push_back(std::move(*helper));
    }
}

WorkHelpers::~WorkHelpers() {
    {
        std::lock_guard<std::mutex> lock(m_);
        stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
}

void WorkHelpers::work(int worker) {
    // Relaxed order is enough: the counter only hands out indices, and m_ has already published
    // part_ and parts_ to the helpers.
    for (int i = next_.fetch_add(1, std::memory_order_relaxed); i < parts_; i = next_.fetch_add(1, std::memory_order_relaxed))
        (*part_)(i, worker);
}

void WorkHelpers::run(int parts, const Part& part) {
    if (parts < 1) return;
    if (threads_.empty() || parts == 1) {
        for (int i = 0; i < parts; ++i) part(i, 0);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_);
        part_ = &part;
        parts_ = parts;
        next_.store(0, std::memory_order_relaxed);
        open_ = true;
        ++generation_;
    }
    wake_.notify_all();
    work(0);
    std::unique_lock<std::mutex> lock(m_);
    // Helpers check open_ and join under this same lock, so once it is false no late one can reach
    // part_, which points at the caller's object.
    open_ = false;
    done_.wait(lock, [this] { return active_ == 0; });
    part_ = nullptr;
}

void WorkHelpers::loop(int worker) {
    uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
        wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
        if (stop_) return;
        seen = generation_;
        if (!open_) continue;
        ++active_;
        lock.unlock();
        work(worker);
        lock.lock();
        if (--active_ == 0) done_.notify_all();
    }
}

}  // namespace bm
