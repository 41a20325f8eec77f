#pragma once
// A TCP server speaking the text protocol of Hamlib's rigctld (a fixed subset: frequency, mode,
// VFO and the capability dump) plus the SAT_PROTO satellite-tracking commands.
//
// Threads: the accept thread and one thread per client. Neither reads AppState: the main thread
// publishes the values they need into a snapshot (publishState, once per frame), and every
// change is a task posted to the main queue that also writes what it sets into the snapshot. stop() shuts every client down and joins all
// threads; nothing is executed after it.

#include "engine/service_control.h"
#include "platform/dispatch.h"
#include "platform/log.h"
#include "platform/socket.h"
#include "state/processing_enums.h"

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace bm {

class AppState;

struct RigctldOptions {
    std::uint16_t port = 4532;
    // Loopback unless the user opened the services to the network.
    in_addr bindAddress{htonl(INADDR_LOOPBACK)};
    std::string version;                  // "\sat_caps" VERSION
    AppState* appState = nullptr;         // touched only by tasks on `queue`
    MainQueue* queue = &MainQueue::shared();
    const Clock* clock = &Clock::real();  // lastCommandTime()
    // Seconds on the wall clock, for the IQ-tune rate estimate.
    std::function<double()> wallSeconds;
    // Main thread: the engine's Doppler oscillator phase reset.
    std::function<void()> resetDopplerPhase;
    // Any thread: posts the zeroing of the Doppler base, offset, rate and phase (reset on connect).
    std::function<void()> postDopplerZero;
    std::size_t maxClients = 16;
    std::chrono::milliseconds idleTimeout{30 * 60 * 1000};
    std::chrono::milliseconds acceptBackoff{200};
};

// The AppState values the server threads read. The main thread publishes them every frame. A
// change the server queues for the main thread is also written here at once (expect), so that
// a client reads back what it set, on any connection, before the main thread has applied it;
// while such a change waits, the frame's publish leaves the values alone, and the change
// publishes them once it has been applied.
class RigctldSnapshot {
public:
    using Expectation = std::function<void(RigctldSnapshot&)>;
    // Main thread, every frame.
    void publish(const AppState& s);
    // Any thread: writes what a change about to be queued will set, and counts it as waiting.
    void expect(const Expectation& values);
    // Once a change counted by expect() has been applied (main thread), or dropped unrun.
    void applied(const AppState& s);

    std::atomic<bool> valid{false};
    std::atomic<bool> resetOnConnect{false};
    std::atomic<bool> satProtoArmed{false};
    std::atomic<bool> iqTune{false};
    std::atomic<double> dopplerBaseFrequency{0};
    std::atomic<double> dopplerOffsetHz{0};
    std::atomic<double> demodFrequency{0};
    std::atomic<DemodMode> demodMode{DemodMode::off};
    std::atomic<double> demodLoCut{0};
    std::atomic<double> demodHiCut{0};
    std::atomic<double> centerFrequency{0};
    std::atomic<double> minCenterFrequency{0};  // the selected source's lowest centre
    std::atomic<double> sampleRate{0};
    std::atomic<double> span{0};

private:
    void store(const AppState& s);
    std::mutex writeLock_;  // writers only; readers take each value on its own
    std::size_t waiting_ = 0;
};

class RigctldServer final : public NetworkServerService {
public:
    explicit RigctldServer(RigctldOptions options);
    ~RigctldServer() override;

    bool start() override;
    void stop() override;
    std::int64_t clientCount() const override { return clientCount_.load(); }
    std::optional<Clock::TimePoint> lastCommandTime() const override;
    void publishState(const AppState& appState) override { snapshot_.publish(appState); }
    void resetDopplerState() override {
        resetTuneState();
        resetSatProto();
    }

    bool running() const { return running_.load(); }
    std::uint16_t port() const { return boundPort_; }  // the bound port (port 0 asks the kernel)

    void resetTuneState();
    // False (nothing changes) while another client owns the extension.
    bool armSatProto(int fd, const std::string& name);
    void disarmSatProtoIfOwner(int fd, const std::string& reason);
    void disarmSatProtoForce(const std::string& reason);
    void resetSatProto() { disarmSatProtoForce("external reset"); }
    int satProtoOwner() const;

    // One trimmed line from client `fd` → the complete reply (possibly empty). Exposed for tests.
    std::string processCommand(std::string_view line, int fd);
    static std::optional<DemodMode> mapHamlibToDemod(std::string_view name);
    static const char* hamlibModeName(DemodMode mode);
    static const std::string& dumpState();
    // Peer text for a log line: control characters become '?', at most 64 characters.
    static std::string sanitizeForLog(std::string_view text);

    static constexpr std::size_t maxLineBytes = 1024;

private:
    struct Client {
        Fd fd;
        std::thread thread;
        std::atomic<bool> done{false};
    };

    void acceptLoop();
    void acceptOne();
    void handleClient(Client& client);
    // Joins the threads of the clients that left and closes their sockets.
    void reapFinishedClients();
    void signalClientEnded();
    std::string setFrequency(double f);
    std::string satDownlink(const std::string* tokens, std::size_t count, int fd);
    void postDisarmTask();
    // Queues a change of AppState; `expected` writes what it sets into the snapshot at once.
    void post(Task task, const RigctldSnapshot::Expectation& expected = {});

    RigctldOptions options_;
    // Shared with the queued changes, which may run after the server is gone.
    std::shared_ptr<RigctldSnapshot> sharedSnapshot_ = std::make_shared<RigctldSnapshot>();
    RigctldSnapshot& snapshot_ = *sharedSnapshot_;
    std::optional<TcpListener> listener_;
    // Readable when a client thread has ended: the accept thread then closes that client at
    // once, not at the next connection.
    Fd clientEnded_;
    std::thread acceptThread_;
    std::atomic<bool> running_{false};
    LogThrottle refusals_;  // accept thread only
    std::atomic<bool> stopped_{false};  // after stop(): no command is executed
    std::atomic<std::int64_t> clientCount_{0};
    std::uint16_t boundPort_ = 0;
    std::atomic<std::int64_t> lastCommandNs_{-1};

    std::mutex clientsLock_;
    std::list<std::unique_ptr<Client>> clients_;

    std::mutex tuneLock_;
    double lastIQTuneFreq_ = 0;
    double lastIQTuneTime_ = 0;

    mutable std::mutex satProtoLock_;
    int satProtoArmingFd_ = -1;
};

}  // namespace bm
