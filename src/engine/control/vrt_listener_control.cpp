#include "engine/control/vrt_listener_control.h"

#include "engine/control/connect_sequence.h"
#include "engine/display_engine.h"
#include "platform/log.h"
#include "platform/thread.h"
#include "sources/network/tesmer_receiver.h"
#include "state/app_state.h"
#include "state/connection_texts.h"

#include <netinet/in.h>

#include <mutex>
#include <utility>
#include <vector>

namespace bm {

// The context packets' values in the order they came, carried to the main thread by one task at a
// time: a sender that floods context packets grows neither the main queue nor this list. Past
// kMaxHeld the newest values are merged into the last entry, so the newest still win.
class VRTListenerControl::ContextMailbox {
public:
    static constexpr std::size_t kMaxHeld = 64;
    struct Entry {
        uint64_t generation;
        std::optional<double> frequency, sampleRate, gain;
    };

    // Receive thread. True when no task is on its way: the caller posts one.
    bool put(const Entry& e) {
        std::lock_guard lock(mutex_);
        if (held_.size() < kMaxHeld) {
            held_.push_back(e);
        } else {
            Entry& last = held_.back();
            last.generation = e.generation;
            if (e.frequency) last.frequency = e.frequency;
            if (e.sampleRate) last.sampleRate = e.sampleRate;
            if (e.gain) last.gain = e.gain;
        }
        return !std::exchange(posted_, true);
    }
    // Main thread: everything that came since the last take.
    std::vector<Entry> take() {
        std::lock_guard lock(mutex_);
        posted_ = false;
        return std::exchange(held_, {});
    }

private:
    std::mutex mutex_;
    std::vector<Entry> held_;
    bool posted_ = false;
};

VRTListenerControl::VRTListenerControl(DisplayEngine& engine, ControlFrame& frame)
    : engine_(engine),
      queue_(frame.mainQueue()),
      work_(frame.workQueue()),
      poller_(frame.stats()),
      mailbox_(std::make_shared<ContextMailbox>()) {}

VRTListenerControl::~VRTListenerControl() { release(); }

void VRTListenerControl::release() {
    wanted_ = false;
    poller_.setProvider(SourceType::vrtReceiver, {});
    if (receiver_) receiver_->stop();
    tracker_.reset();
}

// Only while listening, as the other sources hand out theirs: the ring outlives a STOP, and the
// demodulator, recorder, forwarder and decoders that look for the source's ring must not start
// again on a stopped listener.
std::shared_ptr<IQRingBuffer> VRTListenerControl::ring() const {
    return receiver_ && receiver_->isRunning() ? receiver_->sharedRingBuffer() : nullptr;
}

uint16_t VRTListenerControl::boundPort() const {
    return receiver_ && receiver_->isRunning() ? receiver_->boundPort() : 0;
}

void VRTListenerControl::connect(AppState& appState) {
    AppState* state = &appState;
    // The receiver is made on the work queue: without a thread there the start fails at once.
    if (!receiver_ && !making_ && !work_.ready()) throw ThreadsRefused();
    queue_.post([state] { state->vrtConnectionState = TesmerConnectionState::connecting(); });
    wanted_ = true;
    if (receiver_) return listenOrRefuse(appState);
    if (making_) return;  // listens when it arrives
    making_ = true;
    std::weak_ptr<int> alive = alive_;
    MainQueue* queue = &queue_;
    // Zeroing seconds of samples takes long enough to stall the window.
    work_.post([this, alive, queue, state, capacity = engine_.vrtRingCapacity] {
        std::shared_ptr<TesmerReceiver> made;
        std::string refusal;
        // The program runs on without the listener.
        refuseOnThrow(
            kLabel, [&] { made = std::make_shared<TesmerReceiver>(capacity); }, [&](const std::string& reason) { refusal = reason; });
        queue->post([this, alive, state, made, refusal] {
            if (!alive.lock()) return;
            making_ = false;
            if (!made) {
                if (std::exchange(wanted_, false)) state->connectFailed(SourceType::vrtReceiver, refusal);
                return;
            }
            receiver_ = made;
            if (wanted_) listenOrRefuse(*state);
        });
    });
}

// A listen that throws ends the connect refused with its reason, the receiver stopped again.
void VRTListenerControl::listenOrRefuse(AppState& appState) {
    AppState* state = &appState;
    refuseOnThrow(
        kLabel, [&] { listen(appState); },
        [&](const std::string& reason) {
            if (receiver_) receiver_->stop();
            // Posted, as the connect's `connecting` is: it lands after it.
            queue_.post([state, reason] { state->connectFailed(SourceType::vrtReceiver, reason); });
        });
}

void VRTListenerControl::listen(AppState& appState) {
    AppState* state = &appState;
    const uint16_t port = appState.vrtListenPort.get();
    const double rate = appState.vrtManualSampleRate.get();
    const bool onNetwork = appState.servicesOpenToNetwork.get();

    // The handler's memory starts again from nothing at every connect.
    if (tracker_) ignoredBefore_ = tracker_->ignoredCount();
    tracker_ = std::make_unique<VRTContextTracker>();
    ++generation_;

    TesmerReceiver& r = *receiver_;
    // The fields are read by the receive thread: they change only while it is stopped (a
    // connect while listening keeps the running socket, as before).
    if (!r.isRunning()) {
        r.listenPort = port;
        r.genericVRTMode = true;
        r.expectVRT = true;
        r.maxPacketSize = maxPacketSize;
        r.listenAddress = onNetwork ? INADDR_ANY : INADDR_LOOPBACK;
        std::weak_ptr<int> alive = alive_;
        VRTListenerControl* self = this;
        MainQueue* queue = &queue_;
        std::atomic<uint64_t>* current = &generation_;
        std::shared_ptr<ContextMailbox> mailbox = mailbox_;
        // The receive thread only hands the values over; they are applied on the main thread.
        r.onVRTContext = [alive, self, queue, state, current, mailbox](std::optional<double> f, std::optional<double> sr,
                                                                      std::optional<double> g) {
            if (!mailbox->put({current->load(), f, sr, g})) return;  // the task on its way takes these too
            queue->post([alive, self, state, mailbox] {
                for (const ContextMailbox::Entry& e : mailbox->take())
                    if (alive.lock()) self->applyContext(*state, e.generation, e.frequency, e.sampleRate, e.gain);
            });
        };
    }
    if (!r.start()) {
        const std::string reason = r.threadRefused() ? std::string(kNoThreadReason) : connection_texts::vrtBindFailed(port);
        queue_.post([state, reason] { state->connectFailed(SourceType::vrtReceiver, reason); });
        return;
    }
    if (onNetwork) logf("DisplayEngine: VRT Receiver open to the network on port {}", port);
    TesmerReceiver* recv = receiver_.get();
    poller_.setProvider(SourceType::vrtReceiver, [recv]() -> std::optional<SourceStatsSnapshot> {
        if (!recv->isRunning()) return std::nullopt;
        return SourceStatsPoller::fromRing(recv->ringBuffer());
    });
    std::weak_ptr<int> alive = alive_;
    const uint64_t generation = generation_.load();
    queue_.post([this, alive, generation, state, rate, port] {
        state->sampleRate = rate;
        state->span = rate;
        state->connectSucceeded(SourceType::vrtReceiver);
        logf("DisplayEngine: ✓ VRT Receiver listening on port {}", port);
        // The saved demodulator starts on the stream, as with the other sources; not after a
        // disconnect or a newer connect, and not again while one runs.
        if (!alive.lock() || generation != generation_.load() || !receiver_ || !receiver_->isRunning()) return;
        if (state->demodMode.get() != DemodMode::off && !engine_.demodRunning())
            engine_.startDemod(&receiver_->ringBuffer(), *state);
    });
}

void VRTListenerControl::applyContext(AppState& appState, uint64_t generation, std::optional<double> frequency,
                                      std::optional<double> sampleRate, std::optional<double> gain) {
    if (!tracker_ || generation != generation_.load()) return;
    tracker_->apply(appState, frequency, sampleRate, gain);
}

void VRTListenerControl::disconnect(AppState& appState) {
    logLine("DisplayEngine: ═══ disconnectVRT ═══");
    wanted_ = false;
    // The listener's ring outlives it: nothing may go on reading it, the forwarder included.
    engine_.takeSourceDown(SourceType::vrtReceiver, appState, [&] {
        if (receiver_) {
            // Joined first, so the handler is never replaced under the receive thread.
            receiver_->stop();
            receiver_->onVRTContext = nullptr;
        }
        poller_.setProvider(SourceType::vrtReceiver, {});
        if (tracker_) ignoredBefore_ = tracker_->ignoredCount();
        tracker_.reset();
        ++generation_;
    });
}

}  // namespace bm
