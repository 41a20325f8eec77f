/*
 * Receives UDP packets that carry four channels of interleaved 16-bit I/Q samples and splits them
 * into one ring buffer per channel. start() resets the state, opens the socket and launches a
 * thread; its loop polls, drains the socket and hands each datagram to processDatagram(). That
 * method filters packets, tracks losses, repeats and timestamps, then writes the samples.
 * getStats() can read the shared counters meanwhile, and stop() clears the running flag that the
 * loop watches.
 */
#include "sources/network/tesmer_interleaved_receiver.h"

#include "platform/log.h"
#include "platform/thread.h"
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

TesmerInterleavedReceiver::TesmerInterleavedReceiver(int channelCount, int64_t bufferCapacity)
    : channelCount_(4) {
    (void)channelCount;  // the splitting writes exactly four channels
    for (int c = 0; c < channelCount_; ++c) channelBuffers_.push_back(std::make_unique<IQRingBuffer>(bufferCapacity));
    for (auto& s : staging_) s.assign(stagingCapacity, 0);
}

// The receive thread runs a lambda that holds this, so it has to end before the members are
// destroyed.
TesmerInterleavedReceiver::~TesmerInterleavedReceiver() { stop(); }

// Must run before the thread is launched, because it rewrites the sequence and header state that
// processDatagram() uses on that thread. Setting headerBytes_ to 0 makes the header length be
// learnt again.
void TesmerInterleavedReceiver::resetForStart() {
    firstVRTPacket_ = true;
    lastVRTCount_ = 0;
    totalBytesReceived_ = 0;
    lastStatsPacketCount_ = 0;
    unknownFormatCount_ = 0;
    sizeMismatchCount_ = 0;
    duplicatePacketCount_ = 0;
    foreignPacketCount_ = 0;
    oversizeDatagramCount_ = 0;
    formatLogCount_ = 0;
    packetsReceived = 0;
    packetsDropped = 0;
    headerBytes_ = 0;
    lastVRTTimestamp_ = 0;
    vrtTimestampErrors_ = 0;
    expectedTimestampDelta_ = 0;
    vrtTimestampCheckEnabled_ = false;
    for (auto& p : adcPeak_) p = 0;
    for (auto& r : channelBuffers_) r->reset();
}

// Restarts loss counting without a new start(). firstVRTPacket_ makes the next packet the new
// reference, so a jump in its count is not booked as loss. The learnt header length stays.
void TesmerInterleavedReceiver::resetDropCounter() {
    packetsDropped = 0;
    packetsReceived = 0;
    expectedTimestampDelta_ = 0;
    lastVRTTimestamp_ = 0;
    vrtTimestampErrors_ = 0;
    vrtTimestampCheckEnabled_ = false;
    lastVRTCount_ = 0;
    firstVRTPacket_ = true;
    for (auto& r : channelBuffers_) r->resetStats();
}

InterleavedStats TesmerInterleavedReceiver::getStats() {
    InterleavedStats s;
    s.packetsReceived = packetsReceived.load();
    s.packetsDropped = packetsDropped.load();
    int64_t samples = 0, overflows = 0;
    for (auto& r : channelBuffers_) {
        samples += r->samplesReceived();
        overflows += r->overflowCount();
    }
    s.samplesPerChannel = samples / std::max(channelCount_, 1);
    s.overflowCount = overflows;
    // Reading clears the peak, so a call reports the highest value since the call before; a second
    // reader would take peaks away from the first.
    for (std::size_t c = 0; c < 4; ++c) s.adcPeakRaw[c] = adcPeak_[c].exchange(0);
    s.isReceiving = s.packetsReceived > 0;
    s.lastTimestamp = lastVRTTimestamp_.load();
    return s;
}

