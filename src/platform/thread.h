#pragma once
// Named worker threads that always stop by a flag and always join, and the request for
// real-time scheduling that audio and sample threads make.

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace bm {

// Sets the calling thread's name as tools (top -H, gdb) show it; cut to the kernel's 15 bytes.
void setCurrentThreadName(std::string_view name);

// Asks for SCHED_FIFO (then SCHED_RR) at `priority` (1 … 99) for the calling thread. When the
// system refuses (no rtprio permission), logs one line for the whole process and returns false;
// the thread carries on at normal priority.
bool requestRealtimePriority(std::string_view name, int priority = 10);

// The one way a thread is made here (NamedThread and the task queues make theirs through it):
// a thread running `body`, named `name` when one is given, or none when the system has none to
// give (the thread limit or the address space reached): the caller then refuses that one client,
// shrinks its pool or fails the feature with its reason, and the program runs on.
std::optional<std::thread> tryStartThread(std::function<void()> body);
std::optional<std::thread> tryStartThread(std::string name, std::function<void()> body);

// The reason a start gives when it could not have the thread it needs.
inline constexpr std::string_view kNoThreadReason = "no thread could be made (the system's thread limit is reached)";

// Thrown by a start (a source's connect, a stream, a demodulator, a forwarder) whose queue or
// thread could not be made, once it has undone what it began; its caller refuses the start with
// kNoThreadReason (startRefusalText), as for a refused ring.
class ThreadsRefused : public std::runtime_error {
public:
    ThreadsRefused() : std::runtime_error(std::string(kNoThreadReason)) {}
};

// A thread made before the work it is for is set up, so that a start refused for want of a
// thread has configured, allocated and logged nothing, and a start tried again while the limit
// holds is as quiet as the first refusal. run() hands it its body; dropped unused, the thread
// ends without one and is joined.
class ThreadReservation {
public:
    // None when the system has no thread to give.
    static std::optional<ThreadReservation> make(std::string name = {});
    ThreadReservation(ThreadReservation&&) noexcept = default;
    ThreadReservation& operator=(ThreadReservation&&) = delete;
    ThreadReservation(const ThreadReservation&) = delete;
    ~ThreadReservation();
    // The thread, now running `body`; the caller joins it.
    std::thread run(std::function<void()> body) &&;

private:
    struct Gate;
    ThreadReservation(std::shared_ptr<Gate> gate, std::thread thread);
    std::shared_ptr<Gate> gate_;
    std::thread thread_;
};

// Tests: while set, no thread is made (tryStartThread: none, so NamedThread and the queues have none).
void refuseThreadsForTesting(bool refuse);
// Tests: `count` more threads are made, then none until refuseThreadsForTesting(false).
void allowThreadsForTesting(int count);
// Tests: how many threads the two calls above have refused since the process began.
long threadsRefusedForTesting();

// A thread that runs `body` until asked to stop. `body` receives a stop token and returns when
// it sees a stop request; a blocking call inside it is woken by a std::stop_callback on the
// token (for example one that shuts a socket down). The destructor requests the stop and joins.
class NamedThread {
public:
    using Body = std::function<void(std::stop_token)>;

    NamedThread() = default;
    // Without a thread to be had the object has none: running() is false (the caller says why).
    NamedThread(std::string name, Body body);
    // The same on a thread reserved before the work was set up.
    NamedThread(std::string name, Body body, ThreadReservation reserved);
    ~NamedThread() { stop(); }
    NamedThread(NamedThread&&) noexcept = default;
    NamedThread& operator=(NamedThread&& other) noexcept;
    NamedThread(const NamedThread&) = delete;
    NamedThread& operator=(const NamedThread&) = delete;

    // Convenience: calls `step` again and again until a stop is requested.
    static NamedThread loop(std::string name, std::function<void()> step);

    void requestStop() { stop_.request_stop(); }
    // Requests the stop and joins; safe to call more than once and on an empty object. Never
    // call it from the thread itself.
    void stop();
    bool running() const { return thread_.joinable(); }
    const std::string& name() const { return name_; }

private:
    std::string name_;
    std::stop_source stop_;
    std::thread thread_;
};

}  // namespace bm
