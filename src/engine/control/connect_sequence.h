#pragma once
// What a network receiver's connect sequence needs from the frame, on its work thread:
// completions that land only while its connect is current, the cancel check between blocking
// steps, a sleep that a cancel cuts short, and the host look-up that fails the connect. Also the
// one guard every source's connect sequence runs through, so a step that throws ends the start
// refused with its reason.

#include "engine/control/network_control_util.h"
#include "engine/control/source_control_frame.h"
#include "platform/dispatch.h"
#include "platform/log.h"
#include "platform/start_refusal.h"
#include "state/app_state.h"
#include "state/connection_texts.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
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

// A start's step that throws (no thread, no memory, a refused ring) would reach the queue it runs
// on, which only logs it, and the start would stay pending for good. Here it ends that start
// refused: "<label> not started — <reason>" is logged and `refuse` gets the reason.
inline void refuseOnThrow(const char* label, const std::function<void()>& step,
                          const std::function<void(const std::string&)>& refuse) {
    try {
        step();
    } catch (...) {
        const std::string reason = startRefusalText(std::current_exception());
        logf("DisplayEngine: ⚠️ {} not started — {}", label, reason);
        refuse(reason);
    }
}

// Posts a connect's blocking sequence to its source's serial queue, the running flag up while it
// runs. A step that throws ends the connect: `close` (may be empty) takes down what the sequence
// opened, and `fail` fails the connect with the reason unless it was cancelled meanwhile.
inline void postConnectSequence(SerialQueue& queue, std::shared_ptr<SourceLifetime> lifetime, SourceLifetime::Ticket ticket,
                                const char* label, std::function<void()> close,
                                std::function<void(const std::string&)> fail, std::function<void()> sequence) {
    queue.post([lifetime = std::move(lifetime), ticket, label, close = std::move(close), fail = std::move(fail),
                sequence = std::move(sequence)] {
        RunningFlag running(lifetime->sequenceRunning);
        refuseOnThrow(label, sequence, [&](const std::string& reason) {
            // A teardown short of memory too still lets the connect end refused.
            try {
                if (close) close();
            } catch (...) {
            }
            if (lifetime->current(ticket)) fail(reason);
        });
    });
}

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
    // Posts the connect's sequence to `queue` through postConnectSequence: a step that throws ends
    // the connect of `kind` refused with its reason, once `close` has taken down what it opened.
    void run(SerialQueue& queue, SourceType kind, AppState* state, std::function<void()> close,
             std::function<void()> sequence) const {
        postConnectSequence(
            queue, lifetime, ticket, label, std::move(close),
            [ctx = *this, kind, state](const std::string& reason) {
                ctx.fail([state, kind, reason] { state->connectFailed(kind, reason); });
            },
            std::move(sequence));
    }
    // What a sequence on `conn` may have left open, taken down as a cancelled connect's is: the
    // device's stream stopped while the link is up, the receivers stopped under the gate, the
    // link closed.
    template <class Connection>
    std::function<void()> teardown(std::shared_ptr<Connection> conn, std::function<void()> stopReceivers) const {
        return [conn = std::move(conn), life = lifetime, stopReceivers = std::move(stopReceivers)] {
            if (conn->isConnected()) conn->stopStreaming();
            life->underGate(stopReceivers);
            conn->disconnect();
        };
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
