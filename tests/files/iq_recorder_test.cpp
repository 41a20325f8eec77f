// The IQ recorders (WAV, RF64, SigMF, raw .cs16) on one frame: what they write, segments and
// limits, ending by themselves, and the mended faults (failed header, write error, exclusive
// creation, no shared fallback folder).
#include "files/iq_recorder.h"

#include "dsp/iq_ring_buffer.h"
#include "files/file_fixtures.h"
#include "files/raw_iq_recorder.h"
#include "files/rf64_recorder.h"
#include "files/sigmf_recorder.h"
#include "files/wav_file_player.h"
#include "files/wav_recorder.h"
#include "platform/thread.h"
#include "support/log_capture.h"
#include "support/program.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <regex>
#include <thread>

using namespace bm;
using namespace std::chrono_literals;
using bmtest::le32;
using bmtest::le64;
using bmtest::LogCapture;

namespace fs = std::filesystem;

namespace {

// The tests count in the recorder's own blocks, 16384 complex samples, because limits, errors and
// losses take effect at block borders.
constexpr int64_t kBlock = IQRecorder::chunkComplexSamples;
// A complex sample is two 16-bit values, 4 bytes, so a block is 65536 bytes.
constexpr int64_t kBlockBytes = 4 * kBlock;

enum class Format { wav, rf64, sigmf, raw };

// One row for each format, with what differs between the recorders as seen from outside. A header
// of 0 means that the samples start at the first byte; SigMF keeps its description in a second
// file.
struct FormatCase {
    Format format;
    const char* name;       // class name in log lines
    const char* extension;  // of the sample file
    uint64_t header;        // bytes before the samples
};
// The order matters: the test of the finalised header takes the first two rows as the formats that
// have a header.
const FormatCase kFormats[] = {
    {Format::wav, "WAVRecorder", "wav", 124},
    {Format::rf64, "RF64Recorder", "rf64", 160},
    {Format::sigmf, "SigMFRecorder", "sigmf-data", 0},
    {Format::raw, "RawIQRecorder", "cs16", 0},
};

// GoogleTest finds this by the argument's type and prints the class name in place of the raw bytes
// of the struct.
void PrintTo(const FormatCase& f, std::ostream* os) { *os << f.name; }

// Hides that the recorders' start methods take different arguments. `start` holds a plain pointer
// to the object that `recorder` owns, so it may be called only while `recorder` lives. Moving the
// struct is fine, since the object itself stays where it is.
struct AnyRecorder {
    std::unique_ptr<IQRecorder> recorder;
    std::function<fs::path(const std::shared_ptr<IQRingBuffer>&, double, double, const fs::path&)> start;
    IQRecorder* operator->() { return recorder.get(); }
};

// Builds the recorder and a start function with one common signature. `position` reaches the SigMF
// recorder and is ignored for the other formats.
AnyRecorder makeRecorder(Format f, std::optional<GeoPosition> position = std::nullopt) {
    AnyRecorder a;
    switch (f) {
        case Format::wav: {
            auto r = std::make_unique<WAVRecorder>();
            // Taken before the unique_ptr is moved away; the move changes the owner and not the
            // address.
            auto* p = r.get();
            a.start = [p](auto ring, double rate, double cf, const fs::path& dir) { return p->start(ring, rate, cf, dir); };
            a.recorder = std::move(r);
            break;
        }
        case Format::rf64: {
            auto r = std::make_unique<RF64Recorder>();
            auto* p = r.get();
            a.start = [p](auto ring, double rate, double cf, const fs::path& dir) { return p->start(ring, rate, cf, dir); };
            a.recorder = std::move(r);
            break;
        }
        case Format::sigmf: {
            auto r = std::make_unique<SigMFRecorder>();
            auto* p = r.get();
            a.start = [p, position](auto ring, double rate, double cf, const fs::path& dir) {
                // The three texts must come back as core:hw, core:author and core:description in
                // the metadata.
                return p->start(ring, rate, cf, dir, 20, "tesmer", "Ada", "test recording", position);
            };
            a.recorder = std::move(r);
            break;
        }
        case Format::raw: {
            auto r = std::make_unique<RawIQRecorder>();
            auto* p = r.get();
            a.start = [p](auto ring, double rate, double cf, const fs::path& dir) { return p->start(ring, rate, cf, dir); };
            a.recorder = std::move(r);
            break;
        }
    }
    return a;
}

// `header` is the byte offset at which the samples begin. A file shorter than that gives an empty
// vector, which then fails the comparison with the samples expected.
std::vector<int16_t> dataOf(const fs::path& p, uint64_t header) { return bmtest::asSamples(bmtest::readBytes(p), header); }

std::vector<int16_t> playBack(const fs::path& p) {
    // playToEnd drains the ring after the player has ended, so the ring must hold the whole
    // recording at once.
    WAVFilePlayer player(1 << 17);  // holds the few blocks these tests record
    const bool sigmf = p.extension() == ".sigmf-data";
    // A file that cannot be opened comes back as no samples, so the caller's comparison fails
    // without a check of its own.
    if (!(sigmf ? player.openSigMF(p) : player.open(p))) return {};
    return bmtest::playToEnd(player);
}

// With -c, Python sees the schema as argv[1] and the metadata files after it. The first invalid
// file raises an exception, which gives a non-zero exit code, and the traceback lands in the
// output shown with the failure. Taking a list lets one Python process check many files.
void expectSigMFSchemaValid(const std::vector<fs::path>& metas) {
    std::vector<std::string> args{"/usr/bin/python3", "-c",
                                  "import json,sys,jsonschema\n"
                                  "s=json.load(open(sys.argv[1]))\n"
                                  "for m in sys.argv[2:]: jsonschema.validate(json.load(open(m)),s,cls=jsonschema.Draft7Validator)",
                                  std::string(BM_SOURCE_DIR) + "/tests/data/sigmf-schema.json"};
    for (auto& m : metas) args.push_back(m.string());
    const auto r = bmtest::runPeer(args);
    EXPECT_EQ(r.exitCode, 0) << r.output;
}
void expectSigMFSchemaValid(const fs::path& meta) { expectSigMFSchemaValid(std::vector<fs::path>{meta}); }

// Sorted because a directory is listed in no set order. Subfolders are listed as entries but not
// entered.
std::vector<fs::path> filesIn(const fs::path& dir) {
    std::vector<fs::path> v;
    for (auto& e : fs::directory_iterator(dir)) v.push_back(e.path());
    std::sort(v.begin(), v.end());
    return v;
}

// GoogleTest makes a new object for each test and format, so no folder or ring is shared between
// them.
class RecorderTest : public ::testing::TestWithParam<FormatCase> {
protected:
    // Must stay above `dir`, which is built from it: members are initialised in the order of their
    // declaration.
    bmtest::TempDir tmp;
    fs::path dir = fs::path(tmp.path()) / "rec" / "nested";  // created by start
    std::shared_ptr<IQRingBuffer> ring = std::make_shared<IQRingBuffer>(1 << 20);
};

}  // namespace

