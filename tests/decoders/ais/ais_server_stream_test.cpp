// The AIVDM feed's byte stream as a slow client sees it: every byte parsed, every line whole
// (CR LF), with its checksum and in order, or the stream ended between lines; a client that
// stops reading has a bounded backlog and is dropped, and one that never reads gives back its slot.

#include "decoders/ais/ais_armor.h"
#include "decoders/ais/ais_net_util.h"
#include "decoders/ais/ais_server.h"
#include "decoders/feed_reader.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace aivdm_stream_test {

using namespace std::chrono_literals;
using bm::AISServer;
using bmtest::feed::End;

// Sentence `seq`: a position report (168 bits) or, every fourth, static data (424 bits, 90
// characters) on channel A or B, the sequence number in payload bytes 1 … 4.
std::string seqSentence(uint32_t seq) {
    const bool isStatic = seq % 4 == 0;
    std::vector<uint8_t> payload(isStatic ? 53 : 21);
    payload[0] = isStatic ? 0x14 : 0x04;
    for (int k = 0; k < 4; ++k) payload[static_cast<size_t>(1 + k)] = static_cast<uint8_t>(seq >> (24 - 8 * k));
    for (size_t k = 5; k < payload.size(); ++k) payload[k] = static_cast<uint8_t>(seq * 13 + k);
    return bm::AISArmor::sentence(payload, isStatic ? 424 : 168, seq % 2 ? 'B' : 'A');
}

struct Parsed {
    std::vector<std::string> lines;  // whole lines with a valid checksum
    int broken = 0;                  // bad line end, bad checksum, not the sentence expected next
    bool tornAtEnd = false;          // bytes after the last line end
};

bool checksumHolds(const std::string& line) {
    const auto star = line.rfind('*');
    if (line.size() < 4 || line[0] != '!' || star == std::string::npos || star + 3 != line.size()) return false;
    unsigned sum = 0;
    for (size_t k = 1; k < star; ++k) sum ^= static_cast<unsigned char>(line[k]);
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", sum);
    return line.compare(star + 1, 2, hex) == 0;
}

// Splits at CR LF; every line must be the next sentence from 0 on.
Parsed parseAivdm(const std::vector<uint8_t>& bytes) {
    Parsed out;
    std::string current;
    for (size_t k = 0; k < bytes.size(); ++k) {
        const char c = static_cast<char>(bytes[k]);
        if (c == '\n') {  // only as the second byte of CR LF
            ++out.broken;
            current.clear();
            continue;
        }
        if (c != '\r') {
            current += c;
            continue;
        }
        if (k + 1 == bytes.size()) break;  // CR as the last byte: torn
        if (bytes[k + 1] != '\n') {
            ++out.broken;
            current.clear();
            continue;
        }
        ++k;
        if (checksumHolds(current) && current == seqSentence(static_cast<uint32_t>(out.lines.size())))
            out.lines.push_back(current);
        else
            ++out.broken;
        current.clear();
    }
    size_t tail = 0;
    for (size_t k = bytes.size(); k-- > 0 && bytes[k] != '\n';) ++tail;
    out.tornAtEnd = tail > 0;
    return out;
}

size_t maxSendBuffer() {
    std::ifstream in("/proc/sys/net/ipv4/tcp_wmem");
    size_t min = 0, def = 0, max = 4 << 20;
    in >> min >> def >> max;
    return max;
}

std::vector<uint8_t> wire(uint32_t from, uint32_t to) {
    std::vector<uint8_t> out;
    for (uint32_t seq = from; seq < to; ++seq) {
        const std::string line = seqSentence(seq) + "\r\n";
        out.insert(out.end(), line.begin(), line.end());
    }
    return out;
}

