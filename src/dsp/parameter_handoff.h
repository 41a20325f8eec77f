#pragma once
// Hands a block's new parameters from a control thread to its processing thread, which picks
// them up at its next block boundary. The processing side never waits: if the control side is
// just posting, the change is taken one block later.

#include <atomic>
#include <mutex>
#include <optional>
#include <type_traits>

namespace bm {

template <typename Params>
class ParameterHandoff {
    static_assert(std::is_trivially_copyable_v<Params>, "parameters are copied, never shared");

public:
    // Any thread. A newer post replaces one not taken yet.
    void post(const Params& params) {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_ = params;
        hasPending_.store(true, std::memory_order_release);
    }

    // Processing thread, at a block boundary: the newest posted parameters, if any.
    std::optional<Params> take() {
        if (!hasPending_.load(std::memory_order_acquire)) return std::nullopt;
        std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) return std::nullopt;
        hasPending_.store(false, std::memory_order_relaxed);
        return pending_;
    }

private:
    std::mutex mutex_;
    Params pending_{};
    std::atomic<bool> hasPending_{false};
};

}  // namespace bm
