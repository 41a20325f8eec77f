#include "services/web/web_server.h"

#include "demod/audio_ring_buffer.h"
#include "dsp/fft_processor.h"
#include "dsp/iq_ring_buffer.h"
#include "engine/display_engine.h"
#include "platform/dispatch.h"
#include "platform/log.h"
#include "platform/number_format.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "platform/throttled_log.h"
#include "platform/tune_frequency.h"
#include "services/g726/g726.h"
#include "services/web/web_protocol.h"
#include "state/app_state.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <list>
#include <mutex>
#include <sstream>
#include <thread>

namespace bm {

namespace {

using Millis = std::chrono::milliseconds;
using WebClock = std::chrono::steady_clock;

const char* const kFallbackPage =
    "<html><body style='background:#0a0a1a;color:#e0e0e0;font-family:monospace'><h1>Hollowquest</h1><p>WebClient.html "
    "not found.</p></body></html>";

// A connection's socket, owned (sent on and closed) by its own thread only.
struct Connection {
    std::mutex mutex;
    int fd = -1;  // -1 once the owner has closed it
    std::uint64_t arrival = 0;  // order of the whole requests, set on the accept thread
    std::atomic<bool> displaced{false};
    std::atomic<bool> done{false};

    // Any thread: wakes the owner's blocked reads; its own sends still work (for the close frame).
    void shutdownRead() {
        std::lock_guard lock(mutex);
        if (fd >= 0) ::shutdown(fd, SHUT_RD);
    }
    void shutdownBoth() {
        std::lock_guard lock(mutex);
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
    // The owner, once done with the socket: from here on no one else reaches it.
    Fd take() {
        std::lock_guard lock(mutex);
        return Fd(std::exchange(fd, -1));
    }
};

// A request still arriving, read by the accept thread as its bytes come.
struct Pending {
    Fd fd;
    in_addr peer{};
    WebClock::time_point accepted;
    HttpRequestReader reader;
};

// A connection whose answer is out, its write side closed: the accept thread reads away what
// the peer still sends (a WebSocket client's close reply, bytes after a request) until it
// closes, for a short while at most. Closing with its bytes unread would reset the connection,
// which can take the last reply or close frame with it; waiting for that on a serving thread
// would keep a serving slot for nothing.
struct Closing {
    Fd fd;
    WebClock::time_point deadline;
    std::size_t drained = 0;
};
constexpr Millis kCloseLinger{500};

// A start's outcome as the main thread finds it: filled there, read by the accept thread.
struct StartProbe {
    std::mutex mutex;
    bool settled = false;
    bool unavailable = false;  // no engine or state to start on
    std::optional<std::string> failure;
    std::atomic<bool> abandoned{false};  // answered or its client gone: stop looking
};

// A start whose answer waits for its source: only the client's socket, parked on the accept
// thread, which answers once the probe settles or the wait ends and lets go when the client
// leaves. No serving thread is held meanwhile.
struct StartWait {
    Fd fd;
    std::shared_ptr<StartProbe> probe;
    WebClock::time_point deadline;
    std::size_t drained = 0;
    bool peerDoneSending = false;  // half-closed after its request: still waits for the answer
    std::size_t answerSent = 0;    // bytes of the answer sent ahead, to see whether the client reads
};
constexpr std::size_t kMaxStartWaits = 64;  // beyond it the oldest is answered as pending
constexpr Millis kStartLook{50};
// The outcome of a start that was stopped before its source streamed.
constexpr const char* kStoppedBeforeStreaming = "Stopped before the source streamed";
constexpr std::size_t kCloseDrainBytes = 64 * 1024;
constexpr std::size_t kMaxClosing = 256;  // beyond it the oldest is closed at once

// Names a browser may use for this machine while the services are open to the network: its
// host name and the addresses of its interfaces (looked up on each use: addresses change).
std::vector<std::string> machineNames() {
    std::vector<std::string> names;
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0 && host[0]) names.emplace_back(host);
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return names;
    for (const ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr) continue;
        char text[INET6_ADDRSTRLEN] = {};
        if (a->ifa_addr->sa_family == AF_INET &&
            ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text))
            names.emplace_back(text);
        if (a->ifa_addr->sa_family == AF_INET6 &&
            ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr, text, sizeof text))
            names.push_back("[" + std::string(text) + "]");
    }
    ::freeifaddrs(list);
    return names;
}

}  // namespace

struct WebServer::Core : std::enable_shared_from_this<WebServer::Core> {
    Core(DisplayEngine* e, AppState* s, MainQueue& q, WebServerOptions o)
        : engine(e), appState(s), queue(q), options(std::move(o)) {}

    // Main-thread only: cleared by stop(), checked by every hop before it touches them.
    DisplayEngine* engine;
    AppState* appState;
    bool attached = true;

    MainQueue& queue;
    const WebServerOptions options;
    std::shared_ptr<WebAudioRingBuffer> audio = std::make_shared<WebAudioRingBuffer>(kAudioRingCapacity);

    std::atomic<bool> running{false};
    std::optional<TcpListener> listener;
    std::atomic<std::uint16_t> boundPort{0};
    std::thread acceptThread;

    std::mutex threadsMutex;
    struct Worker {
        std::thread thread;
        std::shared_ptr<Connection> connection;
    };
    std::list<Worker> workers;
    std::uint64_t arrivals = 0;  // under threadsMutex

    // The status as the main thread last published it; none while no state is attached. Changes
    // the requests queued are numbered, and a published status carries the number of the last one
    // the main thread had applied, so a status asked after a change can wait for it.
    mutable std::mutex statusMutex;
    std::condition_variable statusPublished;
    std::optional<StatusValues> status;
    std::uint64_t statusApplied = 0;          // under statusMutex
    std::atomic<std::uint64_t> changesQueued{0};
    std::uint64_t changesApplied = 0;         // main thread only
    void publish(const AppState& s) {
        StatusValues v;
        v.centerFrequency = s.centerFrequency.get();
        v.demodFrequency = s.demodFrequency.get();
        v.span = s.span.get();
        v.sampleRate = s.sampleRate.get();
        v.fftSize = s.fftSize.get();
        v.refLevel = s.spectrumRefLevel.get();
        v.scalePerDiv = s.spectrumScalePerDiv.get();
        v.mode = std::string(rawValue(s.demodMode.get()));
        v.isRunning = s.isRunning.get();
        v.source = std::string(sourceCaseName(s.source.get()));
        {
            std::lock_guard lock(statusMutex);
            status = std::move(v);
            statusApplied = changesApplied;
        }
        statusPublished.notify_all();
    }
    // Main thread: change `seq` has run (or was dropped), so the next status includes it.
    void applied(std::uint64_t seq) { changesApplied = std::max(changesApplied, seq); }

    mutable std::mutex wsLock;  // guards the three below
    std::shared_ptr<Connection> activeSpectrum, activeAudio;
    std::int64_t spectrumClientCount = 0;

