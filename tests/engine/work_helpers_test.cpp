// Helper pools when the system cannot make every thread asked for: the helpers made share the
// work, and with none the calling thread does all of it.
#include "engine/work_helpers.h"
#include "platform/thread.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bm {
namespace {

// This process's address space now (VmSize), in bytes.
std::size_t addressSpaceBytes() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
    return 0;
}

// Threads that take every thread stack the C library keeps from threads that ended before (in
// this test or any test run earlier in the process), so that a thread made while they run needs
// a fresh stack: one is made after another until one grows the address space by a stack.
class CachedStacksTaken {
public:
    CachedStacksTaken() {
        pthread_attr_t attr;
        std::size_t stack = 8u << 20;
        if (::pthread_getattr_default_np(&attr) == 0) {
            ::pthread_attr_getstacksize(&attr, &stack);
            ::pthread_attr_destroy(&attr);
        }
        for (int i = 0; i < 256; ++i) {
            const std::size_t before = addressSpaceBytes();
            threads_.emplace_back([this] {
                std::unique_lock lock(m_);
                go_.wait(lock, [this] { return released_; });
            });
            if (addressSpaceBytes() >= before + stack / 2) return;  // a fresh stack: none kept is left
        }
        ADD_FAILURE() << "the C library keeps more than 256 thread stacks";
    }
    ~CachedStacksTaken() {
        {
            std::lock_guard lock(m_);
            released_ = true;
        }
        go_.notify_all();
        for (std::thread& t : threads_) t.join();
    }

private:
    std::mutex m_;
    std::condition_variable go_;
    bool released_ = false;
    std::vector<std::thread> threads_;
};

TEST(WorkHelpers, HelpersThatCannotBeMadeLeaveTheirShareToTheCaller) {
    rlimit unlimited{};
    ASSERT_EQ(::getrlimit(RLIMIT_AS, &unlimited), 0);
    struct Case {
        const char* name;
        std::function<void()> limit, lift;
        bool none;  // no helper at all can be made
    };
    const Case cases[] = {
        // 4 MB to spare: no thread stack (8 MB) fits, small allocations still do.
        {"address space full",
         [&] {
             rlimit limited = unlimited;
             limited.rlim_cur = addressSpaceBytes() + 4'000'000;
             ::setrlimit(RLIMIT_AS, &limited);
         },
         [&] { ::setrlimit(RLIMIT_AS, &unlimited); }, false},
        {"threads refused", [] { refuseThreadsForTesting(true); }, [] { refuseThreadsForTesting(false); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bmtest::LogCapture log;
        // Stacks kept from threads that ended (a pool destroyed before, threads of tests run
        // earlier) would let the pool make its helpers within the limit.
        const CachedStacksTaken taken;
        c.limit();
        std::unique_ptr<WorkHelpers> helpers;
        try {
            helpers = std::make_unique<WorkHelpers>(3);
        } catch (const std::exception& e) {
            c.lift();
            FAIL() << "the pool threw: " << e.what();
        }
        c.lift();
        EXPECT_LT(helpers->count(), 3);
        EXPECT_TRUE(log.contains("helper threads could be made; the caller does the rest")) << log.lines().size();
        // Every part once, by the caller or a helper that was made; none left undone.
        constexpr int kParts = 64;
        std::vector<std::atomic<int>> done(kParts);
        std::atomic<int> byCaller{0}, beyond{0};
        const auto caller = std::this_thread::get_id();
        helpers->run(kParts, [&](int part, int worker) {
            ++done[static_cast<std::size_t>(part)];
            if (std::this_thread::get_id() == caller) ++byCaller;
            if (worker > helpers->count()) ++beyond;
        });
        for (int i = 0; i < kParts; ++i) EXPECT_EQ(done[static_cast<std::size_t>(i)].load(), 1) << i;
        EXPECT_EQ(beyond.load(), 0);
        EXPECT_GT(byCaller.load(), 0) << "the caller works too";
        if (c.none) {
            EXPECT_EQ(helpers->count(), 0);
            EXPECT_EQ(byCaller.load(), kParts);
        }
    }
}

}  // namespace
}  // namespace bm