TEST_P(RecorderTest, RecordsEverySampleBitExactAndPlaysBack) {
    const FormatCase fc = GetParam();
    LogCapture log;
    auto rec = makeRecorder(fc.format);
    const fs::path first = rec.start(ring, 2'000'000, 14.2e6, dir);
    ASSERT_FALSE(first.empty()) << log.all();
    EXPECT_TRUE(rec->isRunning());
    EXPECT_TRUE(std::regex_match(first.filename().string(),
                                 std::regex(std::string(R"(IQ_\d{8}_\d{6}_14200000Hz_2000000sps\.)") + fc.extension)))
        << first;
    // SigMF writes two files, so its log line names both through the base name; the others log the
    // file name itself.
    const std::string started = fc.format == Format::sigmf ? rec->baseName() + ".sigmf-{data,meta}" : first.filename().string();
    EXPECT_TRUE(log.has(std::string(fc.name) + ": Started recording to " + started)) << log.all();

    // 3 blocks and a bit: the part of a block still pending at stop is written too.
    constexpr int64_t kAll = 3 * kBlock + 1000;
    const auto samples = bmtest::iqPattern(kAll);
    // Returns once three blocks are taken, which leaves the last 1000 samples to stop. A timeout
    // in here is recorded as a failure but leaves only feed, not this test.
    bmtest::feed(*ring, *rec.recorder, samples, 3);
    rec->stop();
    EXPECT_FALSE(rec->isRunning());
    // 3 × 16384 + 1000 = 50152 samples, or 200,608 bytes, which the log line below rounds to 0.2
    // MB.
    EXPECT_EQ(rec->totalSamplesWritten(), kAll);
    EXPECT_EQ(rec->totalBytesWritten(), 4 * kAll);
    EXPECT_TRUE(log.has(std::string(fc.name) + ": Stopped. 0.2 MB written")) << log.all();
    EXPECT_EQ(ring->recordBacklogComplexSamples(), 0);  // record reader disabled

    // The header is not part of totalBytesWritten but is part of the file: 124 + 200,608 = 200,732
    // bytes for WAV.
    EXPECT_EQ(fs::file_size(first), fc.header + 4 * kAll);
    EXPECT_EQ(dataOf(first, fc.header), samples);
    if (fc.format == Format::wav || fc.format == Format::sigmf) {
        EXPECT_EQ(playBack(first), samples);
    }
    if (fc.format == Format::sigmf) {
        // replace_extension changes the path it is called on, so it works on a copy of `first`.
        const fs::path meta = fs::path(first).replace_extension("sigmf-meta");
        ASSERT_TRUE(fs::exists(meta));
        expectSigMFSchemaValid(meta);
        const auto j = nlohmann::json::parse(bmtest::readText(meta));
        EXPECT_EQ(j["global"]["core:author"], "Ada");
        EXPECT_EQ(j["global"]["core:description"], "test recording");
        EXPECT_EQ(j["global"]["core:hw"], "tesmer");
        EXPECT_FALSE(j["global"].contains("core:geolocation"));  // the user set no position
    }
}