    // Wakes the accept thread's poll: a connection finished (to be joined) or the server stops.
    Fd wakeFd;
    void wakeAcceptThread() {
        const std::uint64_t one = 1;
        if (wakeFd) [[maybe_unused]] const auto n = ::write(wakeFd.get(), &one, sizeof one);
    }

    // Accept thread only: requests still arriving, oldest first, and the refusal log's clock.
    std::list<Pending> pending;
    LogThrottle refusalLog;
    // Accept thread only: answered connections waiting for the peer's end, oldest first.
    std::list<Closing> closing;
    // Answered connections handed over by the serving threads, for `closing`.
    std::mutex handedOverMutex;
    std::vector<Fd> handedOver;
    // Accept thread only: starts waiting for their source, oldest first.
    std::list<StartWait> startWaits;
    void takeStartWait(StartWait wait);
    void serveStartWaits(WebClock::time_point now, WebClock::time_point& wakeAt);
    void answerStart(std::list<StartWait>::iterator it);
    void drainStartWait(std::list<StartWait>::iterator it, short revents);

    // Runs `work` on the main thread and waits for it; false when the server stops, the state is
    // gone or the main thread did not get to it in time.
    bool onMain(const std::function<void(AppState&, DisplayEngine*)>& work) {
        struct Hop {
            std::mutex mutex;
            std::condition_variable cv;
            bool done = false, abandoned = false, ok = false;
        };
        auto hop = std::make_shared<Hop>();
        std::weak_ptr<Core> weak = weak_from_this();
        const std::uint64_t seq = ++changesQueued;
        queue.post([weak, hop, &work, seq] {
            std::lock_guard lock(hop->mutex);
            auto core = weak.lock();
            if (core) core->applied(seq);
            if (hop->abandoned) return;  // the waiter left; `work` is gone with it
            if (core && core->attached && core->appState) {
                work(*core->appState, core->engine);
                hop->ok = true;
            }
            hop->done = true;
            hop->cv.notify_all();
        });
        std::unique_lock lock(hop->mutex);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!hop->done) {
            if (!running.load() || std::chrono::steady_clock::now() >= deadline) {
                hop->abandoned = true;
                return false;
            }
            hop->cv.wait_for(lock, Millis(50));
        }
        return hop->ok;
    }

    // Main thread: the start asked for by a web client, then its outcome looked at until the
    // source streams or fails (the start posted `connecting` before the first look). Each look
    // is a task of its own, so waiting holds neither the main thread nor a serving thread.
    void postStart(std::shared_ptr<StartProbe> probe) {
        std::weak_ptr<Core> weak = weak_from_this();
        const std::uint64_t seq = ++changesQueued;
        queue.post([weak, probe, seq] {
            auto core = weak.lock();
            if (!core) return;
            core->applied(seq);
            if (!core->attached || !core->appState || !core->engine) return core->settle(*probe, [](StartProbe& p) { p.unavailable = true; });
            AppState& s = *core->appState;
            const SourceType kind = s.source.get();
            auto refusal = core->engine->webStartSource(s);
            s.isPaused = false;
            if (refusal) return core->settle(*probe, [&](StartProbe& p) { p.failure = std::move(refusal); });
            core->startsUnderWay.push_back(probe);
            core->queue.post([weak, probe, kind] { lookAtStart(weak, probe, kind); });
        });
    }
    static void lookAtStart(const std::weak_ptr<Core>& weak, const std::shared_ptr<StartProbe>& probe, SourceType kind) {
        using Kind = TesmerConnectionState::Kind;
        auto core = weak.lock();
        if (!core || probe->abandoned.load()) return;
        {
            std::lock_guard lock(probe->mutex);
            if (probe->settled) return;  // by a stop
        }
        if (!core->attached || !core->appState) return core->settle(*probe, [](StartProbe& p) { p.unavailable = true; });
        const auto* state = core->appState->connectionStateOf(kind);
        const TesmerConnectionState now = state ? state->get() : TesmerConnectionState::streaming();  // none: started at once
        switch (now.kind()) {
            case Kind::streaming: return core->settle(*probe, [](StartProbe&) {});
            case Kind::error:
                return core->settle(*probe, [&](StartProbe& p) { p.failure = now.message().empty() ? "start failed" : now.message(); });
            case Kind::disconnected:
                return core->settle(*probe, [](StartProbe& p) { p.failure = kStoppedBeforeStreaming; });
            case Kind::connecting:
            case Kind::connected:
                core->queue.postAfter(kStartLook, [weak, probe, kind] { lookAtStart(weak, probe, kind); });
                return;
        }
    }
    void settle(StartProbe& probe, const std::function<void(StartProbe&)>& outcome) {
        std::erase_if(startsUnderWay, [&](const std::shared_ptr<StartProbe>& p) { return p.get() == &probe; });
        {
            std::lock_guard lock(probe.mutex);
            if (probe.settled) return;  // the first outcome stands
            outcome(probe);
            probe.settled = true;
        }
        wakeAcceptThread();
    }
    // Main thread: starts taken up whose source has not streamed or failed yet.
    std::vector<std::shared_ptr<StartProbe>> startsUnderWay;

    // Main thread: a stop, in its place among the run-state changes. A start taken up before it
    // is taken back even while its connect has not said so yet, and is answered with why.
    void postStop() {
        std::weak_ptr<Core> weak = weak_from_this();
        const std::uint64_t seq = ++changesQueued;
        queue.post([weak, seq] {
            auto core = weak.lock();
            if (!core) return;
            core->applied(seq);
            if (!core->attached || !core->appState || !core->engine) return;
            core->engine->webStopSource(*core->appState, !core->startsUnderWay.empty());
            for (const auto& probe : std::vector(core->startsUnderWay))
                core->settle(*probe, [](StartProbe& p) { p.failure = kStoppedBeforeStreaming; });
        });
    }

    // Queues a change for the main thread without waiting.
    void postChange(std::function<void(AppState&, DisplayEngine*)> work) {
        std::weak_ptr<Core> weak = weak_from_this();
        const std::uint64_t seq = ++changesQueued;
        queue.post([weak, work = std::move(work), seq] {
            auto core = weak.lock();
            if (!core) return;
            core->applied(seq);
            if (core->attached && core->appState) work(*core->appState, core->engine);
        });
    }

    void acceptLoop();
    void reapFinished();
    // Serving threads: the end of an answered connection, left to the accept thread.
    void finish(Connection& conn);
    // Accept thread: a short reply, sent if the socket has room, then the orderly end.
    void answerAndClose(Fd fd, std::string_view status, std::string_view body, std::string_view type = "text/plain",
                        std::size_t alreadySent = 0);
    void startClosing(Fd fd);
    void drainClosing(std::list<Closing>::iterator it);
    WebClock::time_point deadlineOf(const Pending& p) const {
        return p.accepted + (p.reader.headComplete() ? options.receiveTimeout : std::min(options.headerTimeout, options.receiveTimeout));
    }
    void admit(Fd fd, in_addr peer);
    void receive(std::list<Pending>::iterator it);
    void evictOldestFrom(in_addr peer);
    void dispatch(Pending& p);
    void serveRun(Pending& p);
    void handleClient(const std::shared_ptr<Connection>& conn, const HttpRequest& request, const std::string& leftover);
    bool hostAllowed(const HttpRequest& request) const;
    struct Refusal {
        std::string_view status, type, body;
    };
    std::optional<Refusal> changeRefused(const HttpRequest& request) const;
    void route(Connection& conn, const HttpRequest& request);
    void reply(int fd, std::string_view status, std::string_view type, std::string_view body) {
        sendAll(fd, httpReply(status, type, body), options.sendTimeout);
    }
    void serveHTML(int fd);
    void serveStatus(int fd);
    bool sendFrame(int fd, std::uint8_t opcode, const std::uint8_t* data, std::size_t size);
    bool readBrowser(const Connection& conn, WsFrameReader& frames, Millis wait);
    void handleSpectrumWebSocket(const std::shared_ptr<Connection>& conn, const HttpRequest& request, WsFrameReader& frames);
    void handleAudioWebSocket(const std::shared_ptr<Connection>& conn, const HttpRequest& request, WsFrameReader& frames);
    // Takes the stream slot; the previous holder is flagged and woken (it sends its own close).
    // The newest request keeps the stream: a thread that gets here late, after a client that
    // came after it, finds itself displaced instead.
    void claim(std::shared_ptr<Connection>& slot, const std::shared_ptr<Connection>& conn) {
        if (options.beforeStreamClaim) options.beforeStreamClaim();
        std::shared_ptr<Connection> old;
        {
            std::lock_guard lock(wsLock);
            if (slot && slot->arrival > conn->arrival) {
                conn->displaced = true;
                return;
            }
            old = std::exchange(slot, conn);
        }
        if (old && old != conn) {
            old->displaced = true;
            old->shutdownRead();  // wakes its wait for browser input
        }
    }
    void release(std::shared_ptr<Connection>& slot, const std::shared_ptr<Connection>& conn) {
        std::lock_guard lock(wsLock);
        if (slot == conn) slot.reset();
    }
};

