/*
 * Receives IQ samples over UDP on one thread and writes them to a shared ring buffer. The receive
 * loop waits in poll, empties the socket and passes each datagram to handleDatagram, which counts
 * it, filters by sender and picks the native or the VITA-49 path. Those paths validate the packet,
 * turn sequence gaps into recorded drops and then write the samples. Parsing state belongs to the
 * receive thread while it runs; another thread asks for a sequence restart through a counter, and
 * a mutex guards the socket descriptor between start, stop and restart.
 */
#include "sources/network/tesmer_receiver.h"

#include "platform/log.h"
#include "platform/thread.h"
#include "sources/network/ascp_protocol.h"
#include "sources/network/tesmer_packet.h"
#include "sources/network/udp_receive_socket.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace bm {


// The ring has shared ownership, so a reader holding the pointer can outlive the receiver.
TesmerReceiver::TesmerReceiver(int64_t bufferCapacity) : ring_(std::make_shared<IQRingBuffer>(bufferCapacity)) {}

// The thread's lambda captures this, so the loop has to end before the members are destroyed.
TesmerReceiver::~TesmerReceiver() { stop(); }

void TesmerReceiver::resetForStart() {
    // Requests made before this start are taken as already served, since the first-packet flags
    // are raised here anyway.
    restartsApplied_ = restartRequests_.load();
    firstPacket_ = true;
    firstVRTPacket_ = true;
    lastStatsPacketCount_ = 0;
    sizeMismatchCount_ = 0;
    totalBytesReceived_ = 0;
    unknownFormatCount_ = 0;
    duplicatePacketCount_ = 0;
    foreignPacketCount_ = 0;
    oversizeDatagramCount_ = 0;
    lastVRTTimestamp_ = 0;
    vrtTimestampErrors_ = 0;
    tsErrorsLogged_ = 0;
    expectedTimestampDelta_ = 0;
    tsDeltaLearnCandidate_ = 0;
    tsDeltaLearnCount_ = 0;
    diagnosticPrinted_ = false;
    vrtTimestampCheckEnabled_ = false;
    cachedFormat_ = nullptr;
    cachedFormatKey_ = 0;
    lockedSender_.reset();
    lockedStreamId_.reset();
    ring_->reset();
}

// Returns true without touching anything when already running. The reset comes before the launch
// because the receive thread uses the same state without a lock.
bool TesmerReceiver::start() {
    if (running_.load()) return true;
    resetForStart();
    threadRefused_ = false;
    uint16_t bound = 0;
    const int fd = openUdpReceiveSocket("TesmerReceiver", false, listenPort, bound, receiveBufferBytes_, listenAddress,
                                        !genericVRTMode);
    if (fd < 0) return false;
    std::lock_guard lock(socketMutex_);
    // Set before the launch, because the loop polls this descriptor and reads the bound port as
    // soon as it runs.
    socketFD_ = fd;
    boundPort_ = bound;
    threadRefused_ = !launchReceiveThread("TesmerReceiver", socketFD_, running_, thread_, [this] { receiveLoop(); });
    if (threadRefused_) return false;
    logf("TesmerReceiver: Started on port {}", bound);
    return true;
}

void TesmerReceiver::stop() {
    // The exchange lets one caller through to the teardown; a second stop, or the destructor after
    // a stop, returns at once.
    if (!running_.exchange(false)) return;
    {
        // Keeps restartSequence from draining a descriptor that is being shut down. The receive
        // loop does not take this mutex itself, so holding it here does not hold up the loop's
        // exit.
        std::lock_guard lock(socketMutex_);
        stopReceiveThread(socketFD_, thread_);
    }
    ring_->getStats();  // clears the peak
    std::string line = fmt::format("TesmerReceiver: Stopped — {} packets, {} drops, {} overflows, {} read races",
                                   ring_->packetsReceived(), ring_->packetsDropped(), ring_->overflowCount(),
                                   ring_->readRaceCount());
    if (vrtTimestampErrors_ >= 1) line += fmt::format(", {} timestamp errors", vrtTimestampErrors_.load());
    logLine(line);
}

