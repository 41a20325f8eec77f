#pragma once
// WebServer: the browser client's HTTP/1.1 server. It serves the client page, the status
// object and the control routes, and upgrades "/ws/spectrum" and "/ws/audio" to WebSocket
// streams (one browser at a time for each; a newer one displaces the older).
//
// Threads: one accept thread, which also collects every request until it is whole (so a peer
// that sends half requests holds no thread and no slot), and one thread per whole request or
// stream, all joined by stop(); a request no thread can be made for is answered 503. Start, stop
// and pause are taken on the accept thread itself, in the order their requests became whole. Every read of AppState or of the engine's rings, and every
// change, happens on the main thread: the status from what the main thread publishes each frame,
// the rest through the main queue; connection threads wait for those hops with a bound and give
// up on stop(). A connection's socket is sent on by its own thread only; others set a flag and
// shut its reading side down. Once answered, its thread hands it to the accept thread, which
// waits there for the peer's end, so an answered connection holds no thread and no serving slot.
// A start waits for its source there too (answered once the source streams or fails, or 409
// when a later stop takes it back; let go when its client leaves, not when it only half-closes).

#include "engine/service_control.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace bm {

class AppState;
class DisplayEngine;
class MainQueue;
class WebAudioRingBuffer;

struct WebServerOptions {
    std::uint16_t port = 8080;
    // False: 127.0.0.1 only. True: every interface (logged when the server starts).
    bool openToNetwork = false;
    // Folder holding WebClient.html; empty: resources/ beside the executable.
    std::string resourceDir;
    int maxConnections = 16;  // whole requests and streams served at once; more get "503 Service Unavailable"
    // Requests still arriving, in all and from one peer address; beyond them the oldest
    // unfinished request of the address holding the most is closed.
    int maxPendingRequests = 32;
    int maxPendingPerPeer = 8;
    std::chrono::milliseconds headerTimeout{2000};   // for the request line and headers
    std::chrono::milliseconds receiveTimeout{5000};  // for a whole request
    std::chrono::milliseconds sendTimeout{2000};     // for one reply or frame
    std::chrono::milliseconds acceptBackoff{100};    // after a failed accept
    // For the outcome of a start: for the main thread to take it up (the first frame may be
    // seconds away) and for the source to stream or fail (a connect, a port bind); still under
    // way after it, the start is answered "202 Accepted". A waiting start holds no serving slot.
    std::chrono::milliseconds startWait{15000};
    // Tests: runs on a stream's thread after its handshake, before it takes the stream.
    std::function<void()> beforeStreamClaim;
};

class WebServer final : public NetworkServerService {
public:
    static constexpr int kAudioRingCapacity = 96000;

    // engine and appState may be null (tests); they must outlive the server's running time.
    WebServer(DisplayEngine* engine, AppState* appState, MainQueue& queue, WebServerOptions options);
    ~WebServer() override;
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Main thread. True when listening (also when it already was).
    bool start() override;
    // Main thread. Closes the listener and every connection and joins every thread.
    void stop() override;
    // Spectrum stream handlers still running.
    std::int64_t clientCount() const override;
    // Main thread, every frame (start() does it too): the values /api/status reports, so that
    // the status never waits for a main thread that is busy (a device opening, a ring set up).
    void publishState(const AppState& appState) override;
    bool isRunning() const;
    // The port bound (the kernel's choice when 0 was asked for).
    std::uint16_t port() const;
    // The ring the demodulator fills while the server runs; the audio stream drains it.
    std::shared_ptr<WebAudioRingBuffer> webAudioBuffer() const;

    static std::string defaultResourceDir();

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

// The factory ServiceControl uses: a server for the port, bound as the state's network setting says.
std::function<std::unique_ptr<NetworkServerService>(std::uint16_t)> makeWebServerFactory(DisplayEngine& engine,
                                                                                         AppState& appState,
                                                                                         MainQueue& queue);

}  // namespace bm
