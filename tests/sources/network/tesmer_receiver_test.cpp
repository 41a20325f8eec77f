// UDP receivers against the simulator's streams on loopback, and the packet checks driven
// datagram by datagram.
#include "net_test_support.h"
#include "platform/log.h"
#include "platform/thread.h"
#include "state/connection_texts.h"
#include "receiver_sim/udp_streamer.h"
#include "sources/network/tesmer_interleaved_receiver.h"
#include "sources/network/tesmer_packet.h"
#include "sources/network/tesmer_receiver.h"
#include "support/wait.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>

using namespace bm;
using namespace bm::sim;
using bmtest::waitFor;

namespace {

// A power of two, so scaling a 16-bit integer to float loses nothing and the pattern checks can
// compare floats for exact equality.
constexpr float kScale = 1.0f / 32768.0f;

// Checks `count` samples of the ring, from value position `at`, against pattern samples from k0.
void expectPattern(IQRingBuffer& ring, int channel, int64_t at, int64_t k0, int64_t count) {
    // Seeking moves the ring's own read position, so a caller that later reads sequentially has to
    // seek again first. The ASSERTs below leave only this helper: on a failure the calling test
    // carries on with its next line.
    ring.seekToPosition(at);
    std::vector<float> got(std::size_t(2 * count));
    ASSERT_EQ(ring.readDirect(count, got.data()), count);
    for (int64_t i = 0; i < count; ++i) {
        ASSERT_EQ(got[std::size_t(2 * i)], patternI(channel, k0 + i) * kScale) << "sample " << i;
        ASSERT_EQ(got[std::size_t(2 * i + 1)], patternQ(channel, k0 + i) * kScale) << "sample " << i;
    }
}

// The result of inet_pton is not checked, so pass a valid dotted IPv4 literal. The port is given
// in host order and converted here.
sockaddr_in addr(const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// One stream format and how the receiver must be set for it: vrt goes into expectVRT and has to
// agree with config.format. The name becomes part of the gtest name, so it must be unique and hold
// only letters and digits.
struct FormatCase {
    const char* name;
    StreamConfig config;
    bool vrt;
};

// The sample rate is left at 0, so a test that needs paced sending sets its own afterwards. With
// tsi and tsf both 0 the header is 8 bytes; tsf 1 adds 8 more, which is why tests that build
// headers by hand choose these two with care.
StreamConfig cfg(StreamFormat f, int spp = 512, unsigned tsi = 0, unsigned tsf = 1) {
    StreamConfig c;
    c.format = f;
    c.vrtSamples = spp;
    c.tsi = tsi;
    c.tsf = tsf;
    c.sampleRate = 0;
    return c;
}

// The longest case works out as 16,372 samples of 4 bytes plus a 16-byte header, 65,504 bytes. One
// more sample would make 65,508, past the 65,507 bytes a UDP datagram over IPv4 can carry.
const FormatCase kFormats[] = {
    {"native16Small", cfg(StreamFormat::native16Small), false},
    {"native16Large", cfg(StreamFormat::native16Large), false},
    {"native16Jumbo", cfg(StreamFormat::native16Jumbo), false},
    {"vrt360", cfg(StreamFormat::vrt, 360, 1, 1), true},
    {"vrt2048NoTsi", cfg(StreamFormat::vrt, 2048, 0, 3), true},
    {"vrtNoTimestamp", cfg(StreamFormat::vrt, 512, 0, 0), true},
    // 65,504 bytes: the longest packet a UDP datagram carries, four times the old read buffer.
    {"vrtLongest", cfg(StreamFormat::vrt, 16372, 0, 1), true},
};

}  // namespace

class LoopbackFormat : public ::testing::TestWithParam<FormatCase> {};

// Streams 40 packets through a real socket and reads all of them back from position 0, so the ring
// must still hold the whole run. For the longest format that is 40 * 16,372 = 654,880 samples:
// raise the packet count and the ring size together.
TEST_P(LoopbackFormat, StreamsBitExactIntoRing) {
    const FormatCase& fc = GetParam();
    TesmerReceiver rx(1 << 20);
    // Port 0 lets the system choose a free one, so tests do not collide. The real number is known
    // only after start(), through boundPort().
    rx.listenPort = 0;
    rx.expectVRT = fc.vrt;
    ASSERT_TRUE(rx.start());
    StreamConfig c = fc.config;
    c.sampleRate = 4e6;  // paced well inside a default-sized socket buffer
    UdpStreamer s(c);
    const int64_t packets = 40;
    ASSERT_TRUE(s.start(rx.boundPort(), packets));
    s.wait();
    // The streamer being done says only that the packets were sent. The receive thread may still
    // be working through its socket, so the counts are waited for before the receiver is stopped.
    ASSERT_TRUE(waitFor([&] { return rx.ringBuffer().packetsReceived() == packets; }));
    rx.stop();
    const int64_t spp = samplesPerPacket(c);
    EXPECT_EQ(rx.ringBuffer().samplesReceived(), packets * spp);
    EXPECT_EQ(rx.ringBuffer().packetsDropped(), 0);
    expectPattern(rx.ringBuffer(), 0, 0, 0, packets * spp);
    if (fc.vrt && c.tsf != 0) {
        // A packet's timestamp is that of its first sample, so the newest one lies 39 packets
        // after the first: with 360 samples a packet, firstTimestamp + 14,040. Formats without a
        // fractional timestamp have nothing to compare.
        EXPECT_EQ(rx.ringBuffer().newestTimestamp(), c.firstTimestamp + uint64_t((packets - 1) * spp));
    }
}

INSTANTIATE_TEST_SUITE_P(AllFormats, LoopbackFormat, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param.name); });

// Send orders with losses, repeats and swaps, and what the ring must show.
struct OrderCase {
    const char* name;
    bool vrt;
    // Packet indices in the order they are sent. A missing index is a loss, a repeated one a
    // duplicate, and one out of place a swap.
    std::vector<int64_t> order;
    int64_t drops;
    // Only VRT streams expect a repeat to be recognised and left out of the ring. A repeated
    // native packet is written like any other, so its case has 0 here and counts the repeat in
    // packetsWritten.
    int64_t duplicates;
    int64_t packetsWritten;
};