void TesmerReceiver::receiveLoop() {
    setCurrentThreadName("TesmerReceiver");
    if (requestRealtimePriority("TesmerReceiver", 40))
        logLine("TesmerReceiver: Real-time thread policy set");
    else
        logLine("TesmerReceiver: Real-time thread policy FAILED (kr=-1), using default priority");
    // Read once per run, so a new maxPacketSize takes effect at the next start. The floor is 64
    // bytes.
    const std::size_t size = static_cast<std::size_t>(std::max(maxPacketSize, 64));
    // int16 storage keeps the payload (at a multiple of 4 bytes) aligned for writeIQ.
    std::vector<int16_t> storage((size + 1) / 2);
    auto* buf = reinterpret_cast<uint8_t*>(storage.data());
    const uint16_t port = boundPort_.load();
    logf("TesmerReceiver: Receive loop started, waiting for UDP packets on port {}", port);
    while (running_.load(std::memory_order_acquire)) {
        pollfd pfd{socketFD_, POLLIN, 0};
        // The 100 ms limit bounds how long an idle loop takes to notice that running_ has been
        // cleared.
        const int ready = ::poll(&pfd, 1, 100);
        if (!running_.load(std::memory_order_acquire)) break;
        if (ready <= 0) continue;
        if (pfd.revents & (POLLNVAL | POLLHUP)) {
            // A hang-up with data still pending goes on to the read, so queued datagrams are not
            // lost.
            if (!(pfd.revents & POLLIN)) break;
        }
        int got = 0;
        // One wake-up reads until the socket is empty; the usual way out is recvfrom failing
        // because no datagram is left.
        while (true) {
            sockaddr_in from{};
            socklen_t flen = sizeof from;
            // Must be read before recvfrom. If the count goes from 3 to 4 during the read, the
            // comparison below sees it and discards the packet.
            const uint64_t restarts = restartRequests_.load();
            // MSG_TRUNC gives the datagram's real size, so one larger than the buffer is seen as cut.
            const ssize_t n = ::recvfrom(socketFD_, buf, size, MSG_DONTWAIT | MSG_TRUNC,
                                         reinterpret_cast<sockaddr*>(&from), &flen);
            if (n < 0) {
                if (errno == EBADF) running_ = false;
                break;
            }
            ++got;
            // Read while a restart drained the socket: it may belong to either stream, so it is
            // discarded with the drained ones.
            if (restartRequests_.load() != restarts) continue;
            applyRestart(restarts);
            // The first length is what the buffer holds, the last what was sent. A 9000-byte
            // datagram in an 8192-byte buffer arrives as 8192 and 9000, which marks it as cut
            // short.
            handleDatagram(buf, std::min(static_cast<std::size_t>(n), size), &from, static_cast<std::size_t>(n));
        }
        if (got == 0 && (pfd.revents & POLLHUP)) break;
        logStatsIfDue();
    }
    logf("TesmerReceiver: Receive loop ended — {} pkts, {} duplicates, {} gap-skips, {} unknown, {} size mismatches",
         ring_->packetsReceived(), duplicatePacketCount_.load(), ring_->gapsSkipped(), unknownFormatCount_.load(),
         sizeMismatchCount_.load());
}

void TesmerReceiver::logStatsIfDue() {
    const int64_t packets = ring_->packetsReceived();
    // Logs at most once per 500,000 packets, which also keeps the divisor of the percentage above
    // zero: 1,000 drops over 500,000 packets print as 0.20%.
    if (packets - lastStatsPacketCount_ < 500000) return;
    lastStatsPacketCount_ = packets;
    const int64_t drops = ring_->packetsDropped();
    std::string line = fmt::format("TesmerReceiver: {} pkts, {:.1f} MB, {} drops", packets,
                                   totalBytesReceived_.load() / 1e6, drops);
    if (drops >= 1) line += fmt::format(" ({:.2f}%)", double(drops) / double(packets) * 100.0);
    line += fmt::format(", {} overflows", ring_->overflowCount());
    if (ring_->readRaceCount() >= 1) line += fmt::format(", {} READ RACES", ring_->readRaceCount());
    if (duplicatePacketCount_ >= 1) line += fmt::format(", {} duplicates", duplicatePacketCount_.load());
    if (ring_->gapsSkipped() >= 1) line += fmt::format(", {} gap-skips", ring_->gapsSkipped());
    if (vrtTimestampErrors_ >= 1) line += fmt::format(", {} TS ERRS", vrtTimestampErrors_.load());
    logLine(line);
}

