/*
 * Turns device settings into framed set requests on the control channel and runs a once-a-second
 * probe that detects a dead link. Commands go through sendAndReceive, which reduces a NAK and a
 * missing reply to the same empty result; the probe calls the channel directly, because it must
 * tell a miss from a deliberate disconnect. Commands and probe share the channel, whose lock lets
 * one exchange run at a time. Teardown interrupts the channel before cancelling the timer, since
 * cancelling waits for a running tick.
 */
#include "sources/network/keepalive_control.h"

#include <algorithm>

namespace bm {

namespace {

const char* queueName(ControlStyle style) {
    return style == ControlStyle::wenhart ? "Wenhart.keepalive" : "Pavlix.keepalive";
}

// Appends the low n bytes of v, lowest first; higher bytes are dropped. With n = 5, 100000000
// (0x05F5E100) becomes 00 E1 F5 05 00.
void putLE(Bytes& out, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

KeepaliveControl::KeepaliveControl(ControlStyle style, const Clock& clock, ControlTimeouts timeouts)
    : channel(style, timeouts), keepaliveQueue_(queueName(style), clock) {}

KeepaliveControl::~KeepaliveControl() {
    channel.interrupt();  // a tick waiting on the device returns at once
    cancelTimer();
}

bool KeepaliveControl::connect(const std::string& ip, std::uint16_t port) {
    // An old connection's keep-alive must not count misses against the new one.
    if (channel.isConnected()) channel.interrupt();
    // Must finish before the new connection opens: once it returns, no old tick can still be
    // running, unless the call comes from the tick itself.
    cancelTimer();
    return channel.connect(ip, port);
}

void KeepaliveControl::disconnect() {
    // Wakes a tick blocked in an exchange and marks the channel as closing, so that tick leaves
    // without counting a miss. Without it, cancelTimer could wait out the channel's time-outs.
    channel.interrupt();
    cancelTimer();
    channel.disconnect();
}

std::optional<Bytes> KeepaliveControl::sendAndReceive(std::uint16_t ci, const Bytes& params,
                                                      std::uint8_t msgType) {
    ControlReply r = channel.exchange(ci, params, msgType);
    if (!r.isReply()) return std::nullopt;
    return std::move(r.params);
}

// Returns the frequency now in effect, or 0 on failure, in which case actualFrequency keeps its
// earlier value.
std::uint64_t KeepaliveControl::setFrequency(std::uint64_t hz, std::uint8_t channelId) {
    Bytes p{channelId};
    putLE(p, hz, 5);
    const auto r = sendAndReceive(0x0020, p, ASCPProtocol::msgTypeSet);
    if (!r) {
        channel.log("Freq set FAILED");
        return 0;
    }
    // A full read-back is the channel byte plus five frequency bytes. A shorter reply still means
    // the device accepted the command, so the requested value is taken as the actual one.
    if (r->size() >= 6) {
        channel.actualFrequency = ASCPProtocol::parseFrequencyResponse(*r);
        channel.logf("Freq set → {} Hz", channel.actualFrequency.load());
        return channel.actualFrequency;
    }
    channel.actualFrequency = hz;
    channel.logf("Freq set → {} Hz (assumed)", hz);
    return hz;
}

// Works like setFrequency, with a zero byte in front and a four-byte rate, hence the five-byte
// minimum for a read-back. Returns 0 on failure.
std::uint32_t KeepaliveControl::setSampleRate(std::uint32_t hz) {
    Bytes p{0x00};
    putLE(p, hz, 4);
    const auto r = sendAndReceive(0x00B8, p, ASCPProtocol::msgTypeSet);
    if (!r) {
        channel.log("Rate set FAILED");
        return 0;
    }
    if (r->size() >= 5) {
        channel.actualSampleRate = ASCPProtocol::parseSampleRateResponse(*r);
        channel.logf("Rate set → {} Hz", channel.actualSampleRate.load());
        return channel.actualSampleRate;
    }
    channel.actualSampleRate = hz;
    channel.logf("Rate set → {} Hz (assumed)", hz);
    return hz;
}

bool KeepaliveControl::setGain(int db, std::uint8_t channelId) {
    const int sent = std::clamp(db, -128, 127);
    // The gain travels as one two's complement byte: -10 dB is sent as 0xF6.
    const Bytes p{channelId, static_cast<std::uint8_t>(static_cast<std::int8_t>(sent))};
    const auto r = sendAndReceive(0x0038, p, ASCPProtocol::msgTypeSet);
    if (!r) {
        channel.log("Gain set FAILED");
        return false;
    }
    if (r->size() < 2) {
        // The device took what was sent, which is the clamped value, not the request.
        channel.actualGain = sent;
        channel.logf("Gain set → {} dB (assumed)", sent);
    } else {
        // The signed cast restores negative gains: 0xF6 reads back as -10, not 246. The device may
        // confirm a different value from the one requested, and the confirmed one is stored.
        const int confirmed = static_cast<std::int8_t>((*r)[1]);
        channel.actualGain = confirmed;
        channel.logf("Gain set → requested {} dB, confirmed {} dB", db, confirmed);
    }
    return true;
}

bool KeepaliveControl::setAntennaPort(int port) {
    const Bytes p{0x00, static_cast<std::uint8_t>(std::clamp(port, 0, 255))};
    if (!sendAndReceive(antennaPortItem, p, ASCPProtocol::msgTypeSet)) {
        channel.log("Antenna port set FAILED");
        return false;
    }
    channel.logf("Antenna port → {}", port);
    return true;
}

bool KeepaliveControl::setPacketSize(bool large) {
    // The flag is inverted on the wire: 0 selects large packets, 1 small ones.
    const Bytes p{static_cast<std::uint8_t>(large ? 0 : 1)};
    if (!sendAndReceive(0x00C4, p, ASCPProtocol::msgTypeSet)) {
        channel.log("Packet size set FAILED");
        return false;
    }
    channel.log(large ? "Packet size → large (256)" : "Packet size → small (128)");
    return true;
}

// Success or failure also sets the channel's state, so the state observer learns of it without the
// caller's help. A failure here sets the error state but leaves the connection open.
bool KeepaliveControl::startStreaming() {
    if (!sendAndReceive(0x0018, Bytes{0x80, 0x02, 0x00, 0x00}, ASCPProtocol::msgTypeSet)) {
        channel.setState(TesmerConnectionState::error("Start streaming failed"));
        channel.log("Start streaming FAILED");
        return false;
    }
    channel.setState(TesmerConnectionState::streaming());
    channel.log("Streaming started ✓");
    return true;
}

bool KeepaliveControl::stopStreaming() {
    if (!sendAndReceive(0x0018, Bytes{0x00, 0x01}, ASCPProtocol::msgTypeSet)) return false;
    // Only a streaming state goes back to connected; an error or disconnected state set meanwhile
    // is left as it is. If the stop request fails, the state does not change at all.
    if (channel.state() == TesmerConnectionState::streaming()) {
        channel.setState(TesmerConnectionState::connected());
    }
    channel.log("Streaming stopped");
    return true;
}

// ---------------------------------------------------------------------------------------------
// Keep-alive

void KeepaliveControl::startKeepalive() {
    cancelTimer();
    // Reset only after the old timer is cancelled, so a late tick cannot add a miss to the new
    // count.
    keepaliveMissCount_ = 0;
    RepeatingTimer timer(keepaliveQueue_, std::chrono::seconds(1), [this] { tick(); });
    {
        std::lock_guard lock(timerMutex_);
        keepaliveTimer_ = std::move(timer);
    }
    channel.log("Keepalive started (1 Hz CI 0x0005)");
}

void KeepaliveControl::stopKeepalive() { cancelTimer(); }

bool KeepaliveControl::keepaliveRunning() const {
    std::lock_guard lock(timerMutex_);
    return keepaliveTimer_.active();
}

void KeepaliveControl::cancelTimer() {
    RepeatingTimer old;
    {
        std::lock_guard lock(timerMutex_);
        // Moving the timer out under the lock leaves the member free for startKeepalive or
        // keepaliveRunning while the cancel below waits.
        old = std::move(keepaliveTimer_);
    }
    // Outside the lock: this waits for a running tick (or, from inside the tick, just marks it).
    old.cancel();
}

// Runs on keepaliveQueue_, one tick at a time.
void KeepaliveControl::tick() {
    runTick();
    // Counted after runTick returns, whichever way it left, so ticks that found no connection
    // count too.
    ++keepaliveTicks_;
}

void KeepaliveControl::runTick() {
    if (!channel.isConnected()) return;
    const ControlReply r = channel.exchange(keepaliveItem, {}, ASCPProtocol::msgTypeRequest);
    // Must come before the reply is judged, or an exchange cut short by disconnect would count as
    // a miss.
    if (channel.closing()) return;  // a disconnect woke us: not the device's miss
    if (r.isReply()) {
        // An empty reply still proves the device alive; it clears the misses and leaves the last
        // status byte unchanged.
        if (!r.params.empty()) lastStatusByte_ = r.params[0];
        keepaliveMissCount_ = 0;
        return;
    }
    // A NAK counts as a miss just like silence. Misses must be consecutive: two misses, a reply
    // and two more leave the count at 2, and the link stays open.
    if (++keepaliveMissCount_ < 3) return;
    channel.log("Keepalive failed 3 times — connection lost");
    channel.closeLost(TesmerConnectionState::error("Connection lost"));
    // Runs inside the tick, so the cancel only marks the timer instead of waiting for itself.
    cancelTimer();
}

}  // namespace bm
