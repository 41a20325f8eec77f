// The Beast feed's byte stream as a slow client sees it: every byte parsed, every frame whole,
// correct and in order, or the stream ended between frames; a client that stops reading has a
// bounded backlog and is dropped, and one that never reads again gives back its slot.
#include "decoders/adsb/adsb_server.h"
#include "decoders/feed_reader.h"
#include "support/log_capture.h"

#include "beast_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace bm {
namespace beast_stream_test {

using namespace std::chrono_literals;
using bmtest::LogCapture;
using bmtest::feed::End;

// Frame `seq`: a DF17-like 112-bit frame or, every third one, a 56-bit one; the sequence number
// in bytes 1 … 4 and the rest and the signal level full of 0x1A, so escapes are everywhere.
struct SeqFrame {
    std::vector<uint8_t> data;
    int bits;
    uint8_t signal;
};
SeqFrame seqFrame(uint32_t seq) {
    SeqFrame f{std::vector<uint8_t>(14), seq % 3 == 0 ? 56 : 112, static_cast<uint8_t>(seq % 5 == 0 ? 0x1A : seq)};
    f.data[0] = 0x8D;
    for (int k = 0; k < 4; ++k) f.data[1 + k] = static_cast<uint8_t>(seq >> (24 - 8 * k));
    for (size_t k = 5; k < 14; ++k) f.data[k] = (seq + k) % 4 == 0 ? 0x1A : static_cast<uint8_t>(seq * 7 + k);
    return f;
}

struct Parsed {
    std::vector<uint32_t> seqs;  // of the frames that parsed and matched their expectation
    int broken = 0;              // bad escape, unknown type, wrong content, time going back
    bool tornAtEnd = false;      // the bytes end inside a frame
    size_t end = 0;              // where the last whole frame (or skipped junk) ends
};

// Reads a Beast stream byte by byte: 0x1A, type '2' or '3', then 6 + 1 + 7 or 14 bytes in which
// every 0x1A is doubled.
Parsed parseBeast(const std::vector<uint8_t>& bytes) {
    Parsed out;
    uint64_t lastTime = 0;
    size_t k = 0;
    while (k < bytes.size()) {
        if (bytes[k] != 0x1A || k + 1 >= bytes.size() || (bytes[k + 1] != 0x32 && bytes[k + 1] != 0x33)) {
            if (k + 1 >= bytes.size() && bytes[k] == 0x1A) {
                out.tornAtEnd = true;
                break;
            }
            ++out.broken;
            ++k;  // resynchronise on the next frame start
            while (k < bytes.size() && bytes[k] != 0x1A) ++k;
            out.end = k;
            continue;
        }
        const bool isLong = bytes[k + 1] == 0x33;
        const size_t want = 6 + 1 + (isLong ? 14 : 7);
        size_t j = k + 2;
        std::vector<uint8_t> body;
        bool bad = false;
        while (body.size() < want && j < bytes.size()) {
            if (bytes[j] == 0x1A) {
                if (j + 1 >= bytes.size()) break;
                if (bytes[j + 1] != 0x1A) {
                    bad = true;  // a lone escape: a new frame began inside this one
                    break;
                }
                ++j;
            }
            body.push_back(bytes[j++]);
        }
        if (bad) {
            ++out.broken;
            k = out.end = j;
            continue;
        }
        if (body.size() < want) {
            out.tornAtEnd = true;
            break;
        }
        k = out.end = j;
        uint64_t time = 0;
        for (int b = 0; b < 6; ++b) time = (time << 8) | body[static_cast<size_t>(b)];
        uint32_t seq = 0;
        for (int b = 0; b < 4; ++b) seq = (seq << 8) | body[static_cast<size_t>(8 + b)];
        const SeqFrame expected = seqFrame(seq);
        const std::vector<uint8_t> data(body.begin() + 7, body.end());
        const bool right = (expected.bits == 112) == isLong && body[6] == expected.signal &&
                           data == std::vector<uint8_t>(expected.data.begin(), expected.data.begin() + static_cast<long>(data.size())) &&
                           time >= lastTime;
        if (!right) {
            ++out.broken;
            continue;
        }
        lastTime = time;
        out.seqs.push_back(seq);
    }
    return out;
}

// The frames are 0, 1, 2 … with none missing.
bool consecutiveFromZero(const std::vector<uint32_t>& seqs) {
    for (size_t i = 0; i < seqs.size(); ++i)
        if (seqs[i] != i) return false;
    return true;
}

void push(ADSBServer& server, uint32_t seq) {
    const SeqFrame f = seqFrame(seq);
    server.pushFrame(f.data, f.bits, f.signal);
}

// The most a socket's send buffer can grow to here, for the bound on what a client can be owed.
size_t maxSendBuffer() {
    std::ifstream in("/proc/sys/net/ipv4/tcp_wmem");
    size_t min = 0, def = 0, max = 4 << 20;
    in >> min >> def >> max;
    return max;
}

TEST(ADSBServerStream, ParserFindsTornAndBrokenFrames) {
    // The checks below are only as good as the parser: it must see a cut and a lost byte.
    std::vector<uint8_t> stream;
    for (uint32_t seq = 0; seq < 4; ++seq) {
        const SeqFrame f = seqFrame(seq);
        const auto bytes = ADSBServer::buildFrame(f.data, f.bits, f.signal, 1000 + seq);
        stream.insert(stream.end(), bytes.begin(), bytes.end());
    }
    const Parsed whole = parseBeast(stream);
    EXPECT_EQ(whole.seqs, (std::vector<uint32_t>{0, 1, 2, 3}));
    EXPECT_EQ(whole.broken, 0);
    EXPECT_FALSE(whole.tornAtEnd);

    auto cut = stream;
    cut.resize(cut.size() - 3);
    EXPECT_TRUE(parseBeast(cut).tornAtEnd);
    EXPECT_EQ(parseBeast(cut).seqs.size(), 3u);

    auto holed = stream;
    holed.erase(holed.begin() + 30, holed.begin() + 34);  // a short send neither finished nor dropped
    EXPECT_GT(parseBeast(holed).broken, 0);
}

// A slow client and a fast one while frames go out at some 20,000 a second: the fast one gets
// every frame; the slow one every frame from the first until it was dropped, if it was, and
// never a broken or torn one.
struct SlowCase {
    const char* name;
    size_t piece;               // bytes per read
    std::chrono::microseconds pause;  // after each read while the frames go out; none after
    // A tiny buffer makes the server meet a full socket at once. A reader that keeps up is given a
    // usual one: on loopback a 1 KB buffer holds about one of the server\'s segments, and after
    // a moment\'s lag the connection moves one window per zero-window probe (some 5 KB/s) from
    // then on, so the megabyte the kernel has queued by then takes minutes to arrive.
    int receiveBuffer;
};

class ADSBServerSlowReader : public ::testing::TestWithParam<SlowCase> {};

TEST_P(ADSBServerSlowReader, GetsWholeFramesInOrderOrIsDroppedBetweenThem) {
    const SlowCase c = GetParam();
    LogCapture log;
    ADSBServer server(0);
    server.drainGrace = 60s;  // the slow reader keeps reading: its last frame must be finished
    server.start();
    ASSERT_TRUE(server.running());
    const int fast = bmtest::feed::connectSmall(server.port(), 1 << 20);
    const int slow = bmtest::feed::connectSmall(server.port(), c.receiveBuffer);
    ASSERT_GE(fast, 0);
    ASSERT_GE(slow, 0);
    ASSERT_TRUE(beasttest::waitFor([&] { return server.clientCount() == 2; }));

    constexpr uint32_t kFrames = 72000;  // some 3.6 s, as long as the run that found the fault
    // Each reader stops once it has every frame, counted from where the last whole frame ended:
    // parsing all it has after each 7-byte read cost the slow reader more than its time limit
    // on a busy machine. The whole stream is checked once at the end.
    const auto all = [](std::atomic<size_t>* has = nullptr) {
        return [at = size_t{0}, frames = size_t{0}, has](const std::vector<uint8_t>& bytes) mutable {
            const Parsed p = parseBeast(std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end()));
            at += p.end;
            frames += p.seqs.size();
            if (has) *has = frames;
            return frames >= kFrames;
        };
    };
    std::atomic<size_t> fastHas{0};
    bmtest::feed::Stream fastStream, slowStream;
    std::thread fastReader([&] { fastStream = bmtest::feed::readUntil(fast, 65536, [] { return 0us; }, all(&fastHas)); });
    std::atomic<bool> pushing{true};
    std::thread slowReader([&] {
        slowStream = bmtest::feed::readUntil(slow, c.piece, [&] { return pushing.load() ? c.pause : 0us; }, all());
    });

