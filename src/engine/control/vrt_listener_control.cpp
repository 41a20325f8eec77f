#include "engine/control/vrt_listener_control.h"

#include "engine/display_engine.h"
#include "platform/log.h"
#include "sources/network/tesmer_receiver.h"
#include "state/app_state.h"
#include "state/connection_texts.h"

#include <netinet/in.h>

namespace bm {

VRTListenerControl::VRTListenerControl(DisplayEngine& engine, ControlFrame& frame)
    : engine_(engine), queue_(frame.mainQueue()), poller_(frame.stats()) {}

VRTListenerControl::~VRTListenerControl() { release(); }

void VRTListenerControl::release() {
    poller_.setProvider(SourceType::vrtReceiver, {});
    if (receiver_) receiver_->stop();
    tracker_.reset();
}

std::shared_ptr<IQRingBuffer> VRTListenerControl::ring() const {
    return receiver_ ? receiver_->sharedRingBuffer() : nullptr;
}

uint16_t VRTListenerControl::boundPort() const {
    return receiver_ && receiver_->isRunning() ? receiver_->boundPort() : 0;
}

void VRTListenerControl::connect(AppState& appState) {
    AppState* state = &appState;
    if (!receiver_) receiver_ = std::make_unique<TesmerReceiver>(engine_.vrtRingCapacity);
    queue_.post([state] { state->vrtConnectionState = TesmerConnectionState::connecting(); });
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
        // The receive thread only posts; the values are applied on the main thread.
        r.onVRTContext = [alive, self, queue, state, current](std::optional<double> f, std::optional<double> sr,
                                                             std::optional<double> g) {
            const uint64_t gen = current->load();
            queue->post([alive, self, state, gen, f, sr, g] {
                if (alive.lock()) self->applyContext(*state, gen, f, sr, g);
            });
        };
    }
    if (!r.start()) {
        queue_.post([state, port] { state->connectFailed(SourceType::vrtReceiver, connection_texts::vrtBindFailed(port)); });
        return;
    }
    if (onNetwork) logf("DisplayEngine: VRT Receiver open to the network on port {}", port);
    TesmerReceiver* recv = receiver_.get();
    poller_.setProvider(SourceType::vrtReceiver, [recv]() -> std::optional<SourceStatsSnapshot> {
        if (!recv->isRunning()) return std::nullopt;
        return SourceStatsPoller::fromRing(recv->ringBuffer());
    });
    queue_.post([state, rate, port] {
        state->sampleRate = rate;
        state->span = rate;
        state->connectSucceeded(SourceType::vrtReceiver);
        logf("DisplayEngine: ✓ VRT Receiver listening on port {}", port);
    });
}

void VRTListenerControl::applyContext(AppState& appState, uint64_t generation, std::optional<double> frequency,
                                      std::optional<double> sampleRate, std::optional<double> gain) {
    if (!tracker_ || generation != generation_.load()) return;
    tracker_->apply(appState, frequency, sampleRate, gain);
}

void VRTListenerControl::disconnect(AppState& appState) {
    logLine("DisplayEngine: ═══ disconnectVRT ═══");
    engine_.stopRecording(appState);
    engine_.stopDemod(appState);
    engine_.stopADSB(appState);
    engine_.stopAIS(appState);
    if (receiver_) {
        // Joined first, so the handler is never replaced under the receive thread.
        receiver_->stop();
        receiver_->onVRTContext = nullptr;
    }
    poller_.setProvider(SourceType::vrtReceiver, {});
    if (tracker_) ignoredBefore_ = tracker_->ignoredCount();
    tracker_.reset();
    ++generation_;
    engine_.clearDisplayTextures();
    AppState* state = &appState;
    queue_.post([state] { state->resetAfterDisconnect(SourceType::vrtReceiver); });
}

}  // namespace bm
