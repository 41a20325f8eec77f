// Task queues and timers under a manual clock: order of posted and delayed tasks, serial
// execution, repeating timers and their cancellation, the work pool.
#include "platform/dispatch.h"
#include "platform/log.h"
#include "platform/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Real-time guard for waits on other threads; a correct run never comes close to it.
constexpr auto kGuard = 10s;

// ---------------------------------------------------------------------------------------------
// MainQueue order, as a table of scripts.

struct Step {
    enum Kind { post, postAfter, advance, drain } kind;
    int ms = 0;
    std::string name;
    std::string expected;  // drain: the names run, in order
};

Step P(std::string n) { return {Step::post, 0, std::move(n), {}}; }
Step A(int ms, std::string n) { return {Step::postAfter, ms, std::move(n), {}}; }
Step T(int ms) { return {Step::advance, ms, {}, {}}; }
Step D(std::string expected) { return {Step::drain, 0, {}, std::move(expected)}; }

struct OrderCase {
    const char* name;
    std::vector<Step> steps;
};

TEST(MainQueue, RunsPostedThenDueDelayedTasksInOrder) {
    const std::vector<OrderCase> cases = {
        {"posted FIFO", {P("a"), P("b"), P("c"), D("abc"), D("")}},
        {"delayed waits for its time", {A(10, "x"), D(""), T(9), D(""), T(1), D("x"), T(100), D("")}},
        {"delayed in due order", {A(30, "c"), A(10, "a"), A(20, "b"), T(30), D("abc")}},
        {"due ties FIFO", {A(10, "a"), A(10, "b"), A(10, "c"), T(10), D("abc")}},
        {"posted before due delayed", {A(5, "d"), T(5), P("p"), P("q"), D("pqd")}},
        {"only what is due", {A(10, "a"), A(20, "b"), T(15), D("a"), T(5), D("b")}},
        {"zero delay is due at once", {A(0, "z"), P("p"), D("pz")}},
        {"delay counts from the post", {T(100), A(10, "a"), T(9), D(""), T(1), D("a")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bm::ManualClock clock;
        bm::MainQueue queue(clock);
        std::string ran;
        for (const auto& s : c.steps) {
            switch (s.kind) {
                case Step::post: queue.post([&ran, n = s.name] { ran += n; }); break;
                case Step::postAfter:
                    queue.postAfter(std::chrono::milliseconds(s.ms), [&ran, n = s.name] { ran += n; });
                    break;
                case Step::advance: clock.advance(std::chrono::milliseconds(s.ms)); break;
                case Step::drain:
                    ran.clear();
                    EXPECT_EQ(queue.drain(), s.expected.size());
                    EXPECT_EQ(ran, s.expected);
                    break;
            }
        }
    }
}

TEST(MainQueue, TasksPostedWhileDrainingWaitForTheNextDrain) {
    bm::ManualClock clock;
    bm::MainQueue queue(clock);
    std::string ran;
    queue.post([&] {
        ran += "a";
        queue.post([&] { ran += "c"; });
        queue.postAfter(0ms, [&] { ran += "d"; });
    });
    queue.post([&] { ran += "b"; });
    queue.drain();
    EXPECT_EQ(ran, "ab");
    queue.drain();
    EXPECT_EQ(ran, "abcd");
}

TEST(MainQueue, ATaskThatThrowsIsLoggedAndTheOthersStillRun) {
    std::vector<std::string> lines;
    bm::setLogSink([&](std::string_view l) { lines.emplace_back(l); });
    bm::ManualClock clock;
    bm::MainQueue queue(clock);
    int ran = 0;
    queue.post([] { throw std::runtime_error("boom"); });
    queue.post([&] { ++ran; });
    queue.drain();
    bm::setLogSink(nullptr);
    EXPECT_EQ(ran, 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "MainQueue: ⚠️ a task threw: boom");
}

TEST(MainQueue, PostsFromManyThreadsKeepEachThreadsOrder) {
    bm::MainQueue queue;
    constexpr int kThreads = 4, kPerThread = 500;
    std::vector<std::vector<int>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) queue.post([&seen, t, i] { seen[t].push_back(i); });
        });
    const bool done = queue.runUntil(
        [&] {
            std::size_t n = 0;
            for (auto& s : seen) n += s.size();
            return n == kThreads * kPerThread;
        },
        kGuard);
    for (auto& th : threads) th.join();
    ASSERT_TRUE(done);
    for (const auto& s : seen) {
        ASSERT_EQ(s.size(), static_cast<std::size_t>(kPerThread));
        for (int i = 0; i < kPerThread; ++i) EXPECT_EQ(s[i], i);
    }
}

