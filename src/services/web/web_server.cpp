#include "services/web/web_server.h"

#include "demod/audio_ring_buffer.h"
#include "dsp/fft_processor.h"
#include "dsp/iq_ring_buffer.h"
#include "engine/display_engine.h"
#include "platform/dispatch.h"
#include "platform/log.h"
#include "platform/number_format.h"
#include "platform/socket.h"
#include "platform/tune_frequency.h"
#include "services/g726/g726.h"
#include "services/web/web_protocol.h"
#include "state/app_state.h"

#include <netinet/tcp.h>
#include <sys/socket.h>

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

const char* const kFallbackPage =
    "<html><body style='background:#0a0a1a;color:#e0e0e0;font-family:monospace'><h1>Hollowquest</h1><p>WebClient.html "
    "not found.</p></body></html>";

// A connection's socket, owned (sent on and closed) by its own thread only.
struct Connection {
    std::mutex mutex;
    int fd = -1;  // -1 once the owner has closed it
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
    void close() {
        std::lock_guard lock(mutex);
        Fd(fd).reset();
        fd = -1;
    }
};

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

    mutable std::mutex wsLock;  // guards the three below
    std::shared_ptr<Connection> activeSpectrum, activeAudio;
    std::int64_t spectrumClientCount = 0;

    std::mutex wakeMutex;
    std::condition_variable wake;

    // Sleeps up to `d`; false when the server stopped or `conn` was displaced meanwhile.
    bool pause(Millis d, const Connection* conn = nullptr) {
        std::unique_lock lock(wakeMutex);
        wake.wait_for(lock, d, [&] { return !running.load() || (conn && conn->displaced.load()); });
        return running.load() && !(conn && conn->displaced.load());
    }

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
        queue.post([weak, hop, &work] {
            std::lock_guard lock(hop->mutex);
            if (hop->abandoned) return;  // the waiter left; `work` is gone with it
            if (auto core = weak.lock(); core && core->attached && core->appState) {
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

    // Queues a change for the main thread without waiting.
    void postChange(std::function<void(AppState&, DisplayEngine*)> work) {
        std::weak_ptr<Core> weak = weak_from_this();
        queue.post([weak, work = std::move(work)] {
            if (auto core = weak.lock(); core && core->attached && core->appState) work(*core->appState, core->engine);
        });
    }

    void acceptLoop();
    void reapFinished();
    void handleClient(const std::shared_ptr<Connection>& conn);
    bool readRequest(int fd, HttpRequest& request, std::string& failureStatus);
    void route(int fd, const HttpRequest& request);
    void reply(int fd, std::string_view status, std::string_view type, std::string_view body) {
        sendAll(fd, httpReply(status, type, body), options.sendTimeout);
    }
    void serveHTML(int fd);
    void serveStatus(int fd);
    bool sendFrame(int fd, std::uint8_t opcode, const std::uint8_t* data, std::size_t size);
    void handleSpectrumWebSocket(const std::shared_ptr<Connection>& conn, const HttpRequest& request);
    void handleAudioWebSocket(const std::shared_ptr<Connection>& conn, const HttpRequest& request);
    // Takes the stream slot; the previous holder is flagged and woken (it sends its own close).
    void claim(std::shared_ptr<Connection>& slot, const std::shared_ptr<Connection>& conn) {
        std::shared_ptr<Connection> old;
        {
            std::lock_guard lock(wsLock);
            old = std::exchange(slot, conn);
        }
        if (old && old != conn) {
            old->displaced = true;
            old->shutdownRead();
            std::lock_guard lock(wakeMutex);
            wake.notify_all();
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
    auto listener = TcpListener::listen(address, c.options.port, error, 8);
    if (!listener) {
        logf("WebServer: bind() failed — errno {}", errno);
        return false;
    }
    c.boundPort = listener->port();
    c.listener = std::move(listener);
    c.attached = true;
    c.running = true;
    if (c.engine) c.engine->webAudioRing = c.audio;
    c.acceptThread = std::thread([core = core_] { core->acceptLoop(); });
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
    {
        std::lock_guard lock(c.wakeMutex);
        c.wake.notify_all();
    }
    if (c.acceptThread.joinable()) c.acceptThread.join();
    std::list<Core::Worker> workers;
    {
        std::lock_guard lock(c.threadsMutex);
        workers.swap(c.workers);
    }
    for (auto& w : workers) w.connection->shutdownBoth();
    for (auto& w : workers)
        if (w.thread.joinable()) w.thread.join();
    c.listener.reset();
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

void WebServer::Core::acceptLoop() {
    while (running.load()) {
        Fd fd = listener->accept();
        reapFinished();
        if (!fd) {
            if (!running.load()) break;
            // Out of descriptors and the like: try again shortly, not at full speed.
            pause(options.acceptBackoff);
            continue;
        }
        const int one = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard lock(threadsMutex);
        if (!running.load()) break;
        if (static_cast<int>(workers.size()) >= options.maxConnections) {
            sendAll(fd.get(), httpReply("503 Service Unavailable", "text/plain", "Too many connections"), Millis(200));
            // Read what the client already sent, so the close does not reset the reply away.
            ::shutdown(fd.get(), SHUT_WR);
            std::byte sink[4096];
            for (int i = 0; i < 4 && recvSome(fd.get(), sink, Millis(25)).ok(); ++i) {
            }
            continue;
        }
        auto conn = std::make_shared<Connection>();
        conn->fd = fd.release();
        workers.push_back({std::thread([self = shared_from_this(), conn] { self->handleClient(conn); }), conn});
    }
}

// ---- Requests ------------------------------------------------------------------------------------

bool WebServer::Core::readRequest(int fd, HttpRequest& request, std::string& failure) {
    const auto deadline = std::chrono::steady_clock::now() + options.receiveTimeout;
    auto left = [&] {
        return std::max(Millis(1), std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now()));
    };
    std::string data;
    std::size_t headEnd = std::string::npos;
    std::byte buffer[4096];
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
        if (data.size() > kMaxHeadBytes) {
            failure = "431 Request Header Fields Too Large";
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            failure = data.empty() ? "" : "408 Request Timeout";
            return false;
        }
        const IoResult r = recvSome(fd, buffer, left());
        if (!r.ok()) {
            failure = r.status == IoStatus::timeout && !data.empty() ? "408 Request Timeout" : "";
            return false;
        }
        data.append(reinterpret_cast<const char*>(buffer), r.bytes);
    }
    auto parsed = parseRequestHead(std::string_view(data).substr(0, headEnd));
    if (!parsed) return false;  // closed without a reply
    request = std::move(*parsed);
    if (request.method != "POST") return true;
    const auto length = parseInt(request.header("content-length"));
    if (!length || *length < 1) return true;  // no body
    if (static_cast<std::uint64_t>(*length) > kMaxBodyBytes) {
        failure = "413 Payload Too Large";
        return false;
    }
    std::string body = data.substr(headEnd + 4);
    const auto want = static_cast<std::size_t>(*length);
    if (body.size() < want) {
        std::vector<std::byte> rest;
        const IoResult r = recvExact(fd, rest, want - body.size(), kMaxBodyBytes, left());
        if (r.status == IoStatus::timeout) {
            failure = "408 Request Timeout";
            return false;
        }
        body.append(reinterpret_cast<const char*>(rest.data()), rest.size());
    }
    body.resize(std::min(body.size(), want));
    request.body = std::move(body);
    return true;
}

void WebServer::Core::handleClient(const std::shared_ptr<Connection>& conn) {
    const int fd = conn->fd;
    HttpRequest request;
    std::string failure;
    if (readRequest(fd, request, failure)) {
        const bool upgrade = (request.path == "/ws/spectrum" || request.path == "/ws/audio") &&
                             !request.headers.empty() && [&] {
                                 std::string v = request.header("upgrade");
                                 std::transform(v.begin(), v.end(), v.begin(),
                                                [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
                                 return v == "websocket";
                             }() && request.headers.count("sec-websocket-key");
        if (upgrade && !originMatchesHost(request)) {
            reply(fd, "403 Forbidden", "text/plain", "Forbidden");
        } else if (upgrade && request.path == "/ws/audio") {
            handleAudioWebSocket(conn, request);
        } else if (upgrade) {
            handleSpectrumWebSocket(conn, request);
        } else {
            route(fd, request);
        }
    } else if (!failure.empty()) {
        reply(fd, failure, "text/plain", failure.substr(4));
    }
    conn->close();
    conn->done = true;
}

void WebServer::Core::route(int fd, const HttpRequest& req) {
    const std::string& path = req.path;
    if (req.method == "GET" && path == "/") return serveHTML(fd);
    if (req.method == "GET" && path == "/api/status") return serveStatus(fd);

    static const char* const posts[] = {"/api/freq", "/api/demod", "/api/mode", "/api/gain",
                                        "/api/span", "/api/scale", "/api/autoscale", "/api/run"};
    const bool known = req.method == "POST" && std::find(std::begin(posts), std::end(posts), path) != std::end(posts);
    if (!known) return reply(fd, "404 Not Found", "text/plain", "Not Found");
    // A page elsewhere must not drive the receiver: same origin, and a JSON body that a plain
    // cross-site form cannot send.
    if (!originMatchesHost(req)) return reply(fd, "403 Forbidden", "application/json", "{\"error\":\"origin\"}");
    if (!isJSONContentType(req.header("content-type")))
        return reply(fd, "415 Unsupported Media Type", "application/json", "{\"error\":\"content type\"}");

    const std::string& body = req.body;
    const bool wellFormed = isJSONObject(body);
    auto invalid = [&] { reply(fd, "400 Bad Request", "application/json", "{\"error\":\"invalid\"}"); };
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
            if (centre) s.centerFrequency = f;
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
        postChange([v = *v](AppState& s, DisplayEngine*) { s.span = std::max(std::min(v, s.sampleRate.get()), 1000.0); });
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
    // /api/run
    auto action = wellFormed ? parseJSONString(body, "action") : std::nullopt;
    if (!action) return invalid();
    std::transform(action->begin(), action->end(), action->begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    postChange([a = *action](AppState& s, DisplayEngine* e) {
        if (!e) return;
        if (a == "start") {
            e->webStartSource(s);
            s.isPaused = false;
        } else if (a == "stop") {
            if (s.isRunning.get()) e->webStopSource(s);
        } else if (a == "pause") {
            s.isPaused = !s.isPaused.get();
        }
    });
    accepted();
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

void WebServer::Core::serveStatus(int fd) {
    StatusValues v;
    const bool ok = onMain([&](AppState& s, DisplayEngine*) {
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
    });
    if (!ok) return reply(fd, "500 Internal Server Error", "application/json", "{\"error\":\"no state\"}");
    v.audioSampleRate = audio->sampleRate();
    reply(fd, "200 OK", "application/json", statusJSON(v));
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

void WebServer::Core::handleSpectrumWebSocket(const std::shared_ptr<Connection>& conn, const HttpRequest& req) {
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

    std::uint8_t input[256];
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
            if (!pause(Millis(100), conn.get())) continue;
            continue;
        }
        if (ringChanged) averaged.reset();
        if (wantN != n) {
            n = wantN;
            averaged.reset();
            continue;
        }
        if (!haveEngine || got != n) {
            pause(Millis(100), conn.get());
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
        if (!pause(Millis(params.cyclePauseMicros / 1000), conn.get())) continue;
        // Browser input, without waiting.
        const ssize_t r = ::recv(fd, input, sizeof input, MSG_DONTWAIT);
        if (r == 0) break;
        if (r < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            break;
        }
        if (r == 1) continue;
        const BrowserInput in = scanBrowserFrames(input, static_cast<std::size_t>(r));
        for (int i = 0; i < in.pings; ++i) sendRaw(fd, wsPong, sizeof wsPong);
        if (in.closeSeen) {
            sendRaw(fd, wsCloseReply, sizeof wsCloseReply);
            break;
        }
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

void WebServer::Core::handleAudioWebSocket(const std::shared_ptr<Connection>& conn, const HttpRequest& req) {
    const int fd = conn->fd;
    if (!sendAll(fd, wsHandshakeReply(req.header("sec-websocket-key")), options.sendTimeout).ok()) return;
    claim(activeAudio, conn);
    audio->reset();  // the reader's own position: safe while the demodulator writes

    const auto formatIt = req.query.find("format");
    const AudioFormatChoice choice = audioFormatFrom(formatIt == req.query.end() ? "ulaw" : formatIt->second);
    logf("WebServer: Audio WebSocket connected (format={})", choice.label);

    std::unique_ptr<g726_codec, void (*)(g726_codec*)> codec(nullptr, g726_destroy);
    if (choice.format == AudioFormat::g726) {
        codec.reset(g726_create());
        g726_set_rate(codec.get(), choice.bitsPerSample);
        g726_reset(codec.get());
    }
    auto announce = [&](double rate) {
        const std::string text = audioAnnouncement(rate, choice.label);
        sendFrame(fd, 1, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    };
    double announced = audio->sampleRate();
    announce(announced);

    std::vector<float> block(1024);
    std::vector<std::int16_t> pcm(1024);
    std::int64_t drops = 0;
    std::vector<std::uint8_t> payload;
    payload.reserve(1 + 4 * 1024);
    while (running.load()) {
        if (conn->displaced.load()) {
            sendRaw(fd, wsCloseDisplaced, sizeof wsCloseDisplaced);
            break;
        }
        const double rate = audio->sampleRate();
        if (rate != announced) {
            announce(rate);
            announced = rate;
            if (codec) g726_reset(codec.get());
        }
        if (audio->available() > audio->capacity()) {
            // Lapped by the demodulator: what is left is partly overwritten. Jump to the newest
            // audio (only this reader's position moves) and count the drop.
            audio->reset();
            ++drops;
            logf("WebServer: Audio stream fell behind; skipped to the newest audio ({} so far)", drops);
            continue;
        }
        if (audio->available() < 512) {
            pause(Millis(50), conn.get());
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
