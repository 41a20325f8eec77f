// Real peers: gpsdecode (gpsd-clients) reads the sentences our feed sends and must find the
// field values our vessel table holds; libais (python3-ais) decodes the same payloads; readers
// that shut their sending side read every sentence.

#include "ais_scenario.h"
#include "ais_signal.h"
#include "decoders/ais/ais_armor.h"
#include "decoders/ais/ais_frame_decoder.h"
#include "decoders/ais/ais_net_util.h"
#include "decoders/ais/ais_run.h"
#include "decoders/ais/ais_server.h"
#include "decoders/ais/ais_test_util.h"
#include "decoders/clients_that_left.h"
#include "decoders/feed_reader.h"
#include "decoders/half_closed_readers.h"
#include "dsp/iq_ring_buffer.h"
#include "support/log_capture.h"
#include "support/program.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

// Compares the decoder and its feed with independent programs. Two tests take their data from
// runFeed(), which sends a synthetic signal and a few known frames through a complete run and
// returns the lines a socket client read together with the vessel table. The others drive an
// AISServer directly with broadcast(). Text for a peer goes into a temporary file, runPeer()
// starts the program on it, and jsonLines() parses what it prints. A client must be counted by the
// server before the first sentence goes out, and a test whose peer is not installed is skipped.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Runs `argv` with stdin from `inputPath`; returns its standard output ("" and a failure when
// it cannot be run or exits non-zero).
std::string runPeer(const std::vector<std::string>& argv, const std::string& inputPath) {
    int out[2];
    if (::pipe(out) != 0) return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child opens the file itself, so the parent has only one pipe to serve and the two cannot
    // block each other.
    posix_spawn_file_actions_addopen(&fa, 0, inputPath.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<char*> args;
    // posix_spawn takes char* without const. The pointers refer to the strings in argv, which
    // outlive the call.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // args[0] must be a full path, as posix_spawn does not search PATH. Errors come back as the
    // return value, not in errno.
    const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    // The parent's own write end is closed by now; while it stayed open, read() would never report
    // the end of the output.
    std::string text;
    char buf[4096];
    ssize_t n;
    while (rc == 0 && (n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    // Waiting comes after the pipe is drained. The other way round, a child with more output than
    // the pipe holds would block in write while the parent waits for it to exit.
    int status = 0;
    if (rc == 0) ::waitpid(pid, &status, 0);
    EXPECT_EQ(rc, 0) << argv[0];
    // If the spawn failed, status is still 0, which reads as a normal exit, so only the check of
    // rc reports it.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << argv[0];
    return text;
}

// Expects one JSON document per line. A line that is not valid JSON makes parse() throw, which
// fails the calling test.
std::vector<json> jsonLines(const std::string& text) {
    std::vector<json> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(json::parse(line));
    return out;
}

// Public frames fed straight to the processor next to the synthetic bursts: type 24 parts A
// and B and the type 5 of a well-known vessel.
const std::pair<const char*, int> publicPayloads[] = {
    {"H42O55i18tMET00000000000000", 2},
    {"H42O55lti4hhhilD3nink000?050", 0},
    {"55?MbV02;H;s<HtKR20EHE:0@T4@Dn2222222216L961O5Gf0NSQEp6ClRp888888888880", 2},
    {"177KQJ5000G?tO`K>RA1wUbN0TKH", 0},
};

struct Fed {
    std::vector<std::string> lines;  // what the feed sent
    std::vector<bm::AISVessel> vessels;
};

// Plays one scenario through a run with its server on and returns both sides of the comparison:
// the lines as received and the vessel table behind them. The fixed seed gives each caller the
// same scenario settings.
Fed runFeed() {
    bm::aisgen::ScenarioConfig cfg{.sampleRate = 96000, .snrDb = 25, .packets = 12, .seed = 5, .maxGapS = 0.08,
                                   .leadNoiseS = 0.1};
    const auto sc = bm::aisgen::makeScenario(cfg);
    const auto samples = bm::aisgen::toInt16(sc.iq);
    // The capacity equals the count written below in a single call.
    auto ring = std::make_shared<bm::IQRingBuffer>(static_cast<int64_t>(samples.size()));
    const uint16_t port = bmtest::freePort();
    auto run = bm::AISRun::start(ring, cfg.sampleRate, {.serverEnabled = true, .serverPort = port});
    EXPECT_NE(run, nullptr);
    // ASSERT macros need a void function, so a failed start is recorded above and an empty Fed
    // returned.
    if (!run) return {};
    bmtest::LineClient client(port);
    // Sentences go only to clients already counted.
    EXPECT_TRUE(bmtest::waitFor([&] { return run->clientCount() == 1; }));

    // These frames skip demodulator and framer. They are handled while the ring is still empty, so
    // no burst is being decoded at the same time.
    for (const auto& [p, fill] : publicPayloads) run->processor().handle(bmtest::frameBits(bmtest::unarmor(p, fill)), 'A');
    ring->writeIQ(samples.data(), static_cast<int64_t>(samples.size()));

    Fed fed;
    const size_t expected = sc.sentences.size() + std::size(publicPayloads);
    while (fed.lines.size() < expected) {
        // An empty line means time-out or end of stream. Leaving the loop then lets the count
        // check below report the shortfall instead of hanging.
        const std::string line = client.readLine(10s);
        if (line.empty()) break;
        fed.lines.push_back(line);
    }
    EXPECT_EQ(fed.lines.size(), expected);
    // Taken after the lines have been collected and before the run is stopped.
    fed.vessels = run->processor().snapshot().vessels;
    run->stop();
    return fed;
}

// The latest value of a gpsdecode field for an MMSI, skipping "not available" values.
struct PeerVessel {
    // An empty optional means that no record gave a usable value, so it can be compared directly
    // with the optionals of AISVessel.
    std::optional<double> lat, lon, speed, course;
    std::optional<int> heading, status, shiptype;
    std::optional<std::string> name, callsign, destination;
};

// Folds the records in feed order into one entry per MMSI, later values replacing earlier ones.
// The entry is created before any field is looked at, so a vessel without usable fields still
// counts in the size of the table.
std::map<uint32_t, PeerVessel> gpsdecodeTable(const std::vector<json>& records) {
    std::map<uint32_t, PeerVessel> t;
    for (const auto& r : records) {
        auto& v = t[r.at("mmsi").get<uint32_t>()];
        // The exact comparison works because 102.3 in the JSON and in the source round to the same
        // double. A skipped value leaves the earlier one: speeds 7.1 and then 102.3 end as 7.1.
        const auto num = [&](const char* k, double na, std::optional<double>& dst) {
            if (r.contains(k) && r[k].is_number() && r[k].get<double>() != na) dst = r[k].get<double>();
        };
        num("lat", 91.0, v.lat);
        num("lon", 181.0, v.lon);
        num("speed", 102.3, v.speed);
        num("course", 360.0, v.course);
        if (r.contains("heading") && r["heading"].get<int>() != 511) v.heading = r["heading"].get<int>();
        if (r.contains("status")) v.status = r["status"].get<int>();
        if (r.contains("shiptype")) v.shiptype = r["shiptype"].get<int>();
        // An empty string does not erase a text from an earlier record.
        const auto text = [&](const char* k, std::optional<std::string>& dst) {
            if (r.contains(k) && !r[k].get<std::string>().empty()) dst = r[k].get<std::string>();
        };
        text("shipname", v.name);
        text("callsign", v.callsign);
        text("destination", v.destination);
    }
    return t;
}

TEST(AisPeers, GpsdecodeReadsTheFeedAsOurTable) {
    if (::access("/usr/bin/gpsdecode", X_OK) != 0) GTEST_SKIP() << "gpsdecode (gpsd-clients) not installed";
    const Fed fed = runFeed();
    ASSERT_FALSE(fed.vessels.empty());
    bmtest::TempDir dir;
    const std::string input = dir.path() + "/feed.nmea";
    {
        // The inner scope closes the file, so all of it is on disk before the peer opens it.
        std::ofstream f(input);
        // readLine() removed the CR LF, so it is put back here.
        for (const auto& l : fed.lines) f << l << "\r\n";
    }
    const auto records = jsonLines(runPeer({"/usr/bin/gpsdecode"}, input));
    ASSERT_EQ(records.size(), fed.lines.size() - 1);  // it reports the two type 24 parts as one
    const auto peer = gpsdecodeTable(records);
    // Equal sizes, together with finding each of our vessels in the peer's table below, mean that
    // both hold the same set of MMSIs.
    ASSERT_EQ(peer.size(), fed.vessels.size());
    // Both absent or both present and close. The test of ours guards the dereference, and by then
    // theirs is known to match it.
    const auto same = [](const std::optional<double>& ours, const std::optional<double>& theirs, double tol) {
        return ours.has_value() == theirs.has_value() && (!ours || std::abs(*ours - *theirs) <= tol);
    };
    for (const auto& v : fed.vessels) {
        SCOPED_TRACE(v.mmsi);
        ASSERT_TRUE(peer.count(v.mmsi));
        const auto& p = peer.at(v.mmsi);
        // AIS positions come in steps of 1/600000 degree, about 1.7e-6, so the tolerance does not
        // let a neighbouring position pass.
        EXPECT_TRUE(same(v.latitude, p.lat, 1e-6));
        EXPECT_TRUE(same(v.longitude, p.lon, 1e-6));
        EXPECT_TRUE(same(v.speedOverGround, p.speed, 1e-9));
        EXPECT_TRUE(same(v.courseOverGround, p.course, 1e-9));
        // Comparing optionals also fails when only one side has a value.
        EXPECT_EQ(v.trueHeading, p.heading);
        EXPECT_EQ(v.navStatus, p.status);
        EXPECT_EQ(v.shipType, p.shiptype);
        EXPECT_EQ(v.name, p.name);
        EXPECT_EQ(v.callSign, p.callsign);
        EXPECT_EQ(v.destination, p.destination);
    }
}

// A position report (type 1) from MMSI 200000000 + n, its other fields zero.
std::string positionReport(uint32_t n) {
    // 21 bytes are the 168 bits of a type 1 message, which fill 28 six-bit characters exactly.
    std::vector<uint8_t> payload(21, 0);
    // Builds the first 40 bits of the message; the two lowest belong to the next field and stay 0.
    // For n = 0 the bytes are 04 2F AF 08 00.
    const uint64_t head = (uint64_t{1} << 34) | (uint64_t{200000000 + n} << 2);  // type 6 bits, repeat 2, MMSI 30
    for (int k = 0; k < 5; ++k) payload[static_cast<size_t>(k)] = static_cast<uint8_t>(head >> (32 - 8 * k));
    return bm::AISArmor::sentence(payload, 168, n % 2 ? 'B' : 'A');
}

// A client that stops reading while sentences pour out is dropped; what it then reads, fed to
// gpsdecode, is every sentence from the first on, each decoded, and nothing torn at the end.
TEST(AisPeers, GpsdecodeReadsEverySentenceADroppedClientGot) {
    if (::access("/usr/bin/gpsdecode", X_OK) != 0) GTEST_SKIP() << "gpsdecode (gpsd-clients) not installed";
    // Port 0 lets the kernel choose, so the client asks the server for the number.
    bm::AISServer server(0);
    server.drainGrace = 60s;
    server.start();
    ASSERT_TRUE(server.isRunning());
    // Nothing reads from this socket until the sending loop has ended, so unread sentences pile up
    // until the server drops the client.
    const int fd = bmtest::feed::connectSmall(server.port(), 2048);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(bmtest::waitFor([&] { return server.clientCount() == 1; }));
    // Doubles as the sentence number, which puts the order of sending into the MMSIs. The loop
    // gives up at a million if the client is never dropped.
    uint32_t sent = 0;
    while (server.clientCount() == 1 && sent < 1'000'000) server.broadcast(positionReport(sent++));
    ASSERT_EQ(server.clientCount(), 0) << "never dropped";
    const auto stream = bmtest::feed::readToEnd(fd, 4096, 0us);
    ::close(fd);
    server.stop();
    ASSERT_EQ(stream.end, bmtest::feed::End::clean);
    // Guards the two index accesses below against an empty stream.
    ASSERT_GE(stream.bytes.size(), 2u);
    EXPECT_EQ(stream.bytes[stream.bytes.size() - 2], '\r');
    EXPECT_EQ(stream.bytes.back(), '\n');

    bmtest::TempDir dir;
    const std::string input = dir.path() + "/dropped.nmea";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before gpsdecode reads it.
    std::ofstream(input, std::ios::binary).write(reinterpret_cast<const char*>(stream.bytes.data()),
                                                 static_cast<std::streamsize>(stream.bytes.size()));
    const auto records = jsonLines(runPeer({"/usr/bin/gpsdecode"}, input));
    const auto lines = static_cast<size_t>(std::count(stream.bytes.begin(), stream.bytes.end(), '\n'));
    ASSERT_EQ(records.size(), lines);
    // Fewer lines than sentences sent shows that the drop really cost the client something.
    EXPECT_LT(lines, sent);
    for (size_t i = 0; i < records.size(); ++i) {
        ASSERT_EQ(records[i].at("type").get<int>(), 1) << i;
        // MMSIs count up from 200000000, so a lost sentence shifts all that follow: without
        // sentence 5, record 5 would carry 200000006.
        ASSERT_EQ(records[i].at("mmsi").get<uint32_t>(), 200000000 + i) << "sentence " << i;
    }
}

// 32 clients that connected and closed while no sentence went out, their host holding the
// closed connections for two minutes, fill the feed: a newcomer still gets in, taking the place
// of one of them, and reads exactly the sentences sent, which gpsdecode decodes, each of them.
TEST(AisPeers, GpsdecodeReadsWhatANewcomerPastClientsThatLeftGot) {
    if (::access("/usr/bin/gpsdecode", X_OK) != 0) GTEST_SKIP() << "gpsdecode (gpsd-clients) not installed";
    // Starts capturing before the server exists, so the count of connected clients covers all of
    // them.
    bmtest::LogCapture log;
    bm::AISServer server(0);
    server.start();
    ASSERT_TRUE(server.isRunning());
    const auto taken = [&] { return log.count("AISServer: client connected ("); };
    // Uses up all maxClients places with connections that have already left, so the next client
    // can only get in by replacing one.
    ASSERT_TRUE(bmtest::feed::connectAndLeave(server.port(), bm::AISServer::maxClients, taken));
    const int fd = bmtest::feed::connectUntilTaken(server.port(), taken);
    ASSERT_GE(fd, 0) << log.all();
    constexpr uint32_t kSentences = 20;
    std::string expected;
    for (uint32_t n = 0; n < kSentences; ++n) {
        server.broadcast(positionReport(n));
        // The same n gives the same sentence, so the expected text can be rebuilt; the server adds
        // the CR LF.
        expected += positionReport(n) + "\r\n";
    }
    // readToEnd() needs an end of stream, so the server stops first. The exact comparison below
    // then also shows that stopping lost none of the 20 sentences.
    server.stop();
    const auto stream = bmtest::feed::readToEnd(fd, 4096, 0us);
    ::close(fd);
    EXPECT_EQ(stream.end, bmtest::feed::End::clean);
    ASSERT_EQ(std::string(stream.bytes.begin(), stream.bytes.end()), expected);

    bmtest::TempDir dir;
    const std::string input = dir.path() + "/newcomer.nmea";
    // Writing the expected text is the same as writing what was received, since the assertion
    // above found them equal.
    std::ofstream(input, std::ios::binary) << expected;
    const auto records = jsonLines(runPeer({"/usr/bin/gpsdecode"}, input));
    ASSERT_EQ(records.size(), kSentences);
    for (uint32_t i = 0; i < kSentences; ++i) EXPECT_EQ(records[i].at("mmsi").get<uint32_t>(), 200000000 + i) << i;
}

TEST(AisPeers, LibaisDecodesTheSamePayloads) {
    if (::access("/usr/lib/python3/dist-packages/ais/__init__.py", R_OK) != 0) GTEST_SKIP() << "python3-ais not installed";
    const Fed fed = runFeed();
    bmtest::TempDir dir;
    const std::string input = dir.path() + "/feed.nmea";
    {
        std::ofstream f(input);
        for (const auto& l : fed.lines) f << l << "\n";
    }
    const auto records =
        jsonLines(runPeer({"/usr/bin/python3", BM_SOURCE_DIR "/tests/decoders/ais/libais_decode.py"}, input));
    // Here each sentence gives a record of its own, the two type 24 parts included, unlike
    // gpsdecode's output.
    ASSERT_EQ(records.size(), fed.lines.size());
    for (const auto& r : records) {
        const std::string s = r.at("sentence").get<std::string>();
        SCOPED_TRACE(s);
        ASSERT_FALSE(r.contains("error"));
        // Fixed offsets suit a single-part sentence with an empty message id: in "!AIVDM,1,1,,B,"
        // the channel is at 12 and the payload begins at 14. The digit after the next comma is the
        // number of fill bits.
        const size_t comma = s.find(',', 14);
        // Decodes the sentence again instead of using the vessel table, so each message is
        // compared by itself and not merged with others of the same vessel.
        const auto m = bm::AISFrameDecoder::decode(
            bmtest::frameBits(bmtest::unarmor(s.substr(14, comma - 14), s[comma + 1] - '0')), s[12], {});
        ASSERT_TRUE(m);
        EXPECT_EQ(m->messageType, r.at("type").get<int>());
        EXPECT_EQ(m->mmsi, r.at("mmsi").get<uint32_t>());
        // From here on only fields our decoder filled are compared. If libais lacks one of them,
        // at() throws and the test fails.
        if (m->latitude) {
            EXPECT_NEAR(*m->latitude, r.at("y").get<double>(), 1e-9);
        }
        if (m->longitude) {
            EXPECT_NEAR(*m->longitude, r.at("x").get<double>(), 1e-9);
        }
        // Speed and course are sent in steps of 0.1, far coarser than these tolerances, so a value
        // off by one step still fails.
        if (m->speedOverGround) {
            EXPECT_NEAR(*m->speedOverGround, r.at("sog").get<double>(), 1e-5);
        }
        if (m->courseOverGround) {
            EXPECT_NEAR(*m->courseOverGround, r.at("cog").get<double>(), 1e-4);
        }
        if (m->trueHeading) {
            EXPECT_EQ(*m->trueHeading, r.at("true_heading").get<int>());
        }
        if (m->navStatus) {
            EXPECT_EQ(*m->navStatus, r.at("nav_status").get<int>());
        }
        if (m->rateOfTurn) {
            EXPECT_NEAR(*m->rateOfTurn, r.at("rot").get<double>(), 1e-3);
        }
        if (m->shipType) {
            EXPECT_EQ(*m->shipType, r.at("type_and_cargo").get<int>());
        }
        if (m->shipName) {
            EXPECT_EQ(*m->shipName, r.at("name").get<std::string>());
        }
        if (m->callSign) {
            EXPECT_EQ(*m->callSign, r.at("callsign").get<std::string>());
        }
        if (m->destination) {
            EXPECT_EQ(*m->destination, r.at("destination").get<std::string>());
        }
    }
}

// Readers that shut their sending side as they connect (a script, and socat as nc -N reads),
// urgent data in line, are readers still: each gets every sentence whole, no other byte, and
// then a clean end.
TEST(AisPeers, HalfClosedReadersGetEverySentence) {
    if (!bmtest::feed::HalfClosedReaders::available()) GTEST_SKIP() << "socat not installed";
    bm::AISServer server(0);
    server.start();
    ASSERT_TRUE(server.isRunning());
    bmtest::feed::HalfClosedReaders readers(server.port());
    ASSERT_EQ(readers.scriptSaw(), "kept");
    // Both readers must be counted before the first broadcast, or one could miss the opening
    // sentences.
    ASSERT_TRUE(bmtest::waitFor([&] { return server.clientCount() == 2; })) << server.clientCount();
    const std::string sentence = "!AIVDM,1,1,,B,177KQJ5000G?tO`K>RA1wUbN0TKH,0*5C";
    constexpr int kSentences = 200;
    for (int i = 0; i < kSentences; ++i) server.broadcast(sentence);
    // Stopping ends both streams, so the readers can finish; what they got must still be all 200
    // sentences.
    server.stop();
    std::string expected;
    for (int i = 0; i < kSentences; ++i) expected += sentence + "\r\n";
    for (auto got : {readers.script(), readers.socat()}) {
        EXPECT_TRUE(got.ended);
        EXPECT_EQ(std::string(got.bytes.begin(), got.bytes.end()), expected);
    }
}

}  // namespace