TEST(AisServerStream, ParserFindsTornBrokenAndMissingLines) {
    const auto whole = wire(0, 5);
    const Parsed ok = parseAivdm(whole);
    EXPECT_EQ(ok.lines.size(), 5u);
    EXPECT_EQ(ok.broken, 0);
    EXPECT_FALSE(ok.tornAtEnd);
    EXPECT_EQ(ok.lines[0].size(), 90u);  // the long one, in one piece

    auto cut = whole;
    cut.resize(cut.size() - 1);  // CR without its LF
    EXPECT_TRUE(parseAivdm(cut).tornAtEnd);
    auto holed = whole;
    holed.erase(holed.begin() + 100, holed.begin() + 103);  // a short send neither finished nor dropped
    EXPECT_GT(parseAivdm(holed).broken, 0);
    auto skipped = wire(0, 2);
    const auto later = wire(3, 4);
    skipped.insert(skipped.end(), later.begin(), later.end());  // a whole line missing in the middle
    EXPECT_GT(parseAivdm(skipped).broken, 0);
}

struct SlowCase {
    const char* name;
    size_t piece;
    std::chrono::microseconds pause;  // after each read while the lines go out; none after
    // A tiny buffer makes the server meet a full socket at once. A reader that keeps up is given a
    // usual one: on loopback a 1 KB buffer holds about one of the server\'s segments, and after
    // a moment\'s lag the connection moves one window per zero-window probe (some 5 KB/s) from
    // then on, so the megabyte the kernel has queued by then takes minutes to arrive.
    int receiveBuffer;
};

class AisServerSlowReader : public ::testing::TestWithParam<SlowCase> {};