    auto next = std::chrono::steady_clock::now();
    for (uint32_t seq = 0; seq < kFrames; ++seq) {
        if (seq % 20 == 0) {
            next += 1ms;
            std::this_thread::sleep_until(next);
            // The pace follows the fast reader, one batch ahead at most: a reader that keeps up
            // is one the scheduler lets run, which a loaded machine does not promise.
            if (seq >= 20) bmtest::feed::waitUntil([&] { return fastHas.load() >= seq - 20; });
        }
        push(server, seq);
    }
    pushing = false;
    fastReader.join();
    slowReader.join();
    const bool slowDropped = log.contains("ADSBServer: Dropping 1 client(s) that do not keep up");
    server.stop();
    ::close(fast);
    ::close(slow);

    const Parsed f = parseBeast(fastStream.bytes);
    EXPECT_EQ(f.broken, 0);
    EXPECT_FALSE(f.tornAtEnd);
    EXPECT_EQ(f.seqs.size(), kFrames);
    EXPECT_TRUE(consecutiveFromZero(f.seqs));
    EXPECT_EQ(fastStream.end, End::enough);

    const Parsed s = parseBeast(slowStream.bytes);
    EXPECT_EQ(s.broken, 0) << c.name;
    EXPECT_TRUE(consecutiveFromZero(s.seqs)) << c.name << ": frames missing in the middle";
    // Dropped: the stream ends after a whole frame; else the client has every frame.
    EXPECT_EQ(slowStream.end, slowDropped ? End::clean : End::enough) << c.name;
    EXPECT_FALSE(s.tornAtEnd) << c.name;
    if (!slowDropped) {
        EXPECT_EQ(s.seqs.size(), kFrames) << c.name;
    }
    RecordProperty(std::string(c.name) + "_frames", static_cast<int>(s.seqs.size()));
}