bool TesmerInterleavedReceiver::start() {
    if (running_.load()) return true;
    resetForStart();
    threadRefused_ = false;
    uint16_t bound = 0;
    int granted = 0;
    const int fd = openUdpReceiveSocket("TesmerInterleavedReceiver", true, listenPort, bound, granted);
    if (fd < 0) return false;
    // The loop reads socketFD_ and boundPort_, so both are set before the launch.
    socketFD_ = fd;
    boundPort_ = bound;
    threadRefused_ = !launchReceiveThread("TesmerInterleavedReceiver", socketFD_, running_, thread_, [this] { receiveLoop(); });
    if (threadRefused_) return false;
    logf("TesmerInterleavedReceiver: Started on port {} ({} channels)", bound, channelCount_);
    return true;
}

void TesmerInterleavedReceiver::stop() {
    // exchange() lets one caller through, so a second stop(), such as the destructor's, returns at
    // once.
    if (!running_.exchange(false)) return;
    stopReceiveThread(socketFD_, thread_);
    logf("TesmerInterleavedReceiver: Stopped — {} packets, {} drops, {} TS errors", packetsReceived.load(),
         packetsDropped.load(), vrtTimestampErrors_.load());
}

void TesmerInterleavedReceiver::receiveLoop() {
    setCurrentThreadName("TesmerInterlv");
    if (requestRealtimePriority("TesmerInterleavedReceiver", 40))
        logLine("TesmerInterleavedReceiver: Real-time thread policy set");
    else
        logLine("TesmerInterleavedReceiver: RT policy FAILED (kr=-1)");
    std::vector<uint8_t> buf(maxDatagramBytes);
    const uint16_t port = boundPort_.load();
    logf("TesmerInterleavedReceiver: Receive loop started, port {}", port);
    while (running_.load(std::memory_order_acquire)) {
        pollfd pfd{socketFD_, POLLIN, 0};
        // The 100 ms limit lets the loop see a cleared running_ even when no packet arrives.
        const int ready = ::poll(&pfd, 1, 100);
        if (!running_.load(std::memory_order_acquire)) break;
        if (ready <= 0) continue;
        int got = 0;
        // Empties the socket's queue after one poll(); with MSG_DONTWAIT recvfrom() fails when
        // nothing is left, and that ends the inner loop.
        while (true) {
            sockaddr_in from{};
            socklen_t flen = sizeof from;
            // MSG_TRUNC gives the datagram's real size, so one larger than the buffer is seen as cut.
            const ssize_t n = ::recvfrom(socketFD_, buf.data(), buf.size(), MSG_DONTWAIT | MSG_TRUNC,
                                         reinterpret_cast<sockaddr*>(&from), &flen);
            if (n < 0) break;
            ++got;
            processDatagram(buf.data(), std::min(static_cast<std::size_t>(n), buf.size()), &from,
                            static_cast<std::size_t>(n));
        }
        // On a dead socket poll() returns at once each time, so without this exit the loop would
        // spin.
        if (got == 0 && (pfd.revents & (POLLHUP | POLLNVAL))) break;
        const int64_t packets = packetsReceived.load();
        if (packets - lastStatsPacketCount_ >= 500000) {
            lastStatsPacketCount_ = packets;
            const int64_t drops = packetsDropped.load();
            std::string line = fmt::format("TesmerInterleavedReceiver: {} pkts, {:.1f} MB, {} drops", packets,
                                           totalBytesReceived_.load() / 1e6, drops);
            // The share is of packets received, not sent: 5000 drops with 500000 packets show
            // 1.00%. packets is at least 500000 here, so it cannot be zero.
            if (drops >= 1) line += fmt::format(" ({:.2f}%)", double(drops) / double(packets) * 100.0);
            if (vrtTimestampErrors_ >= 1) line += fmt::format(", {} TS ERRS", vrtTimestampErrors_.load());
            logLine(line);
        }
    }
    logf("TesmerInterleavedReceiver: Receive loop ended — {} pkts, {} unknown, {} size mismatches",
         packetsReceived.load(), unknownFormatCount_.load(), sizeMismatchCount_.load());
}

