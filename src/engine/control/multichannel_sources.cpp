// Multi-channel and compact network receivers: the families' objects, channel rings, the
// main-thread part of a connect, disconnect and shutdown, the watchdog, pollers, gain and antenna.
// The connect sequences are in multichannel_sequences.cpp.
#include "engine/control/multichannel_sources.h"
#include "engine/control/multichannel_families.h"

#include "dsp/iq_ring_buffer.h"
#include "engine/service_control.h"
#include "engine/control/network_control_util.h"
#include "engine/control/stream_watchdog.h"
#include "platform/log.h"
#include "platform/thread.h"
#include "sources/network/pavlix_connection.h"
#include "sources/network/tesmer_connection.h"
#include "sources/network/tesmer_interleaved_receiver.h"
#include "sources/network/tesmer_receiver.h"
#include "sources/network/wenhart_connection.h"
#include "state/app_state.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace bm {

namespace {

using netcontrol::clampFrequency;
using netcontrol::stepAt;

// Capacity handed to a receiver for its ring or rings, unless the constructor was given an
// override above 0. The coherent mode makes four receivers, each with this capacity.
constexpr std::int64_t kChannelRing = 16'000'000;
constexpr int kChannels = 4;

}  // namespace

// Creates the four family records and nothing else; connections and receivers are made by the
// first connect of each family. The records stay until the control is destroyed, which lets queued
// sequences refer to them by plain pointer.
MultiChannelSourceControl::MultiChannelSourceControl(DisplayEngine& engine, ControlFrame& frame,
                                                     std::int64_t ringCapacityOverride)
    : engine_(engine),
      frame_(frame),
      ringCapacityOverride_(ringCapacityOverride),
      coherent_(std::make_unique<FourChannel>(fourChannelMode(SourceType::tesmer4CH))),
      interleaved_(std::make_unique<FourChannel>(fourChannelMode(SourceType::tesmer4CHInterleaved))),
      twoChannel_(std::make_unique<TwoChannel>()),
      compact_(std::make_unique<Compact>()) {}

// Waits for the sequences to end before the families they point to are destroyed. After an earlier
// shutdown with no connect in between this does nothing.
MultiChannelSourceControl::~MultiChannelSourceControl() { shutdown(); }

// Casting the const away is sound because this overload runs on a non-const control and the
// families themselves are not const.
MultiChannelSourceControl::Family& MultiChannelSourceControl::family(SourceType s) {
    return const_cast<Family&>(std::as_const(*this).family(s));
}

// Both compact models, and any source not named here, end up in the compact family. connect and
// disconnect therefore test handles before they come here.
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

bool ChannelReceivers::threadRefused(int k) const {
    // The index matters for the coherent streams only; the interleaved receiver is a single one
    // and answers for any k.
    return interleaved ? interleaved->threadRefused() : streams[static_cast<std::size_t>(k)]->threadRefused();
}

// Counts UDP receivers, not channels: the interleaved one brings its channels through a single
// port. runFourChannel uses the number for its port range test and its start loop.
int ChannelReceivers::streamCount() const { return interleaved ? 1 : static_cast<int>(streams.size()); }

// Port and device address are set just before the start, since a receiver is kept over several
// connects and these may have changed. For the coherent set k must be below streamCount, as it is
// not checked here.
bool ChannelReceivers::start(int k, std::uint16_t port, std::optional<in_addr> device) const {
    if (interleaved) {
        interleaved->listenPort = port;
        interleaved->deviceAddress = device;
        return interleaved->start();
    }
    auto& r = *streams[static_cast<std::size_t>(k)];
    r.listenPort = port;
    r.expectVRT = true;
    r.deviceAddress = device;
    return r.start();
}

// Stops the first count receivers, not the one with that index. The interleaved receiver counts as
// the first, so a count of 0 leaves it alone.
void ChannelReceivers::stop(int count) const {
    if (interleaved && count > 0) interleaved->stop();
    for (std::size_t k = 0; k < streams.size() && static_cast<int>(k) < count; ++k) streams[k]->stop();
}