INSTANTIATE_TEST_SUITE_P(Cases, ADSBServerSlowReader,
                         ::testing::Values(SlowCase{"inSmallPieces", 7, 0us, 1 << 20}, SlowCase{"fallsBehind", 13, 200us, 1024}),
                         [](const auto& info) { return std::string(info.param.name); });

// Frames pushed to a client that reads nothing, until it is dropped (nullopt: never dropped).
std::optional<uint32_t> pushUntilDropped(ADSBServer& server, uint32_t most) {
    for (uint32_t seq = 0; seq < most; ++seq) {
        push(server, seq);
        if (server.clientCount() == 0) return seq + 1;
    }
    return std::nullopt;
}

TEST(ADSBServerStream, StuckClientIsDroppedBetweenFramesWithABoundedBacklog) {
    LogCapture log;
    ADSBServer server(0);
    server.drainGrace = 60s;
    server.start();
    const int fd = bmtest::feed::connectSmall(server.port(), 2048);
    ASSERT_TRUE(beasttest::waitFor([&] { return server.clientCount() == 1; }));

    // Never waits however far behind the client is, and lets it fall only so far.
    const size_t bound = ADSBServer::backlogLimitBytes + maxSendBuffer() + (1 << 20);
    const auto pushed = pushUntilDropped(server, static_cast<uint32_t>(bound / 23 + 1));
    ASSERT_TRUE(pushed.has_value()) << "a client that reads nothing was never dropped";
    EXPECT_TRUE(log.contains("ADSBServer: Dropping 1 client(s) that do not keep up"));

    // Reading again, it finds whole frames from the first one on, then the end of the stream.
    const auto stream = bmtest::feed::readToEnd(fd, 4096, 0us);
    ::close(fd);
    EXPECT_EQ(stream.end, End::clean);
    EXPECT_LE(stream.bytes.size(), bound);
    const Parsed p = parseBeast(stream.bytes);
    EXPECT_EQ(p.broken, 0);
    EXPECT_FALSE(p.tornAtEnd);
    EXPECT_TRUE(consecutiveFromZero(p.seqs));
    EXPECT_GT(p.seqs.size(), 0u);
    EXPECT_LT(p.seqs.size(), *pushed);
    EXPECT_TRUE(beasttest::waitFor([&] { return log.contains("ADSBServer: Removed 1 disconnected client(s), 0 remaining"); }));
    server.stop();
}

