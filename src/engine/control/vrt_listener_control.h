#pragma once
// The VITA-49 listener source: binds the UDP port (loopback unless the services are opened to
// the network), locks onto the first sender and stream, turns its context packets into tuning,
// rate, span and gain (only values a receiver can have), and publishes its counters. Main
// thread; every AppState change goes through the main queue.

#include "engine/control/source_control_frame.h"
#include "state/vrt_context_tracker.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace bm {

class AppState;
class DisplayEngine;
class IQRingBuffer;
class TesmerReceiver;

class VRTListenerControl {
public:
    static constexpr int maxPacketSize = 65536;

    // The counters reach AppState through the frame's statistics poller.
    VRTListenerControl(DisplayEngine& engine, ControlFrame& frame);
    ~VRTListenerControl();
    VRTListenerControl(const VRTListenerControl&) = delete;
    VRTListenerControl& operator=(const VRTListenerControl&) = delete;

    // The first connect makes the receiver on the work queue (its ring is large and zeroed when
    // made) and listens once it is there, unless a disconnect came first.
    void connect(AppState& appState);
    void disconnect(AppState& appState);
    // Shutdown: stops the receiver without touching AppState.
    void release();

    TesmerReceiver* receiver() const { return receiver_.get(); }
    // The ring while the receiver listens; none while stopped.
    std::shared_ptr<IQRingBuffer> ring() const;
    uint16_t boundPort() const;
    long ignoredContextValues() const { return tracker_ ? tracker_->ignoredCount() : ignoredBefore_; }

private:
    static constexpr const char* kLabel = "VRT Receiver";  // names the source in its refusal line

    void listen(AppState& appState);
    void listenOrRefuse(AppState& appState);
    // Main thread: one context packet's values, from the connect `generation`.
    void applyContext(AppState& appState, uint64_t generation, std::optional<double> frequency,
                      std::optional<double> sampleRate, std::optional<double> gain);

    // Context values on their way from the receive thread to the main thread.
    class ContextMailbox;

    DisplayEngine& engine_;
    MainQueue& queue_;
    WorkQueue& work_;
    SourceStatsPoller& poller_;
    std::shared_ptr<TesmerReceiver> receiver_;
    bool making_ = false;  // the receiver is being made on the work queue
    bool wanted_ = false;  // connected and not disconnected since
    // The context handler's memory; a new one per connect, none while disconnected.
    std::unique_ptr<VRTContextTracker> tracker_;
    long ignoredBefore_ = 0;
    // Context values posted by an earlier connect are dropped.
    std::atomic<uint64_t> generation_{0};
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    std::shared_ptr<ContextMailbox> mailbox_;
};

}  // namespace bm