// Size, sender and format are checked before any sequence state changes, so a rejected packet
// cannot cause a false gap. n is what lies in the buffer and datagramBytes the size received; they
// differ for a cut datagram.
void TesmerInterleavedReceiver::processDatagram(const uint8_t* data, std::size_t n, const sockaddr_in* from,
                                                std::size_t datagramBytes) {
    totalBytesReceived_.fetch_add(static_cast<int64_t>(std::max(n, datagramBytes)), std::memory_order_relaxed);
    if (datagramBytes > n || n > maxDatagramBytes) {
        if (oversizeDatagramCount_.fetch_add(1) + 1 <= 5)
            logf("TesmerInterleavedReceiver: Dropped a {}-byte datagram, larger than the {}-byte buffer",
                 std::max(n, datagramBytes), maxDatagramBytes);
        return;
    }
    if (n < 16) return;
    // With no sender given or no deviceAddress set, this check is skipped. The sender's port is
    // not compared.
    if (from != nullptr && deviceAddress && deviceAddress->s_addr != from->sin_addr.s_addr) {
        if (foreignPacketCount_.fetch_add(1) + 1 <= 5) {
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &from->sin_addr, text, sizeof text);
            logf("TesmerInterleavedReceiver: Ignored packet from foreign sender {}:{}", text, ntohs(from->sin_port));
        }
        return;
    }
    const InterleavedPacket p = parseInterleavedPacket(data, n);
    if (p.verdict == PacketVerdict::unknownFormat) {
        unknownFormatCount_.fetch_add(1);
        if (++formatLogCount_ <= 5) {
            if (p.type != 1)
                logf("TesmerInterleavedReceiver: VRT type mismatch: 0x{:X}", p.type);
            else
                logf("TesmerInterleavedReceiver: Stream ID mismatch: 0x{:08X}, expected 0x04000000", p.streamId);
        }
        return;
    }
    if (p.verdict == PacketVerdict::sizeMismatch) {
        if (sizeMismatchCount_.fetch_add(1) + 1 <= 5)
            logf("TesmerInterleavedReceiver: Size mismatch: header={}, got={}", std::size_t(p.sizeWords) * 4, n);
        return;
    }
    if (p.verdict != PacketVerdict::ok) return;
    // The length is learnt from the first packet that parses and is used for those after it until
    // the next start().
    if (headerBytes_ == 0) {
        headerBytes_ = 4 * p.headerWords;
        logf("TesmerInterleavedReceiver: VRT header detected — {}, TSI={}, TSF={}, headerWords={} ({} bytes)",
             p.classId ? "C=1" : "C=0", tsiName(p.tsi), tsfName(p.tsf), p.headerWords, headerBytes_);
    }
    // Guards the unsigned subtraction below, which would otherwise wrap to a huge payload.
    if (std::size_t(headerBytes_) >= n) return;
    const std::size_t payload = n - std::size_t(headerBytes_);
    if (payload < 16) return;
    // A vector is 16 bytes: one 4-byte I/Q pair for each of four channels. A payload of 1000 bytes
    // gives 62 vectors, and its last 8 bytes are ignored.
    const std::size_t v = payload / 16;
    if (firstVRTPacket_) {
        logf("TesmerInterleavedReceiver: First packet — {} vectors ({} samples/ch), {} bytes, header={} bytes, "
             "stream_id=0x{:08X}",
             v, v, n, headerBytes_, interleavedStreamID);
        const std::size_t k = std::min<std::size_t>(n, 32);
        std::string line = fmt::format("TesmerInterleavedReceiver: First {} bytes: ", k);
        for (std::size_t i = 0; i < k; ++i) line += fmt::format("{:02X} ", data[i]);
        logLine(line);
    } else {
        // The count has 4 bits and wraps: 14 followed by 1 gives (1 - 14) & 0xF = 3, so two
        // packets were lost. Gaps of up to 14 packets are measured exactly.
        const unsigned d = (p.count - lastVRTCount_) & 0xF;
        if (d == 0) {
            // A repeated count is the same packet again: writing it would duplicate samples.
            const int64_t c = duplicatePacketCount_.fetch_add(1) + 1;
            if (c <= 5) logf("TesmerInterleavedReceiver: duplicate pktCount={} ignored (total={})", p.count, c);
            return;
        }
        if (d != 1) {
            packetsDropped.fetch_add(d - 1);
            for (auto& r : channelBuffers_) r->recordDrop(d - 1);
        }
    }
    firstVRTPacket_ = false;
    lastVRTCount_ = static_cast<uint8_t>(p.count);
    const int64_t pNum = packetsReceived.fetch_add(1) + 1;
    if (p.timestamp) {
        const uint64_t t = *p.timestamp;
        const uint64_t last = lastVRTTimestamp_.load(std::memory_order_relaxed);
        if (last != 0) {
            // Unsigned, so a timestamp that goes backwards becomes a huge delta and, like a long
            // jump, lands in the branch below. That drops the learnt step instead of counting an
            // error; with 62 vectors the limit is 6200.
            const uint64_t delta = t - last;
            if (delta > 100 * uint64_t(v)) {
                vrtTimestampCheckEnabled_ = false;
                expectedTimestampDelta_ = 0;
            } else if (!vrtTimestampCheckEnabled_) {
                // The normal step is learnt from the 11th packet at the earliest, and a zero delta
                // is not taken as one.
                if (pNum >= 11 && delta != 0) {
                    expectedTimestampDelta_ = delta;
                    vrtTimestampCheckEnabled_ = true;
                }
            } else if (delta != expectedTimestampDelta_) {
                const int64_t e = vrtTimestampErrors_.fetch_add(1) + 1;
                // Errors count from the moment the step is known, but are logged only from packet
                // 10001 on and while the total is at most 10.
                if (e <= 10 && pNum >= 10001)
                    logf("⚠️ INTERLEAVED VRT TS: expected {}, got {} (pkt #{})", expectedTimestampDelta_, delta, pNum);
            }
        }
        lastVRTTimestamp_.store(t, std::memory_order_relaxed);
    }
    // n <= maxDatagramBytes and a header of at least 8 bytes: every vector fits the staging.
    const uint8_t* vec = data + headerBytes_;
    int16_t peaks[4] = {0, 0, 0, 0};
    for (std::size_t i = 0; i < v; ++i) {
        const uint8_t* src = vec + 16 * i;
        for (int c = 0; c < 4; ++c) {
            int16_t iq[2];
            // memcpy because the address may not be aligned for int16_t; the bytes are used in the
            // host's order, without a swap. Channel 2 of vector 3 sits at payload byte 3 * 16 + 8
            // = 56 and goes to staging slots 6 and 7.
            std::memcpy(iq, src + 4 * c, 4);
            staging_[std::size_t(c)][2 * i] = iq[0];
            staging_[std::size_t(c)][2 * i + 1] = iq[1];
            for (int16_t x : iq) {
                // -32768 has no positive int16_t; negated and cast back it would stay -32768, and
                // the largest sample would not count as a peak.
                const int16_t a = x == INT16_MIN ? int16_t(32767) : int16_t(x < 0 ? -x : x);
                peaks[c] = std::max(peaks[c], a);
            }
        }
    }
    for (int c = 0; c < 4; ++c) {
        if (peaks[c] > adcPeak_[std::size_t(c)].load(std::memory_order_relaxed))
            adcPeak_[std::size_t(c)].store(peaks[c], std::memory_order_relaxed);
        // The length is in int16_t values, two per sample: 62 vectors make 124.
        channelBuffers_[std::size_t(c)]->writeIQ(staging_[std::size_t(c)].data(), 2 * int64_t(v));
    }
}

}  // namespace bm