TEST(RecorderHeader, FinalisedHeaderDescribesTheData) {
    // SigMF and raw files have no header in the sample file, so this test picks its formats
    // instead of running for all four.
    for (const FormatCase& fc : {kFormats[0], kFormats[1]}) {
        bmtest::TempDir tmp;
        const fs::path dir = tmp.path();
        auto ring = std::make_shared<IQRingBuffer>(1 << 20);
        auto rec = makeRecorder(fc.format);
        const fs::path first = rec.start(ring, 2'000'000, 14.2e6, dir);
        ASSERT_FALSE(first.empty());
        bmtest::feed(*ring, *rec.recorder, bmtest::iqPattern(2 * kBlock), 2);
        rec->stop();
        const auto b = bmtest::readBytes(first);
        const uint64_t len = b.size();
        ASSERT_EQ(len, fc.header + 2 * kBlockBytes);
        if (fc.format == Format::wav) {
            // A RIFF size leaves out its own 8 bytes of ID and size. Two blocks make a file of
            // 131,196 bytes, so this holds 131,188 and the data size below 131,072.
            EXPECT_EQ(le32(b, 4), len - 8);
            EXPECT_EQ(le32(b, 120), len - 124);
            EXPECT_EQ(le32(b, 24), 2'000'000u);
            EXPECT_EQ(le32(b, 76), 14'200'000u);
            EXPECT_NE(bmtest::le16(b, 60), 0);  // stop time year
        } else {
            // RF64 marks both 32-bit sizes with this value and keeps the real ones as 64-bit
            // numbers in the "ds64" chunk near the start of the file.
            EXPECT_EQ(le32(b, 4), 0xFFFFFFFFu);
            EXPECT_EQ(le32(b, 156), 0xFFFFFFFFu);
            EXPECT_EQ(le64(b, 20), len - 8);
            EXPECT_EQ(le64(b, 28), len - 160);
            // The sample count of "ds64": 131,072 bytes / 4 = 32768 complex samples.
            EXPECT_EQ(le64(b, 36), (len - 160) / 4);
            // The "ds64" chunk takes 36 bytes (8 of ID and size, 28 of body), so the fields from
            // here on lie 36 bytes further in than in the WAV file: rate 24 to 60, centre
            // frequency 76 to 112, stop year 60 to 96.
            EXPECT_EQ(le32(b, 60), 2'000'000u);
            EXPECT_EQ(le32(b, 112), 14'200'000u);
            EXPECT_NE(bmtest::le16(b, 96), 0);
        }
    }
}

