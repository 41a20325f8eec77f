/*
 * Runs the IQ forwarders (ZMQ or UDP), the rigctld server and the web server as the app state
 * asks. Each service is built by a factory and moved into its member only after its start
 * succeeded, so a member that is set holds a service that started. Around each batch of samples,
 * beforeSamples hands the state to the two servers and reads their client counts, and afterSamples
 * copies the forwarding counters back. A refused forward leaves its reason in forwardRefusal_,
 * while a server that fails to start has its enabled flag cleared through the main queue.
 */
#include "engine/service_control.h"

#include "platform/log.h"
#include "platform/start_refusal.h"
#include "state/app_state.h"
#include "state/iq_ring_sources.h"

#include <fmt/format.h>

#include <utility>

namespace bm {

std::string ServiceControl::noRingReason(SourceType source) {
    switch (iqRingOf(source)) {
        case IQRing::perChannel: return fmt::format("Multi-channel sources are not forwarded ({})", displayName(source));
        case IQRing::audioAndSpectrum:
            return fmt::format("{} delivers audio and a spectrum, no IQ samples to forward", displayName(source));
        case IQRing::none:
        case IQRing::one: break;
    }
    // Reached for a source without a ring, and also for one that has a single ring when the lookup
    // still gave none, such as before it runs.
    return "No IQ source to forward: start a receiver or play a recording";
}

ServiceControl::ServiceControl(Factories factories, RingLookup activeRing, MainQueue& queue, const Clock& clock)
    : factories_(std::move(factories)), activeRing_(std::move(activeRing)), queue_(queue), clock_(clock) {}

ServiceControl::~ServiceControl() { stopAll(); }

// Takes no app state, so the enabled flags and counts keep their last values. A second call finds
// every member null and does nothing, which lets the destructor call it after an explicit stop.
void ServiceControl::stopAll() {
    if (forwarder_) forwarder_->stop();
    if (publisher_) publisher_->stop();
    forwarder_.reset();
    publisher_.reset();
    stopRigctld();
    stopWebServer();
}

void ServiceControl::startForward(AppState& appState) {
    // Must come before any refusal is set below, since stopForward clears forwardRefusal_ and the
    // counters.
    if (forwarder_) stopForward(appState);
    // An empty lookup function counts as having no ring.
    IQRingBuffer* ring = activeRing_ ? activeRing_(appState) : nullptr;
    if (!ring) {
        logLine("DisplayEngine: No ring buffer for IQ forwarding (source " + std::string(rawValue(appState.source.get())) +
                ")");
        forwardRefusal_ = noRingReason(appState.source.get());
        return;
    }
    forwardRefusal_.clear();
    if (appState.forwardTransport.get() == ForwardTransport::zmq) {
        // The old publisher goes before the new one starts, so that a restart on the same port
        // does not find it taken by our own socket.
        if (publisher_) {
            publisher_->stop();
            publisher_.reset();
        }
        const auto port = appState.forwardZMQPort.get();
        std::unique_ptr<IQPublisherService> publisher = factories_.publisher ? factories_.publisher() : nullptr;
        bool started = false;
        try {
            // The range is checked before the cast to 16 bits, which would otherwise wrap: 70000
            // would become port 4464. A missing factory or a null publisher ends here too, with
            // the same refusal text.
            started = publisher && port >= 1 && port <= 65535 && publisher->start(*ring, static_cast<std::uint16_t>(port));
            if (!started) forwardRefusal_ = fmt::format("ZMQ publisher could not listen on port {}", port);
        } catch (...) {
            // An exception from start leaves `started` false, so the handling below is the same as
            // for a plain failure; only the text differs. current_exception has to be read inside
            // the handler.
            forwardRefusal_ = startRefusalText(std::current_exception());
        }
        if (started) {
            publisher_ = std::move(publisher);
            publisherPort_ = static_cast<std::uint16_t>(port);
        } else {
            logf("DisplayEngine: ⚠️ IQ forwarding not started: {}", forwardRefusal_);
            AppState::updateCount(appState.forwardZMQClients, 0);
        }
        appState.forwardEnabled = started;
        return;
    }
    // Only a destination that can be sent to counts as forwarding.
    if (!appState.udpForwardDestinationValid()) {
        forwardRefusal_ = fmt::format("Cannot send to {}:{}", appState.forwardIP.get(), appState.forwardPort.get());
        appState.forwardEnabled = false;
        return;
    }
    const std::string address = appState.forwardIP.get();
    const auto port = static_cast<std::uint16_t>(appState.forwardPort.get());
    const std::string mode = appState.forwardMode.get();
    std::unique_ptr<IQForwarderService> forwarder = factories_.forwarder ? factories_.forwarder() : nullptr;
    bool started = false;
    try {
        // The ring is passed by reference, and the centre frequency and sample rate are those of
        // this moment; later changes arrive through updateForwardContext.
        started = forwarder && forwarder->start(*ring, address, port, mode, appState.centerFrequency.get(),
                                                appState.sampleRate.get());
        if (!started) forwardRefusal_ = "UDP forwarder could not start";
    } catch (...) {
        forwardRefusal_ = startRefusalText(std::current_exception());
    }
    if (started) {
        forwarder_ = std::move(forwarder);
        logf("DisplayEngine: IQ forwarding to {}:{} ({})", address, port, mode);
    } else {
        logf("DisplayEngine: ⚠️ IQ forwarding not started: {} (to {}:{}, {})", forwardRefusal_, address, port, mode);
    }
    appState.forwardEnabled = started;
}

void ServiceControl::stopForward(AppState& appState) {
    if (publisher_) {
        publisher_->stop();
        publisher_.reset();
    }
    if (forwarder_) {
        forwarder_->stop();
        forwarder_.reset();
    }
    forwardRefusal_.clear();
    appState.forwardEnabled = false;
    appState.forwardPacketCount = 0;
    appState.forwardByteCount = 0;
    // No publisher, no subscribers: the panel must not show the last count beside STOPPED.
    AppState::updateCount(appState.forwardZMQClients, 0);
}

// Passes changes on to a running UDP forwarder. Without one the values are dropped, and a ZMQ
// publisher is not told.
void ServiceControl::updateForwardContext(std::optional<double> centerFreq, std::optional<double> sampleRate,
                                          std::optional<double> gain) {
    if (forwarder_) forwarder_->updateContext(centerFreq, sampleRate, gain);
}

void ServiceControl::startRigctld(AppState& appState) {
    stopRigctld();
    const std::uint16_t port = appState.rigctldPort.get();
    std::unique_ptr<NetworkServerService> server = factories_.rigctld ? factories_.rigctld(port) : nullptr;
    // Published before start, so the server has a state to answer from when its first client
    // connects.
    if (server) server->publishState(appState);
    if (server && server->start()) {
        rigctld_ = std::move(server);
        return;
    }
    logf("DisplayEngine: ⚠️ rigctld server could not start on port {}", port);
    AppState* state = &appState;  // lives for the whole run
    // The flag is cleared later, when the queue runs the task, not within this call.
    queue_.post([state] { state->rigctldEnabled = false; });
}

void ServiceControl::stopRigctld() {
    if (!rigctld_) return;
    rigctld_->stop();
    rigctld_.reset();
}

void ServiceControl::startWebServer(AppState& appState) {
    stopWebServer();
    const std::uint16_t port = appState.webServerPort.get();
    std::unique_ptr<NetworkServerService> server = factories_.webServer ? factories_.webServer(port) : nullptr;
    if (server && server->start()) {
        webServer_ = std::move(server);
        return;
    }
    logf("DisplayEngine: ⚠️ web server could not start on port {}", port);
    AppState* state = &appState;
    queue_.post([state] { state->webServerEnabled = false; });
}

void ServiceControl::stopWebServer() {
    if (!webServer_) return;
    webServer_->stop();
    webServer_.reset();
}

void ServiceControl::beforeSamples(AppState& appState) {
    if (!firstFrameDone_) {
        // Set before the starts, so a server that fails is not tried again on each frame.
        firstFrameDone_ = true;
        if (appState.rigctldEnabled.get()) startRigctld(appState);
        if (appState.webServerEnabled.get()) startWebServer(appState);
    }
    if (rigctld_) {
        rigctld_->publishState(appState);
        AppState::updateCount(appState.rigctldClients, rigctld_->clientCount());
        // A drift the satellite program stopped sending must not keep moving the offset.
        if (appState.dopplerSource.get() == DopplerSource::rigctld && appState.dopplerRateHzPerSec.get() != 0) {
            const auto last = rigctld_->lastCommandTime();
            // No command at all counts as silence, as does a last one older than rigctldSilence.
            // Only the rate is zeroed here.
            if (!last || clock_.now() - *last > rigctldSilence) appState.dopplerRateHzPerSec = 0.0;
        }
    }
    if (webServer_) {
        webServer_->publishState(appState);
        AppState::updateCount(appState.webServerClients, webServer_->clientCount());
    }
}

// Call after the samples are handled, so the counters include them. With neither service running
// the state keeps its values, which stopForward has set to zero.
void ServiceControl::afterSamples(AppState& appState) {
    if (publisher_) {
        appState.forwardPacketCount = publisher_->packetCount();
        appState.forwardByteCount = publisher_->byteCount();
        appState.forwardZMQClients = publisher_->subscriberCount();
    } else if (forwarder_) {
        appState.forwardPacketCount = forwarder_->packetCount();
        appState.forwardByteCount = forwarder_->byteCount();
    }
}

}  // namespace bm