TEST(MainQueue, SharedQueueIsOneObject) { EXPECT_EQ(&bm::MainQueue::shared(), &bm::MainQueue::shared()); }

TEST(MainQueue, ClearDropsPendingTasks) {
    bm::ManualClock clock;
    bm::MainQueue queue(clock);
    int ran = 0;
    queue.post([&] { ++ran; });
    queue.postAfter(1ms, [&] { ++ran; });
    EXPECT_EQ(queue.pendingCount(), 2u);
    queue.clear();
    clock.advance(1s);
    EXPECT_EQ(queue.drain(), 0u);
    EXPECT_EQ(ran, 0);
}

// ---------------------------------------------------------------------------------------------
// SerialQueue

TEST(SerialQueue, RunsTasksOneAtATimeInPostOrder) {
    bm::SerialQueue queue("test-serial");
    std::vector<int> order;
    std::atomic<int> running{0};
    bool overlapped = false;
    for (int i = 0; i < 200; ++i)
        queue.post([&, i] {
            if (running.fetch_add(1) != 0) overlapped = true;
            order.push_back(i);
            running.fetch_sub(1);
        });
    queue.sync();
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
}

// Lifts the test refusal however the test ends.
struct ThreadsBack {
    ~ThreadsBack() { bm::refuseThreadsForTesting(false); }
};

// Made when no thread can be had: no throw, no thread; its tasks wait, sync() returns, and once
// threads can be had again ready() makes the thread and the waiting tasks run in order.
TEST(SerialQueue, MadeWithoutAThreadHasNoneUntilReadyMakesIt) {
    ThreadsBack back;
    bm::refuseThreadsForTesting(true);
    bm::SerialQueue queue("test-nothread");
    EXPECT_FALSE(queue.ready());
    std::vector<int> order;
    queue.post([&] { order.push_back(1); });
    queue.post([&] { order.push_back(2); });
    queue.sync();  // nothing to run them on: returns at once
    EXPECT_TRUE(order.empty());
    bm::refuseThreadsForTesting(false);
    ASSERT_TRUE(queue.ready());
    queue.sync();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_TRUE(queue.ready());
}

// A queue that never had a thread is destroyed without one: its tasks are dropped, nothing hangs.
TEST(SerialQueue, WithoutAThreadIsDestroyedWithoutRunningItsTasks) {
    ThreadsBack back;
    bm::refuseThreadsForTesting(true);
    bool ran = false;
    {
        bm::SerialQueue queue("test-nothread");
        queue.post([&] { ran = true; });
    }
    EXPECT_FALSE(ran);
}