TEST_P(RecorderTest, StoppedBeforeAWholeBlockKeepsThoseSamples) {
    const FormatCase fc = GetParam();
    LogCapture log;
    auto rec = makeRecorder(fc.format);
    const fs::path first = rec.start(ring, 48'000, 7.1e6, dir);
    ASSERT_FALSE(first.empty());
    const auto samples = bmtest::iqPattern(kBlock - 1);
    // Written straight to the ring: less than a block gives feed nothing to wait for, and it is
    // stop that has to take these samples.
    ring->writeIQ(samples.data(), 2 * (kBlock - 1));
    rec->stop();
    EXPECT_EQ(fs::file_size(first), fc.header + 4 * (kBlock - 1));
    EXPECT_EQ(dataOf(first, fc.header), samples);
    // 16383 samples are 65532 bytes, logged as 0.1 MB.
    EXPECT_TRUE(log.has(std::string(fc.name) + ": Stopped. 0.1 MB written")) << log.all();
    if (fc.format == Format::wav) {
        const auto b = bmtest::readBytes(first);
        // 116 is the 124 bytes of header less the 8 that a RIFF size leaves out.
        EXPECT_EQ(le32(b, 4), 116u + 4 * (kBlock - 1));
        EXPECT_EQ(le32(b, 120), 4 * (kBlock - 1));
    }
    if (fc.format == Format::sigmf) expectSigMFSchemaValid(fs::path(first).replace_extension("sigmf-meta"));
}

TEST_P(RecorderTest, ContinuousRecordingRollsSegmentsThenStopsAtTotalLimit) {
    const FormatCase fc = GetParam();
    LogCapture log;
    auto rec = makeRecorder(fc.format);
    rec->continuous = true;
    // Segments of two blocks with a total of five: the third segment ends after one block because
    // the total is reached before the limit of the file.
    rec->fileSizeLimit = 2 * kBlockBytes;
    rec->totalSizeLimit = 5 * kBlockBytes;
    const fs::path first = rec.start(ring, 2'000'000, 14.2e6, dir);
    ASSERT_FALSE(first.empty()) << log.all();
    EXPECT_NE(first.filename().string().find("sps_001."), std::string::npos) << first;
    EXPECT_EQ(rec->segmentNumber(), 1);
    // Two blocks more than the total allows, so the recording has to end by its limit and not for
    // want of samples.
    const auto samples = bmtest::iqPattern(7 * kBlock);
    bmtest::feed(*ring, *rec.recorder, samples, 5);
    // feed can return as soon as the fifth block is counted, while the writer may still be closing
    // the file; the checks below need it to have ended.
    ASSERT_TRUE(bmtest::waitFor([&] { return !rec->isRunning(); })) << "the total limit ends the recording";
    EXPECT_EQ(rec->segmentNumber(), 3);
    EXPECT_EQ(rec->totalBytesWritten(), 5 * kBlockBytes);
    // WAV alone states the size: five blocks are 327,680 bytes, which come out as 0 GB.
    const std::string total = fc.format == Format::wav ? "WAVRecorder: Total size limit reached (0 GB)"
                                                       : std::string(fc.name) + ": Total size limit reached";
    EXPECT_TRUE(log.has(total)) << log.all();
    EXPECT_TRUE(log.hasPrefix(std::string(fc.name) + ": Segment 2")) << log.all();
    EXPECT_TRUE(log.hasPrefix(std::string(fc.name) + ": Segment 3")) << log.all();

    // Three complete files of 2, 2 and 1 blocks carrying the samples in order.
    std::vector<int16_t> joined;
    std::vector<fs::path> metas;
    const int64_t blocks[] = {2, 2, 1};
    for (int s = 1; s <= 3; ++s) {
        fs::path p = first;
        const std::string name = first.filename().string();
        // Later segments keep the first one's time stamp and change only the number:
        // "…sps_001.wav" becomes "…sps_002.wav". The dot in the search text keeps it from matching
        // inside the time of day.
        p.replace_filename(name.substr(0, name.find("_001.")) + fmt::format("_{:03d}.", s) + fc.extension);
        ASSERT_TRUE(fs::exists(p)) << p;
        EXPECT_EQ(fs::file_size(p), fc.header + blocks[s - 1] * kBlockBytes) << p;
        const auto d = dataOf(p, fc.header);
        joined.insert(joined.end(), d.begin(), d.end());
        if (fc.format == Format::wav || fc.format == Format::sigmf) {
            // Each segment must be playable by itself, so its header or metadata has to describe
            // that segment and not the whole recording.
            EXPECT_EQ(playBack(p), d) << p;
        }
        if (fc.format == Format::sigmf) metas.push_back(fs::path(p).replace_extension("sigmf-meta"));
    }
    if (!metas.empty()) expectSigMFSchemaValid(metas);
    // Joined in order, the segments give exactly the first five blocks: nothing is lost or doubled
    // where one file ends and the next begins.
    EXPECT_EQ(joined, bmtest::head(samples, 5 * kBlock));
    const auto before = log.lines().size();
    rec->stop();  // ended by itself: nothing more happens
    EXPECT_EQ(log.lines().size(), before);
}

TEST_P(RecorderTest, SingleRecordingStopsAtFileLimitIgnoringTotal) {
    const FormatCase fc = GetParam();
    LogCapture log;
    auto rec = makeRecorder(fc.format);
    // One byte under three blocks. After two blocks 131,072 bytes are below the limit of 196,607;
    // the third block is still written whole and takes the file to 196,608, after which the
    // recording ends.
    rec->fileSizeLimit = 3 * kBlockBytes - 1;
    rec->totalSizeLimit = kBlockBytes;  // plays no part without continuous
    const fs::path first = rec.start(ring, 2'000'000, 14.2e6, dir);
    ASSERT_FALSE(first.empty());
    // No segment number before the extension (the time of day, 00:10 to 00:19, holds "_001").
    EXPECT_EQ(first.filename().string().find("_001."), std::string::npos) << first;
    // Five blocks are offered so that two are left over when the limit ends the recording.
    bmtest::feed(*ring, *rec.recorder, bmtest::iqPattern(5 * kBlock), 3);
    ASSERT_TRUE(bmtest::waitFor([&] { return !rec->isRunning(); }));
    EXPECT_EQ(rec->totalBytesWritten(), 3 * kBlockBytes);
    EXPECT_EQ(fs::file_size(first), fc.header + 3 * kBlockBytes);
    const std::string line = fc.format == Format::wav ? "WAVRecorder: File size limit reached (0 MB)"
                                                      : std::string(fc.name) + ": File size limit reached";
    EXPECT_TRUE(log.has(line)) << log.all();
    // SigMF leaves its data and its metadata file, the others one file; a second segment would
    // raise the count.
    EXPECT_EQ(filesIn(dir).size(), fc.format == Format::sigmf ? 2u : 1u);
}

TEST_P(RecorderTest, StartWhileRecordingChangesNothing) {
    const FormatCase fc = GetParam();
    LogCapture log;
    auto rec = makeRecorder(fc.format);
    const fs::path first = rec.start(ring, 2'000'000, 14.2e6, dir);
    ASSERT_FALSE(first.empty());
    // The refused call uses another rate and frequency, and it must return an empty path without
    // disturbing the running recording.
    EXPECT_TRUE(rec.start(ring, 1'000'000, 1e6, dir).empty());
    EXPECT_TRUE(rec->isRunning());
    // The comparison works both ways: three formats must log the refusal, while RF64 must refuse
    // without this line.
    EXPECT_EQ(log.has(std::string(fc.name) + ": Already recording"), fc.format != Format::rf64);
    rec->stop();
}

// Fault fixture: without a folder nothing falls back to a fixed name in the shared temp folder.
TEST_P(RecorderTest, NoFolderRefusesToStart) {
    const FormatCase fc = GetParam();
    LogCapture log;
    auto rec = makeRecorder(fc.format);
    EXPECT_TRUE(rec.start(ring, 2'000'000, 14.2e6, fs::path()).empty());
    EXPECT_FALSE(rec->isRunning());
    EXPECT_TRUE(log.has(std::string(fc.name) + ": No recording folder"));
}

// Fault fixture: a name that already exists (here a link to someone's file) is never followed
// or replaced.
TEST_P(RecorderTest, NeverReplacesAnExistingFile) {
    const FormatCase fc = GetParam();
    // The links have to be in place before start, so the test makes the folder itself.
    fs::create_directories(dir);
    const fs::path victim = fs::path(tmp.path()) / "victim";
    bmtest::writeText(victim, "keep me");
    // The name carries the start second: occupy this second and the next minute, so a slow,
    // loaded machine still finds every name taken.
    for (int ds = 0; ds < 60; ++ds) {
        const std::time_t t = std::time(nullptr) + ds;
        std::tm local{};
        // Local time, as in the recorder's file names; with UTC the links would miss those names
        // wherever the two differ.
        localtime_r(&t, &local);
        const std::string name = fmt::format("IQ_{:04d}{:02d}{:02d}_{:02d}{:02d}{:02d}_14200000Hz_2000000sps.{}",
                                             local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                                             local.tm_min, local.tm_sec, fc.extension);
        // Opening the name in the ordinary way would follow the link and overwrite the victim,
        // which the check of its text would show.
        fs::create_symlink(victim, dir / name);
    }
    LogCapture log;
    auto rec = makeRecorder(fc.format);
    EXPECT_TRUE(rec.start(ring, 2'000'000, 14.2e6, dir).empty());
    EXPECT_FALSE(rec->isRunning());
    EXPECT_EQ(bmtest::readText(victim), "keep me");
    // A refused start must not leave the ring holding samples for a reader that will not come.
    EXPECT_EQ(ring->recordBacklogComplexSamples(), 0);
    if (fc.format != Format::rf64) {
        EXPECT_FALSE(log.lines().empty());
    }
}

// Fault fixture: the disk fills up (here: the file size limit of the process) in the middle of a
// block. The file is finalised with the blocks written, closed, and only then the error reported.
TEST_P(RecorderTest, WriteErrorLeavesAFinalisedPlayableFile) {
    const FormatCase fc = GetParam();
    fs::create_directories(dir);
    // Exceeding the limit raises SIGXFSZ, which by default ends the process. When it is ignored,
    // write fails with "File too large", the text expected in the log.
    signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    // Room for two blocks and 1000 bytes of the third, so the error strikes with part of a block
    // already on disk.
    small.rlim_cur = fc.header + 2 * kBlockBytes + 1000;
    LogCapture log;
    auto rec = makeRecorder(fc.format);
    // The limit holds for the whole process, and the writer's thread comes under it as well.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const fs::path first = rec.start(ring, 2'000'000, 14.2e6, dir);
    ASSERT_FALSE(first.empty());
    const auto samples = bmtest::iqPattern(4 * kBlock);
    // Four blocks are asked for but two can be written; feed then returns because the recorder has
    // ended.
    bmtest::feed(*ring, *rec.recorder, samples, 4);
    ASSERT_TRUE(bmtest::waitFor([&] { return !rec->isRunning(); }));
    // Lifted before the checks, because a child process such as the schema check inherits the
    // limit.
    setrlimit(RLIMIT_FSIZE, &old);

    const auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    // Being the last line, the error comes after whatever the closing of the file logs.
    EXPECT_EQ(lines.back(), std::string(fc.name) + ": Write error: File too large");
    EXPECT_EQ(rec->totalBytesWritten(), 2 * kBlockBytes);
    // Exactly two blocks: the 1000 bytes that still fitted have to be cut off again, or the file
    // would end in part of a block.
    EXPECT_EQ(fs::file_size(first), fc.header + 2 * kBlockBytes);
    EXPECT_EQ(dataOf(first, fc.header), bmtest::head(samples, 2 * kBlock));
    if (fc.format == Format::wav) {
        const auto b = bmtest::readBytes(first);
        EXPECT_EQ(le32(b, 120), 2 * kBlockBytes);
        EXPECT_EQ(playBack(first), bmtest::head(samples, 2 * kBlock));
    }
    if (fc.format == Format::rf64) {
        // Byte 28 is the 64-bit data size, which has to be filled in after an error just as after
        // a normal stop.
        EXPECT_EQ(le64(bmtest::readBytes(first), 28), static_cast<uint64_t>(2 * kBlockBytes));
    }
    if (fc.format == Format::sigmf) {
        expectSigMFSchemaValid(fs::path(first).replace_extension("sigmf-meta"));
        EXPECT_EQ(playBack(first), bmtest::head(samples, 2 * kBlock));
    }
    const auto before = log.lines().size();
    rec->stop();
    EXPECT_EQ(log.lines().size(), before);
}

// The generator names the runs after the extension. "sigmf-data" is shortened because GoogleTest
// allows no hyphen in a test name. Comparing with a std::string compares the text and not the
// pointers.
INSTANTIATE_TEST_SUITE_P(Formats, RecorderTest, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param.extension == std::string("sigmf-data") ? "sigmf" : info.param.extension); });

