// The UDP VITA-49 forwarder against a Python receiver on loopback: datagram sizes, every header
// byte of the context and data packets in each format, samples equal to the ring's, the context
// schedule, refused destinations and failed sends kept out of the counters.
#include "services/forward/iq_forwarder.h"

#include "dsp/iq_ring_buffer.h"
#include "platform/socket.h"
#include "support/log_capture.h"
#include "support/program.h"
#include "services/forward/forward_fixtures.h"
#include "services/forward/peer.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <memory>

#include <unistd.h>

namespace bm {
namespace {

using namespace std::chrono_literals;

using bmtest::be;
using bmtest::Bytes;

constexpr double kCenter = 100e6;
constexpr double kRate = 2e6;

// A Python receiver waiting for `dataPackets` data packets; port() is where it listens.
struct UdpPeer {
    bmtest::TempDir dir;
    std::string dump = dir.path() + "/datagrams.bin";
    bmtest::RunningPeer peer;
    int port = 0;
    explicit UdpPeer(int dataPackets)
        : peer({"/usr/bin/python3", bmtest::forwardPeerPath("udp_receive.py"), std::to_string(dataPackets), dump}) {
        const std::string line = peer.readLine();
        port = line.empty() ? 0 : std::stoi(line);
    }
    std::vector<Bytes> finish() {
        EXPECT_TRUE(peer.exited(std::chrono::seconds(25)));
        EXPECT_EQ(peer.exitCode(), 0) << peer.rest();
        return bmtest::readDatagrams(dump);
    }
};

void expectContext(const Bytes& d, int count, bool changed, const Bytes& freq, const Bytes& gain, const Bytes& rate) {
    ASSERT_EQ(d.size(), 32u);
    Bytes want{0x40, static_cast<std::uint8_t>(count), 0x00, 0x08, 0, 0, 0, 0,
               static_cast<std::uint8_t>(changed ? 0x88 : 0x08), 0xA0, 0x00, 0x00};
    want.insert(want.end(), freq.begin(), freq.end());
    want.insert(want.end(), gain.begin(), gain.end());
    want.insert(want.end(), {0, 0});
    want.insert(want.end(), rate.begin(), rate.end());
    EXPECT_EQ(d, want);
}

const Bytes k100MHz{0x00, 0x00, 0x5F, 0x5E, 0x10, 0x00, 0x00, 0x00};
const Bytes k2MSps{0x00, 0x00, 0x01, 0xE8, 0x48, 0x00, 0x00, 0x00};

struct ModeCase {
    const char* requested;
    int iqPairs;
    bool isFloat;
    std::size_t datagramBytes;
};

class ForwarderModes : public ::testing::TestWithParam<ModeCase> {};

TEST_P(ForwarderModes, ContextThenDataPacketsWithTheRingsSamples) {
    const ModeCase& c = GetParam();
    constexpr int kPackets = 18;  // the 4-bit count wraps
    UdpPeer rx(kPackets);
    ASSERT_GT(rx.port, 0);
    auto ring = std::make_shared<IQRingBuffer>(1 << 20);
    ring->writeIQ(bmtest::pattern(-1000, 1000).data(), 1000);  // before the start: not sent

    IQForwarder fwd;
    ASSERT_TRUE(fwd.start(*ring, "127.0.0.1", static_cast<std::uint16_t>(rx.port), c.requested, kCenter, kRate));
    EXPECT_EQ(fwd.mode().iqPairs, c.iqPairs);
    const auto values = bmtest::pattern(0, std::int64_t{kPackets} * c.iqPairs * 2);
    ring->writeIQ(values.data(), static_cast<std::int64_t>(values.size()));
    auto got = rx.finish();
    fwd.stop();

    ASSERT_GE(got.size(), static_cast<std::size_t>(kPackets + 1));
    expectContext(got[0], 0, true, k100MHz, {0, 0}, k2MSps);
    int data = 0;
    for (std::size_t i = 1; i < got.size(); ++i) {
        const Bytes& d = got[i];
        if (d[0] == 0x40) {  // a once-a-second context on a slow machine
            expectContext(d, static_cast<int>(d[1]), false, k100MHz, {0, 0}, k2MSps);
            continue;
        }
        ASSERT_EQ(d.size(), c.datagramBytes) << "packet " << data;
        const std::size_t payload = c.datagramBytes - 16;
        EXPECT_EQ(d[0], 0x10);
        EXPECT_EQ(d[1], 0xC0 | (data & 0x0F));
        EXPECT_EQ(be(d, 2, 2), payload / 4 + 4);
        EXPECT_EQ(be(d, 4, 4), 0u);
        EXPECT_EQ(be(d, 8, 8), static_cast<std::uint64_t>(data) * static_cast<std::uint64_t>(c.iqPairs));
        for (int k = 0; k < c.iqPairs * 2; ++k) {
            const std::int16_t want = values[static_cast<std::size_t>(data * c.iqPairs * 2 + k)];
            if (c.isFloat) {
                float f;
                std::memcpy(&f, d.data() + 16 + 4 * k, 4);
                ASSERT_EQ(f, static_cast<float>(want) / 32768.0f) << "packet " << data << " value " << k;
            } else {
                std::int16_t v;
                std::memcpy(&v, d.data() + 16 + 2 * k, 2);
                ASSERT_EQ(v, want) << "packet " << data << " value " << k;
            }
        }
        ++data;
    }
    EXPECT_EQ(data, kPackets);
    EXPECT_EQ(fwd.packetsSent(), kPackets);
    EXPECT_EQ(fwd.bytesSent(), static_cast<std::int64_t>(kPackets * c.datagramBytes));
    EXPECT_EQ(fwd.sendErrors(), 0);
}

INSTANTIATE_TEST_SUITE_P(, ForwarderModes,
                         ::testing::Values(ModeCase{"VRT360-CS16LE", 360, false, 1456},
                                           ModeCase{"VRT2048-CS16LE", 2048, false, 8208},
                                           ModeCase{"VRT180-CF32LE", 180, true, 1456},
                                           ModeCase{"VRT1024-CF32LE", 1024, true, 8208},
                                           ModeCase{"no such format", 360, false, 1456}),
                         [](const auto& info) {
                             std::string n = info.param.requested;
                             for (char& ch : n)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

// Wireshark's VRT dissector reads the stream: packet types, counts, sizes and stream ids.
TEST(ForwarderPeer, TsharkDissectsTheStream) {
    if (access("/usr/bin/tshark", X_OK) != 0) GTEST_SKIP() << "tshark is not installed";
    constexpr int kPackets = 4;
    UdpPeer rx(kPackets);
    ASSERT_GT(rx.port, 0);
    auto ring = std::make_shared<IQRingBuffer>(1 << 16);
    IQForwarder fwd;
    ASSERT_TRUE(fwd.start(*ring, "127.0.0.1", static_cast<std::uint16_t>(rx.port), "VRT360-CS16LE", kCenter, kRate));
    const auto v = bmtest::pattern(0, kPackets * 720);
    ring->writeIQ(v.data(), static_cast<std::int64_t>(v.size()));
    rx.finish();
    fwd.stop();
    const std::string pcap = rx.dir.path() + "/stream.pcap";
    bmtest::RunningPeer wrap({"/usr/bin/python3", bmtest::forwardPeerPath("to_pcap.py"), rx.dump, pcap,
                              std::to_string(rx.port)});
    ASSERT_TRUE(wrap.exited(60s));
    ASSERT_EQ(wrap.exitCode(), 0) << wrap.rest();
    bmtest::RunningPeer shark({"/usr/bin/tshark", "-r", pcap, "-d",
                               "udp.port==" + std::to_string(rx.port) + ",vrt", "-T", "fields", "-E", "separator=,",
                               "-e", "vrt.type", "-e", "vrt.seq", "-e", "vrt.len", "-e", "vrt.sid", "-e", "vrt.tsi"});
    std::vector<std::string> lines;
    // tshark loads every dissector before it reads a packet: slow on a loaded machine.
    for (std::string line = shark.readLine(60s); !line.empty(); line = shark.readLine(60s))
        if (line.find(',') != std::string::npos) lines.push_back(line);
    ASSERT_TRUE(shark.exited(60s));
    EXPECT_EQ(lines, (std::vector<std::string>{"4,0,8,0x00000000,0", "1,0,364,0x00000000,3", "1,1,364,0x00000000,3",
                                               "1,2,364,0x00000000,3", "1,3,364,0x00000000,3"}))
        << shark.rest();
}

struct GainCase {
    double gainDb;
    Bytes field;
};

TEST(ForwarderContextPacket, GainIsScaledAndClamped) {
    for (const auto& g : {GainCase{-300, {0x80, 0x00}}, GainCase{300, {0x7F, 0xFF}}, GainCase{1.5, {0x00, 0xC0}},
                          GainCase{-0.005, {0x00, 0x00}}, GainCase{-0.01, {0xFF, 0xFF}}, GainCase{-2, {0xFF, 0x00}}}) {
        Bytes d(32);
        IQForwarder::buildContextPacket(d, 0x13, false, kCenter, kRate, g.gainDb);
        expectContext(d, 3, false, k100MHz, g.field, k2MSps);
    }
}

// Changes go out before the next data packet with the change flag; a steady stream gets one
// context packet a second without it; no samples, no packets.
TEST(ForwarderContext, ChangesAndOncePerSecond) {
    constexpr int kPackets = 30;
    UdpPeer rx(kPackets);
    ASSERT_GT(rx.port, 0);
    auto ring = std::make_shared<IQRingBuffer>(1 << 18);
    IQForwarder fwd;
    ASSERT_TRUE(fwd.start(*ring, "127.0.0.1", static_cast<std::uint16_t>(rx.port), "VRT360-CS16LE", kCenter, kRate));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // idle: nothing is sent
    std::int64_t at = 0;
    // When each packet's samples were written and when it was seen sent: the context that
    // goes with a packet was sent between the two.
    std::vector<std::chrono::steady_clock::time_point> written(kPackets), sent(kPackets);
    for (int i = 0; i < kPackets; ++i) {
        if (i == 5) {
            fwd.updateContext(kCenter, kRate, std::nullopt);  // unchanged: no flag
            fwd.updateContext(50e6, std::nullopt, -2.0);
        }
        const auto v = bmtest::pattern(at, 720);
        written[static_cast<std::size_t>(i)] = std::chrono::steady_clock::now();
        ring->writeIQ(v.data(), 720);
        at += 720;
        ASSERT_TRUE(bmtest::waitUntil([&] { return fwd.packetsSent() == i + 1; }));
        sent[static_cast<std::size_t>(i)] = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // 30 packets over 1.5 s at least
    }
    auto got = rx.finish();
    fwd.stop();

    const Bytes k50MHz{0x00, 0x00, 0x2F, 0xAF, 0x08, 0x00, 0x00, 0x00};
    std::vector<std::pair<int, const Bytes*>> contexts;  // data packets before it, datagram
    int data = 0;
    for (const auto& d : got) {
        if (d[0] == 0x40)
            contexts.emplace_back(data, &d);
        else
            ++data;
    }
    ASSERT_GE(contexts.size(), 3u);
    EXPECT_EQ(contexts[0].first, 0);
    expectContext(*contexts[0].second, 0, true, k100MHz, {0, 0}, k2MSps);
    EXPECT_EQ(contexts[1].first, 5);
    expectContext(*contexts[1].second, 1, true, k50MHz, {0xFF, 0x00}, k2MSps);
    // Then a second later, without the flag: with the first packet that was sent at least a
    // second after the change, not before. (How many packets that is depends on how fast this
    // loop runs.)
    const auto n = static_cast<std::size_t>(contexts[2].first);
    ASSERT_GT(n, 5u);
    ASSERT_LT(n, static_cast<std::size_t>(kPackets));
    EXPECT_GE(sent[n] - written[5], std::chrono::seconds(1)) << "packet " << n;
    EXPECT_LT(written[n - 1] - sent[5], std::chrono::seconds(1)) << "packet " << n;
    expectContext(*contexts[2].second, 2, false, k50MHz, {0xFF, 0x00}, k2MSps);
}

TEST(ForwarderStart, RefusesDestinationsThatAreNotDottedIPv4) {
    auto ring = std::make_shared<IQRingBuffer>(4096);
    for (const char* bad : {"localhost", "example.org", "127.0.0.1 ", "256.1.1.1", "127.1", "", "1.2.3.4:5"}) {
        bmtest::LogCapture log;
        IQForwarder fwd;
        EXPECT_FALSE(fwd.start(*ring, bad, 50001, "VRT360-CS16LE", kCenter, kRate)) << bad;
        EXPECT_FALSE(fwd.running());
        EXPECT_TRUE(log.contains("IQForwarder: ⚠️ Refusing destination")) << log.all();
    }
    IQForwarder fwd;
    EXPECT_FALSE(fwd.start(*ring, "127.0.0.1", 0, "VRT360-CS16LE", kCenter, kRate));
    EXPECT_FALSE(fwd.start(*ring, "127.0.0.1", 9, "VRT360-CS16LE", NAN, kRate));
    EXPECT_FALSE(fwd.start(*ring, "127.0.0.1", 9, "VRT360-CS16LE", kCenter, 1e14));
    // The forward cursor was left alone: a later forwarder reads from its own start.
    EXPECT_FALSE(fwd.running());
}

// A send the kernel refuses (broadcast without permission) is counted apart, never as sent.
TEST(ForwarderSend, FailedSendsAreNotCounted) {
    bmtest::LogCapture log;
    auto ring = std::make_shared<IQRingBuffer>(1 << 16);
    IQForwarder fwd;
    ASSERT_TRUE(fwd.start(*ring, "255.255.255.255", 50001, "VRT360-CS16LE", kCenter, kRate));
    const auto v = bmtest::pattern(0, 720 * 4);
    ring->writeIQ(v.data(), static_cast<std::int64_t>(v.size()));
    ASSERT_TRUE(bmtest::waitUntil([&] { return fwd.sendErrors() >= 4 + 1; }));
    fwd.stop();
    EXPECT_EQ(fwd.packetsSent(), 0);
    EXPECT_EQ(fwd.bytesSent(), 0);
    EXPECT_TRUE(log.contains("IQForwarder: Stopped — 0 pkts, 0 MB sent, 5 sends failed")) << log.all();
}

TEST(ForwarderLifecycle, StartTwiceKeepsTheFirstAndStopIsIdempotent) {
    auto ring = std::make_shared<IQRingBuffer>(1 << 16);
    IQForwarder fwd;
    fwd.stop();  // never started: nothing
    ASSERT_TRUE(fwd.start(*ring, "127.0.0.1", 9, "VRT2048-CS16LE", kCenter, kRate));
    EXPECT_TRUE(fwd.start(*ring, "127.0.0.1", 9, "VRT360-CS16LE", kCenter, kRate));
    EXPECT_EQ(fwd.mode().iqPairs, 2048);
    fwd.stop();
    fwd.stop();
    EXPECT_FALSE(fwd.running());
}

// The source may release its ring while forwarding runs: the thread ends, stop still joins.
TEST(ForwarderLifecycle, ReleasedRingEndsTheThread) {
    auto ring = std::make_shared<IQRingBuffer>(1 << 16);
    IQForwarder fwd;
    ASSERT_TRUE(fwd.start(*ring, "127.0.0.1", 9, "VRT360-CS16LE", kCenter, kRate));
    ring.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    fwd.stop();
    EXPECT_FALSE(fwd.running());
}

}  // namespace
}  // namespace bm
