/*
 * Runs a reader's start function and turns whatever it throws into a kept reason and a time for
 * the next try. An empty reason is the only sign that nothing was refused. The attempt does not
 * check the time itself, so callers ask mayTry first.
 */
#include "engine/control/reader_start.h"

#include "platform/log.h"
#include "platform/start_refusal.h"

#include <chrono>
#include <exception>

namespace bm {

ReaderStart::ReaderStart(std::string what, Seconds now) : what_(std::move(what)), now_(std::move(now)) {
    if (!now_)
        now_ = [] { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); };
}

bool ReaderStart::attempt(const std::function<void()>& start) {
    try {
        start();
    } catch (...) {
        const bool first = reason_.empty();
        reason_ = startRefusalText(std::current_exception());
        // An empty text would read as no refusal and lift the retry delay.
        if (reason_.empty()) reason_ = "unknown error";
        retryAt_ = now_() + retrySeconds;
        if (first) logf("DisplayEngine: ⚠️ {} not started — {}; tried again every second", what_, reason_);
        return false;
    }
    reason_.clear();
    return true;
}

bool ReaderStart::mayTry() const { return reason_.empty() || now_() >= retryAt_; }

}  // namespace bm
