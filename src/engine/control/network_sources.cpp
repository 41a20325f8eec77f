// Network receivers: connect, disconnect, pollers, RF gain, the active ring and shutdown.
#include "engine/control/network_sources.h"
#include "engine/control/multichannel_sources.h"

#include "engine/control/connect_sequence.h"
#include "engine/control/device_sources.h"
#include "engine/control/file_playback_control.h"
#include "engine/display_engine.h"
#include "engine/control/network_control_util.h"
#include "engine/control/pavlix_link.h"
#include "engine/control/tesmer_link.h"
#include "platform/log.h"
#include "platform/number_format.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "sources/network/ascp_protocol.h"
#include "sources/network/pavlix_connection.h"
#include "sources/network/tesmer_connection.h"
#include "sources/network/tesmer_receiver.h"
#include "state/app_state.h"
#include "state/connection_texts.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>

namespace bm {

namespace {

// Built by a loop because "═" takes several bytes in UTF-8, so std::string's count-and-char
// constructor can't repeat it. The lambda runs once, when the constant is initialised.
const std::string kSeparator = "DisplayEngine: " + [] {
    std::string s;
    for (int i = 0; i < 51; ++i) s += "═";
    return s;
}();

const char* yesNo(bool b) { return b ? "true" : "false"; }

using netcontrol::clampFrequency;
using netcontrol::clampIndex;
using netcontrol::stepAt;
using netcontrol::reportedHz;

// The opening's names for the 1-channel mode.
const TesmerLinkNames kSingleChannelLink{SourceType::tesmer,
                                         "",
                                         "Tesmer source",
                                         "DisplayEngine: Tesmer connection lost during setup — aborting",
                                         &AppState::tesmerDeviceName,
                                         true,
                                         true};

// The opening's set-up and names for the single-channel model's 1-channel mode (mode 0).
const PavlixLinkNames kSingleChannelModel{SourceType::pavlix,
                                          0,
                                          "DisplayEngine: Pavlix TCP connected ✓",
                                          "DisplayEngine: Pavlix channel setup → single (mode 0)",
                                          0x00,
                                          true,
                                          "DisplayEngine: Pavlix source connected to wrong device: '{}' — disconnecting",
                                          "DisplayEngine: Pavlix connection lost during setup — aborting",
                                          &AppState::pavlixDeviceName};

// The order matters: kindOf() and the constructor take entry 0 for Tesmer and entry 1 for Pavlix.
// Each Family keeps a reference to its entry, so the table has to stay in static storage.
const NetworkSourceControl::Kind kKinds[] = {
    {SourceType::tesmer, "Tesmer", 64'000'000, AppState::attenuator7Step},
    {SourceType::pavlix, "Pavlix", 16'000'000, AppState::attenuator4Step},
};

}  // namespace

// Everything one receiver model needs between connect and shutdown. The connection and the
// receiver are shared pointers because queued sequences and gain or frequency sends hold copies,
// which keeps them alive until that work has run.
struct NetworkSourceControl::Family {
    // The kind is stored by reference, so pass an entry of kKinds and not a temporary. The queue
    // takes its name from the kind, for example "bm-Tesmer".
    Family(const Kind& k, std::int64_t capacity) : kind(k), ringCapacity(capacity), sequences(std::string("bm-") + k.name) {}

    const Kind& kind;
    // Kept here because the receiver, and with it the ring, isn't created until the first connect.
    std::int64_t ringCapacity;
    // Created by the first connect and kept for the engine's life.
    std::shared_ptr<TesmerConnection> tesmer;
    // connect() fills just one of the two connection pointers, the one matching the family's
    // source. The null checks throughout the file use this to tell the models apart.
    std::shared_ptr<PavlixConnection> pavlix;
    // Survives a disconnect, which merely stops it. A non-null receiver therefore doesn't mean
    // data is arriving; ask isRunning() as well.
    std::shared_ptr<TesmerReceiver> receiver;
    std::shared_ptr<SourceLifetime> lifetime = std::make_shared<SourceLifetime>();
    // Identifies the latest connect attempt. Sequences and posted results carry a copy, so
    // whatever belongs to an earlier or cancelled attempt can be recognised and dropped.
    SourceLifetime::Ticket ticket = 0;
    // connect() sets connecting, a sequence's completion sets streaming or failed, the watchdog
    // turns streaming into lost, and stopFamily() returns it to idle. connect() refuses to start
    // from connecting or streaming.
    Phase phase = Phase::idle;
    // Remembers the frequency last sent and whether a send is still under way. The sequences
    // record what they tuned through published(), so that the poller doesn't treat it as a new
    // change.
    RetuneTracker retune;
    StreamWatchdog watch;
    // One sequence of this family at a time: a cancelled one ends before the next begins.
    SerialQueue sequences;