// Fault fixture: a header that cannot be written is a failed start, not samples written where
// the header belongs.
TEST(RecorderHeader, FailedHeaderWriteIsAFailedStart) {
    struct Case { Format format; const char* line; };
    for (const auto& c : {Case{Format::wav, "WAVRecorder: Failed to write header: File too large"},
                          Case{Format::rf64, "RF64Recorder: Failed to write header: File too large"}}) {
        bmtest::TempDir tmp;
        auto ring = std::make_shared<IQRingBuffer>(1 << 16);
        signal(SIGXFSZ, SIG_IGN);
        rlimit old{};
        getrlimit(RLIMIT_FSIZE, &old);
        rlimit small = old;
        // Less than either header, 124 bytes for WAV and 160 for RF64, so the very first write
        // cannot be completed.
        small.rlim_cur = 100;
        LogCapture log;
        auto rec = makeRecorder(c.format);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        const fs::path first = rec.start(ring, 2'000'000, 14.2e6, tmp.path());
        // Put back straight after start, since the failure has to show within that call, before
        // any samples arrive.
        setrlimit(RLIMIT_FSIZE, &old);
        EXPECT_TRUE(first.empty());
        EXPECT_FALSE(rec->isRunning());
        EXPECT_TRUE(log.has(c.line)) << log.all();
        EXPECT_TRUE(filesIn(tmp.path()).empty()) << "no half-made file is left behind";
        EXPECT_EQ(ring->recordBacklogComplexSamples(), 0);
    }
}