TEST(SerialQueue, DelayedTasksRunWhenTheClockReachesThem) {
    bm::ManualClock clock;
    bm::SerialQueue queue("test-delayed", clock);
    std::vector<std::string> ran;  // touched only on the queue's thread, read after sync()
    queue.postAfter(100ms, [&] { ran.push_back("b"); });
    queue.postAfter(50ms, [&] { ran.push_back("a"); });
    queue.postAfter(100ms, [&] { ran.push_back("c"); });
    queue.sync();
    EXPECT_TRUE(ran.empty());
    clock.advance(99ms);
    queue.sync();
    EXPECT_EQ(ran, (std::vector<std::string>{"a"}));
    clock.advance(1ms);
    queue.sync();
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(SerialQueue, AdvancingTheClockWakesASleepingQueue) {
    bm::ManualClock clock;
    bm::SerialQueue queue("test-wake", clock);
    std::promise<void> fired;
    queue.postAfter(1h, [&] { fired.set_value(); });
    auto f = fired.get_future();
    EXPECT_EQ(f.wait_for(20ms), std::future_status::timeout);
    clock.advance(1h);
    EXPECT_EQ(f.wait_for(kGuard), std::future_status::ready);
}

TEST(SerialQueue, RealClockDelayedTaskRuns) {
    bm::SerialQueue queue("test-real");
    std::promise<void> fired;
    queue.postAfter(5ms, [&] { fired.set_value(); });
    EXPECT_EQ(fired.get_future().wait_for(kGuard), std::future_status::ready);
}

TEST(SerialQueue, DestructionRunsPostedTasksAndDropsDelayedOnes) {
    bm::ManualClock clock;
    int immediate = 0, delayed = 0;
    {
        bm::SerialQueue queue("test-stop", clock);
        queue.post([&] { std::this_thread::sleep_for(5ms); });
        for (int i = 0; i < 10; ++i) queue.post([&] { ++immediate; });
        queue.postAfter(1ms, [&] { ++delayed; });
    }
    EXPECT_EQ(immediate, 10);
    EXPECT_EQ(delayed, 0);
}

// ---------------------------------------------------------------------------------------------
// RepeatingTimer

TEST(RepeatingTimer, FiresEveryIntervalOnTheMainQueueAndSkipsMissedTicks) {
    bm::ManualClock clock;
    bm::MainQueue queue(clock);
    int fired = 0;
    bm::RepeatingTimer timer(queue, 100ms, [&] { ++fired; });
    struct Case {
        int advanceMs;
        int expectedTotal;
    };
    const Case steps[] = {
        {99, 0},   // t=99
        {1, 1},    // t=100
        {100, 2},  // t=200
        {350, 3},  // t=550: one firing for the late tick, no burst
        {49, 3},   // t=599: the grid is kept (next at 600)
        {1, 4},    // t=600
    };
    for (const auto& s : steps) {
        clock.advance(std::chrono::milliseconds(s.advanceMs));
        queue.drain();
        EXPECT_EQ(fired, s.expectedTotal) << "after +" << s.advanceMs << " ms";
    }
    EXPECT_TRUE(timer.active());
    timer.cancel();
    EXPECT_FALSE(timer.active());
    clock.advance(1s);
    queue.drain();
    EXPECT_EQ(fired, 4);
}

// A callback that waits (a keep-alive request to a silent peer until its time-out) keeps the
// timer's period: the ticks that fell due meanwhile fire once, as soon as it returns, and later
// ticks stay on the grid. The callback moves the clock by its run time; the driver steps the
// clock to each whole second and drains what fell due.
TEST(RepeatingTimer, ACallbackLongerThanTheIntervalIsFollowedAtOnce) {
    constexpr int kUntilMs = 17000;
    // Firing times: `first`, then every whole second up to kUntilMs.
    const auto then = [](std::vector<int> first, int everySecondFrom) {
        for (int t = everySecondFrom; t <= kUntilMs; t += 1000) first.push_back(t);
        return first;
    };
    struct Case {
        const char* name;
        std::vector<int> runMs;        // run times of the first firings; later ones take none
        std::vector<int> expectedAtMs;
    };
    const Case cases[] = {
        {"quick callbacks", {}, then({}, 1000)},
        {"shorter than the interval", {300, 900, 999}, then({}, 1000)},
        {"exactly one interval", {1000, 1000}, then({}, 1000)},
        {"one 2.5 s wait", {2500}, then({1000, 3500}, 4000)},
        {"three 5 s time-outs", {5000, 5000, 5000}, then({1000, 6000, 11000, 16000}, 17000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bm::ManualClock clock;
        bm::MainQueue queue(clock);
        const auto t0 = clock.now();
        std::vector<int> firedAtMs;
        bm::RepeatingTimer timer(queue, 1s, [&] {
            const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - t0);
            firedAtMs.push_back(static_cast<int>(at.count()));
            if (firedAtMs.size() <= c.runMs.size()) clock.advance(std::chrono::milliseconds(c.runMs[firedAtMs.size() - 1]));
        });
        for (int ms = 1000; ms <= kUntilMs; ms += 1000) {
            clock.set(std::max(clock.now(), t0 + std::chrono::milliseconds(ms)));
            while (queue.drain() > 0) {
            }
        }
        EXPECT_EQ(firedAtMs, c.expectedAtMs);
    }
}

TEST(RepeatingTimer, CancelFromInsideTheCallbackStopsIt) {
    bm::ManualClock clock;
    bm::MainQueue queue(clock);
    int fired = 0;
    bm::RepeatingTimer timer;
    timer = bm::RepeatingTimer(queue, 10ms, [&] {
        if (++fired == 2) timer.cancel();
    });
    for (int i = 0; i < 5; ++i) {
        clock.advance(10ms);
        queue.drain();
    }
    EXPECT_EQ(fired, 2);
    EXPECT_EQ(queue.pendingCount(), 0u);
}

TEST(RepeatingTimer, DestroyingTheTimerStopsIt) {
    bm::ManualClock clock;
    bm::MainQueue queue(clock);
    int fired = 0;
    {
        bm::RepeatingTimer timer(queue, 10ms, [&] { ++fired; });
        clock.advance(10ms);
        queue.drain();
    }
    clock.advance(10ms);
    queue.drain();
    EXPECT_EQ(fired, 1);
}

TEST(RepeatingTimer, KeepAliveOnASerialQueue) {
    bm::ManualClock clock;
    bm::SerialQueue queue("test-keepalive", clock);
    std::atomic<int> fired{0};
    bm::RepeatingTimer timer(queue, 1s, [&] { fired.fetch_add(1); });
    for (int i = 1; i <= 5; ++i) {
        clock.advance(1s);
        queue.sync();
        EXPECT_EQ(fired.load(), i);
    }
    timer.cancel();
    clock.advance(10s);
    queue.sync();
    EXPECT_EQ(fired.load(), 5);
}

TEST(RepeatingTimer, CancelFromAnotherThreadWaitsForARunningCallback) {
    bm::ManualClock clock;
    bm::SerialQueue queue("test-cancel", clock);
    std::promise<void> entered;
    std::atomic<bool> finished{false};
    bm::RepeatingTimer timer(queue, 1s, [&] {
        entered.set_value();
        std::this_thread::sleep_for(20ms);
        finished.store(true);
    });
    clock.advance(1s);
    ASSERT_EQ(entered.get_future().wait_for(kGuard), std::future_status::ready);
    timer.cancel();
    EXPECT_TRUE(finished.load());  // cancel returned only after the callback did
}

TEST(RepeatingTimer, RefusesANonPositiveInterval) {
    bm::MainQueue queue;
    EXPECT_THROW(bm::RepeatingTimer(queue, 0ms, [] {}), std::invalid_argument);
}

// ---------------------------------------------------------------------------------------------
// WorkQueue

TEST(WorkQueue, RunsTasksInParallel) {
    bm::WorkQueue pool(2, "test-pool");
    // Each task waits for the other: both finish only when two threads run them at once.
    std::promise<void> a, b;
    auto fa = a.get_future().share(), fb = b.get_future().share();
    std::atomic<int> done{0};
    pool.post([&, fb] {
        a.set_value();
        if (fb.wait_for(kGuard) == std::future_status::ready) done.fetch_add(1);
    });
    pool.post([&, fa] {
        b.set_value();
        if (fa.wait_for(kGuard) == std::future_status::ready) done.fetch_add(1);
    });
    bm::MainQueue main;
    EXPECT_TRUE(main.runUntil([&] { return done.load() == 2; }, kGuard));
}

TEST(WorkQueue, DestructionRunsEveryPostedTaskThenJoins) {
    std::atomic<int> count{0};
    {
        bm::WorkQueue pool(3, "test-pool");
        for (int i = 0; i < 300; ++i) pool.post([&] { count.fetch_add(1); });
    }
    EXPECT_EQ(count.load(), 300);
}

// Fewer threads than asked for: the pool runs on those it has. None at all: no throw, the tasks
// wait, and once threads can be had the pool makes them and runs the tasks.
TEST(WorkQueue, MadeWithFewerOrNoThreadsRunsOnWhatItHas) {
    ThreadsBack back;
    std::atomic<int> count{0};
    {
        bm::allowThreadsForTesting(1);
        bm::WorkQueue pool(3, "test-pool");
        bm::refuseThreadsForTesting(false);
        for (int i = 0; i < 50; ++i) pool.post([&] { count.fetch_add(1); });
    }
    EXPECT_EQ(count.load(), 50);

    bm::refuseThreadsForTesting(true);
    bm::WorkQueue pool(2, "test-pool");
    EXPECT_FALSE(pool.ready());
    bm::MainQueue main;
    pool.post([&] { main.post([&] { count.fetch_add(1); }); });
    EXPECT_FALSE(pool.ready());
    bm::refuseThreadsForTesting(false);
    ASSERT_TRUE(pool.ready());
    EXPECT_TRUE(main.runUntil([&] { return count.load() == 51; }, kGuard));
}

TEST(WorkQueue, ResultsReachTheMainQueue) {
    bm::MainQueue main;
    int result = 0;  // written on the draining thread only
    bm::WorkQueue::shared().post([&] { main.post([&] { result = 42; }); });
    EXPECT_TRUE(main.runUntil([&] { return result == 42; }, kGuard));
}

}  // namespace
