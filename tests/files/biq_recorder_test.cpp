// BIQ recordings: what each file holds (header, metadata, blocks, data length), the round trip
// through the player and through an independent reader, a new file at every sample gap of a
// continuous recording, the warning otherwise, the width check and the write-error path.
#include "files/biq_recorder.h"

#include "dsp/iq_ring_buffer.h"
#include "files/file_fixtures.h"
#include "files/wav_file_player.h"
#include "support/log_capture.h"
#include "support/program.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <thread>

using namespace bm;
using namespace std::chrono_literals;
using bmtest::le64;
using bmtest::LogCapture;
using nlohmann::json;

namespace fs = std::filesystem;

namespace {

constexpr int64_t kChunk = IQRecorder::chunkComplexSamples;

// The files of a recording as the independent reader sees them (it also checks that each is a
// complete, closed file).
json readRecording(const std::vector<fs::path>& files) {
    std::vector<std::string> args{"/usr/bin/python3", BM_SOURCE_DIR "/tests/files/peers/biq_read.py", "--recording"};
    for (auto& f : files) args.push_back(f.string());
    const auto r = bmtest::runPeer(args);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    if (r.exitCode != 0) return json::array();
    return json::parse(r.output);
}

std::vector<int16_t> samplesOf(const json& file) { return file["samples"].get<std::vector<int16_t>>(); }

std::vector<int16_t> playBack(const fs::path& p) {
    WAVFilePlayer player(1 << 18);
    if (!player.openBIQ(p)) return {};
    return bmtest::playToEnd(player);
}

fs::path segment(const fs::path& first, int n) {
    std::string name = first.filename().string();
    name.replace(name.find("_001.biq"), 8, fmt::format("_{:03d}.biq", n));
    return first.parent_path() / name;
}

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

struct Recording {
    bmtest::TempDir tmp;
    fs::path dir = fs::path(tmp.path()) / "rec";
    std::shared_ptr<IQRingBuffer> ring;
    BIQRecorder rec;
    explicit Recording(int64_t ringSamples = 1 << 20) : ring(std::make_shared<IQRingBuffer>(ringSamples)) {
        rec.appVersion = "1.5.41";
    }
    fs::path start(double rate = 2'000'000, double cf = 14.2e6) {
        return rec.start(ring, rate, cf, dir, "Ada", "pass of NOAA 19", "tesmer", 48.1, 11.6, 520);
    }
};

}  // namespace