// No thread to be had for the writer: a failed start with its reason, nothing left behind.
TEST(RecorderHeader, AWriterThatCannotBeMadeIsAFailedStart) {
    for (const Format format : {Format::wav, Format::rf64, Format::sigmf, Format::raw}) {
        // Shows the format as its number in the enum, 0 for WAV to 3 for raw.
        SCOPED_TRACE(static_cast<int>(format));
        bmtest::TempDir tmp;
        auto ring = std::make_shared<IQRingBuffer>(1 << 16);
        auto rec = makeRecorder(format);
        refuseThreadsForTesting(true);
        const fs::path first = rec.start(ring, 2'000'000, 14.2e6, tmp.path());
        // The switch applies beyond this recorder, so it is turned off again before the first
        // check.
        refuseThreadsForTesting(false);
        EXPECT_TRUE(first.empty());
        EXPECT_FALSE(rec->isRunning());
        EXPECT_EQ(rec->failureReason(), "no thread could be made for the writer");
        // For SigMF this covers the metadata file as well as the data file.
        EXPECT_TRUE(filesIn(tmp.path()).empty()) << "no half-made file is left behind";
        EXPECT_EQ(ring->recordBacklogComplexSamples(), 0);
    }
}

TEST(RecorderRate, RatesBeyondTheWAVFieldsAreRefused) {
    bmtest::TempDir tmp;
    auto ring = std::make_shared<IQRingBuffer>(1 << 16);
    LogCapture log;
    WAVRecorder wav;
    // The header stores bytes per second in 32 bits, and at 4 bytes a sample 2e9 would need 8e9,
    // beyond 4,294,967,295.
    EXPECT_TRUE(wav.start(ring, 2e9, 1e6, tmp.path()).empty());
    RF64Recorder rf64;
    EXPECT_TRUE(rf64.start(ring, 0, 1e6, tmp.path()).empty());
    // Compares the whole log, so each refusal gives exactly one line.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"WAVRecorder: Sample rate 2000000000.0 does not fit a WAV header",
                                                     "RF64Recorder: Sample rate 0.0 does not fit an RF64 header"}));
    WAVRecorder ok;
    // The highest rate that fits: the fraction is dropped, and 1,073,741,823 × 4 = 4,294,967,292
    // stays within 32 bits. One more would not.
    const auto p = ok.start(ring, 1'073'741'823.9, 1e6, tmp.path());
    EXPECT_NE(p.filename().string().find("_1073741823sps.wav"), std::string::npos);
    EXPECT_EQ(ok.sampleRate(), 1'073'741'823u);
    ok.stop();
}

TEST(RecorderSigMF, PositionOnlyWhenTheUserSetOne) {
    bmtest::TempDir tmp;
    auto ring = std::make_shared<IQRingBuffer>(1 << 16);
    auto rec = makeRecorder(Format::sigmf, GeoPosition{48.1, 11.6, 520});
    const fs::path first = rec.start(ring, 2'000'000, 14.2e6, tmp.path());
    ASSERT_FALSE(first.empty());
    // Stopped without a sample written; the metadata must be there all the same.
    rec->stop();
    const auto j = nlohmann::json::parse(bmtest::readText(fs::path(first).replace_extension("sigmf-meta")));
    // The file follows the GeoJSON order of longitude, latitude, altitude, so the first two values
    // are swapped against the GeoPosition above.
    EXPECT_EQ(j["global"]["core:geolocation"]["coordinates"], nlohmann::json({11.6, 48.1, 520.0}));
}

namespace {
// "2024-03-15T14:25:01.123Z" → milliseconds since 1970.
int64_t sigmfMillis(const std::string& text) {
    // Text that does not give all seven numbers returns -1. The fraction is read as a whole
    // number, so it must have three digits: ".5" would count as 5 ms and not 500.
    std::tm t{};
    int ms = 0;
    if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min,
                    &t.tm_sec, &ms) != 7)
        return -1;
    // std::tm counts years from 1900 and months from 0.
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    // timegm takes the fields as UTC, which the Z stands for; mktime would apply the local time
    // zone.
    return static_cast<int64_t>(timegm(&t)) * 1000 + ms;
}
}  // namespace

