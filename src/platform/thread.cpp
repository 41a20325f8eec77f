#include "platform/thread.h"

#include "platform/log.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <system_error>

namespace bm {

namespace {
std::atomic<bool> threadsRefused{false};
}  // namespace

std::optional<std::thread> tryStartThread(std::function<void()> body) {
    if (threadsRefused.load(std::memory_order_relaxed)) return std::nullopt;
    try {
        return std::thread(std::move(body));
    } catch (const std::system_error&) {  // pthread_create: EAGAIN, no stack to map
        return std::nullopt;
    } catch (const std::bad_alloc&) {  // the thread's own state
        return std::nullopt;
    }
}

void refuseThreadsForTesting(bool refuse) { threadsRefused.store(refuse, std::memory_order_relaxed); }

void setCurrentThreadName(std::string_view name) {
    char buf[16] = {};
    std::memcpy(buf, name.data(), std::min<std::size_t>(name.size(), sizeof buf - 1));
    pthread_setname_np(pthread_self(), buf);
}

bool requestRealtimePriority(std::string_view name, int priority) {
    sched_param param{};
    int error = 0;
    for (int policy : {SCHED_FIFO, SCHED_RR}) {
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
    // As pthread_create reports it when no thread can be had; its callers catch this.
    if (threadsRefused.load(std::memory_order_relaxed))
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    thread_ = std::jthread([name = name_, body = std::move(body)](std::stop_token token) {
        setCurrentThreadName(name);
        body(std::move(token));
    });
}

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
    if (this != &other) {
        stop();
        name_ = std::move(other.name_);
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
    thread_.request_stop();
    thread_.join();
}

}  // namespace bm