class SendOrder : public ::testing::TestWithParam<OrderCase> {};

// Sends the listed packets in their order and compares three counters. They are independent: a
// loss raises only the drop count, while a VRT repeat raises only the duplicate count and writes
// nothing.
TEST_P(SendOrder, RecordsLossesAndDuplicates) {
    const OrderCase& oc = GetParam();
    TesmerReceiver rx(1 << 20);
    rx.listenPort = 0;
    rx.expectVRT = oc.vrt;
    ASSERT_TRUE(rx.start());
    StreamConfig c = oc.vrt ? cfg(StreamFormat::vrt, 256, 0, 1) : cfg(StreamFormat::native16Large);
    c.sampleRate = 2e6;
    UdpStreamer s(c);
    ASSERT_TRUE(s.start(rx.boundPort(), 0, oc.order));
    s.wait();
    // Two ways to finish: every sent packet is accounted for as written or duplicate, or the
    // expected number has been written.
    ASSERT_TRUE(waitFor([&] {
        return rx.ringBuffer().packetsReceived() + rx.duplicatePacketCount() == int64_t(oc.order.size()) ||
               rx.ringBuffer().packetsReceived() == oc.packetsWritten;
    }));
    // The wait can end as soon as the expected number is reached. The pause gives a surplus packet
    // time to arrive and spoil the exact counts below, instead of going unseen.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    rx.stop();
    EXPECT_EQ(rx.ringBuffer().packetsReceived(), oc.packetsWritten);
    EXPECT_EQ(rx.ringBuffer().packetsDropped(), oc.drops);
    EXPECT_EQ(rx.duplicatePacketCount(), oc.duplicates);
}

// Drops are the indices skipped by forward jumps: 0, 1, 5, 6 misses 2, 3 and 4, so 3 drops and 4
// packets written. In nativeSwap the jumps from 0 to 2 and from 1 to 3 skip one each, which gives
// its 2 drops although all four packets arrive.
INSTANTIATE_TEST_SUITE_P(
    Orders, SendOrder,
    ::testing::Values(OrderCase{"nativeDrop", false, {0, 1, 2, 5, 6}, 2, 0, 5},
                      OrderCase{"nativeRepeatNotLoss", false, {0, 1, 1, 2}, 0, 0, 4},
                      OrderCase{"nativeSwap", false, {0, 2, 1, 3}, 2, 0, 4},
                      OrderCase{"vrtDrop", true, {0, 1, 4}, 2, 0, 3},
                      OrderCase{"vrtDuplicateDropped", true, {0, 1, 1, 2, 3}, 0, 1, 4},
                      OrderCase{"vrtGap", true, {0, 1, 5, 6}, 3, 0, 4}),
    [](const auto& info) { return std::string(info.param.name); });

// Holds the receive thread inside the log line of its first packet until released, so packets
// can be queued in its socket behind it.
class FirstPacketHold {
public:
    // Replaces the log sink and matches on the text of the receiver's line: if that wording
    // changes, nothing is held and waitHeld() does not return. Other lines are swallowed.
    FirstPacketHold() {
        setLogSink([this](std::string_view line) {
            if (line.find("FIRST PACKET") == std::string_view::npos) return;
            std::unique_lock lock(mutex_);
            held_ = true;
            changed_.notify_all();
            // Waiting gives up the mutex, so release() can take it from the test's thread. Because
            // the predicate is tested first, a matching line logged after the release passes
            // straight through.
            changed_.wait(lock, [this] { return released_; });
        });
    }
    // Releases before removing the sink, since a thread may still be waiting inside it on this
    // object's mutex and condition variable.
    ~FirstPacketHold() {
        release();
        setLogSink(nullptr);
    }
    // Blocks without a time limit until the matching line has been logged, so call it only after
    // sending the packet that causes it.
    void waitHeld() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return held_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    // Set once and not cleared, so an object holds a thread only until its first release. Build a
    // new one for another hold.
    bool released_ = false;
};

// Datagrams to a loopback port, one send each.
class LoopbackSender {
public:
    // Owns the socket until destruction. It is not bound by hand: the system gives it a source
    // port at the first send, and all later datagrams leave from that same port, so the receiver
    // sees a single sender.
    explicit LoopbackSender(uint16_t port) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)), to_(addr("127.0.0.1", port)) {}
    ~LoopbackSender() { ::close(fd_); }
    // True only when the whole datagram was handed to the system, which does not mean that the
    // receiver has read it.
    bool send(const std::vector<uint8_t>& d) const {
        return ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_) ==
               ssize_t(d.size());
    }

private:
    int fd_;
    sockaddr_in to_;
};

// The device restarts its stream while packets of the old one still wait in the socket: the
// new stream's count starts afresh at its own first packet, and only its real losses count.
struct RestartCase {
    const char* name;
    bool vrt;
    // Indices of the new stream, starting again at 0. The first three must be 0, 1, 2, because the
    // test checks three packets of unbroken pattern after the restart.
    std::vector<int64_t> fresh;
    int64_t drops;
};

class RestartBehindStalePackets : public ::testing::TestWithParam<RestartCase> {};