// ---- Start and stop ------------------------------------------------------------------------------

WebServer::WebServer(DisplayEngine* engine, AppState* appState, MainQueue& queue, WebServerOptions options)
    : core_(std::make_shared<Core>(engine, appState, queue, std::move(options))) {
    core_->audio->setSampleRate(8000);
}

WebServer::~WebServer() { stop(); }

bool WebServer::isRunning() const { return core_->running.load(); }
std::uint16_t WebServer::port() const { return core_->boundPort.load(); }
std::shared_ptr<WebAudioRingBuffer> WebServer::webAudioBuffer() const { return core_->audio; }

void WebServer::publishState(const AppState& appState) { core_->publish(appState); }

std::int64_t WebServer::clientCount() const {
    std::lock_guard lock(core_->wsLock);
    return core_->spectrumClientCount;
}

std::string WebServer::defaultResourceDir() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return "resources";
    return (exe.parent_path() / "resources").string();
}

bool WebServer::start() {
    Core& c = *core_;
    if (c.running.load()) return true;
    const in_addr address{htonl(c.options.openToNetwork ? INADDR_ANY : INADDR_LOOPBACK)};
    std::string error;
    errno = 0;
    auto listener = TcpListener::listen(address, c.options.port, error);
    if (!listener) {
        logf("WebServer: bind() failed — errno {}", errno);
        return false;
    }
    // The kernel hands a connection over once its first bytes are there. One that has sent
    // nothing yet then takes no place among the unfinished requests, where a burst from its own
    // address could close it as the oldest before its request comes; a silent one is handed
    // over after this many seconds and meets the header deadline.
    const int deferSeconds = static_cast<int>(std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::seconds>(c.options.headerTimeout).count()));
    ::setsockopt(listener->fd(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &deferSeconds, sizeof deferSeconds);
    c.wakeFd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!c.wakeFd) {
        logf("WebServer: eventfd() failed — errno {}", errno);
        return false;
    }
    c.boundPort = listener->port();
    c.listener = std::move(listener);
    c.attached = true;
    if (c.appState) c.publish(*c.appState);
    c.running = true;
    std::optional<std::thread> acceptThread = tryStartThread([core = core_] { core->acceptLoop(); });
    if (!acceptThread) {
        c.running = false;
        c.attached = false;
        c.listener.reset();
        c.wakeFd.reset();
        logLine("WebServer: ⚠️ not started: no thread could be made to accept connections");
        return false;
    }
    c.acceptThread = std::move(*acceptThread);
    if (c.engine) c.engine->webAudioRing = c.audio;
    logf("WebServer: Listening on port {}", c.boundPort.load());
    if (c.options.openToNetwork)
        logLine("WebServer: ⚠️ open to the network: listening on every interface, without a login");
    else
        logLine("WebServer: only this computer can connect (127.0.0.1)");
    return true;
}

void WebServer::stop() {
    Core& c = *core_;
    if (!c.running.exchange(false)) return;
    c.attached = false;
    if (c.engine && c.engine->webAudioRing == c.audio) c.engine->webAudioRing.reset();
    if (c.listener) c.listener->stop();
    c.wakeAcceptThread();
    if (c.acceptThread.joinable()) c.acceptThread.join();
    std::list<Core::Worker> workers;
    {
        std::lock_guard lock(c.threadsMutex);
        workers.swap(c.workers);
    }
    for (auto& w : workers) w.connection->shutdownBoth();
    for (auto& w : workers)
        if (w.thread.joinable()) w.thread.join();
    {
        std::lock_guard lock(c.handedOverMutex);
        c.handedOver.clear();
    }
    c.listener.reset();
    c.wakeFd.reset();
    logLine("WebServer: Stopped");
}

void WebServer::Core::reapFinished() {
    std::list<Worker> finished;
    {
        std::lock_guard lock(threadsMutex);
        for (auto it = workers.begin(); it != workers.end();) {
            if (it->connection->done.load()) {
                finished.splice(finished.end(), workers, it++);
            } else {
                ++it;
            }
        }
    }
    for (auto& w : finished) w.thread.join();
}