// Record → file → independent reader and the player, at several widths. With 16-bit mantissas
// and no sample at -32768 every block is lossless, so the round trip is exact.
TEST(BIQRecorder, RoundTripThroughTheFileAndBothReaders) {
    // A zone far from UTC, so that a name in local time would show.
    const char* oldTz = std::getenv("TZ");
    const std::string savedTz = oldTz ? oldTz : "";
    setenv("TZ", "BMT-9", 1);
    tzset();
    struct RestoreTz {
        std::string tz;
        bool had;
        ~RestoreTz() {
            if (had) setenv("TZ", tz.c_str(), 1);
            else unsetenv("TZ");
            tzset();
        }
    } restore{savedTz, oldTz != nullptr};
    for (uint8_t bits : {uint8_t{16}, uint8_t{6}, uint8_t{2}}) {
        SCOPED_TRACE(int{bits});
        LogCapture log;
        Recording r;
        r.rec.mantissaBits = bits;
        const int64_t before = nowNs();
        const fs::path first = r.start();
        ASSERT_FALSE(first.empty()) << log.all();
        // Named after the start in UTC, whatever the local zone.
        std::vector<std::string> names;
        for (int64_t t = before / 1'000'000'000; t <= nowNs() / 1'000'000'000; ++t) {
            const std::time_t secs = static_cast<std::time_t>(t);
            std::tm utc{};
            gmtime_r(&secs, &utc);
            names.push_back(fmt::format("IQ_{:04d}{:02d}{:02d}_{:02d}{:02d}{:02d}_14200000Hz_2000000sps.biq",
                                        utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                                        utc.tm_sec));
        }
        EXPECT_NE(std::find(names.begin(), names.end(), first.filename().string()), names.end()) << first;
        const int blockBytes = 1 + 64 * bits;
        EXPECT_TRUE(log.has(fmt::format("BIQRecorder: Started recording to {} (b={} N=256, {:.3f} bytes/sample)",
                                        first.filename().string(), int{bits}, blockBytes / 256.0)))
            << log.all();

        auto samples = bmtest::iqPattern(3 * kChunk + 1000, bits);
        for (auto& s : samples) s = s == -32768 ? -32767 : s;
        for (int64_t i = 0; i < 2 * 256; ++i) samples[static_cast<size_t>(512 * 7 + i)] = 0;  // an all-zero block
        bmtest::feed(*r.ring, r.rec, samples, 3);
        EXPECT_EQ(r.rec.samplesWritten(), 3 * kChunk);
        EXPECT_EQ(r.rec.bytesWritten(), 3 * 64 * blockBytes);
        // The 1000 samples still pending at stop go in as well: 3 whole blocks and one of 232
        // samples completed with 24 zeros.
        constexpr int64_t kBlocks = 3 * 64 + 4;
        r.rec.stop();
        EXPECT_EQ(r.rec.totalSamplesWritten(), 3 * kChunk + 1000);
        EXPECT_TRUE(log.has("BIQRecorder: Last block completed with 24 zero samples after the recording's last 232"))
            << log.all();
        EXPECT_TRUE(log.has(fmt::format("BIQRecorder: Stopped. {:.1f} MB written", kBlocks * blockBytes / 1e6)))
            << log.all();

        // The header as written and finalised.
        const auto bytes = bmtest::readBytes(first);
        const auto parsed = BIQHeader::parse(bytes);
        ASSERT_FALSE(parsed.error);
        const BIQHeader& h = parsed.header;
        EXPECT_EQ(h.mantissaBits, bits);
        EXPECT_EQ(h.blockSize, 256);
        EXPECT_EQ(h.blockStride, uint32_t(blockBytes));
        EXPECT_EQ(h.sampleRateHz, 2e6);
        EXPECT_EQ(h.centerFreqHz, 14.2e6);
        EXPECT_TRUE(std::isnan(h.refDbmFullScale));
        EXPECT_GE(h.startTimeUnixNs, before);
        EXPECT_LE(h.startTimeUnixNs, nowNs());
        EXPECT_EQ(h.metaBytes % 8, 0u);
        EXPECT_EQ(h.dataBytes, bytes.size() - 64 - h.metaBytes);
        EXPECT_EQ(h.dataBytes, uint64_t(kBlocks * blockBytes));

        const json files = readRecording({first});
        ASSERT_EQ(files.size(), 1u);
        const auto theirs = samplesOf(files[0]);
        ASSERT_EQ(theirs.size(), size_t(2 * 256 * kBlocks));
        EXPECT_EQ(playBack(first), theirs);
        EXPECT_TRUE(std::all_of(theirs.end() - 2 * 24, theirs.end(), [](int16_t v) { return v == 0; }));
        if (bits == 16) {
            EXPECT_EQ(bmtest::slice(theirs, 0, 3 * kChunk + 1000), samples);
        }
        EXPECT_TRUE(std::all_of(theirs.begin() + 512 * 7, theirs.begin() + 512 * 8, [](int16_t v) { return v == 0; }));
        EXPECT_EQ(files[0]["metadata"]["core:recorder"], "Brindlemoor 1.5.41");
    }
}

