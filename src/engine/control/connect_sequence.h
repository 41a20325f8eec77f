#pragma once
// What a network receiver's connect sequence needs from the frame, on its work thread:
// completions that land only while its connect is current, the cancel check between blocking
// steps, a sleep that a cancel cuts short, and the host look-up that fails the connect.

#include "engine/control/network_control_util.h"
#include "engine/control/source_control_frame.h"
#include "platform/log.h"
#include "state/app_state.h"
#include "state/connection_texts.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace bm {

// A control client's "left the last request unanswered", for SequenceContext::unanswered.
template <class Connection>
std::function<bool()> unansweredBy(const std::shared_ptr<Connection>& conn) {
    return [weak = std::weak_ptr<Connection>(conn)] {
        const auto c = weak.lock();
        return c && c->isConnected() && c->lastExchangeUnanswered();
    };
}
inline std::string hostAndPort(const std::string& host, std::uint16_t port) { return host + ":" + std::to_string(port); }

struct SequenceContext {
    ControlFrame* frame;
    std::shared_ptr<SourceLifetime> lifetime;
    SourceLifetime::Ticket ticket;
    const char* label;             // names the source in the cancel and host lines ("Tesmer 4CH")
    std::function<void()> failed;  // the engine's side of a failure (its phase); main thread
    // Whether the device left the last request without any answer, and the address typed for
    // it ("host:port"): a silent device is reported as not answering, not as refusing a step.
    std::function<bool()> unanswered = {};
    std::string address = {};

    void post(std::function<void()> fn, std::function<void()> engineFn = {}) const {
        frame->postIfCurrent(lifetime, ticket, std::move(fn), std::move(engineFn));
    }
    // `fn` writes the failure to AppState; `failed` follows it.
    void fail(std::function<void()> fn) const { post(std::move(fn), failed); }
    bool stale() const {
        if (lifetime->current(ticket)) return false;
        logf("DisplayEngine: {} connect cancelled", label);
        return true;
    }
    void sleep(int ms) const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (lifetime->current(ticket) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                std::chrono::milliseconds(5), end - std::chrono::steady_clock::now()));
    }
    // A set-up step the device refused or left unanswered ends the connect: logged, `close`
    // takes down what the sequence opened, and `kind` shows "<step> not accepted by device".
    // True when the step went through.
    bool accepted(bool ok, std::string_view step, SourceType kind, AppState* state, const std::function<void()>& close) const {
        if (ok) return true;
        if (silent()) {
            if (!stale()) logf("DisplayEngine: {} {} — no response from device — disconnecting", label, step);
            return noAnswer(kind, state, close);
        }
        if (!stale()) logf("DisplayEngine: {} {} not accepted by device — disconnecting", label, step);
        close();
        fail([state, kind, text = connection_texts::setupNotAccepted(step)] { state->connectFailed(kind, text); });
        return false;
    }
    // The device's last request went unanswered (read at once after it).
    bool silent() const { return unanswered && unanswered(); }
    // Ends the connect of a device that does not answer: "No response from host:port". False.
    bool noAnswer(SourceType kind, AppState* state, const std::function<void()>& close) const {
        close();
        fail([state, kind, text = "No response from " + address] { state->connectFailed(kind, text); });
        return false;
    }
    // The device's address for the address row's host; nullopt once the connect of `kind` has
    // been failed with "Cannot resolve …" (or the address rule's refusal).
    std::optional<std::string> resolve(const std::string& host, SourceType kind, AppState* state) const {
        auto ip = netcontrol::resolveHost(host, label);
        if (!ip) fail([state, kind, host] { state->connectFailed(kind, connection_texts::hostFailure(host)); });
        return ip;
    }
};

}  // namespace bm
