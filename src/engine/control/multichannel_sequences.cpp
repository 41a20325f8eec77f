// Connect sequences of the multi-channel and compact receivers: both 4-channel modes from one
// sequence and a table, the 2-channel mode of the single-channel model, and the compact
// receivers. Each runs on its family's serial queue and reports through main-queue completions.
#include "engine/control/connect_sequence.h"
#include "engine/control/multichannel_families.h"
#include "engine/control/network_control_util.h"
#include "engine/control/pavlix_link.h"
#include "platform/log.h"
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
#include <string>
#include <vector>

namespace bm {

namespace {

using netcontrol::clampFrequency;
using netcontrol::clampIndex;
using netcontrol::lower;
using netcontrol::stepAt;
using netcontrol::reportedHz;

constexpr std::uint8_t kVrt2048SizeCode = 2;

// Raw channel set-up messages: 4 channels, coherent (0x01) or coherent + interleaved (0x03).
const FourChannelMode kCoherentMode{
    {SourceType::tesmer4CH, "Tesmer 4CH ", "Tesmer 4CH", "DisplayEngine: Tesmer 4CH connection lost during setup",
     &AppState::tesmer4CHDeviceName, false, false},
    "Tesmer 4CH",
    "Tesmer 4CH",
    "bm-Tesmer4CH",
    {0x07, 0x00, 0x19, 0x00, 0x04, 0x01, 0x00},
    "DisplayEngine: Tesmer 4CH channel setup sent (4ch, coherent)",
    ASCPProtocol::tesmer4CHSampleRates,
    "",
    &AppState::tesmerSampleRateIndex,
    true,
    "receivers",
    "DisplayEngine: Tesmer 4CH all 4 UDP receivers started ✓",
    "DisplayEngine: Tesmer 4CH fully connected and streaming ✓ (stale packets flushed)",
};
// Set apart from the coherent mode by the sixth set-up byte, 0x03 instead of 0x01, and by its
// coherent flag being false. That flag picks one interleaved receiver in makeReceivers and skips
// the warm-up pass, the alignment check and the blanked correlation frames. The rate index and
// rate table are its own, so a rate chosen for one mode does not carry over to the other.
const FourChannelMode kInterleavedMode{
    {SourceType::tesmer4CHInterleaved, "Tesmer 4CHI ", "Tesmer 4CHI", "DisplayEngine: Tesmer 4CHI connection lost during setup",
     &AppState::tesmer4CHIDeviceName, false, false},
    "Tesmer 4CHI",
    "Tesmer 4CH Interleaved",
    "bm-Tesmer4CHI",
    {0x07, 0x00, 0x19, 0x00, 0x04, 0x03, 0x00},
    "DisplayEngine: Tesmer 4CHI channel setup sent (4ch, coherent+interleave, flags=0x03)",
    ASCPProtocol::tesmerInterleavedSampleRates,
    " (per channel)",
    &AppState::tesmer4CHISampleRateIndex,
    false,
    "receiver",
    "DisplayEngine: Tesmer 4CHI interleaved UDP receiver started ✓",
    "DisplayEngine: Tesmer 4CHI fully connected and streaming ✓",
};

// The opening's names for the single-channel model's 2-channel mode, whose channel set-up
// follows the opening.
const PavlixLinkNames kTwoChannelMode{SourceType::pavlix2CH,
                                      kBothChannels,
                                      nullptr,
                                      nullptr,
                                      0,
                                      false,
                                      "DisplayEngine: Pavlix 2CH wrong device: '{}'",
                                      nullptr,
                                      &AppState::pavlix2CHDeviceName};

// What a 4-channel connect reports back, on the main thread: the rate and centre the receiver
// took (0: not answered), the span limited to the rate (the state keeps the centre allowed).
void applyRateAndCentre(AppState& state, std::uint32_t rate, std::uint64_t centre) {
    // Zero must not reach the state as a rate. The span is only ever lowered here: with a rate of
    // 1,000,000 a span of 2,000,000 becomes 1,000,000, while a span of 500,000 stays.
    if (rate != 0) {
        state.sampleRate = static_cast<double>(rate);
        if (state.span.get() > rate) state.span = static_cast<double>(rate);
    }
    if (centre != 0) state.centerFrequency = static_cast<double>(centre);
}

// The separator goes in front of each element but the first, so {5, 7} gives "[5, 7]" and an empty
// list gives "[]".
std::string arrayText(const std::vector<std::int64_t>& v) {
    std::string s = "[";
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
    return s + "]";
}

// How far apart the coherent streams start: packet counts and newest timestamps, once every
// stream has delivered.
void logAlignment(const char* label, const std::vector<std::shared_ptr<TesmerReceiver>>& streams) {
    // The counts and timestamps are read one stream after another while the receive threads may
    // still be writing, so a small spread can come from the reading itself.
    std::vector<std::int64_t> pkts;
    std::vector<std::uint64_t> ts;
    for (const auto& r : streams) {
        pkts.push_back(r->ringBuffer().packetsReceived());
        ts.push_back(r->ringBuffer().newestTimestamp());
    }
    // The size is tested first, so min_element is not dereferenced on an empty list. A stream
    // without a packet has no timestamp worth comparing, and the check is then left out without a
    // log line.
    if (pkts.size() != 4 || *std::min_element(pkts.begin(), pkts.end()) < 1) return;
    // Counts of 100, 101, 100 and 103 log a countSpread of 3; the timestamps are compared in the
    // same way.
    const auto [pMin, pMax] = std::minmax_element(pkts.begin(), pkts.end());
    const auto [tMin, tMax] = std::minmax_element(ts.begin(), ts.end());
    logf("DisplayEngine: {} alignment check — pkts={} countSpread={} tsSpread={}", label, arrayText(pkts), *pMax - *pMin,
         *tMax - *tMin);
}

}  // namespace

// Any source other than the interleaved one gets the coherent mode. The reference is to a constant
// that lives as long as the program, so a family and a queued sequence may keep it.
const FourChannelMode& fourChannelMode(SourceType source) {
    return source == SourceType::tesmer4CHInterleaved ? kInterleavedMode : kCoherentMode;
}

// ---------------------------------------------------------------------------------------------
// Both 4-channel modes

void MultiChannelSourceControl::runFourChannel(FourChannel& fam, AppState& appState) {
    const FourChannelMode& mode = fam.mode;
    // Everything the sequence needs from the state is copied here, before the hand-off to the
    // queue, so a setting changed during the connect cannot reach half of the steps. The rate
    // index is limited to this mode's own table, which keeps the later lookup in mode.rates within
    // range.
    const TesmerSettings in{appState.tesmerIP.get(),
                            appState.tesmerPort.get(),
                            clampIndex((appState.*mode.rateIndex).get(), mode.rates.size()),
                            clampFrequency(appState.centerFrequency.get()),
                            appState.span.get(),
                            appState.tesmerGainIndex.get()};
    AppState* state = &appState;
    const SourceType kind = mode.link.kind;
    // A plain pointer is enough: the families are made in the control's constructor, and shutdown
    // cancels and waits out their queues before the control goes.
    FourChannel* self = &fam;
    // Ties the attempt to the ticket that connect has just taken, so that a later cancel makes it
    // stale. On failure the phase becomes failed, which connect accepts as a starting point for a
    // new attempt.
    const SequenceContext ctx{&frame_, fam.lifetime, fam.ticket, mode.label, [self] { self->phase = Phase::failed; },
                              unansweredBy(fam.conn), hostAndPort(in.ip, in.port)};

    // Stream k listens on port + k: a port too near the top cannot hold them all.
    const ChannelReceivers rx = fam.rx;
    // rx is a copy that shares the receivers with the family, so they stay alive for the queued
    // steps. The count is one for the interleaved mode and four for the coherent one.
    const int streams = rx.streamCount();
    // Computed as int, so the sum cannot wrap at 16 bits. With four streams port 65532 passes, as
    // the last one is 65535, and port 65533 is refused before any link is opened.
    if (static_cast<int>(in.port) + streams - 1 > 65535) {
        logf("DisplayEngine: {} ports {}-{} exceed 65535 — not connecting", mode.label, in.port, in.port + streams - 1);
        ctx.fail([state, kind, port = in.port, streams] {
            state->connectFailed(kind, connection_texts::portRangeTooHigh(port, streams));
        });
        return;
    }

    // The sequence captures its settings, connection, receivers and waits by value, so it does not
    // depend on this call's locals. The teardown handed over with it works on the same connection
    // and receivers.
    ctx.run(fam.sequences, kind, state, ctx.teardown(fam.conn, [rx] { rx.stopAll(); }),
            [=, this, &mode, conn = fam.conn, waits = settle] {
        logf("DisplayEngine: ═══ Connecting {} at {}:{} ═══", mode.title, in.ip, in.port);
        // An empty result ends the sequence. Otherwise this is the address the receivers get below
        // as their device address, in place of the text from the settings.
        const auto ip = openTesmerLink(*conn, ctx, mode.link, state, in.ip, in.port);
        if (!ip) return;

        // Both helpers refer to locals of this run and are not kept beyond it. A message counts as
        // taken when a reply comes back, and close goes along to each accepted check so that a
        // refused step can drop the link.
        auto close = [&] { conn->disconnect(); };
        auto taken = [&](const Bytes& message) { return conn->sendRawCommand(message).isReply(); };
        if (!ctx.accepted(taken(mode.setup), "Channel setup", kind, state, close)) return;
        logLine(mode.setupLine);
        // The stream is stopped before format, packet size, rate, frequency and gain are set.
        // START follows much later, once the receivers are open.
        if (!ctx.accepted(taken(ASCPProtocol::buildStopStreaming()), "Stream stop", kind, state, close)) return;
        logf("DisplayEngine: {} STOP sent (pre-config)", mode.label);
        if (!ctx.accepted(taken(ASCPProtocol::buildSetDataFormat(true)), "Data format", kind, state, close)) return;
        if (!ctx.accepted(taken(ASCPProtocol::buildSetPacketSize(kVrt2048SizeCode)), "Packet size", kind, state, close)) return;

        const auto rate = static_cast<std::uint32_t>(mode.rates[in.rateIndex]);
        logf("DisplayEngine: {} setting sample rate to {} Hz{}...", mode.label, rate, mode.rateNote);
        // Zero means that the rate was not answered and ends the attempt. The device's answer r1
        // is what gets published, while the centre below is still worked out with the requested
        // rate.
        const std::uint32_t r1 = conn->setSampleRate(rate);
        if (!ctx.accepted(r1 != 0, "Sample rate", kind, state, close)) return;
        const std::uint64_t answered = conn->setFrequency(wholeHz(centreAtLeastHalfSpan(in.center, in.span, rate, mode.label)));
        if (!ctx.accepted(answered != 0, "Frequency", kind, state, close)) return;
        // A non-zero answer shows that the step was taken; reportedHz turns it into the frequency
        // to publish. Should that be 0, applyRateAndCentre leaves the centre in the state as it
        // is.
        const std::uint64_t f1 = reportedHz(answered);
        if (!ctx.accepted(conn->setGain(stepAt(AppState::attenuator7Step, in.gainIndex)), "Gain", kind, state, close)) return;
        // A cancelled attempt closes its link and leaves without posting, so nothing of it reaches
        // the state after a disconnect. The same test comes back after each pause below.
        if (ctx.stale()) return conn->disconnect();
        // The retune tracker takes the centre from the state and not from f1, so it starts with
        // the value the state really kept, also when f1 was 0. The poller then sees no change to
        // send for it.
        ctx.post([state, r1, f1] { applyRateAndCentre(*state, r1, f1); },
                 [self, state] { self->retune.published(state->centerFrequency.get()); });

        // The pause lets the stopped device settle before sockets are opened. A disconnect can
        // arrive during it, hence the new test right after.
        ctx.sleep(waits.beforeReceivers);
        if (ctx.stale()) return conn->disconnect();
        logf("DisplayEngine: {} FPGA stopped + settled, opening UDP {}...", mode.label, mode.receiverNoun);
        for (int k = 0; k < streams; ++k) {
            // The range test at the top keeps this sum within 16 bits. From port 5000 the coherent
            // streams get 5000 to 5003; the interleaved mode passes here once, with 5000.
            const auto port = static_cast<std::uint16_t>(in.port + k);
            if (mode.coherent) logf("DisplayEngine: {} starting UDP receiver {} on port {}...", mode.label, k, port);
            // The start is bound to the ticket, so an attempt cancelled in the meantime does not
            // open a receiver after stopFamily has stopped them all.
            if (!ctx.lifetime->startIfCurrent(ctx.ticket, [&] { return rx.start(k, port, parseIPv4(*ip)); })) {
                // Takes down the receivers that did start: stop(k) covers indexes below k, so a
                // failure at k = 2 stops 0 and 1, and a failure at 0 stops none.
                ctx.lifetime->underGate([&] { rx.stop(k); });
                // A refused start has two causes. A stale ticket is no error and ends without a
                // report; otherwise the socket or its thread failed and the user is told which.
                if (ctx.stale()) return conn->disconnect();
                logf("DisplayEngine: {} UDP receiver not started on port {}", mode.label, port);
                conn->disconnect();
                // threadRefused is asked here, while the capture is built on the sequence's queue,
                // and not later when the report runs on the main thread.
                ctx.fail([state, kind, port, noThread = rx.threadRefused(k)] {
                    state->connectFailed(kind, connection_texts::receiverStartFailed(port, noThread));
                });
                return;
            }
        }
        logLine(mode.startedLine);
        // The gate is shared with stopFamily and lose, which stop the same receivers from outside
        // this queue.
        auto stopAll = [&] { ctx.lifetime->underGate([&] { rx.stopAll(); }); };

        // Serves all three places where a start or stop message can be refused once the receivers
        // run. They are stopped first in either case, but a failure is reported only if the
        // attempt is still current.
        auto startRefused = [&] {
            stopAll();
            if (ctx.stale()) return conn->disconnect();
            logf("DisplayEngine: {} START not accepted — stopping {}", mode.label, mode.receiverNoun);
            ctx.fail([state, kind] { state->connectFailed(kind, std::string(connection_texts::startStreamFailed)); });
        };
        if (mode.coherent) {
            // A discarded start-stop pass: the device's first packets after its set-up are stale.
            if (!taken(ASCPProtocol::buildStartStreaming())) return startRefused();
            ctx.sleep(waits.warmupRun);
            if (!taken(ASCPProtocol::buildStopStreaming())) return startRefused();
            ctx.sleep(waits.warmupStop);
            // Flushed after the stop and its pause, so packets of the discarded pass that were
            // still on their way are in the rings by now and get skipped too.
            rx.flush();
            // The device begins its packet count again at the next start: not a loss.
            for (const auto& r : rx.streams) r->restartSequence();
            logf("DisplayEngine: {} warmup cycle complete (discard pass)", mode.label);
            // The receivers are running at this point, so a stale exit has to stop them as well as
            // close the link.
            if (ctx.stale()) {
                stopAll();
                return conn->disconnect();
            }
        }
        if (!taken(ASCPProtocol::buildStartStreaming())) return startRefused();
        logf("DisplayEngine: {} START sent ✓", mode.label);
        ctx.sleep(waits.afterStart);
        // The receive threads keep writing: the rings are flushed from the reading side.
        rx.flush();
        // The extra pause gives the streams time to deliver again after the flush. The check that
        // follows only logs; its outcome does not stop the connect.
        if (mode.coherent) {
            ctx.sleep(waits.afterFlush);
            logAlignment(mode.label, rx.streams);
        }
        // The device is sending by now, so it is told to stop while the link still exists, then
        // the receivers are stopped and the link is closed, in the same order as stopFamily.
        if (ctx.stale()) {
            conn->stopStreaming();
            stopAll();
            return conn->disconnect();
        }
        logLine(mode.streamingLine);
        // The second step runs on the family's side of the connect: the phase set there is what
        // makes the watchdog and the frequency poller take up this source.
        ctx.post([state, kind] { state->connectSucceeded(kind); },
                 [this, self, state, rx] {
                     self->phase = Phase::streaming;
                     // The cross-correlation waits out the first passes of the new stream.
                     if (self->mode.coherent) engine_.tesmer4CHXCorrBlankFrames = 10;
                     // Demodulation listens to channel 0, which is the first coherent stream or
                     // the first channel of the interleaved receiver.
                     if (state->demodMode.get() != DemodMode::off) engine_.startDemod(&rx.channel(0), *state);
                 });
    });
}

// ---------------------------------------------------------------------------------------------
// 2-channel mode of the single-channel model

void MultiChannelSourceControl::runTwoChannel(AppState& appState) {
    // Copied before the hand-off, as for the 4-channel modes. This mode has its own rate and gain
    // indexes, but shares address and port with the single-channel model.
    const PavlixSettings in{appState.pavlixIP.get(), appState.pavlixPort.get(),
                            clampIndex(appState.pavlix2CHSampleRateIndex.get(), ASCPProtocol::pavlix2CHSampleRates.size()),
                            clampFrequency(appState.centerFrequency.get()), appState.pavlix2CHGainIndex.get()};
    AppState* state = &appState;
    TwoChannel& fam = *twoChannel_;
    const SequenceContext ctx{&frame_, fam.lifetime, fam.ticket, "Pavlix 2CH", [this] { twoChannel_->phase = Phase::failed; },
                              unansweredBy(fam.conn), hostAndPort(in.ip, in.port)};
    constexpr SourceType kind = SourceType::pavlix2CH;

    ctx.run(fam.sequences, kind, state, ctx.teardown(fam.conn, [recv = fam.receiver] { recv->stop(); }),
            [=, this, conn = fam.conn, recv = fam.receiver] {
        logf("DisplayEngine: Connecting to Pavlix 2CH at {}:{}...", in.ip, in.port);
        // Worked out once and sent three times: during the opening, after tuning, and again after
        // the start.
        const int db = stepAt(AppState::attenuator4Step, in.gainIndex);
        const auto ip = openPavlixLink(*conn, ctx, kTwoChannelMode, state, in.ip, in.port, db, in.gainIndex);
        if (!ip) return;
        auto close = [&] { conn->disconnect(); };
        // A reply of any content counts as taken; only a missing one fails the step.
        auto taken = [&](std::uint16_t item, const Bytes& params) { return conn->sendAndReceive(item, params, 0).has_value(); };
        if (!ctx.accepted(taken(0x0019, Bytes{0x06}), "Channel setup", SourceType::pavlix2CH, state, close)) return;
        logLine("DisplayEngine: Pavlix 2CH channel setup mode 6 sent");
        // One message for each of the two channels, numbered 0x00 and 0x02. If either goes
        // unanswered the attempt ends.
        for (const std::uint8_t channel : {0x00, 0x02})
            if (!ctx.accepted(taken(0x0044, Bytes{channel, 0x00}), "RF filter", SourceType::pavlix2CH, state, close)) return;
        logLine("DisplayEngine: Pavlix 2CH RF filters → auto (both channels)");
        const auto rate = static_cast<std::uint32_t>(ASCPProtocol::pavlix2CHSampleRates[in.rateIndex]);
        const std::uint32_t confirmedRate = conn->setSampleRate(rate);
        if (!ctx.accepted(confirmedRate != 0, "Sample rate", SourceType::pavlix2CH, state, close)) return;
        const std::uint64_t requested = wholeHz(in.center);
        const std::uint64_t answered = conn->setFrequency(requested, kBothChannels);
        if (!ctx.accepted(answered != 0, "Frequency", SourceType::pavlix2CH, state, close)) return;
        // Can be 0 even though the step was accepted. The state then keeps its centre, and the
        // retune tracker falls back to the requested frequency.
        const std::uint64_t returned = reportedHz(answered);
        if (!ctx.accepted(conn->setGain(db, kBothChannels), "Gain", SourceType::pavlix2CH, state, close)) return;
        if (ctx.stale()) return conn->disconnect();
        ctx.post(
            [state, confirmedRate, returned] {
                if (returned != 0) state->centerFrequency = static_cast<double>(returned);  // before the span, whose rule it follows
                if (confirmedRate != 0) {
                    state->sampleRate = static_cast<double>(confirmedRate);
                    // The span is set to the whole confirmed rate here, also when it was narrower
                    // before, whereas the 4-channel modes merely lower a span that is too wide.
                    state->span = static_cast<double>(confirmedRate);
                }
            },
            [this, returned, requested] {
                twoChannel_->retune.published(static_cast<double>(returned != 0 ? returned : requested));
            });

        // Port and address are set first because start takes no arguments.
        recv->listenPort = in.port;
        recv->deviceAddress = parseIPv4(*ip);
        // The receiver is started before the device is told to stream, so its first packets find
        // an open socket.
        if (!ctx.lifetime->startIfCurrent(ctx.ticket, [&] { return recv->start(); })) {
            if (ctx.stale()) return conn->disconnect();
            ctx.fail([state, port = in.port, noThread = recv->threadRefused()] {
                state->connectFailed(kind, connection_texts::receiverStartFailed(port, noThread));
            });
            return;
        }
        if (!conn->startStreaming()) {
            ctx.lifetime->underGate([&] { recv->stop(); });
            if (ctx.stale()) return conn->disconnect();
            ctx.fail([state] { state->connectFailed(kind, std::string(connection_texts::startStreamFailed)); });
            return;
        }
        // The result is not looked at: the same gain was accepted before the start, and a missed
        // reply here does not end a stream that already runs.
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
    // The rate, antenna and gain values are kept as they stand in the state and are limited inside
    // the sequence, where the model also decides which rate table applies.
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
    // The two models share this sequence; every line names the one connected.
    const char* label = source == SourceType::trummock ? "Trummock" : "Wenhart";
    const SequenceContext ctx{&frame_, fam.lifetime, fam.ticket, label, [this] { compact_->phase = Phase::failed; },
                              unansweredBy(fam.conn), hostAndPort(in.ip, in.port)};

    // Both models use the one compact family, with one queue, one connection and one receiver, so
    // they cannot be connected side by side.
    ctx.run(fam.sequences, source, state, ctx.teardown(fam.conn, [recv = fam.receiver] { recv->stop(); }),
            [=, this, conn = fam.conn, recv = fam.receiver] {
        const SourceType kind = in.source;
        const bool trummock = kind == SourceType::trummock;
        logf("DisplayEngine: Connecting to {} at {}:{}...", label, in.ip, in.port);
        // Set on every connect and before the link is opened, because the connection object is
        // reused and may last have served the other model.
        conn->setTrummock(trummock);
        const auto ip = ctx.resolve(in.ip, kind, state);
        // No link has been opened yet, so there is nothing to close when the name does not resolve
        // or the attempt is stale.
        if (!ip || ctx.stale()) return;
        if (!conn->connect(*ip, in.port)) {
            // The connection's state is copied at the moment of failure, so the report does not
            // depend on what happens to the connection before the main thread runs it.
            ctx.fail([state, kind, s = conn->state()] { state->connectLinkLost(kind, s); });
            return;
        }
        if (ctx.stale()) return conn->disconnect();
        // Clears whatever arrived before the first question, so that an old or unrequested message
        // is not read as the answer about the device.
        conn->flushReceiveBuffer();
        conn->drainUnsolicited();
        conn->queryDeviceInfo();
        const std::string name = conn->deviceName();
        if (ctx.stale()) return conn->disconnect();
        ctx.post([state, name] { state->wenhartDeviceName = name; });
        const std::string l = lower(name);
        // The comparison is in lower case and looks for the model's name anywhere in the device's
        // name. An empty name passes, since it does not show a wrong device; if it is empty
        // because the link has died, the next test catches that.
        if (!l.empty() && l.find(trummock ? "trummock" : "wenhart") == std::string::npos) {
            logf("DisplayEngine: {} source connected to wrong device: '{}' — disconnecting", label, name);
            conn->disconnect();
            ctx.fail([state, kind, name] { state->connectFailed(kind, connection_texts::wrongDevice(name)); });
            return;
        }
        if (!conn->isConnected()) {
            logf("DisplayEngine: {} connection lost during setup — aborting", label);
            ctx.fail([state, kind, s = conn->state()] { state->connectLinkLost(kind, s); });
            return;
        }
        // Both models share one rate index in the state, so it is limited against the table of the
        // model being connected.
        const double rateHz = trummock ? ASCPProtocol::trummockSampleRates[clampIndex(in.rateIndex, ASCPProtocol::trummockSampleRates.size())]
                                       : ASCPProtocol::wenhartSampleRates[clampIndex(in.rateIndex, ASCPProtocol::wenhartSampleRates.size())];
        auto close = [&] { conn->disconnect(); };
        const std::uint32_t confirmedRate = conn->setSampleRate(static_cast<std::uint32_t>(rateHz));
        if (!ctx.accepted(confirmedRate != 0, "Sample rate", kind, state, close)) return;
        const std::uint64_t requested = wholeHz(in.center);
        if (!ctx.accepted(conn->setFrequency(requested) != 0, "Frequency", kind, state, close)) return;
        // A read-back of 0 gives nothing to compare and is passed over; reported then stays at the
        // requested frequency.
        const std::uint64_t readBack = reportedHz(conn->queryFrequency());
        std::uint64_t reported = requested;
        if (readBack != 0 && readBack != requested) {
            logf("DisplayEngine: {} frequency mismatch, resending...", label);
            if (!ctx.accepted(conn->setFrequency(requested) != 0, "Frequency", kind, state, close)) return;
            reported = readBack;
        }
        // Limited to 0 to 255 while still 64 bits wide, so the cast to int cannot wrap: 300
        // becomes 255 and -1 becomes 0.
        const int antenna = static_cast<int>(std::clamp<std::int64_t>(in.antenna, 0, 255));
        if (!ctx.accepted(conn->setAntennaPort(antenna), "Antenna", kind, state, close)) return;
        const int db = stepAt(AppState::attenuator4Step, in.gainIndex);
        if (!ctx.accepted(conn->setGain(db), "Gain", kind, state, close)) return;
        if (!ctx.accepted(conn->setPacketSize(true), "Packet size", kind, state, close)) return;
        if (ctx.stale()) return conn->disconnect();

        recv->listenPort = in.port;
        recv->deviceAddress = parseIPv4(*ip);
        if (!ctx.lifetime->startIfCurrent(ctx.ticket, [&] { return recv->start(); })) {
            if (ctx.stale()) return conn->disconnect();
            logf("DisplayEngine: {} UDP bind FAILED on port {}", label, in.port);
            ctx.fail([state, kind, port = in.port, noThread = recv->threadRefused()] {
                state->connectFailed(kind, connection_texts::receiverStartFailed(port, noThread));
            });
            return;
        }
        if (!conn->startStreaming()) {
            ctx.lifetime->underGate([&] { recv->stop(); });
            if (ctx.stale()) return conn->disconnect();
            ctx.fail([state, kind] { state->connectFailed(kind, std::string(connection_texts::startStreamFailed)); });
            return;
        }
        conn->setGain(db);
        conn->startKeepalive();
        if (ctx.stale()) {
            conn->stopStreaming();
            ctx.lifetime->underGate([&] { recv->stop(); });
            return conn->disconnect();
        }
        logf("DisplayEngine: {} fully connected and streaming ✓", label);
        // The values are unsigned, so the smaller is taken from the larger; the other way round
        // the difference would wrap to a huge number.
        const auto diff = reported > requested ? reported - requested : requested - reported;
        // A small deviation is shown as the device gave it, a large one is not. For a request of
        // 100,000,000, a read-back of 100,000,050 is published, while 99,000,000 gives way to the
        // requested value.
        const std::uint64_t published = reported != 0 && diff < 100 ? reported : requested;
        // Rate, centre and success go out together here, unlike in the other sequences, so a
        // compact connect that fails earlier leaves the frequency and rate in the state untouched.
        ctx.post(
            [state, kind, confirmedRate, published] {
                state->centerFrequency = static_cast<double>(published);  // before the span, whose rule it follows
                if (confirmedRate != 0) {
                    state->sampleRate = static_cast<double>(confirmedRate);
                    state->span = static_cast<double>(confirmedRate);
                }
                state->connectSucceeded(kind);
            },
            [this, state, recv, published] {
                // tick polls only in the streaming phase, so the tracker already holds the
                // published centre at the first poll.
                compact_->retune.published(static_cast<double>(published));
                compact_->phase = Phase::streaming;
                if (state->demodMode.get() != DemodMode::off) engine_.startDemod(&recv->ringBuffer(), *state);
            });
    });
}

}  // namespace bm
