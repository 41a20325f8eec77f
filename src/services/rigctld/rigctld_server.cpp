/*
 * Serves a line-based, rigctld-style TCP protocol through which other programs read and tune the
 * receiver. One accept thread takes connections and joins clients that have ended; each client has
 * its own thread, which cuts its input into lines and hands them to processCommand. Replies come
 * from a snapshot of AppState, while changes travel through post as main-queue tasks. The expected
 * result is written to the snapshot before the task is queued, so a client reads back what it has
 * just set. At most one client at a time owns the satellite pass, known by its socket descriptor.
 */
#include "services/rigctld/rigctld_server.h"

#include "platform/log.h"
#include "platform/number_format.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "platform/throttled_log.h"
#include "platform/tune_frequency.h"
#include "state/app_state.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

namespace bm {

namespace {

constexpr double kMaxOffsetHz = 1e7;
// Applies to the rate of "\sat_dl"; setFrequency compares its own computed rate with a separate
// literal of the same size, so change both together.
constexpr double kMaxRateHzPerSec = 100000;

// Up to four tokens: three separated by runs of spaces, then the rest after one space.
std::size_t tokenize(std::string_view line, std::string* out) {
    // "\sat_dl 145800000 -1200 35.5" gives four tokens. With "35.5 x" at the end the fourth is
    // "35.5 x", and with two spaces before it the fourth begins with a space. `out` needs room for
    // four strings.
    std::size_t count = 0, i = 0;
    while (count < 3) {
        while (i < line.size() && line[i] == ' ') ++i;
        if (i >= line.size()) return count;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ') ++i;
        out[count++] = std::string(line.substr(start, i - start));
    }
    if (i < line.size()) {
        ++i;
        if (i < line.size()) out[count++] = std::string(line.substr(i));
    }
    return count;
}

std::string frequencyReply(double v) {
    // The limit lies just under the largest 64-bit integer (about 9.22e18): casting a larger
    // value, an infinity or NaN would be undefined. The cast cuts the fraction off, so 145800000.9
    // is sent as 145800000.
    if (!std::isfinite(v) || std::fabs(v) >= 9.2e18) return "RPRT -1\n";
    return std::to_string(static_cast<std::int64_t>(v)) + "\n";
}

// The rate of "\sat_dl". Missing, or text that is no number at all (a further word, a second
// space before it), is 0 as the protocol has it; a number no pass can have (infinite, NaN,
// beyond ±100 kHz/s) refuses the command rather than being taken as 0.
std::optional<double> downlinkRate(const std::string* tok, std::size_t count) {
    if (count < 4) return 0.0;
    const std::string& text = tok[3];
    if (const auto rate = parseDouble(text, -kMaxRateHzPerSec, kMaxRateHzPerSec)) return rate;
    // from_chars takes a minus sign but no leading plus, so the plus is removed first.
    const std::string_view digits = text.starts_with('+') ? std::string_view(text).substr(1) : std::string_view(text);
    double v = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    const bool number = !digits.empty() && end == digits.data() + digits.size();
    // Written as a negated "<=" so that NaN, for which each comparison is false, is refused too.
    // "250000" is refused here, "1e400" by the out-of-range error, while "abc" falls through to 0.
    if (number && (ec == std::errc::result_out_of_range || (ec == std::errc() && !(std::fabs(v) <= kMaxRateHzPerSec))))
        return std::nullopt;
    return 0.0;
}

double systemSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Callers hold writeLock_. `valid` is set last, and until then commands that need the state answer
// with fixed defaults or an error.
void RigctldSnapshot::store(const AppState& s) {
    resetOnConnect = s.rigctldResetOnConnect.get();
    satProtoArmed = s.satProtoArmed.get();
    iqTune = s.rigctldIQTune.get();
    dopplerBaseFrequency = s.dopplerBaseFrequency.get();
    dopplerOffsetHz = s.dopplerOffsetHz.get();
    demodFrequency = s.demodFrequency.get();
    demodMode = s.demodMode.get();
    demodLoCut = s.demodLoCut.get();
    demodHiCut = s.demodHiCut.get();
    centerFrequency = s.centerFrequency.get();
    minCenterFrequency = s.minCenterFrequency();
    sampleRate = s.sampleRate.get();
    span = s.span.get();
    valid = true;
}

void RigctldSnapshot::publish(const AppState& s) {
    std::lock_guard lock(writeLock_);
    // AppState does not hold a queued change yet: its old values would hide the expected ones.
    if (waiting_ == 0) store(s);
}

// Called before the matching task is queued; each call must be balanced by one applied(), or
// waiting_ never returns to 0 and publish stops refreshing the snapshot.
void RigctldSnapshot::expect(const Expectation& values) {
    std::lock_guard lock(writeLock_);
    ++waiting_;
    if (values) values(*this);
}

void RigctldSnapshot::applied(const AppState& s) {
    std::lock_guard lock(writeLock_);
    if (waiting_ > 0) --waiting_;
    // With two tunings queued, to 145 MHz and then 146 MHz, the first to finish leaves waiting_ at
    // 1, so the snapshot keeps 146 MHz. AppState is copied again only after the second.
    if (waiting_ == 0) store(s);
}

// Fills in the time source, queue and clock that the caller left unset, so the rest of the code
// uses them without a null check. appState may stay null and is tested where it is needed.
RigctldServer::RigctldServer(RigctldOptions options) : options_(std::move(options)) {
    if (!options_.wallSeconds) options_.wallSeconds = systemSeconds;
    if (!options_.queue) options_.queue = &MainQueue::shared();
    if (!options_.clock) options_.clock = &Clock::real();
}

RigctldServer::~RigctldServer() { stop(); }

bool RigctldServer::start() {
    if (running_) return true;
    stopped_ = false;
    std::string error;
    auto listener = TcpListener::listen(options_.bindAddress, options_.port, error);
    if (!listener) {
        logf("RigctldServer: bind() failed on port {}: errno {}", options_.port, errno);
        if (!error.empty()) logf("RigctldServer: {}", error);
        return false;
    }
    // The eventfd is the accept thread's wake-up call, written by ending clients and by stop.
    // Being non-blocking, a read with nothing counted returns at once.
    Fd ended(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!ended) {
        logf("RigctldServer: eventfd() failed: errno {}", errno);
        return false;
    }
    clientEnded_ = std::move(ended);
    listener_ = std::move(*listener);
    boundPort_ = listener_->port();
    // Accepted only when poll says a connection waits; one that went away meanwhile must not block.
    ::fcntl(listener_->fd(), F_SETFL, ::fcntl(listener_->fd(), F_GETFL) | O_NONBLOCK);
    // Must be set before the thread starts, since acceptLoop runs only while it is true; a failed
    // start takes it back below.
    running_ = true;
    std::optional<std::thread> accept = tryStartThread([this] { acceptLoop(); });
    if (!accept) {
        running_ = false;
        listener_.reset();
        clientEnded_.reset();
        logLine("RigctldServer: accept thread could not start");
        return false;
    }
    acceptThread_ = std::move(*accept);
    logf("RigctldServer: Listening on port {}", boundPort_);
    if (options_.bindAddress.s_addr != htonl(INADDR_LOOPBACK))
        logf("RigctldServer: ⚠️ open to the network on {}:{} — any host that reaches it can retune the receiver",
             formatIPv4(options_.bindAddress), boundPort_);
    return true;
}

void RigctldServer::stop() {
    // The exchange lets just one caller do the teardown, and makes stop harmless before start or
    // when repeated. It must not run on the accept thread or a client thread, which would then
    // join itself.
    if (!running_.exchange(false)) return;
    stopped_ = true;
    if (listener_) listener_->stop();
    signalClientEnded();  // wakes the accept thread's poll
    // The accept thread is joined first: it alone adds clients, so the list taken below is final.
    if (acceptThread_.joinable()) acceptThread_.join();
    std::list<std::unique_ptr<Client>> clients;
    {
        std::lock_guard lock(clientsLock_);
        // Taken out under the lock but joined outside it.
        clients.swap(clients_);
    }
    // All sockets are shut down before the first join, so the threads end side by side instead of
    // one after another.
    for (auto& c : clients) c->fd.shutdown();
    for (auto& c : clients)
        if (c->thread.joinable()) c->thread.join();
    clients.clear();
    listener_.reset();
    // Released only now because each client thread writes to this descriptor as its last step.
    clientEnded_.reset();
    logLine("RigctldServer: Stopped");
}

std::optional<Clock::TimePoint> RigctldServer::lastCommandTime() const {
    // A negative count means that no command has come yet.
    const auto ns = lastCommandNs_.load();
    if (ns < 0) return std::nullopt;
    return Clock::TimePoint(std::chrono::duration_cast<Clock::Duration>(std::chrono::nanoseconds(ns)));
}

void RigctldServer::post(Task task, const RigctldSnapshot::Expectation& expected) {
    AppState* state = options_.appState;
    if (!state) return;
    // Comes before the task is queued. Were the task to finish first, applied() would find
    // waiting_ at 0, and the later increment would never be undone.
    snapshot_.expect(expected);
    // Counted as applied once it has run, or when a queue drops it unrun.
    std::shared_ptr<void> ticket(nullptr, [snapshot = sharedSnapshot_, state](void*) { snapshot->applied(*state); });
    options_.queue->post([task = std::move(task), ticket]() mutable {
        task();
        // Gives up the task's copy as soon as the change is made, without waiting for the queue to
        // destroy the closure.
        ticket.reset();
    });
}

// Runs on the accept thread. Finished clients are moved out under the lock and joined after it is
// released, and their sockets close when the local list is destroyed.
void RigctldServer::reapFinishedClients() {
    std::list<std::unique_ptr<Client>> finished;
    {
        std::lock_guard lock(clientsLock_);
        for (auto it = clients_.begin(); it != clients_.end();) {
            if ((*it)->done) {
                finished.push_back(std::move(*it));
                it = clients_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& c : finished)
        if (c->thread.joinable()) c->thread.join();
}

void RigctldServer::signalClientEnded() {
    const std::uint64_t one = 1;
    // An eventfd adds up what is written, so several clients ending close together may cause a
    // single wake-up; reapFinishedClients therefore looks through the whole list.
    [[maybe_unused]] const ssize_t n = ::write(clientEnded_.get(), &one, sizeof one);
}

void RigctldServer::acceptLoop() {
    setCurrentThreadName("RigctldAccept");
    while (running_) {
        // The listener and the clients' ends: a client that leaves is closed when it leaves, so
        // its socket and thread are not kept until someone else connects.
        pollfd watched[2] = {{listener_->fd(), POLLIN, 0}, {clientEnded_.get(), POLLIN, 0}};
        // An interrupted poll passes on with both revents still 0, so that round does nothing and
        // polls again.
        if (::poll(watched, 2, -1) < 0 && errno != EINTR) {
            logf("RigctldServer: poll() failed: errno {}", errno);
            std::this_thread::sleep_for(options_.acceptBackoff);
            continue;
        }
        // After stop's wake-up the remaining clients are left in the list for stop to join.
        if (!running_) return;
        if (watched[1].revents & POLLIN) {
            std::uint64_t ended = 0;
            // The counter is cleared before the list is searched. In the other order, a client
            // ending between the two steps would lose its signal and stay unjoined until the next
            // one.
            [[maybe_unused]] const ssize_t n = ::read(clientEnded_.get(), &ended, sizeof ended);
            reapFinishedClients();
        }
        // Error flags count as well as POLLIN: accept then reports the failure, and its back-off
        // keeps the loop from spinning.
        if (watched[0].revents != 0) acceptOne();
    }
}

void RigctldServer::acceptOne() {
    Fd fd = listener_->accept();
    if (!fd) {
        if (!running_ || errno == EAGAIN || errno == EWOULDBLOCK) return;
        logf("RigctldServer: accept() failed: errno {}", errno);
        // EMFILE and the like pass; try again shortly instead of giving up for good.
        const auto until = std::chrono::steady_clock::now() + options_.acceptBackoff;
        // Sleeps in slices of 10 ms so that stop need not wait out the whole back-off.
        while (running_ && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return;
    }
    // The count drops as a client's thread ends, so a slot is free as soon as its client left.
    if (const auto connected = clientCount_.load(); connected >= static_cast<std::int64_t>(options_.maxClients)) {
        // A client that reconnects in a loop must not flood the log.
        logThrottled(refusals_, fmt::format("RigctldServer: client refused ({} already connected)", connected));
        return;
    }
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const auto count = ++clientCount_;
    logf("RigctldServer: Client connected ({} active)", count);
    // Done before the client's thread exists, so that its first command already meets the cleared
    // state.
    if (snapshot_.valid && snapshot_.resetOnConnect) {
        resetTuneState();
        resetSatProto();
        if (options_.postDopplerZero) {
            options_.postDopplerZero();
            // Queued behind the engine's zeroing on the same main queue: the new client reads
            // the cleared base at once, and the values again once the zeroing has run.
            post([] {}, [](RigctldSnapshot& s) {
                s.dopplerBaseFrequency = 0.0;
                s.dopplerOffsetHz = 0.0;
            });
        }
        logLine("RigctldServer: Doppler state reset on connect");
    }
    auto client = std::make_unique<Client>();
    client->fd = std::move(fd);
    // The Client lives on the heap, so this pointer stays good when its unique_ptr moves into the
    // list.
    Client* raw = client.get();
    std::lock_guard lock(clientsLock_);
    if (!running_) {
        --clientCount_;
        return;
    }
    std::optional<std::thread> thread = tryStartThread([this, raw] { handleClient(*raw); });
    if (!thread) {
        --clientCount_;
        logLine("RigctldServer: client thread could not start");
        return;
    }
    // The client may already have ended here. That does no harm, because joining is done by this
    // same thread later or by stop after this thread has finished.
    raw->thread = std::move(*thread);
    clients_.push_back(std::move(client));
}

void RigctldServer::handleClient(Client& client) {
    setCurrentThreadName("RigctldClient");
    const int fd = client.fd.get();
    std::string buffer;
    std::byte chunk[1024];
    auto idle = std::chrono::steady_clock::now();
    bool open = true;
    while (open && running_) {
        // The short timeout is what lets a silent connection notice stop and its idle limit.
        const IoResult r = recvSome(fd, chunk, std::chrono::milliseconds(250));
        if (r.status == IoStatus::timeout) {
            if (std::chrono::steady_clock::now() - idle > options_.idleTimeout) {
                logf("RigctldServer: fd {} idle too long, closing", fd);
                break;
            }
            continue;
        }
        if (!r.ok() || r.bytes == 0) break;
        // Received bytes restart the idle time even if they do not complete a line.
        idle = std::chrono::steady_clock::now();
        buffer.append(reinterpret_cast<const char*>(chunk), r.bytes);
        std::size_t lf;
        // TCP keeps no line borders: "f\nm\n" in one chunk is answered as two commands in order,
        // and half a line stays in the buffer until the rest comes.
        while (open && (lf = buffer.find('\n')) != std::string::npos) {
            std::string raw = buffer.substr(0, lf);
            buffer.erase(0, lf + 1);
            if (!running_) {
                open = false;
                break;
            }
            // A line that cannot be decoded is answered as a line without a command (the
            // client waits for a reply); a blank line gets none.
            const bool decodable = validUtf8(raw);
            const std::string_view line = decodable ? trim(raw) : std::string_view{};
            if (decodable && line.empty()) continue;
            const std::string_view first = line.substr(0, line.find(' '));
            if (first == "q" || first == "Q" || first == "\\quit") {
                open = false;
                break;
            }
            // An undecodable line arrives here empty, has no tokens and so gets "RPRT -1". An
            // empty reply means that the server is stopping, and nothing is sent.
            const std::string reply = processCommand(line, fd);
            if (!reply.empty() && !sendAll(fd, reply, std::chrono::seconds(2)).ok()) {
                // Cut short: nothing may follow a torn reply, and a reset tells the client so.
                resetConnection(fd);
                open = false;
                break;
            }
        }
        // Whole lines have been removed by now, so this measures just the unfinished one.
        if (open && buffer.size() > maxLineBytes) {
            logf("RigctldServer: fd {} sent a line over {} bytes, closing", fd, maxLineBytes);
            break;
        }
    }
    // Must happen while the socket is still open: once it is closed, the system may give the same
    // number to a new client, which would then pass for the owner.
    disarmSatProtoIfOwner(fd, "disconnect");
    const auto count = --clientCount_;
    logf("RigctldServer: Client disconnected ({} active)", count);
    // The peer sees the end now; the accept thread joins this thread and closes the socket.
    ::shutdown(fd, SHUT_RDWR);
    // Set before the signal, since the accept thread looks for this flag when it wakes.
    client.done = true;
    signalClientEnded();
}

// Zeros mean "no earlier frequency", so the next setFrequency computes no rate from values sent
// before the reset.
void RigctldServer::resetTuneState() {
    std::lock_guard lock(tuneLock_);
    lastIQTuneFreq_ = 0;
    lastIQTuneTime_ = 0;
}

int RigctldServer::satProtoOwner() const {
    std::lock_guard lock(satProtoLock_);
    return satProtoArmingFd_;
}

bool RigctldServer::armSatProto(int fd, const std::string& name) {
    {
        // Another client's pass is not taken over: it ends by its LOS, disconnect or a reset.
        std::lock_guard lock(satProtoLock_);
        // -1 means unowned. The owner may arm again under a new name, which replaces its running
        // pass.
        if (satProtoArmingFd_ != -1 && satProtoArmingFd_ != fd) return false;
        satProtoArmingFd_ = fd;
    }
    AppState* state = options_.appState;
    if (!state) return true;
    post([state, name] {
        // Compared inside the task because the name in AppState belongs to the main thread.
        if (state->satProtoArmed.get() && state->satProtoBirdName.get() != name)
            logLine("RigctldServer: SAT_PROTO implicit LOS for " + sanitizeForLog(state->satProtoBirdName.get()));
        state->satProtoArmed = true;
        state->satProtoBirdName = name;
        state->dopplerSource = DopplerSource::rigctld;
        state->dopplerEnabled = true;
    }, [](RigctldSnapshot& s) { s.satProtoArmed = true; });
    return true;
}

void RigctldServer::disarmSatProtoIfOwner(int fd, const std::string& reason) {
    {
        std::lock_guard lock(satProtoLock_);
        // Does nothing for a client that is not the owner, so it can be called on each disconnect.
        // The test for -1 keeps an invalid descriptor from matching the "unowned" mark.
        if (satProtoArmingFd_ != fd || fd == -1) return;
        satProtoArmingFd_ = -1;
    }
    logf("RigctldServer: SAT_PROTO disarmed by fd {} ({})", fd, reason);
    postDisarmTask();
}

// Ends the pass whoever owns it. setFrequency uses this, so a plain set-frequency command from one
// client also ends another client's pass.
void RigctldServer::disarmSatProtoForce(const std::string& reason) {
    {
        std::lock_guard lock(satProtoLock_);
        if (satProtoArmingFd_ == -1) return;
        satProtoArmingFd_ = -1;
    }
    logf("RigctldServer: SAT_PROTO force-disarmed ({})", reason);
    postDisarmTask();
}

void RigctldServer::postDisarmTask() {
    AppState* state = options_.appState;
    if (!state) return;
    // The callback is copied into the task, which therefore needs nothing from the server when it
    // runs. The base frequency is left as it is; only offset, rate and source are cleared.
    post([state, resetPhase = options_.resetDopplerPhase] {
        state->satProtoArmed = false;
        state->satProtoBirdName = std::string();
        state->dopplerOffsetHz = 0.0;
        state->dopplerRateHzPerSec = 0.0;
        state->dopplerEnabled = false;
        state->dopplerSource = DopplerSource::off;
        if (resetPhase) resetPhase();
    }, [](RigctldSnapshot& s) {
        s.satProtoArmed = false;
        s.dopplerOffsetHz = 0.0;
    });
}

// Several names share a mode, so what is read back can differ from what was set: PKTUSB returns as
// USB and CWR as CW. Letter case is ignored, for ASCII letters only.
std::optional<DemodMode> RigctldServer::mapHamlibToDemod(std::string_view name) {
    std::string up(name);
    for (char& c : up) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    if (up == "USB" || up == "PKTUSB") return DemodMode::usb;
    if (up == "LSB" || up == "PKTLSB") return DemodMode::lsb;
    if (up == "AM") return DemodMode::am;
    if (up == "FM" || up == "PKTFM") return DemodMode::nfm;
    if (up == "WFM") return DemodMode::wfm;
    if (up == "SAM" || up == "AMS") return DemodMode::sam;
    if (up == "CW" || up == "CWR") return DemodMode::cw;
    return std::nullopt;
}

const char* RigctldServer::hamlibModeName(DemodMode mode) {
    // Has no default, so the compiler can warn when a new mode is not listed. `off` has no name of
    // its own here and is reported as USB.
    switch (mode) {
    case DemodMode::am: return "AM";
    case DemodMode::lsb: return "LSB";
    case DemodMode::cw: return "CW";
    case DemodMode::nfm: return "FM";
    case DemodMode::wfm: return "WFM";
    case DemodMode::sam: return "SAM";
    case DemodMode::off:
    case DemodMode::usb: break;
    }
    return "USB";
}

const std::string& RigctldServer::dumpState() {
    // Built once, even if several client threads ask for it at the same moment.
    static const std::string block =
        "0\n2\n2\n"
        "0.000000 6000000000.000000 0x1ff -1 -1 0x10000003 0x3\n"
        "0 0 0 0 0 0 0\n0 0 0 0 0 0 0\n"
        "0x1ff 1\n0 0\n0x1ff 100\n0x1ff 15000\n0 0\n"
        "0\n0\n0\n0\n0\n0\n0\n0\n0\n0\n0\n0\n";
    return block;
}

std::string RigctldServer::sanitizeForLog(std::string_view text) {
    std::string out;
    for (char c : text.substr(0, 64)) {
        // Without the unsigned cast, bytes of non-ASCII characters could be negative and be
        // replaced as control characters.
        const auto u = static_cast<unsigned char>(c);
        out += (u < 0x20 || u == 0x7F) ? '?' : c;
    }
    return out;
}

namespace {
// What AppState::tuneCentreAndDemod will set, foreseen for the replies until it has.
void expectTune(RigctldSnapshot& s, double f) {
    // Has to follow tuneCentreAndDemod in step, or replies would change once the task has run.
    // With a span of 1 MHz, a centre that ends up 400 kHz from f leaves the demodulator at f; at
    // 600 kHz it goes to the centre.
    const double c = AppState::allowedCenterFrequency(f, s.minCenterFrequency);
    s.centerFrequency = c;
    s.demodFrequency = std::fabs(f - c) <= s.span / 2 ? f : c;
}
}  // namespace

std::string RigctldServer::setFrequency(double f) {
    AppState* state = options_.appState;
    if (!state || !snapshot_.valid) return "RPRT -1\n";
    // Without IQ tuning the frequency is simply tuned. With it, f is split into a base, where the
    // centre sits, and a Doppler offset, so small steps need no retuning.
    if (!snapshot_.iqTune) {
        if (snapshot_.satProtoArmed) disarmSatProtoForce("legacy \\set_freq");
        post([state, f] {
            state->tuneCentreAndDemod(f);
            state->tuningMode = TuningMode::demod;
        }, [f](RigctldSnapshot& s) { expectTune(s, f); });
        return "RPRT 0\n";
    }
    const double base = snapshot_.dopplerBaseFrequency, centre = snapshot_.centerFrequency,
                 sampleRate = snapshot_.sampleRate;
    // At 2.4 MS/s this is 960 kHz to either side, inside the 1.2 MHz that the sampled band reaches
    // from its centre.
    const double threshold = sampleRate > 0 ? 0.4 * sampleRate : 1'000'000.0;
    const bool retune = base == 0 || std::fabs(f - base) > threshold || std::fabs(f - centre) > threshold;
    // The centre moves to the nearest kHz; below 500 Hz that is 0 Hz, which no receiver tunes to.
    const double b = std::round(f / 1000.0) * 1000.0;
    // Checked before the pass is disarmed or the tuning history touched, so a refused frequency
    // changes nothing.
    if (retune && !checkTuneFrequency(b)) return "RPRT -1\n";
    if (snapshot_.satProtoArmed) disarmSatProtoForce("legacy \\set_freq");
    const double now = options_.wallSeconds();
    double rate = 0;
    {
        std::lock_guard lock(tuneLock_);
        if (lastIQTuneTime_ > 0 && lastIQTuneFreq_ > 0) {
            const double dt = now - lastIQTuneTime_;
            // From 145801200 to 145801150 in one second gives -50 Hz/s. Commands too close
            // together, too far apart, or with the clock set back give 0, and so does a jump too
            // large to be a drift.
            if (dt > 0.01 && dt < 2.0) {
                const double r = (f - lastIQTuneFreq_) / dt;
                rate = std::fabs(r) <= 100000.0 ? r : 0.0;
            }
        }
        // Remembered on a retune too, though that posts a rate of 0, so the following command can
        // already give a rate.
        lastIQTuneFreq_ = f;
        lastIQTuneTime_ = now;
    }
    if (retune) {
        post([state, f, b] {
            state->tuneCentreAndDemod(b);
            state->dopplerBaseFrequency = b;
            // Base plus offset is f again: 145800600 gives base 145801000 and offset -400, and
            // get_freq reports 145800600.
            state->dopplerOffsetHz = f - b;
            state->dopplerRateHzPerSec = 0.0;
            state->dopplerSource = DopplerSource::rigctld;
            state->dopplerEnabled = true;
            state->tuningMode = TuningMode::center;
        }, [f, b](RigctldSnapshot& s) {
            expectTune(s, b);
            s.dopplerBaseFrequency = b;
            s.dopplerOffsetHz = f - b;
        });
    } else {
        post([state, offset = f - base, rate] {
            state->dopplerOffsetHz = offset;
            state->dopplerRateHzPerSec = rate;
        }, [offset = f - base](RigctldSnapshot& s) { s.dopplerOffsetHz = offset; });
    }
    return "RPRT 0\n";
}

std::string RigctldServer::satDownlink(const std::string* tok, std::size_t count, int fd) {
    AppState* state = options_.appState;
    if (!state) return "RPRT -1\n";
    // Ownership is settled before the arguments are looked at, so a client that does not own the
    // pass gets the ownership code even for a malformed line.
    const int owner = satProtoOwner();
    if (owner == -1) return "RPRT -11\n";
    if (owner != fd) return "RPRT -9\n";
    if (count < 3) return "RPRT -1\n";
    const auto dl = parseTuneFrequency(tok[1]);
    const auto offset = parseDouble(tok[2], -kMaxOffsetHz, kMaxOffsetHz);
    const auto rate = downlinkRate(tok, count);
    if (!dl || !offset || !rate) return "RPRT -1\n";
    post([state, dl = *dl, offset = *offset, rate = *rate] {
        // A client repeats the command with the same downlink throughout a pass. The centre is
        // tuned only when the downlink moves by more than 0.5 Hz; otherwise just offset and rate
        // change.
        if (std::fabs(state->dopplerBaseFrequency.get() - dl) > 0.5) {
            state->tuneCentreAndDemod(dl);
            state->dopplerBaseFrequency = dl;
            state->tuningMode = TuningMode::center;
        }
        state->dopplerOffsetHz = offset;
        state->dopplerRateHzPerSec = rate;
        state->dopplerSource = DopplerSource::rigctld;
        state->dopplerEnabled = true;
    }, [dl = *dl, offset = *offset](RigctldSnapshot& s) {
        // The same test on the snapshot, which already contains changes still queued. The rate is
        // missing here because the snapshot does not keep one.
        if (std::fabs(s.dopplerBaseFrequency - dl) > 0.5) {
            expectTune(s, dl);
            s.dopplerBaseFrequency = dl;
        }
        s.dopplerOffsetHz = offset;
    });
    return "RPRT 0\n";
}

std::string RigctldServer::processCommand(std::string_view line, int fd) {
    if (stopped_) return {};
    // Noted before the line is parsed, so unknown and malformed commands count as activity too.
    lastCommandNs_ = std::chrono::duration_cast<std::chrono::nanoseconds>(options_.clock->now().time_since_epoch()).count();
    std::string tok[4];
    const std::size_t count = tokenize(line, tok);
    if (count == 0) return "RPRT -1\n";
    const std::string& cmd = tok[0];
    const bool haveState = options_.appState && snapshot_.valid;

    if (cmd == "f" || cmd == "\\get_freq") {
        if (!haveState) return "0\n";
        const double base = snapshot_.dopplerBaseFrequency;
        // With base 145800000 and offset -1200 the reply is 145798800, the frequency last asked
        // for and not the centre. A base of 0 means none is set, and the demodulator's frequency
        // is sent.
        if ((snapshot_.satProtoArmed || snapshot_.iqTune) && base > 0)
            return frequencyReply(base + snapshot_.dopplerOffsetHz);
        return frequencyReply(snapshot_.demodFrequency);
    }
    if (cmd == "F" || cmd == "\\set_freq") {
        const auto f = count > 1 ? parseTuneFrequency(tok[1]) : std::nullopt;
        if (!f) return "RPRT -1\n";
        return setFrequency(*f);
    }
    if (cmd == "m" || cmd == "\\get_mode") {
        if (!haveState) return "USB\n2950\n";
        // The absolute value keeps the width positive whichever way round the cuts are; the cap
        // keeps the cast within range.
        const double width = std::fabs(snapshot_.demodHiCut - snapshot_.demodLoCut);
        return std::string(hamlibModeName(snapshot_.demodMode)) + "\n" +
               std::to_string(std::isfinite(width) ? static_cast<std::int64_t>(std::min(width, 1e12)) : 0) + "\n";
    }
    if (cmd == "M" || cmd == "\\set_mode") {
        // A passband after the mode is accepted but not used: "M USB 2400" changes only the mode.
        if (count < 2) return "RPRT -1\n";
        const auto mode = mapHamlibToDemod(tok[1]);
        AppState* state = options_.appState;
        if (!mode || !state) return "RPRT -1\n";
        post([state, mode = *mode] {
            // Put back after the switch, so a mode change leaves the frequency that the client
            // set, whatever the switch does to it.
            const double keep = state->demodFrequency.get();
            state->switchDemodMode(mode);
            state->demodFrequency = keep;
        }, [mode = *mode](RigctldSnapshot& s) { s.demodMode = mode; });
        return "RPRT 0\n";
    }
    if (cmd == "v" || cmd == "\\get_vfo") return "VFOA\n";
    // Accepted without effect, as get_vfo reports the one fixed name.
    if (cmd == "V" || cmd == "\\set_vfo") return "RPRT 0\n";
    if (cmd == "s" || cmd == "\\get_split_vfo") return "0\nVFOA\n";
    if (cmd == "i" || cmd == "\\get_split_freq") return haveState ? frequencyReply(snapshot_.demodFrequency) : "0\n";
    if (cmd == "\\dump_state") return dumpState();
    // Hamlib 4.5 clients ask this before every mode change and skip the change on any other answer.
    if (cmd == "\\get_lock_mode") return "0\n";
    if (cmd == "\\sat_caps")
        return "SAT_PROTO=1\nNAME=Brindlemoor\nVERSION=" + options_.version + "\nDL=true\nUL=false\nEND\nRPRT 0\n";
    if (cmd == "\\sat_aos") {
        // Only the first word becomes the name: "\sat_aos AO 91" arms "AO".
        if (count < 2) return "RPRT -1\n";
        if (armSatProto(fd, tok[1])) return "RPRT 0\n";
        logf("RigctldServer: SAT_PROTO \\sat_aos for {} from fd {} refused: owned by fd {}", sanitizeForLog(tok[1]), fd,
             satProtoOwner());
        return "RPRT -9\n";
    }
    if (cmd == "\\sat_los") {
        // Answered with success even when this client owned nothing, so repeating it does no harm.
        disarmSatProtoIfOwner(fd, "\\sat_los");
        return "RPRT 0\n";
    }
    if (cmd == "\\sat_dl") return satDownlink(tok, count, fd);
    // Refused in keeping with "UL=false" in the capabilities above.
    if (cmd == "\\sat_ul") return "RPRT -9\n";
    return "RPRT -4\n";
}

}  // namespace bm