void ChannelReceivers::flush() const {
    // For the coherent streams just the unread samples are dropped; their packet counters run on.
    for (const auto& r : streams) r->ringBuffer().skipTo(0);
    if (!interleaved) return;
    // The receive thread keeps writing: the rings are flushed from the reading side and the
    // counters restart from their values now, instead of resetting either under the writer.
    for (int c = 0; c < interleaved->channelCount(); ++c) interleaved->channelBuffer(c).skipTo(0);
    // The statistics provider subtracts these bases. If 1,200 packets had arrived at the flush and
    // 1,500 have arrived now, it shows 300. packets() still returns the full count to the
    // watchdog.
    packetsBase->store(interleaved->packetsReceived.load());
    dropsBase->store(interleaved->packetsDropped.load());
}

// The same channel number works in both modes, which lets the connect hand channel 0 to the
// demodulator without asking which mode it is. The reference lasts only as long as the receiver
// that owns the ring.
IQRingBuffer& ChannelReceivers::channel(int c) const {
    return interleaved ? interleaved->channelBuffer(c) : streams[static_cast<std::size_t>(c)]->ringBuffer();
}

// Gives nothing when no receiver runs. A coherent set with some streams stopped is still returned,
// with one flag per ring in the same order, so a reader can tell which are live. The interleaved
// channels share one receiver and are all marked as running.
std::optional<DisplayEngine::ChannelRings> ChannelReceivers::rings() const {
    DisplayEngine::ChannelRings out;
    if (interleaved) {
        if (!interleaved->isRunning()) return std::nullopt;
        for (int c = 0; c < interleaved->channelCount(); ++c) {
            out.rings.push_back(&interleaved->channelBuffer(c));
            out.running.push_back(true);
        }
        return out;
    }
    bool any = false;
    for (const auto& r : streams) {
        out.rings.push_back(&r->ringBuffer());
        out.running.push_back(r->isRunning());
        any = any || r->isRunning();
    }
    if (!any) return std::nullopt;
    return out;
}

// Asked by tick before a retune. The test for an empty set comes first, because the streams do not
// exist before the first connect.
bool ChannelReceivers::firstRunning() const {
    if (interleaved) return interleaved->isRunning();
    return !streams.empty() && streams[0]->isRunning();
}

// One entry per UDP stream, so the watchdog can follow each coherent stream separately; the
// interleaved mode gives a single entry for all its channels.
std::vector<std::int64_t> ChannelReceivers::packets() const {
    if (interleaved) return {interleaved->packetsReceived.load()};
    std::vector<std::int64_t> out;
    for (const auto& r : streams) out.push_back(r->ringBuffer().packetsReceived());
    return out;
}

// Stricter than rings(), which is content with one running stream: here all must run. An empty set
// would count as receiving, but the watchdog asks only once the receivers exist.
bool ChannelReceivers::receiving() const {
    if (interleaved) return interleaved->isRunning();
    return std::all_of(streams.begin(), streams.end(), [](const auto& r) { return r->isRunning(); });
}

std::optional<DisplayEngine::ChannelRings> MultiChannelSourceControl::coherentRings() const { return coherent_->rx.rings(); }
std::optional<DisplayEngine::ChannelRings> MultiChannelSourceControl::interleavedRings() const {
    return interleaved_->rx.rings();
}

// A plain pointer into the receiver, null unless it is running. A reader must let go of it before
// the receiver can be destroyed.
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