// Puts packets on both sides of a restart into one socket queue. The receive thread is held on
// packet 0, twenty old packets queue up behind it, the sequence is restarted, the new stream is
// queued, and only then is the thread let go. Of the old stream just packet 0 may reach the ring.
TEST_P(RestartBehindStalePackets, CountsOnlyTheNewStreamsLosses) {
    const RestartCase& rc = GetParam();
    // Installed before the receiver starts, so the sink is in place when the first packet is
    // logged.
    FirstPacketHold hold;
    TesmerReceiver rx(1 << 20);
    rx.listenPort = 0;
    rx.expectVRT = rc.vrt;
    ASSERT_TRUE(rx.start());
    const uint16_t port = rx.boundPort();
    const StreamConfig c = rc.vrt ? cfg(StreamFormat::vrt, 256, 0, 1) : cfg(StreamFormat::native16Large);
    LoopbackSender tx(port);
    ASSERT_TRUE(tx.send(makePacket(c, 0)));
    // From here the receive thread stands still, so what is sent next stays in the socket.
    hold.waitHeld();
    // More than one wrap of the 4-bit count, so the old stream holds a count 0 of its own.
    for (int64_t i = 1; i <= 20; ++i) {
        // The queue size is read before the send and must grow after it. That proves each old
        // packet is waiting in the socket before the restart, rather than still on its way.
        const int before = bmtest::udpBytesQueuedAt(port);
        ASSERT_TRUE(tx.send(makePacket(c, i)));
        ASSERT_TRUE(waitFor([&] { return bmtest::udpBytesQueuedAt(port) > before; })) << "packet " << i;
    }
    // Must come after the last old packet is queued and before the first new one is sent: this
    // moment is what divides the two streams, whose counts overlap.
    rx.restartSequence();
    for (int64_t i : rc.fresh) ASSERT_TRUE(tx.send(makePacket(c, i)));
    // A cut packet last: once it is counted, everything sent before it has been handled.
    auto cut = makePacket(c, 0);
    // Four bytes short of what a whole packet needs, so it raises the size mismatch count and adds
    // neither a packet nor a drop to the totals checked below.
    cut.resize(cut.size() - 4);
    ASSERT_TRUE(tx.send(cut));
    hold.release();
    ASSERT_TRUE(waitFor([&] { return rx.sizeMismatchCount() == 1; }));
    rx.stop();
    EXPECT_EQ(rx.ringBuffer().packetsDropped(), rc.drops);
    // The one is packet 0 of the old stream, written before the restart. For six fresh packets the
    // total is 7, not 27, since the twenty stale ones are discarded.
    EXPECT_EQ(rx.ringBuffer().packetsReceived(), 1 + int64_t(rc.fresh.size()));
    // The ring holds the first packet and then the new stream's samples, none of the old ones.
    const int64_t spp = samplesPerPacket(c);
    expectPattern(rx.ringBuffer(), 0, 0, 0, spp);
    // Right behind packet 0: with 256 samples a packet this is position 512, and the pattern must
    // begin there at sample 0 again for 768 samples.
    expectPattern(rx.ringBuffer(), 0, 2 * spp, 0, 3 * spp);  // positions count int16 values
}