    // Answers false before the first connect, when neither connection exists yet.
    bool connected() const {
        if (tesmer) return tesmer->isConnected();
        if (pavlix) return pavlix->isConnected();
        return false;
    }
};

// There is no check here: a source other than pavlix gets the Tesmer entry.
const NetworkSourceControl::Kind& NetworkSourceControl::kindOf(SourceType source) {
    return source == SourceType::pavlix ? kKinds[1] : kKinds[0];
}

NetworkSourceControl::NetworkSourceControl(DisplayEngine& engine, ControlFrame& frame, std::int64_t ringCapacityOverride)
    : engine_(engine), frame_(frame), ringCapacityOverride_(ringCapacityOverride) {
    // A positive override replaces the capacity of both models; zero or less keeps the table's
    // values. An override of 1'000'000 gives both rings 1'000'000, while 0 leaves 64'000'000 and
    // 16'000'000.
    auto capacity = [&](const Kind& k) { return ringCapacityOverride_ > 0 ? ringCapacityOverride_ : k.ringCapacity; };
    tesmer_ = std::make_unique<Family>(kKinds[0], capacity(kKinds[0]));
    pavlix_ = std::make_unique<Family>(kKinds[1], capacity(kKinds[1]));
}

// Needed because queued sequences capture `this`: shutdown() cancels them and waits for them
// before the members go. If shutdown() already ran with no connect since, the call returns at
// once.
NetworkSourceControl::~NetworkSourceControl() { shutdown(); }

// A source other than pavlix falls through to the Tesmer family. connect(), disconnect(), tick(),
// updateGain() and runningRing() test handles() first; phase() and retune() don't, so their
// callers must pass one of the two sources.
NetworkSourceControl::Family& NetworkSourceControl::family(SourceType source) {
    return source == SourceType::pavlix ? *pavlix_ : *tesmer_;
}
const NetworkSourceControl::Family& NetworkSourceControl::family(SourceType source) const {
    return source == SourceType::pavlix ? *pavlix_ : *tesmer_;
}

NetworkSourceControl::Phase NetworkSourceControl::phase(SourceType source) const { return family(source).phase; }
const RetuneTracker& NetworkSourceControl::retune(SourceType source) const { return family(source).retune; }

// The result is borrowed from the family's receiver and must not be freed. It is null for a source
// of another control, before the first connect and while the receiver is stopped, so ask again
// instead of keeping it.
IQRingBuffer* NetworkSourceControl::runningRing(SourceType source) const {
    if (!handles(source)) return nullptr;
    const Family& f = family(source);
    return f.receiver && f.receiver->isRunning() ? &f.receiver->ringBuffer() : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Connect: main-thread part

void NetworkSourceControl::connect(SourceType source, AppState& appState) {
    if (!handles(source)) return;
    // Arms shutdown() again; otherwise a shutdown after a later connect would return early and
    // leave the new stream running.
    shutDown_ = false;
    Family& f = family(source);
    // A second connect would begin a new ticket and make the running attempt stale, so it is
    // turned away here. The failed and idle phases go straight on to a new attempt.
    if (f.phase == Phase::connecting || f.phase == Phase::streaming) {
        logf("DisplayEngine: {} connect ignored — already {}", f.kind.name,
             f.phase == Phase::connecting ? "connecting" : "streaming");
        return;
    }
    // A link lost while streaming leaves a receiver running: take the source down first.
    if (f.phase == Phase::lost) disconnect(source, appState);

    if (source == SourceType::tesmer && !f.tesmer) f.tesmer = std::make_shared<TesmerConnection>(timeouts);
    if (source == SourceType::pavlix && !f.pavlix) f.pavlix = std::make_shared<PavlixConnection>(Clock::real(), timeouts);
    // The statistics provider is registered together with the receiver's creation, so reconnecting
    // doesn't register it again. It holds a weak pointer and so doesn't prolong the receiver's
    // life, and it reports nothing while the receiver is stopped.
    if (!f.receiver) {
        f.receiver = std::make_shared<TesmerReceiver>(f.ringCapacity);
        frame_.stats().setProvider(source, [recv = std::weak_ptr<TesmerReceiver>(f.receiver)]()
                                               -> std::optional<SourceStatsSnapshot> {
            const auto r = recv.lock();
            if (!r || !r->isRunning()) return std::nullopt;
            return SourceStatsPoller::fromRing(r->ringBuffer());
        });
    }
    if (!f.receiver || (!f.tesmer && !f.pavlix)) return;
    // A queue without its thread: the start fails with its reason before anything changes.
    if (!f.sequences.ready() || (f.pavlix && !f.pavlix->threadsReady())) throw ThreadsRefused();

    // From here on this is the current attempt. The phase changes on the main thread before the
    // sequence is queued, so another connect arriving before the worker starts is already refused.
    f.ticket = f.lifetime->begin();
    f.phase = Phase::connecting;
    // Drops what the watchdog noted about the previous stream, so the new one isn't judged by old
    // packet counts.
    f.watch.reset();
    // The packet mode the 1-channel rate needs is a setting: changed now, before it is read.
    if (source == SourceType::tesmer) appState.forceHighRatePacketMode();
    // Posted, so it lands after a disconnect's reset queued just before and before any result.
    AppState* state = &appState;
    frame_.postIfCurrent(f.lifetime, f.ticket, [state, source] { state->beginConnect(source); });
    if (source == SourceType::tesmer) runTesmerSequence(f, appState);
    else runPavlixSequence(f, appState);
}

// ---------------------------------------------------------------------------------------------
// 1-channel receiver: device sequence

void NetworkSourceControl::runTesmerSequence(Family& f, AppState& appState) {
    // The settings are read here, on the main thread, and copied into the sequence, which runs on
    // a worker. An edit made while the connect is under way doesn't alter the values being sent.
    const TesmerPacketMode mode = appState.tesmerPacketMode.get();
    const TesmerSettings in{appState.tesmerIP.get(),
                            appState.tesmerPort.get(),
                            clampIndex(appState.tesmerSampleRateIndex.get(), ASCPProtocol::sampleRates.size()),
                            clampFrequency(appState.centerFrequency.get()),
                            appState.span.get(),
                            appState.tesmerGainIndex.get()};
    AppState* state = &appState;
    auto conn = f.tesmer;
    auto recv = f.receiver;
    auto lifetime = f.lifetime;
    const auto ticket = f.ticket;
    // Bundles what each step needs to notice a cancel and to post results. The callback is what
    // marks this family failed, which allows connect() to be called again without a disconnect.
    const SequenceContext ctx{&frame_, lifetime, ticket, "Tesmer", [this] { tesmer_->phase = Phase::failed; },
                              unansweredBy(conn), hostAndPort(in.ip, in.port)};

    // The lambda copies the settings, the context and the shared pointers, because this method
    // returns before the worker runs it. The state is a raw pointer, so the AppState has to
    // outlive the queued work.
    ctx.run(f.sequences, SourceType::tesmer, state, ctx.teardown(conn, [recv] { recv->stop(); }), [=, this] {
        const std::string portText = std::to_string(in.port);
        logLine(kSeparator);
        logf("DisplayEngine: Connecting to Tesmer at {}:{}", in.ip, portText);
        logf("DisplayEngine: PacketMode={} ({}), isVRT={}", rawValue(mode), displayName(mode), yesNo(isVRT(mode)));
        logf("DisplayEngine: SampleRateIndex={}, CenterFreq={}", in.rateIndex, formatDescription(in.center));
        logf("DisplayEngine: conn.isConnected={}, recv.isRunning={}", yesNo(conn->isConnected()), yesNo(recv->isRunning()));
        logLine(kSeparator);
        // A cancelled sequence stops at its next step and closes what it opened itself.
        if (ctx.stale()) return;
        // An empty result ends the sequence with nothing further done here, so reporting and
        // closing are left to openTesmerLink().
        const auto ip = openTesmerLink(*conn, ctx, kSingleChannelLink, state, in.ip, in.port);
        if (!ip) return;

        const auto rate = static_cast<std::uint32_t>(ASCPProtocol::sampleRates[in.rateIndex]);
        logf("DisplayEngine: Setting sample rate to {} Hz...", rate);
        const std::uint32_t r1 = conn->setSampleRate(rate);
        logf("DisplayEngine: Sample rate → {} Hz", r1);
        // Until the receiver starts, the control link is all this sequence has opened, so it is
        // all that a refused step has to close.
        auto close = [&] { conn->disconnect(); };
        if (!ctx.accepted(r1 != 0, "Sample rate", SourceType::tesmer, state, close)) return;

        const std::uint64_t F = wholeHz(centreAtLeastHalfSpan(in.center, in.span, rate, "Tesmer"));
        logf("DisplayEngine: Setting frequency to {} Hz...", F);
        const std::uint64_t answered = conn->setFrequency(F);
        logf("DisplayEngine: Frequency → {} Hz", answered);
        if (!ctx.accepted(answered != 0, "Frequency", SourceType::tesmer, state, close)) return;
        // The acceptance test above looks at the raw answer, while reportedHz() may still turn it
        // into 0. The connect then goes on, but the state keeps its own centre and nothing is
        // recorded as sent.
        const std::uint64_t f1 = reportedHz(answered);
        // This read-back is just logged. What gets published is f1, the answer to the set command.
        const std::uint64_t f2 = conn->queryFrequency();
        logf("DisplayEngine: Verify freq → {} Hz", f2);

        // The stored index may lie outside the table: -1 selects the first step and 99 the last.
        // The log line below prints the stored index, not the limited one.
        const std::size_t g = clampIndex(in.gainIndex, AppState::attenuator7Step.size());
        const int db = AppState::attenuator7Step[g];
        const bool gainTaken = conn->setGain(db);
        logf("DisplayEngine: Tesmer gain → {} dB (index {})", db, in.gainIndex);
        if (!ctx.accepted(gainTaken, "Gain", SourceType::tesmer, state, close)) return;
        // Last look before results are published: a cancel that came in during the exchanges above
        // closes the link quietly, without reporting a failure.
        if (ctx.stale()) return conn->disconnect();

        ctx.post(
            [state, r1, f1] {
                if (r1 != 0) {
                    state->sampleRate = static_cast<double>(r1);
                    // The span is narrowed but not widened. With a confirmed rate of 20'000'000, a
                    // span of 25'000'000 becomes 20'000'000 and one of 5'000'000 stays as it is.
                    if (state->span.get() > r1) state->span = static_cast<double>(r1);
                }
                if (f1 != 0) state->centerFrequency = static_cast<double>(f1);
            },
            [this, state, f1] {
                // The device holds the plain centre now: the vernier, if any, is still to send. A
                // centre the state raised to what the source allows counts as sent, as shown.
                if (f1 != 0) tesmer_->retune.published(state->centerFrequency.get());
            });

        // The receiver is configured before it starts, and it starts before the device is told to
        // stream, so the first packets find a listener. The UDP port is the same number as the
        // control port.
        recv->listenPort = in.port;
        recv->expectVRT = isVRT(mode);
        recv->deviceAddress = parseIPv4(*ip);  // data only from the device we talk to
        logf("DisplayEngine: Starting UDP receiver — port={}, expectVRT={}, recv.running={}", portText,
             yesNo(recv->expectVRT), yesNo(recv->isRunning()));
        // False has two meanings: the attempt was cancelled, or the receiver could not start. The
        // stale check below separates them, since a cancelled attempt just closes its link while a
        // real failure has to reach the user.
        if (!lifetime->startIfCurrent(ticket, [&] { return recv->start(); })) {
            if (ctx.stale()) return conn->disconnect();
            logf("DisplayEngine: UDP receiver not started on port {}", portText);
            // The port and the refusal flag are captured by value on the worker, because the
            // lambda outlives this step and must describe this attempt, not a later one.
            ctx.fail([state, port = in.port, noThread = recv->threadRefused()] {
                state->connectFailed(SourceType::tesmer, connection_texts::receiverStartFailed(port, noThread));
            });
            return;
        }
        logLine("DisplayEngine: UDP receiver started ✓ (ringBuffer reset, ready for packets)");

        logf("DisplayEngine: Sending startStreaming — packetMode={} ({}), isVRT={}, packetSizeCode={}", rawValue(mode),
             displayName(mode), yesNo(isVRT(mode)), packetSizeCode(mode));
        if (!conn->startStreaming(mode, false)) {
            // The receiver was started ahead of the stream, so a failed stream start has to stop
            // it again, whether or not the attempt was cancelled meanwhile.
            lifetime->underGate([&] { recv->stop(); });
            if (ctx.stale()) return conn->disconnect();
            logLine("DisplayEngine: startStreaming FAILED — stopping receiver");
            ctx.fail([state] { state->connectFailed(SourceType::tesmer, std::string(connection_texts::startStreamFailed)); });
            return;
        }
        // A cancel may arrive while the stream is starting. The steps are undone in reverse: the
        // stop command needs the control link, so the link is closed last.
        if (ctx.stale()) {
            conn->stopStreaming();
            lifetime->underGate([&] { recv->stop(); });
            return conn->disconnect();
        }
        logf("DisplayEngine: ✓ Tesmer fully connected and streaming — mode={}", displayName(mode));
        ctx.post([state] { state->connectSucceeded(SourceType::tesmer); },
             [this, state, recv] {
                 // This change hands the connection over from the sequence: tick() and watchdog()
                 // skip the family until the phase is streaming.
                 tesmer_->phase = Phase::streaming;
                 // A demodulator mode chosen before the connect had no ring to read, so the
                 // demodulator is started now that the ring is being filled.
                 if (state->demodMode.get() != DemodMode::off) engine_.startDemod(&recv->ringBuffer(), *state);
             });
    });
}

// ---------------------------------------------------------------------------------------------
// Single-channel model: device sequence

void NetworkSourceControl::runPavlixSequence(Family& f, AppState& appState) {
    // Read on the main thread and copied, as for Tesmer. The gain index stays unlimited here;
    // stepAt() limits it when the sequence looks up the step.
    const PavlixSettings in{appState.pavlixIP.get(), appState.pavlixPort.get(),
                            clampIndex(appState.pavlixSampleRateIndex.get(), ASCPProtocol::pavlixSampleRates.size()),
                            clampFrequency(appState.centerFrequency.get()), appState.pavlixGainIndex.get()};
    AppState* state = &appState;
    auto conn = f.pavlix;
    auto recv = f.receiver;
    auto lifetime = f.lifetime;
    const auto ticket = f.ticket;
    const SequenceContext ctx{&frame_, lifetime, ticket, "Pavlix", [this] { pavlix_->phase = Phase::failed; },
                              unansweredBy(conn), hostAndPort(in.ip, in.port)};

    ctx.run(f.sequences, SourceType::pavlix, state, ctx.teardown(conn, [recv] { recv->stop(); }), [=, this] {
        logf("DisplayEngine: Connecting to Pavlix at {}:{}...", in.ip, in.port);
        if (ctx.stale()) return;
        // Looked up once, so the link opening, the gain step and both later re-sends use the same
        // value even if the setting changes during the connect.
        const int db = stepAt(AppState::attenuator4Step, in.gainIndex);
        const auto ip = openPavlixLink(*conn, ctx, kSingleChannelModel, state, in.ip, in.port, db, in.gainIndex);
        if (!ip) return;

        constexpr SourceType kind = SourceType::pavlix;
        auto close = [&] { conn->disconnect(); };
        // Any reply counts as acceptance; its contents aren't examined.
        const bool filterTaken = conn->sendAndReceive(0x0044, Bytes{0x00, 0x00}, 0).has_value();
        logLine("DisplayEngine: Pavlix RF filter → auto");
        if (!ctx.accepted(filterTaken, "RF filter", kind, state, close)) return;

        const auto rate = static_cast<std::uint32_t>(ASCPProtocol::pavlixSampleRates[in.rateIndex]);
        logf("DisplayEngine: Pavlix setting sample rate to {} Hz...", rate);
        const std::uint32_t confirmedRate = conn->setSampleRate(rate);
        logf("DisplayEngine: Pavlix sample rate → {} Hz", confirmedRate);
        if (!ctx.accepted(confirmedRate != 0, "Sample rate", kind, state, close)) return;

        const std::uint64_t requested = wholeHz(in.center);
        logf("DisplayEngine: Pavlix setting frequency to {} Hz...", requested);
        const std::uint64_t set1 = conn->setFrequency(requested, 0);
        logf("DisplayEngine: Pavlix frequency → {} Hz", set1);
        if (!ctx.accepted(set1 != 0, "Frequency", kind, state, close)) return;
        const std::uint64_t verify1 = conn->queryFrequency();
        logf("DisplayEngine: Pavlix verify freq → {} Hz", verify1);
        // A read-back of 0 means no answer and isn't treated as a mismatch. If 100'000'000 was
        // requested and 99'000'000 comes back, the frequency is sent once more; the second
        // read-back is logged, and a second set answered with 0 ends the connect.
        if (verify1 != 0 && verify1 != requested) {
            logf("DisplayEngine: Pavlix frequency mismatch! Resending {} Hz...", requested);
            const std::uint64_t set2 = conn->setFrequency(requested, 0);
            const std::uint64_t verify2 = conn->queryFrequency();
            logf("DisplayEngine: Pavlix retry freq → set={} verify={} Hz", set2, verify2);
            if (!ctx.accepted(set2 != 0, "Frequency", kind, state, close)) return;
        }
        const std::uint64_t reported = reportedHz(verify1 != 0 ? verify1 : set1);
        if (!ctx.accepted(conn->setGain(db, 0), "Gain", kind, state, close)) return;
        if (ctx.stale()) return conn->disconnect();

        // Both values are unsigned, so the smaller is taken from the larger; a plain subtraction
        // would wrap round to a huge number when the report is below the request.
        const auto diff = reported > requested ? reported - requested : requested - reported;
        // A small deviation is shown as the device reports it, a large one is not. For a request
        // of 100'000'000, a report of 100'000'040 is published as it stands, while 100'000'250 or
        // 0 publishes the request.
        const std::uint64_t published = reported != 0 && diff < 100 ? reported : requested;
        ctx.post(
            [state, confirmedRate, published] {
                state->centerFrequency = static_cast<double>(published);  // before the span, whose rule it follows
                if (confirmedRate != 0) {
                    state->sampleRate = static_cast<double>(confirmedRate);
                    // Here the span is set to the whole confirmed rate, whereas the Tesmer
                    // sequence changes it just when it exceeds the rate.
                    state->span = static_cast<double>(confirmedRate);
                }
            },
            [this, published] { pavlix_->retune.published(static_cast<double>(published)); });

        recv->listenPort = in.port;
        recv->deviceAddress = parseIPv4(*ip);  // data only from the device we talk to
        logf("DisplayEngine: Pavlix starting UDP receiver on port {}...", in.port);
        // As in the Tesmer sequence, false means either a cancel or a failed start, and the stale
        // check decides whether the user is told.
        if (!lifetime->startIfCurrent(ticket, [&] { return recv->start(); })) {
            if (ctx.stale()) return conn->disconnect();
            logLine("DisplayEngine: Pavlix UDP receiver not started");
            ctx.fail([state, port = in.port, noThread = recv->threadRefused()] {
                state->connectFailed(SourceType::pavlix, connection_texts::receiverStartFailed(port, noThread));
            });
            return;
        }
        logLine("DisplayEngine: Pavlix UDP receiver started ✓");
        logLine("DisplayEngine: Pavlix starting ASCP streaming...");
        if (!conn->startStreaming()) {
            lifetime->underGate([&] { recv->stop(); });
            if (ctx.stale()) return conn->disconnect();
            ctx.fail([state] { state->connectFailed(SourceType::pavlix, std::string(connection_texts::startStreamFailed)); });
            return;
        }
        conn->setGain(db, 0);
        logf("DisplayEngine: Pavlix gain re-sent after stream start → {} dB", db);
        // Some units drop the first gain after a stream start; once more half a second later,
        // unless the source was disconnected or reconnected meanwhile.
        frame_.mainQueue().postAfter(std::chrono::milliseconds(500), [work = &frame_.workQueue(), lifetime, ticket, conn, db] {
            // Tested when the half second is up, not when the delay is set. The exchange itself
            // then moves to the work queue, so the main thread doesn't wait for the device; the
            // captured pointer keeps the connection alive until then.
            if (!lifetime->current(ticket)) return;
            work->post([conn, db] {
                conn->setGain(db, 0);
                logf("DisplayEngine: Pavlix gain delayed re-send (500ms) → {} dB", db);
            });
        });
        conn->startKeepalive();
        // Same reverse order as for Tesmer: stop the stream while the link is still open, then the
        // receiver, then close the link.
        if (ctx.stale()) {
            conn->stopStreaming();
            lifetime->underGate([&] { recv->stop(); });
            return conn->disconnect();
        }
        logLine("DisplayEngine: Pavlix fully connected and streaming ✓");
        ctx.post([state] { state->connectSucceeded(SourceType::pavlix); },
             [this, state, recv] {
                 pavlix_->phase = Phase::streaming;
                 if (state->demodMode.get() != DemodMode::off) engine_.startDemod(&recv->ringBuffer(), *state);
             });
    });
}

// ---------------------------------------------------------------------------------------------
// Disconnect and shutdown

void NetworkSourceControl::stopFamily(Family& f, bool fromShutdown) {
    // Cancelling first makes every later step of a running sequence a no-op, and wakes an
    // exchange it is blocked in, so the stop below neither waits for it nor races it.
    f.lifetime->cancel();
    // The interrupt is meant for a sequence blocked in an exchange. Without one running, the
    // connection is left alone and the stop command below goes out normally.
    if (f.lifetime->sequenceRunning.load()) {
        if (f.tesmer) f.tesmer->interrupt();
        if (f.pavlix) f.pavlix->interrupt();
    }
    bool ok = false;
    // The stop command travels over the control link, so it has to come before the disconnect
    // further down. The result serves the Tesmer log line and doesn't change what follows.
    if (f.tesmer) ok = f.tesmer->stopStreaming();
    if (f.pavlix) ok = f.pavlix->stopStreaming();
    if (!fromShutdown && f.kind.source == SourceType::tesmer) logf("DisplayEngine: stopStreaming → {}", yesNo(ok));
    // A sequence may be starting this receiver on the worker at the same moment, so the stop goes
    // through the lifetime's gate, as the sequences' own starts and stops do.
    if (f.receiver) f.lifetime->underGate([&] { f.receiver->stop(); });
    if (!fromShutdown && f.kind.source == SourceType::tesmer) logLine("DisplayEngine: receiver stopped");
    if (f.tesmer) f.tesmer->disconnect();
    if (f.pavlix) f.pavlix->disconnect();
    if (!fromShutdown && f.kind.source == SourceType::tesmer) logLine("DisplayEngine: TCP disconnected");
    // Forgets the last frequency sent and a send still marked as pending, whose completion is
    // dropped now that its ticket is cancelled.
    f.retune.reset();
    f.phase = Phase::idle;
}

// Also works before the first connect: the stop steps skip whatever pointers are still null.
void NetworkSourceControl::disconnect(SourceType source, AppState& appState) {
    if (!handles(source)) return;
    Family& f = family(source);
    if (source == SourceType::tesmer) {
        logLine("DisplayEngine: ═══ disconnectTesmer ═══");
        logf("DisplayEngine: conn.isConnected={}, recv.running={}", yesNo(f.connected()),
             yesNo(f.receiver && f.receiver->isRunning()));
    }
    // The receiver and its ring stay for the next connect: a forwarder left on it would be lit
    // with nothing to send.
    engine_.takeSourceDown(source, appState, [&] {
        stopFamily(f, false);
        if (source == SourceType::tesmer) engine_.iqPhaseCheckDone = false;
    });
}

// Takes no AppState, so the destructor can call it too. For each family the order is cancel and
// stop, wait for the queue, then close the link once more.
void NetworkSourceControl::shutdown() {
    if (shutDown_) return;
    shutDown_ = true;
    for (Family* f : {tesmer_.get(), pavlix_.get()}) {
        if (!f) continue;
        stopFamily(*f, true);
        f->sequences.sync();  // a cancelled sequence ends at its next step
        // A sequence may have opened the link again before it saw the cancel.
        if (f->tesmer) f->tesmer->disconnect();
        if (f->pavlix) f->pavlix->disconnect();
    }
}

// ---------------------------------------------------------------------------------------------
// Watchdog

void NetworkSourceControl::watchdog(AppState& appState) {
    const auto now = frame_.clock().now();
    for (Family* f : {tesmer_.get(), pavlix_.get()}) {
        // Because lose() leaves the streaming phase, a loss is reported once and not again on each
        // following check.
        if (f->phase != Phase::streaming || !f->receiver) continue;
        // The check takes a list of packet counters, one per stream; these receivers have a single
        // stream, so the list has one entry.
        const std::int64_t packets[] = {f->receiver->ringBuffer().packetsReceived()};
        const bool receiving = f->receiver->isRunning();
        std::optional<StreamWatchdog::Loss> loss;
        if (f->tesmer) loss = f->watch.check(*f->tesmer, packets, receiving, now, stallTimeout);
        else if (f->pavlix) loss = f->watch.check(*f->pavlix, packets, receiving, now, stallTimeout);
        if (loss) lose(*f, appState, *loss);
    }
}

// As for a device that dies: the readers stop, the receiver too, the state says so. The control
// connection stays as it is until the next connect or disconnect takes the source down.
void NetworkSourceControl::lose(Family& f, AppState& appState, const StreamWatchdog::Loss& loss) {
    logf("DisplayEngine: {} receiver lost — {}", f.kind.name, loss.why);
    // Set first: it ends frequency polling and further watchdog checks, and it tells the next
    // connect() to take the source down before starting again.
    f.phase = Phase::lost;
    // The readers use the receiver's ring, so they are stopped before the receiver that fills it.
    engine_.stopSourceReaders(appState);
    f.lifetime->underGate([&] { f.receiver->stop(); });
    AppState* state = &appState;
    // The source and the loss state are copied into the lambda because `loss` refers to a local
    // variable of watchdog(), which is gone by the time the queue runs this.
    frame_.mainQueue().post([state, source = f.kind.source, s = loss.state] { state->sourceLost(source, s); });
}

// ---------------------------------------------------------------------------------------------
// Pollers and gain

void NetworkSourceControl::tick(AppState& appState) {
    // Nothing is sent while stopped or paused. The poller compares with the last frequency sent,
    // so a change made during a pause is picked up by a later tick.
    if (!appState.isRunning.get() || appState.isPaused.get()) return;
    const SourceType source = appState.source.get();
    if (!handles(source)) return;
    Family& f = family(source);
    if (!f.receiver || !f.receiver->isRunning()) return;
    // The receiver runs before the stream start: until the connect's completion the connection
    // is the sequence's, which tunes the device itself and publishes what it set.
    if (f.phase != Phase::streaming) return;
    pollFrequency(f, appState);
}

void NetworkSourceControl::pollFrequency(Family& f, AppState& appState) {
    const bool isTesmer = f.kind.source == SourceType::tesmer;
    const double fc = appState.centerFrequency.get();
    const bool vernierOn = isTesmer && appState.ncoVernierActive.get();
    const double v = vernierOn ? appState.ncoVernierHz.get() : 0.0;
    // Read before take(), which records the new frequency; afterwards a changed centre couldn't be
    // told from a changed vernier.
    const double previous = f.retune.lastSentFrequency;
    // False means there is nothing to send now. Once it returns true a send counts as pending, so
    // each path below has to clear that mark, either directly or through `done`.
    if (!f.retune.take(fc, v)) return;
    engine_.updateForwardContext(fc, std::nullopt, std::nullopt);
    // Display frames are blanked for a moved centre, not for the vernier alone: going from
    // 100'000'000 with vernier 0 to the same centre with 0.25 sends a command but leaves the count
    // untouched.
    if (isTesmer && fc != previous) engine_.tesmerBlankFrames = 3;
    if (!f.connected()) {
        f.retune.pending = false;
        return;
    }
    // Runs on the work queue and posts the clearing back to the main thread, where the tracker
    // lives. The ticket keeps a late completion from clearing the mark of a newer connection.
    auto done = [this, lifetime = f.lifetime, ticket = f.ticket, source = f.kind.source] {
        frame_.postIfCurrent(lifetime, ticket, {}, [this, source] { family(source).retune.pending = false; });
    };
    if (isTesmer) {
        frame_.workQueue().post([conn = f.tesmer, fc, v, vernierOn, done] {
            // With the vernier on, the sum keeps its fraction: 100'000'000 plus 0.25 is sent as
            // 100'000'000.25. Otherwise whole hertz are sent. The limit applies to the sum, so a
            // negative result becomes 0.
            if (vernierOn) conn->setFrequency64(clampFrequency(fc + v));
            else conn->setFrequency(wholeHz(fc));
            done();
        });
    } else {
        frame_.workQueue().post([conn = f.pavlix, fc, done] {
            conn->setFrequency(wholeHz(fc), 0);
            done();
        });
    }
}

void NetworkSourceControl::updateGain(SourceType source, AppState& appState) {
    if (!handles(source)) return;
    Family& f = family(source);
    if (!f.connected()) return;  // the next connect sends the setting of that time
    if (source == SourceType::tesmer) {
        // The setting is read and limited on the main thread; the queued work receives the
        // finished value and doesn't touch AppState.
        const int db = stepAt(AppState::attenuator7Step, appState.tesmerGainIndex.get());
        frame_.workQueue().post([conn = f.tesmer, db] {
            conn->setGain(db);
            logf("DisplayEngine: Tesmer gain updated → {} dB", db);
        });
    } else {
        const int db = stepAt(AppState::attenuator4Step, appState.pavlixGainIndex.get());
        frame_.workQueue().post([conn = f.pavlix, db] { conn->setGain(db, 0); });
    }
}

// ---------------------------------------------------------------------------------------------
// The engine's facade

NetworkSourceControl& DisplayEngine::networkSources() {
    // The frame has to exist first, because the control keeps a reference to it. The ring capacity
    // is passed by value at this first call, so changing networkRingCapacity later has no effect
    // on this control.
    if (!controlFrame_) controlFrame_ = std::make_shared<ControlFrame>();
    if (!networkSources_) networkSources_ = std::make_shared<NetworkSourceControl>(*this, *controlFrame_, networkRingCapacity);
    return *networkSources_;
}

// Whichever accessor runs first creates the frame, and later calls return that same one, so the
// controls share its queues, clock and statistics.
ControlFrame& DisplayEngine::controlFrame() {
    if (!controlFrame_) controlFrame_ = std::make_shared<ControlFrame>();
    return *controlFrame_;
}

void DisplayEngine::connectTesmer(AppState& appState) { networkSources().connect(SourceType::tesmer, appState); }
void DisplayEngine::disconnectTesmer(AppState& appState) { networkSources().disconnect(SourceType::tesmer, appState); }
void DisplayEngine::connectPavlix(AppState& appState) { networkSources().connect(SourceType::pavlix, appState); }
void DisplayEngine::disconnectPavlix(AppState& appState) { networkSources().disconnect(SourceType::pavlix, appState); }

void DisplayEngine::updateRFGain(AppState& appState) {
    // There is no default label, so a compiler can warn when a new source type isn't assigned to a
    // group here.
    switch (appState.source.get()) {
        case SourceType::tesmer:
        case SourceType::pavlix: networkSources().updateGain(appState.source.get(), appState); break;
        case SourceType::plutoSDR:
        case SourceType::b210:
        case SourceType::rtlSDR:
        case SourceType::icR8600:
        case SourceType::hollowquest: deviceSources().updateGain(appState.source.get(), appState); break;
        case SourceType::tesmer4CH:
        case SourceType::tesmer4CHInterleaved:
        case SourceType::pavlix2CH:
        case SourceType::wenhart:
        case SourceType::trummock: multiChannelSources().updateGain(appState.source.get(), appState); break;
        // No RF gain control.
        case SourceType::testSignal:
        case SourceType::wavFile:
        case SourceType::krelby:
        case SourceType::vrtReceiver: break;
    }
}

void DisplayEngine::shutdown(AppState& appState) {
    // Recording first, so its files are finalised; then the processors; then every source.
    stopRecording(appState);
    stopDemod(appState);
    stopADSB(appState);
    stopAIS(appState);
    stopDOA();
    // The services next (the forwarder reads a source's ring), then the sources: their stop
    // lines all come before the settings are saved.
    if (serviceControl_) serviceControl_->stopAll();
    // The pointers are tested directly instead of calling networkSources() and its like, which
    // would create a control just to shut it down.
    if (networkSources_) networkSources_->shutdown();
    if (deviceSources_) deviceSources_->shutdown();
    if (multiChannelSources_) multiChannelSources_->shutdown();
    disconnectVRT(appState);
    closeWAVFile(appState);
}

void DisplayEngine::sourceWatchdog(AppState& appState) {
    // As in shutdown(), a control that was never created is skipped, not created.
    if (deviceSources_) deviceSources_->watchdog(appState);
    if (networkSources_) networkSources_->watchdog(appState);
    if (multiChannelSources_) multiChannelSources_->watchdog(appState);
    if (filePlayback_) filePlayback_->tick(appState);
}

void DisplayEngine::networkSourcesTick(AppState& appState) {
    networkSources().tick(appState);
    // Runs whatever tick() decided, so statistics are polled for sources this control doesn't
    // handle as well.
    controlFrame().stats().poll(appState);
}

}  // namespace bm