// The 4-channel receivers, kept for the control's life, and their statistics.
void MultiChannelSourceControl::makeReceivers(FourChannel& c, std::int64_t capacity) {
    const SourceType source = c.mode.link.kind;
    if (!c.mode.coherent) {
        c.rx.interleaved = std::make_shared<TesmerInterleavedReceiver>(kChannels, capacity);
        // Holds the receiver weakly, so the statistics do not keep it alive; once it is gone or
        // stopped the provider reports no figures instead of stale ones.
        frame_.stats().setProvider(source, [recv = std::weak_ptr<TesmerInterleavedReceiver>(c.rx.interleaved),
                                            pb = c.rx.packetsBase, db = c.rx.dropsBase]() -> std::optional<SourceStatsSnapshot> {
            const auto r = recv.lock();
            if (!r || !r->isRunning()) return std::nullopt;
            SourceStatsSnapshot s;
            // Count and base are two separate reads, so the difference is held at 0 and cannot
            // show as a negative number.
            s.packetsReceived = std::max<std::int64_t>(r->packetsReceived.load() - pb->load(), 0);
            s.packetsDropped = std::max<std::int64_t>(r->packetsDropped.load() - db->load(), 0);
            return s;
        });
        return;
    }
    // All four or none: a ring that cannot be mapped leaves no receiver set half made.
    std::vector<std::shared_ptr<TesmerReceiver>> made;
    // If a receiver cannot be made, the exception leaves c.rx empty, so the next connect finds no
    // receivers and tries again.
    for (int k = 0; k < kChannels; ++k) made.push_back(std::make_shared<TesmerReceiver>(capacity));
    c.rx.streams = std::move(made);
    std::vector<std::weak_ptr<TesmerReceiver>> weak(c.rx.streams.begin(), c.rx.streams.end());
    frame_.stats().setProvider(source, [weak]() -> std::optional<SourceStatsSnapshot> {
        // The locked pointers are kept beside the plain ring pointers so that no receiver can go
        // away while its counters are read. One that is already gone leaves a null in its place,
        // and the others keep their channel positions.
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

// Main-thread half of a connect: it refuses a source already in use, makes what is missing, takes
// a new ticket and hands the rest to the family's sequence. Connection and receivers are kept from
// one connect to the next, so just the first one creates them.
void MultiChannelSourceControl::connect(SourceType source, AppState& appState) {
    if (!handles(source)) return;
    // Allows a later shutdown to do its work again after an earlier one.
    shutDown_ = false;
    Family& f = family(source);
    // The idle and failed phases pass. The compact models share one phase, so asking for one while
    // the other is connecting or streaming is ignored as well.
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
        case SourceType::tesmer4CH:
        case SourceType::tesmer4CHInterleaved: {
            // The cast holds because family returns a FourChannel for exactly these two sources.
            auto& c = static_cast<FourChannel&>(f);
            if (!c.conn) c.conn = std::make_shared<TesmerConnection>(timeouts);
            if (!c.rx.exists()) makeReceivers(c, capacity);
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
                // Both compact models use one receiver, so its statistics are registered once and
                // under one key, whichever model connects first.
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
    // A queue without its thread: the start fails with its reason before anything changes.
    const bool keepaliveReady = source == SourceType::pavlix2CH ? twoChannel_->conn->threadsReady()
                                : (source == SourceType::wenhart || source == SourceType::trummock) ? compact_->conn->threadsReady()
                                                                                                     : true;
    // The switch above has already made the connection, so it is not null here. The throw comes
    // before the ticket and the phase change, which leaves the family able to accept another
    // connect.
    if (!f.sequences.ready() || !keepaliveReady) throw ThreadsRefused();

    // The new ticket comes first, because the posted step and the sequence below both carry it.
    // The watch is cleared so that packet counts from the last stream are not held against the new
    // one.
    f.ticket = f.lifetime->begin();
    f.phase = Phase::connecting;
    f.watch.reset();
    AppState* state = &appState;
    // Posted, so it lands after a disconnect's reset queued just before and before any result.
    frame_.postIfCurrent(f.lifetime, f.ticket, [state, source] { state->beginConnect(source); });
    switch (source) {
        case SourceType::tesmer4CH:
        case SourceType::tesmer4CHInterleaved: runFourChannel(static_cast<FourChannel&>(f), appState); break;
        case SourceType::pavlix2CH: runTwoChannel(appState); break;
        default: runCompact(source, appState); break;
    }
}

// ---------------------------------------------------------------------------------------------
// Disconnect and shutdown

void MultiChannelSourceControl::stopFamily(SourceType source) {
    Family& f = family(source);
    // Cancelling first makes every later step of a running sequence a no-op.
    f.lifetime->cancel();
    // An interrupt is sent only when a sequence is at work, since that sequence may be waiting for
    // the device on the connection that is about to be closed.
    const bool busy = f.lifetime->sequenceRunning.load();
    switch (source) {
        case SourceType::tesmer4CH:
        case SourceType::tesmer4CHInterleaved: {
            auto& c = static_cast<FourChannel&>(f);
            if (busy && c.conn) c.conn->interrupt();
            // The order matters: the stop message needs the open link, so the device is stopped
            // first, then the receivers, and the link is closed last.
            if (c.conn) c.conn->stopStreaming();
            // Under the gate a sequence cannot be in the middle of starting a receiver, and
            // because its ticket is already cancelled it cannot start one afterwards either.
            if (c.rx.exists()) f.lifetime->underGate([&] { c.rx.stopAll(); });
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
    // Leaves the family as before its first connect, except that connection and receivers are kept
    // for reuse.
    f.retune.reset();
    f.phase = Phase::idle;
}

// Stopping goes through the engine, which gets stopFamily as a callback and so decides when it
// runs in relation to the readers. The phase is not tested, so this also cleans up after a failed
// or lost connect.
void MultiChannelSourceControl::disconnect(SourceType source, AppState& appState) {
    if (!handles(source)) return;
    if (source == SourceType::tesmer4CH) logLine("DisplayEngine: ═══ disconnectTesmer4CH ═══");
    if (source == SourceType::tesmer4CHInterleaved) logLine("DisplayEngine: ═══ disconnectTesmer4CHInterleaved ═══");
    // Direction finding reads the channel rings by plain pointer: it ends before they can go.
    engine_.takeSourceDown(source, appState, [&] { stopFamily(source); });
}

void MultiChannelSourceControl::shutdown() {
    // Makes a second call harmless, such as the destructor's after an explicit shutdown. connect
    // clears the flag.
    if (shutDown_) return;
    shutDown_ = true;
    // Four sources cover everything, as Trummock shares the compact family with Wenhart.
    for (SourceType s : {SourceType::tesmer4CH, SourceType::tesmer4CHInterleaved, SourceType::pavlix2CH, SourceType::wenhart}) {
        stopFamily(s);
        // After this wait no queued sequence uses the control any more, which the plain pointers
        // in them depend on.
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
    // Shared by all families: the family's own watch compares the packet counts and the receiving
    // flag with what it saw before, using one common time for this round, and a loss it finds goes
    // to lose.
    auto checkOne = [&](SourceType source, const auto& conn, std::span<const std::int64_t> packets, bool receiving) {
        Family& f = family(source);
        if (!conn) return;
        if (auto loss = f.watch.check(*conn, packets, receiving, now, stallTimeout)) lose(source, appState, *loss);
    };
    // Only a streaming family is watched. During a connect the sequence starts and stops the
    // receivers itself, and a lost one has already been reported.
    for (FourChannel* c : {coherent_.get(), interleaved_.get()})
        if (c->phase == Phase::streaming && c->rx.exists()) checkOne(c->mode.link.kind, c->conn, c->rx.packets(), c->rx.receiving());
    if (twoChannel_->phase == Phase::streaming && twoChannel_->receiver) {
        // The watch takes a span, so the single count sits in an array that lives through the
        // call.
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
    // Takes the family out of the streaming phase, so neither the next watchdog round nor tick
    // acts on it. The next connect sees the phase lost and disconnects first.
    f.phase = Phase::lost;
    // The readers hold plain pointers to the rings, so they end before the receivers are stopped.
    engine_.stopSourceReaders(appState);
    // The receiver pointers are used without a test because watchdog reports a loss only for a
    // family that has its receivers.
    f.lifetime->underGate([&] {
        switch (source) {
            case SourceType::tesmer4CH:
            case SourceType::tesmer4CHInterleaved: static_cast<FourChannel&>(f).rx.stopAll(); break;
            case SourceType::pavlix2CH: twoChannel_->receiver->stop(); break;
            default: compact_->receiver->stop(); break;
        }
    });
    AppState* state = &appState;
    // The loss is a reference that may be gone when the post runs, so its state is copied into it.
    frame_.mainQueue().post([state, source, s = loss.state] { state->sourceLost(source, s); });
}

// ---------------------------------------------------------------------------------------------
// Pollers, gain and antenna

void MultiChannelSourceControl::tick(AppState& appState) {
    // Nothing is retuned while the display is stopped or paused. The tracker is not touched
    // either, so a centre changed meanwhile is found by the first tick afterwards.
    if (!appState.isRunning.get() || appState.isPaused.get()) return;
    const SourceType source = appState.source.get();
    bool running = false;
    switch (source) {
        case SourceType::tesmer4CH:
        case SourceType::tesmer4CHInterleaved: running = static_cast<FourChannel&>(family(source)).rx.firstRunning(); break;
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
    // The vernier belongs to the 4-channel modes; for the other sources it counts as 0 even if it
    // is switched on in the state.
    const bool vernierOn = tesmerFamily && appState.ncoVernierActive.get();
    const double v = vernierOn ? appState.ncoVernierHz.get() : 0.0;
    // Read before take, which records the new frequency as sent and would hide whether the centre
    // has moved.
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
        // No command goes out, so done will not run to clear the flag. Left set, it would hold
        // back later retunes.
        f.retune.pending = false;
        return;
    }
    // The correlation skips three passes when the centre moves. A change of the vernier alone
    // leaves fc equal to the previous value and blanks nothing.
    if (source == SourceType::tesmer4CH && fc != previous) engine_.tesmer4CHXCorrBlankFrames = 3;
    // Clears the flag on the main thread and only while the ticket is current, so a late answer
    // from before a reconnect cannot clear the flag of a retune in the new stream.
    auto done = [this, lifetime = f.lifetime, ticket = f.ticket, source] {
        frame_.postIfCurrent(lifetime, ticket, {}, [this, source] { family(source).retune.pending = false; });
    };
    WorkQueue& work = frame_.workQueue();
    switch (source) {
        case SourceType::tesmer4CH:
        case SourceType::tesmer4CHInterleaved: {
            auto conn = source == SourceType::tesmer4CH ? coherent_->conn : interleaved_->conn;
            // The job holds the connection by shared pointer. With the vernier on, the sum of
            // centre and offset is sent without going through wholeHz, which the plain command
            // does. done runs whether or not the device answered.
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
    // The setting is read and turned into a step on the calling thread, and the work queue gets
    // just the finished value, so the device exchange does not hold up the caller and the job does
    // not touch the state.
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
    // Same limits as in the compact connect, so a live change and a reconnect send the same port
    // for the same setting.
    const int port = static_cast<int>(std::clamp<std::int64_t>(appState.wenhartAntennaPort.get(), 0, 255));
    frame_.workQueue().post([conn, port] { conn->setAntennaPort(port); });
}

// ---------------------------------------------------------------------------------------------
// The engine's facade

MultiChannelSourceControl& DisplayEngine::multiChannelSources() {
    // Made on first use. The ring capacity is read at that moment, so changing networkRingCapacity
    // later has no effect on this control.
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
// Either model is stopped this way, because both belong to the one compact family.
void DisplayEngine::disconnectWenhart(AppState& a) { multiChannelSources().disconnect(SourceType::wenhart, a); }
void DisplayEngine::updateWenhartGain(AppState& a) { multiChannelSources().updateGain(SourceType::wenhart, a); }
void DisplayEngine::updateWenhartAntenna(AppState& a) { multiChannelSources().updateAntenna(a); }

void DisplayEngine::ensure4CHIQBuffers(int size) {
    // The buffers grow but do not shrink. For a size of 1,024 there are four buffers of 2,048
    // floats, two per sample. Growing replaces them, so old contents are lost and pointers into
    // them become invalid.
    if (tesmer4CHIQBufferSize >= size) return;
    tesmer4CHIQBuffers.assign(4, std::vector<float>(static_cast<std::size_t>(2 * std::max(size, 0)), 0.0f));
    tesmer4CHIQBufferSize = size;
}

void DisplayEngine::multiChannelSourcesTick(AppState& appState) {
    // A tick does not create the control: before the first connect there is nothing to poll.
    if (multiChannelSources_) multiChannelSources_->tick(appState);
}

// The channel rings while the selected source streams, as activeRingBuffer gives the one ring:
// direction finding and the display start on nothing else.
void DisplayEngine::installMultiChannelHooks() {
    // The control is looked up at each call, so the hooks can be installed before it exists. Until
    // then, or while the selected source does not stream, the caller gets no rings.
    tesmer4CHRingsHook = [this](const AppState& s) {
        return multiChannelSources_ && sourceStreams(s) ? multiChannelSources_->coherentRings() : std::nullopt;
    };
    tesmer4CHIRingsHook = [this](const AppState& s) {
        return multiChannelSources_ && sourceStreams(s) ? multiChannelSources_->interleavedRings() : std::nullopt;
    };
    pavlix2CHRingHook = [this](const AppState& s) {
        return multiChannelSources_ && sourceStreams(s) ? multiChannelSources_->twoChannelRing() : nullptr;
    };
    computeXCorrHook = [this](int fftSize, AppState& s) { computeXCorr(fftSize, s); };
}

}  // namespace bm