bool TesmerReceiver::senderAccepted(const sockaddr_in* from) {
    if (from == nullptr) return true;
    if (genericVRTMode) {
        if (!lockedSender_) return true;  // locked on the first valid data packet
        // Generic mode compares address and port, while the deviceAddress check below compares the
        // address alone, so a device may send from any port.
        return lockedSender_->sin_addr.s_addr == from->sin_addr.s_addr && lockedSender_->sin_port == from->sin_port;
    }
    if (deviceAddress) return deviceAddress->s_addr == from->sin_addr.s_addr;
    return true;
}

// Announces that the sender's counters begin anew, so that the jump to the new stream's first
// number is not recorded as lost packets.
void TesmerReceiver::restartSequence() {
    {
        std::lock_guard lock(socketMutex_);
        if (socketFD_ >= 0) drainStalePackets(socketFD_);
    }
    // After the drain: the receive thread reads this count before each read, so a packet it took
    // before the drain never sees the restart.
    restartRequests_.fetch_add(1);
}

// Runs on the thread that parses, so the flags need no lock. Several requests between two packets
// collapse into one restart. The sender lock, the cached format and the learned timestamp step are
// kept.
void TesmerReceiver::applyRestart(uint64_t requests) {
    if (requests == restartsApplied_) return;
    restartsApplied_ = requests;
    firstPacket_ = true;
    firstVRTPacket_ = true;
}

// Handles a datagram on the caller's thread, with the same unlocked state as the loop, so the two
// must not run at once.
void TesmerReceiver::processDatagram(const uint8_t* data, std::size_t n, const sockaddr_in* from,
                                     std::size_t datagramBytes) {
    applyRestart(restartRequests_.load());
    handleDatagram(data, n, from, datagramBytes);
}

void TesmerReceiver::handleDatagram(const uint8_t* data, std::size_t n, const sockaddr_in* from,
                                    std::size_t datagramBytes) {
    // Counted before any filter, so the total includes oversized, short and foreign datagrams. The
    // larger value is used because datagramBytes may be below n when the real size is not given.
    totalBytesReceived_.fetch_add(static_cast<int64_t>(std::max(n, datagramBytes)), std::memory_order_relaxed);
    if (datagramBytes > n) {
        if (oversizeDatagramCount_.fetch_add(1, std::memory_order_relaxed) + 1 <= 5)
            logf("TesmerReceiver: Dropped a {}-byte datagram, larger than the {}-byte packet limit", datagramBytes, n);
        return;
    }
    if (n < 4) return;
    if (!senderAccepted(from)) {
        // A null sender is accepted above, so from can be dereferenced here.
        const int64_t c = foreignPacketCount_.fetch_add(1, std::memory_order_relaxed) + 1;
        if (c <= 5) {
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &from->sin_addr, text, sizeof text);
            logf("TesmerReceiver: Ignored packet from foreign sender {}:{}", text, ntohs(from->sin_port));
        }
        return;
    }
    if (!diagnosticPrinted_) {
        diagnosticPrinted_ = true;
        std::string line = fmt::format("TesmerReceiver: FIRST PACKET — {} bytes, first {} bytes:", n, std::min<std::size_t>(n, 20));
        for (std::size_t i = 0; i < std::min<std::size_t>(n, 20); ++i) line += fmt::format(" {:02X}", data[i]);
        logLine(line);
    }
    if (genericVRTMode) {
        const unsigned type = data[0] >> 4;
        if (type == 4) {
            // Context values are passed on only after a data packet has fixed the sender, so an
            // unrelated source cannot set the frequency or rate first.
            if (lockedSender_) processContext(data, n);
            return;
        }
        if (type == 1) {
            if (n < 8) {  // too short to hold a stream id: counted as a size mismatch, never locked onto
                processVRTData(data, n);
                return;
            }
            const uint32_t stream = readBE32(data + 4);
            if (lockedStreamId_ && *lockedStreamId_ != stream) {
                const int64_t c = foreignPacketCount_.fetch_add(1, std::memory_order_relaxed) + 1;
                if (c <= 5) logf("TesmerReceiver: Ignored packet of foreign stream 0x{:08X}", stream);
                return;
            }
            processVRTData(data, n);
            // The flag falls only when a packet passes validation, so a malformed first packet
            // cannot take the lock. Without a sender address, only the stream id is locked.
            if (!firstVRTPacket_ && !lockedSender_ && from != nullptr) {
                lockedSender_ = *from;
                lockedStreamId_ = stream;
            } else if (!firstVRTPacket_ && !lockedStreamId_) {
                lockedStreamId_ = stream;
            }
        }
        return;
    }
    if (expectVRT)
        processVRTData(data, n);
    else
        processNative(data, n);
}

