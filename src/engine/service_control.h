#pragma once
// Start, stop and per-frame upkeep of the network services: IQ forwarding (UDP VITA-49 or a ZMTP
// publisher), the rigctld server and the web server. The services themselves sit behind the small
// interfaces below; the program supplies factories for the real ones, tests supply fakes.
//
// Everything here runs on the main thread. A server that fails to start switches its enable
// flag back off through the main queue, so its switch falls back to off.

#include "platform/dispatch.h"
#include "state/settings_enums.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace bm {

class AppState;
class IQRingBuffer;

// Sends the ring's samples as VITA-49 packets to one UDP destination.
class IQForwarderService {
public:
    virtual ~IQForwarderService() = default;
    // `mode` is one of iqForwardModes. False when the forwarder could not start; throws
    // (ThreadsRefused …) when what it needs could not be had, its reason in the exception.
    virtual bool start(IQRingBuffer& ring, const std::string& address, std::uint16_t port, const std::string& mode,
                       double centerFrequency, double sampleRate) = 0;
    virtual void stop() = 0;
    // Values given replace the context the packets carry; absent ones stay.
    virtual void updateContext(std::optional<double> /*centerFrequency*/, std::optional<double> /*sampleRate*/,
                               std::optional<double> /*gain*/) {}
    // Data packets and their bytes sent since start (what the IQ output panel shows).
    virtual std::int64_t packetCount() const = 0;
    virtual std::int64_t byteCount() const = 0;
};

// Publishes the ring's packets on a ZMTP PUB socket.
class IQPublisherService {
public:
    virtual ~IQPublisherService() = default;
    // As the forwarder's start.
    virtual bool start(IQRingBuffer& ring, std::uint16_t port) = 0;
    virtual void stop() = 0;
    virtual std::int64_t packetCount() const = 0;
    virtual std::int64_t byteCount() const = 0;
    virtual std::int64_t subscriberCount() const = 0;
};

// The rigctld and web servers: the port is given when the server is made.
class NetworkServerService {
public:
    virtual ~NetworkServerService() = default;
    virtual bool start() = 0;
    virtual void stop() = 0;
    virtual std::int64_t clientCount() const = 0;
    // rigctld: when its last command arrived (on the clock given to ServiceControl); none
    // before the first one.
    virtual std::optional<Clock::TimePoint> lastCommandTime() const { return std::nullopt; }
    // Main thread, once per frame and right after start: copies the AppState values the
    // server's threads read (they never read AppState itself).
    virtual void publishState(const AppState&) {}
    // rigctld: forgets the tuning history and force-disarms the satellite extension.
    virtual void resetDopplerState() {}
};

class ServiceControl {
public:
    struct Factories {
        std::function<std::unique_ptr<IQForwarderService>()> forwarder;
        std::function<std::unique_ptr<IQPublisherService>()> publisher;
        std::function<std::unique_ptr<NetworkServerService>(std::uint16_t port)> rigctld;
        std::function<std::unique_ptr<NetworkServerService>(std::uint16_t port)> webServer;
    };
    // The ring of the current source, or null when it has none.
    using RingLookup = std::function<IQRingBuffer*(const AppState&)>;

    ServiceControl(Factories factories, RingLookup activeRing, MainQueue& queue = MainQueue::shared(),
                   const Clock& clock = Clock::real());
    ~ServiceControl();
    ServiceControl(const ServiceControl&) = delete;
    ServiceControl& operator=(const ServiceControl&) = delete;

    // ---- IQ forwarding ----------------------------------------------------------------------
    // Starts forwarding the current source's ring with the chosen transport. forwardEnabled
    // becomes true only when the forwarder or publisher has started; a UDP destination that is
    // not a dotted IPv4 address with a port 1 … 65535 is refused with a log line.
    void startForward(AppState& appState);
    // Stops and releases both; forwardEnabled false, packet and byte counters 0.
    void stopForward(AppState& appState);
    // Passes context changes to a running UDP forwarder; nothing otherwise.
    void updateForwardContext(std::optional<double> centerFreq, std::optional<double> sampleRate,
                              std::optional<double> gain);
    bool forwarding() const { return forwarder_ || publisher_; }
    // Why the last start did not take, in words for the control that was pressed; empty after a
    // start that took and after a stop.
    const std::string& forwardRefusal() const { return forwardRefusal_; }
    // Why `source` has no ring to forward now: multi-channel sources and the remote receiver
    // never have one, and the test signal none either; any other has one only while it delivers.
    static std::string noRingReason(SourceType source);
    // The port the running ZMTP publisher listens on (the bind port typed later waits for the
    // next start); none while no publisher runs.
    std::optional<std::uint16_t> publisherPort() const {
        return publisher_ ? std::optional<std::uint16_t>(publisherPort_) : std::nullopt;
    }

    // ---- Servers ----------------------------------------------------------------------------
    // Any running server of the kind is stopped first; a failed start switches its flag off
    // through the main queue. Stopping releases the server; client counts keep their values.
    void startRigctld(AppState& appState);
    void stopRigctld();
    void startWebServer(AppState& appState);
    void stopWebServer();
    // Program exit: every service stopped and released, the settings (their switches) untouched.
    void stopAll();
    bool rigctldRunning() const { return rigctld_ != nullptr; }
    bool webServerRunning() const { return webServer_ != nullptr; }
    NetworkServerService* rigctldServer() const { return rigctld_.get(); }

    // ---- Per frame (every display mode, also while paused or stopped) --------------------------
    // Before the samples. First call of the run: starts the servers whose saved flag is on. Every
    // call: client counts (assigned only when they changed), and the Doppler rate of the rigctld
    // source back to 0 once the server has been silent for more than a second.
    void beforeSamples(AppState& appState);
    // After the samples: the running forwarder's counters, ZMTP publisher or UDP forwarder.
    void afterSamples(AppState& appState);
    static constexpr std::chrono::seconds rigctldSilence{1};

private:
    Factories factories_;
    RingLookup activeRing_;
    MainQueue& queue_;
    const Clock& clock_;
    std::unique_ptr<IQForwarderService> forwarder_;
    std::unique_ptr<IQPublisherService> publisher_;
    std::uint16_t publisherPort_ = 0;
    std::string forwardRefusal_;
    std::unique_ptr<NetworkServerService> rigctld_;
    std::unique_ptr<NetworkServerService> webServer_;
    bool firstFrameDone_ = false;
};

}  // namespace bm
