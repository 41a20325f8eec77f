/*
 * Reads blocks of IQ pairs through a ring's forward cursor and sends each as one UDP datagram,
 * with context packets in between. start() fills the fields the loop reads and opens the socket
 * before it makes the thread; stop() joins the thread before it disables the reader and closes the
 * socket. While the loop runs, the context values, their flag and the send counters are shared as
 * atomics; the packet counts and the sample counter belong to the loop. A ring owned by a
 * shared_ptr is kept as a weak pointer, while any other is borrowed and must outlive the run.
 */
#include "services/forward/iq_forwarder.h"

#include "dsp/iq_ring_buffer.h"
#include "platform/log.h"
#include "platform/thread.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

namespace bm {
namespace {

using Steady = std::chrono::steady_clock;

// × 2^20 must fit a signed 64-bit field.
constexpr double maxContextValue = 8796093022208.0;  // 2^43

// The bound is strict because 2^43 × 2^20 = 2^63 is one more than a signed 64-bit field holds.
// Negative values pass.
bool carriable(double hz) { return std::isfinite(hz) && std::fabs(hz) < maxContextValue; }

void putBE16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
void putBE64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
}

// Fixed point with 20 fraction bits, cut toward zero: 1.5 becomes 1,572,864. The value must have
// passed carriable(), or the cast would overflow.
std::int64_t fixed20(double v) { return static_cast<std::int64_t>(std::trunc(v * 1048576.0)); }

double seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

// The reference points into the constant table, so a caller may keep its address, as start() does
// in mode_.
const IQForwardMode& iqForwardMode(std::string_view name) {
    for (const auto& m : iqForwardModeTable)
        if (m.name == name) return m;
    return iqForwardModeTable[0];
}

IQForwarder::~IQForwarder() { stop(); }

void IQForwarder::buildContextPacket(std::span<std::uint8_t> out, std::uint8_t count, bool changed,
                                     double centerFreqHz, double sampleRateHz, double gainDb) {
    std::uint8_t* p = out.data();
    // Bytes not written below stay zero, among them the lower half of the gain's word.
    std::memset(p, 0, contextPacketBytes);
    p[0] = 0x40;
    p[1] = count & 0x0F;
    // The length counts 32-bit words: 8 × 4 = 32 = contextPacketBytes.
    putBE16(p + 2, 8);
    // These two bytes say which fields follow, and 0x80 in the first is the change flag. A new
    // field needs its bit here as well as a new length and new offsets.
    p[8] = changed ? 0x88 : 0x08;
    p[9] = 0xA0;
    putBE64(p + 12, static_cast<std::uint64_t>(fixed20(centerFreqHz)));
    // Gain in steps of 1/128 dB: 20.5 dB becomes 2624. It is clamped while still a double, because
    // casting a value outside the 16-bit range is undefined. NaN would slip through both
    // comparisons, so the gain must be finite.
    const double gain = std::trunc(gainDb * 128.0);
    const auto g = static_cast<std::int16_t>(gain < -32768.0 ? -32768.0 : gain > 32767.0 ? 32767.0 : gain);
    putBE16(p + 20, static_cast<std::uint16_t>(g));
    putBE64(p + 24, static_cast<std::uint64_t>(fixed20(sampleRateHz)));
}

void IQForwarder::buildDataHeader(std::span<std::uint8_t> out, std::uint8_t count, int payloadBytes,
                                  std::uint64_t sampleCounter) {
    std::uint8_t* p = out.data();
    p[0] = 0x10;
    p[1] = static_cast<std::uint8_t>(0xC0 | (count & 0x0F));
    // Words of 4 bytes, the 16-byte header included: 1440 / 4 + 4 = 364 words, which is the 1456
    // bytes of that table row.
    putBE16(p + 2, static_cast<std::uint16_t>(payloadBytes / 4 + 4));
    std::memset(p + 4, 0, 4);
    putBE64(p + 8, sampleCounter);
}

bool IQForwarder::start(IQRingBuffer& ring, const std::string& address, std::uint16_t port, const std::string& mode,
                        double centerFrequency, double sampleRate, double gain) {
    if (thread_.running()) return true;
    // A host name or a typo must not quietly become 0.0.0.0, which is this host.
    const auto ip = parseIPv4(address);
    if (!ip || port == 0) {
        logf("IQForwarder: ⚠️ Refusing destination \"{}:{}\": not a dotted IPv4 address and port 1 … 65535", address,
             port);
        return false;
    }
    if (!carriable(centerFrequency) || !carriable(sampleRate) || !std::isfinite(gain)) {
        logf("IQForwarder: ⚠️ Refusing to start: centre frequency {} Hz or sample rate {} cannot be carried",
             centerFrequency, sampleRate);
        return false;
    }
    // The weak pointer is expired from the start when no shared_ptr owns the ring. ringShared_
    // remembers which case it is, so that a later expiry can only mean that the owner released the
    // ring.
    ringOwned_ = ring.weak_from_this();
    ringShared_ = !ringOwned_.expired();
    ring_ = &ring;
    dest_ = makeAddress(*ip, port);
    destText_ = address + ":" + std::to_string(port);
    centerFreqHz_ = centerFrequency;
    sampleRateHz_ = sampleRate;
    gainDb_ = gain;
    contextNeeded_ = true;
    packetsSent_ = 0;
    bytesSent_ = 0;
    sendErrors_ = 0;
    dataPacketCount_ = 0;
    ctxPacketCount_ = 0;
    sampleCounter_ = 0;
    mode_ = &iqForwardMode(mode);

    std::string error;
    socket_ = udpSocket(error);
    if (!socket_) {
        logf("IQForwarder: Failed to create UDP socket ({})", error);
        return false;
    }
    // Enabled before the thread exists, so that the loop's first read already finds the reader on.
    ring.enableForwardReader();
    thread_ = NamedThread("IQForwarder", [this](std::stop_token stop) { forwardLoop(std::move(stop)); });
    if (!thread_.running()) {
        logf("IQForwarder: ⚠️ not started — {}", kNoThreadReason);
        ring.disableForwardReader();
        socket_.reset();
        throw ThreadsRefused();
    }
    logf("IQForwarder: Started — {} to {}, {} IQ pairs/pkt", mode_->name, destText_, mode_->iqPairs);
    return true;
}

void IQForwarder::stop() {
    // A loop that ended by itself, because its ring was released, leaves the thread joinable, so
    // the clean-up below still takes place.
    if (!thread_.running()) return;
    thread_.stop();
    if (!ringShared_) {
        ring_->disableForwardReader();
    } else if (auto ring = ringOwned_.lock()) {
        ring->disableForwardReader();
    }
    socket_.reset();
    logf("IQForwarder: Stopped — {} pkts, {} MB sent{}", packetsSent(), bytesSent() / 1048576,
         sendErrors() > 0 ? fmt::format(", {} sends failed", sendErrors()) : std::string());
}

void IQForwarder::updateContext(std::optional<double> centerFrequency, std::optional<double> sampleRate,
                                std::optional<double> gain) {
    bool changed = false;
    auto apply = [&](std::atomic<double>& field, std::optional<double> v, bool ok) {
        // An equal value changes nothing, so repeating the current settings sends no extra context
        // packet.
        if (!v || !ok || field.load(std::memory_order_relaxed) == *v) return;
        field.store(*v, std::memory_order_relaxed);
        changed = true;
    };
    apply(centerFreqHz_, centerFrequency, centerFrequency && carriable(*centerFrequency));
    apply(sampleRateHz_, sampleRate, sampleRate && carriable(*sampleRate));
    apply(gainDb_, gain, gain && std::isfinite(*gain));
    // Set after the values, with release order: a loop that sees the flag also sees the values
    // stored before it.
    if (changed) contextNeeded_.store(true, std::memory_order_release);
}

bool IQForwarder::sendPacket(std::span<const std::uint8_t> packet) {
    const auto r = sendTo(socket_.get(), std::as_bytes(packet), dest_);
    // A datagram only partly accepted counts as failed.
    return r.ok() && r.bytes == packet.size();
}

void IQForwarder::forwardLoop(std::stop_token stop) {
    const IQForwardMode& m = *mode_;
    std::vector<std::int16_t> samples(static_cast<std::size_t>(m.iqPairs) * 2);
    std::vector<float> floats(m.isFloat ? samples.size() : 0);
    std::vector<std::uint8_t> packet(static_cast<std::size_t>(m.packetBytes));
    std::array<std::uint8_t, contextPacketBytes> context{};
    auto lastContext = Steady::now();
    auto lastStats = lastContext;
    std::int64_t bytesAtLastStats = 0;
    logf("IQForwarder: Loop started — reading {} IQ pairs per iteration", m.iqPairs);

    while (!stop.stop_requested()) {
        std::int64_t got = 0;
        // The share is held for the read alone, so a loop that sleeps or sends does not keep a
        // released ring alive.
        if (ringShared_) {
            auto ring = ringOwned_.lock();
            if (!ring) break;  // the source let its ring go
            got = ring->readForward(m.iqPairs, samples.data());
        } else {
            got = ring_->readForward(m.iqPairs, samples.data());
        }
        // Nothing below runs without samples, so an idle source gets neither context packets nor
        // statistics.
        if (got == 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            continue;
        }
        const auto now = Steady::now();
        if (contextNeeded_.load(std::memory_order_acquire) || now - lastContext >= std::chrono::seconds(1)) {
            // The flag is cleared before the values are read. An update that lands in between sets
            // it again and costs one more context packet, where the opposite order could lose it.
            const bool changed = contextNeeded_.exchange(false, std::memory_order_acq_rel);
            buildContextPacket(context, ctxPacketCount_, changed, centerFreqHz_.load(std::memory_order_relaxed),
                               sampleRateHz_.load(std::memory_order_relaxed), gainDb_.load(std::memory_order_relaxed));
            ctxPacketCount_ = (ctxPacketCount_ + 1) & 0x0F;
            if (!sendPacket(context)) sendErrors_.fetch_add(1, std::memory_order_relaxed);
            lastContext = now;
        }

        // The header carries the number of the packet's first pair: 0, then 360, then 720 for a
        // mode of 360 pairs.
        buildDataHeader(packet, dataPacketCount_, m.payloadBytes, sampleCounter_);
        dataPacketCount_ = (dataPacketCount_ + 1) & 0x0F;
        std::uint8_t* payload = packet.data() + dataHeaderBytes;
        // Dividing by 32768 maps -32768 to exactly -1.0 and 32767 to just under 1.0.
        if (m.isFloat) {
            // Full scale ±1.0, little-endian like the host.
            for (std::size_t i = 0; i < samples.size(); ++i) floats[i] = static_cast<float>(samples[i]) * (1.0f / 32768.0f);
            std::memcpy(payload, floats.data(), floats.size() * sizeof(float));
        } else {
            std::memcpy(payload, samples.data(), samples.size() * sizeof(std::int16_t));
        }
        // Advances after a failed send too, so the numbers stay tied to the samples and a receiver
        // can see the gap.
        sampleCounter_ += static_cast<std::uint64_t>(m.iqPairs);
        if (sendPacket(packet)) {
            packetsSent_.fetch_add(1, std::memory_order_relaxed);
            bytesSent_.fetch_add(m.packetBytes, std::memory_order_relaxed);
        } else {
            sendErrors_.fetch_add(1, std::memory_order_relaxed);
        }

        const auto after = Steady::now();
        if (after - lastStats >= std::chrono::seconds(5)) {
            const std::int64_t bytes = bytesSent();
            // The rate covers the time since the last report, not the whole run: 6,250,000 bytes
            // in 5 s give 10.0 Mbps.
            const double mbps = static_cast<double>(bytes - bytesAtLastStats) * 8.0 / 1e6 / seconds(after - lastStats);
            logf("IQForwarder: {} pkts, {} MB, {:.1f} Mbps{}", packetsSent(), bytes / 1048576, mbps,
                 sendErrors() > 0 ? fmt::format(", {} sends failed", sendErrors()) : std::string());
            bytesAtLastStats = bytes;
            lastStats = after;
        }
    }
}

}  // namespace bm
