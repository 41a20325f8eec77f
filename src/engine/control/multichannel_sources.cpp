// Multi-channel and compact network receivers: connect sequences, pollers, gain and antenna,
// channel rings, disconnect and shutdown.
#include "engine/control/multichannel_sources.h"

#include "dsp/iq_ring_buffer.h"
#include "engine/service_control.h"
#include "engine/control/network_control_util.h"
#include "engine/control/stream_watchdog.h"
#include "platform/log.h"
#include "platform/number_format.h"
#include "platform/socket.h"
#include "sources/network/ascp_protocol.h"
#include "sources/network/pavlix_connection.h"
#include "sources/network/tesmer_connection.h"
#include "sources/network/tesmer_interleaved_receiver.h"
#include "sources/network/tesmer_receiver.h"
#include "sources/network/wenhart_connection.h"
#include "state/app_state.h"
#include "state/connection_texts.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <thread>

namespace bm {

namespace {

using netcontrol::clampFrequency;
using netcontrol::clampIndex;
using netcontrol::lower;
using netcontrol::stepAt;
using netcontrol::wholeHz;

// What a 4-channel connect reports back, on the main thread: the rate and centre the receiver
// took (0: not answered), the span limited to the rate, the centre kept above its minimum.
void applyRateAndCentre(AppState& state, std::uint32_t rate, std::uint64_t centre) {
    if (rate != 0) {
        state.sampleRate = static_cast<double>(rate);
        if (state.span.get() > rate) state.span = static_cast<double>(rate);
    }
    if (centre != 0) state.centerFrequency = static_cast<double>(centre);
    const double m = state.minCenterFrequency();
    if (m > 0 && state.centerFrequency.get() < m) state.centerFrequency = m;
}

// The centre a connect tunes to: at least half the span (the rate when no span is set).
double centreAtLeastHalfSpan(double centre, double span, std::uint32_t rate, const char* label) {
    const double half = 0.5 * (span > 0 ? span : static_cast<double>(rate));
    const double fc = centre > half ? centre : half;
    if (fc != centre)
        logf("DisplayEngine: {} clamped frequency {} → {} Hz (min = span/2)", label, formatDescription(centre),
             formatDescription(fc));
    return fc;
}

// Another of the maker's models answering on a 1/4-channel receiver's address.
bool otherModel(const std::string& name) {
    const std::string l = lower(name);
    if (l.empty()) return false;
    for (const char* word : {"pavlix", "wenhart", "trummock", "zembra"})
        if (l.find(word) != std::string::npos) return true;
    return false;
}

constexpr std::int64_t kChannelRing = 16'000'000;
constexpr int kChannels = 4;
constexpr std::uint8_t kBothChannels = 0xFF;

// Raw channel set-up messages: 4 channels, coherent (0x01) or coherent + interleaved (0x03).
const Bytes kCoherentSetup{0x07, 0x00, 0x19, 0x00, 0x04, 0x01, 0x00};
const Bytes kInterleavedSetup{0x07, 0x00, 0x19, 0x00, 0x04, 0x03, 0x00};
constexpr std::uint8_t kVrt2048SizeCode = 2;

std::string arrayText(const std::vector<std::int64_t>& v) {
    std::string s = "[";
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
    return s + "]";
}

}  // namespace

// What every family has: its connect generation, where it stands, its retune bookkeeping and the
// serial queue its sequences run on (a cancelled one ends before the next begins).
struct MultiChannelSourceControl::Family {
    explicit Family(const char* queueName) : sequences(queueName) {}
    std::shared_ptr<SourceLifetime> lifetime = std::make_shared<SourceLifetime>();
    SourceLifetime::Ticket ticket = 0;
    Phase phase = Phase::idle;
    RetuneTracker retune;
    StreamWatchdog watch;
    SerialQueue sequences;
};

struct MultiChannelSourceControl::Coherent : Family {
    Coherent() : Family("bm-Tesmer4CH") {}
    std::shared_ptr<TesmerConnection> conn;
    std::vector<std::shared_ptr<TesmerReceiver>> receivers;
};

struct MultiChannelSourceControl::Interleaved : Family {
    Interleaved() : Family("bm-Tesmer4CHI") {}
    std::shared_ptr<TesmerConnection> conn;
    std::shared_ptr<TesmerInterleavedReceiver> receiver;
    // The counters at the connect's flush: statistics count from there (the receive thread
    // owns the counters, so they are never reset under it).
    std::shared_ptr<std::atomic<std::int64_t>> packetsBase = std::make_shared<std::atomic<std::int64_t>>(0);
    std::shared_ptr<std::atomic<std::int64_t>> dropsBase = std::make_shared<std::atomic<std::int64_t>>(0);
};

struct MultiChannelSourceControl::TwoChannel : Family {
    TwoChannel() : Family("bm-Pavlix2CH") {}
    std::shared_ptr<PavlixConnection> conn;
    std::shared_ptr<TesmerReceiver> receiver;
};

struct MultiChannelSourceControl::Compact : Family {
    Compact() : Family("bm-Wenhart") {}
    std::shared_ptr<WenhartConnection> conn;
    std::shared_ptr<TesmerReceiver> receiver;
};

MultiChannelSourceControl::MultiChannelSourceControl(DisplayEngine& engine, ControlFrame& frame,
                                                     std::int64_t ringCapacityOverride)
    : engine_(engine),
      frame_(frame),
      ringCapacityOverride_(ringCapacityOverride),
      coherent_(std::make_unique<Coherent>()),
      interleaved_(std::make_unique<Interleaved>()),
      twoChannel_(std::make_unique<TwoChannel>()),
      compact_(std::make_unique<Compact>()) {}

MultiChannelSourceControl::~MultiChannelSourceControl() { shutdown(); }

MultiChannelSourceControl::Family& MultiChannelSourceControl::family(SourceType s) {
    return const_cast<Family&>(std::as_const(*this).family(s));
}

const MultiChannelSourceControl::Family& MultiChannelSourceControl::family(SourceType s) const {
    switch (s) {
        case SourceType::tesmer4CH: return *coherent_;
        case SourceType::tesmer4CHInterleaved: return *interleaved_;
        case SourceType::pavlix2CH: return *twoChannel_;
        default: return *compact_;
    }
}

MultiChannelSourceControl::Phase MultiChannelSourceControl::phase(SourceType s) const { return family(s).phase; }
const RetuneTracker& MultiChannelSourceControl::retune(SourceType s) const { return family(s).retune; }

namespace {

// Packet counters of a ring without taking its ADC peak, which another reader shows.
SourceStatsSnapshot countersOf(IQRingBuffer& ring) {
    SourceStatsSnapshot s;
    s.packetsReceived = ring.packetsReceived();
    s.packetsDropped = ring.packetsDropped();
    s.samplesReceived = ring.samplesReceived();
    s.overflowCount = ring.overflowCount();
    s.gapsSkipped = ring.gapsSkipped();
    return s;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Rings

std::optional<DisplayEngine::ChannelRings> MultiChannelSourceControl::coherentRings() const {
    const auto& rx = coherent_->receivers;
    if (rx.empty()) return std::nullopt;
    DisplayEngine::ChannelRings out;
    bool any = false;
    for (const auto& r : rx) {
        out.rings.push_back(&r->ringBuffer());
        out.running.push_back(r->isRunning());
        any = any || r->isRunning();
    }
    if (!any) return std::nullopt;
    return out;
}

std::optional<DisplayEngine::ChannelRings> MultiChannelSourceControl::interleavedRings() const {
    const auto& r = interleaved_->receiver;
    if (!r || !r->isRunning()) return std::nullopt;
    DisplayEngine::ChannelRings out;
    for (int c = 0; c < r->channelCount(); ++c) {
        out.rings.push_back(&r->channelBuffer(c));
        out.running.push_back(true);
    }
    return out;
}

IQRingBuffer* MultiChannelSourceControl::twoChannelRing() const {
    const auto& r = twoChannel_->receiver;
    return r && r->isRunning() ? &r->ringBuffer() : nullptr;
}

IQRingBuffer* MultiChannelSourceControl::compactRing() const {
    const auto& r = compact_->receiver;
    return r && r->isRunning() ? &r->ringBuffer() : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Connect: main-thread part

void MultiChannelSourceControl::connect(SourceType source, AppState& appState) {
    if (!handles(source)) return;
    shutDown_ = false;
    Family& f = family(source);
    if (f.phase == Phase::connecting || f.phase == Phase::streaming) {
        logf("DisplayEngine: {} connect ignored — already {}", rawValue(source),
             f.phase == Phase::connecting ? "connecting" : "streaming");
        return;
    }
    // A link lost while streaming leaves receivers running: take the source down first.
    if (f.phase == Phase::lost) disconnect(source, appState);

    const std::int64_t capacity = ringCapacityOverride_ > 0 ? ringCapacityOverride_ : kChannelRing;
    auto& stats = frame_.stats();
    switch (source) {
        case SourceType::tesmer4CH: {
            auto& c = *coherent_;
            if (!c.conn) c.conn = std::make_shared<TesmerConnection>(timeouts);
            if (c.receivers.empty()) {
                for (int k = 0; k < kChannels; ++k) c.receivers.push_back(std::make_shared<TesmerReceiver>(capacity));
                std::vector<std::weak_ptr<TesmerReceiver>> weak(c.receivers.begin(), c.receivers.end());
                stats.setProvider(source, [weak]() -> std::optional<SourceStatsSnapshot> {
                    std::vector<std::shared_ptr<TesmerReceiver>> held;
                    std::vector<IQRingBuffer*> rings;
                    bool any = false;
                    for (const auto& w : weak) {
                        held.push_back(w.lock());
                        rings.push_back(held.back() ? &held.back()->ringBuffer() : nullptr);
                        any = any || (held.back() && held.back()->isRunning());
                    }
                    if (!any) return std::nullopt;
                    return SourceStatsPoller::fromChannelRings(rings);
                });
            }
            break;
        }
        case SourceType::tesmer4CHInterleaved: {
            auto& c = *interleaved_;
            if (!c.conn) c.conn = std::make_shared<TesmerConnection>(timeouts);
            if (!c.receiver) {
                c.receiver = std::make_shared<TesmerInterleavedReceiver>(kChannels, capacity);
                stats.setProvider(source, [recv = std::weak_ptr<TesmerInterleavedReceiver>(c.receiver),
                                           pb = c.packetsBase, db = c.dropsBase]() -> std::optional<SourceStatsSnapshot> {
                    const auto r = recv.lock();
                    if (!r || !r->isRunning()) return std::nullopt;
                    SourceStatsSnapshot s;
                    s.packetsReceived = std::max<std::int64_t>(r->packetsReceived.load() - pb->load(), 0);
                    s.packetsDropped = std::max<std::int64_t>(r->packetsDropped.load() - db->load(), 0);
                    return s;
                });
            }
            break;
        }
        case SourceType::pavlix2CH:
        case SourceType::wenhart:
        case SourceType::trummock: {
            const bool two = source == SourceType::pavlix2CH;
            std::shared_ptr<TesmerReceiver>& recv = two ? twoChannel_->receiver : compact_->receiver;
            if (two && !twoChannel_->conn) twoChannel_->conn = std::make_shared<PavlixConnection>(Clock::real(), timeouts);
            if (!two && !compact_->conn) compact_->conn = std::make_shared<WenhartConnection>(Clock::real(), timeouts);
            if (!recv) {
                recv = std::make_shared<TesmerReceiver>(capacity);
                const SourceType key = two ? SourceType::pavlix2CH : SourceType::wenhart;
                stats.setProvider(key, [r = std::weak_ptr<TesmerReceiver>(recv)]() -> std::optional<SourceStatsSnapshot> {
                    const auto rx = r.lock();
                    if (!rx || !rx->isRunning()) return std::nullopt;
                    return countersOf(rx->ringBuffer());
                });
            }
            break;
        }
        default: return;
    }

    f.ticket = f.lifetime->begin();
    f.phase = Phase::connecting;
    f.watch.reset();
    AppState* state = &appState;
    // Posted, so it lands after a disconnect's reset queued just before and before any result.
    frame_.postIfCurrent(f.lifetime, f.ticket, [state, source] { state->beginConnect(source); });
    switch (source) {
        case SourceType::tesmer4CH: runCoherent(appState); break;
        case SourceType::tesmer4CHInterleaved: runInterleaved(appState); break;
        case SourceType::pavlix2CH: runTwoChannel(appState); break;
        default: runCompact(source, appState); break;
    }
}

// ---------------------------------------------------------------------------------------------
// Shared pieces of the sequences

namespace {

// What a sequence needs from the frame to report: posts that only land while its connect is
// current, and a sleep that ends early when the connect is cancelled.
struct SequenceContext {
    ControlFrame* frame;
    std::shared_ptr<SourceLifetime> lifetime;
    SourceLifetime::Ticket ticket;
    const char* label;

    void post(std::function<void()> fn, std::function<void()> engineFn = {}) const {
        frame->postIfCurrent(lifetime, ticket, std::move(fn), std::move(engineFn));
    }
    bool stale() const {
        if (lifetime->current(ticket)) return false;
        logf("DisplayEngine: {} connect cancelled", label);
        return true;
    }
    void sleep(int ms) const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (lifetime->current(ticket) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                std::chrono::milliseconds(5), end - std::chrono::steady_clock::now()));
    }
};

// The device's address for the address row's host; nullopt once the connect of `kind` has been
// failed with "Cannot resolve …".
template <class Fail>
std::optional<std::string> resolveOrFail(const std::string& host, const SequenceContext& ctx, SourceType kind,
                                         AppState* state, const Fail& fail) {
    auto ip = netcontrol::resolveHost(host, ctx.label);
    if (!ip) fail([state, kind, host] { state->connectFailed(kind, connection_texts::cannotResolve(host)); });
    return ip;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// 4-channel coherent mode

void MultiChannelSourceControl::runCoherent(AppState& appState) {
    struct Settings {
        std::string ip;
        std::uint16_t port;
        std::size_t rateIndex;
        double center;
        double span;
        std::int64_t gainIndex;
    };
    const Settings in{appState.tesmerIP.get(),
                      appState.tesmerPort.get(),
                      clampIndex(appState.tesmerSampleRateIndex.get(), ASCPProtocol::tesmer4CHSampleRates.size()),
                      clampFrequency(appState.centerFrequency.get()),
                      appState.span.get(),
                      appState.tesmerGainIndex.get()};
    AppState* state = &appState;
    Coherent& fam = *coherent_;
    const SequenceContext ctx{&frame_, fam.lifetime, fam.ticket, "Tesmer 4CH"};
    auto fail = [this, ctx](std::function<void()> fn) { ctx.post(std::move(fn), [this] { coherent_->phase = Phase::failed; }); };

    // Receiver k listens on port + k: a port within three of the top cannot hold all four.
    if (static_cast<int>(in.port) + kChannels - 1 > 65535) {
        logf("DisplayEngine: Tesmer 4CH ports {}-{} exceed 65535 — not connecting", in.port, in.port + kChannels - 1);
        fail([state, port = in.port] { state->connectFailed(SourceType::tesmer4CH, connection_texts::portRangeTooHigh(port, kChannels)); });
        return;
    }

    fam.sequences.post([=, this, conn = fam.conn, receivers = fam.receivers, waits = settle] {
        RunningFlag running(ctx.lifetime->sequenceRunning);
        auto stopReceivers = [&](std::size_t count) {
            ctx.lifetime->underGate([&] {
                for (std::size_t k = 0; k < count; ++k) receivers[k]->stop();
            });
        };
        logf("DisplayEngine: ═══ Connecting Tesmer 4CH at {}:{} ═══", in.ip, in.port);
        const auto ip = resolveOrFail(in.ip, ctx, SourceType::tesmer4CH, state, fail);
        if (!ip || ctx.stale()) return;
        if (!conn->connect(*ip, in.port)) {
            logLine("DisplayEngine: Tesmer 4CH TCP connect FAILED");
            fail([state, s = conn->state()] { state->connectLinkLost(SourceType::tesmer4CH, s); });
            return;
        }
        if (ctx.stale()) return conn->disconnect();
        logLine("DisplayEngine: Tesmer 4CH TCP connected ✓");
        conn->flushReceiveBuffer();
        conn->drainUnsolicited();
        conn->queryDeviceInfo();
        const std::string name = conn->deviceName();
        logf("DisplayEngine: Tesmer 4CH Device='{}' Serial='{}'", name, conn->serialNumber());
        if (ctx.stale()) return conn->disconnect();
        ctx.post([state, name] { state->tesmer4CHDeviceName = name; });
        if (otherModel(name)) {
            logf("DisplayEngine: Tesmer 4CH connected to KOLVANE device: '{}' — disconnecting", name);
            conn->disconnect();
            fail([state, name] { state->connectFailed(SourceType::tesmer4CH, connection_texts::wrongDevice(name)); });
            return;
        }
        if (!conn->isConnected()) {
            logLine("DisplayEngine: Tesmer 4CH connection lost during setup");
            fail([state, s = conn->state()] { state->connectLinkLost(SourceType::tesmer4CH, s); });
            return;
        }

        conn->sendRawCommand(kCoherentSetup);
        logLine("DisplayEngine: Tesmer 4CH channel setup sent (4ch, coherent)");
        conn->sendRawCommand(ASCPProtocol::buildStopStreaming());
        logLine("DisplayEngine: Tesmer 4CH STOP sent (pre-config)");
        conn->sendRawCommand(ASCPProtocol::buildSetDataFormat(true));
        conn->sendRawCommand(ASCPProtocol::buildSetPacketSize(kVrt2048SizeCode));

        const auto rate = static_cast<std::uint32_t>(ASCPProtocol::tesmer4CHSampleRates[in.rateIndex]);
        logf("DisplayEngine: Tesmer 4CH setting sample rate to {} Hz...", rate);
        const std::uint32_t r1 = conn->setSampleRate(rate);

        const std::uint64_t f1 = conn->setFrequency(wholeHz(centreAtLeastHalfSpan(in.center, in.span, rate, "Tesmer 4CH")));
        conn->setGain(stepAt(AppState::attenuator7Step, in.gainIndex));
        if (ctx.stale()) return conn->disconnect();

        ctx.post(
            [state, r1, f1] { applyRateAndCentre(*state, r1, f1); },
            [this, state] { coherent_->retune.published(state->centerFrequency.get()); });

        ctx.sleep(waits.beforeReceivers);
        if (ctx.stale()) return conn->disconnect();
        logLine("DisplayEngine: Tesmer 4CH FPGA stopped + settled, opening UDP receivers...");
        for (std::size_t k = 0; k < receivers.size(); ++k) {
            const auto port = static_cast<std::uint16_t>(in.port + k);
            auto& r = *receivers[k];
            r.listenPort = port;
            r.expectVRT = true;
            r.deviceAddress = parseIPv4(*ip);  // data only from the device we talk to
            logf("DisplayEngine: Tesmer 4CH starting UDP receiver {} on port {}...", k, port);
            if (!ctx.lifetime->startIfCurrent(ctx.ticket, [&] { return r.start(); })) {
                stopReceivers(k);
                if (ctx.stale()) return conn->disconnect();
                logf("DisplayEngine: Tesmer 4CH UDP bind FAILED on port {}", port);
                conn->disconnect();
                fail([state, port] { state->connectFailed(SourceType::tesmer4CH, connection_texts::udpBindFailed(port)); });
                return;
            }
        }
        logLine("DisplayEngine: Tesmer 4CH all 4 UDP receivers started ✓");

        auto flushRings = [&] {
            for (const auto& r : receivers) r->ringBuffer().skipTo(0);
        };
        conn->sendRawCommand(ASCPProtocol::buildStartStreaming());
        ctx.sleep(waits.warmupRun);
        conn->sendRawCommand(ASCPProtocol::buildStopStreaming());
        ctx.sleep(waits.warmupStop);
        flushRings();
        // The device begins its packet count again at the next start: not a loss.
        for (const auto& r : receivers) r->restartSequence();
        logLine("DisplayEngine: Tesmer 4CH warmup cycle complete (discard pass)");
        if (ctx.stale()) {
            stopReceivers(receivers.size());
            return conn->disconnect();
        }

        if (!conn->sendRawCommand(ASCPProtocol::buildStartStreaming())) {
            stopReceivers(receivers.size());
            if (ctx.stale()) return conn->disconnect();
            logLine("DisplayEngine: Tesmer 4CH START got no reply — stopping receivers");
            fail([state] { state->connectFailed(SourceType::tesmer4CH, std::string(connection_texts::startStreamFailed)); });
            return;
        }
        logLine("DisplayEngine: Tesmer 4CH START sent ✓");
        ctx.sleep(waits.afterStart);
        flushRings();
        ctx.sleep(waits.afterFlush);

        std::vector<std::int64_t> pkts;
        std::vector<std::uint64_t> ts;
        for (const auto& r : receivers) {
            pkts.push_back(r->ringBuffer().packetsReceived());
            ts.push_back(r->ringBuffer().newestTimestamp());
        }
        if (pkts.size() == 4 && *std::min_element(pkts.begin(), pkts.end()) >= 1) {
            const auto [pMin, pMax] = std::minmax_element(pkts.begin(), pkts.end());
            const auto [tMin, tMax] = std::minmax_element(ts.begin(), ts.end());
            logf("DisplayEngine: Tesmer 4CH alignment check — pkts={} countSpread={} tsSpread={}", arrayText(pkts),
                 *pMax - *pMin, *tMax - *tMin);
        }
        if (ctx.stale()) {
            conn->stopStreaming();
            stopReceivers(receivers.size());
            return conn->disconnect();
        }
        logLine("DisplayEngine: Tesmer 4CH fully connected and streaming ✓ (stale packets flushed)");
        ctx.post([state] { state->connectSucceeded(SourceType::tesmer4CH); },
                 [this, state, ring0 = receivers[0]] {
                     coherent_->phase = Phase::streaming;
                     // The cross-correlation waits out the first passes of the new stream.
                     engine_.tesmer4CHXCorrBlankFrames = 10;
                     if (state->demodMode.get() != DemodMode::off) engine_.startDemod(&ring0->ringBuffer(), *state);
                 });
    });
}

// ---------------------------------------------------------------------------------------------
// 4-channel interleaved mode

void MultiChannelSourceControl::runInterleaved(AppState& appState) {
    struct Settings {
        std::string ip;
        std::uint16_t port;
        std::size_t rateIndex;
        double center;
        double span;
        std::int64_t gainIndex;
    };
    const Settings in{appState.tesmerIP.get(),
                      appState.tesmerPort.get(),
                      clampIndex(appState.tesmer4CHISampleRateIndex.get(), ASCPProtocol::tesmerInterleavedSampleRates.size()),
                      clampFrequency(appState.centerFrequency.get()),
                      appState.span.get(),
                      appState.tesmerGainIndex.get()};
    AppState* state = &appState;
    Interleaved& fam = *interleaved_;
    const SequenceContext ctx{&frame_, fam.lifetime, fam.ticket, "Tesmer 4CHI"};
    auto fail = [this, ctx](std::function<void()> fn) { ctx.post(std::move(fn), [this] { interleaved_->phase = Phase::failed; }); };
    constexpr SourceType kind = SourceType::tesmer4CHInterleaved;

    fam.sequences.post([=, this, conn = fam.conn, recv = fam.receiver, pb = fam.packetsBase, db = fam.dropsBase,
                        waits = settle] {
        RunningFlag running(ctx.lifetime->sequenceRunning);
        logf("DisplayEngine: ═══ Connecting Tesmer 4CH Interleaved at {}:{} ═══", in.ip, in.port);
        const auto ip = resolveOrFail(in.ip, ctx, SourceType::tesmer4CHInterleaved, state, fail);
        if (!ip || ctx.stale()) return;
        if (!conn->connect(*ip, in.port)) {
            logLine("DisplayEngine: Tesmer 4CHI TCP connect FAILED");
            fail([state, s = conn->state()] { state->connectLinkLost(kind, s); });
            return;
        }
        if (ctx.stale()) return conn->disconnect();
        logLine("DisplayEngine: Tesmer 4CHI TCP connected ✓");
        conn->flushReceiveBuffer();
        conn->drainUnsolicited();
        conn->queryDeviceInfo();
        const std::string name = conn->deviceName();
        logf("DisplayEngine: Tesmer 4CHI Device='{}' Serial='{}'", name, conn->serialNumber());
        if (ctx.stale()) return conn->disconnect();
        ctx.post([state, name] { state->tesmer4CHIDeviceName = name; });
        if (otherModel(name)) {
            logf("DisplayEngine: Tesmer 4CHI connected to KOLVANE device: '{}' — disconnecting", name);
            conn->disconnect();
            fail([state, name] { state->connectFailed(kind, connection_texts::wrongDevice(name)); });
            return;
        }
        if (!conn->isConnected()) {
            logLine("DisplayEngine: Tesmer 4CHI connection lost during setup");
            fail([state, s = conn->state()] { state->connectLinkLost(kind, s); });
            return;
        }

        conn->sendRawCommand(kInterleavedSetup);
        logLine("DisplayEngine: Tesmer 4CHI channel setup sent (4ch, coherent+interleave, flags=0x03)");
        conn->sendRawCommand(ASCPProtocol::buildStopStreaming());
        logLine("DisplayEngine: Tesmer 4CHI STOP sent (pre-config)");
        conn->sendRawCommand(ASCPProtocol::buildSetDataFormat(true));
        conn->sendRawCommand(ASCPProtocol::buildSetPacketSize(kVrt2048SizeCode));

        const auto rate = static_cast<std::uint32_t>(ASCPProtocol::tesmerInterleavedSampleRates[in.rateIndex]);
        logf("DisplayEngine: Tesmer 4CHI setting sample rate to {} Hz (per channel)...", rate);
        const std::uint32_t r1 = conn->setSampleRate(rate);
        const std::uint64_t f1 = conn->setFrequency(wholeHz(centreAtLeastHalfSpan(in.center, in.span, rate, "Tesmer 4CHI")));
        conn->setGain(stepAt(AppState::attenuator7Step, in.gainIndex));
        if (ctx.stale()) return conn->disconnect();
        ctx.post(
            [state, r1, f1] { applyRateAndCentre(*state, r1, f1); },
            [this, state] { interleaved_->retune.published(state->centerFrequency.get()); });

        ctx.sleep(waits.beforeReceivers);
        if (ctx.stale()) return conn->disconnect();
        logLine("DisplayEngine: Tesmer 4CHI FPGA stopped + settled, opening UDP receiver...");
        recv->listenPort = in.port;
        recv->deviceAddress = parseIPv4(*ip);
        if (!ctx.lifetime->startIfCurrent(ctx.ticket, [&] { return recv->start(); })) {
            if (ctx.stale()) return conn->disconnect();
            logf("DisplayEngine: Tesmer 4CHI UDP bind FAILED on port {}", in.port);
            conn->disconnect();
            fail([state, port = in.port] { state->connectFailed(kind, connection_texts::udpBindFailed(port)); });
            return;
        }
        logLine("DisplayEngine: Tesmer 4CHI interleaved UDP receiver started ✓");
        if (!conn->sendRawCommand(ASCPProtocol::buildStartStreaming())) {
            ctx.lifetime->underGate([&] { recv->stop(); });
            if (ctx.stale()) return conn->disconnect();
            logLine("DisplayEngine: Tesmer 4CHI START got no reply — stopping receiver");
            fail([state] { state->connectFailed(kind, std::string(connection_texts::startStreamFailed)); });
            return;
        }
        logLine("DisplayEngine: Tesmer 4CHI START sent ✓");
        ctx.sleep(waits.afterStart);
        // The receive thread keeps writing: the rings are flushed from the reading side and the
        // counters restart from their values now, instead of resetting either under the writer.
        for (int c = 0; c < recv->channelCount(); ++c) recv->channelBuffer(c).skipTo(0);
        pb->store(recv->packetsReceived.load());
        db->store(recv->packetsDropped.load());
        if (ctx.stale()) {
            conn->stopStreaming();
            ctx.lifetime->underGate([&] { recv->stop(); });
            return conn->disconnect();
        }
        logLine("DisplayEngine: Tesmer 4CHI fully connected and streaming ✓");
        ctx.post([state] { state->connectSucceeded(kind); },
                 [this, state, recv] {
                     interleaved_->phase = Phase::streaming;
                     if (state->demodMode.get() != DemodMode::off) engine_.startDemod(&recv->channelBuffer(0), *state);
                 });
    });
}

// ---------------------------------------------------------------------------------------------
// 2-channel mode of the single-channel model

void MultiChannelSourceControl::runTwoChannel(AppState& appState) {
    struct Settings {
        std::string ip;
        std::uint16_t port;
        std::size_t rateIndex;
        double center;
        std::int64_t gainIndex;
    };
    const Settings in{appState.pavlixIP.get(), appState.pavlixPort.get(),
                      clampIndex(appState.pavlix2CHSampleRateIndex.get(), ASCPProtocol::pavlix2CHSampleRates.size()),
                      clampFrequency(appState.centerFrequency.get()), appState.pavlix2CHGainIndex.get()};
    AppState* state = &appState;
    TwoChannel& fam = *twoChannel_;
    const SequenceContext ctx{&frame_, fam.lifetime, fam.ticket, "Pavlix 2CH"};
    auto fail = [this, ctx](std::function<void()> fn) { ctx.post(std::move(fn), [this] { twoChannel_->phase = Phase::failed; }); };
    constexpr SourceType kind = SourceType::pavlix2CH;

    fam.sequences.post([=, this, conn = fam.conn, recv = fam.receiver] {
        RunningFlag running(ctx.lifetime->sequenceRunning);
        logf("DisplayEngine: Connecting to Pavlix 2CH at {}:{}...", in.ip, in.port);
        const auto ip = resolveOrFail(in.ip, ctx, SourceType::pavlix2CH, state, fail);
        if (!ip || ctx.stale()) return;
        if (!conn->connect(*ip, in.port)) {
            fail([state, s = conn->state()] { state->connectLinkLost(kind, s); });
            return;
        }
        if (ctx.stale()) return conn->disconnect();
        conn->flushReceiveBuffer();
        conn->drainUnsolicited();
        const int db = stepAt(AppState::attenuator4Step, in.gainIndex);
        conn->setGain(db, kBothChannels);
        conn->queryDeviceInfo();
        const std::string name = conn->deviceName();
        if (ctx.stale()) return conn->disconnect();
        ctx.post([state, name] { state->pavlix2CHDeviceName = name; });
        const std::string l = lower(name);
        if (!l.empty() && l.find("pavlix") == std::string::npos) {
            logf("DisplayEngine: Pavlix 2CH wrong device: '{}'", name);
            conn->disconnect();
            fail([state, name] { state->connectFailed(kind, connection_texts::wrongDevice(name)); });
            return;
        }
        if (!conn->isConnected()) {
            fail([state, s = conn->state()] { state->connectLinkLost(kind, s); });
            return;
        }
        conn->sendAndReceive(0x0019, Bytes{0x06}, 0);
        logLine("DisplayEngine: Pavlix 2CH channel setup mode 6 sent");
        conn->sendAndReceive(0x0044, Bytes{0x00, 0x00}, 0);
        conn->sendAndReceive(0x0044, Bytes{0x02, 0x00}, 0);
        logLine("DisplayEngine: Pavlix 2CH RF filters → auto (both channels)");
        const auto rate = static_cast<std::uint32_t>(ASCPProtocol::pavlix2CHSampleRates[in.rateIndex]);
        const std::uint32_t confirmedRate = conn->setSampleRate(rate);
        const std::uint64_t requested = wholeHz(in.center);
        const std::uint64_t returned = conn->setFrequency(requested, kBothChannels);
        conn->setGain(db, kBothChannels);
        if (ctx.stale()) return conn->disconnect();
        ctx.post(
            [state, confirmedRate, returned] {
                if (confirmedRate != 0) {
                    state->sampleRate = static_cast<double>(confirmedRate);
                    state->span = static_cast<double>(confirmedRate);
                }
                if (returned != 0) state->centerFrequency = static_cast<double>(returned);
            },
            [this, returned, requested] {
                twoChannel_->retune.published(static_cast<double>(returned != 0 ? returned : requested));
            });

        recv->listenPort = in.port;
        recv->deviceAddress = parseIPv4(*ip);
        if (!ctx.lifetime->startIfCurrent(ctx.ticket, [&] { return recv->start(); })) {
            if (ctx.stale()) return conn->disconnect();
            fail([state, port = in.port] { state->connectFailed(kind, connection_texts::udpBindFailed(port)); });
            return;
        }
        if (!conn->startStreaming()) {
            ctx.lifetime->underGate([&] { recv->stop(); });
            if (ctx.stale()) return conn->disconnect();
            fail([state] { state->connectFailed(kind, std::string(connection_texts::startStreamFailed)); });
            return;
        }
        conn->setGain(db, kBothChannels);
        conn->startKeepalive();
        if (ctx.stale()) {
            conn->stopStreaming();
            ctx.lifetime->underGate([&] { recv->stop(); });
            return conn->disconnect();
        }
        logLine("DisplayEngine: Pavlix 2CH fully connected and streaming ✓");
        ctx.post([state] { state->connectSucceeded(kind); }, [this] { twoChannel_->phase = Phase::streaming; });
    });
}

// ---------------------------------------------------------------------------------------------
// Compact receivers (both models)

void MultiChannelSourceControl::runCompact(SourceType source, AppState& appState) {
    struct Settings {
        std::string ip;
        std::uint16_t port;
        std::int64_t rateIndex;
        double center;
        SourceType source;
        std::int64_t antenna;
        std::int64_t gainIndex;
    };
    // Every setting is read here, on the main thread, before the hand-off.
    const Settings in{appState.wenhartIP.get(),        appState.wenhartPort.get(),
                      appState.wenhartSampleRateIndex.get(), clampFrequency(appState.centerFrequency.get()),
                      source,                          appState.wenhartAntennaPort.get(),
                      appState.wenhartGainIndex.get()};
    AppState* state = &appState;
    Compact& fam = *compact_;
    const SequenceContext ctx{&frame_, fam.lifetime, fam.ticket, "Wenhart"};
    auto fail = [this, ctx](std::function<void()> fn) { ctx.post(std::move(fn), [this] { compact_->phase = Phase::failed; }); };

    fam.sequences.post([=, this, conn = fam.conn, recv = fam.receiver] {
        RunningFlag running(ctx.lifetime->sequenceRunning);
        const SourceType kind = in.source;
        const bool trummock = kind == SourceType::trummock;
        logf("DisplayEngine: Connecting to Wenhart at {}:{}...", in.ip, in.port);
        const auto ip = resolveOrFail(in.ip, ctx, kind, state, fail);
        if (!ip || ctx.stale()) return;
        if (!conn->connect(*ip, in.port)) {
            fail([state, kind, s = conn->state()] { state->connectLinkLost(kind, s); });
            return;
        }
        if (ctx.stale()) return conn->disconnect();
        conn->flushReceiveBuffer();
        conn->drainUnsolicited();
        conn->queryDeviceInfo();
        const std::string name = conn->deviceName();
        if (ctx.stale()) return conn->disconnect();
        ctx.post([state, name] { state->wenhartDeviceName = name; });
        const std::string l = lower(name);
        if (!l.empty() && l.find(trummock ? "trummock" : "wenhart") == std::string::npos) {
            logf("DisplayEngine: {} source connected to wrong device: '{}' — disconnecting", trummock ? "Trummock" : "Wenhart",
                 name);
            conn->disconnect();
            fail([state, kind, name] { state->connectFailed(kind, connection_texts::wrongDevice(name)); });
            return;
        }
        if (!conn->isConnected()) {
            logLine("DisplayEngine: Wenhart connection lost during setup — aborting");
            fail([state, kind, s = conn->state()] { state->connectLinkLost(kind, s); });
            return;
        }
        const double rateHz = trummock ? ASCPProtocol::trummockSampleRates[clampIndex(in.rateIndex, ASCPProtocol::trummockSampleRates.size())]
                                       : ASCPProtocol::wenhartSampleRates[clampIndex(in.rateIndex, ASCPProtocol::wenhartSampleRates.size())];
        const std::uint32_t confirmedRate = conn->setSampleRate(static_cast<std::uint32_t>(rateHz));
        const std::uint64_t requested = wholeHz(in.center);
        conn->setFrequency(requested);
        const std::uint64_t readBack = conn->queryFrequency();
        std::uint64_t reported = requested;
        if (readBack != 0 && readBack != requested) {
            logLine("DisplayEngine: Wenhart frequency mismatch, resending...");
            conn->setFrequency(requested);
            reported = readBack;
        }
        conn->setAntennaPort(static_cast<int>(std::clamp<std::int64_t>(in.antenna, 0, 255)));
        const int db = stepAt(AppState::attenuator4Step, in.gainIndex);
        conn->setGain(db);
        conn->setPacketSize(true);
        if (ctx.stale()) return conn->disconnect();

        recv->listenPort = in.port;
        recv->deviceAddress = parseIPv4(*ip);
        if (!ctx.lifetime->startIfCurrent(ctx.ticket, [&] { return recv->start(); })) {
            if (ctx.stale()) return conn->disconnect();
            logf("DisplayEngine: Wenhart UDP bind FAILED on port {}", in.port);
            fail([state, kind, port = in.port] { state->connectFailed(kind, connection_texts::udpBindFailed(port)); });
            return;
        }
        if (!conn->startStreaming()) {
            ctx.lifetime->underGate([&] { recv->stop(); });
            if (ctx.stale()) return conn->disconnect();
            fail([state, kind] { state->connectFailed(kind, std::string(connection_texts::startStreamFailed)); });
            return;
        }
        conn->setGain(db);
        conn->startKeepalive();
        if (ctx.stale()) {
            conn->stopStreaming();
            ctx.lifetime->underGate([&] { recv->stop(); });
            return conn->disconnect();
        }
        logLine("DisplayEngine: Wenhart fully connected and streaming ✓");
        const auto diff = reported > requested ? reported - requested : requested - reported;
        const std::uint64_t published = reported != 0 && diff < 100 ? reported : requested;
        ctx.post(
            [state, kind, confirmedRate, published] {
                if (confirmedRate != 0) {
                    state->sampleRate = static_cast<double>(confirmedRate);
                    state->span = static_cast<double>(confirmedRate);
                }
                state->centerFrequency = static_cast<double>(published);
                state->connectSucceeded(kind);
            },
            [this, state, recv, published] {
                compact_->retune.published(static_cast<double>(published));
                compact_->phase = Phase::streaming;
                if (state->demodMode.get() != DemodMode::off) engine_.startDemod(&recv->ringBuffer(), *state);
            });
    });
}

// ---------------------------------------------------------------------------------------------
// Disconnect and shutdown

void MultiChannelSourceControl::stopFamily(SourceType source) {
    Family& f = family(source);
    // Cancelling first makes every later step of a running sequence a no-op.
    f.lifetime->cancel();
    const bool busy = f.lifetime->sequenceRunning.load();
    switch (source) {
        case SourceType::tesmer4CH: {
            auto& c = *coherent_;
            if (busy && c.conn) c.conn->interrupt();
            if (c.conn) c.conn->stopStreaming();
            f.lifetime->underGate([&] {
                for (auto& r : c.receivers) r->stop();
            });
            if (c.conn) c.conn->disconnect();
            break;
        }
        case SourceType::tesmer4CHInterleaved: {
            auto& c = *interleaved_;
            if (busy && c.conn) c.conn->interrupt();
            if (c.conn) c.conn->stopStreaming();
            if (c.receiver) f.lifetime->underGate([&] { c.receiver->stop(); });
            if (c.conn) c.conn->disconnect();
            break;
        }
        case SourceType::pavlix2CH: {
            auto& c = *twoChannel_;
            if (busy && c.conn) c.conn->interrupt();
            if (c.conn) c.conn->stopStreaming();
            if (c.receiver) f.lifetime->underGate([&] { c.receiver->stop(); });
            if (c.conn) c.conn->disconnect();
            break;
        }
        default: {
            auto& c = *compact_;
            if (busy && c.conn) c.conn->interrupt();
            if (c.conn) c.conn->stopStreaming();
            if (c.receiver) f.lifetime->underGate([&] { c.receiver->stop(); });
            if (c.conn) c.conn->disconnect();
            break;
        }
    }
    f.retune.reset();
    f.phase = Phase::idle;
}

void MultiChannelSourceControl::disconnect(SourceType source, AppState& appState) {
    if (!handles(source)) return;
    if (source == SourceType::tesmer4CH) logLine("DisplayEngine: ═══ disconnectTesmer4CH ═══");
    if (source == SourceType::tesmer4CHInterleaved) logLine("DisplayEngine: ═══ disconnectTesmer4CHInterleaved ═══");
    // Recording and demodulation end while samples still arrive.
    engine_.stopRecording(appState);
    engine_.stopDemod(appState);
    // Direction finding reads the channel rings by plain pointer: it ends before they can go.
    if (source == SourceType::tesmer4CH || source == SourceType::tesmer4CHInterleaved) {
        engine_.stopDOA();
        engine_.lastDFActive = false;
    }
    if (source == SourceType::wenhart || source == SourceType::trummock) {
        // Both decoders and a forwarder read the compact receiver's ring, which goes with it;
        // the per-frame control starts the decoders again on the next ring.
        engine_.stopADSB(appState);
        engine_.stopAIS(appState);
        engine_.lastAdsbActive = false;
        engine_.lastAisActive = false;
        if (engine_.serviceControl_ && engine_.serviceControl_->forwarding()) engine_.stopForward(appState);
    }
    stopFamily(source);
    engine_.clearDisplayTextures();
    AppState* state = &appState;
    frame_.mainQueue().post([state, source] { state->resetAfterDisconnect(source); });
}

void MultiChannelSourceControl::shutdown() {
    if (shutDown_) return;
    shutDown_ = true;
    for (SourceType s : {SourceType::tesmer4CH, SourceType::tesmer4CHInterleaved, SourceType::pavlix2CH, SourceType::wenhart}) {
        stopFamily(s);
        family(s).sequences.sync();  // a cancelled sequence ends at its next step
    }
    // A sequence may have opened a link again before it saw the cancel.
    if (coherent_->conn) coherent_->conn->disconnect();
    if (interleaved_->conn) interleaved_->conn->disconnect();
    if (twoChannel_->conn) twoChannel_->conn->disconnect();
    if (compact_->conn) compact_->conn->disconnect();
}

// ---------------------------------------------------------------------------------------------
// Watchdog

void MultiChannelSourceControl::watchdog(AppState& appState) {
    const auto now = frame_.clock().now();
    auto checkOne = [&](SourceType source, const auto& conn, std::span<const std::int64_t> packets, bool receiving) {
        Family& f = family(source);
        if (!conn) return;
        if (auto loss = f.watch.check(*conn, packets, receiving, now, stallTimeout)) lose(source, appState, *loss);
    };
    if (coherent_->phase == Phase::streaming) {
        std::vector<std::int64_t> packets;
        bool receiving = true;
        for (const auto& r : coherent_->receivers) {
            packets.push_back(r->ringBuffer().packetsReceived());
            receiving = receiving && r->isRunning();
        }
        checkOne(SourceType::tesmer4CH, coherent_->conn, packets, receiving);
    }
    if (interleaved_->phase == Phase::streaming && interleaved_->receiver) {
        const std::int64_t packets[] = {interleaved_->receiver->packetsReceived.load()};
        checkOne(SourceType::tesmer4CHInterleaved, interleaved_->conn, packets, interleaved_->receiver->isRunning());
    }
    if (twoChannel_->phase == Phase::streaming && twoChannel_->receiver) {
        const std::int64_t packets[] = {twoChannel_->receiver->ringBuffer().packetsReceived()};
        checkOne(SourceType::pavlix2CH, twoChannel_->conn, packets, twoChannel_->receiver->isRunning());
    }
    if (compact_->phase == Phase::streaming && compact_->receiver) {
        const std::int64_t packets[] = {compact_->receiver->ringBuffer().packetsReceived()};
        checkOne(SourceType::wenhart, compact_->conn, packets, compact_->receiver->isRunning());
    }
}

// As for a device that dies: the readers stop, the receivers too, the state says so. The control
// connection stays as it is until the next connect or disconnect takes the source down.
void MultiChannelSourceControl::lose(SourceType source, AppState& appState, const StreamWatchdog::Loss& loss) {
    Family& f = family(source);
    logf("DisplayEngine: {} receiver lost — {}", rawValue(source), loss.why);
    f.phase = Phase::lost;
    engine_.stopSourceReaders(appState);
    f.lifetime->underGate([&] {
        switch (source) {
            case SourceType::tesmer4CH:
                for (auto& r : coherent_->receivers) r->stop();
                break;
            case SourceType::tesmer4CHInterleaved: interleaved_->receiver->stop(); break;
            case SourceType::pavlix2CH: twoChannel_->receiver->stop(); break;
            default: compact_->receiver->stop(); break;
        }
    });
    AppState* state = &appState;
    frame_.mainQueue().post([state, source, s = loss.state] { state->sourceLost(source, s); });
}

// ---------------------------------------------------------------------------------------------
// Pollers, gain and antenna

void MultiChannelSourceControl::tick(AppState& appState) {
    if (!appState.isRunning.get() || appState.isPaused.get()) return;
    const SourceType source = appState.source.get();
    bool running = false;
    switch (source) {
        case SourceType::tesmer4CH:
            running = !coherent_->receivers.empty() && coherent_->receivers[0]->isRunning();
            break;
        case SourceType::tesmer4CHInterleaved: running = interleaved_->receiver && interleaved_->receiver->isRunning(); break;
        case SourceType::pavlix2CH: running = twoChannelRing() != nullptr; break;
        case SourceType::wenhart:
        case SourceType::trummock: running = compactRing() != nullptr; break;
        default: return;
    }
    // The connect tunes the device itself; retunes begin once it has published what it set.
    if (running && family(source).phase == Phase::streaming) pollFrequency(source, appState);
}

void MultiChannelSourceControl::pollFrequency(SourceType source, AppState& appState) {
    Family& f = family(source);
    const bool tesmerFamily = source == SourceType::tesmer4CH || source == SourceType::tesmer4CHInterleaved;
    const double fc = appState.centerFrequency.get();
    const bool vernierOn = tesmerFamily && appState.ncoVernierActive.get();
    const double v = vernierOn ? appState.ncoVernierHz.get() : 0.0;
    const double previous = f.retune.lastSentFrequency;
    if (!f.retune.take(fc, v)) return;

    bool connected = false;
    switch (source) {
        case SourceType::tesmer4CH: connected = coherent_->conn && coherent_->conn->isConnected(); break;
        case SourceType::tesmer4CHInterleaved: connected = interleaved_->conn && interleaved_->conn->isConnected(); break;
        case SourceType::pavlix2CH: connected = twoChannel_->conn && twoChannel_->conn->isConnected(); break;
        default: connected = compact_->conn && compact_->conn->isConnected(); break;
    }
    if (!connected) {
        f.retune.pending = false;
        return;
    }
    if (source == SourceType::tesmer4CH && fc != previous) engine_.tesmer4CHXCorrBlankFrames = 3;
    auto done = [this, lifetime = f.lifetime, ticket = f.ticket, source] {
        frame_.postIfCurrent(lifetime, ticket, {}, [this, source] { family(source).retune.pending = false; });
    };
    WorkQueue& work = frame_.workQueue();
    switch (source) {
        case SourceType::tesmer4CH:
        case SourceType::tesmer4CHInterleaved: {
            auto conn = source == SourceType::tesmer4CH ? coherent_->conn : interleaved_->conn;
            work.post([conn, fc, v, vernierOn, done] {
                if (vernierOn) conn->setFrequency64(clampFrequency(fc + v));
                else conn->setFrequency(wholeHz(fc));
                done();
            });
            break;
        }
        case SourceType::pavlix2CH:
            work.post([conn = twoChannel_->conn, fc, done] {
                conn->setFrequency(wholeHz(fc), kBothChannels);
                done();
            });
            break;
        default:
            work.post([conn = compact_->conn, fc, done] {
                conn->setFrequency(wholeHz(fc));
                done();
            });
            break;
    }
}

void MultiChannelSourceControl::updateGain(SourceType source, AppState& appState) {
    WorkQueue& work = frame_.workQueue();
    switch (source) {
        case SourceType::tesmer4CH:
        case SourceType::tesmer4CHInterleaved: {
            auto conn = source == SourceType::tesmer4CH ? coherent_->conn : interleaved_->conn;
            if (!conn || !conn->isConnected()) return;  // the next connect sends the setting of that time
            const int db = stepAt(AppState::attenuator7Step, appState.tesmerGainIndex.get());
            work.post([conn, db] { conn->setGain(db); });
            break;
        }
        case SourceType::pavlix2CH: {
            auto conn = twoChannel_->conn;
            if (!conn || !conn->isConnected()) return;
            const int db = stepAt(AppState::attenuator4Step, appState.pavlix2CHGainIndex.get());
            work.post([conn, db] { conn->setGain(db, kBothChannels); });
            break;
        }
        case SourceType::wenhart:
        case SourceType::trummock: {
            auto conn = compact_->conn;
            if (!conn || !conn->isConnected()) return;
            const int db = stepAt(AppState::attenuator4Step, appState.wenhartGainIndex.get());
            work.post([conn, db] { conn->setGain(db); });
            break;
        }
        default: break;
    }
}

void MultiChannelSourceControl::updateAntenna(AppState& appState) {
    auto conn = compact_->conn;
    if (!conn || !conn->isConnected()) return;
    const int port = static_cast<int>(std::clamp<std::int64_t>(appState.wenhartAntennaPort.get(), 0, 255));
    frame_.workQueue().post([conn, port] { conn->setAntennaPort(port); });
}

// ---------------------------------------------------------------------------------------------
// The engine's facade

MultiChannelSourceControl& DisplayEngine::multiChannelSources() {
    if (!multiChannelSources_)
        multiChannelSources_ = std::make_shared<MultiChannelSourceControl>(*this, controlFrame(), networkRingCapacity);
    return *multiChannelSources_;
}

void DisplayEngine::connectTesmer4CH(AppState& a) { multiChannelSources().connect(SourceType::tesmer4CH, a); }
void DisplayEngine::disconnectTesmer4CH(AppState& a) { multiChannelSources().disconnect(SourceType::tesmer4CH, a); }
void DisplayEngine::connectTesmer4CHInterleaved(AppState& a) {
    multiChannelSources().connect(SourceType::tesmer4CHInterleaved, a);
}
void DisplayEngine::disconnectTesmer4CHInterleaved(AppState& a) {
    multiChannelSources().disconnect(SourceType::tesmer4CHInterleaved, a);
}
void DisplayEngine::connectPavlix2CH(AppState& a) { multiChannelSources().connect(SourceType::pavlix2CH, a); }
void DisplayEngine::disconnectPavlix2CH(AppState& a) { multiChannelSources().disconnect(SourceType::pavlix2CH, a); }
void DisplayEngine::connectWenhart(AppState& a) {
    // The selected kind decides the model; anything else is played as the compact receiver.
    const SourceType s = a.source.get() == SourceType::trummock ? SourceType::trummock : SourceType::wenhart;
    multiChannelSources().connect(s, a);
}
void DisplayEngine::disconnectWenhart(AppState& a) { multiChannelSources().disconnect(SourceType::wenhart, a); }
void DisplayEngine::updateWenhartGain(AppState& a) { multiChannelSources().updateGain(SourceType::wenhart, a); }
void DisplayEngine::updateWenhartAntenna(AppState& a) { multiChannelSources().updateAntenna(a); }

void DisplayEngine::ensure4CHIQBuffers(int size) {
    if (tesmer4CHIQBufferSize >= size) return;
    tesmer4CHIQBuffers.assign(4, std::vector<float>(static_cast<std::size_t>(2 * std::max(size, 0)), 0.0f));
    tesmer4CHIQBufferSize = size;
}

void DisplayEngine::multiChannelSourcesTick(AppState& appState) {
    if (multiChannelSources_) multiChannelSources_->tick(appState);
}

void DisplayEngine::installMultiChannelHooks() {
    tesmer4CHRingsHook = [this](const AppState&) {
        return multiChannelSources_ ? multiChannelSources_->coherentRings() : std::nullopt;
    };
    tesmer4CHIRingsHook = [this](const AppState&) {
        return multiChannelSources_ ? multiChannelSources_->interleavedRings() : std::nullopt;
    };
    pavlix2CHRingHook = [this](const AppState&) {
        return multiChannelSources_ ? multiChannelSources_->twoChannelRing() : nullptr;
    };
    computeXCorrHook = [this](int fftSize, AppState& s) { computeXCorr(fftSize, s); };
}

}  // namespace bm
