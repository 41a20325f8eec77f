#pragma once
// Threads that wait between calls and join the caller in a piece of work split into parts. The
// caller works too and waits only for helpers that started: one woken late finds the parts taken
// and goes back to sleep, so a busy machine costs the caller no more than doing it alone.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace bm {

class WorkHelpers {
public:
    // Up to `count` helpers: fewer when the system cannot make them all (count() tells).
    explicit WorkHelpers(int count);
    ~WorkHelpers();
    WorkHelpers(const WorkHelpers&) = delete;
    WorkHelpers& operator=(const WorkHelpers&) = delete;

    int count() const { return static_cast<int>(threads_.size()); }
    // part(i, worker) for every i in [0, parts), each once, taken in turn by this thread
    // (worker 0) and the helpers (1 to count()); returns when all are done.
    using Part = std::function<void(int part, int worker)>;
    void run(int parts, const Part& part);

private:
    void loop(int worker);
    void work(int worker);
    std::vector<std::thread> threads_;
    std::mutex m_;
    std::condition_variable wake_, done_;
    const Part* part_ = nullptr;
    int parts_ = 0;
    std::atomic<int> next_{0};
    uint64_t generation_ = 0;
    int active_ = 0;
    bool open_ = false, stop_ = false;
};

}  // namespace bm