// Samples lost behind the recorder are not glued to those before them without a word: the
// recording says so, and the SigMF file starts a new capture where the stream resumed, with the
// index in the stream and the time that the lost samples give it.
TEST(RecorderSigMF, ALossBecomesANewCaptureAtItsOwnTime) {
    bmtest::TempDir tmp;
    LogCapture log;
    auto ring = std::make_shared<IQRingBuffer>(4 * kBlock);  // after a loss the cursor resumes two blocks behind
    auto rec = makeRecorder(Format::sigmf);
    // At 1000 samples a second one sample lasts 1 ms, so sample counts and time differences are
    // the same numbers.
    const fs::path first = rec.start(ring, 1000, 14.2e6, tmp.path());
    ASSERT_FALSE(first.empty());
    bmtest::feed(*ring, *rec.recorder, bmtest::iqPattern(kBlock, 1), 1);
    // With the first block fully taken, the loss falls exactly on a block border and its size can
    // be foretold.
    ASSERT_TRUE(bmtest::waitFor([&] { return ring->recordBacklogComplexSamples() == 0; }));
    const auto burst = bmtest::iqPattern(5 * kBlock, 2);  // more than the ring holds behind the cursor
    // Written in one call. The stream then stands at block 6 and the cursor resumes two blocks
    // behind, at block 4; the writer had reached block 1, so three blocks, 49152 samples, are
    // lost.
    ring->writeIQ(burst.data(), static_cast<int64_t>(burst.size()));
    // One block from before the loss and the two that were left in the ring after it.
    ASSERT_TRUE(bmtest::waitFor([&] { return bmtest::recorded(*rec.recorder) >= 3 * kBlock; })) << log.all();
    rec->stop();
    EXPECT_TRUE(log.has("SigMFRecorder: 49152 samples lost behind the recorder (49.152 s); later times count them"))
        << log.all();
    const fs::path meta = fs::path(first).replace_extension("sigmf-meta");
    expectSigMFSchemaValid(meta);
    const auto j = nlohmann::json::parse(bmtest::readText(meta));
    ASSERT_EQ(j["captures"].size(), 2u) << j.dump();
    EXPECT_EQ(j["captures"][0]["core:sample_start"], 0);
    // sample_start counts samples in the file, where the new capture follows the first block
    // directly. The global index counts the stream with the lost samples: 1 + 3 blocks, or 65536.
    EXPECT_EQ(j["captures"][1]["core:sample_start"], kBlock);
    EXPECT_EQ(j["captures"][1]["core:global_index"], 4 * kBlock);
    const int64_t t0 = sigmfMillis(j["captures"][0]["core:datetime"]), t1 = sigmfMillis(j["captures"][1]["core:datetime"]);
    // The new capture's time has to include the lost samples, 65536 ms after the first; the
    // tolerance leaves room for rounding to milliseconds.
    EXPECT_NEAR(static_cast<double>(t1 - t0), 4 * kBlock, 1.0);  // 1 ms a sample
    EXPECT_EQ(dataOf(first, 0), [&] {
        auto v = bmtest::iqPattern(kBlock, 1);
        // Skips the three lost blocks of the burst, with two values to a sample, and keeps its
        // last two.
        v.insert(v.end(), burst.begin() + 2 * 3 * kBlock, burst.end());
        return v;
    }());
}