TEST(BIQRecorder, MetadataMembersOrderAndPadding) {
    const auto t = std::chrono::system_clock::time_point(std::chrono::microseconds(1'710'512'701'123'456));
    struct Case {
        std::string author, description, hardware;
        double lat, lon, alt;
        json expect;
    };
    const json base = {{"core:datetime", "2024-03-15T14:25:01.123456Z"},
                       {"core:frequency", 14.2e6},
                       {"core:recorder", "Brindlemoor 1.5.41"},
                       {"core:sample_rate", 2e6}};
    auto with = [&](json extra) {
        json j = base;
        j.update(extra);
        return j;
    };
    const std::vector<Case> cases = {
        {"", "", "", 0, 0, 0, base},
        {"Ada", "a \"quoted\" pass", "tesmer", 0, 0, 100,
         with({{"core:author", "Ada"}, {"core:description", "a \"quoted\" pass"}, {"core:hw", "tesmer"}})},
        {"", "", "", 48.1, 0, 0, with({{"core:geolocation", {{"coordinates", {0.0, 48.1, 0.0}}, {"type", "Point"}}}})},
        {"", "", "", 0, -11.6, 520, with({{"core:geolocation", {{"coordinates", {-11.6, 0.0, 520.0}}, {"type", "Point"}}}})},
    };
    for (const Case& c : cases) {
        const std::string text =
            BIQRecorder::buildMetadata(t, "1.5.41", 2e6, 14.2e6, c.author, c.description, c.hardware, c.lat, c.lon, c.alt);
        EXPECT_EQ(text.size() % 8, 0u) << text;
        const size_t end = text.find_last_not_of(' ') + 1;
        EXPECT_LT(text.size() - end, 8u);
        const std::string object = text.substr(0, end);
        const json parsed = json::parse(object);
        EXPECT_EQ(parsed, c.expect) << object;
        EXPECT_EQ(parsed.dump(), object) << "sorted members, no whitespace";
    }
    // JSON of 8k + 3 bytes (91 as the shortest example) is padded with 5 spaces.
    for (std::string author = "A";; author += "a") {
        const std::string text = BIQRecorder::buildMetadata(t, "1.5.41", 2e6, 14.2e6, author, "", "", 0, 0, 0);
        const size_t length = text.find_last_not_of(' ') + 1;
        if (length % 8 == 3) {
            EXPECT_EQ(text.size(), length + 5);
            break;
        }
        ASSERT_LT(author.size(), 20u);
    }
    // Text that is not UTF-8 is replaced, never thrown on the writer's way.
    const std::string odd = BIQRecorder::buildMetadata(t, "1.5.41", 2e6, 0, "\xff", "", "", 0, 0, 0);
    EXPECT_TRUE(json::accept(odd));
}

TEST(BIQRecorder, StoppedBeforeAChunkKeepsThoseSamples) {
    LogCapture log;
    Recording r;
    r.rec.mantissaBits = 16;
    const fs::path first = r.start(48'000, 7.1e6);
    ASSERT_FALSE(first.empty());
    const auto samples = bmtest::iqPattern(kChunk - 1, 15);
    r.ring->writeIQ(samples.data(), 2 * (kChunk - 1));
    r.rec.stop();
    EXPECT_EQ(r.rec.totalSamplesWritten(), kChunk - 1);
    const auto bytes = bmtest::readBytes(first);
    const auto h = BIQHeader::parse(bytes).header;
    EXPECT_EQ(h.metaBytes, r.rec.metadataJSON().size());
    EXPECT_EQ(h.dataBytes, 64u * h.blockStride);
    EXPECT_EQ(bytes.size(), 64 + r.rec.metadataJSON().size() + h.dataBytes);
    const json files = readRecording({first});
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0]["metadata"]["core:author"], "Ada");
    EXPECT_EQ(files[0]["metadata"]["core:geolocation"]["coordinates"], json({11.6, 48.1, 520.0}));
    EXPECT_EQ(bmtest::slice(samplesOf(files[0]), 0, kChunk - 1), samples);
}

TEST(BIQRecorder, MantissaWidthOutsideTwoToSixteenIsRefused) {
    for (int bits : {17, 255, 1, 0}) {
        LogCapture log;
        Recording r;
        r.rec.mantissaBits = static_cast<uint8_t>(bits);
        EXPECT_TRUE(r.start().empty());
        EXPECT_FALSE(r.rec.isRunning());
        EXPECT_EQ(log.lines(), std::vector<std::string>{fmt::format("BIQRecorder: mantissa_bits {} outside 2...16", bits)});
        EXPECT_FALSE(fs::exists(r.dir));
        r.ring->writeIQ(bmtest::iqPattern(100).data(), 200);
        EXPECT_EQ(r.ring->recordBacklogComplexSamples(), 0) << "record reader left disabled";
    }
    // Rates the player would refuse are not recorded either.
    for (double rate : {0.0, -1.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
        LogCapture log;
        Recording r;
        EXPECT_TRUE(r.start(rate).empty());
        EXPECT_EQ(log.lines().size(), 1u);
        EXPECT_TRUE(log.hasPrefix("BIQRecorder: Sample rate ")) << log.all();
    }
}

// A continuous recording begins a new file where the ring lost samples, so that each file holds
// an unbroken run. The new file's start time is that of its first sample on the recording's
// sample clock: the first file's start plus the samples written and lost before it.
TEST(BIQRecorder, ContinuousRecordingRollsAtASampleGap) {
    for (double rate : {1e6, 1000.0}) {
        SCOPED_TRACE(rate);
        LogCapture log;
        Recording r(4 * kChunk);  // after a loss the cursor resumes two chunks behind the writer
        r.rec.continuous = true;
        const fs::path first = r.start(rate, 100e6);
        ASSERT_FALSE(first.empty()) << log.all();
        EXPECT_NE(first.filename().string().find("sps_001.biq"), std::string::npos) << first;

        const auto a = bmtest::iqPattern(kChunk, 1);
        bmtest::feed(*r.ring, r.rec, a, 1);
        ASSERT_TRUE(bmtest::waitFor([&] { return r.ring->recordBacklogComplexSamples() == 0; }));
        std::this_thread::sleep_for(50ms);  // segment 1 began longer ago than two chunks last at 1 MS/s
        // Five chunks at once: more than the ring holds behind the record cursor.
        const auto burst = bmtest::iqPattern(5 * kChunk, 2);
        r.ring->writeIQ(burst.data(), static_cast<int64_t>(burst.size()));
        ASSERT_TRUE(bmtest::waitFor([&] { return bmtest::recorded(r.rec) >= 3 * kChunk; })) << log.all();
        EXPECT_EQ(r.rec.segmentNumber(), 2);
        EXPECT_TRUE(log.has("BIQRecorder: Segment 2 (sample gap)")) << log.all();
        EXPECT_FALSE(log.hasPrefix("BIQRecorder: WARNING"));
        r.rec.stop();
        EXPECT_TRUE(log.has("BIQRecorder: Stopped. 0.1 MB written (2 segments), 1 rolled at a sample gap")) << log.all();
        EXPECT_EQ(r.rec.gapSegments(), 1);

        const fs::path second = segment(first, 2);
        const json files = readRecording({first, second});
        ASSERT_EQ(files.size(), 2u);
        // Segment 1: the chunk before the loss; segment 2: the two chunks the cursor resumed at.
        std::vector<int16_t> one = samplesOf(files[0]), two = samplesOf(files[1]);
        ASSERT_EQ(one.size(), size_t(2 * kChunk));
        ASSERT_EQ(two.size(), size_t(4 * kChunk));
        if (rate == 1e6) {  // the player paces in real time
            EXPECT_EQ(playBack(first), one);
            EXPECT_EQ(playBack(second), two);
        }
        // Same data at 6 bits as an encoding of the chunks themselves would give.
        auto decodedOf = [](const std::vector<int16_t>& s) {
            std::vector<int16_t> out(s.size());
            std::vector<uint8_t> block(385);
            for (size_t b = 0; b < s.size() / 512; ++b) {
                biqEncodeBlockInt16(s.data() + 512 * b, 256, 6, block.data());
                biqDecodeBlockInt16(block.data(), 256, 6, out.data() + 512 * b);
            }
            return out;
        };
        EXPECT_EQ(one, decodedOf(a));
        EXPECT_EQ(two, decodedOf(bmtest::slice(burst, 3 * kChunk, 2 * kChunk)));
        EXPECT_EQ(files[0]["metadata"], files[1]["metadata"]);

        // One chunk written, three lost: segment 2 begins four chunks of samples after segment 1,
        // however long the writer took, and the loss is said.
        const int64_t t1 = files[0]["header"]["start_time_ns"], t2 = files[1]["header"]["start_time_ns"];
        EXPECT_NEAR(static_cast<double>(t2 - t1), 4 * kChunk / rate * 1e9, 1000.0);
        EXPECT_TRUE(log.has(fmt::format("BIQRecorder: 49152 samples lost behind the recorder ({:.3f} s); later times "
                                        "count them",
                                        3 * kChunk / rate)))
            << log.all();
    }
}

// Losses that cannot start a new file (a single recording, or nothing yet in the current file)
// are reported once until something is written again.
TEST(BIQRecorder, LossesWithoutANewFileWarnOnce) {
    for (bool continuous : {false, true}) {
        SCOPED_TRACE(continuous);
        LogCapture log;
        Recording r(4 * kChunk);
        r.rec.continuous = continuous;
        // While armed, every read of the record cursor is overtaken by the writer during its copy.
        std::atomic<int> overtakes{0};
        const auto burst = bmtest::iqPattern(5 * kChunk, 3);
        r.ring->setAfterCopyHookForTesting([&] {
            if (overtakes.load() > 0) {
                overtakes.fetch_sub(1);
                r.ring->writeIQ(burst.data(), static_cast<int64_t>(burst.size()));
            }
        });
        const fs::path first = r.start();
        ASSERT_FALSE(first.empty());
        if (!continuous) bmtest::feed(*r.ring, r.rec, bmtest::iqPattern(kChunk), 1);
        ASSERT_TRUE(bmtest::waitFor([&] { return r.ring->recordBacklogComplexSamples() == 0; }));
        const int64_t had = bmtest::recorded(r.rec);
        overtakes = 3;
        r.ring->writeIQ(burst.data(), 2 * kChunk);
        ASSERT_TRUE(bmtest::waitFor([&] { return overtakes.load() == 0 && bmtest::recorded(r.rec) > had; })) << log.all();
        EXPECT_GE(r.ring->recordGapCount(), 3);
        r.rec.stop();
        EXPECT_EQ(log.countExact("BIQRecorder: WARNING — recorder fell behind, samples lost"), 1) << log.all();
        EXPECT_FALSE(log.hasPrefix("BIQRecorder: Segment"));
        EXPECT_EQ(r.rec.gapSegments(), 0);
        EXPECT_EQ(r.rec.segmentNumber(), continuous ? 1 : 0);
        EXPECT_EQ(log.all().find("rolled at a sample gap"), std::string::npos) << log.all();
    }
}

TEST(BIQRecorder, SizeLimitsRollAndEndTheRecording) {
    LogCapture log;
    Recording r;
    const int64_t chunkBytes = 64 * 385;
    r.rec.continuous = true;
    r.rec.fileSizeLimit = 2 * chunkBytes;
    r.rec.totalSizeLimit = 3 * chunkBytes;
    const fs::path first = r.start();
    ASSERT_FALSE(first.empty());
    const auto samples = bmtest::iqPattern(4 * kChunk, 4);
    bmtest::feed(*r.ring, r.rec, samples, 3);
    ASSERT_TRUE(bmtest::waitFor([&] { return !r.rec.isRunning(); }));
    EXPECT_TRUE(log.has("BIQRecorder: Segment 2 (segment size)")) << log.all();
    EXPECT_TRUE(log.has("BIQRecorder: Total size limit reached")) << log.all();
    EXPECT_EQ(r.rec.totalBytesWritten(), 3 * chunkBytes);
    const json files = readRecording({first, segment(first, 2)});
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0]["header"]["data_bytes"], 2 * chunkBytes);
    EXPECT_EQ(files[1]["header"]["data_bytes"], chunkBytes);
    EXPECT_EQ(files[0]["header"]["start_time_ns"] < files[1]["header"]["start_time_ns"], true);
    const auto before = log.lines().size();
    r.rec.stop();  // ended by itself
    EXPECT_EQ(log.lines().size(), before);
}