INSTANTIATE_TEST_SUITE_P(
    Streams, RestartBehindStalePackets,
    ::testing::Values(RestartCase{"vrtClean", true, {0, 1, 2, 3, 4, 5}, 0},
                      RestartCase{"vrtLossAfterRestart", true, {0, 1, 2, 5, 6}, 2},
                      RestartCase{"nativeClean", false, {0, 1, 2, 3, 4, 5}, 0},
                      RestartCase{"nativeLossAfterRestart", false, {0, 1, 2, 5, 6}, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// A receiver that could not start says whether it lacked a thread or its port, so a connect's
// failure names the right cause ("UDP bind failed" was given for both).
TEST(TesmerReceiver, AStartWithoutAThreadIsToldFromABindFailure) {
    TesmerReceiver rx(1 << 16);
    rx.listenPort = 0;
    rx.listenAddress = INADDR_LOOPBACK;
    // The refusal is lifted straight after start() and the result kept in a variable, so neither a
    // failed check nor the receivers started further down run with threads still refused.
    refuseThreadsForTesting(true);
    const bool started = rx.start();
    refuseThreadsForTesting(false);
    EXPECT_FALSE(started);
    EXPECT_FALSE(rx.isRunning());
    EXPECT_TRUE(rx.threadRefused());
    // The port passed here is arbitrary: when a thread was refused, the text is the thread reason
    // alone and does not mention a port.
    EXPECT_EQ(connection_texts::receiverStartFailed(50000, rx.threadRefused()), std::string(kNoThreadReason));

    // Its port taken: a bind failure, and said so.
    TesmerReceiver holder(1 << 16);
    holder.listenPort = 0;
    holder.listenAddress = INADDR_LOOPBACK;
    ASSERT_TRUE(holder.start());
    TesmerReceiver second(1 << 16);
    // Takes the port the system gave the first receiver, which is certain to be in use while that
    // one runs.
    second.listenPort = holder.boundPort();
    second.listenAddress = INADDR_LOOPBACK;
    second.genericVRTMode = true;  // binds alone: no port sharing
    EXPECT_FALSE(second.start());
    EXPECT_FALSE(second.threadRefused());
    EXPECT_EQ(connection_texts::receiverStartFailed(holder.boundPort(), second.threadRefused()),
              "UDP bind failed port " + std::to_string(holder.boundPort()));
    holder.stop();

    // Threads again: the same receiver starts.
    ASSERT_TRUE(rx.start());
    // A successful start clears the flag left by the earlier refusal, so it describes the latest
    // attempt.
    EXPECT_FALSE(rx.threadRefused());
    rx.stop();

    TesmerInterleavedReceiver interleaved(4, 1 << 16);
    interleaved.listenPort = 0;
    refuseThreadsForTesting(true);
    const bool interleavedStarted = interleaved.start();
    refuseThreadsForTesting(false);
    EXPECT_FALSE(interleavedStarted);
    EXPECT_TRUE(interleaved.threadRefused());
}

TEST(TesmerReceiver, GapIsRecordedAtTheLostPacket) {
    TesmerReceiver rx(1 << 16);
    // Stands in for start() when no socket or thread is wanted: the test then feeds
    // processDatagram from its own thread, so counters can be read at once without waiting.
    rx.resetForStart();
    const StreamConfig c = cfg(StreamFormat::native16Large);
    for (int64_t i : {0, 1, 2, 4, 5, 6, 7, 8, 9}) {
        const auto p = makePacket(c, i);
        rx.processDatagram(p.data(), p.size(), nullptr);
    }
    IQRingBuffer& ring = rx.ringBuffer();
    EXPECT_EQ(ring.packetsDropped(), 1);
    // A 1000-sample read from 0 would span the hole after packet 2: it skips to packet 4.
    std::vector<float> out(2000);
    // Packets 0 to 2 hold 3 * 256 = 768 samples, fewer than the 1000 asked for, so the read would
    // have to cross the hole. Packets 4 to 9 hold 1536, enough to serve it whole; its first sample
    // is 4 * 256 = 1024.
    ASSERT_EQ(ring.readSequential(1000, out.data()), 1000);
    EXPECT_EQ(ring.gapsSkipped(), 1);
    EXPECT_EQ(out[0], patternI(0, 4 * 256) * kScale);
}

TEST(TesmerReceiver, RejectsMalformedAndCountsThem) {
    TesmerReceiver rx(1 << 16);
    rx.expectVRT = true;
    rx.resetForStart();
    auto good = makePacket(cfg(StreamFormat::vrt, 64, 0, 1), 0);
    std::vector<uint8_t> cut(good.begin(), good.end() - 4);  // header says more than arrived
    std::vector<uint8_t> wrongType = good;
    // Replaces the packet type in the high four bits and keeps the low four, so the type is all
    // that differs from the good packet.
    wrongType[0] = 0x20 | (wrongType[0] & 0x0F);
    std::vector<uint8_t> headerOnly(good.begin(), good.begin() + 16);
    headerOnly[2] = 0;
    headerOnly[3] = 4;  // size 4 words = header only: no samples
    rx.processDatagram(cut.data(), cut.size(), nullptr);
    rx.processDatagram(wrongType.data(), wrongType.size(), nullptr);
    rx.processDatagram(headerOnly.data(), headerOnly.size(), nullptr);
    rx.processDatagram(good.data(), 3, nullptr);
    // Four bad datagrams, yet the two counters add up to two: the other two are dropped without
    // touching either. Do not use the sum of these counters as the number of rejected packets.
    EXPECT_EQ(rx.sizeMismatchCount(), 1);
    EXPECT_EQ(rx.unknownFormatCount(), 1);
    EXPECT_EQ(rx.ringBuffer().packetsReceived(), 0);
    // The good packet is accepted afterwards, which shows that the rejected ones left no state
    // behind that blocks the stream.
    rx.processDatagram(good.data(), good.size(), nullptr);
    EXPECT_EQ(rx.ringBuffer().samplesReceived(), 64);

    TesmerReceiver native(1 << 16);
    native.resetForStart();
    std::vector<uint8_t> small24(388, 0), small24Long(390, 0), unknown(100, 0);
    small24[0] = small24Long[0] = 0x84;
    small24[1] = small24Long[1] = 0x81;
    // Three datagrams raise the two counters once each and write nothing, so here too one is
    // dropped without being counted in either.
    for (auto* p : {&small24, &small24Long, &unknown}) native.processDatagram(p->data(), p->size(), nullptr);
    EXPECT_EQ(native.sizeMismatchCount(), 1);
    EXPECT_EQ(native.unknownFormatCount(), 1);
    EXPECT_EQ(native.ringBuffer().packetsReceived(), 0);
}

TEST(TesmerReceiver, AcceptsOnlyTheConnectedDevice) {
    TesmerReceiver rx(1 << 16);
    rx.listenPort = 0;
    in_addr dev{};
    inet_pton(AF_INET, "127.0.0.1", &dev);
    rx.deviceAddress = dev;
    ASSERT_TRUE(rx.start());
    UdpStreamer foreign(cfg(StreamFormat::native16Large)), device(cfg(StreamFormat::native16Large));
    // The foreign stream runs to its end first and carries the same packet counts and samples as
    // the device's. Only the sender address tells them apart, so a leak would show as extra
    // packets in the ring.
    ASSERT_TRUE(foreign.start(rx.boundPort(), 5, {}, "127.0.0.2"));
    foreign.wait();
    ASSERT_TRUE(waitFor([&] { return rx.foreignPacketCount() == 5; }));
    ASSERT_TRUE(device.start(rx.boundPort(), 5));
    device.wait();
    ASSERT_TRUE(waitFor([&] { return rx.ringBuffer().packetsReceived() == 5; }));
    rx.stop();
    EXPECT_EQ(rx.foreignPacketCount(), 5);
    expectPattern(rx.ringBuffer(), 0, 0, 0, 5 * 256);
}

// The first packet fixes address, port and stream. Three packets then differ in exactly one of
// these each and are refused as foreign. Packets 1 and 2 of the locked stream follow with no drop,
// so the refused ones did not advance the expected count.
TEST(TesmerReceiver, GenericListenerLocksOntoFirstSenderAndStream) {
    TesmerReceiver rx(1 << 16);
    rx.genericVRTMode = rx.expectVRT = true;
    rx.resetForStart();
    StreamConfig a = cfg(StreamFormat::vrt, 64, 0, 0), b = a;
    b.streamId = 0x1234;
    const sockaddr_in first = addr("127.0.0.1", 4000), other = addr("127.0.0.2", 4000), otherPort = addr("127.0.0.1", 4001);
    auto p0 = makePacket(a, 0), p1 = makePacket(a, 1), p2 = makePacket(a, 2), q = makePacket(b, 2);
    rx.processDatagram(p0.data(), p0.size(), &first);
    rx.processDatagram(p1.data(), p1.size(), &other);
    rx.processDatagram(p1.data(), p1.size(), &otherPort);
    rx.processDatagram(q.data(), q.size(), &first);
    rx.processDatagram(p1.data(), p1.size(), &first);
    rx.processDatagram(p2.data(), p2.size(), &first);
    EXPECT_EQ(rx.foreignPacketCount(), 3);
    EXPECT_EQ(rx.ringBuffer().packetsReceived(), 3);
    EXPECT_EQ(rx.ringBuffer().packetsDropped(), 0);
}

TEST(TesmerReceiver, ShortPacketFromANewSenderIsNotLockedOnto) {
    // The first packet arrives without a sender address (stream locked, sender not yet); a
    // 6-byte datagram from another sender must neither be read past its end nor become the lock.
    TesmerReceiver rx(1 << 16);
    rx.genericVRTMode = rx.expectVRT = true;
    rx.resetForStart();
    const StreamConfig a = cfg(StreamFormat::vrt, 64, 0, 0);
    auto p0 = makePacket(a, 0), p1 = makePacket(a, 1);
    const sockaddr_in stranger = addr("127.0.0.9", 9), device = addr("127.0.0.1", 4000);
    // No sender is passed, so the stream can be learned here but the address cannot; that stays
    // open for a later packet.
    rx.processDatagram(p0.data(), p0.size(), nullptr);
    // Six bytes end in the middle of the stream identifier, which occupies bytes 4 to 7, so
    // comparing it would read past the end.
    const std::vector<uint8_t> shortOne(p0.begin(), p0.begin() + 6);  // exact size for the sanitizers
    rx.processDatagram(shortOne.data(), shortOne.size(), &stranger);
    rx.processDatagram(p1.data(), p1.size(), &device);
    // The short datagram is not counted as foreign either. Had its sender been locked onto, packet
    // 1 from the device would be refused and only one packet received.
    EXPECT_EQ(rx.foreignPacketCount(), 0);
    EXPECT_EQ(rx.ringBuffer().packetsReceived(), 2);
}

namespace {

// A datagram larger than the receivers read, whose header claims exactly what fits in the read.
std::vector<uint8_t> oversizeDatagram(std::vector<uint8_t> valid, std::size_t claimedBytes, std::size_t size) {
    // Keeps the start of the valid packet, header included, and fills up to the wanted size with a
    // constant byte.
    valid.resize(size, 0x5A);
    // The packet size is a big-endian 16-bit number of 32-bit words: 16,384 bytes are 4096 words,
    // stored as 0x10 0x00. The claim should be a multiple of four, as the division drops the rest.
    valid[2] = uint8_t((claimedBytes / 4) >> 8);
    valid[3] = uint8_t(claimedBytes / 4);
    return valid;
}

// Sends the datagrams in order from one socket, so they share a source port. A failed ASSERT
// returns only from here; the caller notices when its wait for the packets fails.
void sendTo(uint16_t port, const std::vector<std::vector<uint8_t>>& datagrams) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    const sockaddr_in to = addr("127.0.0.1", port);
    for (const auto& d : datagrams)
        ASSERT_EQ(::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
                  ssize_t(d.size()));
    ::close(fd);
}

}  // namespace

TEST(TesmerReceiver, OversizeDatagramsAreDroppedAndCountedNotCut) {
    TesmerReceiver rx(1 << 20);
    rx.maxPacketSize = 16384;  // a caller's smaller limit
    rx.expectVRT = true;
    rx.listenPort = 0;
    ASSERT_TRUE(rx.start());
    const StreamConfig c = cfg(StreamFormat::vrt, 512, 0, 0);
    const auto good0 = makePacket(c, 0), good1 = makePacket(c, 1);
    // 20,000 bytes whose header claims 16,384, exactly the limit. Judged by the bytes read alone
    // it would look complete, so the real datagram size has to decide.
    const auto big = oversizeDatagram(makePacket(c, 1), std::size_t(rx.maxPacketSize), 20000);
    sendTo(rx.boundPort(), {good0, big, good1});
    ASSERT_TRUE(waitFor([&] { return rx.ringBuffer().packetsReceived() + rx.oversizeDatagramCount() >= 3; }));
    rx.stop();
    EXPECT_EQ(rx.oversizeDatagramCount(), 1);
    EXPECT_EQ(rx.ringBuffer().packetsReceived(), 2);
    // The oversize datagram carries count 1, the same as the good packet after it. It must be
    // dropped before the sequence check, or that packet would pass for a duplicate.
    EXPECT_EQ(rx.ringBuffer().packetsDropped(), 0);
    // The big one counts with its full size, not with what was read: 2 * 2056 + 20,000 = 24,112
    // bytes.
    EXPECT_EQ(rx.totalBytesReceived(), int64_t(good0.size() + big.size() + good1.size()));
}

// The read buffer takes any datagram: a long one arrives whole and meets the size check.
TEST(TesmerInterleavedReceiver, LongDatagramsAreReadWholeNotCut) {
    TesmerInterleavedReceiver rx(4, 1 << 18);
    rx.listenPort = 0;
    ASSERT_TRUE(rx.start());
    const StreamConfig c = cfg(StreamFormat::interleaved4, 64, 0, 0);
    const auto good0 = makePacket(c, 0), good1 = makePacket(c, 1);
    const auto big = oversizeDatagram(makePacket(c, 1), 16384, 20000);
    sendTo(rx.boundPort(), {good0, big, good1});
    ASSERT_TRUE(waitFor([&] { return rx.packetsReceived.load() + rx.sizeMismatchCount() >= 3; }));
    rx.stop();
    // The interleaved receiver reads all 20,000 bytes and finds a header that claims 16,384. That
    // is a size mismatch, so the oversize counter stays at 0.
    EXPECT_EQ(rx.sizeMismatchCount(), 1);
    EXPECT_EQ(rx.oversizeDatagramCount(), 0);
    EXPECT_EQ(rx.packetsReceived.load(), 2);
    EXPECT_EQ(rx.getStats().samplesPerChannel, 2 * 64);
}

// A datagram cut by the read, or more bytes than any datagram holds, is counted and dropped
// whole: its vectors would not fit the staging.
TEST(TesmerInterleavedReceiver, DatagramsBeyondTheReadBufferAreDroppedAndCounted) {
    TesmerInterleavedReceiver rx(4, 1 << 18);
    rx.resetForStart();
    const StreamConfig c = cfg(StreamFormat::interleaved4, 64, 0, 0);
    const auto good0 = makePacket(c, 0), good1 = makePacket(c, 1);
    const std::size_t buffer = TesmerInterleavedReceiver::maxDatagramBytes;
    // Its header matches the bytes read: only the cut tells it apart.
    const auto cut = oversizeDatagram(makePacket(c, 1), buffer, buffer);
    // A well-formed packet of more vectors than a datagram holds.
    const auto tooLong = makePacket(cfg(StreamFormat::interleaved4, TesmerInterleavedReceiver::maxVectorsPerPacket + 4, 0, 0), 1);
    // Guards the setup: if the constants change so that this packet fits, the test would no longer
    // exercise the length limit.
    ASSERT_GT(tooLong.size(), buffer);
    rx.processDatagram(good0.data(), good0.size(), nullptr);
    // The last argument is the datagram's real size, 4000 bytes more than arrived. Calls that
    // leave it out stand for datagrams read whole.
    rx.processDatagram(cut.data(), cut.size(), nullptr, buffer + 4000);
    rx.processDatagram(tooLong.data(), tooLong.size(), nullptr);
    rx.processDatagram(good1.data(), good1.size(), nullptr);
    EXPECT_EQ(rx.oversizeDatagramCount(), 2);
    EXPECT_EQ(rx.packetsReceived.load(), 2);
    // Both refused datagrams carry count 1, and so does the good packet after them, so the
    // sequence sees just 0 and 1.
    EXPECT_EQ(rx.packetsDropped.load(), 0);
    for (int ch = 0; ch < 4; ++ch) expectPattern(rx.channelBuffer(ch), ch, 0, 0, 2 * 64);
}

TEST(TesmerReceiver, ContextPacketValues) {
    TesmerReceiver rx(1 << 10);
    rx.genericVRTMode = rx.expectVRT = true;
    rx.resetForStart();
    std::optional<double> f, r, g;
    int calls = 0;
    // The callback takes frequency, rate and gain, while the packet carries gain before rate. Each
    // call overwrites all three, so a value missing from a later packet shows as empty instead of
    // keeping its old content.
    rx.onVRTContext = [&](std::optional<double> a, std::optional<double> b, std::optional<double> c) {
        ++calls;
        f = a, r = b, g = c;
    };
    const sockaddr_in from = addr("127.0.0.1", 4000);
    auto data = makePacket(cfg(StreamFormat::vrt, 16, 0, 0), 0);
    // A data packet goes first, so the generic listener already has its stream and sender when the
    // context packets arrive.
    rx.processDatagram(data.data(), data.size(), &from);
    std::vector<uint8_t> ctx(44, 0);
    ctx[0] = 0x40;
    // Bits 29, 27, 23 and 21 are set, and their fields follow in that order from byte 12. Sizes of
    // 8, 8, 4 and 8 bytes put them at 12, 20, 28 and 32. The first is left at zero; the others
    // hold the frequency, gain and rate checked below.
    const uint32_t cif0 = 0x28A00000;
    for (int i = 0; i < 4; ++i) ctx[8 + i] = uint8_t(cif0 >> (24 - 8 * i));
    // Frequency and rate are 64-bit fixed point with 20 fractional bits, hence the factor 2^20 =
    // 1,048,576. Both products are whole numbers a double holds exactly, so the results can be
    // compared for equality.
    const int64_t freq = int64_t(100e6 * 1048576), rate = int64_t(2e6 * 1048576);
    for (int i = 0; i < 8; ++i) ctx[20 + i] = uint8_t(uint64_t(freq) >> (56 - 8 * i));
    // Gain has 7 fractional bits: 0x0500 is 1280, and 1280 / 128 = 10.
    ctx[28] = 0x05, ctx[29] = 0x00;  // 10 dB
    for (int i = 0; i < 8; ++i) ctx[32 + i] = uint8_t(uint64_t(rate) >> (56 - 8 * i));
    rx.processDatagram(ctx.data(), ctx.size(), &from);
    ASSERT_EQ(calls, 1);
    EXPECT_EQ(*f, 100e6);
    EXPECT_EQ(*g, 10.0);
    EXPECT_EQ(*r, 2e6);
    // Cut at 36 bytes, halfway through the rate field at 32 to 39. The callback still runs with
    // the fields that are complete, and the rate is reported as missing rather than read from half
    // its bytes.
    rx.processDatagram(ctx.data(), 36, &from);
    EXPECT_EQ(calls, 2);
    EXPECT_FALSE(r.has_value());
    EXPECT_TRUE(f.has_value());
}

TEST(TesmerReceiver, TimestampStepLearnedThenChecked) {
    TesmerReceiver rx(1 << 20);
    rx.expectVRT = true;
    rx.resetForStart();
    StreamConfig c = cfg(StreamFormat::vrt, 512, 0, 1);
    int64_t i = 0;
    // Eighteen evenly spaced packets are enough for the receiver to learn the step of 512 and
    // start checking against it.
    for (; i < 18; ++i) {
        auto p = makePacket(c, i);
        rx.processDatagram(p.data(), p.size(), nullptr);
    }
    EXPECT_TRUE(rx.vrtTimestampCheckEnabled());
    EXPECT_EQ(rx.expectedTimestampDelta(), 512u);
    // Shifts all later timestamps by 512, so packet 18 comes 1024 after packet 17. That counts as
    // an error but is too small a jump to discard the learned step.
    c.firstTimestamp += 512;  // one step of 1024
    auto p = makePacket(c, i++);
    rx.processDatagram(p.data(), p.size(), nullptr);
    EXPECT_EQ(rx.vrtTimestampErrors(), 1);
    // Added to the shift already made, so this step is 512 + 6000 = 6512, beyond 10 * 512 = 5120.
    // Learning again switches the check off and clears the error count, which is why the earlier
    // error is gone below.
    c.firstTimestamp += 6000;  // beyond ten packets: learn again
    p = makePacket(c, i++);
    rx.processDatagram(p.data(), p.size(), nullptr);
    EXPECT_FALSE(rx.vrtTimestampCheckEnabled());
    EXPECT_EQ(rx.vrtTimestampErrors(), 0);
}

TEST(TesmerReceiver, StartTwiceAndStopTwice) {
    TesmerReceiver rx(1 << 10);
    rx.listenPort = 0;
    ASSERT_TRUE(rx.start());
    const uint16_t port = rx.boundPort();
    // Starting a running receiver succeeds and changes nothing. As the system picks the port, an
    // unchanged number shows that the socket was kept and not bound anew.
    EXPECT_TRUE(rx.start());
    EXPECT_EQ(rx.boundPort(), port);
    rx.stop();
    // The second stop finds nothing running and must return without harm; the receiver can still
    // be started again afterwards.
    rx.stop();
    EXPECT_FALSE(rx.isRunning());
    ASSERT_TRUE(rx.start());
    rx.stop();
}

// ---- 4-channel interleaved ------------------------------------------------------------------

TEST(TesmerInterleavedReceiver, StreamsFourChannelsBitExact) {
    TesmerInterleavedReceiver rx(4, 1 << 18);
    rx.listenPort = 0;
    ASSERT_TRUE(rx.start());
    StreamConfig c = cfg(StreamFormat::interleaved4, 256, 1, 1);
    c.classId = true;
    c.sampleRate = 5e6;
    UdpStreamer s(c);
    ASSERT_TRUE(s.start(rx.boundPort(), 30));
    s.wait();
    ASSERT_TRUE(waitFor([&] { return rx.packetsReceived.load() == 30; }));
    rx.stop();
    // 4 bytes of header, 4 of stream identifier, 8 of class identifier, 4 of whole seconds and 8
    // of fractional timestamp make 28.
    EXPECT_EQ(rx.headerBytes(), 28);
    // Kept as a copy because reading the statistics resets the peaks: the second call at the end
    // of this test has to return zeros. Take everything needed from a single call.
    const InterleavedStats st = rx.getStats();
    EXPECT_EQ(st.samplesPerChannel, 30 * 256);
    EXPECT_EQ(st.packetsDropped, 0);
    EXPECT_EQ(st.lastTimestamp, c.firstTimestamp + 29 * 256);
    for (int ch = 0; ch < 4; ++ch) {
        EXPECT_GT(st.adcPeakRaw[std::size_t(ch)], 0);
        expectPattern(rx.channelBuffer(ch), ch, 0, 0, 30 * 256);
    }
    EXPECT_EQ(rx.getStats().adcPeakRaw, (std::vector<int16_t>{0, 0, 0, 0}));
}

TEST(TesmerInterleavedReceiver, DuplicatesDroppedAndCountedApart) {
    TesmerInterleavedReceiver rx(4, 1 << 16);
    rx.resetForStart();
    const StreamConfig c = cfg(StreamFormat::interleaved4, 32, 0, 0);
    // The second 1 is the duplicate, and the step from 2 to 5 loses 3 and 4. Four packets of 32
    // samples remain, 128 for each channel.
    for (int64_t i : {0, 1, 1, 2, 5}) {
        const auto p = makePacket(c, i);
        rx.processDatagram(p.data(), p.size(), nullptr);
    }
    EXPECT_EQ(rx.duplicatePacketCount(), 1);
    EXPECT_EQ(rx.packetsDropped.load(), 2);
    EXPECT_EQ(rx.packetsReceived.load(), 4);
    for (int ch = 0; ch < 4; ++ch) {
        EXPECT_EQ(rx.channelBuffer(ch).samplesReceived(), 4 * 32);
        // A loss hits all channels at once, so each ring records the full 2 drops; they are not
        // shared out among the four.
        EXPECT_EQ(rx.channelBuffer(ch).packetsDropped(), 2);
        // Only packets 0 to 2 form one unbroken run of pattern. Packet 5 is stored straight after
        // them, so a longer check would fail at sample 96.
        expectPattern(rx.channelBuffer(ch), ch, 0, 0, 3 * 32);
    }
}

// Packets of any length the format and a datagram allow: every vector reaches its channel's
// ring in order, and only gaps in the packet count are recorded as losses.
struct LongPacketCase {
    const char* name;
    // A vector is one I/Q sample for each of the four channels, 16 bytes in all, so this is also
    // the number of samples per channel in a packet.
    int vectors;
    // The test relies on this shape: at least three packets, any gap lying between the second and
    // the third, and three consecutive packets after it, since it reads a block of three from
    // there.
    std::vector<int64_t> order;
    int64_t drops;
};

class InterleavedPacketLength : public ::testing::TestWithParam<LongPacketCase> {};

TEST_P(InterleavedPacketLength, EveryVectorInItsChannelAndOnlyCountGapsAsDrops) {
    const LongPacketCase& lc = GetParam();
    TesmerInterleavedReceiver rx(4, 1 << 16);
    rx.resetForStart();
    const StreamConfig c = cfg(StreamFormat::interleaved4, lc.vectors, 0, 0);  // 2-word header
    const int64_t v = lc.vectors, n = int64_t(lc.order.size());
    for (int64_t i : lc.order) {
        const auto p = makePacket(c, i);
        ASSERT_EQ(p.size(), 8 + 16 * std::size_t(v));
        ASSERT_LE(p.size(), 65507u) << "longer than a UDP datagram";
        rx.processDatagram(p.data(), p.size(), nullptr);
    }
    EXPECT_EQ(rx.packetsReceived.load(), n);
    EXPECT_EQ(rx.packetsDropped.load(), lc.drops);
    EXPECT_EQ(rx.oversizeDatagramCount(), 0);
    EXPECT_EQ(rx.getStats().samplesPerChannel, n * v);
    for (int ch = 0; ch < 4; ++ch) {
        IQRingBuffer& ring = rx.channelBuffer(ch);
        EXPECT_EQ(ring.packetsReceived(), n) << "channel " << ch;
        EXPECT_EQ(ring.packetsDropped(), lc.drops) << "channel " << ch;
        // Packets lie back to back in the ring even across a loss, so the position follows the
        // arrival order and the pattern follows the index. With 514 vectors and order 0, 1, 4, 5,
        // the fourth packet sits at position 2 * 514 * 3 = 3084 and starts with sample 5 * 514 =
        // 2570.
        for (int64_t j = 0; j < n; ++j) expectPattern(ring, ch, 2 * v * j, lc.order[std::size_t(j)] * v, v);
        // A block across the first three packets, as the spectrum reads it: whole when nothing
        // was lost, otherwise taken from the first packet after the loss.
        ring.seekToPosition(0);
        std::vector<float> block(std::size_t(6 * v));
        ASSERT_EQ(ring.readSequential(3 * v, block.data()), 3 * v) << "channel " << ch;
        EXPECT_EQ(ring.gapsSkipped(), lc.drops > 0 ? 1 : 0) << "channel " << ch;
        // For 0, 1, 4, 5, 6, 7 the read cannot take three packets from the start, so it skips the
        // hole once and returns packets 4, 5 and 6. The last float in the block is then the Q
        // value of packet 6's last sample.
        const int64_t first = lc.drops > 0 ? lc.order[2] * v : 0;
        EXPECT_EQ(block[0], patternI(ch, first) * kScale) << "channel " << ch;
        EXPECT_EQ(block.back(), patternQ(ch, first + 3 * v - 1) * kScale) << "channel " << ch;
    }
}

constexpr int kInterleavedLongestVectors = (65507 - 8) / 16;  // 4093: a 2-word header in the largest datagram

// The wrap case goes from 15 to 3: the 4-bit count runs through 0, 1 and 2, so 3 packets are lost.
// A plain subtraction without the wrap would give a negative gap.
INSTANTIATE_TEST_SUITE_P(
    Lengths, InterleavedPacketLength,
    ::testing::Values(LongPacketCase{"v512", 512, {0, 1, 2, 3, 4, 5}, 0},
                      LongPacketCase{"v513", 513, {0, 1, 2, 3, 4, 5}, 0},
                      LongPacketCase{"v514", 514, {0, 1, 2, 3, 4, 5}, 0},  // 8,232 bytes
                      LongPacketCase{"longest", kInterleavedLongestVectors, {0, 1, 2, 3, 4, 5}, 0},
                      LongPacketCase{"v512Gap", 512, {0, 1, 4, 5, 6, 7}, 2},
                      LongPacketCase{"v513Gap", 513, {0, 1, 4, 5, 6, 7}, 2},
                      LongPacketCase{"v514Gap", 514, {0, 1, 4, 5, 6, 7}, 2},
                      LongPacketCase{"longestGap", kInterleavedLongestVectors, {0, 1, 4, 5, 6, 7}, 2},
                      LongPacketCase{"v514GapAcrossTheCountWrap", 514, {14, 15, 3, 4, 5}, 3}),
    [](const auto& info) { return std::string(info.param.name); });

// The same through the socket: the longest packets are read whole.
class InterleavedLoopbackLength : public ::testing::TestWithParam<int> {};

TEST_P(InterleavedLoopbackLength, StreamsFourChannelsBitExact) {
    const int v = GetParam();
    TesmerInterleavedReceiver rx(4, 1 << 18);
    rx.listenPort = 0;
    ASSERT_TRUE(rx.start());
    StreamConfig c = cfg(StreamFormat::interleaved4, v, 0, 1);  // 4-word header
    c.sampleRate = 4e6;  // paced well inside a default-sized socket buffer
    ASSERT_LE(makePacket(c, 0).size(), 65507u);
    constexpr int64_t packets = 12;
    UdpStreamer s(c);
    ASSERT_TRUE(s.start(rx.boundPort(), packets));
    s.wait();
    // Oversize packets count towards the end of the wait too, so if the longest ones were refused
    // the test would go on to the checks that name the cause instead of just timing out.
    ASSERT_TRUE(waitFor([&] { return rx.packetsReceived.load() + rx.oversizeDatagramCount() == packets; }));
    rx.stop();
    EXPECT_EQ(rx.oversizeDatagramCount(), 0);
    EXPECT_EQ(rx.packetsDropped.load(), 0);
    for (int ch = 0; ch < 4; ++ch) {
        EXPECT_EQ(rx.channelBuffer(ch).packetsDropped(), 0);
        expectPattern(rx.channelBuffer(ch), ch, 0, 0, packets * v);
    }
}

// With a 16-byte header, (65507 - 16) / 16 gives 4093 vectors, a datagram of 65,504 bytes.
INSTANTIATE_TEST_SUITE_P(Lengths, InterleavedLoopbackLength, ::testing::Values(514, (65507 - 16) / 16));

TEST(TesmerInterleavedReceiver, RejectsMalformedForeignAndWrongStream) {
    TesmerInterleavedReceiver rx(4, 1 << 16);
    in_addr dev{};
    inet_pton(AF_INET, "127.0.0.1", &dev);
    rx.deviceAddress = dev;
    rx.resetForStart();
    StreamConfig c = cfg(StreamFormat::interleaved4, 16, 0, 1);
    auto good = makePacket(c, 0);
    // Changed after the good packet was built, so only the next one carries the other stream
    // identifier.
    c.streamId = 0x04000001;
    auto wrongStream = makePacket(c, 0);
    std::vector<uint8_t> cut(good.begin(), good.end() - 1);
    const sockaddr_in device = addr("127.0.0.1", 5000), foreign = addr("127.0.0.2", 5000);
    rx.processDatagram(wrongStream.data(), wrongStream.size(), &device);
    rx.processDatagram(cut.data(), cut.size(), &device);
    rx.processDatagram(good.data(), good.size(), &foreign);
    // One byte less than the 16-byte header. It is dropped without raising any of the three
    // counters checked next, which each stand at one for the other three datagrams.
    rx.processDatagram(good.data(), 15, &device);
    EXPECT_EQ(rx.unknownFormatCount(), 1);
    EXPECT_EQ(rx.sizeMismatchCount(), 1);
    EXPECT_EQ(rx.foreignPacketCount(), 1);
    EXPECT_EQ(rx.packetsReceived.load(), 0);
    // The same packet that was refused from the foreign sender, now from the device. It is
    // accepted and not taken for a duplicate, so refused packets leave no mark on the sequence.
    rx.processDatagram(good.data(), good.size(), &device);
    EXPECT_EQ(rx.packetsReceived.load(), 1);
}

TEST(TesmerInterleavedReceiver, ResetDropCounterRestartsCounting) {
    TesmerInterleavedReceiver rx(4, 1 << 16);
    rx.resetForStart();
    const StreamConfig c = cfg(StreamFormat::interleaved4, 16, 0, 0);
    for (int64_t i : {0, 3}) {
        const auto p = makePacket(c, i);
        rx.processDatagram(p.data(), p.size(), nullptr);
    }
    EXPECT_EQ(rx.packetsDropped.load(), 2);
    // Forgets the last packet count as well as the totals. Otherwise packet 9 after packet 3 would
    // add five drops, for 4 to 8; now it is simply the first packet of a new count.
    rx.resetDropCounter();
    const auto p = makePacket(c, 9);
    rx.processDatagram(p.data(), p.size(), nullptr);
    EXPECT_EQ(rx.packetsDropped.load(), 0);
    EXPECT_EQ(rx.packetsReceived.load(), 1);
}