void TesmerReceiver::writeSamples(const uint8_t* bytes, int64_t int16Count) {
    if (reinterpret_cast<uintptr_t>(bytes) % alignof(int16_t) == 0) {
        ring_->writeIQ(reinterpret_cast<const int16_t*>(bytes), int16Count);
        return;
    }
    alignScratch_.resize(static_cast<std::size_t>(int16Count));
    std::memcpy(alignScratch_.data(), bytes, static_cast<std::size_t>(int16Count) * 2);
    ring_->writeIQ(alignScratch_.data(), int16Count);
}

void TesmerReceiver::processNative(const uint8_t* data, std::size_t n) {
    const uint16_t key = static_cast<uint16_t>(data[0] | (data[1] << 8));
    NativePacket p;
    // Fast path for a stream that keeps one format: a matching key and exact length mean
    // parseNativePacket has already accepted this layout, so the table lookup is skipped.
    if (cachedFormat_ != nullptr && key == cachedFormatKey_ && n == std::size_t(cachedFormat_->totalBytes)) {
        p.verdict = PacketVerdict::ok;
        p.bits = cachedFormat_->bits;
        p.samples = cachedFormat_->samplesPerPacket;
        p.formatName = cachedFormat_->name.c_str();
        p.sequence = static_cast<uint16_t>(data[2] | (data[3] << 8));
    } else {
        p = parseNativePacket(data, n);
        if (p.verdict == PacketVerdict::unknownFormat) {
            if (unknownFormatCount_.fetch_add(1) + 1 <= 5)
                logf("TesmerReceiver: Unknown ASCP format header=0x{:04X}, size={}", key, n);
            return;
        }
        if (p.verdict == PacketVerdict::sizeMismatch) {
            if (sizeMismatchCount_.fetch_add(1) + 1 <= 5)
                logf("TesmerReceiver: Size mismatch for {}: got {}, expected {}", p.formatName, n, p.expectedBytes);
            return;
        }
        if (p.verdict != PacketVerdict::ok) return;
        cachedFormat_ = ASCPProtocol::lookupFormatPtr(data[0], data[1]);
        cachedFormatKey_ = key;
    }
    if (p.bits != 16) return;
    if (firstPacket_) {
        logf("TesmerReceiver: First valid ASCP packet — {}, {} samples", p.formatName, p.samples);
    } else if (p.sequence != static_cast<uint16_t>(lastSequence_ + 1)) {
        // Counts the missing packets modulo 65536: after 65534, a 1 gives 2, for the lost 65535
        // and 0. A repeated number gives 65535 and one a step back 65534, so the upper bound keeps
        // these from being recorded as huge losses.
        const uint16_t gap = static_cast<uint16_t>(p.sequence - lastSequence_ - 1);
        if (gap >= 1 && gap <= 9999) ring_->recordDrop(gap);
    }
    firstPacket_ = false;
    lastSequence_ = p.sequence;
    writeSamples(data + 4, 2 * int64_t(p.samples));
}