// The disk fills up in the middle of a chunk: the file keeps the whole chunks before it, with
// its data length filled in, and the error is the recording's last word.
TEST(BIQRecorder, WriteErrorLeavesAFinalisedPlayableFile) {
    Recording r;
    fs::create_directories(r.dir);
    const uint64_t meta = BIQRecorder::buildMetadata({}, "1.5.41", 2e6, 14.2e6, "Ada", "pass of NOAA 19", "tesmer",
                                                     48.1, 11.6, 520).size();
    const int64_t chunkBytes = 64 * 385;
    signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    small.rlim_cur = 64 + meta + 2 * chunkBytes + 1000;
    LogCapture log;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const fs::path first = r.start();
    ASSERT_FALSE(first.empty()) << log.all();
    bmtest::feed(*r.ring, r.rec, bmtest::iqPattern(4 * kChunk), 4);
    ASSERT_TRUE(bmtest::waitFor([&] { return !r.rec.isRunning(); }));
    setrlimit(RLIMIT_FSIZE, &old);

    EXPECT_EQ(log.lines().back(), "BIQRecorder: Write error: File too large");
    EXPECT_EQ(r.rec.totalBytesWritten(), 2 * chunkBytes);
    const auto bytes = bmtest::readBytes(first);
    EXPECT_EQ(bytes.size(), 64 + meta + 2 * chunkBytes);
    EXPECT_EQ(le64(bytes, 48), uint64_t(2 * chunkBytes));
    const json files = readRecording({first});
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(playBack(first), samplesOf(files[0]));
    const auto before = log.lines().size();
    r.rec.stop();
    EXPECT_EQ(log.lines().size(), before);
}

// A file still being written (data length 0) plays the blocks written so far.
TEST(BIQRecorder, FileBeingWrittenPlaysWhatIsThere) {
    Recording r;
    const fs::path first = r.start();
    ASSERT_FALSE(first.empty());
    bmtest::feed(*r.ring, r.rec, bmtest::iqPattern(2 * kChunk, 6), 2);
    WAVFilePlayer player(1 << 18);
    const auto info = player.openBIQ(first);
    ASSERT_TRUE(info);
    EXPECT_EQ(player.biqHeader()->dataBytes, 0u);
    EXPECT_EQ(info->totalComplexSamples, 2 * kChunk);
    player.close();
    r.rec.stop();
}
