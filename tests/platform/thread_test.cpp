// Named threads stop by their flag and always join; a refused real-time request is logged once.
#include "platform/log.h"
#include "platform/thread.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

using namespace std::chrono_literals;

namespace {

TEST(NamedThread, RunsUntilStoppedAndJoins) {
    std::atomic<int> steps{0};
    std::atomic<bool> exited{false};
    {
        bm::NamedThread t("bm-test-loop", [&](std::stop_token stop) {
            while (!stop.stop_requested()) {
                steps.fetch_add(1);
                std::this_thread::sleep_for(1ms);
            }
            exited.store(true);
        });
        EXPECT_TRUE(t.running());
        while (steps.load() < 3) std::this_thread::sleep_for(1ms);
    }  // destructor: stop and join
    EXPECT_TRUE(exited.load());
}

TEST(NamedThread, LoopCallsTheStepUntilStopped) {
    std::atomic<int> steps{0};
    auto t = bm::NamedThread::loop("bm-test-step", [&] { steps.fetch_add(1); });
    while (steps.load() < 100) std::this_thread::yield();
    t.stop();
    EXPECT_FALSE(t.running());
    const int after = steps.load();
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(steps.load(), after);
    t.stop();  // again: nothing happens
}

TEST(NamedThread, StopCallbackWakesABlockingWait) {
    std::mutex m;
    std::condition_variable cv;
    bool woken = false;
    std::promise<void> waiting;
    bm::NamedThread t("bm-test-wait", [&](std::stop_token stop) {
        // The blocking call here is a condition variable; a socket would be shut down instead.
        std::stop_callback wake(stop, [&] {
            std::lock_guard lock(m);
            woken = true;
            cv.notify_all();
        });
        std::unique_lock lock(m);
        waiting.set_value();
        cv.wait(lock, [&] { return woken; });
    });
    waiting.get_future().wait();
    t.stop();
    EXPECT_TRUE(woken);
}

TEST(NamedThread, ThreadCarriesItsName) {
    std::promise<std::string> name;
    bm::NamedThread t("bm-a-very-long-thread-name", [&](std::stop_token) {
        char buf[32] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        name.set_value(buf);
    });
    EXPECT_EQ(name.get_future().get(), "bm-a-very-long-");  // the kernel keeps 15 bytes
    EXPECT_EQ(t.name(), "bm-a-very-long-thread-name");
}

TEST(NamedThread, MoveAssignmentStopsTheOldThread) {
    std::atomic<bool> firstExited{false};
    bm::NamedThread t("bm-test-a", [&](std::stop_token stop) {
        while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
        firstExited.store(true);
    });
    t = bm::NamedThread("bm-test-b", [](std::stop_token stop) {
        while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
    });
    EXPECT_TRUE(firstExited.load());
    EXPECT_EQ(t.name(), "bm-test-b");
}

TEST(RealtimePriority, RefusalIsLoggedOnceAndTheThreadCarriesOn) {
    std::vector<std::string> lines;
    bm::setLogSink([&](std::string_view l) { lines.emplace_back(l); });
    bool first = false, second = false;
    // In a thread of its own, so a granted request does not change the test runner.
    bm::NamedThread t("bm-test-rt", [&](std::stop_token) {
        first = bm::requestRealtimePriority("bm-test-rt");
        second = bm::requestRealtimePriority("bm-test-rt-again");
    });
    t.stop();
    bm::setLogSink(nullptr);
    EXPECT_EQ(first, second);
    if (first) {
        EXPECT_TRUE(lines.empty());
    } else {
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind("Thread: ⚠️ real-time priority refused for bm-test-rt (", 0), 0u) << lines[0];
    }
}

}  // namespace

namespace {

// No thread to be had: a NamedThread is made without one (no throw) and says so; with threads
// again the next one runs, and a moved one still stops by its token.
TEST(NamedThread, WithoutAThreadToBeHadItHasNone) {
    bm::refuseThreadsForTesting(true);
    bool ran = false;
    bm::NamedThread refused("bm-test-none", [&](std::stop_token) { ran = true; });
    bm::refuseThreadsForTesting(false);
    EXPECT_FALSE(refused.running());
    refused.stop();
    EXPECT_FALSE(ran);

    std::atomic<bool> stopped{false};
    bm::NamedThread first("bm-test-moved", [&](std::stop_token stop) {
        while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        stopped = true;
    });
    ASSERT_TRUE(first.running());
    bm::NamedThread moved(std::move(first));
    EXPECT_FALSE(first.running());
    moved.stop();
    EXPECT_TRUE(stopped.load());
}

// The hook lets a count of threads through, then none: what makes two threads can be failed at
// its second.
TEST(TryStartThread, TheHookLetsACountThroughThenNone) {
    bm::allowThreadsForTesting(1);
    std::optional<std::thread> a = bm::tryStartThread("bm-test-a", [] {});
    std::optional<std::thread> b = bm::tryStartThread([] {});
    bm::refuseThreadsForTesting(false);
    ASSERT_TRUE(a);
    a->join();
    EXPECT_FALSE(b);
}

// A reserved thread runs nothing until it is handed its body, runs that body on the thread it
// was (named as asked), and ends without running anything when dropped unused; none is
// reserved when no thread can be had, and the hook counts that refusal.
TEST(ThreadReservation, RunsOnlyTheBodyItIsHandedAndNoneWhenDropped) {
    std::promise<std::string> ranOn;
    {
        std::optional<bm::ThreadReservation> reserved = bm::ThreadReservation::make("bm-test-reserve");
        ASSERT_TRUE(reserved);
        std::thread t = std::move(*reserved).run([&] {
            char buf[32] = {};
            pthread_getname_np(pthread_self(), buf, sizeof buf);
            ranOn.set_value(buf);
        });
        t.join();
    }
    EXPECT_EQ(ranOn.get_future().get(), "bm-test-reserve");

    {
        std::optional<bm::ThreadReservation> unused = bm::ThreadReservation::make();
        ASSERT_TRUE(unused);
        std::optional<bm::ThreadReservation> moved(std::move(*unused));
    }  // dropped (moved and moved-from): the thread ends and is joined, without hanging here

    const long refusedBefore = bm::threadsRefusedForTesting();
    bm::refuseThreadsForTesting(true);
    std::optional<bm::ThreadReservation> none = bm::ThreadReservation::make();
    bm::refuseThreadsForTesting(false);
    EXPECT_FALSE(none);
    EXPECT_EQ(bm::threadsRefusedForTesting(), refusedBefore + 1);
}

}  // namespace