void TesmerReceiver::processVRTData(const uint8_t* data, std::size_t n) {
    const VRTDataPacket p = parseVRTDataPacket(data, n);
    if (p.verdict == PacketVerdict::unknownFormat) {
        if (unknownFormatCount_.fetch_add(1) + 1 <= 5) logf("TesmerReceiver: VRT packet type mismatch: 0x{:X}", p.type);
        return;
    }
    if (p.verdict == PacketVerdict::sizeMismatch) {
        if (sizeMismatchCount_.fetch_add(1) + 1 <= 5)
            logf("TesmerReceiver: VRT size mismatch: header says {} bytes, got {}", std::size_t(p.sizeWords) * 4, n);
        return;
    }
    if (p.verdict != PacketVerdict::ok) return;
    if (firstVRTPacket_) {
        logf("TesmerReceiver: First valid VRT packet — {} samples, {} bytes, TSI={}, TSF={}, header={} words", p.samples,
             n, tsiName(p.tsi), tsfName(p.tsf), p.headerWords);
    } else {
        // The packet count has only four bits: after 14, a 1 gives d = 3, so two packets were
        // lost. At most 14 losses can be seen between two packets.
        const unsigned d = (p.count - lastVRTCount_) & 0xF;
        if (d == 0) {
            const int64_t c = duplicatePacketCount_.fetch_add(1) + 1;
            if (c <= 5)
                logf("TesmerReceiver: port {} duplicate pktCount={} ignored (total={})", boundPort_.load(), p.count, c);
            // Leaves before the samples are written, so a repeated packet does not enter the ring
            // twice.
            return;
        }
        if (d >= 2) ring_->recordDrop(d - 1);
    }
    firstVRTPacket_ = false;
    lastVRTCount_ = static_cast<uint8_t>(p.count);
    if (p.timestamp) {
        // Compares with the previous timestamp, so it must run before that is overwritten;
        // otherwise the difference would always be 0.
        checkTimestamp(*p.timestamp, p.samples);
        lastVRTTimestamp_ = *p.timestamp;
    }
    writeSamples(data + 4 * p.headerWords, 2 * int64_t(p.samples));
    // A packet without its own timestamp passes the last one seen, or 0 if none has come since the
    // start.
    ring_->recordPacketTimestamp(lastVRTTimestamp_, p.samples);
}

// Learns the usual step between timestamps, then counts deviations from it. With 1024 samples per
// packet, five equal steps of 1024 in a row enable the check; a later step of 2048 is then an
// error, while one above 10240 starts learning again.
void TesmerReceiver::checkTimestamp(uint64_t t, int samples) {
    if (lastVRTTimestamp_ == 0) return;
    const int64_t packets = ring_->packetsReceived();
    // Unsigned, so a timestamp that goes backwards wraps to a huge step and takes the reset branch
    // below.
    const uint64_t delta = t - lastVRTTimestamp_;
    const uint64_t limit = 10 * uint64_t(samples);
    if (delta > limit) {
        vrtTimestampCheckEnabled_ = false;
        expectedTimestampDelta_ = 0;
        tsDeltaLearnCandidate_ = 0;
        tsDeltaLearnCount_ = 0;
        // The error total restarts too, so the figure logged at stop covers only the time since
        // the last such jump.
        vrtTimestampErrors_ = 0;
        tsErrorsLogged_ = 0;
        return;
    }
    if (!vrtTimestampCheckEnabled_) {
        // Learning waits until the ring reports 11 packets. A zero step is skipped and leaves the
        // candidate and its count as they were.
        if (delta < limit && packets >= 11 && delta != 0) {
            if (delta == tsDeltaLearnCandidate_) {
                if (++tsDeltaLearnCount_ >= 5) {
                    expectedTimestampDelta_ = delta;
                    vrtTimestampCheckEnabled_ = true;
                }
            } else {
                tsDeltaLearnCandidate_ = delta;
                tsDeltaLearnCount_ = 1;
            }
        }
        return;
    }
    if (delta != expectedTimestampDelta_) {
        vrtTimestampErrors_.fetch_add(1);
        if (++tsErrorsLogged_ <= 10)
            logf("⚠️ VRT TIMESTAMP: expected {}, got {} (pkt #{})", expectedTimestampDelta_, delta, packets);
    }
}

void TesmerReceiver::processContext(const uint8_t* data, std::size_t n) {
    const VRTContext c = parseVRTContextPacket(data, n);
    if (!c.valid) return;
    if (!c.frequency && !c.sampleRate && !c.gain) return;
    // Runs on the thread that handles the datagram, normally the receive thread, so a slow
    // callback delays reading the socket. Values absent from the packet arrive as empty optionals.
    if (onVRTContext) onVRTContext(c.frequency, c.sampleRate, c.gain);
}

}  // namespace bm