// Requests are collected here, on the accept thread, until they are whole: a peer that opens
// connections and sends half a request holds neither a thread nor a serving slot, only a place
// among the pending ones, of which one address gets a bounded share.
void WebServer::Core::acceptLoop() {
    const int listenFd = listener->fd();
    ::fcntl(listenFd, F_SETFL, ::fcntl(listenFd, F_GETFL) | O_NONBLOCK);
    WebClock::time_point acceptAgainAt{};
    std::vector<pollfd> fds;
    std::vector<std::list<Pending>::iterator> polled;
    std::vector<std::list<Closing>::iterator> ending;
    std::vector<std::list<StartWait>::iterator> waiting;
    while (running.load()) {
        reapFinished();
        const auto now = WebClock::now();
        auto wakeAt = now + Millis(1000);
        for (auto it = pending.begin(); it != pending.end();) {
            const auto deadline = deadlineOf(*it);
            if (now < deadline) {
                wakeAt = std::min(wakeAt, deadline);
                ++it;
                continue;
            }
            // Silent from the start: closed without a word.
            if (!it->reader.nothingReceived()) answerAndClose(std::move(it->fd), "408 Request Timeout", "Request Timeout");
            it = pending.erase(it);
        }
        {
            std::lock_guard lock(handedOverMutex);
            for (Fd& fd : handedOver) startClosing(std::move(fd));
            handedOver.clear();
        }
        serveStartWaits(now, wakeAt);
        for (auto it = closing.begin(); it != closing.end();) {
            if (now < it->deadline) {
                wakeAt = std::min(wakeAt, it->deadline);
                ++it;
            } else {
                it = closing.erase(it);
            }
        }
        const bool acceptNow = now >= acceptAgainAt;
        if (!acceptNow) wakeAt = std::min(wakeAt, acceptAgainAt);
        fds.assign({{wakeFd.get(), POLLIN, 0}, {acceptNow ? listenFd : -1, POLLIN, 0}});
        polled.clear();
        for (auto it = pending.begin(); it != pending.end(); ++it) {
            fds.push_back({it->fd.get(), POLLIN, 0});
            polled.push_back(it);
        }
        ending.clear();
        for (auto it = closing.begin(); it != closing.end(); ++it) {
            fds.push_back({it->fd.get(), POLLIN, 0});
            ending.push_back(it);
        }
        waiting.clear();
        for (auto it = startWaits.begin(); it != startWaits.end(); ++it) {
            // Once its client has sent its end, only a reset or an error is looked for.
            fds.push_back({it->fd.get(), static_cast<short>(it->peerDoneSending ? 0 : POLLIN), 0});
            waiting.push_back(it);
        }
        const auto wait = std::chrono::ceil<Millis>(wakeAt - now).count();
        const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::clamp<std::int64_t>(wait, 0, 1000)));
        if (!running.load()) break;
        if (ready <= 0) continue;
        if (fds[0].revents) {
            std::uint64_t count;
            [[maybe_unused]] const auto n = ::read(wakeFd.get(), &count, sizeof count);
        }
        // The ending ones first: serving the pending ones may push the oldest ending one out.
        for (std::size_t i = 0; i < ending.size(); ++i)
            if (fds[i + 2 + polled.size()].revents) drainClosing(ending[i]);
        // A waiting start's client that left (or sends more than a client that waits has to say).
        for (std::size_t i = 0; i < waiting.size(); ++i)
            if (const short revents = fds[i + 2 + polled.size() + ending.size()].revents) drainStartWait(waiting[i], revents);
        for (std::size_t i = 0; i < polled.size(); ++i)
            if (fds[i + 2].revents) receive(polled[i]);
        if (!fds[1].revents) continue;
        for (int i = 0; i < 64; ++i) {  // a burst at once; the pending ones get their turn after it
            sockaddr_in peer{};
            errno = 0;
            Fd fd = listener->accept(&peer);
            if (!fd) {
                // Out of descriptors and the like: try again shortly, not at full speed.
                if (errno != EAGAIN && errno != EWOULDBLOCK) acceptAgainAt = WebClock::now() + options.acceptBackoff;
                break;
            }
            admit(std::move(fd), peer.sin_addr);
        }
    }
    pending.clear();
    closing.clear();
    for (StartWait& w : startWaits) {
        w.probe->abandoned = true;
        const std::string reply = httpReply("503 Service Unavailable", "application/json", "{\"error\":\"stopped\"}");
        const std::string_view rest = std::string_view(reply).substr(w.answerSent);
        [[maybe_unused]] const auto sent = ::send(w.fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    startWaits.clear();
}

void WebServer::Core::takeStartWait(StartWait wait) {
    if (startWaits.size() >= kMaxStartWaits) {
        auto oldest = startWaits.begin();
        oldest->deadline = WebClock::now();  // answered as still under way
        answerStart(oldest);
    }
    startWaits.push_back(std::move(wait));
}

void WebServer::Core::serveStartWaits(WebClock::time_point now, WebClock::time_point& wakeAt) {
    for (auto it = startWaits.begin(); it != startWaits.end();) {
        bool settled = false;
        {
            std::lock_guard lock(it->probe->mutex);
            settled = it->probe->settled;
        }
        if (settled || now >= it->deadline) {
            answerStart(it++);
        } else {
            wakeAt = std::min(wakeAt, it->deadline);
            ++it;
        }
    }
}

// A start that cannot even begin (a driver library missing, no file open) is answered with its
// reason, so the page can say it; so is one that fails later (a connect, a port bind) or is
// stopped before its source streams. Still under way when the wait ends: "202 Accepted".
void WebServer::Core::answerStart(std::list<StartWait>::iterator it) {
    StartProbe& probe = *it->probe;
    probe.abandoned = true;
    std::string status = "202 Accepted", body = "{\"ok\":true,\"pending\":true}";
    {
        std::lock_guard lock(probe.mutex);
        if (probe.settled && probe.unavailable) {
            status = "503 Service Unavailable";
            body = "{\"error\":\"not ready\"}";
        } else if (probe.settled && probe.failure) {
            status = "409 Conflict";
            body = nlohmann::json{{"error", *probe.failure}}.dump();
        } else if (probe.settled) {
            status = "200 OK";
            body = "{\"ok\":true}";
        }
    }
    answerAndClose(std::move(it->fd), status, body, "application/json", it->answerSent);
    startWaits.erase(it);
}

void WebServer::Core::drainStartWait(std::list<StartWait>::iterator it, short revents) {
    char sink[4096];
    while (!(revents & (POLLERR | POLLHUP))) {
        const ssize_t n = ::recv(it->fd.get(), sink, sizeof sink, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // still there
        // Its end after a whole request says it sends no more, not that it left (nc -N, scripts):
        // still answered. Whether it left shows only when data reaches it, so the start every
        // answer shares goes now: a reader takes it as the start of its answer (nothing out of
        // band, which SO_OOBINLINE would put in its stream), a client that closed for good
        // answers it with a reset.
        if (n == 0) {
            it->peerDoneSending = true;
            const ssize_t lead = ::send(it->fd.get(), kHttpReplyStart.data(), kHttpReplyStart.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (lead > 0) it->answerSent = static_cast<std::size_t>(lead);
            return;
        }
        if (n > 0 && (it->drained += static_cast<std::size_t>(n)) < kCloseDrainBytes) continue;
        break;
    }
    // Gone (a reset, an error) or saying more than a client that waits has to: nobody to answer.
    // The start itself goes on, as any change asked for does.
    it->probe->abandoned = true;
    startWaits.erase(it);
}

void WebServer::Core::answerAndClose(Fd fd, std::string_view status, std::string_view body, std::string_view type,
                                     std::size_t alreadySent) {
    const std::string reply = httpReply(status, type, body);
    const std::string_view rest = std::string_view(reply).substr(alreadySent);
    [[maybe_unused]] const auto sent = ::send(fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(fd.get(), SHUT_WR);
    startClosing(std::move(fd));
}

void WebServer::Core::startClosing(Fd fd) {
    if (closing.size() >= kMaxClosing) closing.pop_front();
    closing.push_back({std::move(fd), WebClock::now() + kCloseLinger});
    drainClosing(std::prev(closing.end()));  // what the peer already sent, and maybe its end
}

void WebServer::Core::drainClosing(std::list<Closing>::iterator it) {
    char sink[4096];
    while (true) {
        const ssize_t n = ::recv(it->fd.get(), sink, sizeof sink, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // more later, or its end
        if (n > 0 && (it->drained += static_cast<std::size_t>(n)) < kCloseDrainBytes) continue;
        closing.erase(it);  // ended, broken, or more than an answered peer has to say
        return;
    }
}

void WebServer::Core::finish(Connection& conn) {
    Fd fd = conn.take();
    if (!fd) return;
    ::shutdown(fd.get(), SHUT_WR);
    std::lock_guard lock(handedOverMutex);
    if (running.load()) handedOver.push_back(std::move(fd));  // else closed here: the server stops
}

void WebServer::Core::admit(Fd fd, in_addr peer) {
    const int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The address's own extra requests go first: a browser on the same machine as a misbehaving
    // client still gets through, since its requests arrive whole and are served at once.
    auto fromPeer = [&] {
        return std::count_if(pending.begin(), pending.end(), [&](const Pending& p) { return p.peer.s_addr == peer.s_addr; });
    };
    if (fromPeer() >= options.maxPendingPerPeer || static_cast<int>(pending.size()) >= options.maxPendingRequests) {
        // Before closing any: take in what has arrived meanwhile, so that a request that became
        // whole is served, not taken for a slow one.
        std::vector<std::list<Pending>::iterator> all;
        for (auto it = pending.begin(); it != pending.end(); ++it) all.push_back(it);
        for (auto it : all) receive(it);
    }
    if (fromPeer() >= options.maxPendingPerPeer) {
        evictOldestFrom(peer);
    } else if (static_cast<int>(pending.size()) >= options.maxPendingRequests) {
        std::map<in_addr_t, int> counts;
        for (const Pending& p : pending) ++counts[p.peer.s_addr];
        const auto busiest = std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) { return a.second < b.second; });
        evictOldestFrom(in_addr{busiest->first});
    }
    pending.push_back({std::move(fd), peer, WebClock::now(), {}});
    receive(std::prev(pending.end()));  // what came with the connection
}

void WebServer::Core::evictOldestFrom(in_addr peer) {
    const auto it = std::find_if(pending.begin(), pending.end(), [&](const Pending& p) { return p.peer.s_addr == peer.s_addr; });
    if (it == pending.end()) return;
    pending.erase(it);
    logThrottled(refusalLog,
                 fmt::format("WebServer: ⚠️ too many unfinished requests from {}: closing the oldest", formatIPv4(peer)));
}

void WebServer::Core::receive(std::list<Pending>::iterator it) {
    char buffer[4096];
    while (it->reader.state() == HttpRequestReader::State::incomplete) {
        const ssize_t n = ::recv(it->fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            it->reader.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;  // more later
        } else {
            pending.erase(it);  // gone before its request was whole
            return;
        }
    }
    if (it->reader.state() == HttpRequestReader::State::failed) {
        const std::string& status = it->reader.failure();
        if (!status.empty()) answerAndClose(std::move(it->fd), status, status.substr(4));
    } else {
        dispatch(*it);
    }
    pending.erase(it);
}

void WebServer::Core::dispatch(Pending& p) {
    if (p.reader.request().method == "POST" && p.reader.request().path == "/api/run") return serveRun(p);
    std::lock_guard lock(threadsMutex);
    if (!running.load()) return;
    // Only the requests being served count: a finished one's thread may not be joined yet.
    const auto serving = std::count_if(workers.begin(), workers.end(), [](const Worker& w) { return !w.connection->done.load(); });
    if (serving >= options.maxConnections) {
        answerAndClose(std::move(p.fd), "503 Service Unavailable", "Too many connections");
        return;
    }
    auto conn = std::make_shared<Connection>();
    conn->fd = p.fd.get();
    conn->arrival = ++arrivals;
    std::optional<std::thread> thread =
        tryStartThread([self = shared_from_this(), conn, request = std::move(p.reader.request()),
                        leftover = p.reader.takeLeftover()] { self->handleClient(conn, request, leftover); });
    if (!thread) {
        // No address space or thread left for it: this request is refused, the server runs on.
        conn->fd = -1;
        answerAndClose(std::move(p.fd), "503 Service Unavailable", "No thread to serve the request");
        logThrottled(refusalLog, "WebServer: ⚠️ no thread could be made for a request: answered 503");
        return;
    }
    [[maybe_unused]] const int handed = p.fd.release();
    workers.push_back({std::move(*thread), conn});
}

// A change of the run state is taken here, on the accept thread, in the order the requests
// became whole: a stop read after a start reaches the main thread after it, and cancels it.
// It needs no serving thread either: its answer is short, or left to the start's wait.
void WebServer::Core::serveRun(Pending& p) {
    const HttpRequest& req = p.reader.request();
    if (!hostAllowed(req)) return answerAndClose(std::move(p.fd), "421 Misdirected Request", "Misdirected Request");
    if (const auto refused = changeRefused(req)) return answerAndClose(std::move(p.fd), refused->status, refused->body, refused->type);
    auto action = isJSONObject(req.body) ? parseJSONString(req.body, "action") : std::nullopt;
    if (action) std::transform(action->begin(), action->end(), action->begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    // An action it does not know is refused as a missing one is: a 200 would say it was done.
    if (!action || (*action != "start" && *action != "stop" && *action != "pause"))
        return answerAndClose(std::move(p.fd), "400 Bad Request", controlRefusal(req.path), "application/json");
    if (*action == "start") {
        // Answered once the outcome is known: the wait, for the main thread to take the start
        // up and for the source to stream, holds no serving slot.
        auto probe = std::make_shared<StartProbe>();
        postStart(probe);
        takeStartWait({std::move(p.fd), probe, WebClock::now() + options.startWait});
        return;
    }
    if (*action == "stop") {
        postStop();
    } else if (*action == "pause") {
        postChange([](AppState& s, DisplayEngine*) { s.isPaused = !s.isPaused.get(); });
    }
    answerAndClose(std::move(p.fd), "200 OK", "{\"ok\":true}", "application/json");
}

// ---- Requests ------------------------------------------------------------------------------------

bool WebServer::Core::hostAllowed(const HttpRequest& request) const {
    const std::string host = request.header("host");
    const std::uint16_t port = boundPort.load();
    if (hostNamesThisServer(host, port, {})) return true;
    return options.openToNetwork && hostNamesThisServer(host, port, machineNames());
}

void WebServer::Core::handleClient(const std::shared_ptr<Connection>& conn, const HttpRequest& request,
                                   const std::string& leftover) {
    const int fd = conn->fd;
    const bool upgrade = (request.path == "/ws/spectrum" || request.path == "/ws/audio") && !request.headers.empty() &&
                         [&] {
                             std::string v = request.header("upgrade");
                             std::transform(v.begin(), v.end(), v.begin(),
                                            [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
                             return v == "websocket";
                         }() && request.headers.count("sec-websocket-key");
    // A page on a foreign name that resolves to this machine (DNS rebinding) passes the
    // Origin-equals-Host rule: the Host itself must name this machine, on every route.
    if (!hostAllowed(request)) {
        reply(fd, "421 Misdirected Request", "text/plain", "Misdirected Request");
    } else if (upgrade && !originMatchesHost(request)) {
        reply(fd, "403 Forbidden", "text/plain", "Forbidden");
    } else if (upgrade) {
        WsFrameReader frames;
        frames.feed(reinterpret_cast<const std::uint8_t*>(leftover.data()), leftover.size());
        if (request.path == "/ws/audio")
            handleAudioWebSocket(conn, request, frames);
        else
            handleSpectrumWebSocket(conn, request, frames);
    } else {
        route(*conn, request);
    }
    finish(*conn);
    conn->done = true;
    wakeAcceptThread();  // to be joined now, not at the next connection
}

std::optional<WebServer::Core::Refusal> WebServer::Core::changeRefused(const HttpRequest& req) const {
    static const char* const posts[] = {"/api/freq", "/api/demod", "/api/mode", "/api/gain",
                                        "/api/span", "/api/scale", "/api/autoscale", "/api/run"};
    const bool known = req.method == "POST" && std::find(std::begin(posts), std::end(posts), req.path) != std::end(posts);
    if (!known) return Refusal{"404 Not Found", "text/plain", "Not Found"};
    // A page elsewhere must not drive the receiver: same origin, and a JSON body that a plain
    // cross-site form cannot send.
    if (!originMatchesHost(req)) return Refusal{"403 Forbidden", "application/json", "{\"error\":\"origin\"}"};
    if (!isJSONContentType(req.header("content-type")))
        return Refusal{"415 Unsupported Media Type", "application/json", "{\"error\":\"content type\"}"};
    return std::nullopt;
}

void WebServer::Core::route(Connection& conn, const HttpRequest& req) {
    const int fd = conn.fd;
    const std::string& path = req.path;
    if (req.method == "GET" && path == "/") return serveHTML(fd);
    if (req.method == "GET" && path == "/api/status") return serveStatus(fd);

    if (const auto refused = changeRefused(req)) return reply(fd, refused->status, refused->type, refused->body);

    const std::string& body = req.body;
    const bool wellFormed = isJSONObject(body);
    auto invalid = [&] { reply(fd, "400 Bad Request", "application/json", controlRefusal(path)); };
    auto accepted = [&] { reply(fd, "200 OK", "application/json", "{\"ok\":true}"); };
    auto number = [&](const char* key, double lo, double hi) -> std::optional<double> {
        if (!wellFormed) return std::nullopt;
        const auto v = parseJSONDouble(body, key);
        if (!v || *v < lo || *v > hi) return std::nullopt;
        return v;
    };
    constexpr double kMaxFrequency = 1e11;  // 100 GHz

    if (path == "/api/freq" || path == "/api/demod") {
        const auto f = wellFormed ? parseJSONDouble(body, "frequency") : std::nullopt;
        if (!f || !checkTuneFrequency(*f)) return invalid();
        const bool centre = path == "/api/freq";
        postChange([f = *f, centre](AppState& s, DisplayEngine*) {
            if (centre)
                s.tuneCentreAndDemod(f);
            else
                s.demodFrequency = f;
            s.tuningMode = TuningMode::demod;
        });
        return accepted();
    }
    if (path == "/api/mode") {
        const auto text = wellFormed ? parseJSONString(body, "mode") : std::nullopt;
        if (!text) return invalid();
        std::string upper = *text;
        std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
        const auto row = std::find_if(kDemodModeTable.begin(), kDemodModeTable.end(), [&](const DemodModeRow& r) { return r.raw == upper; });
        if (row == kDemodModeTable.end()) return invalid();
        postChange([mode = row->value](AppState& s, DisplayEngine*) {
            const double kept = s.demodFrequency.get();
            s.switchDemodMode(mode);
            s.demodFrequency = kept;
        });
        return accepted();
    }
    if (path == "/api/gain") {
        const auto v = number("refLevel", -250, 100);
        if (!v) return invalid();
        postChange([v = static_cast<float>(*v)](AppState& s, DisplayEngine*) { s.spectrumRefLevel = v; });
        return accepted();
    }
    if (path == "/api/span") {
        const auto v = number("span", 0, kMaxFrequency);
        if (!v || *v <= 0) return invalid();
        postChange([v = *v](AppState& s, DisplayEngine*) {
            s.span = std::max(std::min(v, s.sampleRate.get()), 1000.0);
        });
        return accepted();
    }
    if (path == "/api/scale") {
        const auto v = number("scalePerDiv", 0, 1000);
        if (!v || *v <= 0) return invalid();
        postChange([v = static_cast<float>(*v)](AppState& s, DisplayEngine*) { s.spectrumScalePerDiv = v; });
        return accepted();
    }
    if (path == "/api/autoscale") {
        postChange([](AppState& s, DisplayEngine* e) {
            if (e) e->webAutoScale(s);
        });
        return accepted();
    }
    // /api/run is taken on the accept thread: serveRun.
}

void WebServer::Core::serveHTML(int fd) {
    const std::string dir = options.resourceDir.empty() ? WebServer::defaultResourceDir() : options.resourceDir;
    std::ifstream in(dir + "/WebClient.html", std::ios::binary);
    std::ostringstream page;
    if (in && (page << in.rdbuf())) {
        const std::string body = page.str();
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                                 std::to_string(body.size()) +
                                 "\r\nCache-Control: no-cache, no-store\r\nConnection: close\r\n\r\n";
        if (sendAll(fd, head, options.sendTimeout).ok()) sendAll(fd, body, options.sendTimeout);
        return;
    }
    reply(fd, "200 OK", "text/html", kFallbackPage);
}

// Read as the main thread last published it. A change asked for before is read back as set: the
// status waits for the frame that applied it, but not for long, since a main thread busy for a
// while (the VITA-49 listener's first start sets up a ring of 64 M samples) must not turn the
// status into an error: then it reports what is known.
void WebServer::Core::serveStatus(int fd) {
    std::optional<StatusValues> v;
    {
        const std::uint64_t asked = changesQueued.load();
        std::unique_lock lock(statusMutex);
        statusPublished.wait_for(lock, std::chrono::seconds(1),
                                 [&] { return !running.load() || (status ? statusApplied >= asked : asked == 0); });
        v = status;
    }
    if (!v) return reply(fd, "500 Internal Server Error", "application/json", "{\"error\":\"no state\"}");
    v->audioSampleRate = audio->sampleRate();
    reply(fd, "200 OK", "application/json", statusJSON(*v));
}

// ---- WebSocket streams ---------------------------------------------------------------------------

bool WebServer::Core::sendFrame(int fd, std::uint8_t opcode, const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> frame = wsFrameHeader(opcode, size);
    frame.insert(frame.end(), data, data + size);
    // A frame cut short by the time-out is not a written frame: the stream ends.
    return sendAll(fd, std::as_bytes(std::span<const std::uint8_t>(frame)), options.sendTimeout).ok();
}

namespace {
// The selected source's ring while it delivers: the engine's rule, then the display's own hook
// (the one the compute pass reads). Main thread only.
IQRingBuffer* deliveringRing(DisplayEngine& engine, const AppState& s) {
    if (IQRingBuffer* ring = engine.activeRingBuffer(s)) return ring;
    return engine.activeRingBufferHook ? engine.activeRingBufferHook(s) : nullptr;
}

void sendRaw(int fd, const std::uint8_t* data, std::size_t n) {
    sendAll(fd, std::as_bytes(std::span<const std::uint8_t>(data, n)), Millis(500));
}
}  // namespace

// Reads what the browser sent for up to `wait` (just what is there when 0): answers pings and a
// close, and closes on a frame that breaks the protocol without acting on it. False when the
// stream is to end; true when the time is up or the server stops or displaces the stream (the
// caller's loop sees those).
bool WebServer::Core::readBrowser(const Connection& conn, WsFrameReader& frames, Millis wait) {
    const int fd = conn.fd;
    const auto deadline = WebClock::now() + wait;
    std::byte buffer[4096];
    while (true) {
        // Every whole frame is taken before more is read, the ones that came with the upgrade
        // request too: the reader then holds at most a frame begun.
        while (const auto frame = frames.next()) {
            if (frame->opcode == 9) {
                if (!sendFrame(fd, 0xA, frame->payload.data(), frame->payload.size())) return false;
            } else if (frame->opcode == 8) {
                sendRaw(fd, wsCloseReply, sizeof wsCloseReply);
                return false;
            }
            // Pongs and data frames: the streams take no input.
        }
        if (const std::uint16_t code = frames.error()) {
            const std::vector<std::uint8_t> close = wsCloseFrame(code);
            sendRaw(fd, close.data(), close.size());
            logf("WebServer: ⚠️ WebSocket client broke the protocol: closed with status {}", code);
            return false;
        }
        const auto left = std::max(Millis(0), std::chrono::duration_cast<Millis>(deadline - WebClock::now()));
        const IoResult r = recvSome(fd, buffer, left);
        if (!running.load() || conn.displaced.load()) return true;
        if (r.status == IoStatus::timeout) return true;
        if (!r.ok()) return false;  // the browser closed the connection or it broke
        frames.feed(reinterpret_cast<const std::uint8_t*>(buffer), r.bytes);
    }
}

void WebServer::Core::handleSpectrumWebSocket(const std::shared_ptr<Connection>& conn, const HttpRequest& req,
                                              WsFrameReader& frames) {
    const int fd = conn->fd;
    if (!sendAll(fd, wsHandshakeReply(req.header("sec-websocket-key")), options.sendTimeout).ok()) return;
    {
        std::lock_guard lock(wsLock);
        ++spectrumClientCount;
    }
    claim(activeSpectrum, conn);

    const auto formatIt = req.query.find("format");
    const std::string formatText = formatIt == req.query.end() ? "u8" : formatIt->second;
    const std::int64_t width = integerParameter(req, "width", 0);
    const bool wideband = req.query.count("wideband") && req.query.at("wideband") == "1";
    const std::int64_t avg = integerParameter(req, "avg", 1);
    const std::int64_t fps = integerParameter(req, "fps", 2);
    const SpectrumFormat format = spectrumFormatFrom(formatText);
    const SpectrumParameters params = spectrumParameters(width, avg, fps);

    int n = 4096;
    onMain([&](AppState& s, DisplayEngine*) { n = static_cast<int>(std::min<std::int64_t>(s.fftSize.get(), 16384)); });
    FFTProcessor fft(n);
    std::vector<float> samples;
    IQRingBuffer* ring = nullptr;  // touched on the main thread only
    std::optional<std::vector<float>> averaged;
    SpectrumFrameEncoder encoder(format);
    logf("WebServer: Spectrum connected (format={}, width={}, fps={}, wb={}, avg={}, fft={})", spectrumFormatLabel(format),
         params.displayWidth, fps, wideband ? "true" : "false", avg, n);

    while (running.load()) {
        if (conn->displaced.load()) {
            sendRaw(fd, wsCloseDisplaced, sizeof wsCloseDisplaced);
            break;
        }
        // One hop: the header, the ring choice and the newest samples, all on the main thread
        // where connects and disconnects replace the rings.
        SpectrumHeader header;
        WindowType window = WindowType::hann;
        int wantN = 4096;
        std::int64_t got = -1;
        bool ringChanged = false;
        bool haveEngine = false;
        const bool hopped = onMain([&](AppState& s, DisplayEngine* engine) {
            header.centerFrequency = s.centerFrequency.get();
            header.span = s.span.get();
            header.refLevel = s.spectrumRefLevel.get();
            header.scalePerDiv = s.spectrumScalePerDiv.get();
            header.demodFrequency = s.demodFrequency.get();
            header.mode = std::string(rawValue(s.demodMode.get()));
            header.isRunning = s.isRunning.get();
            header.isPaused = s.isPaused.get();
            header.demodLoCut = static_cast<float>(s.demodLoCut.get());
            header.demodHiCut = static_cast<float>(s.demodHiCut.get());
            header.sampleRate = s.sampleRate.get();
            window = s.windowType.get();
            wantN = static_cast<int>(std::min<std::int64_t>(s.fftSize.get(), 16384));
            haveEngine = engine != nullptr;
            {
                std::lock_guard lock(wsLock);
                if (activeSpectrum != conn) return;  // displaced: the cursor is the successor's
            }
            IQRingBuffer* now = engine ? deliveringRing(*engine, s) : nullptr;
            if (now != ring) {
                // The old ring may be gone with its receiver: it is left alone.
                if (now) now->enableWidebandReader();
                ring = now;
                ringChanged = true;
            }
            if (ring && wantN == n) {
                samples.resize(2 * static_cast<std::size_t>(n));
                got = ring->readWideband(n, samples.data());
            }
        });
        if (!hopped) {
            if (!readBrowser(*conn, frames, Millis(100))) break;
            continue;
        }
        if (ringChanged) averaged.reset();
        if (wantN != n) {
            n = wantN;
            averaged.reset();
            continue;
        }
        if (!haveEngine || got != n) {
            if (!readBrowser(*conn, frames, Millis(100))) break;
            continue;
        }
        std::vector<float> spectrum = fft.processIQ(samples.data(), n, window);
        if (params.averagingWeight < 1) {
            const float a = params.averagingWeight;
            if (!averaged || averaged->size() != spectrum.size()) averaged = spectrum;
            for (std::size_t i = 0; i < spectrum.size(); ++i) (*averaged)[i] = (1 - a) * (*averaged)[i] + a * spectrum[i];
            spectrum = *averaged;
        }
        const double spanRatio = header.sampleRate > 0 ? std::min(header.span / header.sampleRate, 1.0) : 0.0;
        const std::vector<float> points = DisplayEngine::decimateToPixels(spectrum, params.displayWidth, spanRatio);
        const std::vector<std::uint8_t> frame = encoder.encode(header, points);
        if (!sendFrame(fd, 2, frame.data(), frame.size())) break;
        if (wideband) {
            const auto overview = overviewFrame(header, DisplayEngine::decimateToPixels(spectrum, params.overviewWidth, 1.0));
            if (!sendFrame(fd, 2, overview.data(), overview.size())) break;
        }
        if (!readBrowser(*conn, frames, Millis(params.cyclePauseMicros / 1000))) break;
    }
    logLine("WebServer: Spectrum WebSocket disconnected");
    bool wasServed = false;
    {
        std::lock_guard lock(wsLock);
        wasServed = activeSpectrum == conn;
        if (wasServed) activeSpectrum.reset();
        --spectrumClientCount;
    }
    if (wasServed && ring) {
        // Only while the ring is still the engine's: a ring that went with its receiver is not touched.
        IQRingBuffer* mine = ring;
        onMain([mine](AppState& s, DisplayEngine* engine) {
            if (engine && deliveringRing(*engine, s) == mine) mine->disableWidebandReader();
        });
    }
}

void WebServer::Core::handleAudioWebSocket(const std::shared_ptr<Connection>& conn, const HttpRequest& req,
                                           WsFrameReader& frames) {
    const int fd = conn->fd;
    if (!sendAll(fd, wsHandshakeReply(req.header("sec-websocket-key")), options.sendTimeout).ok()) return;
    claim(activeAudio, conn);
    if (!conn->displaced.load()) audio->reset();  // the reader's own position: safe while the demodulator writes

    const auto formatIt = req.query.find("format");
    const AudioFormatChoice choice = audioFormatFrom(formatIt == req.query.end() ? "ulaw" : formatIt->second);
    logf("WebServer: Audio WebSocket connected (format={})", choice.label);

    std::unique_ptr<g726_codec, void (*)(g726_codec*)> codec(nullptr, g726_destroy);
    if (choice.format == AudioFormat::g726) {
        codec.reset(g726_create());
        g726_set_rate(codec.get(), choice.bitsPerSample);
        g726_reset(codec.get());
    }
    // False when the frame was not sent whole: the stream ends, as after any other frame.
    auto announce = [&](double rate) {
        const std::string text = audioAnnouncement(rate, choice.label);
        return sendFrame(fd, 1, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    };
    double announced = audio->sampleRate();
    bool streaming = announce(announced);

    std::vector<float> block(1024);
    std::vector<std::int16_t> pcm(1024);
    std::int64_t drops = 0;
    std::vector<std::uint8_t> payload;
    payload.reserve(1 + 4 * 1024);
    while (streaming && running.load()) {
        if (conn->displaced.load()) {
            sendRaw(fd, wsCloseDisplaced, sizeof wsCloseDisplaced);
            break;
        }
        const double rate = audio->sampleRate();
        if (rate != announced) {
            if (!announce(rate)) break;
            announced = rate;
            if (codec) g726_reset(codec.get());
        }
        // The browser is read on every pass, also while audio flows: a close or a ping never
        // waits for the next audio, and a departed browser is let go without any.
        const bool audioWaiting = audio->available() >= 512;
        if (!readBrowser(*conn, frames, audioWaiting ? Millis(0) : Millis(50))) break;
        if (!audioWaiting) continue;
        if (audio->available() > audio->capacity()) {
            // Lapped by the demodulator: what is left is partly overwritten. Jump to the newest
            // audio (only this reader's position moves) and count the drop.
            audio->reset();
            ++drops;
            logf("WebServer: Audio stream fell behind; skipped to the newest audio ({} so far)", drops);
            continue;
        }
        const int n = audio->read(block.data(), 1024);
        if (n <= 0) continue;
        payload.assign(1, choice.frameType);
        if (choice.format == AudioFormat::raw) {
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(block.data());
            payload.insert(payload.end(), bytes, bytes + 4 * n);
        } else if (choice.format == AudioFormat::ulaw) {
            payload.resize(1 + static_cast<std::size_t>(n));
            MuLaw::encode(block.data(), static_cast<std::size_t>(n), payload.data() + 1);
        } else {
            for (int i = 0; i < n; ++i) pcm[static_cast<std::size_t>(i)] = g726Sample(block[static_cast<std::size_t>(i)]);
            payload.resize(3 + (static_cast<std::size_t>(n) * 5 + 7) / 8, 0);
            payload[1] = static_cast<std::uint8_t>(n & 0xFF);
            payload[2] = static_cast<std::uint8_t>(n >> 8);
            const unsigned bits = g726_encode(codec.get(), pcm.data(), static_cast<std::size_t>(n), payload.data() + 3);
            payload.resize(3 + (bits + 7) / 8);
        }
        if (!sendFrame(fd, 2, payload.data(), payload.size())) break;
    }
    logLine("WebServer: Audio WebSocket disconnected");
    release(activeAudio, conn);
}

// ---- Factory -------------------------------------------------------------------------------------

std::function<std::unique_ptr<NetworkServerService>(std::uint16_t)> makeWebServerFactory(DisplayEngine& engine,
                                                                                         AppState& appState,
                                                                                         MainQueue& queue) {
    return [&engine, &appState, &queue](std::uint16_t port) -> std::unique_ptr<NetworkServerService> {
        WebServerOptions options;
        options.port = port;
        options.openToNetwork = appState.servicesOpenToNetwork.get();
        return std::make_unique<WebServer>(&engine, &appState, queue, std::move(options));
    };
}

}  // namespace bm