// Clients that read nothing are dropped once about their backlog limit is queued for them, not
// after the kernel has grown each one's send buffer to megabytes (held for minutes at a real
// feed's pace).
TEST(ADSBServerStream, SilentClientsAreDroppedOnceAboutTheirBacklogIsQueued) {
    LogCapture log;
    ADSBServer server(0);
    server.drainGrace = 50ms;
    server.start();
    constexpr int kClients = 8;
    std::vector<int> silent;
    for (int i = 0; i < kClients; ++i) silent.push_back(bmtest::feed::connectSmall(server.port(), 2048));
    ASSERT_TRUE(beasttest::waitFor([&] { return server.clientCount() == kClients; }));
    const size_t megabytes = ADSBServer::backlogLimitBytes + maxSendBuffer() + (1 << 20);
    const auto pushed = pushUntilDropped(server, static_cast<uint32_t>(megabytes / 23 + 1));
    ASSERT_TRUE(pushed.has_value()) << "clients that read nothing were never dropped";
    // Every frame is at least 23 bytes.
    EXPECT_LT(*pushed * size_t{23}, 6 * ADSBServer::backlogLimitBytes);
    EXPECT_TRUE(log.contains("client(s) that do not keep up"));
    for (int fd : silent) ::close(fd);
    server.stop();
}

TEST(ADSBServerStream, ClientThatNeverReadsAgainGivesBackItsSlot) {
    LogCapture log;
    ADSBServer server(0);
    server.drainGrace = 50ms;
    server.start();
    const int stuck = bmtest::feed::connectSmall(server.port(), 2048);
    ASSERT_TRUE(beasttest::waitFor([&] { return server.clientCount() == 1; }));
    const size_t bound = ADSBServer::backlogLimitBytes + maxSendBuffer() + (1 << 20);
    ASSERT_TRUE(pushUntilDropped(server, static_cast<uint32_t>(bound / 23 + 1)).has_value());
    // Removed and closed by the server while the client still reads nothing.
    EXPECT_TRUE(beasttest::waitFor([&] { return log.contains("ADSBServer: Removed 1 disconnected client(s), 0 remaining"); }));

    // What it then finds: whole frames; a frame cut short only before a reset, never before a
    // clean end.
    const auto stream = bmtest::feed::readToEnd(stuck, 4096, 0us);
    ::close(stuck);
    ASSERT_NE(stream.end, End::timeout);
    const Parsed p = parseBeast(stream.bytes);
    EXPECT_EQ(p.broken, 0);
    EXPECT_TRUE(consecutiveFromZero(p.seqs));
    if (p.tornAtEnd) {
        EXPECT_EQ(stream.end, End::reset);
    }

    // The slot is free for a new client, which gets the next frame.
    const int fresh = beasttest::connectTo(server.port());
    ASSERT_TRUE(beasttest::waitFor([&] { return server.clientCount() == 1; }));
    push(server, 1);  // a long frame: 23 bytes at least
    EXPECT_EQ(parseBeast(beasttest::readSome(fresh, 23)).seqs, std::vector<uint32_t>{1});
    ::close(fresh);
    server.stop();
}

}  // namespace beast_stream_test
}  // namespace bm