// A slow client and a fast one at some 10,000 sentences a second.
TEST_P(AisServerSlowReader, GetsWholeLinesInOrderOrIsDroppedBetweenThem) {
    const SlowCase c = GetParam();
    bmtest::LogCapture log;
    AISServer server(0);
    server.drainGrace = 60s;
    server.start();
    ASSERT_TRUE(server.isRunning());
    const int fast = bmtest::feed::connectSmall(server.port(), 1 << 20);
    const int slow = bmtest::feed::connectSmall(server.port(), c.receiveBuffer);
    ASSERT_TRUE(bmtest::waitFor([&] { return server.clientCount() == 2; }));

    constexpr uint32_t kLines = 30000;
    std::vector<std::string> sentences;
    for (uint32_t seq = 0; seq < kLines; ++seq) sentences.push_back(seqSentence(seq));
    // Bytes on the wire before each sentence.
    std::vector<size_t> before{0};
    for (const std::string& s : sentences) before.push_back(before.back() + s.size() + 2);
    const size_t total = before.back();
    const auto all = [&](const std::vector<uint8_t>& bytes) { return bytes.size() >= total; };
    std::atomic<size_t> fastHas{0};
    bmtest::feed::Stream fastStream, slowStream;
    std::thread fastReader([&] {
        fastStream = bmtest::feed::readUntil(fast, 65536, [] { return 0us; }, [&](const std::vector<uint8_t>& bytes) {
            fastHas = bytes.size();
            return all(bytes);
        });
    });
    std::atomic<bool> pushing{true};
    std::thread slowReader([&] {
        slowStream = bmtest::feed::readUntil(slow, c.piece, [&] { return pushing.load() ? c.pause : 0us; }, all);
    });

    auto next = std::chrono::steady_clock::now();
    for (uint32_t seq = 0; seq < kLines; ++seq) {
        if (seq % 10 == 0) {
            next += 1ms;
            std::this_thread::sleep_until(next);
            // The pace follows the fast reader, one batch ahead at most: a reader that keeps up
            // is one the scheduler lets run, which a loaded machine does not promise.
            if (seq >= 10) bmtest::feed::waitUntil([&] { return fastHas.load() >= before[seq - 10]; });
        }
        server.broadcast(sentences[seq]);
    }
    pushing = false;
    fastReader.join();
    slowReader.join();
    const bool slowDropped = log.contains("AISServer: dropping 1 client(s) that do not keep up");
    server.stop();
    ::close(fast);
    ::close(slow);

    const Parsed f = parseAivdm(fastStream.bytes);
    EXPECT_EQ(f.broken, 0);
    EXPECT_EQ(f.lines.size(), kLines);
    EXPECT_FALSE(f.tornAtEnd);

    const Parsed s = parseAivdm(slowStream.bytes);
    EXPECT_EQ(s.broken, 0) << c.name;
    EXPECT_FALSE(s.tornAtEnd) << c.name;
    EXPECT_EQ(slowStream.end, slowDropped ? End::clean : End::enough) << c.name;
    if (!slowDropped) {
        EXPECT_EQ(s.lines.size(), kLines) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, AisServerSlowReader,
                         ::testing::Values(SlowCase{"inSmallPieces", 7, 0us, 1 << 20}, SlowCase{"fallsBehind", 13, 200us, 1024}),
                         [](const auto& info) { return std::string(info.param.name); });

std::optional<uint32_t> broadcastUntilDropped(AISServer& server, uint32_t most) {
    for (uint32_t seq = 0; seq < most; ++seq) {
        server.broadcast(seqSentence(seq));
        if (server.clientCount() == 0) return seq + 1;
    }
    return std::nullopt;
}

TEST(AisServerStream, StuckClientIsDroppedBetweenLinesWithABoundedBacklog) {
    bmtest::LogCapture log;
    AISServer server(0);
    server.drainGrace = 60s;
    server.start();
    const int fd = bmtest::feed::connectSmall(server.port(), 2048);
    ASSERT_TRUE(bmtest::waitFor([&] { return server.clientCount() == 1; }));

    const size_t bound = AISServer::backlogLimitBytes + maxSendBuffer() + (1 << 20);
    const auto pushed = broadcastUntilDropped(server, static_cast<uint32_t>(bound / 49 + 1));
    ASSERT_TRUE(pushed.has_value()) << "a client that reads nothing was never dropped";

    const auto stream = bmtest::feed::readToEnd(fd, 4096, 0us);
    ::close(fd);
    EXPECT_EQ(stream.end, End::clean);
    EXPECT_LE(stream.bytes.size(), bound);
    const Parsed p = parseAivdm(stream.bytes);
    EXPECT_EQ(p.broken, 0);
    EXPECT_FALSE(p.tornAtEnd) << "the last line is torn";
    EXPECT_GT(p.lines.size(), 0u);
    EXPECT_LT(p.lines.size(), *pushed);
    EXPECT_TRUE(bmtest::waitFor([&] { return log.contains("AISServer: dropped 1 client(s), 0 remaining"); }));
    server.stop();
}

TEST(AisServerStream, ClientThatNeverReadsAgainGivesBackItsSlot) {
    bmtest::LogCapture log;
    AISServer server(0);
    server.drainGrace = 50ms;
    server.start();
    const int stuck = bmtest::feed::connectSmall(server.port(), 2048);
    ASSERT_TRUE(bmtest::waitFor([&] { return server.clientCount() == 1; }));
    const size_t bound = AISServer::backlogLimitBytes + maxSendBuffer() + (1 << 20);
    ASSERT_TRUE(broadcastUntilDropped(server, static_cast<uint32_t>(bound / 49 + 1)).has_value());
    EXPECT_TRUE(bmtest::waitFor([&] { return log.contains("AISServer: dropped 1 client(s), 0 remaining"); }));

    const auto stream = bmtest::feed::readToEnd(stuck, 4096, 0us);
    ::close(stuck);
    ASSERT_NE(stream.end, End::timeout);
    const Parsed p = parseAivdm(stream.bytes);
    EXPECT_EQ(p.broken, 0);
    if (p.tornAtEnd) {
        EXPECT_EQ(stream.end, End::reset) << "a torn line before a clean end";
    }

    bmtest::LineClient fresh(server.port());
    ASSERT_TRUE(bmtest::waitFor([&] { return server.clientCount() == 1; }));
    server.broadcast(seqSentence(0));
    EXPECT_EQ(fresh.readLine(), seqSentence(0));
    server.stop();
}

}  // namespace aivdm_stream_test
